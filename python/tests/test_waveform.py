"""Waveform point formats 4, 5, 9 and 10 through extract(), as LAS and LAZ,
read back by laspy with each LAZ backend."""

import pytest

from conftest import grid_points, read_ours, write_gdal_index

np = pytest.importorskip("numpy")
laspy = pytest.importorskip("laspy")

from cloudcull import BoundingBox, extract  # noqa: E402

BACKENDS = [laspy.LazBackend.Lazrs, laspy.LazBackend.Laszip]


def waveform_tile(path, point_format, version, seed):
    rng = np.random.default_rng(seed)
    header = laspy.LasHeader(point_format=point_format, version=version)
    header.scales = [0.01, 0.01, 0.01]
    las = laspy.LasData(header)
    xyz = grid_points(0, 0, 100, 100, 700, seed=seed)
    las.x, las.y, las.z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    n = len(xyz)
    las.intensity = rng.integers(0, 65535, n, dtype=np.uint16)
    las.gps_time = np.sort(rng.uniform(0, 1000, n))
    las.wavepacket_index = rng.integers(1, 4, n).astype(np.uint8)
    las.wavepacket_offset = np.cumsum(rng.integers(0, 512, n)).astype(np.uint64) + 60
    las.wavepacket_size = rng.integers(16, 512, n).astype(np.uint32)
    las.return_point_wave_location = rng.uniform(0, 5000, n).astype(np.float32)
    las.x_t = rng.normal(0, 1e-3, n).astype(np.float32)
    las.y_t = rng.normal(0, 1e-3, n).astype(np.float32)
    las.z_t = rng.normal(-1, 1e-3, n).astype(np.float32)
    if "red" in las.point_format.dimension_names:
        las.red = rng.integers(0, 65535, n, dtype=np.uint16)
        las.green = las.red // 2
        las.blue = las.red // 3
    if "nir" in las.point_format.dimension_names:
        las.nir = rng.integers(0, 65535, n, dtype=np.uint16)
    las.write(str(path))
    return path


@pytest.mark.parametrize("point_format, version", [(4, "1.3"), (5, "1.3"), (9, "1.4"), (10, "1.4")])
@pytest.mark.parametrize("out_ext", [".las", ".laz"])
def test_waveform_formats_round_trip(tmp_path, point_format, version, out_ext):
    tile = waveform_tile(tmp_path / "t.las", point_format, version, seed=point_format)
    index = write_gdal_index(tmp_path / "i.gpkg", [(tile, (0, 0, 100, 100))])
    out = tmp_path / f"o{out_ext}"
    box = BoundingBox(10, 90, 10, 90)
    stats = extract(str(index), str(out), box)
    src = laspy.read(str(tile))
    keep = (src.x >= 10) & (src.x <= 90) & (src.y >= 10) & (src.y <= 90)
    want = src.points.array[keep]
    assert stats.points_written == len(want) > 0
    backends = BACKENDS if out_ext == ".laz" else [None]
    for backend in backends:
        got = read_ours(out, laz_backend=backend)
        assert got.header.point_format.id == point_format
        assert got.points.array.tobytes() == want.tobytes(), backend


def test_real_waveform_files_extract_unchanged(tmp_path, shared_las):
    for name in ["laspy/simple1_3.las", "laspy/fullwave.laz"]:
        path = shared_las / name
        if not path.exists():
            pytest.skip(f"{name} not present")
        src = laspy.read(str(path))
        box = (src.x.min(), src.y.min(), src.x.max(), src.y.max())  # simple1_3.las has wrong header bounds
        index = write_gdal_index(tmp_path / f"{path.stem}.gpkg", [(path, box)])
        out = tmp_path / f"{path.stem}{path.suffix}"
        stats = extract(str(index), str(out), BoundingBox(box[0], box[2], box[1], box[3]))
        assert stats.points_written == len(src.points)
        got = read_ours(out)
        assert got.points.array.tobytes() == src.points.array.tobytes(), name
        assert [v.record_id for v in got.header.vlrs if v.user_id != "laszip encoded"] == [
            v.record_id for v in src.header.vlrs if v.user_id != "laszip encoded"]
