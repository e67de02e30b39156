"""Paths that would make an extraction read or write the wrong file: a NUL
byte inside a path, a FIFO, device or socket where a file is expected, an
output that is one of the extraction's own inputs. Each is refused, nothing
waits, and no input file changes."""

import hashlib
import json
import os
import socket
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from conftest import grid_points, write_gdal_index, write_tile

pytest.importorskip("laspy")

from cloudcull import BoundingBox, extract  # noqa: E402

EVERYWHERE = BoundingBox(-1e9, 1e9, -1e9, 1e9)


def quoted(text):
    """The system's quoted form of a path made of printable ASCII and NULs."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\0", "\\0") + '"'


@pytest.fixture
def world(tmp_path):
    """Tiles a and b (format 1) and c (format 3) in tmp_path/dir, 500 points each."""
    d = tmp_path / "dir"
    d.mkdir()
    a = write_tile(d / "a.las", grid_points(0, 0, 100, 100, 500), 1, "1.2")
    b = write_tile(d / "b.las", grid_points(100, 0, 200, 100, 500, seed=1), 1, "1.2")
    c = write_tile(d / "c.las", grid_points(200, 0, 300, 100, 500, seed=2), 3, "1.2")
    return d, a, b, c


def make_index(path, locations):
    return write_gdal_index(path, [(loc, (0, 0, 300, 100)) for loc in locations])


def set_locations(index, locations):
    """Rewrites the locations through SQLite, which keeps a NUL inside a text.
    GDAL's R-tree triggers call spatial functions plain SQLite lacks; they
    would only look at the geometry, which stays as it is."""
    con = sqlite3.connect(index)
    for name in ("ST_IsEmpty", "ST_MinX", "ST_MaxX", "ST_MinY", "ST_MaxY"):
        con.create_function(name, 1, lambda geometry: None)
    with con:
        for fid, location in enumerate(locations, start=1):
            con.execute("UPDATE tiles SET location = ? WHERE fid = ?", (location, fid))
    con.close()


def digests(folder):
    return {
        p.name: hashlib.sha256(p.read_bytes()).hexdigest()
        for p in sorted(folder.iterdir())
        if p.is_file() and not p.is_symlink()
    }


CHILD = textwrap.dedent(
    """
    import json, sys
    import cloudcull
    try:
        s = cloudcull.extract(sys.argv[1], sys.argv[2], cloudcull.BoundingBox(-1e9, 1e9, -1e9, 1e9))
    except ValueError as e:
        print(json.dumps({"error": str(e)}))
    else:
        print(json.dumps({"tiles": s.tiles_processed, "read": s.points_read, "written": s.points_written}))
    """
)


def extract_in_child(index, output):
    """extract() in a child process that is killed should it wait on a FIFO,
    so that a call that hangs fails the test instead of the whole run."""
    try:
        result = subprocess.run(
            [sys.executable, "-c", CHILD, str(index), str(output)], capture_output=True, text=True, timeout=120
        )
    except subprocess.TimeoutExpired:
        pytest.fail("extract() was still waiting after 120 s")
    assert (result.returncode, result.stderr) == (0, "")
    return json.loads(result.stdout)


@pytest.mark.parametrize("output, shown", [
    ("s3://bucket/cut.laz", '"s3://bucket/cut.laz"'),
    ("https://user:pw@host/cut.laz?X-Amz-Signature=abc", '"https://user:***@host/cut.laz?X-Amz-Signature=***"'),
], ids=["s3", "presigned https"])
def test_output_url_is_refused_before_the_index_is_read(tmp_path, output, shown):
    """extract writes a local file only (extract_many uploads one); the index
    named here does not exist, and is never looked for."""
    with pytest.raises(ValueError) as exc:
        extract(str(tmp_path / "no-such-index.gpkg"), output, EVERYWHERE)
    assert str(exc.value) == (
        f"Extraction failed: Output file error: cannot create {shown}: the output must be a local path")
    assert list(tmp_path.iterdir()) == []


def test_nul_in_output_path_touches_nothing(tmp_path, world):
    d, a, b, _ = world
    keep = d / "keep"
    keep.write_bytes(b"keep these bytes")
    index = make_index(tmp_path / "index.gpkg", [a, b])
    before = digests(d)
    output = str(keep) + "\0.laz"
    with pytest.raises(ValueError) as exc:
        extract(str(index), output, EVERYWHERE)
    assert str(exc.value) == (
        f"Extraction failed: Output file error: cannot create {quoted(output)}: "
        f"the path holds a NUL byte at position {len(str(keep))}"
    )
    assert digests(d) == before
    assert keep.read_bytes() == b"keep these bytes"


def test_nul_in_tile_location_is_an_unreadable_tile(tmp_path, world):
    d, a, b, _ = world
    hidden = str(a) + "\0x.las"  # before the NUL: a tile that must not be read
    index = make_index(tmp_path / "index.gpkg", ["placeholder", "placeholder"])

    set_locations(index, [str(b), hidden])
    stats = extract(str(index), str(tmp_path / "out.las"), EVERYWHERE)
    assert (stats.tiles_processed, stats.points_read, stats.points_written) == (2, 500, 500)

    set_locations(index, [hidden, str(b)])
    with pytest.raises(ValueError) as exc:
        extract(str(index), str(tmp_path / "out2.las"), EVERYWHERE)
    assert str(exc.value) == (
        f"Extraction failed: LAS/LAZ file error: cannot open {quoted(hidden)}: "
        f"the path holds a NUL byte at position {len(str(a))}"
    )
    assert not (tmp_path / "out2.las").exists()


def make_fifo(path):
    os.mkfifo(path)
    return path


def make_socket(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(str(path))
    return path


NOT_REGULAR = [
    # (id, how the thing is made in a folder)
    ("fifo", lambda d: make_fifo(d / "fifo")),
    ("socket", lambda d: make_socket(d / "socket")),
    ("directory", lambda d: (d / "sub").mkdir() or d / "sub"),
    ("dev-null", lambda d: "/dev/null"),
]


@pytest.mark.parametrize("make", [m for _, m in NOT_REGULAR], ids=[n for n, _ in NOT_REGULAR])
def test_tile_that_is_no_regular_file_is_skipped(tmp_path, world, make):
    d, a, b, _ = world
    odd = make(tmp_path)
    later = make_index(tmp_path / "later.gpkg", [a, odd, b])
    assert extract_in_child(later, tmp_path / "out.las") == {"tiles": 3, "read": 1000, "written": 1000}

    first = make_index(tmp_path / "first.gpkg", [odd, a])
    assert extract_in_child(first, tmp_path / "out2.las") == {
        "error": f"Extraction failed: LAS/LAZ file error: cannot read {quoted(str(odd))}: not a regular file"
    }
    assert not (tmp_path / "out2.las").exists()


OUTPUT_NOT_REGULAR = [
    ("fifo", lambda d: make_fifo(d / "fifo"), "not a regular file"),
    ("socket", lambda d: make_socket(d / "socket"), "not a regular file"),
    ("dev-null", lambda d: "/dev/null", "not a regular file"),
    ("symlink-to-fifo", lambda d: os.symlink(make_fifo(d / "fifo"), d / "link") or d / "link", "not a regular file"),
]


@pytest.mark.parametrize(
    "make, reason", [(m, r) for _, m, r in OUTPUT_NOT_REGULAR], ids=[n for n, _, _ in OUTPUT_NOT_REGULAR]
)
def test_output_that_is_no_regular_file_fails(tmp_path, world, make, reason):
    d, a, b, _ = world
    index = make_index(tmp_path / "index.gpkg", [a, b])
    before = digests(d)
    output = make(tmp_path)
    assert extract_in_child(index, output) == {
        "error": f"Extraction failed: Output file error: cannot create {quoted(str(output))}: {reason}"
    }
    assert digests(d) == before


def symlink_to(target, link):
    os.symlink(target, link)
    return link


def hard_link_to(target, link):
    os.link(target, link)
    return link


ALIASES = [
    # (id, tiles of the index by name, the output, how the message names the input)
    ("index", "ab", lambda d, idx: idx, "index"),
    ("index-other-spelling", "ab", lambda d, idx: d / ".." / d.name / idx.name, "index"),
    ("first-tile", "ab", lambda d, idx: d / "a.las", "a"),
    ("first-tile-later-tile-refused", "ac", lambda d, idx: d / "a.las", "a"),
    ("later-tile", "ab", lambda d, idx: d / "b.las", "b"),
    ("symlink-to-later-tile", "ab", lambda d, idx: symlink_to(d / "b.las", d / "link.las"), "b"),
    ("hard-link-to-first-tile", "ab", lambda d, idx: hard_link_to(d / "a.las", d / "hard.las"), "a"),
    ("relative-spelling", "ab", lambda d, idx: os.path.relpath(d / "b.las"), "b"),
]


@pytest.mark.parametrize(
    "tiles, make_output, names", [a[1:] for a in ALIASES], ids=[a[0] for a in ALIASES]
)
def test_output_that_is_an_input_fails_before_writing(tmp_path, world, tiles, make_output, names):
    d = world[0]
    index = make_index(d / "index.gpkg", [d / f"{t}.las" for t in tiles])
    output = str(make_output(d, index))
    before = digests(d)
    what = f"the tile index {quoted(str(index))}" if names == "index" else f"the tile {quoted(str(d / f'{names}.las'))}"
    with pytest.raises(ValueError) as exc:
        extract(str(index), output, EVERYWHERE)
    assert str(exc.value) == (
        f"Extraction failed: Output file error: cannot create {quoted(output)}: it is the same file as {what}"
    )
    assert digests(d) == before


def test_output_that_is_an_input_is_left_alone_when_no_point_is_kept(tmp_path, world):
    d, a, b, _ = world
    index = make_index(d / "index.gpkg", [a, b])
    before = digests(d)
    stats = extract(str(index), str(a), BoundingBox(-1e9, 1e9, -1e9, 1e9, 1e6, 2e6))
    assert (stats.points_read, stats.points_written) == (1000, 0)
    assert digests(d) == before
