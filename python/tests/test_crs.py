"""Tiles in different coordinate systems are merged as they are (nothing is
reprojected), but never without a word: one warning per tile whose
coordinate-system record differs from the header tile's (by EPSG code where
both name one, by bytes otherwise), and one when the index's geometry column
names another EPSG code than the header tile."""

import logging
import struct

import pytest

from conftest import grid_points, write_gdal_index, write_tile

laspy = pytest.importorskip("laspy")

from cloudcull import BoundingBox, extract  # noqa: E402


def geokeys(code):
    keys = [(1024, 0, 1, 1), (3072, 0, 1, code)]
    return struct.pack("<4H", 1, 1, 0, len(keys)) + b"".join(struct.pack("<4H", *k) for k in keys)


def wkt(code, name="ETRS89 / UTM zone 32N"):
    authority = f',AUTHORITY["EPSG","{code}"]' if code else ""
    return (f'PROJCS["{name}",GEOGCS["ETRS89",AUTHORITY["EPSG","4258"]],UNIT["metre",1]{authority}]\0').encode()


def tile_with(path, record, x0):
    write_tile(path, grid_points(x0, 0, x0 + 100, 100, 200, seed=int(x0)), 6, "1.4")
    if record is not None:
        las = laspy.read(str(path))
        kind, payload = record
        las.vlrs.append(laspy.VLR("LASF_Projection", 2112 if kind == "wkt" else 34735, "", payload))
        if kind == "wkt":
            las.header.global_encoding.wkt = True
        las.write(str(path))
    return path


RECORDS = {
    "utm32 keys": ("keys", geokeys(32632)),
    "utm32 wkt": ("wkt", wkt(32632, "WGS 84 / UTM zone 32N")),
    "etrs keys": ("keys", geokeys(25832)),
    "wkt a": ("wkt", wkt(None, "local a")),
    "wkt b": ("wkt", wkt(None, "local b")),
    "none": None,
}

CASES = [
    # (id, header tile's record, other tile's record, the other tile is warned about)
    ("same code, keys and WKT", "utm32 keys", "utm32 wkt", False),
    ("another code", "utm32 keys", "etrs keys", True),
    ("WKT without codes, other bytes", "wkt a", "wkt b", True),
    ("WKT without codes, same bytes", "wkt a", "wkt a", False),
    ("none beside a code", "utm32 keys", "none", True),
    ("neither names one", "none", "none", False),
]


@pytest.mark.parametrize("name, first, second, warned", CASES, ids=[c[0] for c in CASES])
def test_a_tile_in_another_coordinate_system_is_named(tmp_path, caplog, name, first, second, warned):
    a = tile_with(tmp_path / "a.las", RECORDS[first], 0)
    b = tile_with(tmp_path / "b.las", RECORDS[second], 100)
    index = write_gdal_index(tmp_path / "index.gpkg", [(a, (0, 0, 100, 100)), (b, (100, 0, 200, 100))], crs="EPSG:32632")
    with caplog.at_level(logging.WARNING, logger="cloudcull_core"):
        stats = extract(str(index), str(tmp_path / "out.las"), BoundingBox(0, 200, 0, 100))
    assert stats.points_written == 400  # nothing else changes
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    if warned:
        assert len(warnings) == 1
        assert warnings[0].startswith(f'"{b}" has another coordinate system than the header tile "{a}" (')
    else:
        assert warnings == []


def test_an_index_in_another_coordinate_system_is_named(tmp_path, caplog):
    a = tile_with(tmp_path / "a.las", ("keys", geokeys(32632)), 0)
    for crs, warned in [("EPSG:25832", True), ("EPSG:32632", False)]:
        index = write_gdal_index(tmp_path / "index.gpkg", [(a, (0, 0, 100, 100))], crs=crs)
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="cloudcull_core"):
            extract(str(index), str(tmp_path / "out.las"), BoundingBox(0, 100, 0, 100))
        warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
        want = [f'The tile index "{index}" has another coordinate system than the header tile "{a}" '
                "(EPSG:25832 against EPSG:32632)"]
        assert warnings == (want if warned else []), crs
        index.unlink()
