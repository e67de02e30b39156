"""Faults of the machine around an extraction: a full device, a file-size
limit, an output place that cannot be written, an index locked by another
connection. Each ends the call with the error the system names; nothing but
the output file is changed on disk."""

import hashlib
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from conftest import grid_points, write_gdal_index, write_tile

laspy = pytest.importorskip("laspy")

from cloudcull import BoundingBox, extract  # noqa: E402

EVERYWHERE = BoundingBox(-1e9, 1e9, -1e9, 1e9)


@pytest.fixture
def world(tmp_path):
    """Two tiles of 2000 points each and their index; the digest of every input file."""
    a = write_tile(tmp_path / "a.las", grid_points(0, 0, 100, 100, 2000), 3, "1.2")
    b = write_tile(tmp_path / "b.laz", grid_points(100, 0, 200, 100, 2000, seed=1), 3, "1.2")
    index = write_gdal_index(tmp_path / "index.gpkg", [(a, (0, 0, 100, 100)), (b, (100, 0, 200, 100))])
    return index, digests([index, a, b])


def digests(paths):
    return {p: hashlib.sha256(p.read_bytes()).hexdigest() for p in paths}


def under_a_file(tmp_path):
    (tmp_path / "a_file").write_bytes(b"")
    return tmp_path / "a_file" / "out.las"


UNWRITABLE = [
    # (id, output path, the failing step, the system's reason)
    ("missing directory", lambda t: t / "missing" / "out.las", "create", "No such file or directory"),
    ("under a regular file", under_a_file, "create", "Not a directory"),
    ("a directory", lambda t: t, "create", "Is a directory"),
    ("sysfs", lambda t: "/sys/out.las", "create", "Permission denied"),
    # A device is refused before it is opened; a write that fails on a full
    # file system is the file-size limit's case below.
    ("full device", lambda t: "/dev/full", "create", "not a regular file"),
]


@pytest.mark.parametrize("name, make_path, step, reason", UNWRITABLE, ids=[u[0] for u in UNWRITABLE])
def test_output_that_cannot_be_written(tmp_path, world, name, make_path, step, reason):
    index, before = world
    out = make_path(tmp_path)
    with pytest.raises(ValueError) as exc:
        extract(str(index), str(out), EVERYWHERE)
    assert str(exc.value) == f'Extraction failed: Output file error: cannot {step} "{out}": {reason}'
    assert digests(list(before)) == before


@pytest.mark.parametrize("suffix", [".las", ".laz"])
def test_output_cut_short_by_a_file_size_limit(tmp_path, world, suffix):
    index, before = world
    out = tmp_path / f"out{suffix}"
    limit = 4096
    code = textwrap.dedent(
        f"""
        import resource, signal, sys
        import cloudcull
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
        try:
            cloudcull.extract(sys.argv[1], sys.argv[2], cloudcull.BoundingBox(-1e9, 1e9, -1e9, 1e9))
        except ValueError as e:
            print(e)
        else:
            print("succeeded")
        """
    )
    result = subprocess.run([sys.executable, "-c", code, str(index), str(out)], capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f'Extraction failed: Output file error: cannot write "{out}": File too large\n'
    # The unfinished output never took the output path, and is gone.
    assert not out.exists()
    assert leftovers(tmp_path) == []
    assert digests(list(before)) == before


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".cloudcull-"))


def mixed_formats(tmp_path):
    """A format-3 tile, then a format-6 one: writing the second one fails."""
    a = write_tile(tmp_path / "m0.las", grid_points(0, 0, 100, 100, 2000), 3, "1.2")
    b = write_tile(tmp_path / "m1.las", grid_points(100, 0, 200, 100, 2000), 6, "1.4")
    return write_gdal_index(tmp_path / "mixed.gpkg", [(a, (0, 0, 100, 100)), (b, (100, 0, 200, 100))])


EXISTING_OUTPUT = [
    # (id, make the index, geometry, the error or None)
    ("a tile that cannot be written", mixed_formats, EVERYWHERE, "Extraction failed: Output file error: "),
    ("nothing kept", lambda t: write_gdal_index(t / "i.gpkg", [(write_tile(t / "t.las", grid_points(0, 0, 10, 10, 50)),
                                                                  (0, 0, 100, 100))]),
     BoundingBox(50, 60, 50, 60), None),
]


@pytest.mark.parametrize("suffix", [".las", ".laz"])
@pytest.mark.parametrize("name, make_index, geometry, error", EXISTING_OUTPUT, ids=[e[0] for e in EXISTING_OUTPUT])
def test_an_existing_output_survives_a_failed_or_empty_cut(tmp_path, suffix, name, make_index, geometry, error):
    """A file at the output path is replaced by a finished result only."""
    index = make_index(tmp_path)
    out = tmp_path / f"out{suffix}"
    out.write_bytes(b"the user's own file")
    if error:
        with pytest.raises(ValueError, match=error):
            extract(str(index), str(out), geometry)
    else:
        assert extract(str(index), str(out), geometry).points_written == 0
    assert out.read_bytes() == b"the user's own file"
    assert leftovers(tmp_path) == []


def test_a_finished_output_takes_the_place_of_the_old_one(tmp_path, world):
    """The new file keeps the old one's permission bits; through a symbolic
    link the linked file is replaced and the link stays."""
    index, _ = world
    out = tmp_path / "out.las"
    out.write_bytes(b"old")
    out.chmod(0o640)
    assert extract(str(index), str(out), EVERYWHERE).points_written == 4000
    assert out.stat().st_mode & 0o7777 == 0o640
    assert out.read_bytes()[:4] == b"LASF"
    link = tmp_path / "link.las"
    link.symlink_to(out)
    assert extract(str(index), str(link), BoundingBox(0, 100, 0, 100)).points_written == 2000
    assert link.is_symlink() and laspy.read(str(out)).header.point_count == 2000
    assert leftovers(tmp_path) == []


def test_index_locked_by_another_connection(tmp_path, world):
    index, before = world
    holder = sqlite3.connect(index, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        with pytest.raises(ValueError) as exc:
            extract(str(index), str(tmp_path / "out.las"), EVERYWHERE)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert str(exc.value) == "Extraction failed: Failed to query tiles: database is locked"
    assert not (tmp_path / "out.las").exists()
    assert digests(list(before)) == before
