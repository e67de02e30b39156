# The README's commands: `make test` and `make demo` do all set-up on a fresh
# machine (system packages through apt-get when missing, Python packages
# through pip) and are safe to run again.
PYTHON ?= python3
BUILD ?= build/dev
JOBS ?= $(shell nproc)
APT_PACKAGES := g++ cmake ninja-build libsqlite3-dev libtbb-dev libgtest-dev
PY_BUILD_DEPS := "scikit-build-core>=0.10" cmake ninja
PY_TEST_DEPS := pytest numpy laspy lazrs laszip pyogrio matplotlib

.PHONY: all deps core core-test install test demo bench clean

all: test

deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	$(PYTHON) -m pip install -q $(PY_BUILD_DEPS) $(PY_TEST_DEPS)

core: deps
	cmake -S . -B $(BUILD) -G Ninja -DCLOUDCULL_BUILD_TESTS=ON
	cmake --build $(BUILD) -j$(JOBS)

core-test: core
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

install: deps
	$(PYTHON) -m pip install -q --no-build-isolation .

test: core-test install
	CLOUDCULL_TOOLS=$(abspath $(BUILD))/core/tools $(PYTHON) -m pytest -q python/tests scripts/tests

demo: install
	$(PYTHON) scripts/demo.py demo_out

bench: install
	$(PYTHON) bench/run_all.py

clean:
	rm -rf build demo_out

# The core tests and the module's pytest suite under AddressSanitizer and
# UndefinedBehaviorSanitizer. The interpreter itself is not instrumented, so
# the sanitizer runtime is preloaded and leak checking is left to the core
# tests (the interpreter keeps objects alive at exit by design).
ASAN_BUILD ?= build/asan
ASAN_RT = $(shell $(CXX) -print-file-name=libasan.so)
UBSAN_RT = $(shell $(CXX) -print-file-name=libubsan.so)
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: test-asan
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLOUDCULL_SANITIZE=ON \
	  -DCLOUDCULL_BUILD_TESTS=ON -DCLOUDCULL_BUILD_PYTHON=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j$(JOBS)
	LD_PRELOAD="$(ASAN_RT) $(UBSAN_RT)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONPATH=$(abspath $(ASAN_BUILD))/python \
	  CLOUDCULL_TOOLS=$(abspath $(ASAN_BUILD))/core/tools $(PYTHON) -m pytest -q -p no:cacheprovider python/tests
