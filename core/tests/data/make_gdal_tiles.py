"""Write a small GeoPackage tile index with GDAL (through pyogrio), the way
users build one: one polygon per tile with the tile's path in `location`.

Usage: python3 core/tests/data/make_gdal_tiles.py [OUTPUT]
(default: gdal_tiles.gpkg beside this script). The reader's test expects the
tiles, their order and their bounds exactly as written here.
"""

import struct
import sys
from pathlib import Path

import numpy as np
import pyogrio.raw

# Tiles in row order: location, min x, min y, max x, max y. Coordinates are
# UTM-sized so that the envelope doubles carry real fractions; the last row
# repeats the first tile's file, as an index made from overlapping
# collections may.
TILES = [
    ("tiles/32_500_5700.laz", 500000.0, 5700000.0, 501000.0, 5701000.0),
    ("tiles/32_501_5700.laz", 501000.0, 5700000.0, 502000.0, 5701000.0),
    ("tiles/32_500_5701.laz", 500000.0, 5701000.0, 501000.0, 5702000.0),
    ("tiles/32_501_5701.laz", 501000.0, 5701000.0, 502000.0, 5702000.0),
    ("tiles/odd_edges.las", 502000.25, 5700000.125, 502999.75, 5700999.875),
    ("tiles/32_500_5700.laz", 500000.0, 5700000.0, 501000.0, 5701000.0),
]


def polygon_wkb(min_x, min_y, max_x, max_y):
    """A little-endian WKB polygon: one closed ring around the rectangle."""
    ring = [(min_x, min_y), (max_x, min_y), (max_x, max_y), (min_x, max_y), (min_x, min_y)]
    out = struct.pack("<BII", 1, 3, 1) + struct.pack("<I", len(ring))
    for x, y in ring:
        out += struct.pack("<dd", x, y)
    return out


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).with_name("gdal_tiles.gpkg")))
    out.parent.mkdir(parents=True, exist_ok=True)
    if out.exists():
        out.unlink()
    # Small pages keep the committed file small; the content is GDAL's own.
    pyogrio.set_gdal_config_options({"OGR_SQLITE_PRAGMA": "page_size=512"})
    geometry = np.array([polygon_wkb(*t[1:]) for t in TILES], dtype=object)
    location = np.array([t[0] for t in TILES], dtype=object)
    pyogrio.raw.write(
        str(out),
        geometry,
        [location],
        ["location"],
        layer="tiles",
        driver="GPKG",
        geometry_type="Polygon",
        crs="EPSG:25832",
        layer_options={"GEOMETRY_NAME": "geom", "SPATIAL_INDEX": "YES"},
    )
    print(f"{out}: {len(TILES)} tiles, {out.stat().st_size} bytes")


if __name__ == "__main__":
    main()
