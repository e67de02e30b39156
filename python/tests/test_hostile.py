"""Hostile tiles and indexes through cloudcull.extract and the lastool window
on the LAS layer: every tile cut short or with one field set to a hostile
value fails cleanly with its own message (a skipped tile, or a ValueError
when it is the header tile), never a crash. Run under ASan by `make
test-asan`."""

import io
import os
import sqlite3
import struct
import subprocess
from pathlib import Path

import pytest

from conftest import REPO, SHARED_DATA, grid_points, write_gdal_index, write_tile

np = pytest.importorskip("numpy")
laspy = pytest.importorskip("laspy")
lazrs = pytest.importorskip("lazrs")

from cloudcull import BoundingBox, extract  # noqa: E402

EVERYWHERE = BoundingBox(-1e9, 1e9, -1e9, 1e9)
TOOLS = Path(os.environ.get("CLOUDCULL_TOOLS", REPO / "build" / "dev" / "core" / "tools"))


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def u64(data, at):
    return struct.unpack_from("<Q", data, at)[0]


# ---- tiles made with laspy and lazrs ----

def _plain_tile(point_format, version, n, seed):
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "t.las"
        write_tile(path, grid_points(0, 0, 100, 100, n, seed=seed), point_format, version, seed=seed)
        return path.read_bytes()


def laz_bytes(plain, chunks):
    """`plain` (an uncompressed LAS file) compressed by lazrs into chunks of
    the given point counts (variable-size chunks), or with lazrs's fixed
    chunk size when `chunks` is None."""
    offset, record_length = u32(plain, 96), u16(plain, 105)
    point_format = plain[104] & 0x3F
    n = len(plain[offset:]) // record_length
    extra = record_length - laspy.PointFormat(point_format).size
    vlr = lazrs.LazVlr.new_for_compression(point_format, extra, chunks is not None)
    payload = vlr.record_data()
    vlr_header = struct.pack("<H16sHH32s", 0, b"laszip encoded", 22204, len(payload), b"")
    head = bytearray(plain[:offset])
    struct.pack_into("<I", head, 96, offset + len(vlr_header) + len(payload))
    struct.pack_into("<I", head, 100, u32(head, 100) + 1)
    head[104] |= 0x80
    out = io.BytesIO()
    out.write(bytes(head) + vlr_header + payload)
    compressor = lazrs.LasZipCompressor(out, vlr)
    points = plain[offset:offset + n * record_length]
    done = 0
    for i, count in enumerate(chunks or [n]):
        compressor.compress_many(points[done * record_length:(done + count) * record_length])
        done += count
        if chunks is not None and i + 1 < len(chunks):
            compressor.finish_current_chunk()
    compressor.done()
    return out.getvalue()


def laszip_payload(data):
    header_size, vlr_count = u16(data, 94), u32(data, 100)
    at = header_size
    for _ in range(vlr_count):
        length = u16(data, at + 20)
        if data[at + 2:at + 16].rstrip(b"\0") == b"laszip encoded":
            return data[at + 54:at + 54 + length]
        at += 54 + length
    return None


def chunk_starts(data):
    """Start offsets of the chunks of a chunked LAZ file, and its chunk table's;
    None for the single stream of compressor 1."""
    offset = u32(data, 96)
    payload = laszip_payload(data)
    if u16(payload, 0) == 1:
        return None
    vlr = lazrs.LazVlr(payload)
    source = io.BytesIO(data)
    source.seek(offset)
    table = lazrs.read_chunk_table(source, vlr)
    starts, pos = [], offset + 8
    for _, size in table:
        starts.append(pos)
        pos += size
    return starts, struct.unpack_from("<q", data, offset)[0]


