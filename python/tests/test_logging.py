"""The core's log records in Python's logging: logger per target, levels,
delivery on the calling thread in emission order, the NullHandler, and what
happens when logging itself raises."""

import logging
import re
import struct
import subprocess
import sys
import textwrap
import threading
import unicodedata
from pathlib import Path

import pytest

from conftest import REPO, grid_points, write_gdal_index, write_tile

import cloudcull  # noqa: E402
from cloudcull import BoundingBox, extract  # noqa: E402

PIPELINE = "cloudcull_core.pipeline.executor"
EVERYWHERE = BoundingBox(0, 200, 0, 200)


def q(path):
    """The quoted form of a plain ASCII path."""
    return '"' + str(path).replace("\\", "\\\\").replace('"', '\\"') + '"'


def make_world(root, exts=(".las", ".las", ".las", ".las"), n=100):
    """Four 100 m tiles in a 2x2 grid, in index order SW, SE, NW, NE."""
    tiles = []
    for i, (ix, iy) in enumerate([(0, 0), (1, 0), (0, 1), (1, 1)]):
        path = root / f"tile_{ix}_{iy}{exts[i]}"
        write_tile(path, grid_points(ix * 100, iy * 100, ix * 100 + 100, iy * 100 + 100, n, seed=i), seed=i)
        tiles.append((path, (ix * 100, iy * 100, ix * 100 + 100, iy * 100 + 100)))
    return write_gdal_index(root / "index.gpkg", tiles), [p for p, _ in tiles]


def test_verbose_records_in_order_on_the_calling_thread(tmp_path, collect):
    index, tiles = make_world(tmp_path)
    tiles[1].write_bytes(b"not a las file at all")
    tiles[3].unlink()
    out = tmp_path / "o.las"
    stats = extract(str(index), str(out), EVERYWHERE, verbose=True)
    assert (stats.points_read, stats.points_written) == (200, 200)

    seen = collect.seen()
    assert {name for name, _, _ in seen} == {PIPELINE}
    assert seen[:2] == [(PIPELINE, "INFO", f"Opening tile index: {q(index)}"),
                        (PIPELINE, "INFO", "Found 4 intersecting tiles")]
    assert seen[-2:] == [(PIPELINE, "INFO", "Total: read 200 points, writing 200 points"),
                         (PIPELINE, "INFO", f"Wrote output to: {q(out)}")]
    outcome = {  # each tile's last record: level, and the start of its text
        tiles[0]: ("INFO", f"Tile {q(tiles[0])}: 100 -> 100 points"),
        tiles[1]: ("WARNING", f"Failed to open {q(tiles[1])}: LAS/LAZ file error: "),
        tiles[2]: ("INFO", f"Tile {q(tiles[2])}: 100 -> 100 points"),
        tiles[3]: ("WARNING", f"Failed to open {q(tiles[3])}: LAS/LAZ file error: "),
    }
    for tile, (level, start) in outcome.items():
        mine = [(lv, text) for _, lv, text in seen[2:-2] if q(tile) in text]
        # Each tile's records arrive in the order its worker emitted them.
        assert len(mine) == 2, mine
        assert mine[0] == ("INFO", f"Processing tile: {q(tile)}")
        assert mine[1][0] == level and mine[1][1].startswith(start), mine
    assert len(seen) == 4 + 8
    assert {r.thread for r in collect.records} == {threading.get_ident()}


def test_quiet_run_logs_only_warnings(tmp_path, collect):
    index, tiles = make_world(tmp_path)
    tiles[2].unlink()
    extract(str(index), str(tmp_path / "o.las"), BoundingBox(0, 200, 0, 200, 1000, 2000))
    assert collect.seen() == [
        (PIPELINE, "WARNING",
         f"Failed to open {q(tiles[2])}: LAS/LAZ file error: cannot open {q(tiles[2])}: No such file or directory"),
        (PIPELINE, "WARNING", "No points to write!"),
    ]


def las_as_version_1_1(path):
    """A LAS 1.2 tile of point format 3 relabelled as LAS 1.1."""
    data = bytearray(path.read_bytes())
    data[25] = 1
    path.write_bytes(bytes(data))


def laz_without_chunk_table(path):
    """A LAZ tile of fixed-size chunks whose chunk table offset is -1."""
    data = bytearray(path.read_bytes())
    struct.pack_into("<q", data, struct.unpack_from("<I", data, 96)[0], -1)
    path.write_bytes(bytes(data))


