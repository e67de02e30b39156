"""Coordinates alone versus whole points of a layered LAZ chunk, side by side
in one run: layered_xyz_bench decodes the first chunk (50,000 points) of each
file below whole (decode), as X/Y only and as X/Y/Z (decode_xyz), on one
reused decoder, and reports the least CPU time of each.

Usage: python3 bench/layered_xyz_bench.py [--bench build/bench/bench/layered_xyz_bench] [--repeats 20]

Files, all written here by laspy with the lazrs backend:
  synthetic  format 7, airborne scan lines over smooth terrain: points in
             scan-line order, one GPS time per pulse, 1-3 returns in
             vegetation, intensity, class and colour following the ground;
  autzen     format 7, the real autzen_trim_7.las of the shared samples
             (skipped when ../shared is absent).
Ratios are decode_xyz time / decode time (below 1: the share of the whole
decode that the coordinates cost).
"""

import argparse
import subprocess
import tempfile
from pathlib import Path

import laspy
import numpy as np

ROOT = Path(__file__).resolve().parent.parent
AUTZEN = ROOT / ".." / "shared" / "data" / "las" / "pdal" / "autzen_trim_7.las"


def synthetic(path, n=100_000, seed=7):
    """Airborne-like format 7 points in scan-line order."""
    rng = np.random.default_rng(seed)
    per_line = 400  # pulses per scan line
    pulses = []
    count = 0
    pulse = 0
    while count < n:
        line, k = divmod(pulse, per_line)
        # Zig-zag scanner: across the swath and back, the lines 0.5 m apart.
        across = (k if line % 2 == 0 else per_line - 1 - k) / (per_line - 1)
        returns = 1 if rng.random() < 0.75 else int(rng.integers(2, 4))
        pulses.append((line, across, returns))
        count += returns
        pulse += 1
    xs, ys, zs, rn, nr, t, ang, inten, cls, rgb = ([] for _ in range(10))
    for p, (line, across, returns) in enumerate(pulses):
        x0 = 500_000.0 + 200.0 * across
        y0 = 4_000_000.0 + 0.5 * line + 0.02 * across
        ground = 100.0 + 8.0 * np.sin(x0 / 60.0) + 5.0 * np.cos(y0 / 45.0)
        canopy = max(0.0, 12.0 * np.sin(x0 / 23.0) * np.cos(y0 / 31.0))
        for r in range(1, returns + 1):
            xs.append(x0 + rng.normal(0, 0.03))
            ys.append(y0 + rng.normal(0, 0.03))
            h = canopy * (returns - r) / max(1, returns - 1) if returns > 1 else 0.0
            zs.append(ground + h + rng.normal(0, 0.02))
            rn.append(r)
            nr.append(returns)
            t.append(300_000.0 + p * 1e-5)
            ang.append(int((across - 0.5) * 2 * 20 / 0.006))
            veg = returns > 1 and r < returns
            inten.append(int(np.clip((900 if veg else 1600) + 300 * np.sin(x0 / 9.0) + rng.normal(0, 40),
                                     0, 65535)))
            cls.append(5 if veg else 2)
            shade = 90 + 40 * np.sin(x0 / 17.0) * np.cos(y0 / 13.0)
            rgb.append((int(256 * (shade + (10 if veg else 40))), int(256 * (shade + (60 if veg else 30))),
                        int(256 * (shade + 10))))
    header = laspy.LasHeader(point_format=7, version="1.4")
    header.scales = np.array([0.01, 0.01, 0.01])
    header.offsets = np.array([500_000.0, 4_000_000.0, 0.0])
    las = laspy.LasData(header)
    las.x, las.y, las.z = np.array(xs), np.array(ys), np.array(zs)
    las.return_number = np.array(rn, dtype=np.uint8)
    las.number_of_returns = np.array(nr, dtype=np.uint8)
    las.gps_time = np.array(t)
    las.scan_angle = np.array(ang, dtype=np.int16)
    las.intensity = np.array(inten, dtype=np.uint16)
    las.classification = np.array(cls, dtype=np.uint8)
    las.scan_direction_flag = np.array([line % 2 for line, _, r in pulses for _ in range(r)], dtype=np.uint8)
    las.point_source_id = np.full(len(xs), 12, dtype=np.uint16)
    c = np.array(rgb, dtype=np.uint16)
    las.red, las.green, las.blue = c[:, 0], c[:, 1], c[:, 2]
    las.write(str(path), do_compress=True, laz_backend=laspy.LazBackend.Lazrs)


def recompress(src, path):
    las = laspy.read(str(src))
    las.write(str(path), do_compress=True, laz_backend=laspy.LazBackend.Lazrs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=str(ROOT / "build/bench/bench/layered_xyz_bench"))
    ap.add_argument("--repeats", type=int, default=20)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        files = [("synthetic", Path(tmp) / "synthetic.laz")]
        synthetic(files[0][1])
        if AUTZEN.exists():
            files.append(("autzen", Path(tmp) / "autzen7.laz"))
            recompress(AUTZEN, files[1][1])
        print(f"{'file':<10} {'points':>7} {'chunk B':>8} {'XY B':>7} {'Z B':>7} {'decode ms':>10} "
              f"{'XY ms':>7} {'XYZ ms':>7} {'XY/decode':>10} {'XYZ/decode':>11}")
        for name, path in files:
            out = subprocess.run([args.bench, str(path), str(args.repeats)], check=True, capture_output=True,
                                 text=True).stdout
            r = dict(kv.split("=") for kv in out.split())
            whole, xy, xyz = float(r["decode_s"]), float(r["xy_s"]), float(r["xyz_s"])
            print(f"{name:<10} {r['points']:>7} {r['chunk_bytes']:>8} {r['xy_layer_bytes']:>7} "
                  f"{r['z_layer_bytes']:>7} {1e3 * whole:>10.3f} {1e3 * xy:>7.3f} {1e3 * xyz:>7.3f} "
                  f"{xy / whole:>10.3f} {xyz / whole:>11.3f}")


if __name__ == "__main__":
    main()
