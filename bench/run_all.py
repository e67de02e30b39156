#!/usr/bin/env python3
"""Runs every benchmark, each side by side with its peer in one run.

    python3 bench/run_all.py          (make bench builds what they need first)
"""

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

BENCHES = [
    ("tile selection vs pyogrio", ["index_bench.py"]),
    ("LAS read/write vs laspy", ["las_bench.py"]),
    ("LAZ decode/encode vs lazrs and laszip", ["laz_bench.py"]),
    ("LAZ decode/encode on scan-like tiles, formats 1 3 6 7 8", ["laz_scan_bench.py"]),
    ("layered LAZ chunk: coordinates alone vs whole points", ["layered_xyz_bench.py"]),
    ("extract() vs laspy + NumPy", ["extract_bench.py"]),
    ("big results: peak memory, whole-tile copies vs laspy and cp", ["stream_bench.py"]),
    ("extract_many on 2 processes / a LocalCluster vs a serial loop of extract", ["many_bench.py"]),
    ("small jobs over big tiles: COPC, chunk skipping, remembered bounds", ["skip_bench.py"]),
    ("cuts over HTTP vs laspy's CopcReader and downloading first", ["remote_bench.py"]),
]


def main() -> int:
    failed = 0
    for title, args in BENCHES:
        print(f"=== {title}", flush=True)
        res = subprocess.run([sys.executable, str(HERE / args[0]), *args[1:]])
        failed += res.returncode != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
