"""extract lets go of the interpreter lock while the core works: the
program's other threads keep running during a long cut, and cuts started
from two threads run side by side, each with its own right output."""

import threading
import time

import pytest

from conftest import grid_points, write_gdal_index, write_tile

np = pytest.importorskip("numpy")
laspy = pytest.importorskip("laspy")

from cloudcull import BoundingBox, extract  # noqa: E402


@pytest.fixture(scope="module")
def long_cut(tmp_path_factory):
    """One LAS tile listed many times: a cut into LAZ of a second or more
    (3.6 M points compressed)."""
    root = tmp_path_factory.mktemp("threads")
    tile = write_tile(root / "tile.las", grid_points(0, 0, 100, 100, 300_000), 1)
    index = write_gdal_index(root / "index.gpkg", [(tile, (0, 0, 100, 100))] * 12)
    return index, tile


def test_other_threads_run_during_a_cut(long_cut, tmp_path):
    index, _ = long_cut
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.005)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        start = time.perf_counter()
        stats = extract(str(index), str(tmp_path / "out.laz"), BoundingBox(0, 100, 0, 100))
        end = time.perf_counter()
    finally:
        done.set()
        thread.join()
    assert stats.points_written == 12 * 300_000
    during = [t for t in ticks if start <= t <= end]
    gaps = np.diff([start, *during, end])
    # Holding the lock for the whole call would leave one gap as long as the
    # call; a generous bound, as the machine may be busy.
    assert end - start > 0.4 and gaps.max() < max(0.5, (end - start) / 4), (gaps.max(), end - start)


def test_two_threads_cut_at_once(long_cut, tmp_path):
    index, tile = long_cut
    boxes = [BoundingBox(0, 50, 0, 100), BoundingBox(50, 100, 0, 100)]
    alone = []
    for i, box in enumerate(boxes):
        alone.append(extract(str(index), str(tmp_path / f"alone{i}.las"), box).points_written)
    results, errors = {}, []

    def cut(i):
        try:
            results[i] = extract(str(index), str(tmp_path / f"together{i}.las"), boxes[i]).points_written
        except BaseException as e:  # noqa: B036 - reported below
            errors.append(e)

    threads = [threading.Thread(target=cut, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert [results[0], results[1]] == alone
    for i in range(2):
        assert (tmp_path / f"together{i}.las").read_bytes() == (tmp_path / f"alone{i}.las").read_bytes()


def test_each_call_hands_over_its_own_records(long_cut, tmp_path):
    """Records reach logging on the thread whose call made them, also when
    two calls run at once."""
    import logging

    _, tile = long_cut
    indexes = []
    for name in ["a", "b"]:
        entries = [(tile, (0, 0, 100, 100))] * 6 + [(tmp_path / f"{name}_missing.las", (0, 0, 100, 100))]
        indexes.append(write_gdal_index(tmp_path / f"{name}.gpkg", entries))
    seen = []

    class Collect(logging.Handler):
        def emit(self, record):
            seen.append((threading.get_ident(), record.getMessage()))

    top = logging.getLogger("cloudcull_core")
    handler, level = Collect(), top.level
    top.addHandler(handler)
    top.setLevel(logging.INFO)
    idents = {}

    def cut(i):
        idents[i] = threading.get_ident()
        extract(str(indexes[i]), str(tmp_path / f"out{i}.laz"), BoundingBox(0, 100, 0, 100), verbose=True)

    try:
        threads = [threading.Thread(target=cut, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        top.removeHandler(handler)
        top.setLevel(level)
    for i, name in enumerate(["a", "b"]):
        mine = [text for ident, text in seen if ident == idents[i]]
        assert any(f"{name}_missing.las" in text for text in mine)
        assert not any(f"{'ba'[i]}_missing.las" in text or f"{'ba'[i]}.gpkg" in text for text in mine)
        assert mine[0].startswith("Opening tile index:") and mine[-1].startswith("Wrote output to:")
