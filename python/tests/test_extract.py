"""End to end: GDAL-made tile indexes over laspy-made tiles, extracted with
each geometry, the output read back with laspy."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import grid_points, read_ours, write_gdal_index, write_tile

np = pytest.importorskip("numpy")
laspy = pytest.importorskip("laspy")

import cloudcull  # noqa: E402
from cloudcull import BoundingBox, Cylinder, Frustum, extract  # noqa: E402

TILE = 100.0


def make_world(root, point_format=3, version="1.2", exts=(".las", ".laz", ".las", ".laz"), n=1500, extra_dims=()):
    """Four tiles of TILE x TILE metres in a 2x2 grid (row order: SW, SE, NW, NE)."""
    tiles = []
    for i, (ix, iy) in enumerate([(0, 0), (1, 0), (0, 1), (1, 1)]):
        x0, y0 = ix * TILE, iy * TILE
        path = root / f"tile_{ix}_{iy}{exts[i]}"
        write_tile(path, grid_points(x0, y0, x0 + TILE, y0 + TILE, n, seed=i), point_format, version, seed=i,
                   extra_dims=extra_dims)
        tiles.append((path, (x0, y0, x0 + TILE, y0 + TILE)))
    index = write_gdal_index(root / "index.gpkg", tiles)
    return index, [p for p, _ in tiles]


def expected_records(tile_paths, geometry):
    """The records of the tiles the geometry selects, kept by its own point
    test, tiles in index order then file order."""
    parts = []
    for path in tile_paths:
        las = laspy.read(str(path))
        keep = np.fromiter((geometry.contains(x, y, z) for x, y, z in zip(las.x, las.y, las.z)), bool, len(las.x))
        parts.append(las.points.array[keep])
    return np.concatenate(parts) if parts else None


GEOMETRIES = {
    "box-2d": BoundingBox(50, 150, 20, 180),
    "box-3d": BoundingBox.new_3d(10, 190, 10, 190, 10, 20),
    "cylinder": Cylinder(100, 100, 30),
    "frustum": Frustum(100, 100, 25, 30, -15, 120, 15, 5, 80),
}


@pytest.mark.parametrize("name", GEOMETRIES)
@pytest.mark.parametrize("out_ext", [".las", ".laz"])
def test_extract_matches_independent_filter(tmp_path, name, out_ext):
    index, tiles = make_world(tmp_path)
    geometry = GEOMETRIES[name]
    out = tmp_path / f"out{out_ext}"
    stats = extract(str(index), str(out), geometry)
    want = expected_records(tiles, geometry)
    got = read_ours(out)
    assert stats.tiles_processed == 4
    assert stats.points_read == 6000
    assert stats.points_written == len(want) == len(got.points)
    assert got.points.array.tobytes() == want.tobytes()
    assert got.header.point_format.id == 3
    assert (got.header.are_points_compressed if hasattr(got.header, "are_points_compressed") else None) in (
        None, out_ext == ".laz")
    np.testing.assert_array_equal(got.header.mins, [got.x.min(), got.y.min(), got.z.min()])
    np.testing.assert_array_equal(got.header.maxs, [got.x.max(), got.y.max(), got.z.max()])
    assert stats.elapsed_time > 0


@pytest.mark.parametrize(
    "point_format, version",
    [(0, "1.2"), (1, "1.1"), (2, "1.2"), (3, "1.3"), (6, "1.4"), (7, "1.4"), (8, "1.4")],
)
def test_point_formats_round_trip(tmp_path, point_format, version):
    index, tiles = make_world(tmp_path, point_format, version, exts=(".las",) * 4, n=500,
                              extra_dims=[("height_above", "u2")])
    geometry = BoundingBox(0, 200, 50, 150)
    out = tmp_path / "out.laz"
    stats = extract(str(index), str(out), geometry)
    want = expected_records(tiles, geometry)
    got = read_ours(out)
    assert stats.points_written == len(want)
    assert got.header.point_format.id == point_format
    assert got.points.array.tobytes() == want.tobytes()


def test_selection_skips_tiles_outside(tmp_path):
    index, _ = make_world(tmp_path)
    stats = extract(str(index), str(tmp_path / "o.las"), BoundingBox(10, 20, 10, 20))
    assert stats.tiles_processed == 1 and stats.points_read == 1500


def test_no_points_writes_nothing(tmp_path):
    index, _ = make_world(tmp_path)
    out = tmp_path / "keep.las"
    out.write_bytes(b"precious")
    stats = extract(str(index), str(out), BoundingBox(10, 20, 10, 20, min_z=1000, max_z=2000))
    assert (stats.points_written, stats.points_read, stats.tiles_processed) == (0, 1500, 1)
    assert out.read_bytes() == b"precious"


def test_failing_tiles_are_skipped(tmp_path):
    index, tiles = make_world(tmp_path)
    tiles[1].write_bytes(b"not a las file at all")
    tiles[3].unlink()
    out = tmp_path / "o.las"
    stats = extract(str(index), str(out), BoundingBox(0, 200, 0, 200))
    assert (stats.tiles_processed, stats.points_read, stats.points_written) == (4, 3000, 3000)
    assert len(read_ours(out).points) == 3000


def test_all_tiles_fail(tmp_path):
    index, tiles = make_world(tmp_path)
    for t in tiles:
        t.unlink()
    out = tmp_path / "o.las"
    stats = extract(str(index), str(out), BoundingBox(0, 200, 0, 200))
    assert (stats.tiles_processed, stats.points_read, stats.points_written) == (4, 0, 0)
    assert not out.exists()


def test_failing_first_tile_fails_the_call(tmp_path):
    index, tiles = make_world(tmp_path)
    tiles[0].unlink()
    out = tmp_path / "o.las"
    with pytest.raises(ValueError) as exc:
        extract(str(index), str(out), BoundingBox(0, 200, 0, 200))
    assert str(exc.value).startswith("Extraction failed: LAS/LAZ file error: ")
    assert not out.exists()


def test_corrupt_real_tile_is_skipped(tmp_path, shared_las):
    bad = shared_las / "pdal" / "ept-lone-star" / "2-2-2-2.laz"
    if not bad.exists():
        pytest.skip("corrupt sample tile not present")
    index, tiles = make_world(tmp_path)
    write_gdal_index(tmp_path / "mixed.gpkg", [(tiles[0], (0, 0, 100, 100)), (bad, (0, 0, 100, 100))])
    stats = extract(str(tmp_path / "mixed.gpkg"), str(tmp_path / "o.las"), BoundingBox(0, 100, 0, 100))
    assert (stats.tiles_processed, stats.points_read, stats.points_written) == (2, 1500, 1500)


def test_mixed_point_formats_fail_with_output_error(tmp_path):
    a = write_tile(tmp_path / "a.las", grid_points(0, 0, 100, 100, 50), point_format=1)
    b = write_tile(tmp_path / "b.las", grid_points(100, 0, 200, 100, 50, seed=1), point_format=0)
    index = write_gdal_index(tmp_path / "i.gpkg", [(a, (0, 0, 100, 100)), (b, (100, 0, 200, 100))])
    with pytest.raises(ValueError) as exc:
        extract(str(index), str(tmp_path / "o.las"), BoundingBox(0, 200, 0, 100))
    assert str(exc.value).startswith(
        "Extraction failed: Output file error: the attributes of the point format (")


def test_unwritable_output(tmp_path):
    index, _ = make_world(tmp_path)
    out = tmp_path / "missing_dir" / "o.las"
    with pytest.raises(ValueError) as exc:
        extract(str(index), str(out), BoundingBox(0, 200, 0, 200))
    assert str(exc.value).startswith("Extraction failed: Output file error: ")


@pytest.mark.parametrize(
    "setup, message",
    [
        ("missing_dir", "Extraction failed: Failed to open GeoPackage: unable to open database file: {path}"),
        ("missing_file", "Extraction failed: Failed to open GeoPackage: unable to open database file: {path}"),
        ("not_sqlite", "Extraction failed: Failed to query tiles: file is not a database"),
        ("no_tiles", "Extraction failed: No tiles found intersecting the extraction geometry"),
    ],
)
def test_index_errors_reach_python(tmp_path, setup, message):
    if setup == "missing_dir":
        path = tmp_path / "nope" / "index.gpkg"
    elif setup == "missing_file":
        path = tmp_path / "index.gpkg"
    elif setup == "not_sqlite":
        path = tmp_path / "index.gpkg"
        path.write_bytes(b"x" * 4096)
    else:
        path, _ = make_world(tmp_path)
    with pytest.raises(ValueError) as exc:
        extract(str(path), str(tmp_path / "o.las"), Cylinder(-1000, -1000, 1))
    assert str(exc.value) == message.format(path=path)
    if setup == "missing_file":
        assert not path.exists()  # the index is never created


def test_keywords_any_order_and_geometry_reusable(tmp_path):
    index, _ = make_world(tmp_path)
    box = BoundingBox(0, 50, 0, 50)
    out = tmp_path / "o.las"
    a = extract(geometry=box, verbose=False, output_path=str(out), index_path=str(index))
    b = extract(str(index), str(out), box, True)
    assert a.points_written == b.points_written > 0
    assert repr(box) == "BoundingBox(min_x=0, max_x=50, min_y=0, max_y=50)"


def test_stats_object(tmp_path):
    index, _ = make_world(tmp_path)
    stats = extract(str(index), str(tmp_path / "o.las"), BoundingBox(0, 50, 0, 50))
    assert type(stats) is cloudcull.ExtractionStats
    text = f"{stats.elapsed_time:.2f}"
    assert str(stats) == f"Extracted {stats.points_written} points from 1 tiles in {text} seconds"
    assert repr(stats) == (f"ExtractionStats(tiles_processed=1, points_read=1500, "
                           f"points_written={stats.points_written}, elapsed_time={text}s)")
    with pytest.raises(AttributeError):
        stats.points_written = 0
    with pytest.raises(TypeError, match="cannot create 'builtins.ExtractionStats' instances"):
        cloudcull.ExtractionStats()
    assert stats == stats and stats != extract(str(index), str(tmp_path / "o.las"), BoundingBox(0, 50, 0, 50))
    assert cloudcull.ExtractionStats.__doc__ == "Python wrapper for extraction statistics."
    assert cloudcull.ExtractionStats.points_read.__doc__ == "Total number of points read from all tiles."


def test_one_worker_and_all_workers_write_identical_files(tmp_path):
    index, _ = make_world(tmp_path, n=3000)
    code = textwrap.dedent(
        """
        import sys, cloudcull
        box = cloudcull.BoundingBox(20, 180, 20, 180)
        s = cloudcull.extract(sys.argv[1], sys.argv[2], box)
        print(s.points_read, s.points_written)
        """
    )
    outputs = []
    for name, prefix in [("one.laz", ["taskset", "-c", "0"]), ("all.laz", [])]:
        if prefix and not _has_taskset():
            pytest.skip("taskset not available")
        out = tmp_path / name
        res = subprocess.run(prefix + [sys.executable, "-c", code, str(index), str(out)], capture_output=True,
                             text=True, check=True)
        outputs.append((res.stdout, out.read_bytes()))
    assert outputs[0] == outputs[1]


def _has_taskset():
    return any(os.access(os.path.join(d, "taskset"), os.X_OK) for d in os.environ.get("PATH", "").split(":"))
