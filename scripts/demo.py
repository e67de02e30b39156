"""The demo: shows the geometries at work until the full data set demo lands."""

import sys

import cloudcull


def main(outdir: str) -> None:
    box = cloudcull.BoundingBox(0, 100, 0, 50, min_z=0, max_z=30)
    cyl = cloudcull.Cylinder.from_diameter(50, 25, 20)
    fru = cloudcull.Frustum(0, 0, 10, 30, -10, 60, 10, 1, 200)
    for geometry in (box, cyl, fru):
        inside = sum(geometry.contains(x, y, 5) for x in range(0, 101, 5) for y in range(0, 51, 5))
        print(f"{geometry!r}: {inside} of 231 grid points inside")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "demo_out")
