"""The `cloudcull` command line: one extraction, or a CSV file of them."""

from __future__ import annotations

import argparse
import csv
import io
import json
import logging
import math
import sys
from typing import TYPE_CHECKING, Any

import cloudcull

if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import TextIO

    from distributed import Client

    from cloudcull_tools._types import Geometry

    # (line number in the jobs file, output_path, geometry)
    _LineJob = tuple[int, str, Geometry]

PROG = "cloudcull"

EXTRACT_EXAMPLES = """\
examples:
  cloudcull extract tiles.gpkg plot.laz --box 500100 500300 5400100 5400250
  cloudcull extract tiles.gpkg slab.las --box 500100 500300 5400100 5400250 240 260
  cloudcull extract tiles.gpkg tree.laz --cylinder 500210.5 5400133 6.5 -v
  cloudcull extract tiles.gpkg view.laz --frustum 500300 5400200 1250 80 -20 120 10 5 400

A box is MINX MAXX MINY MAXY (2D) or MINX MAXX MINY MAXY MINZ MAXZ (3D); the
frustum's angles are in degrees, azimuths (PHI) clockwise from north (+y),
elevations (THETA) above the horizontal. Numbers may be negative, in exponent
form or infinite (-1e6, 2.5E3, -inf); a literal too large for a float (1e309)
is a usage error. An output name ending in .laz (any case) is LAZ-compressed.
Prints the statistics as one line of name=value pairs. Exit status: 0 done, 1
the extraction failed (its message on standard error), 2 a usage error."""

MANY_EXAMPLES = """\
JOBS.csv holds one job per line: the output path, the geometry kind (box,
cylinder or frustum) and its numbers, in the order and form of the extract
options:
  output_path,kind,values...
  trees/t0001.laz,cylinder,500210.5,5400133,6.5
  plots/p01.las,box,500100,500300,5400100,5400250
  plots/p02.las,box,500100,500300,5400100,5400250,240,260
  views/v1.laz,frustum,500300,5400200,1250,80,-20,120,10,5,400
The file is read as UTF-8 (a byte-order mark first, as spreadsheets save
"CSV UTF-8", is skipped). Blank lines and lines starting with # are skipped;
a first line starting with output_path is a header; no two jobs may name the
same output file (symbolic and hard links are seen through). Relative paths
(in JOBS.csv too) are taken from the current folder; with --scheduler every
worker must see the index, the tiles and the outputs under the same absolute
paths (a shared file system).

The results CSV (standard output unless --results is given) has the columns
output_path,tiles_processed,points_read,points_written,elapsed_time,error,
one row per job in job order; error is empty for a job that succeeded.

examples:
  cloudcull many tiles.gpkg jobs.csv > results.csv
  cloudcull many tiles.gpkg jobs.csv --workers 8 --progress --results results.csv
  cloudcull many /data/tiles.gpkg /data/jobs.csv --scheduler tcp://10.0.0.5:8786

Exit status: 0 every job done, 1 a job failed (each failure on standard
error), 2 a usage error or a malformed JOBS.csv (nothing runs)."""

# Numbers each geometry kind takes, as (metavar names).
BOX_2D = ("MINX", "MAXX", "MINY", "MAXY")
BOX_3D = BOX_2D + ("MINZ", "MAXZ")
CYLINDER = ("X", "Y", "RADIUS")
FRUSTUM = ("X", "Y", "Z", "PHI1", "THETA1", "PHI2", "THETA2", "MIN_DISTANCE", "MAX_DISTANCE")

RESULT_COLUMNS = ("output_path", "tiles_processed", "points_read", "points_written", "elapsed_time", "error",
                  "warnings")
LOG_LEVELS = ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL")


class _HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """Shows --box's four or six numbers by name."""

    def _format_args(self, action: argparse.Action, default_metavar: str) -> str:
        if action.dest == "box":
            return " ".join(BOX_2D) + " [" + " ".join(BOX_3D[4:]) + "]"
        return super()._format_args(action, default_metavar)


class UsageError(Exception):
    """A bad argument found after parsing: reported as argparse does, exit 2."""


