"""LAZ decode and encode throughput per core: ours (laztool, one thread) side
by side with laspy's lazrs and laszip backends (single-threaded), same files,
same run. Throughput is points per second of CPU time (user + system), so a
busy machine does not skew the comparison; prints our ratio to each peer.

    python3 bench/laz_bench.py [--repeat N]
"""

import argparse
import io
import os
import resource
import subprocess
import tempfile
import time
from pathlib import Path

import laspy

REPO = Path(__file__).resolve().parents[1]
SHARED_LAS = REPO / ".." / "shared" / "data" / "las"
TOOL = Path(os.environ.get("CLOUDCULL_LAZTOOL", REPO / "build" / "dev" / "core" / "tools" / "laztool"))

DECODE_FILES = ["laspy/autzen_trim.laz", "laspy/plane.laz", "laspy/extra.laz",
                "pdal/ept-lone-star/2-2-2-1.laz"]
ENCODE_FILES = ["pdal/autzen_trim.las", "laspy/simple.las", "laspy/extrabytes.las"]
PEERS = [("lazrs", laspy.LazBackend.Lazrs), ("laszip", laspy.LazBackend.Laszip)]


def best_of(repeat, fn):
    """Least CPU seconds of `repeat` runs of fn (which reports its own CPU time)."""
    return min(fn() for _ in range(repeat))


def in_process(fn):
    def run():
        start = time.process_time()
        fn()
        return time.process_time() - start
    return run


def ours(*args):
    def run():
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run([str(TOOL), *map(str, args), "--threads", "1"], check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    repeat = parser.parse_args().repeat
    if not TOOL.exists() or not SHARED_LAS.exists():
        raise SystemExit("needs build/dev/core/tools/laztool and ../shared/data/las")
    tmp = Path(tempfile.mkdtemp())
    print(f"{'operation':8} {'file':34} {'points':>8} {'ours Mpt/s':>11} "
          + " ".join(f"{name + ' Mpt/s':>13} {'ratio':>6}" for name, _ in PEERS))

    def row(op, name, n, t_ours, t_peers):
        cells = " ".join(f"{n / t / 1e6:13.2f} {t / t_ours:6.2f}" for t in t_peers)
        print(f"{op:8} {name:34} {n:8d} {n / t_ours / 1e6:11.2f} {cells}")

    for name in DECODE_FILES:
        path = SHARED_LAS / name
        n = laspy.open(path).header.point_count
        t_ours = best_of(repeat, ours("decode", path, tmp / "out.raw"))
        t_peers = [best_of(repeat, in_process(lambda b=b: laspy.read(path, laz_backend=b)))
                   for _, b in PEERS]
        row("decode", name, n, t_ours, t_peers)

    for name in ENCODE_FILES:
        path = SHARED_LAS / name
        las = laspy.read(path)
        n = len(las.points)
        t_ours = best_of(repeat, ours("encode", path, tmp / "out.laz"))
        t_peers = [best_of(repeat, in_process(
                       lambda b=b: las.write(io.BytesIO(), do_compress=True, laz_backend=b)))
                   for _, b in PEERS]
        row("encode", name, n, t_ours, t_peers)
    print("ratio = peer CPU time / our CPU time (above 1: we are faster). Ours includes process"
          " start and file I/O; the peers' encode excludes reading the LAS file. Clock"
          " resolution makes the 1065-point rows coarse.")


if __name__ == "__main__":
    main()
