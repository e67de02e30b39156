"""Tile selection end to end: footprints stored without an envelope (GDAL's
points and empty geometries, polygons whose envelope another writer left
out), and a frustum whose kept points lie within the origin tolerance of a
tile's edge."""

import sqlite3
import struct

import pytest

from conftest import grid_points, polygon_wkb, write_gdal_index, write_tile

np = pytest.importorskip("numpy")
laspy = pytest.importorskip("laspy")
raw = pytest.importorskip("pyogrio.raw")

from cloudcull import BoundingBox, Frustum, extract  # noqa: E402

NAN = float("nan")
EVERYWHERE = BoundingBox(-1e9, 1e9, -1e9, 1e9)
# Four 100 x 100 tiles in a row along x, each with its own number of points.
TILES = [((100 * i, 0, 100 * i + 100, 100), 10 + i) for i in range(4)]


@pytest.fixture
def tiles(tmp_path):
    return [write_tile(tmp_path / f"t{i}.las", grid_points(*bounds, n, seed=i))
            for i, (bounds, n) in enumerate(TILES)]


def write_index(path, geometries, locations, geometry_type):
    raw.write(str(path), np.array(geometries, dtype=object), [np.array([str(p) for p in locations], dtype=object)],
              ["location"], driver="GPKG", geometry_type=geometry_type, crs="EPSG:32633", layer="tiles")
    return path


def polygon_z_wkb(min_x, min_y, max_x, max_y, big_endian=False):
    ring = [(min_x, min_y), (max_x, min_y), (max_x, max_y), (min_x, max_y), (min_x, min_y)]
    e = ">" if big_endian else "<"
    return struct.pack(f"{e}BIII", 0 if big_endian else 1, 1003, 1, len(ring)) + b"".join(
        struct.pack(f"{e}ddd", x, y, 7.5) for x, y in ring)


def strip_envelopes(index, cut=0):
    """Rewrites every geometry without its envelope (indicator 0), as writers
    that omit envelopes store them; `cut` drops that many bytes off the end."""
    con = sqlite3.connect(index)
    with con:
        # GDAL's spatial index triggers need its SQL functions.
        for (trigger,) in con.execute("SELECT name FROM sqlite_master WHERE type = 'trigger'").fetchall():
            con.execute(f'DROP TRIGGER "{trigger}"')
        for fid, blob in con.execute("SELECT fid, geom FROM tiles").fetchall():
            flags = blob[3]
            size = [0, 32, 48, 48, 64][(flags >> 1) & 7]
            stripped = blob[:3] + bytes([flags & ~0x0E]) + blob[4:8] + blob[8 + size:len(blob) - cut]
            con.execute("UPDATE tiles SET geom = ? WHERE fid = ?", (stripped, fid))
    con.close()


def flags_of(index):
    con = sqlite3.connect(index)
    flags = [blob[3] for (blob,) in con.execute("SELECT geom FROM tiles ORDER BY fid")]
    con.close()
    return flags


SELECTIONS = [
    # (id, query box, the tiles it selects by polygon footprints, by centre points)
    ("everything", EVERYWHERE, [0, 1, 2, 3], [0, 1, 2, 3]),
    ("second tile", BoundingBox(110, 190, 10, 90), [1], [1]),
    ("tiles 2 and 3", BoundingBox(240, 360, 40, 60), [2, 3], [2, 3]),
    ("edge of tiles 2 and 3", BoundingBox(290, 310, 40, 60), [2, 3], []),
]


@pytest.mark.parametrize("name, box, by_polygon, by_point", SELECTIONS, ids=[s[0] for s in SELECTIONS])
@pytest.mark.parametrize("footprint", ["polygon", "polygon Z big-endian", "centre point"])
def test_footprints_without_envelope(tmp_path, tiles, footprint, name, box, by_polygon, by_point):
    selected = by_polygon
    if footprint == "centre point":
        # GDAL stores points without an envelope.
        index = write_index(tmp_path / "index.gpkg",
                            [struct.pack("<BIdd", 1, 1, (b[0] + b[2]) / 2, 50) for b, _ in TILES], tiles, "Point")
        selected = by_point
    else:
        big = footprint != "polygon"
        geometries = [polygon_z_wkb(*b, big_endian=True) if big else polygon_wkb(*b) for b, _ in TILES]
        index = write_index(tmp_path / "index.gpkg", geometries, tiles, "Polygon Z" if big else "Polygon")
        strip_envelopes(index)
    assert flags_of(index) == [0x01] * 4
    if not selected:
        with pytest.raises(ValueError) as exc:
            extract(str(index), str(tmp_path / "out.las"), box)
        assert str(exc.value) == "Extraction failed: No tiles found intersecting the extraction geometry"
        return
    stats = extract(str(index), str(tmp_path / "out.las"), box)
    assert stats.tiles_processed == len(selected)
    assert stats.points_read == sum(TILES[i][1] for i in selected)


def test_empty_geometries_are_never_selected(tmp_path, tiles):
    # GDAL marks both with the empty flag: an empty point (NaNs) and an empty
    # polygon (no rings).
    geometries = [polygon_wkb(*TILES[0][0]), struct.pack("<BIdd", 1, 1, NAN, NAN), struct.pack("<BII", 1, 3, 0),
                  polygon_wkb(*TILES[3][0])]
    index = write_index(tmp_path / "index.gpkg", geometries, tiles, "Unknown")
    assert [f & 0x10 for f in flags_of(index)] == [0, 0x10, 0x10, 0]
    stats = extract(str(index), str(tmp_path / "out.las"), EVERYWHERE)
    assert (stats.tiles_processed, stats.points_read) == (2, TILES[0][1] + TILES[3][1])
    with pytest.raises(ValueError) as exc:
        extract(str(index), str(tmp_path / "out.las"), BoundingBox(110, 290, 10, 90))
    assert str(exc.value) == "Extraction failed: No tiles found intersecting the extraction geometry"


def test_malformed_wkb_fails_the_selection(tmp_path, tiles):
    index = write_gdal_index(tmp_path / "index.gpkg", [(t, b) for t, (b, _) in zip(tiles, TILES)])
    strip_envelopes(index, cut=10)
    with pytest.raises(ValueError) as exc:
        extract(str(index), str(tmp_path / "out.las"), EVERYWHERE)
    assert str(exc.value) == (
        "Extraction failed: Failed to query tiles: Invalid geometry in tile index: "
        "Geometry WKB announces 5 points at byte 17, more than the 70 bytes left can hold")


def test_frustum_keeps_a_point_within_the_origin_tolerance_of_a_tile_edge(tmp_path):
    # The origin lies 5e-11 west of the tile, closer than the distance below
    # which a point's azimuth counts as north. The arc 270-360 reaches west
    # and north only, yet the point straight above the tile's west edge is
    # kept: its tile must be selected.
    tile = write_tile(tmp_path / "t.las", np.array([[1000.0, 2000.0, 10.0], [1005.0, 2000.0, 10.0]]),
                      offset=(1000.0, 2000.0, 0.0))
    index = write_gdal_index(tmp_path / "index.gpkg", [(tile, (1000, 1990, 1010, 2010))])
    frustum = Frustum(1000 - 5e-11, 2000, 0, 270, 80, 360, 90, 0, 100)
    assert frustum.contains(1000, 2000, 10)
    out = tmp_path / "out.las"
    stats = extract(str(index), str(out), frustum)
    assert (stats.tiles_processed, stats.points_read, stats.points_written) == (1, 2, 1)
    got = laspy.read(out)
    assert (list(got.x), list(got.y), list(got.z)) == ([1000.0], [2000.0], [10.0])
