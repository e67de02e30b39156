"""extract() against the same job done with laspy (lazrs backend, parallel
decoding) plus NumPy masks, on the same generated tiles, in one run.

Each contender runs in its own subprocess so that its peak memory (ru_maxrss)
is its own. Prints wall times, their ratio and both peaks.

    python bench/extract_bench.py [--tiles 16] [--points 400000] [--repeat 3] [--tile-ext .las]
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python" / "tests"))

OURS = textwrap.dedent(
    """
    import json, resource, sys, time, cloudcull
    index, out, x0, y0, x1, y1 = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:7])
    ru0 = resource.getrusage(resource.RUSAGE_SELF)
    t = time.perf_counter()
    s = cloudcull.extract(index, out, cloudcull.BoundingBox(x0, x1, y0, y1))
    dt = time.perf_counter() - t
    ru = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"seconds": dt, "written": s.points_written, "cpu": ru.ru_utime + ru.ru_stime - ru0.ru_utime - ru0.ru_stime,
                      "peak_mb": ru.ru_maxrss / 1024}))
    """
)

PEER = textwrap.dedent(
    """
    import json, resource, sqlite3, struct, sys, time
    import numpy as np, laspy
    index, out, x0, y0, x1, y1 = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:7])
    ru0 = resource.getrusage(resource.RUSAGE_SELF)
    t = time.perf_counter()
    db = sqlite3.connect(index)
    table = db.execute("select table_name from gpkg_contents where data_type='features'").fetchone()[0]
    col = db.execute("select column_name from gpkg_geometry_columns where table_name=?", (table,)).fetchone()[0]
    paths = []
    for loc, blob in db.execute(f'select location, "{col}" from "{table}"'):
        a, b, c, d = struct.unpack_from("<4d", blob, 8)
        if b >= x0 and x1 >= a and d >= y0 and y1 >= c:
            paths.append(loc)
    parts, header = [], None
    for p in paths:
        las = laspy.read(p, laz_backend=laspy.LazBackend.LazrsParallel)
        header = header or las.header
        x, y = las.x, las.y
        m = (x >= x0) & (x <= x1) & (y >= y0) & (y <= y1)
        parts.append(las.points[m])
    pts = np.concatenate([p.array for p in parts])
    outlas = laspy.LasData(laspy.LasHeader(point_format=header.point_format, version=header.version))
    outlas.header.scales, outlas.header.offsets = header.scales, header.offsets
    outlas.points = laspy.ScaleAwarePointRecord(pts, header.point_format, header.scales, header.offsets)
    outlas.write(out, laz_backend=laspy.LazBackend.LazrsParallel)
    dt = time.perf_counter() - t
    ru = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"seconds": dt, "written": len(pts), "cpu": ru.ru_utime + ru.ru_stime - ru0.ru_utime - ru0.ru_stime,
                      "peak_mb": ru.ru_maxrss / 1024}))
    """
)


def make_data(root: Path, tiles: int, points: int, ext: str = ".laz"):
    from conftest import grid_points, write_gdal_index, write_tile

    side = int(tiles ** 0.5)
    entries = []
    for i in range(side * side):
        ix, iy = i % side, i // side
        x0, y0 = ix * 500.0, iy * 500.0
        path = root / f"t{ix}_{iy}{ext}"
        write_tile(path, grid_points(x0, y0, x0 + 500, y0 + 500, points, seed=i), point_format=3, seed=i)
        entries.append((path, (x0, y0, x0 + 500, y0 + 500)))
    index = write_gdal_index(root / "index.gpkg", entries)
    span = side * 500.0
    return index, (span * 0.2, span * 0.2, span * 0.8, span * 0.8)


def run(code, index, out, box):
    args = [sys.executable, "-c", code, str(index), str(out), *map(str, box)]
    return json.loads(subprocess.run(args, capture_output=True, text=True, check=True).stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tiles", type=int, default=16)
    ap.add_argument("--points", type=int, default=400_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--tile-ext", default=".laz", choices=[".laz", ".las"])
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        index, box = make_data(root, a.tiles, a.points, a.tile_ext)
        results = {"cloudcull": [], "laspy+numpy": []}
        for _ in range(a.repeat):  # interleaved, so both see the same machine load
            results["cloudcull"].append(run(OURS, index, root / "ours.laz", box))
            results["laspy+numpy"].append(run(PEER, index, root / "peer.laz", box))
        print(f"{a.tiles} {a.tile_ext} tiles x {a.points} points, box over the middle 60% per axis, LAZ output")
        summary = {}
        for name, runs in results.items():
            secs = statistics.median(r["seconds"] for r in runs)
            cpu = statistics.median(r["cpu"] for r in runs)
            peak = max(r["peak_mb"] for r in runs)
            summary[name] = (secs, peak, cpu)
            print(f"  {name:12s} median {secs:7.3f} s wall, {cpu:7.3f} s CPU  "
                  f"peak RSS {peak:7.1f} MB  written {runs[0]['written']}")
        ours, peer = summary["cloudcull"], summary["laspy+numpy"]
        print(f"  speed ratio (laspy+numpy time / cloudcull time): {peer[0] / ours[0]:.2f}x wall, "
              f"{peer[2] / ours[2]:.2f}x CPU")
        print(f"  peak memory ratio (cloudcull / laspy+numpy): {ours[1] / peer[1]:.2f}")


if __name__ == "__main__":
    main()
