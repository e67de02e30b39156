"""What the reader leaves unread (COPC nodes, chunks and blocks whose bounds
an earlier call learned) never shows: every output holds exactly the records
an independent whole-tile filter keeps, with the same statistics, on the
first call and on later ones, and never from a tile's former content."""

import logging
import os

import pytest

from conftest import write_gdal_index, write_tile
from copc_writer import write_copc

np = pytest.importorskip("numpy")
laspy = pytest.importorskip("laspy")

from cloudcull import BoundingBox, Cylinder, Frustum, extract  # noqa: E402


def scan_lines(x0, y0, size, n, seed=0):
    """Airborne-like points: scan lines back and forth over smooth terrain."""
    rng = np.random.default_rng(seed)
    per_line = 400
    lines = n // per_line
    t = np.arange(lines * per_line)
    line, k = t // per_line, t % per_line
    s = np.where(line % 2 == 0, k, per_line - 1 - k) / per_line
    x = x0 + s * size + rng.normal(0, 0.05, t.size)
    y = y0 + (line + 0.3 * s) * size / lines
    z = 100 + 8 * np.sin(x / 41.0) + 6 * np.cos(y / 29.0) + rng.uniform(0, 15, t.size)
    return np.column_stack([np.clip(x, x0, x0 + size), np.clip(y, y0, y0 + size), z])


def fill(las, rng):
    n = len(las.points)
    las.intensity = (np.arange(n) % 4000).astype(np.uint16)
    las.classification = rng.choice([1, 2, 5], n).astype(np.uint8)
    las.gps_time = 1e8 + np.arange(n) * 1e-5
    if "red" in las.point_format.dimension_names:
        las.red = (np.arange(n) % 65535).astype(np.uint16)
        las.green = las.red
        las.blue = las.red


class Tile:
    """A tile as laspy reads it, once."""

    def __init__(self, path):
        las = laspy.read(str(path))
        self.records = las.points.array
        self.xyz = list(zip(*(np.asarray(v, dtype=float).tolist() for v in (las.x, las.y, las.z))))


def expected(tiles, geometry):
    parts = []
    for tile in tiles:
        keep = np.fromiter((geometry.contains(x, y, z) for x, y, z in tile.xyz), bool, len(tile.xyz))
        parts.append(tile.records[keep])
    return np.concatenate(parts)


def geometries(x0, y0, size, z0=100.0):
    c = (x0 + 0.45 * size, y0 + 0.55 * size)
    return {
        "cylinder": Cylinder(c[0], c[1], 0.08 * size),
        "box-2d": BoundingBox(x0 + 0.4 * size, x0 + 0.6 * size, y0 + 0.1 * size, y0 + 0.2 * size),
        "box-3d": BoundingBox.new_3d(x0, x0 + size, y0, y0 + size, z0 + 5, z0 + 7),
        "frustum": Frustum(c[0], c[1], z0 + 20, 40, -30, 100, -5, 0, 0.3 * size),
        "everything": BoundingBox(x0 - 1, x0 + size + 1, y0 - 1, y0 + size + 1),
    }


def check(index, out, tiles, geometry, want=None):
    if want is None:
        want = expected(tiles, geometry)
    stats = extract(str(index), str(out), geometry)
    assert stats.points_read == sum(len(t.records) for t in tiles)
    assert stats.points_written == len(want)
    if len(want):
        assert laspy.read(str(out)).points.array.tobytes() == want.tobytes()


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """Two tiles side by side per kind: COPC (two hierarchy layouts), LAZ of
    formats 1 and 7 (many chunks), plain LAS."""
    root = tmp_path_factory.mktemp("world")
    size = 100.0
    kinds = {}
    for kind in ["copc", "copc-pages", "laz1", "laz7", "las1"]:
        tiles = []
        for i in range(2):
            x0 = i * size
            xyz = scan_lines(x0, 0, size, 60_000, seed=i)
            if kind.startswith("copc"):
                path = root / f"{kind}_{i}.copc.laz"
                write_copc(path, xyz, 7, depth=4, page_depth=2 if kind == "copc-pages" else None, seed=i, fill=fill)
            else:
                ext = ".las" if kind == "las1" else ".laz"
                path = write_tile(root / f"{kind}_{i}{ext}", xyz, int(kind[-1]), "1.4" if kind == "laz7" else "1.2",
                                  offset=(0, 0, 0), seed=i)
            tiles.append((path, (x0, 0, x0 + size, size)))
        kinds[kind] = (write_gdal_index(root / f"{kind}.gpkg", tiles), [Tile(p) for p, _ in tiles])
    return root, size, kinds


