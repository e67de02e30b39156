"""Layered LAZ (compressor 3, point formats 6-10) through the laztool developer
tool, against laspy's lazrs and laszip backends as independent implementations."""

import struct
import subprocess
from pathlib import Path

import laspy
import numpy as np
import pytest

from conftest import LAZTOOL, read_ours

REPO = Path(__file__).resolve().parents[2]
SHARED_LAS = REPO / ".." / "shared" / "data" / "las"
TOOL = LAZTOOL

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="laztool not built")

POINTS = 100_001  # two full chunks of 50,000 and a chunk of one point


def laztool(*args):
    result = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def compressor_of(path):
    """The compressor number in a LAZ file's LASzip VLR, or None."""
    data = path.read_bytes()
    if data[:4] != b"LASF":
        return None
    header_size, = struct.unpack_from("<H", data, 94)
    vlr_count, = struct.unpack_from("<I", data, 100)
    at = header_size
    for _ in range(vlr_count):
        if at + 56 > len(data):
            return None  # a broken file: not one of ours to test
        record_id, length = struct.unpack_from("<HH", data, at + 18)
        if record_id == 22204:
            return struct.unpack_from("<H", data, at + 54)[0]
        at += 54 + length
    return None


def shared_layered_laz():
    if not SHARED_LAS.exists():
        return [pytest.param(None, marks=pytest.mark.skip(reason="shared sample data absent"), id="no-data")]
    return [
        pytest.param(path, id=str(path.relative_to(SHARED_LAS)))
        for path in sorted(SHARED_LAS.rglob("*.laz"))
        if compressor_of(path) == 3
    ]


def point_data_size(path):
    data = path.read_bytes()
    offset, = struct.unpack_from("<I", data, 96)
    return len(data) - offset


def make_las(point_format, extra, scanner_channels=(0, 0, 0, 1, 2, 3), seed=7):
    """A LAS 1.4 file's points with every field moving the way survey data does."""
    rng = np.random.default_rng(seed)
    n = POINTS
    header = laspy.LasHeader(point_format=point_format, version="1.4")
    header.scales = [0.01, 0.01, 0.01]
    header.offsets = [0, 0, 0]
    if extra:
        header.add_extra_dims([
            laspy.ExtraBytesParams("flag", "u1"),
            laspy.ExtraBytesParams("count", "i4"),
            laspy.ExtraBytesParams("value", "f8"),
        ])
    las = laspy.LasData(header)
    las.x = np.cumsum(rng.normal(0, 1, n))
    las.y = np.cumsum(rng.normal(0, 1, n))
    las.z = rng.normal(100, 5, n)
    las.intensity = rng.integers(0, 65535, n)
    returns = rng.integers(1, 6, n)
    las.number_of_returns = returns
    las.return_number = np.minimum(rng.integers(1, 6, n), returns)
    las.classification = rng.choice([1, 2, 6, 9, 200], n)
    las.synthetic = rng.random(n) < 0.1
    las.edge_of_flight_line = rng.random(n) < 0.05
    las.scanner_channel = rng.choice(scanner_channels, n)
    las.scan_angle = rng.integers(-3000, 3000, n)
    las.user_data = rng.integers(0, 3, n)
    las.point_source_id = np.arange(n) // 7000
    las.gps_time = 3e8 + np.cumsum(rng.exponential(1e-5, n))
    if point_format in (7, 8, 10):
        las.red = rng.integers(0, 65535, n)
        las.green = las.red // 2
        las.blue = rng.integers(0, 256, n)
    if point_format in (8, 10):
        las.nir = rng.integers(0, 4000, n)
    if point_format in (9, 10):
        las.wavepacket_index = rng.integers(0, 3, n)
        las.wavepacket_offset = 1000 + np.cumsum(rng.choice([0, 64, 200, 1 << 33], n, p=[0.2, 0.5, 0.29, 0.01]))
        las.wavepacket_size = rng.choice([64, 128], n)
        las.return_point_wave_location = rng.random(n).astype(np.float32)
        las.x_t = rng.normal(0, 1, n).astype(np.float32)
    if extra:
        las.flag = rng.integers(0, 3, n)
        las.count = rng.integers(-5, 5, n)
        las.value = rng.random(n)
    return las


@pytest.mark.parametrize("path", shared_layered_laz())
def test_real_file_decodes_to_the_records_laspy_reads(path, tmp_path):
    raw = tmp_path / "points.raw"
    laztool("decode", path, raw)
    assert raw.read_bytes() == laspy.read(path).points.array.tobytes()


FORMATS = [
    pytest.param(fmt, extra, id=f"format{fmt}{'-extra' if extra else ''}")
    for fmt in (6, 7, 8, 9, 10)
    for extra in (False, True)
]


@pytest.mark.parametrize("point_format, extra", FORMATS)
def test_written_file_decodes_exactly_with_both_backends(point_format, extra, tmp_path):
    las = make_las(point_format, extra)
    plain, ours, theirs = tmp_path / "in.las", tmp_path / "ours.laz", tmp_path / "lazrs.laz"
    las.write(plain)
    laztool("encode", plain, ours)
    want = laspy.read(plain).points.array
    for backend in (laspy.LazBackend.Lazrs, laspy.LazBackend.Laszip):
        got = read_ours(ours, laz_backend=backend).points.array
        assert got.tobytes() == want.tobytes(), backend
    # lazrs writes wave packets of several scanner channels in a way no
    # reader decodes back (itself included): LASzip is the reference there.
    reference = laspy.LazBackend.Laszip if point_format in (9, 10) else laspy.LazBackend.Lazrs
    las.write(theirs, laz_backend=reference)
    assert point_data_size(ours) <= 1.01 * point_data_size(theirs)


