#!/usr/bin/env python3
"""Top view of an extraction: tile footprints, the geometry's footprint and the
extracted points coloured by height.

    from plot_extraction import plot, circle_outline
    plot("demo/tiles.gpkg", "cut.laz", circle_outline(500300, 5400200, 80), "cut.png")

or from the shell:

    python3 scripts/plot_extraction.py demo/tiles.gpkg cut.laz cut.png --cylinder 500300 5400200 80
"""

from __future__ import annotations

import argparse
import math
import struct
import sys
from pathlib import Path
from typing import Iterable, Sequence

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)
import numpy as np  # noqa: E402

Ring = Sequence[tuple[float, float]]


# --- geometry footprints -----------------------------------------------------

def box_outline(min_x: float, min_y: float, max_x: float, max_y: float) -> list[Ring]:
    return [[(min_x, min_y), (max_x, min_y), (max_x, max_y), (min_x, max_y), (min_x, min_y)]]


def circle_outline(center_x: float, center_y: float, radius: float,
                   segments: int = 180) -> list[Ring]:
    a = np.linspace(0.0, 2.0 * math.pi, segments + 1)
    return [list(zip(center_x + radius * np.sin(a), center_y + radius * np.cos(a)))]


def azimuth_arc(phi1: float, phi2: float) -> tuple[float, float]:
    """The accepted azimuth arc in degrees as (start, length), running clockwise:
    the shorter arc between the two azimuths (when they are opposite, the one
    not through north), or the full circle for spans of at most 0.1 or at
    least 359.9 degrees."""
    span = abs(phi2 - phi1)
    if span >= 359.9 or span <= 0.1:
        return 0.0, 360.0
    a, b = phi1 % 360.0, phi2 % 360.0
    lo, hi = min(a, b), max(a, b)
    d = hi - lo
    return (lo, d) if 360.0 - d >= d else (hi, 360.0 - d)


def frustum_outline(origin_x: float, origin_y: float, phi1: float, theta1: float,
                    phi2: float, theta2: float, min_distance: float, max_distance: float,
                    segments: int = 180) -> list[Ring]:
    """Horizontal footprint of a frustum (angles in degrees): an annular sector."""
    t_lo = max(min(theta1, theta2), -90.0)
    t_hi = min(max(theta1, theta2), 90.0)
    cos_ends = (math.cos(math.radians(t_lo)), math.cos(math.radians(t_hi)))
    outer = max_distance * (1.0 if t_lo <= 0.0 <= t_hi else max(cos_ends))
    inner = min_distance * max(min(cos_ends), 0.0)
    start, length = azimuth_arc(phi1, phi2)
    a = np.radians(start + np.linspace(0.0, length, segments + 1))

    def arc(r: float) -> list[tuple[float, float]]:
        return list(zip(origin_x + r * np.sin(a), origin_y + r * np.cos(a)))

    if length >= 360.0:
        return [arc(outer)] + ([arc(inner)] if inner > 0 else [])
    inside = arc(inner)[::-1] if inner > 0 else [(origin_x, origin_y)]
    ring = arc(outer) + inside
    return [ring + ring[:1]]


def _outline_rings(outline) -> list[Ring]:
    """Accepts one ring, a list of rings, or an object shaped like the
    module's BoundingBox (min_x..max_y) or Cylinder (center_x, center_y, radius)."""
    if all(hasattr(outline, k) for k in ("min_x", "min_y", "max_x", "max_y")):
        return box_outline(outline.min_x, outline.min_y, outline.max_x, outline.max_y)
    if all(hasattr(outline, k) for k in ("center_x", "center_y", "radius")):
        return circle_outline(outline.center_x, outline.center_y, outline.radius)
    outline = list(outline)
    if outline and isinstance(outline[0][0], (int, float, np.floating)):
        return [outline]
    return outline


# --- the tile index ------------------------------------------------------------

