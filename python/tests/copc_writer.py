"""A small COPC writer for fixtures and benchmarks: laspy lays out the records,
lazrs compresses each octree node into its own variable-size chunk, and the
COPC info VLR and hierarchy EVLR are written here (one root page, and one
child page per node of depth `page_depth` when it is given)."""

import io
import struct

import laspy
import lazrs
import numpy as np


def _vlr(user_id, record_id, payload, description=b""):
    return struct.pack("<H16sHH32s", 0, user_id, record_id, len(payload), description) + payload


def _evlr(user_id, record_id, payload):
    return struct.pack("<H16sHQ32s", 0, user_id, record_id, len(payload), b"") + payload


def node_keys(xyz, center, halfsize, depth, rng, deep=0.5):
    """A node for every point: a share `deep` at the deepest level, the same
    share of the rest one level up, and so on, as octree writers spread them
    (0.75 for a surface, each level four times the one above); each point lies
    in its node's cube."""
    n = len(xyz)
    level = np.minimum(rng.geometric(deep, n) - 1, depth)
    level = depth - level  # most at the deepest level
    edge = 2 * halfsize / (2.0 ** level)
    cell = np.floor((xyz - (center - halfsize)) / edge[:, None]).astype(np.int64)
    cell = np.clip(cell, 0, (2 ** level)[:, None] - 1)
    return np.column_stack([level, cell])


def write_copc(path, xyz, point_format=7, depth=3, page_depth=None, seed=0, fill=None, offset=(0.0, 0.0, 0.0),
               deep=0.5, edit=None):
    """Writes `xyz` (n x 3, metres) as a COPC tile; `fill(las, rng)` may set
    other attributes. `edit(root, pages)` may change the hierarchy before it
    is written and returns the new (root, pages): `root` is a list of entries
    (key, offset, byte size, point count) with keys (d, x, y, z), `pages` a
    list of (key, entries) of the child pages. Returns the path."""
    rng = np.random.default_rng(seed)
    lo, hi = xyz.min(axis=0), xyz.max(axis=0)
    center = (lo + hi) / 2
    halfsize = float((hi - lo).max() / 2 + 1.0)
    keys = node_keys(xyz, center, halfsize, depth, rng, deep)
    order = np.lexsort((np.arange(len(xyz)), keys[:, 3], keys[:, 2], keys[:, 1], keys[:, 0]))
    xyz, keys = xyz[order], keys[order]

    header = laspy.LasHeader(point_format=point_format, version="1.4")
    header.scales = [0.01, 0.01, 0.01]
    header.offsets = list(offset)
    las = laspy.LasData(header)
    las.x, las.y, las.z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    if fill is not None:
        fill(las, rng)
    raw = io.BytesIO()
    las.write(raw)
    head = bytearray(raw.getvalue()[:375])

    # One chunk per node, in key order.
    change = np.flatnonzero(np.any(np.diff(keys, axis=0) != 0, axis=1)) + 1
    starts = np.concatenate([[0], change, [len(xyz)]])
    vlr = lazrs.LazVlr.new_for_compression(point_format, 0, True)
    stream = io.BytesIO()
    compressor = lazrs.LasZipCompressor(stream, vlr)
    records = las.points.array.tobytes()
    size = las.point_format.size
    for a, b in zip(starts[:-1], starts[1:]):
        compressor.compress_many(records[a * size:b * size])
        compressor.finish_current_chunk()
    compressor.done()
    stream = bytearray(stream.getvalue())
    table = lazrs.read_chunk_table(io.BytesIO(bytes(stream)), vlr)

    laszip = bytes(vlr.record_data())
    point_data = 375 + 54 + 160 + 54 + len(laszip)
    table_at = struct.unpack_from("<q", stream, 0)[0]
    struct.pack_into("<q", stream, 0, table_at + point_data)
    evlr_at = point_data + len(stream)

    nodes = []
    offset = point_data + 8
    for i, (a, b) in enumerate(zip(starts[:-1], starts[1:])):
        points, nbytes = table[i]
        assert points == b - a
        nodes.append((tuple(int(v) for v in keys[a]), offset, nbytes, int(points)))
        offset += nbytes

    def entry(key, off, nbytes, count):
        return struct.pack("<iiiiQii", *key, off, nbytes, count)

    pages = []  # (key, entries) of the child pages
    root = []
    if page_depth is None:
        root = list(nodes)
    else:
        children = {}
        for node in nodes:
            key = node[0]
            if key[0] < page_depth:
                root.append(node)
            else:
                shift = key[0] - page_depth
                top = (page_depth, key[1] >> shift, key[2] >> shift, key[3] >> shift)
                children.setdefault(top, []).append(node)
        pages = list(children.items())
    if edit is not None:
        root, pages = edit(root, pages)
    # Layout: root page first, then the child pages.
    base = evlr_at + 60
    root_size = 32 * (len(root) + len(pages))
    at = base + root_size
    pointers = []
    for key, entries in pages:
        pointers.append(entry(key, at, 32 * len(entries), -1))
        at += 32 * len(entries)
    hierarchy = b"".join(entry(*e) for e in root) + b"".join(pointers) + b"".join(
        b"".join(entry(*e) for e in entries) for _, entries in pages)

    info = struct.pack("<5d2Q2d", *center, halfsize, halfsize / 64, base, root_size, 0.0, 0.0) + bytes(88)
    vlrs = _vlr(b"copc", 1, info, b"COPC info") + _vlr(b"laszip encoded", 22204, laszip, b"lazrs")
    struct.pack_into("<I", head, 96, point_data)
    struct.pack_into("<I", head, 100, 2)
    head[104] = point_format | 0x80
    struct.pack_into("<Q", head, 227, 0)
    struct.pack_into("<Q", head, 235, evlr_at)
    struct.pack_into("<I", head, 243, 1)
    with open(path, "wb") as f:
        f.write(bytes(head) + vlrs + bytes(stream) + _evlr(b"copc", 1000, hierarchy))
    return path