LASPY_WRITTEN = [
    pytest.param(fmt, channels, backend, id=f"format{fmt}-{name}-{backend.name.lower()}")
    for fmt, channels, name, backends in [
        (8, (0, 1, 2, 3), "four-channels", (laspy.LazBackend.Lazrs, laspy.LazBackend.Laszip)),
        (8, (3,), "channel-3-only", (laspy.LazBackend.Lazrs, laspy.LazBackend.Laszip)),
        (10, (0, 1, 2, 3), "four-channels", (laspy.LazBackend.Laszip,)),
        (10, (3,), "channel-3-only", (laspy.LazBackend.Lazrs, laspy.LazBackend.Laszip)),
    ]
    for backend in backends
]


def awkward_gps_times(n, seed=5):
    """GPS times as bit patterns from six interleaved sequences, stepping by
    every multiplier class of the coder (repeat, 1, 0, 2-499, 500+, negative,
    -10 and below), by 2^31 - 1 units after a step of one (a multiplier past
    the 32-bit range), and by jumps wider than 32 bits; some are NaN."""
    rng = np.random.default_rng(seed)
    starts = np.array([3e8, 1e9, 5e3, -2e8, 4.5e15, 1e-3]).view(np.int64)
    steps = np.array([0, 1, 1000, 1000, 1000, 100, 7000, 600_000, -1000, -9000, -20_000,
                      0x7FFFFFFF, -0x80000000, 1 << 40], dtype=np.int64)
    sequence = np.where(rng.random(n) < 0.8, 0, rng.integers(0, 6, n))
    step = rng.choice(steps, n)
    bits = np.empty(n, dtype=np.int64)
    current = starts.copy()
    for i in range(n):
        s = sequence[i]
        current[s] += step[i]
        bits[i] = current[s]
    bits[rng.random(n) < 0.002] = np.array([np.nan]).view(np.int64)[0]
    return bits.view(np.float64)


@pytest.mark.parametrize("backend", [pytest.param(laspy.LazBackend.Lazrs, id="lazrs"),
                                     pytest.param(laspy.LazBackend.Laszip, id="laszip")])
def test_awkward_gps_times_cross_both_backends(backend, tmp_path):
    las = make_las(6, False, scanner_channels=(0, 1))
    las.gps_time = awkward_gps_times(POINTS)
    plain, ours, theirs, raw = tmp_path / "in.las", tmp_path / "ours.laz", tmp_path / "theirs.laz", tmp_path / "raw"
    las.write(plain)
    laztool("encode", plain, ours)
    want = laspy.read(plain).points.array.tobytes()
    assert read_ours(ours, laz_backend=backend).points.array.tobytes() == want
    las.write(theirs, laz_backend=backend)
    laztool("decode", theirs, raw)
    assert raw.read_bytes() == want


@pytest.mark.parametrize("point_format, channels, backend", LASPY_WRITTEN)
def test_file_written_by_laspy_decodes_exactly(point_format, channels, backend, tmp_path):
    las = make_las(point_format, True, scanner_channels=channels, seed=11)
    path, raw = tmp_path / "theirs.laz", tmp_path / "points.raw"
    las.write(path, laz_backend=backend)
    laztool("decode", path, raw)
    assert raw.read_bytes() == laspy.read(path).points.array.tobytes()


LATE_CHANGES = [
    pytest.param({"classification": 30_000}, id="classification"),
    pytest.param({"synthetic": 12_345}, id="flags"),
    pytest.param({"intensity": 49_998}, id="intensity-at-chunk-end"),
    pytest.param({"user_data": 2}, id="user-data-early"),
    pytest.param({"classification": 40_000, "synthetic": 20_000, "intensity": 10_000, "user_data": 30_000},
                 id="each-at-its-own-point"),
    pytest.param({"classification": 50_000, "user_data": 50_000}, id="never-within-a-chunk"),
]


@pytest.mark.parametrize("late", LATE_CHANGES)
def test_fields_that_change_late_in_a_chunk_read_back(late, tmp_path):
    """A classification, flags, intensity or user data layer is written only
    from a field's first change in a chunk: the points before it, spread over
    four channels and every return context, must still decode."""
    las = make_las(7, False, scanner_channels=(0, 1, 2, 3), seed=13)
    at_in_chunk = np.arange(POINTS) % 50_000
    first = {"classification": 2, "synthetic": False, "intensity": 777, "user_data": 1}
    for field, change_at in late.items():
        values = np.asarray(getattr(las, field))
        setattr(las, field, np.where(at_in_chunk < change_at, first[field], values))
    plain, ours = tmp_path / "in.las", tmp_path / "ours.laz"
    las.write(plain)
    laztool("encode", plain, ours)
    want = laspy.read(plain).points.array.tobytes()
    for backend in (laspy.LazBackend.Lazrs, laspy.LazBackend.Laszip):
        assert read_ours(ours, laz_backend=backend).points.array.tobytes() == want, backend
