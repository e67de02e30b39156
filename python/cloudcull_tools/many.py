"""Many extractions from one tile set, on a local process pool or a Dask cluster."""

from __future__ import annotations

import dataclasses
import logging
import math
import multiprocessing
import os
import tempfile
import threading
import urllib.parse
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from typing import TYPE_CHECKING

import cloudcull

if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator, Sequence
    from types import TracebackType
    from typing import Any, Literal, Protocol, TypeAlias

    from distributed import Client

    from cloudcull_tools._types import Geometry

    # (absolute output path, output path as the caller gave it)
    _Paths: TypeAlias = tuple[str, str]
    _Job: TypeAlias = tuple[_Paths, Geometry]
    _Batch: TypeAlias = list[tuple[int, _Paths, Geometry]]
    _Finished: TypeAlias = list[tuple[int, "JobResult"]]

    class _Bar(Protocol):
        def __enter__(self) -> _Bar: ...

        def __exit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                     tb: TracebackType | None, /) -> bool | None: ...

        def update(self, n: int) -> object: ...

_GEOMETRY_TYPES = (cloudcull.BoundingBox, cloudcull.Cylinder, cloudcull.Frustum)

# Batches per worker: enough that a slow batch does not leave the other
# workers idle at the end, few enough that each batch keeps a run of nearby
# geometries together.
_BATCHES_PER_WORKER = 4
_MAX_BATCH = 16

# Cells per axis of the grid on which the space-filling curve runs.
_CURVE_ORDER = 16


@dataclass(frozen=True, slots=True)
class JobResult:
    """The outcome of one job of `extract_many`.

    `error` is None when the extraction succeeded; otherwise it holds the
    failure's text (for example "Extraction failed: No tiles found ...") and
    the four statistics are 0, except when no selected tile could be read
    ("Extraction failed: none of the 3 selected tiles could be read"): the
    statistics are then the call's. `warnings` holds the texts of the job's
    WARNING records (a tile skipped, an empty cut), in order, as the worker
    logged them.
    """

    output_path: str
    tiles_processed: int = 0
    points_read: int = 0
    points_written: int = 0
    elapsed_time: float = 0.0
    error: str | None = None
    warnings: tuple[str, ...] = ()

    @property
    def ok(self) -> bool:
        return self.error is None


def extract_many(
    index_path: str | os.PathLike[str],
    jobs: Iterable[tuple[str | os.PathLike[str], Geometry]],
    *,
    workers: int | None = None,
    client: Client | None = None,
    progress: bool = False,
) -> list[JobResult]:
    """Run many extractions from one tile index, each in a worker process.

    Args:
        index_path: Path of the GeoPackage tile index (str or os.PathLike).
        jobs: Iterable of (output_path, geometry) pairs; each pair is one
            `cloudcull.extract(index_path, output_path, geometry)` call.
        workers: Number of local worker processes (default: one per
            available processor). Not allowed together with `client`.
        client: A `dask.distributed.Client`; the jobs then run on its
            cluster. The tile index, the tiles it names and the output paths
            must be reachable under the same paths from every worker (a
            shared file system mounted alike), and `cloudcull` must be
            installed on every worker.
        progress: Show a tqdm progress bar on standard error.

    Relative paths are taken from the caller's current folder (they are
    made absolute before the jobs leave this process); each record carries
    the output path as given.

    Returns:
        list[JobResult]: One record per job, in job order. A job that fails
        is reported in its record (`error`) and does not stop the others; a
        worker process that dies fails the jobs it had not finished.

    Raises:
        TypeError: A job that is not an (output_path, geometry) pair, or a
            path that is not a str or os.PathLike of str.
        ValueError: A geometry of another class, two jobs with the same
            output file (under any spelling: symbolic links are resolved,
            and an existing file is known by its device and inode), or both
            `workers` and `client` given. Nothing runs.

    Jobs are handed out in batches of nearby geometries (ordered along a
    Hilbert curve through their centres), so that a worker keeps reading
    the same tiles; the local pool starts its processes with "forkserver",
    so a script that calls this function must guard its top level with
    `if __name__ == "__main__":`.
    """
    index_path = _path("index_path", index_path)
    # A URL index (http(s)://, s3://) is read by every worker as it is.
    if not is_url(index_path):
        index_path = os.path.abspath(index_path)
    jobs = _checked_jobs(jobs)
    if workers is not None and client is not None:
        raise ValueError("give either workers (local processes) or client (a Dask cluster), not both")
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise ValueError(f"workers must be a positive integer, got {workers!r}")
    results: list[JobResult | None] = [None] * len(jobs)
    if not jobs:
        return []
    if client is not None:
        cluster = _cluster_workers(client)
        slots = max(1, sum(info.get("nthreads", 1) for info in cluster.values()))
    else:
        slots = workers or _available_processors()
    batches = _batches(jobs, slots)
    with _progress_bar(progress, len(jobs)) as bar:
        if client is not None:
            finished = _run_on_cluster(index_path, batches, client, sorted(cluster), bar)
        else:
            finished = _run_on_pool(index_path, batches, slots, bar)
        for position, result in finished:
            results[position] = result
    return results  # type: ignore[return-value]  # every position is filled by now


