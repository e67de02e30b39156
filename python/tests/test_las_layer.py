"""The LAS layer checked against laspy: reading real files, and files written
by PointCloudWriter (through the lastool developer tool) read back by laspy."""

import json
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

from conftest import LASTOOL, read_ours

laspy = pytest.importorskip("laspy")

REPO = Path(__file__).resolve().parents[2]
SHARED_LAS = REPO / ".." / "shared" / "data" / "las"
TOOL = LASTOOL

if not TOOL.exists():
    pytest.skip(f"lastool not built at {TOOL}", allow_module_level=True)

# Real files that are broken on purpose (checked on their own below).
NOT_COMPARABLE = {"bad_vlr_count.las", "garbage_nVariableLength.las", "1.2-no-points.las"}
STANDARD_SIZE = {0: 20, 1: 28, 2: 26, 3: 34, 4: 57, 5: 63, 6: 30, 7: 36, 8: 38, 9: 59, 10: 67}


def run_tool(*args):
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)


def dump(path, points=True, stride=1):
    proc = run_tool("dump", path, *(["--stride", stride] if points else ["--no-points"]))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    return json.loads(lines[0]), [json.loads(line) for line in lines[1:]]


def column(points, name, dtype=np.float64):
    return np.array([p[name] for p in points], dtype=dtype)


def raw_records(las):
    return np.ascontiguousarray(las.points.array).view(np.uint8).reshape(len(las.points), -1)


def assert_points_match(ours, las, stride=1):
    """Our decoded records (every stride-th) against laspy's, field by field."""
    fmt = las.header.point_format.id
    extended = fmt >= 6
    las = las[::stride] if stride > 1 else las
    assert len(ours) == len(las.points)
    if not ours:
        return
    for axis in "xyz":
        np.testing.assert_array_equal(column(ours, axis), np.asarray(las[axis], dtype=np.float64), err_msg=axis)
    for name in ("intensity", "return_number", "number_of_returns", "user_data", "point_source_id"):
        np.testing.assert_array_equal(column(ours, name, np.int64), np.asarray(las[name], dtype=np.int64), err_msg=name)
    for name in ("scan_direction_flag", "edge_of_flight_line", "synthetic", "key_point", "withheld"):
        np.testing.assert_array_equal(column(ours, name, bool), np.asarray(las[name], dtype=bool), err_msg=name)
    stored_class = np.asarray(las.classification, dtype=np.int64)
    if extended:
        want_class, want_overlap = stored_class, np.asarray(las.overlap, dtype=bool)
        np.testing.assert_array_equal(column(ours, "scanner_channel", np.int64), np.asarray(las.scanner_channel))
        want_angle = np.asarray(las.scan_angle, dtype=np.float64) * 0.006
    else:
        # Legacy formats: class 12 marks overlap points.
        want_class, want_overlap = np.where(stored_class == 12, 1, stored_class), stored_class == 12
        want_angle = np.asarray(las.scan_angle_rank, dtype=np.float64)
    np.testing.assert_array_equal(column(ours, "classification", np.int64), want_class)
    np.testing.assert_array_equal(column(ours, "overlap", bool), want_overlap)
    np.testing.assert_allclose(column(ours, "scan_angle"), want_angle, atol=1e-5)
    names = set(las.point_format.dimension_names)
    if "gps_time" in names:
        np.testing.assert_array_equal(column(ours, "gps_time"), np.asarray(las.gps_time, dtype=np.float64))
    else:
        assert "gps_time" not in ours[0]
    for group in (("red", "green", "blue"), ("nir",)):
        for name in group:
            if name in names:
                np.testing.assert_array_equal(column(ours, name, np.int64), np.asarray(las[name], dtype=np.int64))
            else:
                assert name not in ours[0]
    if "wavepacket_index" in names:
        for name in ("wavepacket_index", "wavepacket_offset", "wavepacket_size"):
            np.testing.assert_array_equal(column(ours, name, np.uint64), np.asarray(las[name], dtype=np.uint64))
        for name in ("return_point_wave_location", "x_t", "y_t", "z_t"):
            np.testing.assert_array_equal(column(ours, name, np.float32), np.asarray(las[name], dtype=np.float32))
    extra = raw_records(las)[:, STANDARD_SIZE[fmt]:]
    got = np.array([np.frombuffer(bytes.fromhex(p["extra_bytes"]), dtype=np.uint8) for p in ours])
    np.testing.assert_array_equal(got.reshape(extra.shape), extra)


