"""The output header: bounds that hold every stored point, no COPC claims, and
the header tile's trailing bytes and EVLR payloads carried over without ever
being held in memory (sparse files stand in for a writer that died)."""

import os
import struct
import subprocess
import sys
import textwrap

import pytest

from conftest import grid_points, read_ours, write_gdal_index, write_tile

np = pytest.importorskip("numpy")
laspy = pytest.importorskip("laspy")

from cloudcull import BoundingBox, extract  # noqa: E402

EVERYWHERE = BoundingBox(-1e9, 1e9, -1e9, 1e9)
GIB = 1 << 30


@pytest.mark.parametrize("suffix", [".las", ".laz"])
def test_bounds_hold_every_stored_point(tmp_path, suffix):
    # The first tile's scale (0.5) applies to every written point: 10.26 from
    # the finer second tile is stored as 10.5, and the box must hold it.
    coarse = write_tile(tmp_path / "a.las", np.array([[0.0, 0.0, 0.0], [5.0, 5.0, 5.0]]), scale=0.5)
    fine = write_tile(tmp_path / "b.las", np.array([[10.26, 10.26, 10.26], [-0.26, -0.26, -0.26]]), scale=0.01)
    index = write_gdal_index(tmp_path / "index.gpkg", [(coarse, (0, 0, 5, 5)), (fine, (-1, -1, 11, 11))])
    out = tmp_path / f"out{suffix}"
    assert extract(str(index), str(out), EVERYWHERE).points_written == 4
    got = read_ours(out)
    stored = np.stack([got.x, got.y, got.z], axis=1)
    assert list(got.header.mins) == list(stored.min(axis=0)) == [-0.5, -0.5, -0.5]
    assert list(got.header.maxs) == list(stored.max(axis=0)) == [10.5, 10.5, 10.5]


def record_keys(path):
    """(user id, record id) of every VLR and of every EVLR, as stored."""
    def key(raw):
        user_id, record_id = struct.unpack_from("<16sH", raw, 2)
        return user_id.rstrip(b"\0").decode(), record_id

    with open(path, "rb") as f:
        head = f.read(375)
        header_size, _, vlr_count = struct.unpack_from("<HII", head, 94)
        evlr_start, evlr_count = struct.unpack_from("<QI", head, 235)
        vlrs, evlrs = [], []
        f.seek(header_size)
        for _ in range(vlr_count):
            raw = f.read(54)
            vlrs.append(key(raw))
            f.seek(struct.unpack_from("<H", raw, 20)[0], 1)
        f.seek(evlr_start)
        for _ in range(evlr_count):
            raw = f.read(60)
            evlrs.append(key(raw))
            f.seek(struct.unpack_from("<Q", raw, 20)[0], 1)
    return vlrs, evlrs


@pytest.mark.parametrize("suffix", [".las", ".laz"])
def test_output_from_a_copc_tile_is_not_copc(tmp_path, shared_las, suffix):
    tile = shared_las / "laspy" / "simple.copc.laz"
    source = laspy.read(tile)
    index = write_gdal_index(tmp_path / "index.gpkg", [(tile, (-1e9, -1e9, 1e9, 1e9))])
    out = tmp_path / f"out{suffix}"
    stats = extract(str(index), str(out), EVERYWHERE)
    assert stats.points_written == len(source.points) == 1065

    # Every other record is kept, in order (a LAZ output gets its own LASzip
    # description, last).
    vlrs, evlrs = record_keys(tile)
    assert ("copc", 1) in vlrs and ("copc", 1000) in evlrs
    want_vlrs = [k for k in vlrs if k != ("copc", 1)]
    if suffix == ".laz":
        want_vlrs = [k for k in want_vlrs if k[0] != "laszip encoded"] + [("laszip encoded", 22204)]
    want_evlrs = [k for k in evlrs if k != ("copc", 1000)]
    assert record_keys(out) == (want_vlrs, want_evlrs)
    for backend in [laspy.LazBackend.Lazrs, laspy.LazBackend.Laszip] if suffix == ".laz" else [None]:
        got = read_ours(out, laz_backend=backend)
        assert got.points.array.tobytes() == source.points.array.tobytes()
    with pytest.raises(laspy.LaspyException, match="it does not have a COPC VLR"):
        laspy.CopcReader.open(str(out))


# What one extraction may take beyond an idle interpreter with the module
# loaded. The sparse tiles below carry 1 GiB, or, as the header tile (whose
# bytes are copied into the output), as much as the whole budget.
BUDGET = 256 << 20

UNDER_A_LIMIT = textwrap.dedent(
    """
    import resource, sys
    import cloudcull

    def vm_size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    limit = vm_size() + int(sys.argv[3])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        s = cloudcull.extract(sys.argv[1], sys.argv[2], cloudcull.BoundingBox(-1e9, 1e9, -1e9, 1e9))
    except Exception as e:
        print(type(e).__name__, e)
    else:
        print(s.tiles_processed, s.points_read, s.points_written)
    """
)


