"""The demo data generator and the extraction plot."""

import sys
from pathlib import Path

import pytest

laspy = pytest.importorskip("laspy")
pytest.importorskip("pyogrio")
pytest.importorskip("matplotlib")

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import make_demo_data  # noqa: E402
import plot_extraction  # noqa: E402


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo")
    return make_demo_data.make_demo_data(out)


def tile_bytes(gpkg):
    return {p.name: p.read_bytes() for p in sorted(gpkg.parent.rglob("*")) if p.is_file()}


def test_index_names_every_tile_and_each_tile_fits_its_footprint(demo):
    tiles = plot_extraction.read_tile_index(demo)
    assert len(tiles) == 6
    suffixes, formats, versions, total = set(), set(), set(), 0
    for location, rings in tiles:
        path = Path(location)
        assert path.is_absolute() and path.exists()
        xs, ys = zip(*rings[0])
        las = laspy.read(location)
        x, y = las.x, las.y
        assert x.min() >= min(xs) and x.max() <= max(xs), location
        assert y.min() >= min(ys) and y.max() <= max(ys), location
        suffixes.add(path.suffix)
        formats.add(las.header.point_format.id)
        versions.add(str(las.header.version))
        total += len(las.points)
    assert suffixes == {".las", ".laz"}
    # Formats 3 and 7 carry the same optional attributes (GPS time, RGB), so
    # every tile can go into one output.
    assert formats == {3, 7}
    assert versions == {"1.2", "1.3", "1.4"}
    assert 100_000 <= total <= 300_000


def test_second_run_writes_the_same_bytes(demo):
    before = tile_bytes(demo)
    make_demo_data.make_demo_data(demo.parent)
    assert tile_bytes(demo) == before


@pytest.mark.parametrize(
    "phi1, phi2, want",
    [
        (350, 10, (350, 20)),
        (10, 350, (350, 20)),
        (0, 200, (200, 160)),
        (-90, 90, (90, 180)),
        (0, 90, (0, 90)),
        (45, 45, (0, 360)),
        (10, 10.1, (0, 360)),
        (-180, 180, (0, 360)),
    ],
    ids=["through north", "swapped", "shorter arc", "opposite", "quarter", "equal", "span 0.1",
         "half turns"],
)
def test_azimuth_arc(phi1, phi2, want):
    assert plot_extraction.azimuth_arc(phi1, phi2) == pytest.approx(want)


@pytest.mark.parametrize(
    "outline",
    [
        plot_extraction.circle_outline(500300, 5400200, 80),
        plot_extraction.frustum_outline(500150, 5400120, 30, -60, 120, -10, 50, 400),
        plot_extraction.frustum_outline(500300, 5400200, 0, -30, 0, 30, 20, 100),
        type("Box", (), {"min_x": 500010, "min_y": 5400010, "max_x": 500050, "max_y": 5400050}),
    ],
    ids=["circle", "frustum sector", "frustum ring", "box-shaped object"],
)
def test_plot_writes_png(demo, tmp_path, outline):
    # A stand-in for an extraction output: the first tile as it is.
    first = plot_extraction.read_tile_index(demo)[0][0]
    png = tmp_path / "top.png"
    plot_extraction.plot(demo, first, outline, png)
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_output_file(demo, tmp_path):
    png = tmp_path / "empty.png"
    plot_extraction.plot(demo, tmp_path / "missing.las",
                         plot_extraction.box_outline(0, 0, 1, 1), png)
    assert png.exists()
