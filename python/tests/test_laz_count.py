"""A LAZ tile whose header announces fewer points than its chunks hold (the
count ends inside the last chunk or an earlier one) yields exactly the
announced points, the same ones laspy's lazrs and laszip backends read."""

import struct

import pytest

from conftest import SHARED_DATA, grid_points, write_gdal_index, write_tile

np = pytest.importorskip("numpy")
laspy = pytest.importorskip("laspy")
pytest.importorskip("lazrs")

from cloudcull import BoundingBox, extract  # noqa: E402
from test_hostile import _plain_tile, laz_bytes  # noqa: E402

EVERYWHERE = BoundingBox(-1e9, 1e9, -1e9, 1e9)
BACKENDS = [laspy.LazBackend.Lazrs, laspy.LazBackend.Laszip]
DIMENSIONS = ["X", "Y", "Z", "intensity", "return_number", "classification", "point_source_id"]


def announce(data, count):
    """The file with its header's point count set to `count` (the legacy
    32-bit field where the file uses it, and LAS 1.4's 64-bit field)."""
    data = bytearray(data)
    if data[25] < 4 or struct.unpack_from("<I", data, 107)[0] != 0:
        struct.pack_into("<I", data, 107, count)
    if data[25] >= 4:
        struct.pack_into("<Q", data, 247, count)
    return bytes(data)


def laspy_laz(tmp_path, point_format, version, n):
    """A tile written by laspy (lazrs: fixed chunks of 50,000 points)."""
    path = write_tile(tmp_path / "src.laz", grid_points(0, 0, 100, 100, n, seed=3), point_format, version, seed=3)
    return path.read_bytes()


def variable_laz(tmp_path, point_format, version, chunks):
    """A tile compressed by lazrs into variable-size chunks of these sizes."""
    return laz_bytes(_plain_tile(point_format, version, sum(chunks), seed=4), chunks)


def shared(name):
    def make(tmp_path):
        path = SHARED_DATA / "las" / name
        if not path.exists():
            pytest.skip("shared sample data not present")
        return path.read_bytes()
    return make


CASES = [
    # (id, tile bytes, announced count[, reference backends])
    ("point-wise fixed, inside the last of 2 chunks", lambda t: laspy_laz(t, 3, "1.2", 100_000), 99_999),
    ("point-wise fixed, one point into the last chunk", lambda t: laspy_laz(t, 3, "1.2", 100_000), 50_001),
    ("point-wise fixed, inside the first chunk", lambda t: laspy_laz(t, 3, "1.2", 100_000), 49_999),
    ("point-wise fixed, at the first chunk's end", lambda t: laspy_laz(t, 3, "1.2", 100_000), 50_000),
    ("point-wise variable, inside the last chunk", lambda t: variable_laz(t, 3, "1.2", [700, 700, 600]), 1999),
    ("point-wise variable, inside the second chunk", lambda t: variable_laz(t, 1, "1.2", [700, 700, 600]), 701),
    ("layered fixed, inside the last chunk", lambda t: laspy_laz(t, 6, "1.4", 60_000), 59_999),
    ("layered fixed, inside the first chunk", lambda t: laspy_laz(t, 6, "1.4", 60_000), 30_000),
    ("layered variable, inside the last chunk", lambda t: variable_laz(t, 7, "1.4", [700, 700, 600]), 1999),
    ("layered variable, inside the first chunk", lambda t: variable_laz(t, 8, "1.4", [700, 700, 600]), 2),
    ("simple.laz, 1064 of 1065", shared("laspy/simple.laz"), 1064),
    # lazrs does not read compressor 1 at all (whatever the count).
    ("compressor 1, 1064 of 1065", shared("pdal/simple-laszip-compressor-version-1.2r0.laz"), 1064,
     [laspy.LazBackend.Laszip]),
    ("autzen_trim.laz, 99999 of 110000", shared("laspy/autzen_trim.laz"), 99_999),
    ("1_4_w_evlr.laz, 999 of 1000", shared("laspy/1_4_w_evlr.laz"), 999),
    ("simple.copc.laz, 1000 of 1065", shared("laspy/simple.copc.laz"), 1000),
]


@pytest.mark.parametrize("name, make, count, backends", [c if len(c) == 4 else (*c, BACKENDS) for c in CASES],
                         ids=[c[0] for c in CASES])
def test_announced_count_ends_inside_a_chunk(tmp_path, name, make, count, backends):
    tile = tmp_path / "tile.laz"
    tile.write_bytes(announce(make(tmp_path), count))
    index = write_gdal_index(tmp_path / "index.gpkg", [(tile, (-1e7, -1e7, 1e7, 1e7))])
    out = tmp_path / "out.las"
    stats = extract(str(index), str(out), EVERYWHERE)
    assert (stats.tiles_processed, stats.points_read, stats.points_written) == (1, count, count)
    got = laspy.read(out)
    for backend in backends:
        want = laspy.read(tile, laz_backend=backend)
        assert len(want.points) == count, backend
        for dim in DIMENSIONS + (["gps_time"] if "gps_time" in want.point_format.dimension_names else []):
            np.testing.assert_array_equal(got[dim], want[dim], err_msg=f"{dim} ({backend})")


def test_count_past_the_chunks_stays_an_error(tmp_path):
    """The tile fails to read (its message is asserted in test_hostile.py) and
    is skipped: nothing is read and no output is made."""
    tile = tmp_path / "tile.laz"
    tile.write_bytes(announce(variable_laz(tmp_path, 3, "1.2", [700, 700, 600]), 2001))
    index = write_gdal_index(tmp_path / "index.gpkg", [(tile, (0, 0, 100, 100))])
    out = tmp_path / "out.las"
    stats = extract(str(index), str(out), EVERYWHERE)
    assert (stats.tiles_processed, stats.points_read, stats.points_written) == (1, 0, 0)
    assert not out.exists()
