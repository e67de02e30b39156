#!/usr/bin/env python3
"""Write a small, realistic tiled laser scan and its GeoPackage tile index.

    python3 scripts/make_demo_data.py OUTDIR

The scene is a 600 m x 400 m patch in ETRS89 / UTM zone 32N: rolling ground, a
pond, three buildings (one across a tile edge) and 140 trees, scanned
from three overlapping north-south flight strips. It is cut into six 200 m
tiles written with laspy, mixing LAS and LAZ, LAS 1.2, 1.3 and 1.4, point data
formats 3 and 7 (both carry GPS time and RGB and nothing else, so any tiles can
be extracted together) and two coordinate scales. The tile index
OUTDIR/tiles.gpkg is written by GDAL (through pyogrio) the way users build
one: a polygon layer with one footprint per tile and a `location` text field
holding the tile's absolute path.

Given the same OUTDIR, every run writes the same bytes.
"""

from __future__ import annotations

import argparse
import datetime
import sqlite3
import struct
import sys
from dataclasses import dataclass
from pathlib import Path

import laspy
import numpy as np
import pyogrio
import pyogrio.raw

ORIGIN_X = 500_000.0  # south-west corner of the scene
ORIGIN_Y = 5_400_000.0
TILE_SIZE = 200.0
TILES_X, TILES_Y = 3, 2
EPSG = 25832
SEED = 20240517
PULSE_DENSITY = 0.75  # pulses per square metre
FLIGHT_HEIGHT = 1000.0
STRIP_CENTRES = (100.0, 300.0, 500.0)  # local x of the three flight lines
SWATH_HALF_WIDTH = 130.0
GPS_EPOCH = 3.3e8  # adjusted standard GPS time of the first strip
CREATION_DATE = datetime.date(2024, 5, 17)

# ASPRS classes
UNCLASSIFIED, GROUND, LOW_VEG, MEDIUM_VEG, HIGH_VEG, BUILDING, LOW_NOISE, WATER = (
    1, 2, 3, 4, 5, 6, 7, 9)


@dataclass(frozen=True)
class TileSpec:
    """How one tile is stored: the mix exercises every reader path."""
    column: int
    row: int
    suffix: str
    version: str
    point_format: int
    scale: float


TILE_SPECS = (
    TileSpec(0, 0, "las", "1.2", 3, 0.01),
    TileSpec(1, 0, "laz", "1.2", 3, 0.01),
    TileSpec(2, 0, "laz", "1.4", 7, 0.001),
    TileSpec(0, 1, "las", "1.4", 7, 0.01),
    TileSpec(1, 1, "laz", "1.3", 3, 0.001),
    TileSpec(2, 1, "las", "1.2", 3, 0.01),
)


@dataclass(frozen=True)
class Building:
    cx: float
    cy: float
    half_w: float  # along x
    half_d: float  # along y
    eave: float  # height of the walls above the ground at the centre
    ridge: float  # extra height of a gable ridge running along x (0: flat roof)
    colour: tuple[int, int, int]


BUILDINGS = (
    Building(150.0, 120.0, 15.0, 9.0, 6.5, 3.5, (160, 70, 55)),
    Building(420.0, 270.0, 20.0, 12.5, 8.0, 4.5, (120, 118, 125)),
    Building(205.0, 300.0, 12.0, 8.0, 7.0, 0.0, (95, 95, 100)),  # across x = 200
)
POND = (480.0, 90.0, 35.0, 20.0)  # centre and semi-axes


def ground_height(u: np.ndarray, v: np.ndarray) -> np.ndarray:
    """Rolling terrain around 250 m, in local coordinates."""
    return (250.0 + 8.0 * np.sin(u / 90.0) + 5.0 * np.cos(v / 70.0)
            + 2.5 * np.sin((u + 2.0 * v) / 45.0) + 0.8 * np.cos(u / 13.0) * np.sin(v / 17.0))


def in_pond(u: np.ndarray, v: np.ndarray) -> np.ndarray:
    cx, cy, a, b = POND
    return ((u - cx) / a) ** 2 + ((v - cy) / b) ** 2 <= 1.0


def building_mask(b: Building, u: np.ndarray, v: np.ndarray) -> np.ndarray:
    return (np.abs(u - b.cx) <= b.half_w) & (np.abs(v - b.cy) <= b.half_d)


def roof_height(b: Building, u: np.ndarray, v: np.ndarray) -> np.ndarray:
    base = ground_height(np.array(b.cx), np.array(b.cy)) + b.eave
    return base + b.ridge * (1.0 - np.abs(v - b.cy) / b.half_d)


