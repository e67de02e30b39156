"""Tiles and tile indexes read over HTTP(S) and S3 by byte ranges.

The same cut over URLs as over local paths, byte for byte; every fault of a
server a row of a table (retried until the right points come, or the tile
skipped with a warning that names its URL, in bounded time); what a process
remembers between calls and what it does when a file changes; secrets in
URLs never shown; Ctrl-C while a call waits on the network. The servers are
real ones on 127.0.0.1: the tests' own Range server (range_server.py, itself
checked first) and moto's S3 server."""

import http.client
import json
import os
import selectors
import signal
import socket
import ssl
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request
from contextlib import contextmanager
from pathlib import Path

import pytest

from conftest import grid_points, listing, write_gdal_index, write_tile
from range_server import DROP, Certificates, RangeServer

np = pytest.importorskip("numpy")
laspy = pytest.importorskip("laspy")

from cloudcull import BoundingBox, Cylinder, Frustum, extract  # noqa: E402

EVERYWHERE = BoundingBox(-1e9, 1e9, -1e9, 1e9)
# Settings a test must not inherit from the environment it runs in.
NETWORK_ENV = ["AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION",
               "AWS_ENDPOINT_URL", "AWS_NO_SIGN_REQUEST", "AWS_PROFILE", "AWS_CONFIG_FILE",
               "AWS_SHARED_CREDENTIALS_FILE", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "CLOUDCULL_HTTP_TIMEOUT",
               "CLOUDCULL_HTTP_RETRIES", "CLOUDCULL_HTTP_MAX_CONNECTIONS", "http_proxy", "https_proxy",
               "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in NETWORK_ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", os.devnull)


def q(text):
    """The quoted form of plain ASCII text, as messages show paths and URLs."""
    return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"') + '"'


def without(tmp_path, a, bounds, name="w.laz"):
    """The local cut over everything of tile `a` beside an unreadable tile
    (a path that names no file) with footprint `bounds`: what a call that
    skips a tile gives."""
    index = write_gdal_index(tmp_path / f"{name}.gpkg", [(a, (0, 0, 100, 100)), (tmp_path / "missing.laz", bounds)])
    return extract(str(index), str(tmp_path / name), EVERYWHERE)


def same_cut(got, want):
    assert (got.tiles_processed, got.points_read, got.points_written) == (
        want.tiles_processed, want.points_read, want.points_written)


# The server itself --------------------------------------------------------------

BODY = bytes(i % 251 for i in range(1000))


def fetch(server, path, headers=(), method="GET", conn=None, timeout=10):
    """One request (on `conn` when given, kept alive): status, headers, body."""
    c = conn or http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=timeout)
    c.request(method, "/" + path, headers=dict(headers))
    r = c.getresponse()
    return r.status, r.headers, r.read()


@pytest.fixture
def www(tmp_path):
    (tmp_path / "www").mkdir()
    (tmp_path / "www" / "f.bin").write_bytes(BODY)
    return tmp_path / "www"


@pytest.mark.parametrize("range_header, status, content_range, body", [
    (None, 200, None, BODY),
    ("bytes=10-19", 206, "bytes 10-19/1000", BODY[10:20]),
    ("bytes=990-", 206, "bytes 990-999/1000", BODY[990:]),
    ("bytes=-5", 206, "bytes 995-999/1000", BODY[995:]),
    ("bytes=995-5000", 206, "bytes 995-999/1000", BODY[995:]),
    ("bytes=1000-", 416, "bytes */1000", None),
    ("bytes=-0", 416, "bytes */1000", None),
    ("bytes=0-1,5-6", 200, None, BODY),  # several ranges: the whole file
    ("bytes=9-3", 200, None, BODY),  # malformed: ignored
], ids=["none", "closed", "open", "suffix", "past-end", "beyond", "empty-suffix", "multi", "malformed"])
def test_server_ranges(www, range_header, status, content_range, body):
    with RangeServer(www) as server:
        got = fetch(server, "f.bin", {"Range": range_header} if range_header else {})
    assert (got[0], got[1]["Content-Range"]) == (status, content_range)
    if body is not None:
        assert got[2] == body and got[1]["Accept-Ranges"] == "bytes"


