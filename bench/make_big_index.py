"""Write a large GeoPackage tile index with GDAL (through pyogrio): a grid of
1 km tiles, one polygon per tile with its path in `location`, spatial index
on, as gdaltindex-style tooling leaves it.

Usage: python3 bench/make_big_index.py OUTPUT [ROWS]   (ROWS default 100000)
"""

import math
import struct
import sys
from pathlib import Path

import numpy as np
import pyogrio.raw

ORIGIN_X, ORIGIN_Y, SIZE = 300000.0, 5200000.0, 1000.0


def polygon_wkb(min_x, min_y, max_x, max_y):
    ring = [(min_x, min_y), (max_x, min_y), (max_x, max_y), (min_x, max_y), (min_x, min_y)]
    return struct.pack("<BIII", 1, 3, 1, len(ring)) + b"".join(struct.pack("<dd", x, y) for x, y in ring)


def main():
    out = Path(sys.argv[1])
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    columns = math.ceil(math.sqrt(rows))
    geometry = np.empty(rows, dtype=object)
    location = np.empty(rows, dtype=object)
    for i in range(rows):
        col, row = i % columns, i // columns
        x, y = ORIGIN_X + col * SIZE, ORIGIN_Y + row * SIZE
        geometry[i] = polygon_wkb(x, y, x + SIZE, y + SIZE)
        location[i] = f"/data/als/32_{int(x) // 1000}_{int(y) // 1000}.laz"
    out.parent.mkdir(parents=True, exist_ok=True)
    if out.exists():
        out.unlink()
    pyogrio.raw.write(str(out), geometry, [location], ["location"], layer="tiles", driver="GPKG",
                      geometry_type="Polygon", crs="EPSG:25832")
    print(f"{out}: {rows} tiles in a {columns}-column grid, {out.stat().st_size} bytes")


if __name__ == "__main__":
    main()
