import shutil
import subprocess
import sys
import textwrap

import cloudcull
import pytest


LONG_DOC = (
    "The cloudcull Python module.\n\n"
    "This module provides Python bindings for the cloudcull library,\n"
    "allowing you to extract points from LAS/LAZ files using GeoPackage\n"
    "tile indices."
)


def test_attributes_in_order():
    assert cloudcull.__all__ == [
        "ExtractionStats", "BoundingBox", "Cylinder", "Frustum", "extract", "__doc__", "__version__",
    ]
    assert cloudcull.__version__ == "0.1.2"
    assert cloudcull.__doc__ == (
        "Python bindings for cloudcull - extract points from LAS/LAZ files using GeoPackage tile indices"
    )
    names = [n for n in vars(cloudcull) if not n.startswith("__")]
    assert names[:5] == ["ExtractionStats", "BoundingBox", "Cylinder", "Frustum", "extract"]


@pytest.mark.parametrize("name", ["ExtractionStats", "BoundingBox", "Cylinder", "Frustum"])
def test_class_names(name):
    cls = getattr(cloudcull, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_extract_function_identity():
    assert cloudcull.extract.__module__ == "cloudcull"
    assert cloudcull.extract.__self__ is cloudcull
    assert cloudcull.extract.__text_signature__ == "(index_path, output_path, geometry, verbose=False)"
    assert cloudcull.extract.__doc__.startswith("Extract points from LAS/LAZ files using a GeoPackage tile index.")
    assert "    RuntimeError: If the extraction fails\n" in cloudcull.extract.__doc__
    assert cloudcull.extract.__doc__.endswith('print(f"Extracted {stats.points_written} points")\n    ```')


def test_reimport_returns_same_module():
    first = sys.modules.pop("cloudcull")
    try:
        import cloudcull as again

        assert again is first
    finally:
        sys.modules["cloudcull"] = first


def test_no_internal_exception_attribute():
    assert not any(isinstance(v, type) and issubclass(v, BaseException) for v in vars(cloudcull).values())


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_long_docstring_in_definition():
    # The definition's docstring is replaced by the short one after creation;
    # the long text stays in the shared object's module definition.
    res = run_python(
        """
        import importlib.util, cloudcull
        spec = importlib.util.find_spec("cloudcull")
        data = open(spec.origin, "rb").read()
        print(%r.encode() in data)
        """ % LONG_DOC
    )
    assert res.stdout.strip() == "True", res.stderr


def test_second_interpreter_refused():
    pytest.importorskip("_xxsubinterpreters", reason="sub-interpreter test hook of CPython 3.11/3.12")
    res = run_python(
        """
        import cloudcull, _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import cloudcull")
        except Exception as exc:
            print(type(exc).__name__, exc)
        else:
            print("imported")
        """
    )
    assert "ImportError" in res.stdout, res.stdout + res.stderr


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", cloudcull.__file__], capture_output=True, text=True,
                             check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_cloudcull"]
