"""Writes seed inputs for the fuzz targets into OUT/<target>/.

Small LAS and LAZ files of every point format are written with laspy (an
independent implementation); the real sample files of ../shared/data/las are
added when present, unless --generated-only is given (the corpus saved in
the repository grows from generated seeds only). Usage:
    python3 core/fuzz/make_seeds.py OUT [--generated-only]
"""

import struct
import sys
from pathlib import Path

import laspy
import numpy as np

REPO = Path(__file__).resolve().parents[2]
SHARED_LAS = REPO.parent / "shared" / "data" / "las"
MAX_SHARED = 64 * 1024

# (format, version, extra bytes, points); compressed and plain copies of each.
TILES = [(0, "1.2", 0, 3), (1, "1.1", 0, 40), (2, "1.2", 0, 7), (3, "1.2", 0, 60), (4, "1.3", 0, 5),
         (5, "1.3", 2, 5), (6, "1.4", 0, 50), (7, "1.4", 0, 30), (8, "1.4", 3, 20), (9, "1.4", 0, 4),
         (10, "1.4", 0, 4)]

# Must match kConfigs of laz_decode_fuzz.cpp: config index -> (format, record length, compressor).
LAZ_CONFIGS = {0: (0, 0), 1: (1, 0), 2: (3, 0), 8: (6, 0), 9: (7, 0), 12: (6, 2)}


def tile(point_format, version, extra, n, seed=0, evlr=False):
    rng = np.random.default_rng(seed)
    header = laspy.LasHeader(point_format=point_format, version=version)
    header.scales = [0.01, 0.01, 0.01]
    header.offsets = [1000.0, 2000.0, 0.0]
    if extra:
        header.add_extra_dim(laspy.ExtraBytesParams(name="extra", type=f"{extra}u1"))
    las = laspy.LasData(header)
    las.x = rng.uniform(1000, 1100, n)
    las.y = rng.uniform(2000, 2100, n)
    las.z = rng.uniform(0, 50, n)
    las.intensity = rng.integers(0, 65535, n, dtype=np.uint16)
    las.return_number = rng.integers(1, 4, n).astype(np.uint8)
    las.number_of_returns = np.full(n, 3, np.uint8)
    las.classification = rng.choice([1, 2, 12], n).astype(np.uint8)
    dims = set(las.point_format.dimension_names)
    if "gps_time" in dims:
        las.gps_time = np.sort(rng.uniform(1e8, 1e8 + 10, n))
    if "red" in dims:
        las.red = rng.integers(0, 65535, n, dtype=np.uint16)
    if evlr:
        las.evlrs = laspy.vlrs.vlrlist.VLRList([laspy.VLR("evlr", 7, "seed", b"\x01\x02\x03\x04")])
    las.vlrs.append(laspy.VLR("seed", 1, "a VLR", b"payload"))
    return las


def encoded(las, compressed):
    import io
    buf = io.BytesIO()
    las.write(buf, do_compress=compressed)
    return buf.getvalue()


def point_data_area(data):
    """The bytes from the offset to point data to the end, with a chunk
    table pointer rebased to the fuzz target's offset of 64."""
    offset = struct.unpack_from("<I", data, 96)[0]
    area = bytearray(data[offset:])
    pointer = struct.unpack_from("<q", area, 0)[0]
    if pointer >= offset:
        struct.pack_into("<q", area, 0, pointer - offset + 64)
    return bytes(area)


def envelope(flags, values, tail=b""):
    return b"GP\x00" + bytes([flags]) + struct.pack("<i", 4326) + struct.pack("<4d", *values) + tail


def without_envelope(wkb, flags=0x01):
    """A GeoPackage value with no envelope: the footprint comes from the WKB."""
    return b"GP\x00" + bytes([flags]) + struct.pack("<i", 4326) + wkb


def wkb_head(kind, big_endian=False):
    return struct.pack(">BI" if big_endian else "<BI", 0 if big_endian else 1, kind)


