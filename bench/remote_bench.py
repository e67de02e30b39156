#!/usr/bin/env python3
"""Cuts over HTTP: what extract() costs when the tiles are URLs, side by side
with its peers in one run, against the tests' own Range server on 127.0.0.1
with 0, 20 and 50 ms of latency added to every request.

Four 500 m tiles in a 2x2 grid, scan-line ordered like airborne data (as in
skip_bench.py), and a 25 m cylinder where the four meet:
  copc     COPC tiles (point format 7): extract() with an index whose
           locations are the tiles' URLs, against laspy's CopcReader.open(url)
           + query over the cylinder's bounds + a NumPy mask + laspy write;
  repeat   the same cut a second time in the same process: requests per tile
           and seconds of the second call, for both;
  laz7/las plain LAZ format 7 and LAS tiles: extract() over URLs, against
           downloading the tiles the cylinder touches (4 threads) and cutting
           the local copies with extract().
Each contender runs in a fresh subprocess (nothing remembered from an earlier
run), interleaved; medians of --repeat runs. Requests and bytes are the
server's counts for one run. Prints a markdown table.

    python bench/remote_bench.py [--points 2000000] [--repeat 3] [--quick]
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python" / "tests"))
sys.path.insert(0, str(HERE))

from range_server import RangeServer  # noqa: E402
from skip_bench import TILE, make_tiles  # noqa: E402

CYLINDER = (TILE, TILE, 25.0)
LATENCIES = (0.0, 0.02, 0.05)

# Every contender: the cut `calls` times; between two calls it waits for a
# line on stdin (the server's counts are read in between); one JSON line per call.
LOOP = """
for call in range(int(sys.argv[3])):
    if call:
        sys.stdin.readline()
    t = time.perf_counter()
    written = cut()
    print(json.dumps({"seconds": time.perf_counter() - t, "written": written}), flush=True)
