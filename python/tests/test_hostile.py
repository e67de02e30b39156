"""Hostile tiles and indexes through cloudcull.extract and the lastool window
on the LAS layer: every tile cut short or with one field set to a hostile
value fails cleanly with its own message (a skipped tile, or a ValueError
when it is the header tile), never a crash. Run under ASan by `make
test-asan`."""

import io
import sqlite3
import struct
import subprocess
from pathlib import Path

import pytest

from conftest import SHARED_DATA, TOOLS, grid_points, write_gdal_index, write_tile

np = pytest.importorskip("numpy")
laspy = pytest.importorskip("laspy")
lazrs = pytest.importorskip("lazrs")

from cloudcull import BoundingBox, extract  # noqa: E402

EVERYWHERE = BoundingBox(-1e9, 1e9, -1e9, 1e9)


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
            if 2 < i < len(starts) - 1:
                continue  # the first three chunks and the last one will do
            where_points[start] = f"at chunk {i}"
            where_points[start + 7] = f"inside chunk {i}"
        if table_at is not None:
            table_stage = "whole" if fixed_chunks(data) else "points"
            for p, name in [(table_at, "at the chunk table"), (table_at + 4, "inside the chunk table head"),
                            (table_at + 9, "inside the chunk table entries")]:
                found[p], stage[p] = name, table_stage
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
    cut = tmp_path / "cut.laz"
    second = write_gdal_index(tmp_path / "second.gpkg", [(good, (0, 0, 100, 100)), (cut, (0, 0, 100, 100))])
    first = write_gdal_index(tmp_path / "first.gpkg", [(cut, (0, 0, 100, 100)), (good, (0, 0, 100, 100))])
    for at, name, stage in cuts(data):
        cut.write_bytes(data[:at])
        read = 10 + (whole if stage == "whole" else 0)
        stats = extract(str(second), str(out), EVERYWHERE)
        assert (stats.tiles_processed, stats.points_read, stats.points_written) == (2, read, read), name
        out.unlink()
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


# ---- one hostile field in a small valid tile ----

def patch(data, at, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, at, value)
    return bytes(out)


def laszip_at(data):
    """Offset of the LASzip VLR's payload."""
    payload = laszip_payload(data)
    return bytes(data).index(payload, u16(data, 94))


def rewrite_chunk_table(data, entries):
    """The file with its chunk table replaced by `entries` ((points, bytes) pairs)."""
    _, table_at = chunk_starts(data)
    out = io.BytesIO()
    out.write(data[:table_at])
    lazrs.write_chunk_table(out, entries, lazrs.LazVlr(laszip_payload(data)))
    return out.getvalue()


@pytest.fixture(scope="module")
def base_tiles():
    plain = _plain_tile(3, "1.2", 2000, seed=5)
    variable = laz_bytes(plain, [700, 700, 600])
    fixed = laz_bytes(plain, None)
    return {"las": plain, "variable": variable, "fixed": fixed}


