"""The cloudcull command line, run as a subprocess."""

import csv
import io
import json
import logging
import subprocess
import sys

import pytest

from conftest import ONE_FILE_TWO_NAMES, listing, one_file_two_names, write_gdal_index, write_tile_grid

import cloudcull
from cloudcull import BoundingBox, Cylinder, Frustum

NO_TILES = "Extraction failed: No tiles found intersecting the extraction geometry"
INF = float("inf")


def cli(*args, cwd=None, stdin=None):
    return subprocess.run([sys.executable, "-m", "cloudcull_tools", *map(str, args)], capture_output=True,
                          text=True, cwd=cwd, timeout=300, input=stdin)


def last_line(text):
    return text.rstrip("\n").rsplit("\n", 1)[-1]


def stats_line(stats):
    return (f"tiles_processed={stats.tiles_processed} points_read={stats.points_read} "
            f"points_written={stats.points_written}")


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    index, _ = write_tile_grid(tmp_path_factory.mktemp("world"), side=2, size=100.0, n=1500)
    return index


@pytest.mark.parametrize("args", [["--help"], ["extract", "--help"], ["many", "--help"]],
                         ids=["top", "extract", "many"])
def test_help_gives_every_option_an_example(args):
    run = cli(*args)
    assert run.returncode == 0 and run.stderr == ""
    options = run.stdout.split("options:\n", 1)[1].split("\n\n", 1)[0]
    # One entry per option: a line starting with two spaces and a dash, with its wrapped lines.
    entries = ("\n" + options).split("\n  -")[1:]
    assert entries
    for entry in entries:
        if not entry.startswith(("h, --help", "-help", "-version")):
            assert "e.g." in entry, entry
    if args != ["--help"]:
        assert "examples:\n  cloudcull " + args[0] in run.stdout


GEOMETRY_OPTIONS = {
    "box-2d": (["--box", 20, 150, 30, 170], BoundingBox(20, 150, 30, 170)),
    "box-3d": (["--box", 20, 150, 30, 170, 10, 20.5], BoundingBox(20, 150, 30, 170, 10, 20.5)),
    "cylinder": (["--cylinder", 100, 100, 30], Cylinder(100, 100, 30)),
    "frustum": (["--frustum", 100, 100, 25, 30, -15, 120, 15, 5, 80], Frustum(100, 100, 25, 30, -15, 120, 15, 5, 80)),
    # Negative numbers in exponent form and infinities are numbers, not options.
    "box-exponents-infinities": (["--box", "-1e3", "1.5E2", "-inf", "inf", "-Infinity", "2.5e1"],
                                 BoundingBox(-1e3, 150, -INF, INF, -INF, 25)),
    "frustum-negative-exponents": (["--frustum", "1e2", "1e2", "2.5e1", "3e1", "-1.5e1", "1.2e2", "1.5e1", "-0e0", "inf"],
                                   Frustum(100, 100, 25, 30, -15, 120, 15, 0, INF)),
}


@pytest.mark.parametrize("args, geometry", GEOMETRY_OPTIONS.values(), ids=GEOMETRY_OPTIONS.keys())
def test_extract_with_each_geometry(world, tmp_path, args, geometry):
    expected = cloudcull.extract(str(world), str(tmp_path / "direct.laz"), geometry)
    run = cli("extract", world, tmp_path / "cli.laz", *args)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    assert run.stdout.startswith(stats_line(expected) + " elapsed_time=")
    assert (tmp_path / "cli.laz").read_bytes() == (tmp_path / "direct.laz").read_bytes()


def test_extract_failure_exits_1_with_the_message(world, tmp_path):
    run = cli("extract", world, tmp_path / "out.las", "--cylinder", "-1e6", "-1e6", 10)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", f"cloudcull: {NO_TILES}\n")
    assert not (tmp_path / "out.las").exists()


def test_verbose_sends_core_log_records_to_stderr(world, tmp_path):
    run = cli("extract", world, tmp_path / "out.las", "--box", 0, 50, 0, 50, "-v")
    assert run.returncode == 0, run.stderr
    # Whether this build forwards the core's records into Python logging:
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger = logging.getLogger("cloudcull_core")
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.INFO)
    try:
        cloudcull.extract(str(world), str(tmp_path / "probe.las"), BoundingBox(0, 50, 0, 50), verbose=True)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    if not records:
        pytest.skip("this build does not forward the core's log records into Python logging")
    lines = run.stderr.splitlines()
    assert lines and all(line.startswith("INFO cloudcull_core") for line in lines), run.stderr