def make_geometry(kind: str, values: Sequence[float]) -> Geometry:
    """The geometry of `kind` ("box", "cylinder" or "frustum") from its numbers;
    UsageError for a wrong count or a value the constructor refuses."""
    counts = {"box": (4, 6), "cylinder": (3,), "frustum": (9,)}
    if kind not in counts:
        raise UsageError(f"unknown geometry kind {kind!r} (choose box, cylinder or frustum)")
    if len(values) not in counts[kind]:
        wanted = " or ".join(str(n) for n in counts[kind])
        raise UsageError(f"{kind} takes {wanted} numbers, got {len(values)}")
    make: type[Geometry]
    make = {"box": cloudcull.BoundingBox, "cylinder": cloudcull.Cylinder, "frustum": cloudcull.Frustum}[kind]
    try:
        return make(*values)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # a ValueError, or the module's internal failure (a NaN distance)
        raise UsageError(f"{kind}: {e}") from None


def parse_number(text: str) -> float:
    """float(text), refusing a finite-looking literal too large for a float
    ("1e309"), which float() would quietly turn into an infinity; "inf" and
    "-inf" are taken as written. ValueError for anything else."""
    value = float(text)
    if math.isinf(value) and "inf" not in text.lower():
        raise ValueError(f"number out of range: {text!r}")
    return value


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _number(text: str) -> float:
    """The type of the numbers --box, --cylinder and --frustum take."""
    if not _is_number(text):
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    try:
        return parse_number(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


class _ArgumentParser(argparse.ArgumentParser):
    """An argument that reads as a number ("-1e6", "-inf", "-.5") is a value,
    never an option: argparse alone treats only plain negative numbers so,
    and would take "-1e6" for an unknown option and the option before it for
    one short of its numbers. No option of this command line looks like a
    number. (The subcommands' parsers are of this class too.)"""

    def _parse_optional(self, arg_string: str) -> Any:
        if _is_number(arg_string):
            return None
        return super()._parse_optional(arg_string)


def build_parser() -> argparse.ArgumentParser:
    parser = _ArgumentParser(
        prog=PROG,
        description="Cut regions out of a tiled LAS/LAZ point cloud indexed by a GeoPackage.",
        epilog="Run 'cloudcull extract --help' or 'cloudcull many --help' for each command's options.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {cloudcull.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    one = commands.add_parser(
        "extract", help="cut one region into one LAS/LAZ file and print its statistics",
        description="Cut one region out of the tiles named by INDEX into OUTPUT and print the statistics.",
        epilog=EXTRACT_EXAMPLES, formatter_class=_HelpFormatter)
    one.set_defaults(run=run_extract, subparser=one)
    one.add_argument("index", metavar="INDEX", help="GeoPackage tile index (one feature per tile, "
                     "tile path in a 'location' column), e.g. tiles.gpkg")
    one.add_argument("output", metavar="OUTPUT", help="output file, LAS or (name ending in .laz) LAZ, e.g. tree.laz")
    shape = one.add_mutually_exclusive_group(required=True)
    shape.add_argument("--box", nargs="+", type=_number,
                       help="axis-aligned box: MINX MAXX MINY MAXY [MINZ MAXZ], "
                            "e.g. --box 500100 500300 5400100 5400250")
    shape.add_argument("--cylinder", nargs=3, type=_number, metavar=CYLINDER,
                       help="vertical cylinder: centre X Y and RADIUS, e.g. --cylinder 500210.5 5400133 6.5")
    shape.add_argument("--frustum", nargs=9, type=_number, metavar=FRUSTUM,
                       help="view frustum: origin X Y Z, corner directions PHI1 THETA1 PHI2 THETA2 in degrees, "
                            "distance range MIN_DISTANCE MAX_DISTANCE, "
                            "e.g. --frustum 500300 5400200 1250 80 -20 120 10 5 400")
    talk = one.add_mutually_exclusive_group()
    talk.add_argument("-v", "--verbose", action="store_true",
                      help="log the extraction's progress (logger cloudcull_core, INFO) to standard error as "
                           "well as its warnings, e.g. cloudcull extract tiles.gpkg tree.laz --cylinder 500210.5 "
                           "5400133 6.5 -v")
    talk.add_argument("-q", "--quiet", action="store_true",
                      help="print no warnings (a tile skipped, an empty cut) to standard error, e.g. -q")
    talk.add_argument("--log-level", choices=LOG_LEVELS, type=str.upper, metavar="LEVEL",
                      help=f"the least level of the records printed to standard error ({', '.join(LOG_LEVELS)}; "
                           "default WARNING), e.g. --log-level INFO")
    one.add_argument("--json", action="store_true",
                     help="print the statistics as one JSON object, e.g. --json")

    many = commands.add_parser(
        "many", help="run a CSV file of extractions on local processes or a Dask cluster",
        description="Run every job of JOBS.csv against INDEX and write a CSV of results.",
        epilog=MANY_EXAMPLES, formatter_class=_HelpFormatter)
    many.set_defaults(run=run_many, subparser=many)
    many.add_argument("index", metavar="INDEX", help="GeoPackage tile index, e.g. tiles.gpkg")
    many.add_argument("jobs", metavar="JOBS.csv", help="the jobs, one per line (format below), or - for standard "
                      "input, e.g. jobs.csv")
    where = many.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N",
                       help="local worker processes (default: one per processor), e.g. --workers 4")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the Dask cluster of this scheduler (needs pip install 'cloudcull[dask]'), "
                            "e.g. --scheduler tcp://10.0.0.5:8786")
    many.add_argument("--results", metavar="PATH",
                      help="write the results here instead of standard output (- for standard output), "
                           "e.g. --results results.csv")
    many.add_argument("--json", action="store_true",
                      help="write the results as a JSON list of objects instead of CSV, e.g. --json")
    many.add_argument("--progress", action="store_true",
                      help="show a progress bar on standard error (needs tqdm), e.g. --progress")
    return parser


