"""Tile selection, side by side in one run: cloudcull's index_bench and
pyogrio.read_bounds over the same 100,000-row GeoPackage.

Usage: python3 bench/index_bench.py [--bench build/bench/bench/index_bench] [--repeats 5]

Two selections are timed, each as the best of REPEATS fresh opens:
  all  every row (no filter): both sides read every feature's bounds;
  box  a 5 km x 5 km box: cloudcull scans every row by design, while
       pyogrio's bbox filter goes through the GeoPackage's R-tree.
Ratios are pyogrio time / cloudcull time (above 1: cloudcull is faster).
"""

import argparse
import subprocess
import sys
import time
from pathlib import Path

import pyogrio

ROOT = Path(__file__).resolve().parent.parent
BOX = (350000.0, 355000.0, 5300000.0, 5305000.0)  # min x, max x, min y, max y


def best_of(repeats, fn):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=str(ROOT / "build/bench/bench/index_bench"))
    ap.add_argument("--index", default=str(ROOT / "build/bench/big_index.gpkg"))
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()

    index = Path(args.index)
    if not index.exists():
        subprocess.run([sys.executable, str(ROOT / "bench/make_big_index.py"), str(index), str(args.rows)],
                       check=True)

    out = subprocess.run([args.bench, str(index), *map(str, BOX), str(args.repeats)], check=True,
                         capture_output=True, text=True).stdout
    ours = dict(kv.split("=") for kv in out.split())

    # pyogrio's bbox is (min x, min y, max x, max y).
    bbox = (BOX[0], BOX[2], BOX[1], BOX[3])
    all_s, (fids_all, _) = best_of(args.repeats, lambda: pyogrio.read_bounds(str(index), layer="tiles"))
    box_s, (fids_box, _) = best_of(args.repeats, lambda: pyogrio.read_bounds(str(index), layer="tiles", bbox=bbox))

    rows = int(ours["rows"])
    print(f"index: {index} ({rows} rows)")
    print(f"{'selection':<6} {'cloudcull s':>12} {'pyogrio s':>10} {'tiles':>7} {'cloudcull rows/s':>17} {'ratio':>6}")
    for name, our_s, their_s, n_ours, n_theirs in (
        ("all", float(ours["all_seconds"]), all_s, int(ours["rows"]), len(fids_all)),
        ("box", float(ours["box_seconds"]), box_s, int(ours["box_selected"]), len(fids_box)),
    ):
        tiles = f"{n_ours}" if n_ours == n_theirs else f"{n_ours}/{n_theirs}"
        print(f"{name:<6} {our_s:>12.4f} {their_s:>10.4f} {tiles:>7} {rows / our_s:>17,.0f} {their_s / our_s:>6.2f}")


if __name__ == "__main__":
    main()