def place_trees(rng: np.random.Generator, count: int) -> np.ndarray:
    """Rows of (u, v, crown radius, height), clear of buildings and the pond."""
    trees = []
    while len(trees) < count:
        u, v = rng.uniform(5, 595), rng.uniform(5, 395)
        radius, height = rng.uniform(2.5, 6.5), rng.uniform(10.0, 26.0)
        uu, vv = np.array([u]), np.array([v])
        clear = not in_pond(uu, vv)[0] and all(
            abs(u - b.cx) > b.half_w + radius + 2 or abs(v - b.cy) > b.half_d + radius + 2
            for b in BUILDINGS)
        if clear:
            trees.append((u, v, radius, height))
    return np.array(trees)


class Points:
    """Column arrays being collected for the whole scene."""

    def __init__(self) -> None:
        self.cols: dict[str, list[np.ndarray]] = {}

    def add(self, **cols: np.ndarray) -> None:
        n = len(cols["u"])
        for name, values in cols.items():
            assert len(values) == n, name
            self.cols.setdefault(name, []).append(np.asarray(values))

    def done(self) -> dict[str, np.ndarray]:
        return {name: np.concatenate(parts) for name, parts in self.cols.items()}


def colour(rng: np.random.Generator, rgb: tuple[int, int, int], n: int) -> np.ndarray:
    """16-bit colours around an 8-bit base colour."""
    base = np.array(rgb, dtype=float)
    jitter = rng.normal(0.0, 9.0, size=(n, 3))
    return (np.clip(base + jitter, 0, 255) * 257).astype(np.uint16)


def make_scene(rng: np.random.Generator) -> dict[str, np.ndarray]:
    width, depth = TILE_SIZE * TILES_X, TILE_SIZE * TILES_Y
    n = int(width * depth * PULSE_DENSITY)
    u = rng.uniform(0, width, n)
    v = rng.uniform(0, depth, n)
    g = ground_height(u, v)
    taken = np.zeros(n, dtype=bool)
    pts = Points()

    # Buildings: one roof return per pulse; a few wall hits along the edges.
    for b in BUILDINGS:
        m = building_mask(b, u, v) & ~taken
        taken |= m
        k = int(m.sum())
        pts.add(u=u[m], v=v[m], z=roof_height(b, u[m], v[m]) + rng.normal(0, 0.03, k),
                cls=np.full(k, BUILDING), ret=np.ones(k), nret=np.ones(k),
                intensity=rng.normal(1300, 180, k), rgb=colour(rng, b.colour, k))
        walls = 160
        side = rng.integers(0, 4, walls)
        t = rng.uniform(-1, 1, walls)
        wu = np.where(side < 2, b.cx + t * b.half_w, b.cx + np.where(side == 2, -1, 1) * b.half_w)
        wv = np.where(side < 2, b.cy + np.where(side == 0, -1, 1) * b.half_d, b.cy + t * b.half_d)
        wz = ground_height(wu, wv) + rng.uniform(0.3, 1.0, walls) * b.eave
        pts.add(u=wu, v=wv, z=wz, cls=np.full(walls, UNCLASSIFIED), ret=np.ones(walls),
                nret=np.ones(walls), intensity=rng.normal(700, 120, walls),
                rgb=colour(rng, (200, 195, 185), walls))

    # Pond: a flat surface at the lowest bank height; most pulses are lost.
    m = in_pond(u, v) & ~taken
    taken |= m
    keep = m & (rng.random(n) < 0.35)
    k = int(keep.sum())
    level = float(g[m].min())
    pts.add(u=u[keep], v=v[keep], z=level + rng.normal(0, 0.02, k), cls=np.full(k, WATER),
            ret=np.ones(k), nret=np.ones(k), intensity=rng.normal(45, 12, k),
            rgb=colour(rng, (45, 62, 88), k))

    # Trees: ellipsoidal crowns; each pulse yields one to four returns, the
    # last often on the ground beneath.
    for tu, tv, radius, height in place_trees(rng, 140):
        d = np.hypot(u - tu, v - tv)
        m = (d < radius) & ~taken
        taken |= m
        k = int(m.sum())
        if k == 0:
            continue
        gm, dm = g[m], d[m]
        crown_base = 0.35 * height
        top = gm + crown_base + (height - crown_base) * np.sqrt(1 - (dm / radius) ** 2)
        nret = rng.choice([1, 2, 3, 4], size=k, p=[0.2, 0.3, 0.3, 0.2])
        for r in range(1, 5):
            sel = nret >= r
            j = int(sel.sum())
            if j == 0:
                continue
            last = sel & (nret == r) & (r > 1)
            frac = np.where(r == 1, rng.uniform(0.0, 0.08, k), rng.uniform(0.15, 0.95, k))
            z = top - frac * (top - gm)
            on_ground = last & (rng.random(k) < 0.7)
            z = np.where(on_ground, gm + rng.normal(0, 0.04, k), z)[sel]
            above = z - gm[sel]
            cls = np.select([above < 0.3, above < 2.0, above < 5.0],
                            [GROUND, LOW_VEG, MEDIUM_VEG], HIGH_VEG)
            leafy = colour(rng, (52, 96, 40), j)
            soil = colour(rng, (112, 98, 70), j)
            pts.add(u=u[m][sel], v=v[m][sel], z=z, cls=cls, ret=np.full(j, r), nret=nret[sel],
                    intensity=np.where(cls == GROUND, rng.normal(420, 80, j),
                                       rng.normal(260 - 40 * r, 60, j)),
                    rgb=np.where((cls == GROUND)[:, None], soil, leafy))

    # Open ground: mostly class 2, some grass left unclassified.
    m = ~taken
    k = int(m.sum())
    grass = rng.random(k) < 0.03
    tint = 0.5 + 0.5 * np.sin(u[m] / 37.0) * np.cos(v[m] / 29.0)
    rgb = colour(rng, (96, 118, 62), k)
    rgb[:, 0] = np.clip(rgb[:, 0] + tint * 20 * 257, 0, 65535).astype(np.uint16)
    pts.add(u=u[m], v=v[m], z=g[m] + rng.normal(0, 0.03, k) + grass * rng.uniform(0.05, 0.4, k),
            cls=np.where(grass, UNCLASSIFIED, GROUND), ret=np.ones(k), nret=np.ones(k),
            intensity=rng.normal(520, 110, k), rgb=rgb)

    # A few low noise returns (multipath), well below the ground.
    k = 40
    nu, nv = rng.uniform(0, width, k), rng.uniform(0, depth, k)
    pts.add(u=nu, v=nv, z=ground_height(nu, nv) - rng.uniform(5, 30, k),
            cls=np.full(k, LOW_NOISE), ret=np.ones(k), nret=np.ones(k),
            intensity=rng.normal(30, 10, k), rgb=colour(rng, (0, 0, 0), k))

    scene = pts.done()
    add_flight_attributes(rng, scene)
    return scene