def trailing_bytes(path, big):
    """A LAS 1.2 tile followed by `big` bytes after its points."""
    write_tile(path, grid_points(0, 0, 10, 10, 10))
    size = path.stat().st_size
    with open(path, "r+b") as f:
        f.truncate(size + big)
    return {"tail": big, "evlr": None}


def evlr_payload(path, big):
    """A LAS 1.4 tile whose one EVLR carries `big` bytes."""
    write_tile(path, grid_points(0, 0, 10, 10, 10), point_format=6, version="1.4")
    start = path.stat().st_size
    with open(path, "r+b") as f:
        f.seek(235)
        f.write(struct.pack("<QI", start, 1))
        f.seek(start)
        f.write(struct.pack("<H16sHQ32s", 0, b"big", 7, big, b"a payload too big to hold"))
        f.truncate(start + 60 + big)
    return {"tail": 60 + big, "evlr": big}


def after_the_chunk_table(path, big):
    """A LAZ tile followed by `big` bytes after its chunk table (not point
    data: a LAZ tile has no bytes between its points and its EVLRs to carry
    over)."""
    write_tile(path, grid_points(0, 0, 10, 10, 10))
    with open(path, "r+b") as f:
        f.truncate(path.stat().st_size + big)
    return {"tail": 0, "evlr": None}


def huge_vlr_area(path, big):
    """A LAS 1.2 tile with `big` bytes between its header and its points:
    the bytes before the points are read whole, so this tile needs more
    memory than the limit allows."""
    write_tile(path, grid_points(0, 0, 10, 10, 10))
    data = path.read_bytes()
    offset = struct.unpack_from("<I", data, 96)[0]
    head = bytearray(data[:offset])
    struct.pack_into("<I", head, 96, offset + big)
    with open(path, "wb") as f:
        f.write(head)
        f.seek(offset + big)
        f.write(data[offset:])
    return None


# AddressSanitizer ends the process where memory runs out instead of
# throwing std::bad_alloc.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

SPARSE = [
    pytest.param("trailing bytes", "t.las", trailing_bytes, id="trailing bytes"),
    pytest.param("EVLR payload", "e.las", evlr_payload, id="EVLR payload"),
    pytest.param("after the chunk table", "c.laz", after_the_chunk_table, id="after the chunk table"),
    pytest.param("huge VLR area", "v.las", huge_vlr_area, id="huge VLR area",
                 marks=pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer aborts when memory runs out")),
]


@pytest.mark.parametrize("role", ["header tile", "other tile"])
@pytest.mark.parametrize("name, filename, make", SPARSE)
def test_sparse_tile_under_a_memory_limit(tmp_path, role, name, filename, make):
    sparse = tmp_path / filename
    layout = make(sparse, BUDGET if role == "header tile" else GIB)
    plain = write_tile(tmp_path / "plain.las", grid_points(0, 0, 10, 10, 10, seed=1),
                       point_format=6 if filename == "e.las" else 3, version="1.4" if filename == "e.las" else "1.2")
    tiles = [sparse, plain] if role == "header tile" else [plain, sparse]
    index = write_gdal_index(tmp_path / "index.gpkg", [(t, (0, 0, 10, 10)) for t in tiles])
    out = tmp_path / "out.las"
    result = subprocess.run([sys.executable, "-c", UNDER_A_LIMIT, str(index), str(out), str(BUDGET)],
                            capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (0, "")
    try:
        if layout is None:
            # Not enough memory for one tile: as any other tile it is skipped;
            # as the header tile it ends the call, with no output.
            if role == "other tile":
                assert result.stdout == "2 10 10\n"
            else:
                assert result.stdout == (
                    "ValueError Extraction failed: LAS/LAZ file error: not enough memory to read the tile\n"
                )
                assert not out.exists()
            return
        assert result.stdout == "2 20 20\n"
        got = out.stat().st_size
        if role == "header tile":
            with open(sparse, "rb") as f:
                head = f.read(107)
            points_end = struct.unpack_from("<I", head, 96)[0] + 20 * struct.unpack_from("<H", head, 105)[0]
            assert got == points_end + layout["tail"]
            with open(out, "rb") as f:
                if layout["tail"]:
                    f.seek(got - 1)
                    assert f.read(1) == b"\0"
                if layout["evlr"] is not None:
                    f.seek(235)
                    assert struct.unpack("<QI", f.read(12)) == (points_end, 1)
                    f.seek(points_end)
                    assert struct.unpack("<H16sHQ", f.read(28))[1:] == (b"big" + b"\0" * 13, 7, layout["evlr"])
        else:
            assert got < 1 << 20
            assert len(read_ours(out).points) == 20
    finally:
        out.unlink(missing_ok=True)
