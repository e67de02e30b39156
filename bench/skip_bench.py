"""Small jobs over big tiles: what extract() leaves unread, side by side with
its peers in one run.

Four 500 m tiles in a 2x2 grid, scan-line ordered like airborne data over
smooth terrain, with correlated attributes:
  copc     COPC tiles (point format 7): a 25 m cylinder where the four meet,
           extract() against laspy's CopcReader.query over the cylinder's
           bounds + a NumPy mask + laspy write;
  laz7     plain LAZ format 7, the same cylinder, first call in a fresh
           process, against laspy decoding whole tiles (LazrsParallel);
  repeat   plain LAZ format 1, 100 cylinders of 10 m at random places in one
           process: calls 2-100 with the chunk bounds remembered, against the
           same calls with every tile's modification time bumped before each
           call (a new file identity: nothing remembered is used);
  box      a box over everything (LAZ format 1 and 7), against the build given
           by --baseline (the module before these optimisations), if any.
Each contender runs in its own subprocess, interleaved, medians of --repeat.

    python bench/skip_bench.py [--points 1000000] [--repeat 3] [--baseline build/base/python]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python" / "tests"))

TILE = 500.0
CYLINDER = (TILE, TILE, 25.0)

OURS_ONE = textwrap.dedent(
    """
    import json, sys, time, cloudcull
    index, out, kind = sys.argv[1], sys.argv[2], sys.argv[3]
    a = list(map(float, sys.argv[4:]))
    g = cloudcull.Cylinder(*a) if kind == "cylinder" else cloudcull.BoundingBox(*a)
    t = time.perf_counter()
    s = cloudcull.extract(index, out, g)
    print(json.dumps({"seconds": time.perf_counter() - t, "written": s.points_written}))
    """
)

PEER_PROLOGUE = """
import json, sqlite3, struct, sys, time
import numpy as np, laspy
index, out = sys.argv[1], sys.argv[2]
cx, cy, r = map(float, sys.argv[4:7])
t = time.perf_counter()
db = sqlite3.connect(index)
table = db.execute("select table_name from gpkg_contents where data_type='features'").fetchone()[0]
col = db.execute("select column_name from gpkg_geometry_columns where table_name=?", (table,)).fetchone()[0]
paths = []
for loc, blob in db.execute(f'select location, "{col}" from "{table}"'):
    a, b, c, d = struct.unpack_from("<4d", blob, 8)
    if b >= cx - r and cx + r >= a and d >= cy - r and cy + r >= c:
        paths.append(loc)
"""

PEER_EPILOGUE = """
pts = np.concatenate([p.array for p in parts])
outlas = laspy.LasData(laspy.LasHeader(point_format=header.point_format, version=header.version))
outlas.header.scales, outlas.header.offsets = header.scales, header.offsets
outlas.points = laspy.ScaleAwarePointRecord(pts, header.point_format, header.scales, header.offsets)
outlas.write(out, laz_backend=laspy.LazBackend.LazrsParallel)
print(json.dumps({"seconds": time.perf_counter() - t, "written": len(pts)}))
"""

PEER_COPC = PEER_PROLOGUE + """
parts, header = [], None
for p in paths:
    with laspy.CopcReader.open(p) as reader:
        header = header or reader.header
        pts = reader.query(laspy.Bounds(mins=np.array([cx - r, cy - r]), maxs=np.array([cx + r, cy + r])))
    x, y = np.asarray(pts.x), np.asarray(pts.y)
    parts.append(pts[(x - cx) ** 2 + (y - cy) ** 2 <= r * r])
""" + PEER_EPILOGUE

PEER_WHOLE = PEER_PROLOGUE + """
parts, header = [], None
for p in paths:
    las = laspy.read(p, laz_backend=laspy.LazBackend.LazrsParallel)
    header = header or las.header
    x, y = np.asarray(las.x), np.asarray(las.y)
    parts.append(las.points[(x - cx) ** 2 + (y - cy) ** 2 <= r * r])
