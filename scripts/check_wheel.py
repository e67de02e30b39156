#!/usr/bin/env python3
"""Checks the repaired wheel that `make wheel` leaves in WHEEL_DIR.

    python3 scripts/check_wheel.py WHEEL_DIR VENV

1. `auditwheel show` reports a manylinux platform tag (printed);
2. the wheel installs into a fresh virtual environment VENV (no index, no
   dependencies);
3. `ldd` on the installed module finds every library, and oneTBB and SQLite
   in the wheel's own cloudcull.libs folder; the module carries its own
   libstdc++ (no libstdc++ among its needed libraries);
4. in that environment, outside the source tree and without PYTHONPATH, an
   extraction runs (on a tile written here by laspy) with the libraries
   actually loaded from cloudcull.libs, a geometry pickles, and the
   `cloudcull` console script answers --help; an extraction of the same tile
   over https (a loopback server with a test CA, through the bundled
   libcurl) gives the same file;
5. the stub package cloudcull-stubs and cloudcull_tools' py.typed marker are
   installed, and mypy (run here, looking into VENV) finds the API's types:
   a correct script is clean under --strict, each misuse of
   python/tests/mypy_cases.py is flagged on its line.
Exits 1 with the reason on the first failed check.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import venv
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUNDLED = ("libtbb", "libsqlite3", "libcurl")

SMOKE = """
import pickle, sys
import cloudcull, cloudcull_tools
index, out = sys.argv[1], sys.argv[2]
stats = cloudcull.extract(index, out, pickle.loads(pickle.dumps(cloudcull.Cylinder(50, 50, 20))))
assert stats.points_written > 0, stats
maps = open("/proc/self/maps").read()
for name in {bundled!r}:
    paths = {{line.split()[-1] for line in maps.splitlines() if "/" + name in line}}
    assert paths and all("/cloudcull.libs/" in p for p in paths), (name, paths)
print(stats)
"""


def fail(message):
    print(f"check_wheel: {message}", file=sys.stderr)
    sys.exit(1)


def run(*args, **kwargs):
    res = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    if res.returncode != 0:
        fail(f"{' '.join(map(str, args))} failed ({res.returncode}):\n{res.stdout}{res.stderr}")
    return res.stdout


def main() -> int:
    wheel_dir, env_dir = Path(sys.argv[1]), Path(sys.argv[2]).resolve()
    wheels = sorted(wheel_dir.glob("cloudcull-*manylinux*.whl"))
    if len(wheels) != 1:
        fail(f"expected one manylinux wheel in {wheel_dir}, found {[w.name for w in wheels]}")
    wheel = wheels[0].resolve()

    shown = run(sys.executable, "-m", "auditwheel", "show", wheel)
    tag = re.search(r'platform\s+tag:\s+"(manylinux[^"]+)"', " ".join(shown.split()))
    if not tag:
        fail(f"auditwheel show reports no manylinux tag:\n{shown}")
    print(f"{wheel.name}: auditwheel tag {tag.group(1)}")

    shutil.rmtree(env_dir, ignore_errors=True)
    venv.create(env_dir, with_pip=False)
    python = env_dir / "bin" / "python"
    run(sys.executable, "-m", "pip", "--python", python, "install", "-q", "--no-deps", "--no-index", wheel)

    site = Path(run(python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))").strip())
    module = next(site.glob("cloudcull.abi3.so"), None) or fail(f"no cloudcull.abi3.so in {site}")
    libs = run("ldd", module)
    if "not found" in libs:
        fail(f"ldd {module}: a library is not found:\n{libs}")
    for name in BUNDLED:
        paths = [line.split("=>")[1].split()[0] for line in libs.splitlines() if name in line and "=>" in line]
        if not paths or not all(str(site / "cloudcull.libs") in p for p in paths):
            fail(f"ldd {module}: {name} does not come from the wheel's cloudcull.libs:\n{libs}")
    print("ldd: " + ", ".join(line.split()[0] for line in libs.splitlines() if "cloudcull.libs" in line)
          + " from cloudcull.libs")
    needed = [line for line in run("readelf", "-d", module).splitlines() if "(NEEDED)" in line]
    if any("libstdc++" in line for line in needed):
        fail(f"{module} needs the machine's libstdc++ (CLOUDCULL_STATIC_LIBSTDCXX off?):\n" + "\n".join(needed))
    print("module: libstdc++ linked in")

    sys.path.insert(0, str(HERE.parent / "python" / "tests"))
    from conftest import write_gdal_index, write_tile_grid
    from range_server import Certificates, RangeServer
    from mypy_cases import MISUSES, run_mypy, write_scripts

    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "LD_LIBRARY_PATH")}
    with tempfile.TemporaryDirectory() as tmp:
        index, _ = write_tile_grid(Path(tmp), side=1, size=100.0, n=500, exts=(".laz",))
        print(run(python, "-c", SMOKE.format(bundled=BUNDLED), index, Path(tmp) / "out.laz", cwd=tmp, env=env).strip())
        run(env_dir / "bin" / "cloudcull", "--help", cwd=tmp, env=env)
        certificates = Certificates(tmp)
        tile = next(Path(tmp).glob("*.laz"))
        with RangeServer(tmp, cert=certificates.trusted) as server:
            remote = write_gdal_index(Path(tmp) / "remote.gpkg", [(server.url(tile.name), (0.0, 0.0, 100.0, 100.0))])
            print(run(python, "-c", SMOKE.format(bundled=BUNDLED), remote, Path(tmp) / "https.laz", cwd=tmp,
                      env={**env, **certificates.env()}).strip() + " (https)")
        if (Path(tmp) / "https.laz").read_bytes() != (Path(tmp) / "out.laz").read_bytes():
            fail("the extraction over https gave another file than the local one")
    print("installed wheel: module, companion package, console script and https reads work")

    for marker in ("cloudcull-stubs/__init__.pyi", "cloudcull_tools/py.typed"):
        if not (site / marker).is_file():
            fail(f"the wheel installs no {marker} in {site}")
    with tempfile.TemporaryDirectory() as tmp:
        lines = write_scripts(Path(tmp))
        try:
            errors, output = run_mypy(Path(tmp), python_executable=python, env=env)
        except RuntimeError as e:
            fail(str(e))
        want = {("misuse.py", lines[name]): [code] for name, _, code in MISUSES}
        if errors != want:
            fail(f"mypy over the installed packages: expected {want}, got:\n{output}")
    print(f"mypy: the installed stubs and annotations type a correct script; {len(MISUSES)} misuses flagged")
    return 0


if __name__ == "__main__":
    sys.exit(main())