def _wkb_rings(wkb: bytes) -> list[list[tuple[float, float]]]:
    """Exterior and interior rings of a WKB (ISO or EWKB-style Z/M) polygon or
    multipolygon."""
    rings: list[list[tuple[float, float]]] = []

    def read(at: int) -> int:
        order = "<" if wkb[at] == 1 else ">"
        (code,) = struct.unpack_from(order + "I", wkb, at + 1)
        at += 5
        dims = 2
        if code & 0x80000000 or code & 0x40000000:  # EWKB Z / M flags
            dims += bool(code & 0x80000000) + bool(code & 0x40000000)
            code &= 0xFFFF
        elif code >= 1000:
            dims += {1: 1, 2: 1, 3: 2}[code // 1000]
            code %= 1000
        if code == 3:
            (n_rings,) = struct.unpack_from(order + "I", wkb, at)
            at += 4
            for _ in range(n_rings):
                (n,) = struct.unpack_from(order + "I", wkb, at)
                at += 4
                xy = np.frombuffer(wkb, dtype=order + "f8", count=n * dims, offset=at)
                rings.append([(float(x), float(y)) for x, y in xy.reshape(n, dims)[:, :2]])
                at += 8 * n * dims
        elif code == 6:
            (n_parts,) = struct.unpack_from(order + "I", wkb, at)
            at += 4
            for _ in range(n_parts):
                at = read(at)
        else:
            raise ValueError(f"tile footprint is not a polygon (WKB type {code})")
        return at

    read(0)
    return rings


def read_tile_index(tiles_gpkg: str | Path) -> list[tuple[str, list[list[tuple[float, float]]]]]:
    """(location, footprint rings) of every tile of the index's first layer."""
    import pyogrio.raw

    meta, _, geometry, fields = pyogrio.raw.read(str(tiles_gpkg))
    locations = fields[list(meta["fields"]).index("location")]
    return [(str(loc), _wkb_rings(bytes(g))) for loc, g in zip(locations, geometry)
            if g is not None]


# --- the plot --------------------------------------------------------------------

def plot(tiles_gpkg: str | Path, output_las: str | Path, geometry_outline, png: str | Path,
         *, title: str | None = None, max_points: int = 300_000) -> None:
    """Writes a top-view PNG of the tile footprints, the geometry's footprint
    (`geometry_outline`: a ring of (x, y) vertices, a list of rings, or a
    BoundingBox- or Cylinder-shaped object) and the points of `output_las`
    (LAS or LAZ) coloured by height. A missing output file (no point was
    kept) gives a plot without points."""
    import laspy

    fig, ax = plt.subplots(figsize=(10, 7.5), dpi=110)
    for location, rings in read_tile_index(tiles_gpkg):
        for ring in rings:
            xs, ys = zip(*ring)
            ax.plot(xs, ys, color="0.45", linewidth=0.9, zorder=1)
        xs, ys = zip(*rings[0])
        ax.text((min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2, Path(location).name,
                ha="center", va="center", fontsize=7, color="0.25", zorder=4,
                bbox={"boxstyle": "round", "facecolor": "white", "alpha": 0.6, "linewidth": 0})

    count = 0
    output_las = Path(output_las)
    if output_las.exists():
        las = laspy.read(str(output_las))
        x, y, z = np.asarray(las.x), np.asarray(las.y), np.asarray(las.z)
        count = len(x)
        if count > max_points:
            step = math.ceil(count / max_points)
            x, y, z = x[::step], y[::step], z[::step]
        order = np.argsort(z, kind="stable")  # high points drawn last, on top
        dots = ax.scatter(x[order], y[order], c=z[order], s=0.6, cmap="viridis",
                          linewidths=0, rasterized=True, zorder=2)
        fig.colorbar(dots, ax=ax, shrink=0.8, label="height (m)")

    for i, ring in enumerate(_outline_rings(geometry_outline)):
        xs, ys = zip(*ring)
        ax.plot(xs, ys, color="crimson", linewidth=1.6, zorder=3,
                label="geometry footprint" if i == 0 else None)

    ax.set_aspect("equal")
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.tick_params(labelsize=7)
    ax.set_xlabel("x (east)")
    ax.set_ylabel("y (north)")
    ax.legend(loc="upper right", fontsize=8)
    ax.set_title(title or f"{output_las.name}: {count} points"
                 + ("" if output_las.exists() else " (no output file)"))
    fig.tight_layout()
    fig.savefig(str(png))
    plt.close(fig)


def main(argv: Iterable[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Top view of an extraction as a PNG.")
    parser.add_argument("tiles_gpkg")
    parser.add_argument("output_las")
    parser.add_argument("png")
    shape = parser.add_mutually_exclusive_group(required=True)
    shape.add_argument("--box", nargs=4, type=float, metavar=("MIN_X", "MIN_Y", "MAX_X", "MAX_Y"))
    shape.add_argument("--cylinder", nargs=3, type=float, metavar=("CX", "CY", "RADIUS"))
    shape.add_argument("--frustum", nargs=8, type=float,
                       metavar=("OX", "OY", "PHI1", "THETA1", "PHI2", "THETA2", "MIN_D", "MAX_D"))
    args = parser.parse_args(None if argv is None else list(argv))
    if args.box:
        outline = box_outline(*args.box)
    elif args.cylinder:
        outline = circle_outline(*args.cylinder)
    else:
        outline = frustum_outline(*args.frustum)
    plot(args.tiles_gpkg, args.output_las, outline, args.png)
    return 0


if __name__ == "__main__":
    sys.exit(main())
