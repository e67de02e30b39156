#!/usr/bin/env python3
"""Many small extractions: extract_many on two local worker processes and on
a two-process Dask LocalCluster, side by side with a serial loop of extract
(with and without decoded chunks kept between calls) and with the script a
user writes today (laspy and multiprocessing, two processes: every tile a
cylinder touches read whole, masked, written with laspy), in one run over
the same generated tiles.

200 cylinders of 10 m radius at random places over a 4 x 4 set of LAZ tiles
(250 m, about 2 pulses and 3 points per square metre, written by laspy in scan-line order:
zigzag scan lines across north-south strips, smooth terrain, vegetation with
several returns, intensity and classification that follow the surface).
Each contender runs in its own subprocess into its own output folder; the
output files of the three must be identical. Prints wall times and the
speed-up of each parallel run over the serial loop (best of --repeat runs),
and the CPU seconds of each run's process tree (the LocalCluster's include
starting the cluster). On a machine busy with other sessions the wall-clock
speed-up is capped by the kernel's per-session fair share (autogroup), not
by the number of worker processes: the CPU seconds show the work done.

    python3 bench/many_bench.py [--jobs 200] [--repeat 2]
"""

import argparse
import filecmp
import json
import os
import resource
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import laspy
import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python" / "tests"))

ORIGIN = (400_000.0, 5_000_000.0)
TILE = 250.0
SIDE = 4
SPACING = 0.7  # metres between pulses along and across scan lines
RADIUS = 10.0

NAMES = {
    "laspy": "laspy + multiprocessing, 2 processes",
    "serial-cold": "serial loop of extract, no chunks kept",
    "serial": "serial loop of extract",
    "local": "extract_many, 2 processes",
    "dask": "extract_many, LocalCluster (2 x 2 threads)",
}
MODES = tuple(NAMES)

RUNNER = textwrap.dedent(
    """
    import json, sys, time
    import cloudcull
    from cloudcull_tools import extract_many

    def main():
        mode, index, jobs_file, out_dir = sys.argv[1:5]
        jobs = [(f"{out_dir}/c{i:04d}.laz", cloudcull.Cylinder(x, y, r))
                for i, (x, y, r) in enumerate(json.load(open(jobs_file)))]
        setup = 0.0
        if mode == "dask":
            from distributed import Client, LocalCluster
            t = time.perf_counter()
            cluster = LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None)
            client = Client(cluster)
            setup = time.perf_counter() - t
        t = time.perf_counter()
        if mode.startswith("serial"):
            written = sum(cloudcull.extract(index, path, g).points_written for path, g in jobs)
        elif mode == "local":
            written = sum(r.points_written for r in extract_many(index, jobs, workers=2))
        else:
            written = sum(r.points_written for r in extract_many(index, jobs, client=client))
        seconds = time.perf_counter() - t
        if mode == "dask":
            client.close()
            cluster.close()
        if mode == "local":
            # The pool's workers are children of the forkserver process, which
            # reaps them; stopping it here adds their CPU time to ours.
            from multiprocessing import forkserver
            forkserver._forkserver._stop()
        print(json.dumps({"seconds": seconds, "setup": setup, "written": written}))

    if __name__ == "__main__":
        main()
    """
)


LASPY_RUNNER = textwrap.dedent(
    """
    import json, sys, time
    from multiprocessing import get_context
    import laspy
    import numpy as np

    def cut(job):
        path, x, y, r, tiles = job
        parts, header = [], None
        for tile, (x0, y0, x1, y1) in tiles:
            if x + r < x0 or x - r > x1 or y + r < y0 or y - r > y1:
                continue
            las = laspy.read(tile)
            keep = (las.x - x) ** 2 + (las.y - y) ** 2 <= r * r
            if header is None:
                header = las.header
            parts.append(las.points[keep].array)
        if header is None or not sum(len(p) for p in parts):
            return 0
        out = laspy.LasData(laspy.LasHeader(point_format=header.point_format, version=header.version))
        out.header.scales, out.header.offsets = header.scales, header.offsets
        out.points = laspy.ScaleAwarePointRecord(np.concatenate(parts), header.point_format, header.scales,
                                                 header.offsets)
        out.write(path)
        return len(out.points)

    def main():
        tiles_file, jobs_file, out_dir = sys.argv[1:4]
        tiles = json.load(open(tiles_file))
        jobs = [(f"{out_dir}/c{i:04d}.laz", x, y, r, tiles) for i, (x, y, r) in enumerate(json.load(open(jobs_file)))]
        t = time.perf_counter()
        with get_context("fork").Pool(2) as pool:
            written = sum(pool.map(cut, jobs, chunksize=4))
        print(json.dumps({"seconds": time.perf_counter() - t, "setup": 0.0, "written": written}))

    if __name__ == "__main__":
        main()
    """
)


def terrain(x, y):
    return (120 + 14 * np.sin(x / 180.0) + 9 * np.cos(y / 140.0) + 3 * np.sin((x + 2 * y) / 60.0)
            + 0.6 * np.cos(x / 17.0) * np.sin(y / 23.0))