BAD_USAGE = {
    "box-3-numbers": (["extract", "I", "O", "--box", 0, 1, 0],
                      "cloudcull extract: error: argument --box: expected MINX MAXX MINY MAXY [MINZ MAXZ] "
                      "(4 or 6 numbers), got 3"),
    "box-5-numbers": (["extract", "I", "O", "--box", 0, 1, 0, 1, 2],
                      "cloudcull extract: error: argument --box: expected MINX MAXX MINY MAXY [MINZ MAXZ] "
                      "(4 or 6 numbers), got 5"),
    "no-geometry": (["extract", "I", "O"],
                    "cloudcull extract: error: one of the arguments --box --cylinder --frustum is required"),
    "two-geometries": (["extract", "I", "O", "--box", 0, 1, 0, 1, "--cylinder", 0, 0, 1],
                       "cloudcull extract: error: argument --cylinder: not allowed with argument --box"),
    "not-a-number": (["extract", "I", "O", "--cylinder", 0, "x", 1],
                     "cloudcull extract: error: argument --cylinder: not a number: 'x'"),
    "frustum-short": (["extract", "I", "O", "--frustum", 0, 0, 0, 0, 0, 90, 10, 0],
                      "cloudcull extract: error: argument --frustum: expected 9 arguments"),
    "box-bounds": (["extract", "I", "O", "--box", 1, 1, 0, 1],
                   "cloudcull extract: error: box: min_x must be less than max_x"),
    "radius": (["extract", "I", "O", "--cylinder", 0, 0, -1],
               "cloudcull extract: error: cylinder: radius must be positive"),
    "distances": (["extract", "I", "O", "--frustum", 0, 0, 0, 0, 0, 90, 10, 60, 50],
                  "cloudcull extract: error: frustum: max_distance must be >= min_distance"),
    "nan-distance": (["extract", "I", "O", "--frustum", 0, 0, 0, 0, 0, 90, 10, "nan", 50],
                     "cloudcull extract: error: frustum: min_distance must be non-negative, got NaN"),
    "cylinder-overflow": (["extract", "I", "O", "--cylinder", 0, 0, "1e309"],
                          "cloudcull extract: error: argument --cylinder: number out of range: '1e309'"),
    "box-overflow": (["extract", "I", "O", "--box", "-1e309", 1, 0, 1],
                     "cloudcull extract: error: argument --box: number out of range: '-1e309'"),
    "no-command": ([], "cloudcull: error: the following arguments are required: COMMAND"),
    "workers-0": (["many", "I", "jobs.csv", "--workers", 0],
                  "cloudcull many: error: argument --workers: must be at least 1, got 0"),
    "workers-and-scheduler": (["many", "I", "jobs.csv", "--workers", 2, "--scheduler", "tcp://127.0.0.1:1"],
                              "cloudcull many: error: argument --scheduler: not allowed with argument --workers"),
    "missing-jobs": (["many", "I", "missing.csv"],
                     "cloudcull many: error: cannot read missing.csv: No such file or directory"),
}


@pytest.mark.parametrize("args, message", BAD_USAGE.values(), ids=BAD_USAGE.keys())
def test_usage_errors_exit_2(tmp_path, args, message):
    run = cli(*args, cwd=tmp_path)
    assert run.returncode == 2
    assert run.stdout == ""
    assert last_line(run.stderr) == message
    assert run.stderr.startswith("usage: cloudcull")
    assert list(tmp_path.iterdir()) == []


