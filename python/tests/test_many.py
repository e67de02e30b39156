"""extract_many on a local process pool and on a two-worker Dask cluster,
against serial extract calls."""

import random
from pathlib import Path

import pytest

from conftest import (ONE_FILE_TWO_NAMES, grid_points, listing, one_file_two_names, write_gdal_index, write_tile,
                      write_tile_grid)

import cloudcull
from cloudcull import BoundingBox, Cylinder, Frustum, extract
from cloudcull_tools import JobResult, extract_many
from cloudcull_tools.many import _batches, run_batch

NO_TILES = "Extraction failed: No tiles found intersecting the extraction geometry"


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("world")
    index, _ = write_tile_grid(root, side=3, size=100.0, n=1200)
    return index


def job_list(out_dir):
    """Every geometry kind, LAS and LAZ outputs, and two failing jobs in the
    middle: one outside every tile, one whose output folder is missing."""
    rng = random.Random(7)
    jobs = [(out_dir / f"tree_{i}.laz", Cylinder(rng.uniform(0, 300), rng.uniform(0, 300), 10)) for i in range(14)]
    jobs[3] = (out_dir / "nowhere.las", Cylinder(5000, 5000, 10))
    jobs[9] = (out_dir / "missing" / "x.las", BoundingBox(0, 300, 0, 300))
    jobs += [(out_dir / "box2d.las", BoundingBox(50, 250, 40, 160)),
             (out_dir / "box3d.laz", BoundingBox.new_3d(0, 300, 0, 300, 10, 20)),
             (out_dir / "view.las", Frustum(150, 150, 25, 30, -15, 120, 15, 5, 80))]
    return [(str(path), geometry) for path, geometry in jobs]


def serial(index, jobs):
    """What extract_many must match: one extract call per job, in this process."""
    results = []
    for path, geometry in jobs:
        try:
            s = extract(str(index), path, geometry)
        except ValueError as e:
            results.append(JobResult(path, error=str(e)))
        else:
            results.append(JobResult(path, s.tiles_processed, s.points_read, s.points_written, s.elapsed_time))
    return results


def without_time(result, out_dir):
    """The record without its time, the output folder replaced by "OUT"."""
    def relative(text):
        return text and text.replace(str(out_dir), "OUT")
    return (relative(result.output_path), result.tiles_processed, result.points_read, result.points_written,
            relative(result.error))


@pytest.fixture(params=["local", "dask"])
def runner(request):
    if request.param == "local":
        return lambda index, jobs, **kw: extract_many(index, jobs, workers=2, **kw)
    client = request.getfixturevalue("dask_client")
    return lambda index, jobs, **kw: extract_many(index, jobs, client=client, **kw)


def test_matches_serial_calls(world, tmp_path, runner):
    (tmp_path / "serial").mkdir()
    (tmp_path / "many").mkdir()
    expected = serial(world, job_list(tmp_path / "serial"))
    jobs = job_list(tmp_path / "many")
    results = runner(str(world), jobs)

    assert [r.output_path for r in results] == [path for path, _ in jobs]
    assert [without_time(r, tmp_path / "many") for r in results] == [
        without_time(r, tmp_path / "serial") for r in expected]
    assert results[3].error == NO_TILES and results[3].points_read == 0
    assert results[9].error.startswith("Extraction failed: Output file error: ")
    assert all(r.ok and r.elapsed_time > 0 for i, r in enumerate(results) if i not in (3, 9))
    for (mine, _), (theirs, _) in zip(jobs, job_list(tmp_path / "serial")):
        made = (tmp_path / "serial" / theirs.rsplit("/", 1)[-1]).exists()
        assert (tmp_path / "many" / mine.rsplit("/", 1)[-1]).exists() == made
        if made:
            assert open(mine, "rb").read() == open(theirs, "rb").read(), mine


def test_cluster_keeps_its_scratch_files_in_this_runs_folder(dask_client, tmp_path_factory):
    """Two test runs at once must not share the cluster's scratch folder."""
    folders = list(dask_client.run(lambda dask_worker: dask_worker.local_directory).values())
    folders.append(dask_client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.local_directory))
    base = tmp_path_factory.getbasetemp()
    assert len(folders) == 3 and all(Path(f).is_relative_to(base) for f in folders), folders


def test_progress_bar_counts_every_job(world, tmp_path, capsys):
    jobs = [(str(tmp_path / f"c{i}.las"), Cylinder(50 + 100 * i, 50, 5)) for i in range(3)]
    results = extract_many(world, jobs, workers=1, progress=True)
    assert all(r.ok for r in results)
    assert "3/3" in capsys.readouterr().err


def test_no_jobs_starts_nothing(world):
    assert extract_many(world, iter([]), workers=3) == []


