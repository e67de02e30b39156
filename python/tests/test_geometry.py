import inspect
import math

import cloudcull
import pytest
from cloudcull import BoundingBox, Cylinder, Frustum

NAN = float("nan")
INF = float("inf")


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no float here")


# ---- BoundingBox ---------------------------------------------------------

@pytest.mark.parametrize(
    "box, want",
    [
        (BoundingBox(10000, 20000, 30000, 40000), "BoundingBox(min_x=10000, max_x=20000, min_y=30000, max_y=40000)"),
        (BoundingBox.new_3d(0, 1.5, 0, 2, -10, 100),
         "BoundingBox(min_x=0, max_x=1.5, min_y=0, max_y=2, min_z=-10, max_z=100)"),
        (BoundingBox(0, 1, 0, 1, min_z=5), "BoundingBox(min_x=0, max_x=1, min_y=0, max_y=1)"),
        (BoundingBox(-3.0, 1e21, 1e-7, 0.1), "BoundingBox(min_x=-3, max_x=1000000000000000000000, min_y=0.0000001, max_y=0.1)"),
        (BoundingBox(NAN, 1, -INF, INF), "BoundingBox(min_x=NaN, max_x=1, min_y=-inf, max_y=inf)"),
        (BoundingBox(-0.0, 1, 0, 1), "BoundingBox(min_x=-0, max_x=1, min_y=0, max_y=1)"),
    ],
    ids=["2d", "3d", "one-limit", "plain-form", "nan-inf", "negative-zero"],
)
def test_box_repr(box, want):
    assert repr(box) == want


def test_box_properties():
    box = BoundingBox(10000, 20000, 30000, 40000)
    assert (box.min_x, box.max_x, box.min_y, box.max_y) == (10000.0, 20000.0, 30000.0, 40000.0)
    assert type(box.min_x) is float
    assert box.min_z is None and box.max_z is None
    one = BoundingBox(0, 1, 0, 1, min_z=5)
    assert one.min_z == 5.0 and one.max_z is None
    assert BoundingBox(0, 1, 0, 1, None, 7).max_z == 7.0
    three = BoundingBox.new_3d(0, 1, 0, 1, 0, 1)
    assert (three.min_z, three.max_z) == (0.0, 1.0)
    assert BoundingBox.new_2d(0, 1, 0, 1).min_z is None


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: BoundingBox(1, 1, 0, 1), "min_x must be less than max_x"),
        (lambda: BoundingBox(2, 1, 0, 1), "min_x must be less than max_x"),
        (lambda: BoundingBox(0, 1, 5, 2, 9, 3), "min_y must be less than max_y"),
        (lambda: BoundingBox(0, 1, 0, 1, 3, 3), "min_z must be less than max_z"),
        (lambda: BoundingBox.new_2d(0, 1, 1, 1), "min_y must be less than max_y"),
        (lambda: BoundingBox.new_3d(0, 1, 0, 1, 2, 1), "min_z must be less than max_z"),
    ],
    ids=["equal-x", "inverted-x", "y-before-z", "equal-z", "2d-y", "3d-z"],
)
def test_box_bound_errors(make, message):
    with pytest.raises(ValueError) as exc:
        make()
    assert str(exc.value) == message


def test_box_accepts_nan_and_single_limits():
    assert BoundingBox(0, 1, 0, 1, 3, None).min_z == 3.0
    box = BoundingBox(NAN, 1, 0, 1)
    assert not box.contains(0.5, 0.5)
    assert not box.contains(0.5, 0.5, 0)


def test_box_contains():
    box = BoundingBox.new_3d(0, 1, 0, 1, 0, 1)
    assert box.contains(0.5, 0.5)
    assert box.contains(0.5, 0.5, None)
    assert not box.contains(0.5, 0.5, 2)
    assert box.contains(1, 1, 1) and box.contains(0, 0, 0)
    assert box.contains(x=0.5, z=0.5, y=0.5)
    assert box.contains(0.5, 0.5, NAN)
    assert not box.contains(NAN, 0.5)
    low = BoundingBox(0, 1, 0, 1, min_z=5)
    assert not low.contains(0.5, 0.5, 4)
    assert low.contains(0.5, 0.5, 1e300)
    flat = BoundingBox(0, 1, 0, 1)
    assert flat.contains(0.5, 0.5, -INF) and flat.contains(True, 0)


def test_box_traits():
    a, b = BoundingBox(0, 1, 0, 1), BoundingBox(0, 1, 0, 1)
    assert a != b and a == a
    assert hash(a) != hash(b) or a is b
    with pytest.raises(AttributeError):
        a.min_x = 0
    with pytest.raises(AttributeError):
        a.other = 1
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(a)
    with pytest.raises(TypeError):
        class Sub(BoundingBox):
            pass