def text(hexstr):
    return bytes.fromhex(hexstr).split(b"\0", 1)[0].decode("latin-1")


def assert_header_matches(ours, las):
    h = las.header
    assert ours["point_format"] == h.point_format.id
    assert ours["point_count"] == h.point_count
    assert ours["points_by_return"][: len(h.number_of_points_by_return)] == list(h.number_of_points_by_return)
    assert ours["scale"] == list(h.scales)
    assert ours["offset"] == list(h.offsets)
    assert ours["min"] == list(h.mins)
    assert ours["max"] == list(h.maxs)
    assert ours["file_source_id"] == h.file_source_id
    assert ours["global_encoding"] == h.global_encoding.value
    assert text(ours["system_identifier"]) == h.system_identifier
    assert text(ours["generating_software"]) == h.generating_software
    # laspy keeps the LASzip description out of its VLR list.
    vlrs = [(text(v["user_id"]), v["record_id"]) for v in ours["vlrs"]]
    assert [v for v in vlrs if v != ("laszip encoded", 22204)] == [(v.user_id, v.record_id) for v in h.vlrs]
    if h.version.minor >= 4:  # laspy keeps a LAS 1.3 waveform record out of its EVLRs
        assert [(text(v["user_id"]), v["record_id"]) for v in ours["evlrs"]] == [
            (v.user_id, v.record_id) for v in (las.evlrs or [])
        ]


def real_files():
    if not SHARED_LAS.is_dir():
        return []
    return sorted(p for p in SHARED_LAS.rglob("*.las") if p.name not in NOT_COMPARABLE)