def wkb_seeds():
    """Small WKB values (each at most 128 bytes) over the types, dimensions,
    byte orders and nestings the envelope decoder reads."""
    square = struct.pack("<I", 4) + struct.pack("<8d", 0, 0, 1, 0, 1, 1, 0, 0)
    return {
        "point": wkb_head(1) + struct.pack("<2d", 3.5, -2),
        "point_empty": wkb_head(1) + struct.pack("<2d", float("nan"), float("nan")),
        "point_zm_be": wkb_head(3001, True) + struct.pack(">4d", 1, 2, 3, 4),
        "line_z_ext": wkb_head(0x80000002) + struct.pack("<I6d", 2, 1, 2, 3, 4, 5, 6),
        "circular_m": wkb_head(2008) + struct.pack("<I6d", 2, 1, 2, 3, 4, 5, 6),
        "polygon": wkb_head(3) + struct.pack("<I", 1) + square,
        "triangle": wkb_head(17) + struct.pack("<I", 1) + square,
        "multipoint_mixed": wkb_head(4) + struct.pack("<I", 2) + wkb_head(1, True) + struct.pack(">2d", 1, 2)
        + wkb_head(1) + struct.pack("<2d", 3, 4),
        "collection_nested": wkb_head(7) + struct.pack("<I", 2) + wkb_head(7) + struct.pack("<I", 1)
        + wkb_head(1) + struct.pack("<2d", 5, 6) + wkb_head(2) + struct.pack("<I", 0),
        "compound": wkb_head(9) + struct.pack("<I", 1) + wkb_head(8) + struct.pack("<I4d", 2, 0, 0, 1, 1),
        "tin": wkb_head(16) + struct.pack("<I", 1) + wkb_head(17) + struct.pack("<I", 1) + square,
        "empty_flag": b"",
    }


def main(out, use_shared=True):
    out = Path(out)
    for name in ("las_header_fuzz", "tile_reader_fuzz", "laz_decode_fuzz", "envelope_fuzz"):
        (out / name).mkdir(parents=True, exist_ok=True)

    def put(target, name, data):
        (out / target / name).write_bytes(data)

    for point_format, version, extra, n in TILES:
        las = tile(point_format, version, extra, n, evlr=version == "1.4")
        for compressed in (False, True):
            data = encoded(las, compressed)
            name = f"f{point_format}_v{version}{'.laz' if compressed else '.las'}"
            put("las_header_fuzz", name, data[:4096])
            put("tile_reader_fuzz", name, data)
    for index, (point_format, extra) in LAZ_CONFIGS.items():
        version = "1.4" if point_format >= 6 else "1.2"
        las = tile(point_format, version, extra, 90, seed=index)
        area = point_data_area(encoded(las, True))
        put("laz_decode_fuzz", f"config{index}", bytes([index, 90, 0]) + area)

    flags = [0x01, 0x03, 0x05, 0x07, 0x09, 0x02, 0x0B]
    for i, f in enumerate(flags):
        put("envelope_fuzz", f"flags{f:02x}", envelope(f, (10.0, 20.0, 30.0, 40.0), b"\0" * (8 * i)))
    put("envelope_fuzz", "nan", envelope(0x03, (float("nan"), 5.0, 30.0, float("nan"))))
    for name, wkb in wkb_seeds().items():
        put("envelope_fuzz", f"wkb_{name}", without_envelope(wkb, 0x11 if name == "empty_flag" else 0x01))

    if use_shared and SHARED_LAS.is_dir():
        for path in sorted(SHARED_LAS.rglob("*.la[sz]")):
            data = path.read_bytes()
            name = "shared_" + "_".join(path.relative_to(SHARED_LAS).parts)
            put("las_header_fuzz", name, data[:4096])
            if len(data) <= MAX_SHARED:
                put("tile_reader_fuzz", name, data)


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--generated-only"]
    main(args[0] if args else "build/fuzz/seeds", use_shared="--generated-only" not in sys.argv[1:])
