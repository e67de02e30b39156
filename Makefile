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
	CLOUDCULL_TOOLS=$(abspath $(BUILD))/core/tools $(PYTHON) -m pytest -q python/tests

demo: install
	$(PYTHON) scripts/demo.py demo_out

bench: install
	$(PYTHON) bench/run_all.py

clean:
	rm -rf build demo_out
