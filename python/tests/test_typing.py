"""The types reach a user's checker: mypy reads the stubs of `cloudcull` and
the annotations of `cloudcull_tools`, from the installed packages when the
stub package is installed beside the module, else from the source tree
(MYPYPATH), as under `make test`."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy", reason="mypy is not installed")

from mypy_cases import MISUSES, run_mypy, write_scripts  # noqa: E402

import cloudcull  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
SOURCE = REPO / "python"  # cloudcull.pyi and cloudcull_tools
INSTALLED = (Path(cloudcull.__file__).parent / "cloudcull-stubs" / "__init__.pyi").is_file()
MYPYPATH = None if INSTALLED else SOURCE


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mypy")
    lines = write_scripts(folder)
    errors, output = run_mypy(folder, mypypath=MYPYPATH)
    return lines, errors, output


def test_only_the_misuses_are_flagged(checked):
    lines, errors, output = checked
    assert sorted(errors) == sorted(("misuse.py", line) for line in lines.values()), output


@pytest.mark.parametrize("name, code", [(name, code) for name, _, code in MISUSES], ids=[m[0] for m in MISUSES])
def test_misuse_is_flagged(checked, name, code):
    lines, errors, output = checked
    assert errors.get(("misuse.py", lines[name])) == [code], output


def run(*args, cwd):
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    if MYPYPATH is not None:
        env["MYPYPATH"] = str(MYPYPATH)
    res = subprocess.run([sys.executable, "-m", *map(str, args)], cwd=cwd, env=env, capture_output=True, text=True)
    return res.returncode, res.stdout + res.stderr


def test_stubs_match_the_module(tmp_path):
    assert run("mypy.stubtest", "cloudcull", cwd=tmp_path) == (0, "Success: no issues found in 1 module\n")


def test_package_passes_the_project_settings(tmp_path):
    """pyproject.toml's [tool.mypy] settings (strict) over the source of cloudcull_tools."""
    code, output = run("mypy", "--config-file", REPO / "pyproject.toml", "--cache-dir", tmp_path, cwd=REPO)
    assert code == 0, output