def test_box_docstrings():
    assert BoundingBox.__doc__ == "Python wrapper for a 2D/3D bounding box geometry."
    assert BoundingBox.__text_signature__ == "(min_x, max_x, min_y, max_y, min_z=None, max_z=None)"
    assert str(inspect.signature(BoundingBox.contains)) == "(self, /, x, y, z=None)"
    assert BoundingBox.contains.__text_signature__ == "($self, x, y, z=None)"
    assert BoundingBox.new_2d.__text_signature__ == "(min_x, max_x, min_y, max_y)"
    assert BoundingBox.new_3d.__doc__.startswith("Create a new 3D bounding box (convenience method).")
    assert BoundingBox.new_3d.__doc__.endswith("Returns:\n    BoundingBox: A new 3D bounding box geometry")
    assert BoundingBox.contains.__doc__.endswith("    bool: True if the point is inside the bounding box")


# ---- argument binding and conversion (shared by every callable) ------------

@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: BoundingBox(0, 1, 0), "BoundingBox.__new__() missing 1 required positional argument: 'max_y'"),
        (lambda: BoundingBox(0), "BoundingBox.__new__() missing 3 required positional arguments: 'max_x', 'min_y', and 'max_y'"),
        (lambda: BoundingBox(0, 1), "BoundingBox.__new__() missing 2 required positional arguments: 'min_y' and 'max_y'"),
        (lambda: BoundingBox(0, 1, 0, 1, 2, 3, 4), "BoundingBox.__new__() takes from 4 to 6 positional arguments but 7 were given"),
        (lambda: BoundingBox(0, 1, 0, 1, min_x=0), "BoundingBox.__new__() got multiple values for argument 'min_x'"),
        (lambda: BoundingBox(0, 1, 0, 1, w=0), "BoundingBox.__new__() got an unexpected keyword argument 'w'"),
        (lambda: BoundingBox.new_2d(0, 1, 0, 1, 2), "BoundingBox.new_2d() takes 4 positional arguments but 5 were given"),
        (lambda: BoundingBox.new_3d(0, 1, 0, 1, 2), "BoundingBox.new_3d() missing 1 required positional argument: 'max_z'"),
        (lambda: BoundingBox(0, 1, 0, 1).contains(1), "BoundingBox.contains() missing 1 required positional argument: 'y'"),
        (lambda: Cylinder(0, 0, 1).contains(1, 2, w=3), "Cylinder.contains() got an unexpected keyword argument 'w'"),
        (lambda: Cylinder.from_diameter(0, 0), "Cylinder.from_diameter() missing 1 required positional argument: 'diameter'"),
        (lambda: Frustum(0, 0, 0, 0, 0, 0, 0, 0), "Frustum.__new__() missing 1 required positional argument: 'max_distance'"),
        (lambda: Frustum(0, 0, 0, 0, 0, 90, 10, 0, 1).contains(1, 2), "Frustum.contains() missing 1 required positional argument: 'z'"),
        (lambda: BoundingBox(0, 1, 0, 1, "a"), "argument 'min_z': must be real number, not str"),
        (lambda: BoundingBox("a", 1, 0, None), "argument 'min_x': must be real number, not str"),
        (lambda: BoundingBox(0, 1, 0, None), "argument 'max_y': must be real number, not NoneType"),
        (lambda: BoundingBox.new_3d(0, 1, 0, 1, None, 2), "argument 'min_z': must be real number, not NoneType"),
        (lambda: Cylinder(0, 0, 5).contains(3, 4, None), "argument 'z': must be real number, not NoneType"),
        (lambda: Frustum(0, 0, 0, 0, 0, 0, 0, [], 1), "argument 'min_distance': must be real number, not list"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


@pytest.mark.parametrize(
    "point, args, message",
    [
        (BoundingBox(0, 1, 0, 1), ("a", []), "argument 'x': must be real number, not str"),
        (BoundingBox(0, 1, 0, 1), (0, [], "c"), "argument 'y': must be real number, not list"),
        (Cylinder(0, 0, 1), ("a", []), "argument 'x': must be real number, not str"),
        (Cylinder(0, 0, 1), (0, [], "c"), "argument 'y': must be real number, not list"),
        (Frustum(0, 0, 0, 0, 0, 90, 10, 0, 1), ("a", [], 0), "argument 'x': must be real number, not str"),
        (Frustum(0, 0, 0, 0, 0, 90, 10, 0, 1), (0, [], "c"), "argument 'y': must be real number, not list"),
    ],
    ids=["box-x-y", "box-y-z", "cylinder-x-y", "cylinder-y-z", "frustum-x-y", "frustum-y-z"],
)
def test_contains_converts_in_parameter_order(point, args, message):
    with pytest.raises(TypeError) as exc:
        point.contains(*args)
    assert str(exc.value) == message


def test_conversions():
    box = BoundingBox(Floaty(0.0), max_x=Floaty(2.0), min_y=False, max_y=True)
    assert repr(box) == "BoundingBox(min_x=0, max_x=2, min_y=0, max_y=1)"
    with pytest.raises(ZeroDivisionError, match="no float here"):
        BoundingBox(BadFloat(), 1, 0, 1)
    # Conversions run before any check: a later bad argument wins over a bound error.
    with pytest.raises(TypeError, match="argument 'max_z'"):
        BoundingBox(5, 1, 0, 1, 0, "x")
    # Keywords in any order.
    kw = BoundingBox(max_y=4, min_y=3, max_x=2, min_x=1, max_z=6, min_z=5)
    assert repr(kw) == "BoundingBox(min_x=1, max_x=2, min_y=3, max_y=4, min_z=5, max_z=6)"


# ---- Cylinder --------------------------------------------------------------

def test_cylinder():
    c = Cylinder.from_diameter(100.5, 200, 50)
    assert (c.center_x, c.center_y, c.radius, c.diameter) == (100.5, 200.0, 25.0, 50.0)
    assert repr(c) == "Cylinder(center_x=100.5, center_y=200, radius=25)"
    five = Cylinder(0, 0, 5)
    assert five.contains(3, 4) and five.contains(3, 4, 1e9)
    assert not five.contains(3, 4.000001)
    assert Cylinder(0, 0, 10).contains(6, 8, -1e300)
    assert Cylinder(0, 0, INF).contains(1e300, 1e300)
    assert not Cylinder(0, 0, NAN).contains(0, 0)
    assert repr(Cylinder(0, 0, NAN)) == "Cylinder(center_x=0, center_y=0, radius=NaN)"
    assert Cylinder.__text_signature__ == "(center_x, center_y, radius)"
    assert Cylinder.__doc__ == "Python wrapper for a vertical cylinder geometry."
    assert Cylinder.contains.__text_signature__ == "($self, x, y, z=0.0)"
    assert Cylinder.from_diameter.__text_signature__ == "(center_x, center_y, diameter)"
    with pytest.raises(AttributeError):
        c.radius = 1


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: Cylinder(0, 0, 0), "radius must be positive"),
        (lambda: Cylinder(0, 0, -1), "radius must be positive"),
        (lambda: Cylinder.from_diameter(0, 0, -2), "diameter must be positive"),
        (lambda: Cylinder.from_diameter(0, 0, 0), "diameter must be positive"),
    ],
)
def test_cylinder_errors(make, message):
    with pytest.raises(ValueError) as exc:
        make()
    assert str(exc.value) == message


