"""Plain LAS read and write throughput: our LAS layer (through lastool)
against laspy on the same generated files, side by side in one run.

    python bench/las_bench.py [--points 2000000] [--repeat 3]

"read": every record decoded (ours: into PointRecord values; laspy: the
file read and x, y, z scaled). "copy": read, then write a new file with the
same header. Times are the best of --repeat runs, each in its own process,
measured inside it (interpreter start and imports excluded).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import numpy as np
import laspy

REPO = Path(__file__).resolve().parents[1]
TOOL = Path(os.environ.get("CLOUDCULL_LASTOOL", REPO / "build" / "dev" / "core" / "tools" / "lastool"))

PEER = textwrap.dedent(
    """
    import sys, time, laspy
    mode, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
    t = time.perf_counter()
    las = laspy.read(src)
    x, y, z = las.x, las.y, las.z
    if mode == "copy":
        las.write(dst)
    print(time.perf_counter() - t)
    """
)


def make_file(path, fmt, version, n):
    rng = np.random.default_rng(1)
    header = laspy.LasHeader(point_format=fmt, version=version)
    header.scales = np.array([0.01, 0.01, 0.01])
    header.offsets = np.array([400000.0, 5000000.0, 0.0])
    las = laspy.LasData(header)
    las.x = 400000 + rng.uniform(0, 1000, n)
    las.y = 5000000 + rng.uniform(0, 1000, n)
    las.z = rng.uniform(0, 300, n)
    las.intensity = rng.integers(0, 65536, n)
    las.return_number = rng.integers(1, 4, n)
    las.number_of_returns = np.full(n, 3)
    las.classification = rng.integers(1, 10, n)
    las.gps_time = np.sort(rng.uniform(0, 1e5, n))
    las.red, las.green, las.blue = (rng.integers(0, 65536, n) for _ in range(3))
    las.write(path)


def ours(mode, src, dst):
    args = [str(TOOL), "read", str(src)] if mode == "read" else [str(TOOL), "copy", str(src), str(dst)]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return float(out.split()[-2])  # "N points in S s"


def peer(mode, src, dst):
    out = subprocess.run([sys.executable, "-c", PEER, mode, str(src), str(dst)], check=True, capture_output=True)
    return float(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=2_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if not TOOL.exists():
        sys.exit(f"lastool not built at {TOOL}")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        print(f"{'file':<18}{'op':<6}{'ours pts/s':>14}{'laspy pts/s':>14}{'ours/laspy':>12}")
        for fmt, version in ((3, "1.2"), (7, "1.4")):
            src = tmp / f"f{fmt}.las"
            make_file(src, fmt, version, args.points)
            for mode in ("read", "copy"):
                best_ours = min(ours(mode, src, tmp / "o.las") for _ in range(args.repeat))
                best_peer = min(peer(mode, src, tmp / "p.las") for _ in range(args.repeat))
                name = f"format {fmt} LAS {version}"
                print(f"{name:<18}{mode:<6}{args.points / best_ours:>14,.0f}{args.points / best_peer:>14,.0f}"
                      f"{best_peer / best_ours:>11.2f}x")


if __name__ == "__main__":
    main()