def add_flight_attributes(rng: np.random.Generator, s: dict[str, np.ndarray]) -> None:
    """Flight strip, GPS time, scan angle and scan flags from the strip layout."""
    u, v = s["u"], s["v"]
    centres = np.array(STRIP_CENTRES)
    # Swaths are 260 m wide, so neighbouring strips overlap by 60 m; a point
    # there comes from either strip.
    covering = np.abs(u[:, None] - centres[None, :]) <= SWATH_HALF_WIDTH
    pick = rng.random((len(u), len(centres))) * covering
    strip = np.argmax(pick, axis=1)
    offset = u - centres[strip]
    northbound = strip % 2 == 0
    along = np.where(northbound, v, TILE_SIZE * TILES_Y - v)
    s["gps_time"] = GPS_EPOCH + strip * 420.0 + along / 62.0 + rng.uniform(0, 1e-4, len(u))
    s["point_source_id"] = (101 + strip).astype(np.uint16)
    s["scan_angle"] = np.degrees(np.arctan2(offset, FLIGHT_HEIGHT))
    s["scan_direction"] = (rng.random(len(u)) < 0.5).astype(np.uint8)
    s["edge"] = (np.abs(offset) > SWATH_HALF_WIDTH - 2.0).astype(np.uint8)
    s["overlap"] = (np.abs(offset) > 100.0).astype(np.uint8)


def geokey_vlr() -> laspy.VLR:
    """GeoTIFF keys: projected, pixel-is-area, EPSG code, metres."""
    keys = [(1024, 0, 1, 1), (1025, 0, 1, 1), (3072, 0, 1, EPSG), (3076, 0, 1, 9001)]
    data = struct.pack("<4H", 1, 1, 0, len(keys))
    data += b"".join(struct.pack("<4H", *key) for key in keys)
    return laspy.VLR(user_id="LASF_Projection", record_id=34735,
                     description="GeoKeyDirectoryTag", record_data=data)


