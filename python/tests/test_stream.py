"""Streaming extraction seen from Python: log records arrive while the call
runs, Ctrl-C stops a long extraction and removes its output, and tiles whose
layout is the output's come out exactly as tiles that are re-quantised."""

import logging
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import grid_points, read_ours, write_gdal_index, write_tile

np = pytest.importorskip("numpy")

from cloudcull import BoundingBox, extract  # noqa: E402

PIPELINE = "cloudcull_core.pipeline.executor"


def test_log_records_arrive_while_the_output_is_written(tmp_path):
    """A handler sees records while the output is still being written (its
    header not yet completed), not only once the call returns."""
    tiles = []
    for i in range(4):
        path = write_tile(tmp_path / f"t{i}.las", grid_points(i * 100, 0, i * 100 + 100, 100, 2000, seed=i), seed=i)
        tiles.append((path, (i * 100, 0, i * 100 + 100, 100)))
    index = write_gdal_index(tmp_path / "index.gpkg", tiles)
    out = tmp_path / "out.las"

    class Watch(logging.Handler):
        def __init__(self):
            super().__init__(logging.DEBUG)
            self.unfinished = []
            self.incomplete_seen = []

        def emit(self, record):
            # The output is written under a new name beside the output path
            # and takes its place once complete.
            writing = list(tmp_path.glob(".cloudcull-*-out.las"))
            self.unfinished.append(bool(writing))
            if out.exists():
                data = out.read_bytes()
                self.incomplete_seen.append(len(data) < 111 or struct.unpack_from("<I", data, 107)[0] == 0)

    top = logging.getLogger("cloudcull_core")
    watch, level = Watch(), top.level
    top.addHandler(watch)
    top.setLevel(logging.DEBUG)
    try:
        stats = extract(str(index), str(out), BoundingBox(0, 400, 0, 100), verbose=True)
    finally:
        top.removeHandler(watch)
        top.setLevel(level)
    assert stats.points_written == 8000
    assert any(watch.unfinished)
    assert not watch.unfinished[-1]  # "Wrote output to" comes after completion
    assert not any(watch.incomplete_seen)  # nothing half-written is ever at the output path
    assert len(read_ours(out).points) == 8000


CHILD = textwrap.dedent(
    """
    import logging, signal, sys, cloudcull

    # Ctrl-C raises KeyboardInterrupt even when the test runner was started
    # with SIGINT ignored (which its children would inherit).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    index, output, verbose, refuse = sys.argv[1], sys.argv[2], sys.argv[3] == "verbose", sys.argv[4] == "refuse"

    class Progress(logging.Handler):
        refused = 0

        def emit(self, record):
            text = record.getMessage()
            if text.startswith("Tile "):
                print("tile", flush=True)
            elif refuse and text.startswith("Failed to open"):
                # Raises for the first missing tile; tells of it at the second.
                self.refused += 1
                if self.refused == 1:
                    raise RuntimeError("refused: " + text)
                print("refused", flush=True)

    top = logging.getLogger("cloudcull_core")
    top.addHandler(Progress())
    top.setLevel(logging.INFO)
    try:
        # A corner of the tile: the output grows slowly.
        cloudcull.extract(index, output, cloudcull.BoundingBox(0, 10, 0, 10), verbose=verbose)
    except KeyboardInterrupt as e:
        print("interrupted", repr(e.__context__), flush=True)
        sys.exit(3)
    print("finished", flush=True)
    """
)


