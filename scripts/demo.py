#!/usr/bin/env python3
"""The main job on generated data: a small tiled scene with a GDAL-made tile
index, cut with a box, a cylinder and a frustum. Prints each ExtractionStats
and saves a top view per cut.

    python3 scripts/demo.py [OUTDIR]
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cloudcull  # noqa: E402
from make_demo_data import ORIGIN_X, ORIGIN_Y, make_demo_data  # noqa: E402
from plot_extraction import box_outline, circle_outline, frustum_outline, plot  # noqa: E402


def main(outdir: str = "demo_out") -> int:
    out = Path(outdir).resolve()
    out.mkdir(parents=True, exist_ok=True)
    index = make_demo_data(out / "scene")
    print(f"tile index: {index}")

    x0, y0 = ORIGIN_X, ORIGIN_Y
    frustum_args = (x0 + 80, y0 + 60, 300.0, 30.0, -35.0, 75.0, 5.0, 10.0, 380.0)
    cuts = [
        ("box", cloudcull.BoundingBox(x0 + 150, x0 + 420, y0 + 120, y0 + 300),
         box_outline(x0 + 150, y0 + 120, x0 + 420, y0 + 300), ".laz"),
        ("cylinder", cloudcull.Cylinder(x0 + 400, y0 + 200, 60.0),
         circle_outline(x0 + 400, y0 + 200, 60.0), ".las"),
        ("frustum", cloudcull.Frustum(*frustum_args), frustum_outline(*frustum_args[:2], *frustum_args[3:]), ".laz"),
    ]
    for name, geometry, outline, ext in cuts:
        result = out / f"{name}{ext}"
        stats = cloudcull.extract(str(index), str(result), geometry, verbose=True)
        print(f"{geometry!r}")
        print(f"  {stats}")
        print(f"  {stats!r}")
        png = out / f"{name}.png"
        plot(index, result, outline, png)
        print(f"  wrote {result.name} and {png.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:2]))
