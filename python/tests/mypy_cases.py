"""What a user's type checker must make of the two packages: a script that
uses the API correctly (clean under `mypy --strict`) and a table of misuses,
each flagged on its own line. Shared by test_typing.py (source tree or
installed package) and scripts/check_wheel.py (the installed wheel)."""

import os
import re
import subprocess
import sys
from pathlib import Path

CLEAN = '''\
import copy
import pickle

import cloudcull
from cloudcull_tools import JobResult, extract_many
from cloudcull_tools.cli import main

Geometry = cloudcull.BoundingBox | cloudcull.Cylinder | cloudcull.Frustum


def cut(index: str, out: str) -> int:
    box = cloudcull.BoundingBox(0, 10, 0.5, 10.5, min_z=1.0)
    geometries: list[Geometry] = [
        box,
        cloudcull.BoundingBox.new_2d(0, 1, 0, 1),
        cloudcull.Cylinder.from_diameter(5.0, 5.0, 2.0),
        cloudcull.Frustum(0, 0, 10, 80, -20, 120, 10, 5, 400),
    ]
    stats: cloudcull.ExtractionStats = cloudcull.extract(index, out, geometries[0], verbose=True)
    top: float | None = box.max_z
    inside: bool = box.contains(1.0, 1.0) and not geometries[2].contains(9, 9, 0)
    results: list[JobResult] = extract_many(index, [(f"{n}.laz", g) for n, g in enumerate(geometries)],
                                            workers=2, progress=True)
    again = copy.deepcopy(pickle.loads(pickle.dumps(box)))
    written: int = stats.points_written + sum(r.points_written for r in results if r.ok)
    seconds: float = stats.elapsed_time + results[0].elapsed_time
    return written + int(seconds) + main(["--version"]) + int(inside) + (top is None) + (again is box)
'''

# (id, a line that misuses the API, the error code mypy must give it)
MISUSES = [
    ("geometry-of-wrong-type", 'cloudcull.extract("t.gpkg", "o.laz", (0.0, 10.0, 0.0, 10.0))', "arg-type"),
    ("str-for-float", 'cloudcull.Cylinder(1.0, 2.0, "5")', "arg-type"),
    ("missing-argument", "cloudcull.Frustum(0, 0, 10, 80, -20, 120, 10, 5)", "call-arg"),
    ("unknown-keyword", 'cloudcull.BoundingBox(0, 1, 0, 1, minz=3)', "call-arg"),
    ("stats-read-only", 'cloudcull.extract("t.gpkg", "o.laz", cloudcull.Cylinder(1, 2, 3)).points_read = 0', "misc"),
    ("job-geometry-of-wrong-type", 'extract_many("t.gpkg", [("o.laz", "cylinder 1 2 3")])', "list-item"),
    ("workers-as-str", 'extract_many("t.gpkg", [], workers="4")', "arg-type"),
    ("result-error-maybe-none", 'len(extract_many("t.gpkg", [])[0].error)', "arg-type"),
]
MISUSE_HEAD = "import cloudcull\nfrom cloudcull_tools import extract_many\n"

ERROR = re.compile(r"^(?P<file>[^:\s]+\.py):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


def write_scripts(folder):
    """clean.py and misuse.py in `folder`; {misuse id: its line in misuse.py}."""
    (folder / "clean.py").write_text(CLEAN)
    (folder / "misuse.py").write_text(MISUSE_HEAD + "".join(line + "\n" for _, line, _ in MISUSES))
    first = MISUSE_HEAD.count("\n") + 1
    return {name: first + n for n, (name, _, _) in enumerate(MISUSES)}


def run_mypy(folder, *, python_executable=None, mypypath=None, env=None):
    """Runs `mypy --strict` on clean.py and misuse.py in `folder` (its cache
    there too) as a user would: errors inside the two packages are not
    reported, only in the scripts. `python_executable` is the environment the
    packages are installed in (default: this one); `mypypath` a folder of
    source stubs searched first; `env` the environment to run in (default:
    this one's). Returns ({(file, line): [codes]}, output)."""
    env = {k: v for k, v in (os.environ if env is None else env).items() if k != "MYPYPATH"}
    if mypypath is not None:
        env["MYPYPATH"] = str(mypypath)
    args = [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-error-summary",
            "--no-pretty", "--cache-dir", str(folder / ".mypy_cache")]
    if python_executable is not None:
        args += ["--python-executable", str(python_executable)]
    res = subprocess.run(args + ["clean.py", "misuse.py"], cwd=folder, env=env, capture_output=True, text=True)
    errors = {}
    for line in res.stdout.splitlines():
        if m := ERROR.match(line):
            errors.setdefault((m["file"], int(m["line"])), []).append(m["code"])
    if res.returncode not in (0, 1) or (res.returncode == 1) != bool(errors):
        raise RuntimeError(f"mypy failed ({res.returncode}):\n{res.stdout}{res.stderr}")
    return errors, res.stdout