@pytest.mark.parametrize("path", real_files(), ids=lambda p: str(p.relative_to(SHARED_LAS)))
def test_real_file_reads_like_laspy(path):
    las = laspy.read(path)
    stride = max(1, las.header.point_count // 20000)
    header, points = dump(path, stride=stride)
    assert (header["version_major"], header["version_minor"]) == (las.header.version.major, las.header.version.minor)
    assert_header_matches(header, las)
    assert_points_match(points, las, stride)


LAZ_NOT_BUILT = "LAS/LAZ file error: LAZ support is not built"


def real_laz_files():
    if not SHARED_LAS.is_dir():
        return []
    return sorted(p for p in SHARED_LAS.rglob("*.laz") if p.name != "2-2-2-2.laz")


# laspy reads no point-wise (compressor 1) LAZ: compare with the uncompressed twin.
LAZ_TWINS = {"simple-laszip-compressor-version-1.2r0.laz": "laspy/simple.las"}


@pytest.mark.parametrize("path", real_laz_files(), ids=lambda p: str(p.relative_to(SHARED_LAS)))
def test_real_laz_file_reads_like_laspy(path):
    probe = run_tool("dump", path, "--no-points")
    if probe.stderr.strip() == LAZ_NOT_BUILT:
        pytest.skip("built without the LAZ codec")
    assert probe.returncode == 0, probe.stderr
    header = json.loads(probe.stdout)
    stride = max(1, header["point_count"] // 20000)  # every chunk, not every point
    _, points = dump(path, stride=stride)
    assert header["compression_bits"] & 0x80
    las = laspy.read(SHARED_LAS / LAZ_TWINS.get(path.name, path.relative_to(SHARED_LAS)))
    if path.name not in LAZ_TWINS:
        assert_header_matches(header, las)
    assert_points_match(points, las, stride)


BROKEN = [
    ("bad_vlr_count.las", "VLR 3 of 3 runs past the start of the point data at offset 429"),
    ("garbage_nVariableLength.las", "1069128089 VLRs do not fit in the 0 bytes between the header and the point data"),
    (
        "1.2-no-points.las",
        "unexpected end of file: the header announces 1065 points of 34 bytes, but only 0 bytes of point data follow",
    ),
]


@pytest.mark.parametrize("name,message", BROKEN, ids=[b[0] for b in BROKEN])
def test_real_broken_file_fails_cleanly(name, message):
    matches = list(SHARED_LAS.rglob(name)) if SHARED_LAS.is_dir() else []
    if not matches:
        pytest.skip("shared data absent")
    proc = run_tool("read", matches[0])
    assert proc.returncode == 1
    assert proc.stderr.strip() == f"LAS/LAZ file error: {message}"


# ---------------------------------------------------------------- writing

def version_cases():
    first = {0: 1, 1: 1, 2: 2, 3: 2, 4: 3, 5: 3}
    for fmt in range(11):
        for minor in range(first.get(fmt, 4), 5):
            yield fmt, minor


def make_file(path, fmt, minor, n=300, seed=0):
    """A laspy-written file with varied points, two extra-byte fields, a
    VLR and, in LAS 1.4, an EVLR."""
    rng = np.random.default_rng(seed + 16 * fmt + minor)
    header = laspy.LasHeader(point_format=fmt, version=f"1.{minor}")
    header.add_extra_dims([laspy.ExtraBytesParams("height", np.float32), laspy.ExtraBytesParams("tag", np.uint8)])
    header.scales = np.array([0.01, 0.001, 0.0001])
    header.offsets = np.array([500000.0, 4000000.0, -10.0])
    header.vlrs.append(laspy.VLR("cloudcull_test", 42, "a test record", b"payload bytes"))
    if minor >= 4:
        header.evlrs = laspy.vlrs.vlrlist.VLRList([laspy.VLR("cloudcull_test", 43, "an extended record", b"E" * 70000)])
    las = laspy.LasData(header)
    las.x = 500000 + rng.uniform(-1000, 1000, n)
    las.y = 4000000 + rng.uniform(-100, 100, n)
    las.z = rng.uniform(-10, 100, n)
    las.intensity = rng.integers(0, 65536, n)
    top = 16 if fmt >= 6 else 8
    las.return_number = rng.integers(0, top, n)
    las.number_of_returns = rng.integers(0, top, n)
    las.scan_direction_flag = rng.integers(0, 2, n)
    las.edge_of_flight_line = rng.integers(0, 2, n)
    las.classification = rng.choice([1, 2, 12, 31] + ([200, 255] if fmt >= 6 else []), n)
    las.synthetic = rng.integers(0, 2, n)
    las.key_point = rng.integers(0, 2, n)
    las.withheld = rng.integers(0, 2, n)
    las.user_data = rng.integers(0, 256, n)
    las.point_source_id = rng.integers(0, 65536, n)
    if fmt >= 6:
        las.overlap = rng.integers(0, 2, n)
        las.scanner_channel = rng.integers(0, 4, n)
        las.scan_angle = rng.integers(-30000, 30001, n)
    else:
        las.scan_angle_rank = rng.integers(-90, 91, n)
    names = set(las.point_format.dimension_names)
    if "gps_time" in names:
        las.gps_time = rng.uniform(0, 1e6, n)
    for name in ("red", "green", "blue", "nir"):
        if name in names:
            las[name] = rng.integers(0, 65536, n)
    if "wavepacket_index" in names:
        las.wavepacket_index = rng.integers(0, 256, n)
        las.wavepacket_offset = rng.integers(0, 2**40, n)
        las.wavepacket_size = rng.integers(0, 2**32, n)
        for name in ("return_point_wave_location", "x_t", "y_t", "z_t"):
            las[name] = rng.uniform(-1, 1, n).astype(np.float32)
    las.height = rng.uniform(0, 50, n).astype(np.float32)
    las.tag = rng.integers(0, 256, n)
    las.write(path)
    return path


def insert_padding(path, between_vlrs_and_points, between_points_and_evlrs):
    """Adds user bytes before and after the point records, moving the offsets."""
    data = bytearray(path.read_bytes())
    minor, offset = data[25], struct.unpack_from("<I", data, 96)[0]
    count = struct.unpack_from("<Q", data, 247)[0] if minor >= 4 else struct.unpack_from("<I", data, 107)[0]
    end = offset + count * struct.unpack_from("<H", data, 105)[0]
    data[end:end] = between_points_and_evlrs
    data[offset:offset] = between_vlrs_and_points
    struct.pack_into("<I", data, 96, offset + len(between_vlrs_and_points))
    if minor >= 4 and struct.unpack_from("<I", data, 243)[0]:
        start = struct.unpack_from("<Q", data, 235)[0]
        struct.pack_into("<Q", data, 235, start + len(between_vlrs_and_points) + len(between_points_and_evlrs))
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("fmt,minor", list(version_cases()), ids=lambda v: str(v))
def test_copy_reads_back_identically(tmp_path, fmt, minor):
    src = make_file(tmp_path / "in.las", fmt, minor)
    insert_padding(src, b"\x01\x02\x03", b"trailing user bytes" if minor >= 4 else b"")
    out = tmp_path / "out.las"
    proc = run_tool("copy", src, out)
    assert proc.returncode == 0, proc.stderr
    before, after = laspy.read(src), read_ours(out)
    assert (after.header.version.major, after.header.version.minor) == (1, minor)
    np.testing.assert_array_equal(raw_records(after), raw_records(before))
    header, points = dump(out)
    assert_header_matches(header, after)
    assert_points_match(points, after)
    assert header["vlr_padding"] == "010203"
    assert bytes.fromhex(header["point_padding"]) == (b"trailing user bytes" if minor >= 4 else b"")
    assert [(v.user_id, v.record_id, v.record_data_bytes()) for v in after.header.vlrs] == [
        (v.user_id, v.record_id, v.record_data_bytes()) for v in before.header.vlrs
    ]
    if minor >= 4:
        assert [v.record_data_bytes() for v in after.evlrs] == [b"E" * 70000]
    for name in ("mins", "maxs", "scales", "offsets"):
        np.testing.assert_array_equal(getattr(after.header, name), getattr(before.header, name))
    assert list(after.header.number_of_points_by_return) == list(before.header.number_of_points_by_return)


@pytest.mark.parametrize("fmt,minor", [(1, 2), (3, 3), (5, 3), (7, 4), (10, 4)], ids=lambda v: str(v))
def test_copy_to_laz_reads_back_identically(tmp_path, fmt, minor):
    src = make_file(tmp_path / "in.las", fmt, minor, n=120_000)  # more than two chunks
    out = tmp_path / "out.LAZ"
    proc = run_tool("copy", src, out)
    if proc.stderr.strip() == "Output file error: LAZ support is not built":
        pytest.skip("built without the LAZ codec")
    assert proc.returncode == 0, proc.stderr
    before, after = laspy.read(src), read_ours(out)
    assert after.header.are_points_compressed
    np.testing.assert_array_equal(raw_records(after), raw_records(before))
    assert [(v.user_id, v.record_id) for v in after.header.vlrs] == [(v.user_id, v.record_id) for v in before.header.vlrs]
    if minor >= 4:
        assert [v.record_data_bytes() for v in after.evlrs] == [b"E" * 70000]
    header, points = dump(out, stride=13)
    assert [text(v["user_id"]) for v in header["vlrs"]].count("laszip encoded") == 1
    assert_header_matches(header, after)
    assert_points_match(points, after, stride=13)


def test_copy_requantises_to_another_scale_and_offset(tmp_path):
    src = make_file(tmp_path / "in.las", 1, 2)
    out = tmp_path / "out.las"
    proc = run_tool("copy", src, out, "--scale", "0.5,0.25,0.125", "--offset", "1,2,3")
    assert proc.returncode == 0, proc.stderr
    before, after = laspy.read(src), read_ours(out)
    for axis, scale, offset in (("x", 0.5, 1), ("y", 0.25, 2), ("z", 0.125, 3)):
        q = (np.asarray(before[axis]) - offset) / scale
        want = np.sign(q) * np.floor(np.abs(q) + 0.5)  # halves away from zero
        np.testing.assert_array_equal(np.asarray(after[axis.upper()]), want.astype(np.int64))


REFUSALS = [
    (
        ["--scale", "1e-9,0.01,0.01"],
        "Output file error: the transform (scale 0.000000001, offset 500000) cannot be inversely applied to x = ",
    ),
    (
        ["--point-format", "3"],
        "Output file error: the attributes of the point format (3: gps time, color, no nir, no waveform, 5 extra bytes)"
        " do not match the point: gps time, no color, no nir, no waveform, 5 extra bytes",
    ),
    (
        ["--point-format", "0"],
        "Output file error: the attributes of the point format (0: no gps time, no color, no nir, no waveform, 5 extra"
        " bytes) do not match the point: gps time, no color, no nir, no waveform, 5 extra bytes",
    ),
]


@pytest.mark.parametrize("args,message", REFUSALS, ids=["out-of-range", "gains-colour", "loses-gps-time"])
def test_copy_refuses_points_that_do_not_fit(tmp_path, args, message):
    src = make_file(tmp_path / "in.las", 1, 2)
    out = tmp_path / "out.las"
    proc = run_tool("copy", src, out, *args)
    assert proc.returncode == 1
    assert proc.stderr.strip().startswith(message)
    # The file is completed with the records written before the refusal.
    assert read_ours(out).header.point_count == 0