@pytest.mark.parametrize(
    "ext, edit, logger, message, times",
    [
        # The header is read twice: for the points and for the output header.
        (".las", las_as_version_1_1, "cloudcull_core.pointcloud.las",
         "LAS 1.1 does not support point data format 3; the header is presented as LAS 1.2", 2),
        (".laz", laz_without_chunk_table, "cloudcull_core.pointcloud.laz",
         "laz chunk table is missing; decoding the chunks in sequence", 1),
    ],
    ids=["las-layer", "laz-layer"],
)
def test_format_layers_log_under_their_own_names(tmp_path, collect, ext, edit, logger, message, times):
    tile = write_tile(tmp_path / f"t{ext}", grid_points(0, 0, 100, 100, 100))
    edit(tile)
    index = write_gdal_index(tmp_path / "index.gpkg", [(tile, (0, 0, 100, 100))])
    stats = extract(str(index), str(tmp_path / "o.las"), EVERYWHERE)
    assert stats.points_written == 100
    assert collect.seen() == [(logger, "WARNING", message)] * times


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


@pytest.mark.parametrize(
    "setup, want",
    [
        ("", ""),
        ("logging.basicConfig()", "WARNING:cloudcull_core.pipeline.executor:No points to write!\n"),
        ("logging.basicConfig(level=logging.INFO, format='%(levelname)s %(name)s %(message)s')",
         "INFO cloudcull_core.pipeline.executor Found 1 intersecting tiles\n"
         "INFO cloudcull_core.pipeline.executor Processing tile: \"t.las\"\n"
         "INFO cloudcull_core.pipeline.executor Tile \"t.las\": 100 -> 0 points\n"
         "INFO cloudcull_core.pipeline.executor Total: read 100 points, writing 0 points\n"
         "WARNING cloudcull_core.pipeline.executor No points to write!\n"),
    ],
    ids=["unconfigured-prints-nothing", "basic-config", "info-level"],
)
def test_printed_only_when_the_program_configures_logging(tmp_path, setup, want):
    tile = write_tile(tmp_path / "t.las", grid_points(0, 0, 100, 100, 100))
    write_gdal_index(tmp_path / "index.gpkg", [(tile.name, (0, 0, 100, 100))])
    res = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(f"""
            import logging, cloudcull
            {setup}
            box = cloudcull.BoundingBox(0, 100, 0, 100, 1000, 2000)
            stats = cloudcull.extract("index.gpkg", "o.las", box, verbose=True)
            print(stats.points_written)
            """)],
        capture_output=True, text=True, cwd=tmp_path)
    assert (res.stdout, res.stderr.replace(
        'INFO cloudcull_core.pipeline.executor Opening tile index: "index.gpkg"\n', "")) == ("0\n", want)


def test_null_handler_on_the_top_logger():
    assert any(type(h) is logging.NullHandler for h in logging.getLogger("cloudcull_core").handlers)


class Raising(logging.Filter):
    """Raises `exc` for the records at or above `level`, up to `times` times."""

    def __init__(self, exc, times):
        super().__init__()
        self.exc, self.times = exc, times

    def filter(self, record):
        if record.levelno >= logging.WARNING and self.times > 0:
            self.times -= 1
            raise self.exc(f"refused: {record.getMessage()}")
        return True


@pytest.fixture
def pipeline_logger():
    logger = logging.getLogger(PIPELINE)
    filters = list(logger.filters)
    yield logger
    logger.filters[:] = filters


@pytest.mark.parametrize(
    "exc, times, first_tile_missing, unraisable",
    [
        (RuntimeError, 1, False, 0),
        (RuntimeError, 5, False, 2),
        (KeyboardInterrupt, 1, False, 0),
        (RuntimeError, 1, True, 0),
    ],
    ids=["first-warning-raises", "every-warning-raises", "keyboard-interrupt", "extraction-fails-too"],
)
def test_exception_raised_by_logging(tmp_path, collect, pipeline_logger, monkeypatch, exc, times,
                                     first_tile_missing, unraisable):
    """The first exception that logging raises is what extract raises, after
    every record has been offered; later ones go to sys.unraisablehook; the
    call's own failure becomes the exception's __context__."""
    index, tiles = make_world(tmp_path)
    for t in (tiles[0] if first_tile_missing else tiles[1], tiles[2], tiles[3]):
        t.unlink()
    hooked = []
    monkeypatch.setattr(sys, "unraisablehook", hooked.append)
    pipeline_logger.addFilter(Raising(exc, times))
    out = tmp_path / "o.las"
    with pytest.raises(exc, match="^refused: Failed to open ") as raised:
        extract(str(index), str(out), EVERYWHERE)

    warnings = [text for _, level, text in collect.seen() if level == "WARNING"]
    if first_tile_missing:
        assert isinstance(raised.value.__context__, ValueError)
        assert str(raised.value.__context__).startswith("Extraction failed: LAS/LAZ file error: cannot open ")
        assert not out.exists()
    elif exc is KeyboardInterrupt:
        # Ctrl-C surfacing in a handler while the call runs stops the
        # extraction and removes its output (see the test below).
        assert raised.value.__context__ is None
        assert not out.exists()
        return
    else:
        assert raised.value.__context__ is None
        assert out.exists()  # the extraction itself succeeded
    # Three tiles failed; the warnings that logging did not refuse still arrived.
    # A call that fails on the first tile's header (needed once the second
    # tile's points are ready) may not have tried the last tiles.
    if first_tile_missing:
        assert len(warnings) <= 3 - min(times, 3)
    else:
        assert len(warnings) == 3 - min(times, 3)
    assert [(type(h.exc_value), h.object.name) for h in hooked] == [(exc, PIPELINE)] * unraisable