def _path(name: str, value: str | os.PathLike[str]) -> str:
    try:
        path = os.fspath(value)
    except TypeError:
        raise TypeError(f"{name} must be a str or os.PathLike, got {type(value).__name__}") from None
    if not isinstance(path, str):
        raise TypeError(f"{name} must be a str or os.PathLike of str, got bytes")
    return path


def _checked_jobs(jobs: Iterable[tuple[str | os.PathLike[str], Geometry]]) -> list[_Job]:
    checked: list[_Job] = []
    outputs: dict[object, int] = {}
    for number, job in enumerate(jobs):
        try:
            output_path, geometry = job
        except (TypeError, ValueError):
            raise TypeError(f"job {number} is not an (output_path, geometry) pair") from None
        output_path = _path(f"job {number}: output_path", output_path)
        if not isinstance(geometry, _GEOMETRY_TYPES):
            raise ValueError(f"job {number}: geometry must be BoundingBox, Cylinder, or Frustum")
        keys = output_identity(output_path)
        for key in keys:
            if key in outputs:
                raise ValueError(f"job {number}: output path {output_path!r} is also the output of job {outputs[key]}")
        outputs.update((key, number) for key in keys)
        where = output_path if is_url(output_path) else os.path.abspath(output_path)
        checked.append(((where, output_path), geometry))
    return checked


def is_url(path: str) -> bool:
    """An output given as a URL ("s3://bucket/key", any fsspec URL): written
    locally, then uploaded."""
    scheme, sep, _ = path.partition("://")
    return bool(sep) and scheme.replace("+", "").replace("-", "").replace(".", "").isalnum()


def output_identity(path: str | os.PathLike[str]) -> list[object]:
    """What two spellings of one output file have in common: the path with
    every symbolic link resolved (relative paths taken from the current
    folder) and, for a file that exists, its device and inode (a hard link,
    a bind mount). A URL is itself."""
    if isinstance(path, str) and is_url(path):
        return [path]
    try:
        keys: list[object] = [os.path.realpath(path)]
    except (OSError, ValueError):  # a NUL byte: the job itself reports it
        keys = [os.path.abspath(path)]
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return keys
    keys.append((status.st_dev, status.st_ino))
    return keys


def _available_processors() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


def _centre(geometry: Geometry) -> tuple[float, float]:
    if isinstance(geometry, cloudcull.BoundingBox):
        return (geometry.min_x + geometry.max_x) / 2, (geometry.min_y + geometry.max_y) / 2
    if isinstance(geometry, cloudcull.Cylinder):
        return geometry.center_x, geometry.center_y
    return geometry.origin_x, geometry.origin_y


def _hilbert_key(ix: int, iy: int, order: int = _CURVE_ORDER) -> int:
    """Position of cell (ix, iy) along the Hilbert curve over a 2^order grid."""
    key = 0
    s = 1 << (order - 1)
    while s:
        rx = 1 if ix & s else 0
        ry = 1 if iy & s else 0
        key += s * s * ((3 * rx) ^ ry)
        if ry == 0:
            if rx == 1:
                ix = s - 1 - ix
                iy = s - 1 - iy
            ix, iy = iy, ix
        s >>= 1
    return key


