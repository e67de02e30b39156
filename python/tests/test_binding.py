"""Argument binding of every callable against the interpreter itself: each
callable is paired with a Python function of the same signature and name, and
both are called with the same bad shapes; the TypeError messages must agree
word for word (CPython checks keywords before it counts positional
arguments, and reports the first bad keyword in call order)."""

import inspect

import pytest
from cloudcull import BoundingBox, Cylinder, Frustum, extract

BOX = BoundingBox(0, 1, 0, 1)
CYLINDER = Cylinder(0, 0, 1)
FRUSTUM = Frustum(0, 0, 0, 0, 0, 90, 10, 0, 1)

# (name in messages, the callable; its signature is its __text_signature__)
CALLABLES = [
    ("extract", extract),
    ("BoundingBox.__new__", BoundingBox),
    ("BoundingBox.new_2d", BoundingBox.new_2d),
    ("BoundingBox.new_3d", BoundingBox.new_3d),
    ("BoundingBox.contains", BOX.contains),
    ("Cylinder.__new__", Cylinder),
    ("Cylinder.from_diameter", Cylinder.from_diameter),
    ("Cylinder.contains", CYLINDER.contains),
    ("Frustum.__new__", Frustum),
    ("Frustum.contains", FRUSTUM.contains),
]


def python_twin(qualname, signature):
    """A Python function with the callable's parameters, defaults and name."""
    namespace = {}
    exec(f"def twin({', '.join(str(p) for p in signature.parameters.values())}): pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = qualname
    return twin


def call_shapes(names):
    """(positional count, keywords) pairs; most fail to bind, in every
    combination of surplus positionals, unknown, duplicate and missing names."""
    n, first, second, last = len(names), names[0], names[1], names[-1]
    shapes = [(k, {}) for k in range(n + 3)]
    shapes += [
        (n + 1, {"bogus": 1}),
        (n + 2, {first: 1}),
        (n + 1, {last: 1}),
        (n + 1, {"\udc80": 1}),
        (n, {first: 1, "bogus": 1}),
        (n + 1, {last: 1, "bogus": 1}),
        (0, {"bogus": 1}),
        (1, {first: 1, "bogus": 1}),
        (1, {"bogus": 1, first: 1}),
        (1, {last: 1, "bogus": 1}),
        (2, {second: 1, first: 1}),
        (0, {last: 1}),
        (0, {second: 1}),
        (0, {name: 1 for name in names}),
        (0, {**{name: 1 for name in reversed(names)}, "bogus": 1}),
        (1, {name: 1 for name in names[1:]}),
        (n + 1, {1: 1}),
        (1, {"bogus": 1, 2: 1}),
    ]
    return shapes


CASES = []
for qualname, function in CALLABLES:
    names = list(inspect.signature(function).parameters)
    for count, keywords in call_shapes(names):
        CASES.append(pytest.param(qualname, function, count, keywords,
                                  id=f"{qualname}-{count}pos-" + ",".join(map(ascii, keywords))))


@pytest.mark.parametrize("qualname, function, count, keywords", CASES)
def test_binding_matches_the_interpreter(qualname, function, count, keywords):
    twin = python_twin(qualname, inspect.signature(function))
    args = (1,) * count
    try:
        twin(*args, **keywords)
    except TypeError as exc:
        want = str(exc)
    else:
        want = None
    try:
        function(*args, **keywords)
    except (TypeError, ValueError) as exc:
        got = str(exc)
    else:
        got = None
    if want is not None:
        assert got == want
    else:
        # Binding succeeds in both; what follows (conversion, checks) is no binding error.
        assert got is None or not got.startswith(qualname + "()")