def test_server_validators_keep_alive_and_counters(www):
    with RangeServer(www) as server:
        conn = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=10)
        status, head, body = fetch(server, "f.bin", method="HEAD", conn=conn)
        etag = head["ETag"]
        assert (status, head["Content-Length"], body) == (200, "1000", b"")
        assert etag.startswith('"') and etag.endswith('"') and head["Last-Modified"].endswith(" GMT")
        sock = conn.sock
        assert fetch(server, "f.bin", {"Range": "bytes=0-3", "If-Match": etag}, conn=conn)[0] == 206
        assert fetch(server, "f.bin", {"If-Match": '"other"'}, conn=conn)[0] == 412
        assert fetch(server, "f.bin", {"If-Unmodified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"}, conn=conn)[0] == 412
        assert fetch(server, "f.bin", {"If-None-Match": etag}, conn=conn)[0] == 304
        assert conn.sock is sock  # one connection throughout
        assert fetch(server, "missing.bin", conn=conn)[0] == 404
        assert server.requests("f.bin") == 5 and server.bytes_sent("f.bin") == 4
        assert server.log[:2] == [("HEAD", "f.bin", None, 200), ("GET", "f.bin", "bytes=0-3", 206)]
        # A new file under the name: another ETag.
        (www / "f.bin").write_bytes(BODY[::-1])
        assert fetch(server, "f.bin")[1]["ETag"] != etag
        server.reset()
        assert (server.requests(), server.bytes_sent(), server.log) == (0, 0, [])


def test_server_behaviours(www, tmp_path):
    (tmp_path / "other.bin").write_bytes(BODY[::-1])
    with RangeServer(www) as server:
        server.behave("f.bin", statuses=[500, (429, {"Retry-After": "1"}), DROP])
        assert fetch(server, "f.bin")[0] == 500
        status, head, _ = fetch(server, "f.bin")
        assert (status, head["Retry-After"]) == (429, "1")
        with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
            fetch(server, "f.bin")
        assert fetch(server, "f.bin")[2] == BODY  # the series is over
        server.behave("f.bin", cut_short=0.5)
        with pytest.raises(http.client.IncompleteRead):
            fetch(server, "f.bin")
        server.behave("f.bin", ignore_range=True)
        assert fetch(server, "f.bin", {"Range": "bytes=0-9"})[:1] == (200,)
        server.behave("f.bin", wrong_content_range=True)
        status, head, body = fetch(server, "f.bin", {"Range": "bytes=0-9"})
        assert (head["Content-Range"], body) == ("bytes 1-10/1000", BODY[:10])
        server.behave("f.bin", stall=30)
        with pytest.raises(TimeoutError):
            fetch(server, "f.bin", timeout=0.3)
        server.behave("f.bin", swap=(1, tmp_path / "other.bin"))
        server.reset()
        first, second = fetch(server, "f.bin"), fetch(server, "f.bin")
        assert (first[2], second[2]) == (BODY, BODY[::-1]) and first[1]["ETag"] != second[1]["ETag"]
        server.behave("f.bin", auth=("reader", "pw"))
        assert fetch(server, "f.bin")[0] == 401
        assert fetch(server, "f.bin", {"Authorization": "Basic cmVhZGVyOnB3"})[0] == 200
        server.behave("f.bin")
        server.behave(None, latency=0.2)
        t = time.monotonic()
        fetch(server, "g.bin")
        assert time.monotonic() - t >= 0.2
        server.behave(None)
        server.reset()
        with urllib.request.urlopen(server.url("hops/2/f.bin"), timeout=10) as r:
            assert r.read() == BODY
        assert [(e.path, e.status) for e in server.log] == [("hops/2/f.bin", 302), ("hops/1/f.bin", 302),
                                                            ("f.bin", 200)]


def test_server_tls(www, tmp_path):
    certs = Certificates(tmp_path)
    trusting = ssl.create_default_context(cafile=str(certs.bundle))
    with RangeServer(www, cert=certs.trusted) as good, RangeServer(www, cert=certs.untrusted) as bad:
        assert good.url().startswith("https://127.0.0.1:")
        with urllib.request.urlopen(good.url("f.bin"), context=trusting, timeout=10) as r:
            assert r.read() == BODY
        with pytest.raises(urllib.error.URLError, match="CERTIFICATE_VERIFY_FAILED"):
            urllib.request.urlopen(bad.url("f.bin"), context=trusting, timeout=10)


# Tile sets, and the places that serve them ----------------------------------------

GRID = 100.0
GRID_CUTS = {
    "box": BoundingBox(30, 170, 40, 160),
    "cylinder": Cylinder(100, 100, 35),
    "frustum": Frustum(100, 100, 25, 30, -15, 120, 15, 5, 80),
}


def copc_fill(las, rng):
    n = len(las.points)
    las.intensity = rng.integers(0, 65535, n, dtype=np.uint16)
    las.classification = rng.choice([1, 2, 5], n).astype(np.uint8)
    las.gps_time = np.sort(rng.uniform(1e8, 1e8 + 100, n))