"""

OURS = textwrap.dedent("""
    import json, sys, time, cloudcull
    index, out = sys.argv[1], sys.argv[2]
    cylinder = cloudcull.Cylinder(*map(float, sys.argv[4:7]))

    def cut():
        return cloudcull.extract(index, out, cylinder).points_written
    """) + LOOP

SELECT = textwrap.dedent("""
    import json, sqlite3, struct, sys, time
    index, out = sys.argv[1], sys.argv[2]
    cx, cy, r = map(float, sys.argv[4:7])

    def selected():
        db = sqlite3.connect(index)
        table = db.execute("select table_name from gpkg_contents where data_type='features'").fetchone()[0]
        col = db.execute("select column_name from gpkg_geometry_columns where table_name=?", (table,)).fetchone()[0]
        chosen = []
        for loc, blob in db.execute(f'select location, "{col}" from "{table}"'):
            a, b, c, d = struct.unpack_from("<4d", blob, 8)
            if b >= cx - r and cx + r >= a and d >= cy - r and cy + r >= c:
                chosen.append(loc)
        return db, table, chosen
    """)

LASPY_COPC = SELECT + textwrap.dedent("""
    import numpy as np, laspy

    def cut():
        parts, header = [], None
        for url in selected()[2]:
            with laspy.CopcReader.open(url) as reader:
                header = header or reader.header
                pts = reader.query(laspy.Bounds(mins=np.array([cx - r, cy - r]), maxs=np.array([cx + r, cy + r])))
            x, y = np.asarray(pts.x), np.asarray(pts.y)
            parts.append(pts[(x - cx) ** 2 + (y - cy) ** 2 <= r * r])
        pts = np.concatenate([p.array for p in parts])
        las = laspy.LasData(laspy.LasHeader(point_format=header.point_format, version=header.version))
        las.header.scales, las.header.offsets = header.scales, header.offsets
        las.points = laspy.ScaleAwarePointRecord(pts, header.point_format, header.scales, header.offsets)
        las.write(out, laz_backend=laspy.LazBackend.LazrsParallel)
        return len(pts)
    """) + LOOP

DOWNLOAD_THEN_CUT = SELECT + textwrap.dedent("""
    import os, shutil, tempfile, urllib.request, cloudcull
    from concurrent.futures import ThreadPoolExecutor

    def fetch(url, folder):
        path = os.path.join(folder, url.rsplit("/", 1)[1])
        with urllib.request.urlopen(url) as r, open(path, "wb") as f:
            shutil.copyfileobj(r, f, 1 << 20)
        return url, path

    def cut():
        with tempfile.TemporaryDirectory() as folder:
            local = os.path.join(folder, "index.gpkg")
            shutil.copyfile(index, local)
            _, _, urls = selected()
            with ThreadPoolExecutor(4) as pool:
                paths = list(pool.map(lambda u: fetch(u, folder), urls))
            db = sqlite3.connect(local)
            table = db.execute("select table_name from gpkg_contents where data_type='features'").fetchone()[0]
            # GDAL's triggers call its own SQL functions; the geometry stays as it is.
            for (trigger,) in db.execute("select name from sqlite_master where type = 'trigger'").fetchall():
                db.execute(f'drop trigger "{trigger}"')
            db.executemany(f'update "{table}" set location = ? where location = ?', [(p, u) for u, p in paths])
            db.commit()
            db.close()
            return cloudcull.extract(local, out, cloudcull.Cylinder(cx, cy, r)).points_written
    """) + LOOP


def run(server, code, index, out, calls=1):
    """One contender in a fresh process: per call, its result with the
    server's requests (in all and per file) and bytes for that call."""
    server.reset()
    child = subprocess.Popen([sys.executable, "-c", code, str(index), str(out), str(calls), *map(str, CYLINDER)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    results = []
    for call in range(calls):
        if call:
            server.reset()
            child.stdin.write("go\n")
            child.stdin.flush()
        line = child.stdout.readline()
        if not line:
            raise SystemExit(child.communicate()[1])
        result = json.loads(line)
        with server.lock:
            per_file = dict(server._requests)
        result.update(requests=server.requests(), bytes=server.bytes_sent(), per_file=per_file)
        results.append(result)
    child.communicate()
    if child.returncode:
        raise SystemExit(f"contender failed with {child.returncode}")
    return results


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def side_by_side(server, latency, contenders, repeat, calls=1):
    """contenders: name -> (code, index, out). Interleaved runs; per
    contender the results of each call's medians."""
    server.behave(None, latency=latency)
    runs = {name: [] for name in contenders}
    for _ in range(repeat):
        for name, (code, index, out) in contenders.items():
            runs[name].append(run(server, code, index, out, calls))
    server.behave(None)
    return runs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=2_000_000, help="points per tile")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="300 000 points per tile, two runs")
    a = ap.parse_args()
    if a.quick:
        a.points, a.repeat = 300_000, 2
    from conftest import write_gdal_index

    rows = []

    def row(case, latency, name, runs, call=0, peer=None):
        rs = [r[call] for r in runs]
        seconds = median_of(rs, "seconds")
        ratio = "" if peer is None else f"{peer / seconds:.2f}x" if name == "cloudcull" else ""
        per_tile = max(rs[0]["per_file"].values()) if rs[0]["per_file"] else 0
        rows.append(f"| {case} | {latency * 1000:.0f} ms | {name} | {seconds:.3f} | {ratio} | "
                    f"{rs[0]['requests']} | {per_tile} | {rs[0]['bytes'] / 1e6:.1f} | {rs[0]['written']} |")
        return seconds

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        t = time.perf_counter()
        made = {kind: make_tiles(root, kind, a.points)[1] for kind in ("copc", "laz7")}
        import laspy

        made["las"] = []
        for path in made["laz7"]:
            las = root / path.name.replace("laz7", "las").replace(".laz", ".las")
            laspy.read(str(path)).write(str(las))
            made["las"].append(las)
        print(f"4 tiles of {TILE:.0f} m x {a.points} points each (scan-line order), made in "
              f"{time.perf_counter() - t:.0f} s; a {CYLINDER[2]:g} m cylinder where they meet; "
              f"medians of {a.repeat} runs", flush=True)

        with RangeServer(root) as server:
            def index_of(kind):
                bounds = [(i % 2 * TILE, i // 2 * TILE, i % 2 * TILE + TILE, i // 2 * TILE + TILE) for i in range(4)]
                return write_gdal_index(root / f"{kind}-urls.gpkg",
                                        [(server.url(p.name), b) for p, b in zip(made[kind], bounds)])

            copc = index_of("copc")
            for latency in LATENCIES:
                runs = side_by_side(server, latency, {
                    "cloudcull": (OURS, copc, root / "o.laz"),
                    "laspy CopcReader": (LASPY_COPC, copc, root / "p.laz"),
                }, a.repeat)
                peer = row("COPC", latency, "laspy CopcReader", runs["laspy CopcReader"])
                row("COPC", latency, "cloudcull", runs["cloudcull"], peer=peer)
                print(f"  COPC at {latency * 1000:.0f} ms done", flush=True)
            runs = side_by_side(server, 0.02, {
                "cloudcull": (OURS, copc, root / "o.laz"),
                "laspy CopcReader": (LASPY_COPC, copc, root / "p.laz"),
            }, a.repeat, calls=2)
            peer = row("COPC, same cut again in one process", 0.02, "laspy CopcReader", runs["laspy CopcReader"], 1)
            row("COPC, same cut again in one process", 0.02, "cloudcull", runs["cloudcull"], 1, peer=peer)
            print("  repeat done", flush=True)
            for kind, title in [("laz7", "LAZ format 7"), ("las", "LAS format 7")]:
                index = index_of(kind)
                for latency in (0.0, 0.02):
                    runs = side_by_side(server, latency, {
                        "cloudcull": (OURS, index, root / "o.laz"),
                        "download, then cloudcull": (DOWNLOAD_THEN_CUT, index, root / "d.laz"),
                    }, a.repeat)
                    peer = row(title, latency, "download, then cloudcull", runs["download, then cloudcull"])
                    row(title, latency, "cloudcull", runs["cloudcull"], peer=peer)
                print(f"  {kind} done", flush=True)

    print()
    print("| tiles | latency | contender | seconds | speed-up | requests | most per tile | MB sent | points |")
    print("|---|---|---|---|---|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