# ---- Frustum ---------------------------------------------------------------

def test_frustum():
    f = Frustum(0, 0, 10, 0, -10, 90, 10, 0, 100)
    assert repr(f) == "Frustum(origin=(0, 0, 10), min_distance=0, max_distance=100)"
    assert f.origin_z == 10.0 and type(f.origin_z) is float
    assert (f.origin_x, f.origin_y, f.min_distance, f.max_distance) == (0.0, 0.0, 0.0, 100.0)
    assert not hasattr(f, "phi1")
    assert f.contains(50, 50, 10)
    assert not f.contains(-50, 50, 10)
    assert Frustum(0, 0, 0, 0, 0, 0, 0, 50, 50).min_distance == 50.0
    assert Frustum.__text_signature__ == (
        "(origin_x, origin_y, origin_z, phi1, theta1, phi2, theta2, min_distance, max_distance)"
    )
    assert Frustum.__doc__.startswith("Python wrapper for a frustum (truncated pyramid) geometry.\n\n")
    assert Frustum.__doc__.endswith("- theta (elevation): measured above/below horizontal (-90 to +90 degrees)")
    assert Frustum.contains.__text_signature__ == "($self, x, y, z)"


@pytest.mark.parametrize(
    "args, message",
    [
        ((60, 50), "max_distance must be >= min_distance"),
        ((-1, 50), "min_distance must be non-negative"),
        ((-1, -5), "min_distance must be non-negative"),
    ],
)
def test_frustum_distance_errors(args, message):
    with pytest.raises(ValueError) as exc:
        Frustum(0, 0, 0, 0, 0, 90, 0, *args)
    assert str(exc.value) == message


@pytest.mark.parametrize(
    "args, message",
    [
        ((NAN, 50), "min_distance must be non-negative, got NaN"),
        ((10, NAN), "max_distance (NaN) must be >= min_distance (10)"),
        ((0.00001, NAN), "max_distance (NaN) must be >= min_distance (0.00001)"),
    ],
)
def test_frustum_nan_is_internal_failure(args, message):
    with pytest.raises(BaseException) as exc:
        try:
            Frustum(0, 0, 0, 0, 0, 90, 0, *args)
        except Exception:  # must not catch it
            pytest.fail("the internal failure was caught by `except Exception`")
    assert type(exc.value).__bases__ == (BaseException,)
    assert str(exc.value) == message
    # The module stays usable.
    assert Frustum(0, 0, 0, 0, 0, 90, 0, 0, 1).max_distance == 1.0