def cuts(data):
    """Interesting places to cut a tile, with where reading it then fails:
    'open' (the header, VLRs or EVLRs), 'points' (the point data), or
    'whole' (fixed-size LAZ chunks stay readable without their chunk table:
    every point is read)."""
    header_size, offset, vlr_count = u16(data, 94), u32(data, 96), u32(data, 100)
    minor, compressed = data[25], data[104] & 0xC0
    evlr_count = u32(data, 243) if minor >= 4 else 0
    evlr_start = u64(data, 235) if evlr_count else len(data)
    found = {0: "empty file", 100: "inside the header", header_size - 1: "one byte short of the header"}
    at = header_size
    for i in range(vlr_count):
        length = u16(data, at + 20)
        found[at + 20] = f"inside the header of VLR {i}"
        if length:
            found[at + 54 + length // 2] = f"inside the payload of VLR {i}"
        at += 54 + length
    found[offset - 1] = "one byte short of the point data"
    stage = {p: "open" for p in found}
    where_points = {offset: "at the point data"}
    if not compressed:
        length = u16(data, 105)
        where_points[offset + length // 2] = "inside the first record"
        where_points[offset + length * 3] = "at a record boundary"
    else:
        chunked = chunk_starts(data)
        if chunked is None:
            for p in (offset + 30, (offset + len(data)) // 2, len(data) - 1):
                where_points[p] = "inside the stream"
            chunked = [], None
        starts, table_at = chunked
        where_points[offset + 4] = "inside the chunk table offset"
        for i, start in enumerate(starts):
            where_points[start] = f"at chunk {i}"
            where_points[start + 7] = f"inside chunk {i}"
        if table_at is None:
            pass
        elif fixed_chunks(data):
            for p, name in [(table_at, "at the chunk table"), (table_at + 4, "inside the chunk table head"),
                            (table_at + 9, "inside the chunk table entries")]:
                found[p], stage[p] = name, "whole"
        else:
            where_points[table_at] = "at the chunk table"
            where_points[table_at + 4] = "inside the chunk table head"
            where_points[table_at + 9] = "inside the chunk table entries"
    for p, name in where_points.items():
        found.setdefault(p, name)
        stage.setdefault(p, "points")
    found.setdefault(len(data) - 1, "one byte short")
    if compressed:
        stage.setdefault(len(data) - 1, "whole" if fixed_chunks(data) else "points")
    else:
        # Past the last record only the LAS 1.3 waveform data can be cut off:
        # it is dropped and every point is read.
        points_end = offset + point_count(data) * u16(data, 105)
        stage[len(data) - 1] = "points" if len(data) - 1 < points_end else "whole"
    for p in list(found):
        if evlr_count and p < len(data):
            stage[p] = "open"  # the EVLRs at the end no longer fit
    if evlr_count:
        found[evlr_start + 30] = "inside the EVLRs"
        stage[evlr_start + 30] = "open"
    return [(p, found[p], stage[p]) for p in sorted(found) if 0 <= p < len(data)]


def fixed_chunks(data):
    payload = laszip_payload(data)
    return u16(payload, 0) != 1 and u32(payload, 12) not in (0, 0xFFFFFFFF)


def point_count(data):
    legacy = u32(data, 107)
    return (u64(data, 247) or legacy) if data[25] >= 4 else legacy


# ---- the truncation sweep ----

GENERATED = [
    ("format 1 LAS", 1, "1.2", None),
    ("format 1 LAZ, chunks 700 700 600", 1, "1.2", [700, 700, 600]),
    ("format 3 LAZ, chunks 1000 999 1", 3, "1.2", [1000, 999, 1]),
    ("format 6 LAS", 6, "1.4", None),
    ("format 6 LAZ, chunks 500 500 1000", 6, "1.4", [500, 500, 1000]),
    ("format 7 LAZ, chunks 1 1999", 7, "1.4", [1, 1999]),
    ("format 8 LAZ, chunks 700 700 600", 8, "1.4", [700, 700, 600]),
    ("format 3 LAZ, fixed chunks of 50000 and 1", 3, "1.2", "fixed"),
]
SHARED = ["laspy/simple.las", "laspy/simple.laz", "laspy/autzen_trim.laz", "laspy/1_4_w_evlr.laz",
          "laspy/simple.copc.laz", "pdal/simple-laszip-compressor-version-1.2r0.laz", "laspy/fullwave.laz",
          "laspy/simple1_3.las"]


def generated_tile(point_format, version, chunks):
    n = 50_001 if chunks == "fixed" else 2000
    plain = _plain_tile(point_format, version, n, seed=7)
    if chunks is None:
        return plain
    return laz_bytes(plain, None if chunks == "fixed" else chunks)


def sweep(tmp_path, data):
    """Cuts `data` at each interesting place and extracts it next to a good
    tile of the same format and place: once after the good tile (the cut
    tile is logged and skipped, or read whole), once as the header tile."""
    # laszip reads the old point-wise compressor that lazrs does not.
    full = laspy.read(io.BytesIO(data), laz_backend=laspy.LazBackend.Laszip)
    good = tmp_path / "good.las"
    full.points = full.points[:10]
    full.vlrs = [v for v in full.vlrs if v.user_id != "copc"]  # laspy does not write COPC records
    full.evlrs = None
    full.write(str(good), do_compress=False)
    whole = point_count(data)
    assert whole > 0
    out = tmp_path / "out.las"
    for at, name, stage in cuts(data):
        cut = tmp_path / "cut.laz"
        cut.write_bytes(data[:at])
        read = 10 + (whole if stage == "whole" else 0)
        second = write_gdal_index(tmp_path / "second.gpkg", [(good, (0, 0, 100, 100)), (cut, (0, 0, 100, 100))])
        stats = extract(str(second), str(out), EVERYWHERE)
        assert (stats.tiles_processed, stats.points_read, stats.points_written) == (2, read, read), name
        out.unlink()
        first = write_gdal_index(tmp_path / "first.gpkg", [(cut, (0, 0, 100, 100)), (good, (0, 0, 100, 100))])
        if stage == "open":
            with pytest.raises(ValueError) as exc:
                extract(str(first), str(out), EVERYWHERE)
            assert str(exc.value).startswith("Extraction failed: LAS/LAZ file error: "), name
            assert not out.exists(), name
        else:
            stats = extract(str(first), str(out), EVERYWHERE)
            assert (stats.tiles_processed, stats.points_read, stats.points_written) == (2, read, read), name
            out.unlink()


@pytest.mark.parametrize("name, point_format, version, chunks", GENERATED, ids=[g[0] for g in GENERATED])
def test_generated_tiles_cut_short(tmp_path, name, point_format, version, chunks):
    sweep(tmp_path, generated_tile(point_format, version, chunks))


@pytest.mark.parametrize("name", SHARED)
def test_real_tiles_cut_short(tmp_path, name):
    path = SHARED_DATA / "las" / name
    if not path.exists():
        pytest.skip(f"shared sample {name} not present")
    sweep(tmp_path, path.read_bytes())
