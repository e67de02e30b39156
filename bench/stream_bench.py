"""Big results: peak memory and speed of extract() on generated scan-like
format-7 tiles, side by side in one run with its peers: laspy (lazrs
backend, parallel) for a whole-tile LAZ copy, `cp` for a whole-tile LAS copy,
the laspy + NumPy script of extract_bench.py for a box over half of 16 LAZ
tiles, and, given --baseline, another build of the module (say, the previous
release) for every case. In both LAZ-to-LAZ cases most chunks lie wholly
inside the box and are copied as stored.

Each run is its own subprocess, so its peak resident memory (ru_maxrss of
that child) is its own. The tiles a case needs are generated once into
--cache and kept there, so later runs take minutes.

    python bench/stream_bench.py [--cache DIR] [--baseline PYTHONPATH] [--repeat 3] [--only copy_laz,half]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python" / "tests"))

TILE_POINTS = 4_000_000
TILE_SIZE = 1000.0  # metres
GRID = (4, 2)  # eight tiles, 32 M points
SMALL_TILES = 64  # the many-tile case
SMALL_POINTS = 60_000
HALF_TILES = 16  # the half cut: a 4 x 4 grid
HALF_POINTS = 500_000
HALF_SIZE = 250.0

OURS = textwrap.dedent(
    """
    import json, sys, time, cloudcull
    index, out, x0, y0, x1, y1 = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:7])
    t = time.perf_counter()
    s = cloudcull.extract(index, out, cloudcull.BoundingBox(x0, x1, y0, y1))
    print(json.dumps({"seconds": time.perf_counter() - t, "written": s.points_written}))
    """
)

LASPY_COPY = textwrap.dedent(
    """
    import json, sys, time, laspy
    src, out = sys.argv[1], sys.argv[2]
    t = time.perf_counter()
    las = laspy.read(src, laz_backend=laspy.LazBackend.LazrsParallel)
    las.write(out, laz_backend=laspy.LazBackend.LazrsParallel)
    print(json.dumps({"seconds": time.perf_counter() - t, "written": len(las.points)}))
    """
)


def scan_tile(path, x0, y0, n, seed, size=TILE_SIZE, offsets=None):
    """n points of format 7 over one tile as an airborne scanner leaves them:
    zig-zag scan lines across the tile, smooth terrain, GPS time rising along
    the lines, intensity and colour following the ground, a few multiple
    returns. The tile is size x size metres from (x0, y0); its offsets are
    (x0, y0, 0) unless given."""
    import numpy as np
    import laspy

    rng = np.random.default_rng(seed)
    per_line = 2000
    lines = n // per_line
    i = np.arange(lines * per_line)
    line, k = i // per_line, i % per_line
    k = np.where(line % 2 == 0, k, per_line - 1 - k)  # the mirror sweeps back and forth
    x = x0 + (k + rng.uniform(-0.3, 0.3, i.size)) * (size / per_line)
    y = y0 + (line + rng.uniform(-0.2, 0.2, i.size) + 0.05 * np.sin(k / 50.0)) * (size / lines)
    ground = 200 + 30 * np.sin(x / 300.0) * np.cos(y / 250.0) + 5 * np.sin(x / 37.0 + y / 53.0)
    returns = np.where(rng.random(i.size) < 0.15, 2, 1)
    veg = returns == 2
    z = ground + np.where(veg, rng.uniform(2, 20, i.size), 0) + rng.normal(0, 0.03, i.size)
    header = laspy.LasHeader(point_format=7, version="1.4")
    header.scales = [0.01, 0.01, 0.01]
    header.offsets = [x0, y0, 0.0] if offsets is None else list(offsets)
    las = laspy.LasData(header)
    las.x, las.y, las.z = x, y, z
    las.gps_time = 3.0e8 + seed * 1000 + i * 1e-5
    las.return_number = np.where(veg, rng.integers(1, 3, i.size), 1).astype(np.uint8)
    las.number_of_returns = returns.astype(np.uint8)
    las.classification = np.where(veg, 5, 2).astype(np.uint8)
    las.intensity = np.clip(800 + 4 * (z - ground) + rng.normal(0, 20, i.size), 0, 65535).astype(np.uint16)
    las.scan_angle = ((k / per_line - 0.5) * 6000).astype(np.int16)
    las.scan_direction_flag = (line % 2).astype(np.uint8)
    las.point_source_id = np.full(i.size, 10 + seed, np.uint16)
    shade = np.clip((ground - 160) * 800, 0, 65535).astype(np.uint16)
    las.red, las.green, las.blue = shade, np.clip(shade.astype(np.int64) + 3000 * veg, 0, 65535).astype(np.uint16), shade // 2
    las.write(str(path), laz_backend=laspy.LazBackend.LazrsParallel)
    return path


# The same cut by laspy and NumPy (extract_bench.py's peer).
sys.path.insert(0, str(HERE))
from extract_bench import PEER as LASPY_SCRIPT  # noqa: E402


def make_half(cache: Path):
    """16 scan-like tiles of HALF_POINTS points in a 4 x 4 grid, with the
    scale and offset of one survey (chunks of tiles whose offsets differ
    from the output's are never copied: their stored integers differ)."""
    from conftest import write_gdal_index

    cache.mkdir(parents=True, exist_ok=True)
    done = cache / "ready-half-v2"
    if not done.exists():
        print(f"generating the half-cut tiles into {cache} (once)...", flush=True)
        side = int(HALF_TILES ** 0.5)
        entries = []
        for t in range(HALF_TILES):
            ix, iy = t % side, t // side
            x0, y0 = ix * HALF_SIZE, iy * HALF_SIZE
            path = scan_tile(cache / f"half_{ix}_{iy}.laz", x0, y0, HALF_POINTS, t, size=HALF_SIZE, offsets=(0, 0, 0))
            entries.append((path, (x0, y0, x0 + HALF_SIZE, y0 + HALF_SIZE)))
        write_gdal_index(cache / "half.gpkg", entries)
        done.write_text("ok\n")
    return cache / "half.gpkg"


def make_one(cache: Path):
    """The first big tile alone, for the whole-tile LAZ copy."""
    from conftest import write_gdal_index

    cache.mkdir(parents=True, exist_ok=True)
    done = cache / "ready-one-v1"
    if not done.exists():
        print(f"generating one big tile into {cache} (once)...", flush=True)
        path = scan_tile(cache / "big_0_0.laz", 0.0, 0.0, TILE_POINTS, 0)
        write_gdal_index(cache / "one_laz.gpkg", [(path, (0.0, 0.0, TILE_SIZE, TILE_SIZE))])
        done.write_text("ok\n")


def make_data(cache: Path):
    from conftest import write_gdal_index

    make_one(cache)
    done = cache / "ready-v1"
    if not done.exists():
        print(f"generating tiles into {cache} (once)...", flush=True)
        entries = []
        for t in range(GRID[0] * GRID[1]):
            ix, iy = t % GRID[0], t // GRID[0]
            path = cache / f"big_{ix}_{iy}.laz"
            if t > 0:
                scan_tile(path, ix * TILE_SIZE, iy * TILE_SIZE, TILE_POINTS, t)
            entries.append((path, (ix * TILE_SIZE, iy * TILE_SIZE, (ix + 1) * TILE_SIZE, (iy + 1) * TILE_SIZE)))
        write_gdal_index(cache / "big.gpkg", entries)
        # The first tile, plain, for the whole-tile LAS copy.
        import laspy

        laspy.read(str(entries[0][0])).write(str(cache / "one.las"))
        write_gdal_index(cache / "one_las.gpkg", [(cache / "one.las", entries[0][1])])
        small = []
        side = int(SMALL_TILES ** 0.5)
        for t in range(SMALL_TILES):
            ix, iy = t % side, t // side
            size = 100.0
            path = cache / f"small_{ix}_{iy}.laz"
            scan_tile(path, ix * size, iy * size, SMALL_POINTS, t, size=size)
            small.append((path, (ix * size, iy * size, (ix + 1) * size, (iy + 1) * size)))
        write_gdal_index(cache / "small.gpkg", small)
        done.write_text("ok\n")
    return cache


def timed(argv, pythonpath=None):
    """argv under /usr/bin/time -v: its result line, wall seconds and peak RSS (MB)."""
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    res = subprocess.run(["/usr/bin/time", "-v", *argv], capture_output=True, text=True, env=env)
    if res.returncode != 0:
        raise RuntimeError(f"{argv[:3]} failed: {res.stderr[-2000:]}")
    peak = next(int(l.split(":")[1]) for l in res.stderr.splitlines() if "Maximum resident set size" in l) / 1024
    lines = res.stdout.strip().splitlines()
    out = json.loads(lines[-1]) if lines else {}
    out["peak_mb"] = peak
    return out


def median_runs(make, repeat):
    runs = [make() for _ in range(repeat)]
    return {"seconds": statistics.median(r["seconds"] for r in runs), "peak_mb": max(r["peak_mb"] for r in runs),
            "written": runs[0].get("written")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "cloudcull-stream-bench"))
    ap.add_argument("--baseline", help="PYTHONPATH of another build of the module, run side by side")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", default="memory,copy_laz,copy_las,small,many,half")
    a = ap.parse_args()
    if not os.path.exists("/usr/bin/time"):
        sys.exit("/usr/bin/time is needed for peak memory")
    only = set(a.only.split(","))
    cache = Path(a.cache)
    if only - {"half", "copy_laz"}:
        make_data(cache)
    elif "copy_laz" in only:
        make_one(cache)
    work = Path(tempfile.mkdtemp(prefix="stream-bench-"))
    ours_path = os.environ.get("PYTHONPATH")
    builds = [("cloudcull", ours_path)] + ([("baseline", a.baseline)] if a.baseline else [])

    def extract(build, index, box, out_name):
        out = work / out_name
        try:
            return timed([sys.executable, "-c", OURS, str(index), str(out), *map(str, box)], build)
        finally:
            out.unlink(missing_ok=True)

    def report(title, rows, unit_bytes=None):
        print(title)
        for name, r in rows:
            extra = f"  {unit_bytes / r['seconds'] / 1e6:8.1f} MB/s" if unit_bytes else ""
            written = f"  written {r['written']}" if r.get("written") is not None else ""
            print(f"  {name:10s} {r['seconds']:7.3f} s  peak RSS {r['peak_mb']:7.1f} MB{extra}{written}")
        base = rows[0][1]["seconds"]
        for name, r in rows[1:]:
            print(f"  {name} time / {rows[0][0]} time: {r['seconds'] / base:.2f}x")
        sys.stdout.flush()

    try:
        big = cache / "big.gpkg"
        w, h = GRID[0] * TILE_SIZE, GRID[1] * TILE_SIZE
        if "memory" in only:
            for label, box in [("8 M points (two tiles)", (1.0, 1.0, 2 * TILE_SIZE - 1.0, TILE_SIZE - 1.0)),
                               ("32 M points (eight tiles)", (0.0, 0.0, w, h))]:
                rows = [(name, median_runs(lambda b=build: extract(b, big, box, "mem.laz"), 1)) for name, build in builds]
                report(f"keep {label} of format 7, LAZ tiles to LAZ", rows)
        if "copy_laz" in only:
            src = cache / "big_0_0.laz"
            box = (-10.0, -10.0, TILE_SIZE + 10.0, TILE_SIZE + 10.0)  # the whole tile
            rows = []
            for name, build in builds:
                rows.append((name, median_runs(lambda b=build: extract(b, cache / "one_laz.gpkg", box, "copy.laz"), a.repeat)))

            def laspy_copy():
                out = work / "peer.laz"
                try:
                    return timed([sys.executable, "-c", LASPY_COPY, str(src), str(out)])
                finally:
                    out.unlink(missing_ok=True)

            rows.append(("laspy", median_runs(laspy_copy, a.repeat)))
            report("one 4 M-point format-7 tile copied whole, LAZ to LAZ (laspy: LazrsParallel read + write)", rows)
            print(f"  cloudcull speed / laspy speed: {rows[-1][1]['seconds'] / rows[0][1]['seconds']:.2f}x")
        if "copy_las" in only:
            src = cache / "one.las"
            size = src.stat().st_size
            box = (-10.0, -10.0, TILE_SIZE + 10.0, TILE_SIZE + 10.0)  # the whole tile
            rows = [(name, median_runs(lambda b=build: extract(b, cache / "one_las.gpkg", box, "copy.las"), a.repeat))
                    for name, build in builds]

            def cp():
                out = work / "cp.las"
                try:
                    t = time.perf_counter()
                    subprocess.run(["cp", str(src), str(out)], check=True)
                    return {"seconds": time.perf_counter() - t, "peak_mb": 0.0}
                finally:
                    out.unlink(missing_ok=True)

            rows.append(("cp", median_runs(cp, a.repeat)))
            report(f"one 4 M-point format-7 tile copied whole, LAS to LAS ({size / 1e6:.0f} MB)", rows, size)
            print(f"  cloudcull bandwidth / cp bandwidth: {rows[-1][1]['seconds'] / rows[0][1]['seconds']:.0%}")
        if "small" in only:
            box = (TILE_SIZE * 0.9, TILE_SIZE * 0.4, TILE_SIZE * 1.1, TILE_SIZE * 0.6)
            rows = [(name, median_runs(lambda b=build: extract(b, big, box, "small.laz"), a.repeat)) for name, build in builds]
            report("small region (200 m x 200 m across two big LAZ tiles)", rows)
        if "many" in only:
            box = (0.0, 0.0, 800.0, 800.0)
            rows = [(name, median_runs(lambda b=build: extract(b, cache / "small.gpkg", box, "many.laz"), a.repeat))
                    for name, build in builds]
            report(f"many tiles ({SMALL_TILES} LAZ tiles of {SMALL_POINTS} points, all kept)", rows)
        if "half" in only:
            index = make_half(cache)
            span = HALF_SIZE * HALF_TILES ** 0.5
            # Across all columns, from the middle of the first row of tiles to
            # the middle of the third: half of the points.
            box = (-10.0, span * 0.125, span + 10.0, span * 0.625)
            rows = [(name, median_runs(lambda b=build: extract(b, index, box, "half.laz"), a.repeat))
                    for name, build in builds]

            def laspy_script():
                out = work / "peer-half.laz"
                try:
                    return timed([sys.executable, "-c", LASPY_SCRIPT, str(index), str(out), *map(str, box)])
                finally:
                    out.unlink(missing_ok=True)

            rows.append(("laspy", median_runs(laspy_script, a.repeat)))
            report(f"a box over half of {HALF_TILES} LAZ tiles of {HALF_POINTS} points, LAZ to LAZ "
                   "(laspy: LazrsParallel read + NumPy mask + write)", rows)
            print(f"  cloudcull speed / laspy speed: {rows[-1][1]['seconds'] / rows[0][1]['seconds']:.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