def _box_values(parser: argparse.ArgumentParser, values: list[float]) -> list[float]:
    if len(values) not in (4, 6):
        parser.error(f"argument --box: expected MINX MAXX MINY MAXY [MINZ MAXZ] (4 or 6 numbers), got {len(values)}")
    return values


def run_extract(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    if args.box is not None:
        kind, values = "box", _box_values(parser, args.box)
    elif args.cylinder is not None:
        kind, values = "cylinder", args.cylinder
    else:
        kind, values = "frustum", args.frustum
    try:
        geometry = make_geometry(kind, values)
    except UsageError as e:
        parser.error(str(e))
    from cloudcull_tools.many import WarningRecords

    level = args.log_level or ("INFO" if args.verbose else "WARNING")
    if not args.quiet:
        logger = logging.getLogger("cloudcull_core")
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))
        logger.addHandler(handler)
        logger.setLevel(level)
    with WarningRecords() as records:
        try:
            stats = cloudcull.extract(args.index, args.output, geometry,
                                      verbose=not args.quiet and logging.getLevelName(level) <= logging.INFO)
        except ValueError as e:
            print(f"{PROG}: {e}", file=sys.stderr)
            return 1
    figures = {"tiles_processed": stats.tiles_processed, "points_read": stats.points_read,
               "points_written": stats.points_written, "elapsed_time": stats.elapsed_time}
    if args.json:
        print(json.dumps(figures))
    else:
        print(" ".join(f"{k}={v:.6f}" if k == "elapsed_time" else f"{k}={v}" for k, v in figures.items()))
    unreadable = records.unreadable(stats.tiles_processed)
    if unreadable:
        print(f"{PROG}: {unreadable}", file=sys.stderr)
        return 1
    return 0


