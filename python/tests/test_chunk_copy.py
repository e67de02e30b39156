"""LAZ chunks kept whole go into a LAZ output as they are stored: the output
(variable-size chunks) reads back with both of laspy's LAZ backends as the
same points and header as the cut written from decoded records (a LAS
output) and as laspy's own read and mask of the tiles."""

import json
import struct
import subprocess
import sys

import numpy as np
import pytest

laspy = pytest.importorskip("laspy")

import cloudcull
from conftest import check_chunk_table_pointer, write_gdal_index

LINE = 500  # points per scan line; 100 lines per 50,000-point chunk
POINTS = 120_000  # two whole chunks and a short one per tile

# Reads a file with one LAZ backend in a child process (a reader that fails
# on a file takes only the child down): its records and header fields.
READ = """
import json, sys, laspy
path, backend, out = sys.argv[1], sys.argv[2], sys.argv[3]
las = laspy.read(path, laz_backend=getattr(laspy.LazBackend, backend))
h = las.header
open(out + ".bin", "wb").write(las.points.array.tobytes())
json.dump({"count": h.point_count, "by_return": [int(v) for v in h.number_of_points_by_return],
           "mins": list(h.mins), "maxs": list(h.maxs)}, open(out + ".json", "w"))
"""


def scan_tile(path, point_format, x0, seed, backend):
    """Points along scan lines, y rising line by line, written by laspy."""
    rng = np.random.default_rng(seed)
    version = "1.4" if point_format >= 6 else "1.2"
    header = laspy.LasHeader(point_format=point_format, version=version)
    header.scales = [0.01, 0.01, 0.01]
    header.offsets = [0.0, 0.0, 0.0]
    las = laspy.LasData(header)
    i = np.arange(POINTS)
    las.x = x0 + (i % LINE) * 0.1
    las.y = (i // LINE) * 0.1
    las.z = rng.uniform(0, 30, POINTS).round(2)
    max_return = 7 if point_format < 6 else 15
    las.return_number = rng.integers(1, max_return + 1, POINTS).astype(np.uint8)
    las.number_of_returns = np.maximum(las.return_number, rng.integers(1, max_return + 1, POINTS)).astype(np.uint8)
    las.intensity = rng.integers(0, 65535, POINTS, dtype=np.uint16)
    las.classification = rng.choice([1, 2, 5], POINTS).astype(np.uint8)
    las.gps_time = np.sort(rng.uniform(1e8, 1e8 + 100, POINTS))
    if point_format == 7:
        las.red = rng.integers(0, 65535, POINTS, dtype=np.uint16)
        las.green = las.red // 2
        las.blue = las.red // 3
    las.write(str(path), laz_backend=backend)
    return path, (x0, 0.0, x0 + LINE * 0.1, POINTS / LINE * 0.1)


def read_with(path, backend, tmp_path):
    check_chunk_table_pointer(path)
    out = tmp_path / f"read-{path.stem}-{backend}"
    subprocess.run([sys.executable, "-c", READ, str(path), backend, str(out)], check=True)
    return out.with_suffix(".bin").read_bytes(), json.loads(out.with_suffix(".json").read_text())


def chunk_size_field(path):
    """The chunk size of a LAZ file's LASzip VLR."""
    data = path.read_bytes()
    at = data.index(b"laszip encoded")
    payload = at - 2 + 54
    return struct.unpack_from("<I", data, payload + 12)[0]


# The second chunk of each tile whole, the first and last in part; the last
# tile misses.
SOME = (-1, 75, 7, 21)
ALL = (-1, 200, -1, 30)
# A strip across the lines: no chunk is whole, the output is as before.
NONE = (10, 60, -1, 30)
LAZRS, LASZIP = laspy.LazBackend.Lazrs, laspy.LazBackend.Laszip


@pytest.mark.parametrize(
    "point_format, writer, box, copies",
    [
        pytest.param(1, LAZRS, SOME, True, id="format1-some-chunks"),
        pytest.param(7, LAZRS, SOME, True, id="format7-some-chunks"),
        pytest.param(1, LASZIP, ALL, True, id="format1-laszip-tiles-all"),
        pytest.param(7, LASZIP, ALL, True, id="format7-laszip-tiles-all"),
        pytest.param(7, LAZRS, NONE, False, id="format7-no-chunk-whole"),
    ],
)
def test_whole_chunks_copied_read_back_alike(point_format, writer, box, copies, tmp_path):
    tiles = [scan_tile(tmp_path / f"t{k}.laz", point_format, 60.0 * k, k, writer) for k in range(3)]
    index = write_gdal_index(tmp_path / "index.gpkg", tiles)
    geometry = cloudcull.BoundingBox(box[0], box[1], box[2], box[3])
    copied, decoded = tmp_path / "copied.laz", tmp_path / "decoded.las"
    stats = cloudcull.extract(str(index), str(copied), geometry)
    cloudcull.extract(str(index), str(decoded), geometry)
    assert chunk_size_field(copied) == (0xFFFFFFFF if copies else 50_000)

    want_points = laspy.read(decoded).points.array.tobytes()
    want_header = read_with(decoded, "Lazrs", tmp_path)[1]
    # laspy's own cut of the tiles.
    parts = []
    for path, _ in tiles:
        las = laspy.read(path)
        keep = (las.x >= box[0]) & (las.x <= box[1]) & (las.y >= box[2]) & (las.y <= box[3])
        parts.append(las.points.array[keep])
    assert np.concatenate(parts).tobytes() == want_points
    assert stats.points_written == want_header["count"]
    for backend in ("Lazrs", "Laszip"):
        points, header = read_with(copied, backend, tmp_path)
        assert points == want_points, backend
        assert header == want_header, backend
