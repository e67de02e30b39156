"""LAZ decode and encode throughput per core on scan-like tiles: ours
(laztool, one thread) side by side with laspy's lazrs and laszip backends,
point formats 1, 3, 6, 7 and 8, in one run.

Each tile is one flight strip cut the way airborne data comes: scan lines in
order, smooth terrain, attributes that follow the terrain and the line (the
generator of skip_bench.py), written by lazrs. Every contender runs once per
round, rounds interleave the contenders, and the table shows the median CPU
time of --repeat rounds as points per second, with ratios peer / ours (above
1: we are faster). Ours is the CPU time laztool reports for the codec call
alone (--cpu-time: no file reading or writing); the peers are timed inside
this process around laspy.read (which includes reading the LAZ file) and
LasData.write to memory. --baseline adds another laztool (an older build of
the codec with the same tool) as a column of its own.

    python3 bench/laz_scan_bench.py [--points 4000000] [--repeat 5] [--formats 1 3 6 7 8]
                                    [--baseline path/to/old/laztool]
"""

import argparse
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import laspy
import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "python" / "tests"))
from skip_bench import TILE, fill, scan_lines  # noqa: E402

REPO = HERE.parent
TOOL = Path(os.environ.get("CLOUDCULL_LAZTOOL", REPO / "build" / "dev" / "core" / "tools" / "laztool"))
PEERS = [("lazrs", laspy.LazBackend.Lazrs), ("laszip", laspy.LazBackend.Laszip)]


def make_tile(root, fmt, points):
    """The LAS and LAZ (lazrs-written) forms of one scan-like tile."""
    xyz, line = scan_lines(0.0, 0.0, points, seed=fmt)
    header = laspy.LasHeader(point_format=fmt, version="1.4" if fmt >= 6 else "1.2")
    header.scales = [0.01] * 3
    header.offsets = [0.0, 0.0, 0.0]
    las = laspy.LasData(header)
    las.x, las.y, las.z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    fill(las, line)
    n = len(las.points)
    # A second return on every fifth point, a little below the first.
    second = np.arange(n) % 5 == 1
    las.number_of_returns = np.where(second | (np.arange(n) % 5 == 0), 2, 1).astype(np.uint8)
    las.return_number = np.where(second, 2, 1).astype(np.uint8)
    sweep = np.arange(n) % 2000
    if fmt >= 6:
        las.scan_angle = (sweep * 6000 // 2000 - 3000).astype(np.int16)
    else:
        las.scan_angle_rank = (sweep * 40 // 2000 - 20).astype(np.int8)
    if "nir" in las.point_format.dimension_names:
        las.nir = (np.asarray(las.red) * 3 // 4).astype(np.uint16)
    plain, packed = root / f"f{fmt}.las", root / f"f{fmt}.laz"
    las.write(str(plain))
    las.write(str(packed), laz_backend=laspy.LazBackend.Lazrs)
    return plain, packed, n


def tool_cpu(tool, *args):
    def run():
        res = subprocess.run([str(tool), *map(str, args), "--threads", "1", "--cpu-time"],
                             check=True, capture_output=True, text=True)
        return float(res.stdout)
    return run


def in_process(fn):
    def run():
        start = time.process_time()
        fn()
        return time.process_time() - start
    return run


def medians(contenders, repeat):
    runs = {name: [] for name in contenders}
    for _ in range(repeat):
        for name, call in contenders.items():
            runs[name].append(call())
    return {name: statistics.median(ts) for name, ts in runs.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=4_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--formats", type=int, nargs="*", default=[1, 3, 6, 7, 8])
    ap.add_argument("--baseline", help="an older laztool to show beside ours")
    a = ap.parse_args()
    if not TOOL.exists():
        raise SystemExit(f"needs {TOOL} (make core)")
    others = ([("base", None)] if a.baseline else []) + [(name, None) for name, _ in PEERS]
    head = f"{'op':6} {'fmt':>3} {'points':>8} {'ours Mpt/s':>10} " + " ".join(
        f"{name + ' Mpt/s':>12} {name + '/ours':>11}" for name, _ in others)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        tiles = {fmt: make_tile(root, fmt, a.points) for fmt in a.formats}
        print(f"scan-like tiles of {a.points} points, median CPU time of {a.repeat} interleaved rounds")
        print(head)
        for op in ["decode", "encode"]:
            for fmt, (plain, packed, n) in tiles.items():
                contenders = {}
                if op == "decode":
                    contenders["ours"] = tool_cpu(TOOL, "decode", packed, os.devnull)
                    if a.baseline:
                        contenders["base"] = tool_cpu(a.baseline, "decode", packed, os.devnull)
                    for name, b in PEERS:
                        contenders[name] = in_process(lambda b=b: laspy.read(packed, laz_backend=b))
                else:
                    las = laspy.read(plain)
                    contenders["ours"] = tool_cpu(TOOL, "encode", plain, os.devnull)
                    if a.baseline:
                        contenders["base"] = tool_cpu(a.baseline, "encode", plain, os.devnull)
                    for name, b in PEERS:
                        contenders[name] = in_process(
                            lambda b=b, las=las: las.write(io.BytesIO(), do_compress=True, laz_backend=b))
                t = medians(contenders, a.repeat)
                cells = " ".join(f"{n / t[name] / 1e6:12.2f} {t[name] / t['ours']:11.2f}" for name, _ in others)
                print(f"{op:6} {fmt:3d} {n:8d} {n / t['ours'] / 1e6:10.2f} {cells}", flush=True)
    print("name/ours = that contender's CPU time / ours (above 1: ours is faster)")


if __name__ == "__main__":
    main()