def read_jobs(path: str) -> list[_LineJob]:
    """[(line number, output_path, geometry)] from a jobs CSV; UsageError names
    the line of the first fault (including an output file named twice, under
    any spelling)."""
    from cloudcull_tools.many import output_identity

    jobs: list[_LineJob] = []
    first_line: dict[object, int] = {}
    try:
        # UTF-8, with or without the byte-order mark that spreadsheets put
        # first when they save "CSV UTF-8".
        with _open_jobs(path) as f:
            for line, row in enumerate(csv.reader(f), start=1):
                cells = [cell.strip() for cell in row]
                if not any(cells) or cells[0].startswith("#"):
                    continue
                if line == 1 and cells[0].lower() == "output_path":
                    continue
                if len(cells) < 2 or not cells[0]:
                    raise UsageError(f"{path} line {line}: expected output_path,kind,values...")
                try:
                    values = [parse_number(cell) for cell in cells[2:]]
                    geometry = make_geometry(cells[1].lower(), values)
                except (ValueError, UsageError) as e:
                    raise UsageError(f"{path} line {line}: {e}") from None
                keys = output_identity(cells[0])
                for key in keys:
                    if key in first_line:
                        raise UsageError(f"{path} line {line}: output path {cells[0]!r} is also the output of "
                                         f"line {first_line[key]}")
                first_line.update((key, line) for key in keys)
                jobs.append((line, cells[0], geometry))
    except OSError as e:
        raise UsageError(f"cannot read {path}: {e.strerror or e}") from None
    except (UnicodeDecodeError, csv.Error) as e:
        raise UsageError(f"{path}: {e}") from None
    return jobs


def _open_jobs(path: str) -> TextIO:
    """The jobs file, or standard input for "-", as UTF-8 text."""
    if path == "-":
        return io.StringIO(sys.stdin.buffer.read().decode("utf-8-sig"), newline="")
    return open(path, newline="", encoding="utf-8-sig")


def run_many(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    if args.workers is not None and args.workers < 1:
        parser.error(f"argument --workers: must be at least 1, got {args.workers}")
    try:
        jobs = read_jobs(args.jobs)
    except UsageError as e:
        parser.error(str(e))
    if args.progress:
        try:
            import tqdm  # type: ignore[import-untyped, unused-ignore]  # noqa: F401
        except ImportError:
            parser.error("--progress needs tqdm: pip install tqdm")
    if args.scheduler is not None:
        try:
            import distributed  # noqa: F401
        except ImportError:
            parser.error("--scheduler needs dask.distributed: pip install 'cloudcull[dask]'")
    try:
        out = open(args.results, "w", newline="") if args.results and args.results != "-" else sys.stdout
    except OSError as e:
        parser.error(f"cannot write {args.results}: {e.strerror or e}")
    try:
        return _run_jobs(args, jobs, out)
    finally:
        if out is not sys.stdout:
            out.close()


def _run_jobs(args: argparse.Namespace, jobs: list[_LineJob], out: TextIO) -> int:
    from cloudcull_tools.many import extract_many

    client: Client | None = None
    if args.scheduler is not None:
        from distributed import Client

        try:
            client = Client(args.scheduler)
        except (OSError, TimeoutError, ValueError) as e:
            print(f"{PROG}: cannot reach the scheduler at {args.scheduler}: {e}", file=sys.stderr)
            return 1
    try:
        results = extract_many(args.index, [(path, geometry) for _, path, geometry in jobs],
                               workers=args.workers, client=client, progress=args.progress)
    finally:
        if client is not None:
            client.close()
    if args.json:
        json.dump([{"output_path": r.output_path, "tiles_processed": r.tiles_processed,
                    "points_read": r.points_read, "points_written": r.points_written,
                    "elapsed_time": r.elapsed_time, "error": r.error, "warnings": list(r.warnings)}
                   for r in results], out, indent=1)
        out.write("\n")
    else:
        writer = csv.writer(out)
        writer.writerow(RESULT_COLUMNS)
        for r in results:
            writer.writerow([r.output_path, r.tiles_processed, r.points_read, r.points_written,
                             f"{r.elapsed_time:.6f}", r.error or "", "\n".join(r.warnings)])
    failed = 0
    for (line, _, _), r in zip(jobs, results):
        if r.error is not None:
            failed += 1
            print(f"{PROG}: {args.jobs} line {line} ({r.output_path}): {r.error}", file=sys.stderr)
    return 1 if failed else 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    # Errors found after parsing are reported by the command's own parser.
    return args.run(args.subparser, args)


if __name__ == "__main__":
    sys.exit(main())