def _curve_order(jobs: Sequence[_Job]) -> list[int]:
    """Job positions sorted along a Hilbert curve through the geometries'
    centres; centres that are not finite go last, in job order."""
    centres = [_centre(geometry) for _, geometry in jobs]
    finite = [(x, y) for x, y in centres if math.isfinite(x) and math.isfinite(y)]
    if not finite:
        return list(range(len(jobs)))
    min_x = min(x for x, _ in finite)
    min_y = min(y for _, y in finite)
    extent = max(max(x for x, _ in finite) - min_x, max(y for _, y in finite) - min_y)
    cells = (1 << _CURVE_ORDER) - 1
    scale = cells / extent if extent > 0 and math.isfinite(extent) else 0.0
    last = 4 ** _CURVE_ORDER

    def key(position: int) -> int:
        x, y = centres[position]
        if not (math.isfinite(x) and math.isfinite(y)):
            return last
        ix = min(cells, int((x - min_x) * scale))
        iy = min(cells, int((y - min_y) * scale))
        return _hilbert_key(ix, iy)

    return sorted(range(len(jobs)), key=key)


def _batches(jobs: Sequence[_Job], slots: int) -> list[_Batch]:
    """Contiguous runs of the curve order: lists of (position, paths, geometry),
    paths being (absolute output path, output path as given)."""
    order = _curve_order(jobs)
    size = max(1, min(_MAX_BATCH, math.ceil(len(order) / (slots * _BATCHES_PER_WORKER))))
    return [[(p, *jobs[p]) for p in order[i:i + size]] for i in range(0, len(order), size)]


def run_batch(index_path: str, batch: _Batch) -> _Finished:
    """Runs one batch in a worker: [(position, JobResult)], one per job. The
    paths are absolute; each record carries the output path as the caller gave it."""
    return [(position, _run_job(index_path, paths, geometry)) for position, paths, geometry in batch]


class WarningRecords(logging.Handler):
    """The texts of the WARNING records of cloudcull's calls made on this
    thread while it is installed (`with WarningRecords() as w:`); calls on
    other threads hand their records over on their own threads."""

    _TILE_FAILURES = ("Failed to open ", "Failed to read points from ")

    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.thread = threading.get_ident()
        self.messages: list[str] = []
        self._logger = logging.getLogger("cloudcull_core")

    def emit(self, record: logging.LogRecord) -> None:
        if record.thread == self.thread:
            self.messages.append(record.getMessage())

    def __enter__(self) -> WarningRecords:
        self._logger.addHandler(self)
        return self

    def __exit__(self, *exc: object) -> None:
        self._logger.removeHandler(self)

    def unreadable(self, tiles_processed: int) -> str | None:
        """The error of a call none of whose selected tiles could be read."""
        failed = sum(1 for m in self.messages if m.startswith(self._TILE_FAILURES))
        if tiles_processed == 0 or failed < tiles_processed:
            return None
        return f"Extraction failed: none of the {tiles_processed} selected tiles could be read"


# Object stores whose uploads appear whole or not at all: the file is put
# under its final name at once. Elsewhere it is put under a temporary name
# beside it and moved into place.
_WHOLE_UPLOADS = {"s3", "s3a", "gs", "gcs", "az", "abfs", "abfss", "memory"}


def _upload(local: str, url: str) -> None:
    import fsspec  # type: ignore[import-untyped, unused-ignore]

    fs, path = fsspec.core.url_to_fs(url)
    protocols = fs.protocol if isinstance(fs.protocol, (tuple, list)) else (fs.protocol,)
    if _WHOLE_UPLOADS.intersection(protocols):
        fs.put_file(local, path)
        return
    part = f"{path}.part-{os.getpid()}-{threading.get_ident()}"
    try:
        fs.put_file(local, part)
        fs.mv(part, path)
    except BaseException:
        try:
            fs.rm(part)
        except Exception:  # noqa: BLE001 - the upload's own error is the one to report
            pass
        raise


def _run_job(index_path: str, paths: _Paths, geometry: Geometry) -> JobResult:
    output_path, given = paths
    if is_url(output_path):
        return _run_job_to_url(index_path, output_path, geometry)
    with WarningRecords() as records:
        try:
            stats = cloudcull.extract(index_path, output_path, geometry)
        except (KeyboardInterrupt, SystemExit):
            raise
        except ValueError as e:
            return JobResult(given, error=str(e), warnings=tuple(records.messages))
        except BaseException as e:  # the module's internal failure derives from BaseException
            return JobResult(given, error=f"{type(e).__name__}: {e}", warnings=tuple(records.messages))
    return JobResult(given, stats.tiles_processed, stats.points_read, stats.points_written, stats.elapsed_time,
                     records.unreadable(stats.tiles_processed), tuple(records.messages))