HOSTILE_TILES = [
    # (id, base tile, edit, message; "" when every point reads)
    ("scale 0", "las", lambda d: patch(d, 131, "<d", 0.0),
     "the X scale factor 0 is not a finite nonzero number"),
    ("scale NaN", "las", lambda d: patch(d, 139, "<d", float("nan")),
     "the Y scale factor NaN is not a finite nonzero number"),
    ("scale -inf", "las", lambda d: patch(d, 147, "<d", float("-inf")),
     "the Z scale factor -inf is not a finite nonzero number"),
    ("offset inf", "las", lambda d: patch(d, 155, "<d", float("inf")),
     "the X offset inf is not a finite number"),
    ("LAZ point count past what the data can hold", "variable", lambda d: patch(d, 107, "<I", 0xFFFFFFFF),
     "the header announces 4294967295 points, more than the {room} bytes of compressed point data can hold"),
    ("LAZ point count the chunk table does not back", "variable",
     lambda d: patch(d, 107, "<I", (len(d) - u32(d, 96)) * 4000 // 34),
     "laz chunk table covers 2000 of the {count} points"),
    ("LASzip items of another format", "variable", lambda d: patch(d, 104, "<B", 0x82),
     "laszip vlr items (POINT10(20) v2, GPSTIME11(8) v2, RGB12(6) v2) do not match point format 2 "
     "with 34-byte records"),
    ("chunk size 0 over a fixed-size table", "fixed", lambda d: patch(d, laszip_at(d) + 12, "<I", 0),
     "laz chunk table is truncated"),
    ("chunk table offset -1, variable chunks", "variable", lambda d: patch(d, u32(d, 96), "<q", -1),
     "laz chunk table is missing; chunks of variable size cannot be located"),
    ("chunk table offset -1, fixed chunks", "fixed", lambda d: patch(d, u32(d, 96), "<q", -1), ""),
    ("chunk table offset past the end", "variable", lambda d: patch(d, u32(d, 96), "<q", len(d) + 100),
     "laz chunk table is missing; chunks of variable size cannot be located"),
    # The "table" is then the first chunk, whose raw first record starts with X.
    ("chunk table offset inside the points", "variable", lambda d: patch(d, u32(d, 96), "<q", u32(d, 96) + 8),
     "laz chunk table has unknown version {first_x}"),
    ("chunk count 0", "variable", lambda d: patch(d, chunk_starts(d)[1] + 4, "<I", 0),
     "laz chunk table covers 0 of the 2000 points"),
    ("chunk count 0xFFFFFFFF", "variable", lambda d: patch(d, chunk_starts(d)[1] + 4, "<I", 0xFFFFFFFF),
     "laz chunk table lists 4294967295 chunks, more than the point data can hold"),
    ("chunk sizes summing past the table", "variable",
     lambda d: rewrite_chunk_table(d, [(700, 1000), (700, 1000), (600, 1 << 20)]),
     "laz chunk table entry 2 runs past the chunk table"),
]


def lastool_read(path):
    tool = TOOLS / "lastool"
    if not tool.exists():
        pytest.skip(f"lastool not built at {tool}")
    result = subprocess.run([str(tool), "read", str(path)], capture_output=True, text=True)
    assert result.returncode in (0, 1), result.stderr  # a signal is a crash
    return result.stdout, result.stderr


@pytest.mark.parametrize("name, base, edit, message", HOSTILE_TILES, ids=[c[0] for c in HOSTILE_TILES])
def test_hostile_tile_fields(tmp_path, base_tiles, name, base, edit, message):
    data = edit(base_tiles[base])
    path = tmp_path / "hostile.laz"
    path.write_bytes(data)
    out, err = lastool_read(path)
    if message:
        offset = u32(data, 96)
        text = message.format(room=len(data) - offset, first_x=u32(data, offset + 8), count=u32(data, 107))
        assert (out, err) == ("", f"LAS/LAZ file error: {text}\n")
    else:
        assert err == "" and out.split(" in ")[0] == "2000 points"


# ---- views as the feature table ----

def register_view_first(index, view, statements):
    """Runs `statements` on the index (one of them creates `view`) and
    registers `view` as its first feature table, with the tiles' geometry
    column."""
    con = sqlite3.connect(index)
    with con:
        row = con.execute("SELECT * FROM gpkg_contents WHERE table_name = 'tiles'").fetchone()
        con.execute("DELETE FROM gpkg_contents WHERE table_name = 'tiles'")
        con.execute("INSERT INTO gpkg_contents (table_name, data_type, identifier) VALUES (?, 'features', ?)",
                    (view, view))
        con.execute(f"INSERT INTO gpkg_contents VALUES ({', '.join('?' * len(row))})", row)
        con.execute("INSERT INTO gpkg_geometry_columns SELECT ?, column_name, geometry_type_name, srs_id, z, m "
                    "FROM gpkg_geometry_columns WHERE table_name = 'tiles'", (view,))
        for sql in statements:
            con.execute(sql)
    con.close()


VIEWS = [
    ("east tiles only", "east", ["CREATE VIEW east AS SELECT * FROM tiles WHERE location LIKE '%east%'"], None),
    ("view over a dropped table", "stale",
     ["CREATE TABLE gone (location TEXT, geom BLOB)", "CREATE VIEW stale AS SELECT * FROM gone", "DROP TABLE gone"],
     "Extraction failed: Failed to query tiles: Failed to prepare query: no such table: main.gone"),
]


@pytest.mark.parametrize("name, view, statements, message", VIEWS, ids=[v[0] for v in VIEWS])
def test_view_as_feature_table(tmp_path, name, view, statements, message):
    west = write_tile(tmp_path / "west.las", grid_points(0, 0, 100, 100, 20), 3, "1.2")
    east = write_tile(tmp_path / "east.las", grid_points(100, 0, 200, 100, 30, seed=1), 3, "1.2")
    index = write_gdal_index(tmp_path / "index.gpkg", [(west, (0, 0, 100, 100)), (east, (100, 0, 200, 100))])
    register_view_first(index, view, statements)
    out = tmp_path / "out.las"
    if message is None:
        stats = extract(str(index), str(out), EVERYWHERE)
        assert (stats.tiles_processed, stats.points_read, stats.points_written) == (1, 30, 30)
    else:
        with pytest.raises(ValueError) as exc:
            extract(str(index), str(out), EVERYWHERE)
        assert str(exc.value) == message
