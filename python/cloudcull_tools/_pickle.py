"""How pickled geometry objects are rebuilt.

The geometry classes' full names start with "builtins.", so pickle cannot
import them by name; their `__reduce__` names `restore` instead, with the
constructor to call and its arguments."""

from collections.abc import Callable, Iterable

import cloudcull
from cloudcull_tools._types import Geometry

_CONSTRUCTORS: dict[str, Callable[..., Geometry]] = {
    "BoundingBox": cloudcull.BoundingBox,
    "Cylinder": cloudcull.Cylinder,
    "Cylinder.from_diameter": cloudcull.Cylinder.from_diameter,
    "Frustum": cloudcull.Frustum,
}


def restore(constructor: str, args: Iterable[float | None]) -> Geometry:
    """Calls the named geometry constructor of `cloudcull` with `args`."""
    try:
        make = _CONSTRUCTORS[constructor]
    except (KeyError, TypeError):
        raise ValueError(f"unknown geometry constructor {constructor!r}") from None
    return make(*args)