@pytest.mark.parametrize("jobs, kwargs, error, message", [
    ([("a.las",)], {}, TypeError, "job 0 is not an (output_path, geometry) pair"),
    ([("a.las", Cylinder(0, 0, 1)), 5], {}, TypeError, "job 1 is not an (output_path, geometry) pair"),
    ([(b"a.las", Cylinder(0, 0, 1))], {}, TypeError, "job 0: output_path must be a str or os.PathLike of str, got bytes"),
    ([(7, Cylinder(0, 0, 1))], {}, TypeError, "job 0: output_path must be a str or os.PathLike, got int"),
    ([("a.las", None)], {}, ValueError, "job 0: geometry must be BoundingBox, Cylinder, or Frustum"),
    ([("a.las", Cylinder(0, 0, 1)), ("./a.las", Cylinder(0, 0, 2))], {}, ValueError,
     "job 1: output path './a.las' is also the output of job 0"),
    ([], {"workers": 0}, ValueError, "workers must be a positive integer, got 0"),
    ([], {"workers": True}, ValueError, "workers must be a positive integer, got True"),
    ([], {"workers": 2, "client": object()}, ValueError,
     "give either workers (local processes) or client (a Dask cluster), not both"),
], ids=["short-pair", "not-a-pair", "bytes-path", "int-path", "no-geometry", "same-output", "no-workers",
        "bool-workers", "workers-and-client"])
def test_bad_arguments_run_nothing(tmp_path, monkeypatch, jobs, kwargs, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as e:
        extract_many("index.gpkg", jobs, **kwargs)
    assert str(e.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("how", ONE_FILE_TWO_NAMES)
def test_one_output_under_two_names_runs_nothing(world, tmp_path, monkeypatch, how):
    monkeypatch.chdir(tmp_path)
    first, second = one_file_two_names(tmp_path, how)
    before = listing(tmp_path)
    with pytest.raises(ValueError) as e:
        extract_many(world, [(first, Cylinder(50, 50, 5)), (second, Cylinder(150, 50, 5))], workers=1)
    assert str(e.value) == f"job 1: output path {second!r} is also the output of job 0"
    assert listing(tmp_path) == before


@pytest.mark.parametrize("failure, error", [
    (ValueError("Extraction failed: No tiles found"), "Extraction failed: No tiles found"),
    (OSError(28, "No space left on device"), "OSError: [Errno 28] No space left on device"),
    (RuntimeError("broken"), "RuntimeError: broken"),
    (type("InternalError", (BaseException,), {})("violated"), "InternalError: violated"),
], ids=["value-error", "os-error", "runtime-error", "base-exception"])
def test_a_job_that_raises_is_that_jobs_error(tmp_path, monkeypatch, failure, error):
    """Whatever a job's extract raises (Ctrl-C aside) is reported in its
    record, never taken for success."""
    def extract_that_fails(index_path, output_path, geometry):
        raise failure

    monkeypatch.setattr(cloudcull, "extract", extract_that_fails)
    out = str(tmp_path / "out.las")
    assert run_batch(str(tmp_path / "index.gpkg"), [(4, (out, "out.las"), Cylinder(0, 0, 1))]) == [
        (4, JobResult("out.las", error=error))]


def test_batches_hold_nearby_geometries():
    # 400 cylinders on a 20 x 20 grid, in random job order: each batch of the
    # hand-out order covers a compact patch (a run of 16 cells in job order
    # or row order spans the whole grid: 1900 m or more).
    cells = [(x, y) for x in range(20) for y in range(20)]
    random.Random(3).shuffle(cells)
    jobs = [(f"{i}.las", Cylinder(100.0 * x, 100.0 * y, 10)) for i, (x, y) in enumerate(cells)]
    batches = _batches(jobs, slots=4)
    assert sorted(p for batch in batches for p, _, _ in batch) == list(range(400))
    for batch in batches:
        xs = [g.center_x for _, _, g in batch]
        ys = [g.center_y for _, _, g in batch]
        assert (max(xs) - min(xs)) + (max(ys) - min(ys)) <= 1000, batch


def test_cluster_workers_stay_responsive_during_long_jobs(dask_client, tmp_path):
    """Long jobs in both threads of each worker: the workers still answer the
    client at once (their event loops run), as extract lets go of the
    interpreter lock while it works."""
    import threading
    import time

    tile = write_tile(tmp_path / "big.las", grid_points(0, 0, 100, 100, 200_000), 1)
    index = write_gdal_index(tmp_path / "big.gpkg", [(tile, (0, 0, 100, 100))] * 12)
    jobs = [(str(tmp_path / f"j{i}.laz"), BoundingBox(0, 100, 0, 100)) for i in range(4)]
    dask_client.run(lambda: None)  # the workers are up
    finished = {}
    runner = threading.Thread(target=lambda: finished.update(results=extract_many(str(index), jobs, client=dask_client)))
    start = time.perf_counter()
    runner.start()
    answers = []
    while runner.is_alive():
        asked = time.perf_counter()
        dask_client.run(lambda: None)
        answers.append(time.perf_counter() - asked)
    took = time.perf_counter() - start
    runner.join()
    assert all(r.ok for r in finished["results"]), [r.error for r in finished["results"]]
    # Holding the lock, a worker answers only once its jobs are done.
    assert took > 1.0 and max(answers) < max(0.5, took / 3), (max(answers), took)