class RaiseOn(logging.Filter):
    """Raises, once each, the exception planned for the first record whose
    text starts with the planned prefix."""

    def __init__(self, plan):
        super().__init__()
        self.plan = list(plan)

    def filter(self, record):
        text = record.getMessage()
        for i, (prefix, exc) in enumerate(self.plan):
            if text.startswith(prefix):
                del self.plan[i]
                raise exc(f"refused: {text}")
        return True


@pytest.mark.parametrize(
    "plan, context, output_left",
    [
        ([("Tile ", KeyboardInterrupt)], None, False),
        ([("Opening tile index", RuntimeError), ("Found 4 ", KeyboardInterrupt)], "Opening tile index", False),
        ([("Opening tile index", RuntimeError), ("Tile ", KeyboardInterrupt)], "Opening tile index", False),
        ([("Opening tile index", RuntimeError), ("Total: ", KeyboardInterrupt)], "Opening tile index", True),
    ],
    ids=["alone", "same-flush-as-a-handler-error", "after-a-handler-error", "once-the-output-is-complete"],
)
def test_ctrl_c_in_a_handler_stops_the_call(tmp_path, collect, pipeline_logger, monkeypatch, plan, context,
                                            output_left):
    """KeyboardInterrupt raised inside logging, also after logging raised
    something else, is what extract raises: while the tiles are read it stops
    the extraction and removes the output; what logging raised before is its
    __context__ and nothing goes to sys.unraisablehook. Records made once the
    output is complete arrive after it, so the output stays."""
    index, _ = make_world(tmp_path)
    hooked = []
    monkeypatch.setattr(sys, "unraisablehook", hooked.append)
    pipeline_logger.addFilter(RaiseOn(plan))
    out = tmp_path / "o.las"
    with pytest.raises(KeyboardInterrupt) as raised:
        extract(str(index), str(out), EVERYWHERE, verbose=True)
    assert str(raised.value).startswith(f"refused: {plan[-1][0]}")
    kept = raised.value.__context__
    if context is None:
        assert kept is None
    else:
        assert type(kept) is RuntimeError and str(kept).startswith(f"refused: {context}")
        assert kept.__context__ is None
    assert out.exists() == output_left
    assert hooked == []


def test_handler_errors_take_loggings_own_path(tmp_path, capsys):
    """A handler that fails to write reports it itself (Handler.handleError):
    the call still returns its result."""

    class BrokenStream:
        def write(self, text):
            raise OSError("disk full")

        def flush(self):
            pass

    top = logging.getLogger("cloudcull_core")
    broken = logging.StreamHandler(BrokenStream())
    top.addHandler(broken)
    try:
        index, tiles = make_world(tmp_path)
        tiles[3].unlink()
        stats = extract(str(index), str(tmp_path / "o.las"), EVERYWHERE)
    finally:
        top.removeHandler(broken)
    assert stats.points_written == 300
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err and "OSError: disk full" in err
    assert "Failed to open" in err


def table_unicode_version():
    header = REPO / "core" / "src" / "text" / "nonprintable_table.hpp"
    return re.search(r'kNonprintableUnicodeVersion = "([^"]+)"', header.read_text()).group(1)


def test_quoted_form_escapes_what_isprintable_refuses(tmp_path, collect):
    """Every code point (surrogates aside: they have no UTF-8 form) in one
    index path, read back from the first log record."""
    if table_unicode_version() != unicodedata.unidata_version:
        pytest.skip("the table was made from another Unicode version than this interpreter's")
    text = "".join(chr(cp) for cp in range(sys.maxunicode + 1) if not 0xD800 <= cp <= 0xDFFF)
    path = str(tmp_path / "missing") + "/" + text
    special = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
    want = '"' + "".join(
        special.get(c) or (c if c.isprintable() else f"\\u{{{ord(c):x}}}") for c in path) + '"'
    with pytest.raises(ValueError, match="^Extraction failed: Failed to open GeoPackage: "):
        extract(path, str(tmp_path / "o.las"), EVERYWHERE, verbose=True)
    first = collect.seen()[0]
    assert first[:2] == (PIPELINE, "INFO")
    assert first[2] == "Opening tile index: " + want