BAD_JOBS = {
    "wrong-count": ("a.las,cylinder,1,2\n", "line 1: cylinder takes 3 numbers, got 2"),
    "box-count": ("a.las,box,0,1,0,1,2\n", "line 1: box takes 4 or 6 numbers, got 5"),
    "kind": ("# comment\n\na.las,sphere,1,2,3\n", "line 3: unknown geometry kind 'sphere' (choose box, cylinder or frustum)"),
    "number": ("output_path,kind,values\na.las,cylinder,1,2,x\n", "line 2: could not convert string to float: 'x'"),
    "no-kind": ("a.las\n", "line 1: expected output_path,kind,values..."),
    "invalid": ("a.las,cylinder,0,0,0\n", "line 1: cylinder: radius must be positive"),
    "overflow": ("a.las,cylinder,0,0,1e309\n", "line 1: number out of range: '1e309'"),
    "same-output": ("a.las,cylinder,0,0,1\nb.las,cylinder,0,0,1\n./a.las,box,0,1,0,1\n",
                    "line 3: output path './a.las' is also the output of line 1"),
}


@pytest.mark.parametrize("text, message", BAD_JOBS.values(), ids=BAD_JOBS.keys())
def test_malformed_jobs_file_runs_nothing(tmp_path, text, message):
    (tmp_path / "jobs.csv").write_text(text)
    run = cli("many", "index.gpkg", "jobs.csv", "--results", "results.csv", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (2, "")
    assert last_line(run.stderr) == "cloudcull many: error: jobs.csv " + message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["jobs.csv"]


@pytest.mark.parametrize("how", ONE_FILE_TWO_NAMES)
def test_one_output_under_two_names_in_a_jobs_file_runs_nothing(world, tmp_path, how):
    first, second = one_file_two_names(tmp_path, how)
    (tmp_path / "jobs.csv").write_text(f"{first},cylinder,50,50,5\n{second},cylinder,150,50,5\n")
    before = listing(tmp_path)
    run = cli("many", world, "jobs.csv", "--workers", 1, "--results", "results.csv", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (2, "")
    assert last_line(run.stderr) == (
        f"cloudcull many: error: jobs.csv line 2: output path {second!r} is also the output of line 1")
    assert listing(tmp_path) == before


def test_many_runs_a_jobs_file(world, tmp_path):
    (tmp_path / "jobs.csv").write_text(
        "output_path,kind,values\n"
        "# trees\n"
        "t1.laz,cylinder,40,60,12\n"
        "t2.las,Cylinder,160,140,12\n"
        "\n"
        "far.las,cylinder,5000,5000,10\n"
        "plot.las,box,20,150,30,170,10,20.5\n"
        "view.laz,frustum,100,100,25,30,-15,120,15,5,80\n")
    run = cli("many", world, "jobs.csv", "--workers", 2, "--results", "results.csv", cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == f"cloudcull: jobs.csv line 6 (far.las): {NO_TILES}\n"
    with open(tmp_path / "results.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["output_path", "tiles_processed", "points_read", "points_written", "elapsed_time", "error",
                       "warnings"]
    geometries = [Cylinder(40, 60, 12), Cylinder(160, 140, 12), None, BoundingBox(20, 150, 30, 170, 10, 20.5),
                  Frustum(100, 100, 25, 30, -15, 120, 15, 5, 80)]
    assert [row[0] for row in rows[1:]] == ["t1.laz", "t2.las", "far.las", "plot.las", "view.laz"]
    for row, geometry in zip(rows[1:], geometries):
        if geometry is None:
            assert row[1:4] + row[5:] == ["0", "0", "0", NO_TILES, ""]
            continue
        s = cloudcull.extract(str(world), str(tmp_path / ("direct_" + row[0])), geometry)
        assert row[1:4] + row[5:] == [str(s.tiles_processed), str(s.points_read), str(s.points_written), "", ""]
        assert (tmp_path / row[0]).read_bytes() == (tmp_path / ("direct_" + row[0])).read_bytes()


@pytest.mark.parametrize("header", ["output_path,kind,values\r\n", ""], ids=["header", "no-header"])
def test_many_reads_a_jobs_file_saved_by_a_spreadsheet(world, tmp_path, header):
    """"CSV UTF-8" as spreadsheets save it: a byte-order mark first, CRLF line ends."""
    (tmp_path / "jobs.csv").write_bytes(("\ufeff" + header + "a.las,box,0,50,0,50\r\n").encode())
    run = cli("many", world, "jobs.csv", "--workers", 1, "--results", "r.csv", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.las", "jobs.csv", "r.csv"]
    with open(tmp_path / "r.csv", newline="") as f:
        assert [row[0] for row in csv.reader(f)] == ["output_path", "a.las"]


def test_many_runs_on_a_dask_scheduler(world, tmp_path, dask_client):
    (tmp_path / "jobs.csv").write_text("a.las,box,0,50,0,50\nb.laz,cylinder,100,100,30\n")
    run = cli("many", world, "jobs.csv", "--scheduler", dask_client.scheduler.address, "--results", "r.csv",
              cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    with open(tmp_path / "r.csv", newline="") as f:
        rows = list(csv.reader(f))[1:]
    s = cloudcull.extract(str(world), str(tmp_path / "direct.laz"), Cylinder(100, 100, 30))
    assert [row[0] for row in rows] == ["a.las", "b.laz"]
    assert rows[1][1:4] == [str(s.tiles_processed), str(s.points_read), str(s.points_written)]
    assert (tmp_path / "b.laz").read_bytes() == (tmp_path / "direct.laz").read_bytes()


def test_many_writes_results_to_stdout(world, tmp_path):
    (tmp_path / "jobs.csv").write_text("a.las,box,0,50,0,50\n")
    run = cli("many", world, "jobs.csv", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    header, row = run.stdout.splitlines()
    assert header == "output_path,tiles_processed,points_read,points_written,elapsed_time,error,warnings"
    assert row.startswith("a.las,1,1500,") and row.endswith(",,")


@pytest.fixture
def unreadable_index(tmp_path):
    """An index of two tiles that are not there (paths relative to a folder
    the command does not run in)."""
    return write_gdal_index(tmp_path / "lost.gpkg", [("nowhere/a.las", (0, 0, 100, 100)),
                                                      ("nowhere/b.las", (100, 0, 200, 100))])


def test_extract_tells_of_tiles_it_could_not_read(world, tmp_path, unreadable_index):
    """Warnings reach standard error by default (-q silences them); a cut of
    which no selected tile could be read exits 1; --json prints the figures."""
    run = cli("extract", unreadable_index, "o.las", "--box", 0, 200, 0, 100, cwd=tmp_path)
    assert run.returncode == 1 and run.stdout.startswith("tiles_processed=2 points_read=0 ")
    lines = run.stderr.splitlines()
    # The tiles are read in parallel: their warnings come in either order.
    assert sorted(line.split(": ")[1] for line in lines[:2]) == ['Failed to open "nowhere/a.las"',
                                                                'Failed to open "nowhere/b.las"']
    assert all(line.startswith("WARNING cloudcull_core.pipeline.executor: ") for line in lines[:2])
    assert lines[-1] == "cloudcull: Extraction failed: none of the 2 selected tiles could be read"
    quiet = cli("extract", unreadable_index, "o.las", "--box", 0, 200, 0, 100, "-q", cwd=tmp_path)
    assert quiet.returncode == 1 and quiet.stderr == "cloudcull: Extraction failed: none of the 2 selected tiles could be read\n"
    good = cli("extract", world, "o.las", "--box", 0, 50, 0, 50, "--json", "--log-level", "info", cwd=tmp_path)
    assert good.returncode == 0, good.stderr
    figures = json.loads(good.stdout)
    assert figures["tiles_processed"] == 1 and figures["points_written"] > 0
    assert "INFO cloudcull_core.pipeline.executor: Opening tile index: " in good.stderr


def test_many_reads_standard_input_and_reports_warnings(world, tmp_path, unreadable_index):
    run = cli("many", world, "-", "--results", "-", "--json", "--workers", 1, cwd=tmp_path,
              stdin="a.las,box,0,50,0,50\n")
    assert run.returncode == 0, run.stderr
    (result,) = json.loads(run.stdout)
    assert result["output_path"] == "a.las" and result["points_written"] > 0 and result["warnings"] == []
    lost = cli("many", unreadable_index, "-", "--workers", 1, cwd=tmp_path, stdin="b.las,box,0,200,0,100\n")
    assert lost.returncode == 1
    rows = list(csv.reader(io.StringIO(lost.stdout)))
    assert rows[1][5] == "Extraction failed: none of the 2 selected tiles could be read"
    warnings = rows[1][6].split("\n")
    assert sorted(w.split(":")[0] for w in warnings[:2]) == ['Failed to open "nowhere/a.las"',
                                                             'Failed to open "nowhere/b.las"']
    assert warnings[2:] == ["No points to write!"]