@pytest.mark.parametrize(
    "ext, verbose, refuse, context, existing",
    [
        (".las", True, False, "None", False),
        (".laz", True, False, "None", True),
        (".las", False, False, "None", True),
        (".laz", False, True, "RuntimeError('refused: Failed to open ", False),
    ],
    ids=["las-verbose", "laz-verbose-over-a-file", "las-quiet-over-a-file", "laz-quiet-after-a-handler-error"],
)
def test_ctrl_c_stops_the_extraction_and_removes_its_output(tmp_path, ext, verbose, refuse, context, existing):
    """SIGINT to a process in the middle of a long extraction: the call raises
    KeyboardInterrupt soon, and the output file it created is gone; also
    without a log record to hand over, and after a logging handler raised
    (its exception is the interrupt's __context__)."""
    tile = write_tile(tmp_path / "tile.las", grid_points(0, 0, 100, 100, 200_000), seed=1)
    # The same tile listed many times: far longer to extract than the test waits.
    entries = [(tile, (0, 0, 100, 100))] * 2000
    if refuse:
        entries[1:3] = [(tmp_path / "missing.las", (0, 0, 100, 100))] * 2
    index = write_gdal_index(tmp_path / "index.gpkg", entries)
    out = tmp_path / f"out{ext}"
    if existing:
        out.write_bytes(b"keep")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(index), str(out), "verbose" if verbose else "quiet",
                              "refuse" if refuse else "accept"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        if verbose:
            assert child.stdout.readline() == "tile\n"
        if refuse:
            assert child.stdout.readline() == "refused\n"
        for _ in range(3000):
            if list(tmp_path.glob(f".cloudcull-*-out{ext}")) or child.poll() is not None:
                break
            time.sleep(0.01)
        assert list(tmp_path.glob(f".cloudcull-*-out{ext}"))
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 3, stderr
    assert stdout.splitlines()[-1].startswith("interrupted " + context)
    assert out.read_bytes() == b"keep" if existing else not out.exists()
    assert not list(tmp_path.glob(".cloudcull-*"))


@pytest.mark.parametrize("ext", [".las", ".laz"])
@pytest.mark.parametrize("tile_ext", [".las", ".laz"])
def test_raw_and_requantised_tiles_in_one_output(tmp_path, ext, tile_ext):
    """Tiles with the first tile's layout pass through as stored; a tile with
    another scale or offset is re-quantised (in several batches when it keeps
    more than 4096 points at once); counts by return and bounds cover both."""
    tiles = []
    for i, (scale, offset, n) in enumerate([(0.01, 0.0, 3000), (0.01, 0.0, 3000), (0.001, 0.0, 9000),
                                            (0.01, 0.5, 3000)]):
        path = write_tile(tmp_path / f"t{i}{tile_ext}", grid_points(i * 100, 0, i * 100 + 100, 100, n, seed=i),
                          point_format=7, version="1.4", scale=scale, offset=(offset,) * 3, seed=i)
        tiles.append((path, (i * 100, 0, i * 100 + 100, 100)))
    index = write_gdal_index(tmp_path / "index.gpkg", tiles)
    out = tmp_path / f"out{ext}"
    stats = extract(str(index), str(out), BoundingBox(50, 350, 0, 100))
    laspy = pytest.importorskip("laspy")
    want = []
    for path, _ in tiles:
        data = laspy.read(str(path))
        keep = (data.x >= 50) & (data.x <= 350)
        want.append(data.points[keep])
    got = read_ours(out)
    assert stats.points_written == len(got.points) == sum(len(w) for w in want)
    for name in ["return_number", "intensity", "classification", "gps_time", "red", "point_source_id"]:
        assert np.array_equal(np.asarray(got[name]), np.concatenate([np.asarray(w[name]) for w in want])), name
    for axis in "xyz":
        want_axis = np.concatenate([np.asarray(getattr(w, axis)) for w in want])
        assert np.allclose(np.asarray(getattr(got, axis)), want_axis, atol=0.005), axis
    # The header's statistics are those of the stored records.
    assert got.header.point_count == len(got.points)
    assert list(got.header.number_of_points_by_return) == [
        int(np.count_nonzero(np.asarray(got.return_number) == r)) for r in range(1, 16)
    ]
    assert got.header.mins[0] == np.asarray(got.x).min() and got.header.maxs[2] == np.asarray(got.z).max()
