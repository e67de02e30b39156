import logging
import os
import struct
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SHARED_DATA = REPO.parent / "shared" / "data"
# The developer tools of the build under test: `make test` names that build's
# tools folder in CLOUDCULL_TOOLS (a run of another build must not pick up
# build/dev's); CLOUDCULL_LASTOOL and CLOUDCULL_LAZTOOL may name one each.
TOOLS = Path(os.environ.get("CLOUDCULL_TOOLS", REPO / "build" / "dev" / "core" / "tools"))
LASTOOL = Path(os.environ.get("CLOUDCULL_LASTOOL", TOOLS / "lastool"))
LAZTOOL = Path(os.environ.get("CLOUDCULL_LAZTOOL", TOOLS / "laztool"))


@pytest.fixture
def shared_las():
    path = SHARED_DATA / "las"
    if not path.is_dir():
        pytest.skip("shared sample data not present")
    return path


def check_chunk_table_pointer(path):
    """Fails the calling test when a LAZ file's chunk table pointer (the i64 at
    the point data offset) does not lead to a chunk table: an independent
    reader handed such a file may crash the whole test run instead."""
    with open(path, "rb") as f:
        head = f.read(375)
        if len(head) < 227 or head[:4] != b"LASF" or not head[104] & 0x80:
            return
        offset = struct.unpack_from("<I", head, 96)[0]
        end = f.seek(0, 2)
        if head[25] >= 4 and len(head) >= 375:
            evlr_start, evlr_count = struct.unpack_from("<QI", head, 235)
            if evlr_count:
                end = evlr_start
        f.seek(offset)
        (pointer,) = struct.unpack("<q", f.read(8))
        assert offset + 8 <= pointer <= end - 8, (
            f"{path}: the chunk table pointer {pointer} lies outside the point data [{offset + 8}, {end})"
        )
        f.seek(pointer)
        version, chunks = struct.unpack("<II", f.read(8))
        assert version == 0 and chunks <= pointer - offset - 8, (
            f"{path}: no chunk table at {pointer} (version {version}, {chunks} chunks)"
        )


def read_ours(path, laz_backend=None):
    """laspy's reading of a file this project wrote, once its chunk table
    pointer is known to be sound."""
    laspy = pytest.importorskip("laspy")
    check_chunk_table_pointer(path)
    if laz_backend is None:
        return laspy.read(str(path))
    return laspy.read(str(path), laz_backend=laz_backend)


@pytest.fixture(scope="session")
def dask_client(tmp_path_factory):
    """A client of a Dask cluster of two worker processes, two threads each,
    whose scheduler and workers keep their scratch files in this run's own
    folder (by default they share one folder in /tmp with every other run)
    and whose scheduler serves HTTP on a free port (by default on 8787)."""
    distributed = pytest.importorskip("distributed")
    import dask

    scratch = tmp_path_factory.mktemp("dask")
    with dask.config.set({"temporary-directory": str(scratch)}):
        with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                      dashboard_address="127.0.0.1:0") as cluster:
            with distributed.Client(cluster) as client:
                yield client


def polygon_wkb(min_x, min_y, max_x, max_y):
    ring = [(min_x, min_y), (max_x, min_y), (max_x, max_y), (min_x, max_y), (min_x, min_y)]
    return struct.pack("<BII", 1, 3, 1) + struct.pack("<I", len(ring)) + b"".join(
        struct.pack("<dd", x, y) for x, y in ring
    )


def write_gdal_index(path, tiles, layer="tiles", crs="EPSG:32633"):
    """A tile index as users make it: GDAL (through pyogrio) writes one polygon
    per tile with the tile's path in a `location` field. `tiles` is a list of
    (location, (min_x, min_y, max_x, max_y))."""
    np = pytest.importorskip("numpy")
    raw = pytest.importorskip("pyogrio.raw")
    geometry = np.array([polygon_wkb(*bounds) for _, bounds in tiles], dtype=object)
    locations = np.array([str(loc) for loc, _ in tiles], dtype=object)
    raw.write(str(path), geometry, [locations], ["location"], driver="GPKG", geometry_type="Polygon",
              crs=crs, layer=layer)
    return path