@pytest.mark.parametrize("kind", ["copc", "copc-pages", "laz1", "laz7", "las1"])
@pytest.mark.parametrize("name", ["cylinder", "box-2d", "box-3d", "frustum", "everything"])
def test_output_is_what_whole_tiles_give(world, tmp_path, kind, name):
    _, size, kinds = world
    index, tiles = kinds[kind]
    # Centred on the two tiles' shared edge: both tiles are selected.
    geometry = geometries(size * 0.5, 0, size)[name]
    want = expected(tiles, geometry)
    # First and later calls (the later ones may skip by learned bounds).
    for call in range(2):
        check(index, tmp_path / f"out{call}.laz", tiles, geometry, want)


def test_real_copc_samples(shared_las, tmp_path):
    for name in ["laspy/simple.copc.laz", "pdal/lone-star.copc.laz"]:
        path = shared_las / name
        h = laspy.read(str(path)).header
        index = write_gdal_index(tmp_path / "index.gpkg", [(path, (h.mins[0], h.mins[1], h.maxs[0], h.maxs[1]))])
        size = min(h.maxs[0] - h.mins[0], h.maxs[1] - h.mins[1])
        tile = Tile(path)
        for gname, geometry in geometries(h.mins[0], h.mins[1], size, h.mins[2]).items():
            for call in range(2):
                check(index, tmp_path / f"{gname}{call}.laz", [tile], geometry)
        os.remove(tmp_path / "index.gpkg")


@pytest.mark.parametrize("how", ["in place", "renamed over"])
def test_rewritten_tile_is_read_afresh(tmp_path, how):
    size = 100.0
    path = tmp_path / "tile.laz"
    write_tile(path, scan_lines(0, 0, size, 80_000, seed=1), 1, offset=(0, 0, 0), seed=1)
    index = write_gdal_index(tmp_path / "index.gpkg", [(path, (0, 0, size, size))])
    # Learn every chunk's bounds.
    extract(str(index), str(tmp_path / "all.laz"), BoundingBox(-1, size + 1, -1, size + 1))
    # The same number of points, moved: the first scan lines now lie where
    # the last ones were, so bounds learned before would skip them.
    xyz = scan_lines(0, 0, size, 80_000, seed=1)
    xyz[:, 1] = size - xyz[:, 1]
    cylinder = Cylinder(50, 95, 6)
    if how == "in place":
        before = os.stat(path).st_mtime_ns
        write_tile(path, xyz, 1, offset=(0, 0, 0), seed=1)
        if os.stat(path).st_mtime_ns == before:  # a coarse clock: the time alone must differ
            os.utime(path, ns=(before + 1, before + 1))
    else:
        write_tile(tmp_path / "new.laz", xyz, 1, offset=(0, 0, 0), seed=1)
        os.replace(tmp_path / "new.laz", path)
    check(index, tmp_path / "out.laz", [Tile(path)], cylinder)


@pytest.mark.parametrize("ext", [".las", ".laz"])
def test_tile_rewritten_with_its_time_restored_is_read_afresh(tmp_path, ext):
    """`cp -p`, `rsync -t` and `tar x` rewrite a tile in place and set its
    modification time back: same inode, size and time, other points."""
    size = 100.0
    path = tmp_path / f"tile{ext}"
    write_tile(path, scan_lines(0, 0, size, 100_000, seed=3), 1, offset=(0, 0, 0), seed=3)
    index = write_gdal_index(tmp_path / "index.gpkg", [(path, (0, 0, size, size))])
    extract(str(index), str(tmp_path / "all.laz"), BoundingBox(-1, size + 1, -1, size + 1))
    # The two halves (two LAZ chunks, or blocks) change places, records
    # unchanged: the file keeps its size, and the last scan lines now come
    # first, where the learned bounds say the first ones lie.
    st = os.stat(path)
    las = laspy.read(str(path))
    las.points = las.points[np.r_[50_000:100_000, 0:50_000]]
    with open(path, "r+b") as f:  # in place: the same inode
        las.write(f, do_compress=ext == ".laz")
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_ino, after.st_size, after.st_mtime_ns) == (st.st_ino, st.st_size, st.st_mtime_ns)
    check(index, tmp_path / "out.laz", [Tile(path)], Cylinder(50, 95, 6))


def cube_of(key, center, halfsize):
    """The box (min x, min y, max x, max y) of an octree key."""
    d, x, y, _ = key
    edge = 2 * halfsize / 2**d
    return (center[0] - halfsize + edge * x, center[1] - halfsize + edge * y,
            center[0] - halfsize + edge * (x + 1), center[1] - halfsize + edge * (y + 1))


def busiest(entries, depth):
    return max((e for e in entries if e[0][0] == depth), key=lambda e: e[3])


def leave_a_node_out(root, pages):
    """The busiest deep node listed by no page, and an empty child page whose
    cube misses it."""
    node = busiest(root, 2)
    far = (1, 1 - (node[0][1] >> 1), 1 - (node[0][2] >> 1), 0)
    return [e for e in root if e is not node], pages + [(far, [])]