def write_tile(spec: TileSpec, s: dict[str, np.ndarray], path: Path, wkt: str) -> int:
    x0 = spec.column * TILE_SIZE
    y0 = spec.row * TILE_SIZE
    m = ((s["u"] >= x0) & (s["u"] < x0 + TILE_SIZE) & (s["v"] >= y0)
         & (s["v"] < y0 + TILE_SIZE))
    order = np.argsort(s["gps_time"][m], kind="stable")
    t = {name: values[m][order] for name, values in s.items()}

    header = laspy.LasHeader(point_format=spec.point_format, version=spec.version)
    header.offsets = [ORIGIN_X + x0, ORIGIN_Y + y0, 0.0]
    header.scales = [spec.scale, spec.scale, spec.scale]
    header.creation_date = CREATION_DATE
    header.system_identifier = "cloudcull demo scanner"
    header.generating_software = "cloudcull make_demo_data"
    header.global_encoding.gps_time_type = laspy.header.GpsTimeType.STANDARD
    if spec.point_format >= 6:
        header.global_encoding.wkt = True
        header.vlrs.append(laspy.vlrs.known.WktCoordinateSystemVlr(wkt))
    else:
        header.vlrs.append(geokey_vlr())

    las = laspy.LasData(header)
    las.x = ORIGIN_X + t["u"]
    las.y = ORIGIN_Y + t["v"]
    las.z = t["z"]
    las.intensity = np.clip(t["intensity"], 0, 65535).astype(np.uint16)
    las.return_number = t["ret"].astype(np.uint8)
    las.number_of_returns = t["nret"].astype(np.uint8)
    las.classification = t["cls"].astype(np.uint8)
    las.scan_direction_flag = t["scan_direction"]
    las.edge_of_flight_line = t["edge"]
    las.point_source_id = t["point_source_id"]
    las.gps_time = t["gps_time"]
    las.red, las.green, las.blue = (t["rgb"][:, i] for i in range(3))
    if spec.point_format >= 6:
        las.scan_angle = np.round(t["scan_angle"] / 0.006).astype(np.int16)
        las.overlap = t["overlap"]
    else:
        las.scan_angle_rank = np.round(t["scan_angle"]).astype(np.int8)
    las.write(str(path))
    return len(las.points)


def polygon_wkb(min_x: float, min_y: float, max_x: float, max_y: float) -> bytes:
    ring = [(min_x, min_y), (max_x, min_y), (max_x, max_y), (min_x, max_y), (min_x, min_y)]
    return struct.pack("<BIII", 1, 3, 1, len(ring)) + b"".join(
        struct.pack("<2d", x, y) for x, y in ring)


def write_index(gpkg: Path, tiles: list[tuple[TileSpec, Path]]) -> str:
    """Writes the tile index with GDAL and returns the WKT GDAL stored for its CRS."""
    geometries = np.array([
        polygon_wkb(ORIGIN_X + spec.column * TILE_SIZE, ORIGIN_Y + spec.row * TILE_SIZE,
                    ORIGIN_X + (spec.column + 1) * TILE_SIZE, ORIGIN_Y + (spec.row + 1) * TILE_SIZE)
        for spec, _ in tiles], dtype=object)
    locations = np.array([str(path) for _, path in tiles], dtype=object)
    # GDAL stamps gpkg_contents with the current time unless told otherwise.
    pyogrio.set_gdal_config_options({"OGR_CURRENT_DATE": "2024-05-17T00:00:00.000Z"})
    if gpkg.exists():
        gpkg.unlink()
    pyogrio.raw.write(str(gpkg), geometries, [locations], ["location"], layer="tiles",
                      driver="GPKG", geometry_type="Polygon", crs=f"EPSG:{EPSG}")
    with sqlite3.connect(gpkg) as db:
        (wkt,) = db.execute("SELECT definition FROM gpkg_spatial_ref_sys WHERE srs_id = ?",
                            (EPSG,)).fetchone()
    return wkt


def make_demo_data(outdir: Path, seed: int = SEED) -> Path:
    """Writes the tiles and the index under `outdir`; returns the index's path."""
    outdir = outdir.resolve()
    tile_dir = outdir / "tiles"
    tile_dir.mkdir(parents=True, exist_ok=True)
    tiles = [(spec, tile_dir / (f"demo_{int(ORIGIN_X + spec.column * TILE_SIZE)}_"
                                f"{int(ORIGIN_Y + spec.row * TILE_SIZE)}.{spec.suffix}"))
             for spec in TILE_SPECS]
    gpkg = outdir / "tiles.gpkg"
    wkt = write_index(gpkg, tiles)
    scene = make_scene(np.random.default_rng(seed))
    for spec, path in tiles:
        count = write_tile(spec, scene, path, wkt)
        print(f"{path.name}: LAS {spec.version}, format {spec.point_format}, "
              f"scale {spec.scale}, {count} points")
    print(f"{gpkg}: {len(tiles)} tiles, {len(scene['u'])} points")
    return gpkg


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir", type=Path, help="folder to write tiles/ and tiles.gpkg into")
    parser.add_argument("--seed", type=int, default=SEED, help="random seed (default %(default)s)")
    args = parser.parse_args(argv)
    make_demo_data(args.outdir, args.seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