def _run_job_to_url(index_path: str, url: str, geometry: Geometry) -> JobResult:
    """The job written into a temporary folder of the worker's own, then
    uploaded to `url` (nothing is uploaded when no point is kept); a failed
    upload is the job's error. The local file goes either way."""
    name = urllib.parse.urlsplit(url).path.rstrip("/").rsplit("/", 1)[-1] or "output.las"
    with tempfile.TemporaryDirectory(prefix="cloudcull-") as folder:
        local = os.path.join(folder, name)
        result = _run_job(index_path, (local, local), geometry)
        result = dataclasses.replace(result, output_path=url)
        if result.error is None and os.path.exists(local):
            try:
                _upload(local, url)
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as e:
                return dataclasses.replace(result, error=f"Upload failed: {type(e).__name__}: {e}")
        return result


def _failed_batch(batch: _Batch, message: str) -> _Finished:
    return [(position, JobResult(given, error=message)) for position, (_, given), _ in batch]


def _cluster_workers(client: Client) -> dict[str, dict[str, Any]]:
    """{address: info} of every worker of the cluster."""
    try:
        info = client.scheduler_info(n_workers=-1)  # newer releases list only a few workers by default
    except TypeError:
        info = client.scheduler_info()
    return info["workers"]


def _run_on_pool(index_path: str, batches: list[_Batch], slots: int, bar: _Bar) -> Iterator[tuple[int, JobResult]]:
    # oneTBB's threads do not survive fork: the workers start from a clean
    # forkserver process.
    context = multiprocessing.get_context("forkserver")
    pool = ProcessPoolExecutor(max_workers=min(slots, len(batches)), mp_context=context)
    try:
        pending = {pool.submit(run_batch, index_path, batch): batch for batch in batches}
        while pending:
            done, _ = wait(pending, return_when=FIRST_COMPLETED)
            for future in done:
                batch = pending.pop(future)
                try:
                    finished = future.result()
                except BrokenProcessPool:
                    finished = _failed_batch(batch, "a worker process ended abruptly before this job finished")
                except Exception as e:
                    finished = _failed_batch(batch, f"{type(e).__name__}: {e}")
                bar.update(len(finished))
                yield from finished
    finally:
        # Also on an interruption: batches not yet started are dropped.
        pool.shutdown(wait=True, cancel_futures=True)


def _run_on_cluster(
    index_path: str, batches: list[_Batch], client: Client, addresses: list[str], bar: _Bar
) -> Iterator[tuple[int, JobResult]]:
    """`addresses`: the cluster's worker addresses, sorted."""
    from distributed import as_completed

    # Consecutive batches go to one worker by preference, so that it keeps
    # reading the same tiles; the scheduler may still move them to balance load.
    per_worker = math.ceil(len(batches) / max(1, len(addresses)))
    futures: dict[Any, _Batch] = {}
    for number, batch in enumerate(batches):
        options: dict[str, Any] = {}
        if addresses:
            options = {"workers": [addresses[number // per_worker]], "allow_other_workers": True}
        future = client.submit(run_batch, index_path, batch, pure=False, **options)
        futures[future] = batch
    try:
        for future in as_completed(futures):
            batch = futures[future]
            try:
                finished = future.result()
            except Exception as e:
                finished = _failed_batch(batch, f"{type(e).__name__}: {e}")
            bar.update(len(finished))
            yield from finished
    finally:
        client.cancel([f for f in futures if not f.done()])


class _NoBar:
    def __enter__(self) -> _NoBar:
        return self

    def __exit__(self, *exc: object) -> Literal[False]:
        return False

    def update(self, n: int) -> None:
        pass


def _progress_bar(progress: bool, total: int) -> _Bar:
    if not progress:
        return _NoBar()
    try:
        from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]  # typed by types-tqdm only
    except ImportError:
        raise ImportError("progress=True needs tqdm: pip install tqdm") from None
    return tqdm(total=total, unit="job", desc="extract_many")