def write_kind(kind, path, xyz, seed):
    """A tile of one kind at `path` (its name without a suffix); returns the path."""
    if kind == "copc":
        from copc_writer import write_copc

        return write_copc(path.with_suffix(".copc.laz"), xyz, 7, depth=3, seed=seed, fill=copc_fill)
    fmt, version, suffix = {"laz1": (1, "1.2", ".laz"), "laz7": (7, "1.4", ".laz"), "las": (3, "1.2", ".las"),
                            "las7": (7, "1.4", ".las")}[kind]
    return write_tile(path.with_suffix(suffix), xyz, fmt, version, seed=seed)


def grid_tiles(folder, kind, n=3000, side=2, seed=0):
    """side x side tiles of GRID metres from (0, 0), in `folder`: a list of (file name, footprint)."""
    tiles = []
    for i in range(side * side):
        x0, y0 = (i % side) * GRID, (i // side) * GRID
        path = write_kind(kind, folder / f"t{i}", grid_points(x0, y0, x0 + GRID, y0 + GRID, n, seed=seed + i),
                          seed=seed + i)
        tiles.append((path.name, (x0, y0, x0 + GRID, y0 + GRID)))
    return tiles


# Real files: sets of tiles of one layout, each file's footprint from its header.
SAMPLE_SETS = {
    "sample-ept-lone-star": "pdal/ept-lone-star/*.laz",  # 12 tiles of one area and a corrupt one
    "sample-lone-star-copc": "pdal/lone-star.copc.laz",
    "sample-simple-copc": "laspy/simple.copc.laz",
    "sample-autzen-laz": "laspy/autzen_trim.laz",
    "sample-autzen7-las": "pdal/autzen_trim_7.las",
}


def sample_tiles(folder, shared_las, pattern):
    """Links in `folder` to the shared files (never copied); the corrupt tile,
    whose footprint is everything's, last. Returns (tiles, cuts)."""
    good, bad = [], []
    for source in sorted(shared_las.glob(pattern)):
        (folder / source.name).symlink_to(source)
        try:
            with laspy.open(str(source)) as f:
                good.append((source.name, (*f.header.mins[:2], *f.header.maxs[:2]), f.header.mins[2],
                             f.header.maxs[2]))
        except Exception:
            bad.append(source.name)
    lo = np.min([t[1][:2] for t in good], axis=0)
    hi = np.max([t[1][2:] for t in good], axis=0)
    z = (min(t[2] for t in good) + max(t[3] for t in good)) / 2
    (cx, cy), (w, h) = (lo + hi) / 2, hi - lo
    cuts = {
        "box": BoundingBox(cx - w / 4, cx + w / 4, cy - h / 4, cy + h / 4),
        "cylinder": Cylinder(cx, cy, min(w, h) / 3),
        "frustum": Frustum(cx, cy, z, 30, -45, 150, 45, 1, max(w, h) / 2),
    }
    everything = (*lo, *hi)
    return [(name, bounds) for name, bounds, _, _ in good] + [(name, everything) for name in bad], cuts


class S3:
    """moto's S3 server on 127.0.0.1 for one test: a private bucket "tiles",
    a public-read bucket "public", and the key of an IAM user allowed
    s3:*. `check_signatures()` turns on moto's IAM mode, in which every
    request must be signed (SigV4) by a known key."""

    def __init__(self):
        moto_server = pytest.importorskip("moto.server")
        self.boto3 = pytest.importorskip("boto3")
        self.server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
        self.server.start()
        host, port = self.server.get_host_and_port()
        self.endpoint = f"http://{host}:{port}"
        self.checking = False
        self._post("reset", "")  # moto's state is the process's, shared by its servers
        kw = dict(endpoint_url=self.endpoint, region_name="us-east-1", aws_access_key_id="testing",
                  aws_secret_access_key="testing")
        self.client = self.boto3.client("s3", **kw)
        self.client.create_bucket(Bucket="tiles")
        self.client.create_bucket(Bucket="public", ACL="public-read")
        iam = self.boto3.client("iam", **kw)
        iam.create_user(UserName="reader")
        iam.put_user_policy(UserName="reader", PolicyName="s3", PolicyDocument=json.dumps({
            "Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
        key = iam.create_access_key(UserName="reader")["AccessKey"]
        self.key_id, self.secret = key["AccessKeyId"], key["SecretAccessKey"]

    def put(self, url, path):
        """Uploads the file at `path` as s3://bucket/key `url`."""
        bucket, key = url.removeprefix("s3://").split("/", 1)
        extra = {"ACL": "public-read"} if bucket == "public" else {}
        self.client.put_object(Bucket=bucket, Key=key, Body=Path(path).read_bytes(), **extra)

    def _post(self, what, data):
        request = urllib.request.Request(f"{self.endpoint}/moto-api/{what}", data=data.encode(), method="POST",
                                         headers={"Content-Type": "text/plain"})
        urllib.request.urlopen(request, timeout=10).read()

    def check_signatures(self):
        self._post("reset-auth", "0")
        self.checking = True

    def env(self, signed=True, secret=None):
        env = {"AWS_ENDPOINT_URL": self.endpoint, "AWS_REGION": "us-east-1"}
        if signed:
            env.update(AWS_ACCESS_KEY_ID=self.key_id, AWS_SECRET_ACCESS_KEY=secret or self.secret)
        else:
            env["AWS_NO_SIGN_REQUEST"] = "YES"
        return env

    def close(self):
        if self.checking:  # a setting of the process, as its state is
            self._post("reset-auth", "inf")
        self._post("reset", "")
        self.server.stop()


@pytest.fixture
def s3():
    store = S3()
    yield store
    store.close()


MODES = ["http", "http-index", "s3-signed", "s3-signed-index", "s3-unsigned"]


@contextmanager
def remote_index(mode, www, tiles, tmp_path, monkeypatch, s3_store=None):
    """The index of `tiles` (files in `www`) as `mode` reads them: a local
    index naming URLs, or an index that is itself a URL naming its tiles
    relative to it."""
    if mode.startswith("http"):
        with RangeServer(www) as server:
            if mode == "http":
                yield str(write_gdal_index(tmp_path / "http.gpkg", [(server.url(n), b) for n, b in tiles]))
            else:
                write_gdal_index(www / "relative.gpkg", tiles)
                yield server.url("relative.gpkg")
        return
    # Keys of this test's own (an s3:// URL names no server: a process may
    # remember another test's object under the same name).
    folder = f"s3://{'public' if mode == 's3-unsigned' else 'tiles'}/{tmp_path.name}"
    for name, _ in tiles:
        s3_store.put(f"{folder}/{name}", www / name)
    if mode.endswith("-index"):
        index = f"{folder}/relative.gpkg"
        s3_store.put(index, write_gdal_index(tmp_path / "relative.gpkg", tiles))
    else:
        index = str(write_gdal_index(tmp_path / "s3.gpkg", [(f"{folder}/{n}", b) for n, b in tiles]))
    for name, value in s3_store.env(signed=mode != "s3-unsigned").items():
        monkeypatch.setenv(name, value)
    if mode == "s3-unsigned":
        # Credentials are around, but not to be used.
        monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIAUNUSED")
        monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "unused")
    else:
        s3_store.check_signatures()
    yield index


def mentioned(texts, names):
    """The tile names that the texts mention (as the end of a quoted path or URL)."""
    return {n for n in names for t in texts if f'/{n}"' in t}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", ["copc", "laz1", "laz7", "las", *SAMPLE_SETS])
def test_remote_cut_is_the_local_cut(tmp_path, monkeypatch, request, collect, kind, mode):
    """Box, cylinder and frustum over URLs: the output file the local paths
    give, byte for byte, the same statistics, and warnings for the same tiles."""
    www = tmp_path / "www"
    www.mkdir()
    if kind in SAMPLE_SETS:
        tiles, cuts = sample_tiles(www, request.getfixturevalue("shared_las"), SAMPLE_SETS[kind])
    else:
        tiles, cuts = grid_tiles(www, kind), GRID_CUTS
    local = write_gdal_index(tmp_path / "local.gpkg", [(www / n, b) for n, b in tiles])
    names = [n for n, _ in tiles]
    s3_store = request.getfixturevalue("s3") if mode.startswith("s3") else None
    with remote_index(mode, www, tiles, tmp_path, monkeypatch, s3_store) as index:
        for (cut, geometry), suffix in zip(cuts.items(), [".las", ".laz", ".laz"]):
            collect.records.clear()
            want = extract(str(local), str(tmp_path / f"local-{cut}{suffix}"), geometry)
            local_warned = mentioned(collect.at("WARNING"), names)
            collect.records.clear()
            got = extract(index, str(tmp_path / f"remote-{cut}{suffix}"), geometry)
            assert mentioned(collect.at("WARNING"), names) == local_warned, cut
            same_cut(got, want)
            assert want.points_written > 0, cut
            assert (tmp_path / f"remote-{cut}{suffix}").read_bytes() == \
                (tmp_path / f"local-{cut}{suffix}").read_bytes(), cut


def test_no_sign_request_sends_no_signature(tmp_path, monkeypatch, collect, s3):
    """AWS_NO_SIGN_REQUEST=YES with credentials set: a private object cannot
    be read (moto refuses unsigned requests to it), a public one can."""
    a = write_tile(tmp_path / "a.laz", grid_points(0, 0, 100, 100, 1000), 7, "1.4")
    b = write_tile(tmp_path / "b.laz", grid_points(100, 0, 200, 100, 1000, seed=1), 7, "1.4", seed=1)
    public, private = f"s3://public/{tmp_path.name}/a.laz", f"s3://tiles/{tmp_path.name}/b.laz"
    s3.put(public, a)
    s3.put(private, b)
    for name, value in s3.env(signed=True).items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("AWS_NO_SIGN_REQUEST", "YES")
    index = write_gdal_index(tmp_path / "i.gpkg", [(public, (0, 0, 100, 100)), (private, (100, 0, 200, 100))])
    want = without(tmp_path, a, (100, 0, 200, 100))
    collect.records.clear()
    got = extract(str(index), str(tmp_path / "o.laz"), EVERYWHERE)
    same_cut(got, want)
    assert (tmp_path / "o.laz").read_bytes() == (tmp_path / "w.laz").read_bytes()
    [warning] = collect.at("WARNING")
    assert warning.startswith(("Failed to open ", "Failed to read points from ")) and q(private) in warning


# Faults ---------------------------------------------------------------------------------

def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


FAULTS = [
    # (id, where b.laz is served, its server's behaviour, settings, outcome, seconds the call may take)
    ("500-then-ok", "plain", dict(statuses=[500]), {}, "ok", 15),
    ("503-502-then-ok", "plain", dict(statuses=[503, 502]), {}, "ok", 15),
    ("429-retry-after-then-ok", "plain", dict(statuses=[(429, {"Retry-After": "1"})]), {}, "ok", 15),
    ("dropped-then-ok", "plain", dict(statuses=[DROP]), {}, "ok", 15),
    ("500-without-retries", "plain", dict(statuses=[500]), {"CLOUDCULL_HTTP_RETRIES": "0"}, "skipped", 10),
    ("500-always", "plain", dict(status=500), {"CLOUDCULL_HTTP_RETRIES": "2"}, "skipped", 30),
    ("404", "plain", dict(status=404), {}, "skipped", 10),
    ("403", "plain", dict(status=403), {}, "skipped", 10),
    ("401", "plain", dict(auth=("reader", "pw")), {}, "skipped", 10),
    ("412", "plain", dict(status=412), {}, "skipped", 10),
    ("cut-short", "plain", dict(cut_short=0.5), {}, "skipped", 30),
    ("wrong-content-range", "plain", dict(wrong_content_range=True), {}, "skipped", 10),
    ("ignores-range", "plain", dict(ignore_range=True), {}, "ok", 10),
    ("stall", "plain", dict(stall=60), {"CLOUDCULL_HTTP_TIMEOUT": "1", "CLOUDCULL_HTTP_RETRIES": "1"}, "skipped",
     12),
    ("slow-but-moving", "plain", dict(latency=0.3), {"CLOUDCULL_HTTP_TIMEOUT": "1"}, "ok", 30),
    ("redirect-once", "hops/1", {}, {}, "ok", 10),
    ("redirect-5", "hops/5", {}, {}, "ok", 10),
    ("redirect-6", "hops/6", {}, {}, "skipped", 10),
    ("connection-refused", "closed-port", {}, {}, "skipped", 15),
    ("unknown-host", "unknown-host", {}, {}, "skipped", 30),
    ("tls-ssl-cert-file", "tls", {}, {"SSL_CERT_FILE": "ca"}, "ok", 10),
    ("tls-curl-ca-bundle", "tls", {}, {"CURL_CA_BUNDLE": "ca"}, "ok", 10),
    ("tls-untrusted", "tls-untrusted", {}, {"SSL_CERT_FILE": "ca"}, "skipped", 10),
    ("tls-not-trusted-by-default", "tls", {}, {}, "skipped", 10),
    ("https-redirect-to-http", "tls-to-plain", {}, {"SSL_CERT_FILE": "ca"}, "skipped", 10),
]


@pytest.fixture
def two_tiles(tmp_path):
    """www/a.laz (the header tile) and www/b.laz side by side, and the local
    cuts over everything with b (outcome "ok") and with b unreadable
    ("skipped"): their statistics and output bytes."""
    www = tmp_path / "www"
    www.mkdir()
    tiles = [(write_kind("laz7", www / name, grid_points(x, 0, x + 100, 100, 30000, seed=i), seed=i).name,
              (x, 0, x + 100, 100)) for i, (name, x) in enumerate([("a", 0), ("b", 100)])]
    index = write_gdal_index(tmp_path / "local.gpkg", [(www / n, b) for n, b in tiles])
    wants = {"ok": extract(str(index), str(tmp_path / "want-ok.laz"), EVERYWHERE),
             "skipped": without(tmp_path, www / "a.laz", tiles[1][1], "want-skipped.laz")}
    return www, tiles, {k: (v, (tmp_path / f"want-{k}.laz").read_bytes()) for k, v in wants.items()}


@pytest.mark.parametrize("where, behaviour, settings, outcome, seconds", [f[1:] for f in FAULTS],
                         ids=[f[0] for f in FAULTS])
def test_server_faults(tmp_path, monkeypatch, two_tiles, collect, where, behaviour, settings, outcome, seconds):
    """b.laz, the second tile, is served badly: the call ends within its time
    with b's points (retried) or without them, b skipped with one warning that
    names its URL; a.laz, the header tile, is served well."""
    www, tiles, wants = two_tiles
    certs = Certificates(tmp_path)
    for name, value in settings.items():
        monkeypatch.setenv(name, str(certs.bundle) if value == "ca" else value)
    with RangeServer(www) as plain, RangeServer(www, cert=certs.trusted) as tls, \
            RangeServer(www, cert=certs.untrusted) as untrusted:
        server = {"tls": tls, "tls-untrusted": untrusted, "tls-to-plain": tls}.get(where, plain)
        server.behave("b.laz", **behaviour)
        b_url = {
            "closed-port": f"http://127.0.0.1:{closed_port()}/b.laz",
            "unknown-host": "http://nonexistent.invalid/b.laz",
        }.get(where) or server.url(f"{where}/b.laz" if where.startswith("hops/") else "b.laz")
        if where == "tls-to-plain":
            tls.behave("b.laz", redirect=plain.url("b.laz"))
        index = write_gdal_index(tmp_path / "remote.gpkg", [(plain.url("a.laz"), tiles[0][1]), (b_url, tiles[1][1])])
        t = time.monotonic()
        got = extract(str(index), str(tmp_path / "o.laz"), EVERYWHERE, verbose=True)
        took = time.monotonic() - t
        log = list(server.log)
    want, want_bytes = wants[outcome]
    same_cut(got, want)
    assert (tmp_path / "o.laz").read_bytes() == want_bytes
    assert took < seconds
    warnings = collect.at("WARNING")
    if outcome == "ok":
        assert warnings == []
    else:
        assert len(warnings) == 1, warnings
        assert warnings[0].startswith(("Failed to open ", "Failed to read points from ")), warnings
        assert q(b_url) in warnings[0]
    planned = behaviour.get("statuses") or [behaviour.get("status")]
    if planned[0] not in (None, DROP):
        # The fault was met.
        first = planned[0][0] if isinstance(planned[0], tuple) else planned[0]
        assert first in [e.status for e in log if e.path == "b.laz"]
    if behaviour.get("ignore_range"):
        assert any(e.path == "b.laz" and e.range and e.status == 200 for e in log)
        told = [t for t in collect.at("INFO") if "range" in t.lower()]
        assert len(told) == 1 and b_url in told[0], told


# What a process remembers ---------------------------------------------------------------

CYLINDER_WHERE_THEY_MEET = Cylinder(GRID, GRID, 30)


@pytest.mark.parametrize("kind", ["copc", "laz7", "las"])
def test_a_repeated_cut_costs_at_most_one_request_per_tile(tmp_path, collect, kind):
    www = tmp_path / "www"
    www.mkdir()
    tiles = grid_tiles(www, kind, n=20000)
    with RangeServer(www) as server:
        index = write_gdal_index(tmp_path / "i.gpkg", [(server.url(n), b) for n, b in tiles])
        first = extract(str(index), str(tmp_path / "first.laz"), CYLINDER_WHERE_THEY_MEET)
        assert all(server.requests(n) >= 1 for n, _ in tiles)
        server.reset()
        second = extract(str(index), str(tmp_path / "second.laz"), CYLINDER_WHERE_THEY_MEET)
        per_tile = {n: server.requests(n) for n, _ in tiles}
        assert max(per_tile.values()) <= 1, per_tile
    same_cut(second, first)
    assert (tmp_path / "second.laz").read_bytes() == (tmp_path / "first.laz").read_bytes()
    assert collect.at("WARNING") == []


@pytest.mark.parametrize("kind", ["copc", "laz7", "las"])
def test_a_file_changed_between_calls_is_read_afresh(tmp_path, collect, kind):
    """The second call gets the new file's points (its ETag changed), as a
    local cut of the new files does."""
    www = tmp_path / "www"
    www.mkdir()
    tiles = grid_tiles(www, kind, n=20000)
    local = write_gdal_index(tmp_path / "local.gpkg", [(www / n, b) for n, b in tiles])
    with RangeServer(www) as server:
        index = write_gdal_index(tmp_path / "i.gpkg", [(server.url(n), b) for n, b in tiles])
        extract(str(index), str(tmp_path / "first.laz"), CYLINDER_WHERE_THEY_MEET)
        etag = server.describe(www / tiles[3][0])[1]
        # New points in the last tile (written elsewhere, then moved in place).
        (tmp_path / "new").mkdir()
        replaced = grid_tiles(tmp_path / "new", kind, n=20000, seed=10)
        os.replace(tmp_path / "new" / replaced[3][0], www / tiles[3][0])
        assert server.describe(www / tiles[3][0])[1] != etag
        got = extract(str(index), str(tmp_path / "second.laz"), CYLINDER_WHERE_THEY_MEET)
    want = extract(str(local), str(tmp_path / "want.laz"), CYLINDER_WHERE_THEY_MEET)
    same_cut(got, want)
    assert (tmp_path / "second.laz").read_bytes() == (tmp_path / "want.laz").read_bytes()
    assert (tmp_path / "second.laz").read_bytes() != (tmp_path / "first.laz").read_bytes()
    assert collect.at("WARNING") == []


@pytest.mark.parametrize("served", [1, 2], ids=["after-1-request", "after-2-requests"])
@pytest.mark.parametrize("kind, n", [("copc", 400_000), ("laz7", 400_000), ("las7", 250_000)])
def test_a_file_replaced_during_a_call_is_skipped(tmp_path, collect, kind, n, served):
    """Once it has served `served` requests for b, the server hands out
    another file under b's name (while b is opened, or while its points are
    read): b is skipped with a warning, never mixed."""
    www = tmp_path / "www"
    www.mkdir()
    a = write_kind(kind, www / "a", grid_points(0, 0, 100, 100, 2000), seed=0)
    b = write_kind(kind, www / "b", grid_points(100, 0, 200, 100, n, seed=1), seed=1)
    other = write_kind(kind, tmp_path / "other", grid_points(100, 0, 200, 100, n, seed=2), seed=2)
    want = without(tmp_path, a, (100, 0, 200, 100), "want.laz")
    with RangeServer(www) as server:
        server.behave(b.name, swap=(served, other))
        index = write_gdal_index(tmp_path / "i.gpkg", [(server.url(a.name), (0, 0, 100, 100)),
                                                       (server.url(b.name), (100, 0, 200, 100))])
        collect.records.clear()
        got = extract(str(index), str(tmp_path / "o.laz"), EVERYWHERE)
        assert server.requests(b.name) > served  # the replacement was met
    same_cut(got, want)
    assert (tmp_path / "o.laz").read_bytes() == (tmp_path / "want.laz").read_bytes()
    [warning] = collect.at("WARNING")
    assert warning.startswith(("Failed to open ", "Failed to read points from ")) and q(server.url(b.name)) in warning


# Secrets ------------------------------------------------------------------------------------

SECRETS = [
    # (id, b's URL after the server's address, the server's behaviour, the secrets, the URL as shown)
    ("presigned", "b.laz?X-Amz-Signature=sig-SECRET-1&X-Amz-Credential=cred-SECRET-2", dict(status=403),
     ["SECRET-1", "SECRET-2"], "b.laz?X-Amz-Signature=***&X-Amz-Credential=***"),
    ("named-parameters", "b.laz?versionId=7&Signature=SECRET-3&sig=SECRET-4&token=SECRET-5&key=SECRET-6"
                         "&X-Amz-Security-Token=SECRET-7", dict(status=404),
     ["SECRET-3", "SECRET-4", "SECRET-5", "SECRET-6", "SECRET-7"],
     "b.laz?versionId=7&Signature=***&sig=***&token=***&key=***&X-Amz-Security-Token=***"),
    ("password", "b.laz", dict(auth=("reader", "right")), ["SECRET-8"], "b.laz"),
]


@pytest.mark.parametrize("position", ["second-tile", "header-tile", "index"])
@pytest.mark.parametrize("tail, behaviour, secrets, shown", [s[1:] for s in SECRETS], ids=[s[0] for s in SECRETS])
def test_secrets_in_urls_are_never_shown(tmp_path, two_tiles, collect, position, tail, behaviour, secrets, shown):
    """No log record and no error text holds a secret of a URL that failed;
    the URL is shown with "***" in their place."""
    www, tiles, _ = two_tiles
    write_gdal_index(www / "index.gpkg", [(n, b) for n, b in tiles])
    with RangeServer(www) as server:
        def url(path_and_query):
            link = server.url(path_and_query)
            return link.replace("://", "://reader:SECRET-8@") if "SECRET-8" in secrets else link

        if position == "index":
            server.behave("index.gpkg", **behaviour)
            index, failing = url(tail.replace("b.laz", "index.gpkg")), shown.replace("b.laz", "index.gpkg")
        else:
            server.behave("b.laz", **behaviour)
            entries = [(server.url("a.laz"), tiles[0][1]), (url(tail), tiles[1][1])]
            if position == "header-tile":
                entries.reverse()
            index, failing = str(write_gdal_index(tmp_path / "i.gpkg", entries)), shown
        texts = []
        try:
            extract(index, str(tmp_path / "o.laz"), EVERYWHERE, verbose=True)
        except ValueError as e:
            texts += [str(e), repr(e)]
        texts += collect.texts()
    want = server.url(failing).replace("://", "://reader:***@") if "SECRET-8" in secrets else server.url(failing)
    assert [t for t in texts if any(s in t for s in secrets)] == []
    assert any(want in t for t in texts), texts
    if position == "second-tile":
        [warning] = collect.at("WARNING")
        assert q(want) in warning


def test_a_wrong_s3_secret_is_never_shown(tmp_path, monkeypatch, two_tiles, collect, s3):
    """moto checks signatures: b.laz in S3, signed with a wrong secret, is
    skipped with a warning that names it and holds no secret."""
    www, tiles, wants = two_tiles
    b = f"s3://tiles/{tmp_path.name}/b.laz"
    s3.put(b, www / "b.laz")
    s3.check_signatures()
    for name, value in s3.env(signed=True, secret="wrong-SECRET-9").items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("AWS_SESSION_TOKEN", "token-SECRET-10")
    index = write_gdal_index(tmp_path / "i.gpkg", [(www / "a.laz", tiles[0][1]), (b, tiles[1][1])])
    got = extract(str(index), str(tmp_path / "o.laz"), EVERYWHERE, verbose=True)
    same_cut(got, wants["skipped"][0])
    [warning] = collect.at("WARNING")
    assert warning.startswith(("Failed to open ", "Failed to read points from ")) and q(b) in warning
    assert [t for t in collect.texts() if "SECRET" in t or s3.secret in t] == []


# Outputs are local ------------------------------------------------------------------------------

@pytest.mark.parametrize("output", ["s3://cuts/out.laz", "http://127.0.0.1:9/out.las", "HTTPS://example.invalid/o.laz",
                                    "https://h.invalid/o.laz?X-Amz-Signature=SECRET-11"])
def test_an_output_url_is_refused(tmp_path, monkeypatch, output):
    monkeypatch.chdir(tmp_path)
    tile = write_tile(tmp_path / "t.las", grid_points(0, 0, 100, 100, 100))
    index = write_gdal_index(tmp_path / "i.gpkg", [(tile.name, (0, 0, 100, 100))])
    before = listing(tmp_path)
    with pytest.raises(ValueError) as exc:
        extract(str(index), output, EVERYWHERE)
    text = str(exc.value)
    assert text.startswith("Extraction failed: Output file error: ") and "local path" in text, text
    assert "SECRET" not in text
    assert listing(tmp_path) == before


# Ctrl-C --------------------------------------------------------------------------------------------

CHILD = textwrap.dedent(
    """
    import signal, sys, cloudcull
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        cloudcull.extract(sys.argv[1], sys.argv[2], cloudcull.BoundingBox(-1e9, 1e9, -1e9, 1e9))
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
    print("finished", flush=True)
    """
)


@pytest.mark.parametrize("waits_on, behaviour", [
    ("a.laz", dict(stall=120)),  # the headers came, the body does not
    ("a.laz", dict(latency=120)),  # no answer at all
    ("index.gpkg", dict(latency=120)),  # the index itself
], ids=["stalled-body", "no-answer", "index-no-answer"])
def test_ctrl_c_stops_a_call_waiting_on_the_network(tmp_path, two_tiles, waits_on, behaviour):
    """SIGINT while the call waits on a server that does not answer: it raises
    KeyboardInterrupt within a second, and leaves no output."""
    www, tiles, _ = two_tiles
    write_gdal_index(www / "index.gpkg", tiles)
    out = tmp_path / "o.laz"
    with RangeServer(www) as server:
        server.behave(waits_on, **behaviour)
        index = server.url("index.gpkg") if waits_on == "index.gpkg" else str(write_gdal_index(
            tmp_path / "i.gpkg", [(server.url(n), b) for n, b in tiles]))
        env = {**os.environ, "CLOUDCULL_HTTP_TIMEOUT": "300"}
        child = subprocess.Popen([sys.executable, "-c", CHILD, index, str(out)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env)
        try:
            deadline = time.monotonic() + 60
            while server.requests(waits_on) == 0 and child.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            time.sleep(0.3)  # well into the wait
            assert child.poll() is None, child.communicate()
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            with selectors.DefaultSelector() as sel:
                sel.register(child.stdout, selectors.EVENT_READ)
                ready = sel.select(timeout=10)
            answered = time.monotonic() - sent
            line = child.stdout.readline() if ready else ""
            assert child.wait(timeout=30) == 3, child.stderr.read()
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert line == "interrupted\n"
    assert answered < 1.0
    assert not out.exists() and not list(tmp_path.glob(".cloudcull-*"))