""" + PEER_EPILOGUE

OURS_REPEAT = textwrap.dedent(
    """
    import json, os, sys, time, cloudcull
    import numpy as np
    index, out, bump = sys.argv[1], sys.argv[2], sys.argv[3] == "bump"
    tiles, span = sys.argv[4].split(","), float(sys.argv[5])
    rng = np.random.default_rng(7)
    centres = rng.uniform(10, span - 10, (100, 2))
    times, written = [], 0
    for i, (x, y) in enumerate(centres):
        if bump:
            for p in tiles:
                st = os.stat(p)
                os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
        t = time.perf_counter()
        written += cloudcull.extract(index, out, cloudcull.Cylinder(x, y, 10.0)).points_written
        times.append(time.perf_counter() - t)
    print(json.dumps({"first": times[0], "seconds": sum(times[1:]), "written": written}))
    """
)


def scan_lines(x0, y0, n, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    per_line = 2000
    lines = n // per_line
    t = np.arange(lines * per_line)
    line, k = t // per_line, t % per_line
    s = np.where(line % 2 == 0, k, per_line - 1 - k) / per_line
    x = x0 + s * TILE + rng.normal(0, 0.05, t.size)
    y = y0 + (line + 0.2 * s) * TILE / lines
    z = 200 + 15 * np.sin(x / 83.0) + 11 * np.cos(y / 61.0) + np.abs(rng.normal(0, 4, t.size))
    xyz = np.column_stack([np.clip(x, x0, x0 + TILE), np.clip(y, y0, y0 + TILE), z])
    return xyz, line


def fill(las, line):
    import numpy as np

    n = len(las.points)
    las.intensity = (1000 + 300 * np.sin(np.arange(n) / 50.0)).astype(np.uint16)
    las.return_number = np.ones(n, np.uint8)
    las.number_of_returns = np.ones(n, np.uint8)
    las.classification = np.where(np.asarray(las.z) < 205, 2, 1).astype(np.uint8)
    las.point_source_id = (line // 100 % 5 + 1).astype(np.uint16)
    las.gps_time = 3e8 + np.arange(n) * 2e-5
    if "red" in las.point_format.dimension_names:
        las.red = (np.asarray(las.z) * 200).astype(np.uint16)
        las.green = las.red // 2
        las.blue = las.red // 3


def make_tiles(root, kind, points):
    import laspy
    import numpy as np
    from conftest import write_gdal_index
    from copc_writer import write_copc

    entries = []
    for i, (ix, iy) in enumerate([(0, 0), (1, 0), (0, 1), (1, 1)]):
        x0, y0 = ix * TILE, iy * TILE
        xyz, line = scan_lines(x0, y0, points, seed=i)
        if kind == "copc":
            path = root / f"{kind}_{ix}_{iy}.copc.laz"
            # The writer sorts by node; the attributes follow the points.
            write_copc(path, xyz, 7, depth=4, seed=i, deep=0.75,
                       fill=lambda las, rng: fill(las, np.arange(len(las.points)) // 2000))
        else:
            fmt = 7 if kind == "laz7" else 1
            path = root / f"{kind}_{ix}_{iy}.laz"
            header = laspy.LasHeader(point_format=fmt, version="1.4" if fmt == 7 else "1.2")
            header.scales = [0.01] * 3
            header.offsets = [0.0, 0.0, 0.0]
            las = laspy.LasData(header)
            las.x, las.y, las.z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
            fill(las, line)
            las.write(str(path), laz_backend=laspy.LazBackend.LazrsParallel)
        entries.append((path, (x0, y0, x0 + TILE, y0 + TILE)))
    return write_gdal_index(root / f"{kind}.gpkg", entries), [p for p, _ in entries]


def run(code, *args, pythonpath=None):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    res = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env)
    if res.returncode != 0:
        raise SystemExit(res.stderr)
    return json.loads(res.stdout)


def versus(title, contenders, repeat):
    """contenders: name -> callable giving one run's result; prints medians and
    the ratio of the others' time to the first's."""
    runs = {name: [] for name in contenders}
    for _ in range(repeat):
        for name, call in contenders.items():
            runs[name].append(call())
    print(title)
    medians = {}
    for name, rs in runs.items():
        medians[name] = statistics.median(r["seconds"] for r in rs)
        print(f"  {name:28s} median {medians[name]:8.3f} s   written {rs[0]['written']}")
    first = next(iter(medians))
    for name in list(medians)[1:]:
        print(f"  ratio {name} / {first}: {medians[name] / medians[first]:.2f}x")
    return runs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--baseline", help="PYTHONPATH of the module to compare the box run against")
    ap.add_argument("--only", nargs="*", default=["copc", "laz7", "repeat", "box"])
    a = ap.parse_args()
    cyl = ("cylinder", *CYLINDER)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        made = {}

        def tiles(kind):
            if kind not in made:
                made[kind] = make_tiles(root, kind, a.points)
            return made[kind]

        print(f"4 tiles of {TILE:.0f} m x {a.points} points each, scan-line order")
        if "copc" in a.only:
            index, _ = tiles("copc")
            versus("COPC format 7, 25 m cylinder where the tiles meet", {
                "cloudcull extract": lambda: run(OURS_ONE, index, root / "o.laz", *cyl),
                "laspy CopcReader.query": lambda: run(PEER_COPC, index, root / "p.laz", *cyl),
            }, a.repeat)
        if "laz7" in a.only:
            index, _ = tiles("laz7")
            versus("plain LAZ format 7, the same cylinder, first call", {
                "cloudcull extract": lambda: run(OURS_ONE, index, root / "o.laz", *cyl),
                "laspy whole tiles": lambda: run(PEER_WHOLE, index, root / "p.laz", *cyl),
            }, a.repeat)
        if "repeat" in a.only:
            index, paths = tiles("laz1")
            names = ",".join(map(str, paths))
            runs = versus("plain LAZ format 1, 100 cylinders of 10 m in one process: calls 2-100", {
                "cloudcull, bounds kept": lambda: run(OURS_REPEAT, index, root / "o.laz", "keep", names, 2 * TILE),
                "cloudcull, identity bumped": lambda: run(OURS_REPEAT, index, root / "o.laz", "bump", names,
                                                          2 * TILE),
            }, a.repeat)
            for name, rs in runs.items():
                print(f"  {name}: first call median {statistics.median(r['first'] for r in rs):.3f} s")
        if "box" in a.only:
            for kind in ["laz1", "laz7"]:
                index, _ = tiles(kind)
                box = ("box", -1, 2 * TILE + 1, -1, 2 * TILE + 1)
                contenders = {"cloudcull extract": lambda: run(OURS_ONE, index, root / "o.laz", *box)}
                if a.baseline:
                    contenders["baseline extract"] = lambda: run(OURS_ONE, index, root / "b.laz", *box,
                                                                 pythonpath=a.baseline)
                versus(f"{kind}: a box over everything", contenders, a.repeat)


if __name__ == "__main__":
    main()
