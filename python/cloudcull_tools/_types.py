"""Names for the package's annotations."""

from typing import TypeAlias

import cloudcull

Geometry: TypeAlias = cloudcull.BoundingBox | cloudcull.Cylinder | cloudcull.Frustum
"""Any geometry that `cloudcull.extract` cuts with."""