def claim_twice(root, pages):
    return root + [busiest(root, 2)], pages


def move_a_page_two_cells(root, pages):
    key, entries = max(pages, key=lambda p: sum(e[3] for e in p[1]))
    moved = (key[0], key[1] + 2 if key[1] < 2 else key[1] - 2, key[2], key[3])
    return root, [(moved if k == key else k, e) for k, e in pages]


def refile_far_node_under_the_query(root, pages):
    """The node of the depth-2 cell opposite the busiest one, filed under the
    busiest one's key: the query meets its false cube, so it is decoded (on
    X/Y first) and found outside it."""
    target = busiest(root, 2)
    far = max((e for e in root if e[0][0] == 2), key=lambda e: abs(e[0][1] - target[0][1]) + abs(e[0][2] - target[0][2]))
    return [(target[0],) + e[1:] if e is far else e for e in root], pages


HOSTILE_COPC = [
    # (id, edit, page_depth, where the query goes: the busiest deep node or the moved page, the reason)
    ("a node no page lists", leave_a_node_out, None, "node", "chunk {} is no node of the hierarchy"),
    ("a chunk claimed twice", claim_twice, None, "node", "the chunk at offset {} is claimed by two nodes"),
    ("a child page filed two cells away", move_a_page_two_cells, 2, "page", "lies outside its page's cube"),
    ("a node refiled under the query", refile_far_node_under_the_query, None, "node",
     "holds points outside its node's cube"),
]


@pytest.mark.parametrize("name, edit, page_depth, where, reason", HOSTILE_COPC, ids=[h[0] for h in HOSTILE_COPC])
def test_copc_hierarchy_that_misfiles_a_node(tmp_path, caplog, name, edit, page_depth, where, reason):
    """Every hostile hierarchy gives the whole-tile answer, with exactly one
    "cannot be trusted" warning."""
    size = 100.0
    xyz = scan_lines(0, 0, size, 30_000, seed=5)
    lo, hi = xyz.min(axis=0), xyz.max(axis=0)
    center, halfsize = (lo + hi) / 2, float((hi - lo).max() / 2 + 1.0)
    seen = {}

    def spy(root, pages):
        seen["root"], seen["pages"] = root, pages
        new_root, new_pages = edit(root, pages)
        seen["new_pages"] = new_pages
        return new_root, new_pages

    depth = 3 if page_depth else 2
    path = write_copc(tmp_path / "tile.copc.laz", xyz, 7, depth=depth, page_depth=page_depth, seed=5, fill=fill,
                      edit=spy)
    if where == "node":
        box = cube_of(busiest(seen["root"], 2)[0], center, halfsize)
    else:
        key, _ = max(seen["pages"], key=lambda p: sum(e[3] for e in p[1]))
        box = cube_of(key, center, halfsize)
    query = BoundingBox(box[0] + 1, box[2] - 1, box[1] + 1, box[3] - 1)
    index = write_gdal_index(tmp_path / "index.gpkg", [(path, (0, 0, size, size))])
    tile = Tile(path)
    want = expected([tile], query)
    assert len(want) > 0
    with caplog.at_level(logging.WARNING, logger="cloudcull_core"):
        check(index, tmp_path / "out.laz", [tile], query, want)
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(warnings) == 1, warnings
    assert "the COPC hierarchy cannot be trusted" in warnings[0]
    head, _, tail = reason.partition("{}")
    assert head in warnings[0] and tail in warnings[0], warnings[0]


def test_same_output_with_decoded_chunks_kept_or_not(world, tmp_path):
    """CLOUDCULL_CHUNK_CACHE_MB=0 turns the cache of decoded chunks off: the
    outputs of a run of nearby cuts are the same byte for byte."""
    import subprocess
    import sys

    _, size, kinds = world
    code = (
        "import sys, cloudcull\n"
        "for i in range(6):\n"
        "    c = cloudcull.Cylinder(float(sys.argv[3]) + 3 * i, 40.0, 9.0)\n"
        "    cloudcull.extract(sys.argv[1], f'{sys.argv[2]}/{i}.laz', c)\n"
    )
    outputs = {}
    for setting in ["0", "256", "1"]:
        for kind in ["laz1", "laz7", "copc"]:
            folder = tmp_path / f"{kind}-{setting}"
            folder.mkdir()
            env = dict(os.environ, CLOUDCULL_CHUNK_CACHE_MB=setting)
            subprocess.run([sys.executable, "-c", code, str(kinds[kind][0]), str(folder), str(size * 0.9)],
                           env=env, check=True)
            outputs[kind, setting] = [(folder / f"{i}.laz").read_bytes() for i in range(6)]
    for kind in ["laz1", "laz7", "copc"]:
        assert outputs[kind, "0"] == outputs[kind, "256"] == outputs[kind, "1"], kind
