import pathlib

import cloudcull
import pytest
from cloudcull import BoundingBox, extract

BOX = BoundingBox(0, 1, 0, 1)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: extract("a", "b"), "extract() missing 1 required positional argument: 'geometry'"),
        (lambda: extract(), "extract() missing 3 required positional arguments: 'index_path', 'output_path', and 'geometry'"),
        (lambda: extract("a", "b", BOX, False, 5), "extract() takes from 3 to 4 positional arguments but 5 were given"),
        (lambda: extract("a", "b", BOX, path="x"), "extract() got an unexpected keyword argument 'path'"),
        (lambda: extract("a", "b", BOX, index_path="x"), "extract() got multiple values for argument 'index_path'"),
        # A keyword names a parameter only when spelled out in full (no
        # geometry: a call bound by mistake fails before it opens a file).
        (lambda: extract(index_pat="a", output_path="b", geometry=None),
         "extract() got an unexpected keyword argument 'index_pat'"),
        (lambda: extract("a", "b", None, verbosely=True), "extract() got an unexpected keyword argument 'verbosely'"),
    ],
    ids=["missing-one", "missing-all", "too-many", "unexpected", "multiple", "prefix-of-a-name", "name-as-prefix"],
)
def test_binding(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((pathlib.Path("a.gpkg"), "b", BOX), {}, "argument 'index_path': expected str, got PosixPath"),
        ((1, 2, 3), {}, "argument 'index_path': expected str, got int"),
        (("a", b"b", BOX), {}, "argument 'output_path': expected str, got bytes"),
        (("a", "b", 5), {"verbose": 1}, "argument 'verbose': expected bool, got int"),
        (("a", "b", BOX), {"verbose": None}, "argument 'verbose': expected bool, got NoneType"),
        (("a", "b", BOX), {"verbose": "yes"}, "argument 'verbose': expected bool, got str"),
    ],
    ids=["path-object", "all-ints", "bytes-output", "int-verbose-before-geometry", "none-verbose", "str-verbose"],
)
def test_conversion_errors(args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        extract(*args, **kwargs)
    assert str(exc.value) == message


def test_lone_surrogate_passes_through(tmp_path):
    with pytest.raises(UnicodeEncodeError):
        extract("\udc80.gpkg", str(tmp_path / "o.las"), BOX)


@pytest.mark.parametrize("geometry", [None, 5, "box", object()], ids=["none", "int", "str", "object"])
def test_geometry_of_other_class(tmp_path, geometry):
    out = tmp_path / "out.las"
    with pytest.raises(ValueError) as exc:
        extract(str(tmp_path / "missing.gpkg"), str(out), geometry)
    assert str(exc.value) == "geometry must be BoundingBox, Cylinder, or Frustum"
    assert not out.exists()
    assert not (tmp_path / "missing.gpkg").exists()


def test_numpy_bool_verbose_accepted(tmp_path):
    np = pytest.importorskip("numpy")
    # Binding and conversion succeed; the failure comes from the extraction itself.
    with pytest.raises(ValueError, match="^Extraction failed: "):
        extract(str(tmp_path / "none" / "x.gpkg"), str(tmp_path / "o.las"), BOX, verbose=np.bool_(True))