def make_tile(path, ix, iy, rng):
    """One tile in acquisition order: scan lines across x, zigzagging, lines
    stepping north; a fifth of the pulses hit vegetation and return up to four
    times."""
    x0, y0 = ix * TILE, iy * TILE
    along = np.arange(0, TILE, SPACING)
    lines = np.arange(0, TILE, SPACING)
    u = np.where((np.arange(len(lines)) % 2 == 0)[:, None], along[None, :], along[::-1][None, :])
    u = (u + rng.normal(0, 0.05, u.shape)).clip(0, TILE - 0.01).ravel()
    v = (lines[:, None] + rng.normal(0, 0.05, (len(lines), len(along)))).clip(0, TILE - 0.01).ravel()
    x, y = x0 + u, y0 + v
    ground = terrain(x, y)
    canopy = np.clip(np.sin(x / 23.0) * np.cos(y / 31.0) + 0.2 * np.sin(x / 5.0 + y / 7.0), 0, None) * 28.0
    veg = (canopy > 4.0) & (rng.random(len(x)) < 0.8)
    nret = np.where(veg, rng.integers(2, 5, len(x)), 1)
    rep = np.repeat(np.arange(len(x)), nret)
    ret = np.concatenate([np.arange(1, k + 1) for k in nret]).astype(np.uint8)
    frac = (ret - 1) / np.maximum(nret[rep] - 1, 1)
    z = np.where(veg[rep], ground[rep] + canopy[rep] * (1 - frac), ground[rep]) + rng.normal(0, 0.03, len(rep))
    is_ground = ~veg[rep] | (frac >= 1.0)
    n = len(rep)

    header = laspy.LasHeader(point_format=1, version="1.2")
    header.scales = [0.01, 0.01, 0.01]
    header.offsets = [ORIGIN[0] + x0, ORIGIN[1] + y0, 0.0]
    las = laspy.LasData(header)
    las.x, las.y, las.z = ORIGIN[0] + x[rep], ORIGIN[1] + y[rep], z
    las.return_number = ret
    las.number_of_returns = nret[rep].astype(np.uint8)
    las.classification = np.where(is_ground, 2, 5).astype(np.uint8)
    las.intensity = np.clip(np.where(is_ground, 900, 350) + 4 * (z - ground[rep]) + rng.normal(0, 60, n),
                            0, 65535).astype(np.uint16)
    las.scan_angle_rank = np.round((u[rep] - TILE / 2) / TILE * 30).astype(np.int8)
    las.point_source_id = np.full(n, 10 + ix, np.uint16)
    las.gps_time = 3.0e8 + (iy * SIDE + ix) * 1000.0 + np.arange(n) / n * 900.0
    las.write(str(path))
    return n


def make_data(root):
    from conftest import write_gdal_index

    rng = np.random.default_rng(20261213)
    tiles, total = [], 0
    for iy in range(SIDE):
        for ix in range(SIDE):
            path = root / f"tile_{ix}_{iy}.laz"
            total += make_tile(path, ix, iy, rng)
            b = (ORIGIN[0] + ix * TILE, ORIGIN[1] + iy * TILE, ORIGIN[0] + (ix + 1) * TILE, ORIGIN[1] + (iy + 1) * TILE)
            tiles.append((path, b))
    index = write_gdal_index(root / "index.gpkg", tiles)
    (root / "tiles.json").write_text(json.dumps([[str(p), b] for p, b in tiles]))
    return index, total


def run(mode, index, jobs_file, out_dir):
    """The runner's figures, with the CPU seconds of its whole process tree."""
    out_dir.mkdir()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    env = dict(os.environ)
    if mode == "serial-cold":
        env["CLOUDCULL_CHUNK_CACHE_MB"] = "0"
    if mode == "laspy":
        command = [sys.executable, "-c", LASPY_RUNNER, str(index.parent / "tiles.json"), str(jobs_file), str(out_dir)]
    else:
        command = [sys.executable, "-c", RUNNER, mode, str(index), str(jobs_file), str(out_dir)]
    res = subprocess.run(command, check=True, capture_output=True, text=True, env=env)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    figures = json.loads(res.stdout.strip().splitlines()[-1])
    figures["cpu"] = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    root = Path(tempfile.mkdtemp(prefix="many_bench_"))
    t = time.perf_counter()
    index, points = make_data(root)
    print(f"data: {SIDE * SIDE} LAZ tiles, {points} points, written in {time.perf_counter() - t:.1f} s")
    rng = np.random.default_rng(7)
    extent = SIDE * TILE
    centres = rng.uniform(0, extent, (args.jobs, 2)) + ORIGIN
    jobs_file = root / "jobs.json"
    jobs_file.write_text(json.dumps([[x, y, RADIUS] for x, y in centres]))

    best = {}
    for attempt in range(args.repeat):
        for mode in MODES:
            r = run(mode, index, jobs_file, root / f"{mode}_{attempt}")
            print(f"  run {attempt + 1} {mode:6}: {r['seconds']:.2f} s, CPU {r['cpu']:.1f} s, "
                  f"load {os.getloadavg()[0]:.1f}"
                  + (f" (cluster start {r['setup']:.1f} s, not counted)" if mode == "dask" else ""), flush=True)
            if mode not in best or r["seconds"] < best[mode]["seconds"]:
                best[mode] = r
    written = {mode: r["written"] for mode, r in best.items()}
    assert len(set(written.values())) == 1, written

    outputs = sorted(p.name for p in (root / "serial_0").iterdir())
    for mode in ("serial-cold", "local", "dask"):
        for attempt in range(args.repeat):
            other = root / f"{mode}_{attempt}"
            match, mismatch, errors = filecmp.cmpfiles(root / "serial_0", other, outputs, shallow=False)
            assert not mismatch and not errors and sorted(p.name for p in other.iterdir()) == outputs, (mode, mismatch)
    print(f"{os.cpu_count()} processors; {args.jobs} cylinders of {RADIUS:g} m, {written['serial']} points written; "
          f"{len(outputs)} output files identical in all runs")
    peer = best["laspy"]["seconds"]
    print(f"{'contender':44} {'seconds':>8} {'vs laspy script':>16}")
    for mode, name in NAMES.items():
        print(f"{name:44} {best[mode]['seconds']:8.2f} {peer / best[mode]['seconds']:16.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
