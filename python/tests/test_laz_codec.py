"""The LAZ codec through the laztool developer tool, against laspy's lazrs and
laszip backends as independent implementations."""

import io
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

BACKENDS = [
    pytest.param(laspy.LazBackend.Lazrs, id="lazrs"),
    pytest.param(laspy.LazBackend.Laszip, id="laszip"),
]


def run(*args):
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)


def laszip_vlr_payload(path):
    """Compressor number and item list from a LAZ file's LASzip VLR."""
    data = Path(path).read_bytes()
    header_size, = struct.unpack_from("<H", data, 94)
    vlr_count, = struct.unpack_from("<I", data, 100)
    at = header_size
    for _ in range(vlr_count):
        record_id, length = struct.unpack_from("<HH", data, at + 18)
        if record_id == 22204:
            payload = data[at + 54: at + 54 + length]
            compressor, = struct.unpack_from("<H", payload, 0)
            n, = struct.unpack_from("<H", payload, 32)
            items = [struct.unpack_from("<HHH", payload, 34 + 6 * i) for i in range(n)]
            return compressor, items
        at += 54 + length
    return None, []


def shared_pointwise_laz():
    if not SHARED_LAS.exists():
        return []
    found = []
    for path in sorted(SHARED_LAS.rglob("*.laz")):
        try:
            compressor, _ = laszip_vlr_payload(path)
        except struct.error:
            compressor = None  # not a LAS file at all
        if compressor in (1, 2):
            found.append(pytest.param(path, id=str(path.relative_to(SHARED_LAS))))
    return found


@pytest.mark.parametrize("path", shared_pointwise_laz())
def test_shared_files_decode_like_laspy(path, tmp_path):
    raw = tmp_path / "out.raw"
    result = run("decode", path, raw)
    assert result.returncode == 0, result.stderr
    # The laszip backend also reads compressor 1, which lazrs refuses.
    want = laspy.read(path, laz_backend=laspy.LazBackend.Laszip).points.array.tobytes()
    assert raw.read_bytes() == want


def make_las(path, point_format, count, extra_bytes):
    header = laspy.LasHeader(point_format=point_format, version="1.2")
    if extra_bytes:
        header.add_extra_dims([laspy.ExtraBytesParams("e1", "u1"), laspy.ExtraBytesParams("e2", "i4")])
    header.scales = [0.01, 0.01, 0.01]
    las = laspy.LasData(header)
    rng = np.random.default_rng(point_format * 10 + extra_bytes)
    walk = np.cumsum(rng.integers(-50, 50, size=(count, 3)), axis=0)
    las.X, las.Y, las.Z = walk[:, 0], walk[:, 1], walk[:, 2] * 7
    las.intensity = rng.integers(0, 65535, count)
    las.return_number = rng.integers(1, 8, count)
    las.number_of_returns = rng.integers(1, 8, count)
    las.classification = np.where(rng.random(count) < 0.9, 2, rng.integers(0, 32, count))
    las.scan_angle_rank = rng.integers(-90, 90, count)
    las.point_source_id = np.arange(count) // 1000
    if "gps_time" in las.point_format.dimension_names:
        t = 1.0e5 + np.arange(count) * 1.0e-5
        t[::1000] += 4.0e6  # jumps beyond 32-bit differences
        las.gps_time = t
    if "red" in las.point_format.dimension_names:
        grey = rng.integers(0, 65535, count)
        colour = rng.random(count) < 0.5
        las.red = grey
        las.green = np.where(colour, rng.integers(0, 65535, count), grey)
        las.blue = np.where(colour, rng.integers(0, 255, count), grey)
    if extra_bytes:
        las.e1 = rng.integers(0, 255, count)
        las.e2 = rng.integers(-5, 5, count)
    las.write(path)
    return las


@pytest.mark.parametrize("extra_bytes", [False, True], ids=["plain", "extra-bytes"])
@pytest.mark.parametrize("point_format", [0, 1, 2, 3])
def test_encoded_files_read_back_with_both_backends(point_format, extra_bytes, tmp_path):
    count = 120_001  # three chunks, the last one a single point
    src, dst = tmp_path / "in.las", tmp_path / "out.laz"
    las = make_las(src, point_format, count, extra_bytes)
    result = run("encode", src, dst)
    assert result.returncode == 0, result.stderr
    want = las.points.array.tobytes()
    for backend in (laspy.LazBackend.Lazrs, laspy.LazBackend.Laszip):
        got = read_ours(dst, laz_backend=backend)
        assert got.points.array.tobytes() == want, backend

    reference = io.BytesIO()
    las.write(reference, do_compress=True, laz_backend=laspy.LazBackend.Lazrs)
    ours = dst.stat().st_size
    assert abs(ours - len(reference.getvalue())) <= 0.01 * len(reference.getvalue())


@pytest.mark.parametrize("backend", BACKENDS)
def test_wave_packet_format_reads_back(backend, tmp_path):
    src = SHARED_LAS / "laspy" / "simple1_3.las"
    if not src.exists():
        pytest.skip("shared data absent")
    dst = tmp_path / "out.laz"
    result = run("encode", src, dst)
    assert result.returncode == 0, result.stderr
    got = read_ours(dst, laz_backend=backend).points.array.tobytes()
    assert got == laspy.read(src).points.array.tobytes()


def test_corrupt_file_fails_cleanly(tmp_path):
    src, dst = tmp_path / "in.las", tmp_path / "out.laz"
    make_las(src, 3, 60_000, False)
    assert run("encode", src, dst).returncode == 0
    data = bytearray(dst.read_bytes())
    offset, = struct.unpack_from("<I", data, 96)
    table, = struct.unpack_from("<q", data, offset)
    data[offset + 2000: offset + 6000] = bytes(4000)  # inside the first chunk
    bad = tmp_path / "bad.laz"
    bad.write_bytes(bytes(data))
    result = run("decode", bad, tmp_path / "out.raw")
    assert result.returncode == 1
    assert result.stderr == "laztool: laz chunk 0 is corrupt or truncated\n"