def write_tile(path, xyz, point_format=3, version="1.2", scale=0.01, offset=(0.0, 0.0, 0.0), seed=0,
               extra_dims=()):
    """A LAS/LAZ tile written by laspy (an independent implementation); the
    compression follows the file name. Attributes are filled with varied values."""
    np = pytest.importorskip("numpy")
    laspy = pytest.importorskip("laspy")
    rng = np.random.default_rng(seed)
    header = laspy.LasHeader(point_format=point_format, version=version)
    header.scales = [scale, scale, scale]
    header.offsets = list(offset)
    for name, dtype in extra_dims:
        header.add_extra_dim(laspy.ExtraBytesParams(name=name, type=dtype))
    las = laspy.LasData(header)
    n = len(xyz)
    las.x, las.y, las.z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    las.intensity = rng.integers(0, 65535, n, dtype=np.uint16)
    max_return = 7 if point_format < 6 else 15
    las.return_number = rng.integers(1, max_return + 1, n).astype(np.uint8)
    las.number_of_returns = np.maximum(las.return_number, rng.integers(1, max_return + 1, n)).astype(np.uint8)
    las.classification = rng.choice([1, 2, 5, 6, 9], n).astype(np.uint8)
    las.point_source_id = rng.integers(0, 65535, n, dtype=np.uint16)
    las.user_data = rng.integers(0, 255, n, dtype=np.uint8)
    dims = set(las.point_format.dimension_names)
    if "gps_time" in dims:
        las.gps_time = np.sort(rng.uniform(1e8, 1e8 + 100, n))
    if "red" in dims:
        las.red = rng.integers(0, 65535, n, dtype=np.uint16)
        las.green = rng.integers(0, 65535, n, dtype=np.uint16)
        las.blue = rng.integers(0, 65535, n, dtype=np.uint16)
    if "nir" in dims:
        las.nir = rng.integers(0, 65535, n, dtype=np.uint16)
    for name, dtype in extra_dims:
        las[name] = rng.integers(0, 100, n).astype(dtype)
    las.write(str(path))
    return path


def grid_points(min_x, min_y, max_x, max_y, n, seed=0, z_range=(0.0, 50.0)):
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(seed)
    pts = np.empty((n, 3))
    pts[:, 0] = rng.uniform(min_x, max_x, n)
    pts[:, 1] = rng.uniform(min_y, max_y, n)
    pts[:, 2] = rng.uniform(*z_range, n)
    return np.round(pts, 2)


def write_tile_grid(root, side=2, size=100.0, n=1500, exts=(".las", ".laz")):
    """side x side tiles of size x size metres from (0, 0), in row order from
    the south-west, alternating the extensions in `exts`, with a GDAL-made
    index root/index.gpkg. Returns (index path, tile paths)."""
    tiles = []
    for i in range(side * side):
        ix, iy = i % side, i // side
        x0, y0 = ix * size, iy * size
        path = root / f"tile_{ix}_{iy}{exts[i % len(exts)]}"
        write_tile(path, grid_points(x0, y0, x0 + size, y0 + size, n, seed=i), seed=i)
        tiles.append((path, (x0, y0, x0 + size, y0 + size)))
    index = write_gdal_index(root / "index.gpkg", tiles)
    return index, [p for p, _ in tiles]


ONE_FILE_TWO_NAMES = ["folder-link", "file-link", "hard-link"]


def one_file_two_names(root, how):
    """Two spellings, relative to root, of one output file made under root:
    through a symbolic link to its folder (the file not made yet), a
    symbolic link to the file, or a hard link to it (an empty file)."""
    (root / "real").mkdir()
    if how == "folder-link":
        (root / "link").symlink_to("real")
        return "real/a.las", "link/a.las"
    (root / "real" / "a.las").write_bytes(b"")
    if how == "file-link":
        (root / "b.las").symlink_to(Path("real") / "a.las")
    else:
        os.link(root / "real" / "a.las", root / "b.las")
    return "real/a.las", "b.las"


def listing(root):
    """Every path under root with its kind and size, links not followed."""
    return sorted((str(p.relative_to(root)), p.is_symlink(), p.lstat().st_size if p.is_file() else None)
                  for p in root.rglob("*"))


class Collect(logging.Handler):
    """Every record that reaches the handler."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def seen(self):
        return [(r.name, r.levelname, r.getMessage()) for r in self.records]

    def at(self, level):
        return [r.getMessage() for r in self.records if r.levelname == level]

    def texts(self):
        return [r.getMessage() for r in self.records]


@pytest.fixture
def collect():
    """The records of the core's loggers made while the test runs."""
    top = logging.getLogger("cloudcull_core")
    handler, level = Collect(), top.level
    top.addHandler(handler)
    top.setLevel(logging.DEBUG)
    yield handler
    top.removeHandler(handler)
    top.setLevel(level)
