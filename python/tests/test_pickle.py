"""Geometry objects pickle and copy into equal-behaving new objects."""

import copy
import math
import pickle

import pytest

from cloudcull import BoundingBox, Cylinder, Frustum

NAN, INF = float("nan"), float("inf")

GEOMETRIES = {
    "box-2d": lambda: BoundingBox(10000, 20000, 30000, 40000),
    "box-new_2d": lambda: BoundingBox.new_2d(-0.0, 1e-7, -5, 1e21),
    "box-3d": lambda: BoundingBox.new_3d(0, 1.5, 0, 2, -10, 100),
    "box-min_z-only": lambda: BoundingBox(0, 1, 0, 1, min_z=5),
    "box-max_z-only": lambda: BoundingBox(0, 1, 0, 1, None, -0.0),
    "box-nan-inf": lambda: BoundingBox(NAN, INF, -INF, 3, NAN, INF),
    "cylinder": lambda: Cylinder(15000.25, -35000, 0.1),
    "cylinder-from_diameter": lambda: Cylinder.from_diameter(1, 2, 0.30000000000000004),
    "cylinder-radius-0": lambda: Cylinder.from_diameter(1, 2, 5e-324),
    "cylinder-nan-inf": lambda: Cylinder(NAN, -0.0, INF),
    "frustum": lambda: Frustum(100, 100, 25, 30, -15, 120, 15, 5, 80),
    "frustum-normalised-angles": lambda: Frustum(0, 0, 10, 370.1, 95, -89.9, -100, 0, 1e300),
    "frustum-wrapping": lambda: Frustum(-0.0, 0, 0, 350, 10, 20, -10, 0, 50),
    "frustum-full-circle": lambda: Frustum(0, 0, 0, 0, -90, 360, 90, 50, 50),
    "frustum-nan-angle": lambda: Frustum(0, 0, 0, NAN, 0, 90, 10, 0, INF),
}

# Points on a grid around the geometries above, with their faces and arc
# edges among them, plus non-finite coordinates.
PROBES = [(x, y, z) for x in (-60, -1, 0, 0.5, 1, 1.5, 10, 50, 99.5, 100, 130, 15000.25, 15000.3)
          for y in (-35000, -0.1, 0, 1, 2, 40, 100, 150) for z in (-10, 0, 5, 12, 25, 40, 100)]
PROBES += [(NAN, 0, 0), (0, INF, 0), (0, 0, -INF), (10000, 30000, 0), (20000, 40000, 0)]

COPIERS = {f"pickle-{p}": (lambda g, p=p: pickle.loads(pickle.dumps(g, protocol=p)))
           for p in range(pickle.HIGHEST_PROTOCOL + 1)}
COPIERS.update({"copy": copy.copy, "deepcopy": copy.deepcopy})

PROPERTIES = ("min_x", "max_x", "min_y", "max_y", "min_z", "max_z", "center_x", "center_y", "radius", "diameter",
              "origin_x", "origin_y", "origin_z", "min_distance", "max_distance")


def same_value(a, b):
    """Equal as stored: NaN equals NaN, -0.0 differs from 0.0."""
    if a is None or b is None:
        return a is b
    return math.copysign(1, a) == math.copysign(1, b) and (a == b or (math.isnan(a) and math.isnan(b)))


def point_tests(geometry):
    results = [geometry.contains(x, y, z) for x, y, z in PROBES]
    if isinstance(geometry, BoundingBox):
        results += [geometry.contains(x, y) for x, y, _ in PROBES]
    return results


@pytest.mark.parametrize("copier", COPIERS.values(), ids=COPIERS.keys())
@pytest.mark.parametrize("make", GEOMETRIES.values(), ids=GEOMETRIES.keys())
def test_copy_is_a_new_object_that_behaves_alike(make, copier):
    original = make()
    twin = copier(original)
    assert type(twin) is type(original)
    assert twin is not original and twin != original  # equality stays identity
    assert repr(twin) == repr(original)
    for name in PROPERTIES:
        if hasattr(original, name):
            assert same_value(getattr(twin, name), getattr(original, name)), name
    assert point_tests(twin) == point_tests(original)


def test_frustum_is_rebuilt_from_its_own_angles():
    # The azimuth arc 350..20 degrees through north is kept as given: a
    # frustum rebuilt from normalised radians turned back into degrees would
    # not reproduce every edge point exactly.
    f = Frustum(0, 0, 0, 350, 10, 20, -10, 0, 50)
    assert f.__reduce__()[1] == ("Frustum", (0.0, 0.0, 0.0, 350.0, 10.0, 20.0, -10.0, 0.0, 50.0))


@pytest.mark.parametrize("make, constructor, args", [
    (lambda: BoundingBox(0, 1, 2, 3), "BoundingBox", (0.0, 1.0, 2.0, 3.0)),
    (lambda: BoundingBox.new_3d(0, 1, 2, 3, 4, 5), "BoundingBox", (0.0, 1.0, 2.0, 3.0, 4.0, 5.0)),
    (lambda: BoundingBox(0, 1, 2, 3, 4), "BoundingBox", (0.0, 1.0, 2.0, 3.0, 4.0, None)),
    (lambda: Cylinder.from_diameter(1, 2, 8), "Cylinder", (1.0, 2.0, 4.0)),
    (lambda: Cylinder.from_diameter(1, 2, 5e-324), "Cylinder.from_diameter", (1.0, 2.0, 5e-324)),
], ids=["box-2d", "box-3d", "box-one-height-limit", "cylinder", "cylinder-radius-0"])
def test_reduce_gives_the_constructor_call(make, constructor, args):
    restore, (name, values) = make().__reduce__()
    assert (restore.__module__, restore.__name__) == ("cloudcull_tools._pickle", "restore")
    assert (name, values) == (constructor, args)


def test_restore_refuses_other_callables():
    from cloudcull_tools._pickle import restore

    with pytest.raises(ValueError) as e:
        restore("extract", ("a", "b", None))
    assert str(e.value) == "unknown geometry constructor 'extract'"
