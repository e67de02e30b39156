"""An HTTP/1.1 file server for the tests and benchmarks of remote reading.

It serves the files of one folder on 127.0.0.1 (a free port) with what a
reader of byte ranges relies on: GET and HEAD, one range per request
(`bytes=a-b`, `bytes=a-`, `bytes=-n`: 206 with `Content-Range: bytes a-b/size`,
416 when no byte of it is in the file), a quoted ETag made from the file's
content and modification time, Last-Modified, If-Match and
If-Unmodified-Since (412), If-None-Match (304), and keep-alive. A request for
several ranges at once is answered 200 with the whole file, as HTTP lets a
server that does not serve them do.

Per path, or for every path, it can misbehave as servers do (see
`Behaviour`): answer late, answer a planned series of statuses first, cut a
body short, ignore Range, stall after the headers, send a Content-Range that
does not match, serve another file after some requests (a file replaced
while it is read), redirect, or ask for basic authentication. A path
`hops/N/<path>` redirects (302) N times before `<path>` is served.

It counts requests and the bytes of files sent per path, and logs every
answer as (method, path, Range header, status).

    with RangeServer(folder) as server:
        server.behave("b.laz", statuses=[500])
        url = server.url("b.laz")

`Certificates` makes a test CA (trustme) for the TLS variant:
`RangeServer(folder, cert=certs.trusted)`; a client trusts the CA through
SSL_CERT_FILE / CURL_CA_BUNDLE = certs.bundle.
"""

import base64
import email.utils
import hashlib
import os
import re
import socket
import ssl
import threading
from collections import Counter, namedtuple
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import unquote, urlsplit

Entry = namedtuple("Entry", "method path range status")

UNSATISFIABLE = "unsatisfiable"
DROP = "drop"  # in a status series: close the connection without an answer


@dataclass
class Behaviour:
    latency: float = 0.0  # seconds to wait before answering each request
    # Answered in turn before normal service: a status (200: a normal answer),
    # (status, headers) or DROP. A series set for every path is shared by them.
    statuses: list = field(default_factory=list)
    status: int | None = None  # every request answered with this status
    cut_short: float | None = None  # the share of each body sent before the connection is closed
    ignore_range: bool = False  # 200 with the whole file
    stall: float = 0.0  # after the headers, this long without a byte, then the connection is closed
    wrong_content_range: bool = False  # the bytes asked for, labelled one byte further on
    swap: tuple | None = None  # (k, path): from request k + 1 on, that file's bytes (and ETag) are served
    redirect: str | None = None  # 302 to this URL
    auth: tuple | None = None  # (user, password) of basic authentication, else 401


def parse_range(header, size):
    """The inclusive (first, last) byte of a single-range request; None when
    the file is to be sent whole (no Range, several ranges, another unit or
    a malformed one); UNSATISFIABLE when no byte of the range is in the file."""
    if not header:
        return None
    unit, _, spec = header.partition("=")
    if unit.strip().lower() != "bytes" or "," in spec:
        return None
    first, dash, last = spec.strip().partition("-")
    if not dash:
        return None
    try:
        if first == "":
            n = int(last)
            if n < 0:
                return None
            return (max(0, size - n), size - 1) if n and size else UNSATISFIABLE
        start = int(first)
        end = int(last) if last else max(start, size - 1)
    except ValueError:
        return None
    if start < 0 or end < start:
        return None
    return (start, min(end, size - 1)) if start < size else UNSATISFIABLE


class Certificates:
    """A test CA whose bundle (PEM) clients are told to trust, a certificate
    for 127.0.0.1 and localhost that it issued, and one that another CA issued."""

    def __init__(self, folder):
        import trustme

        ca = trustme.CA()
        self.bundle = Path(folder) / "test-ca.pem"
        ca.cert_pem.write_to_path(str(self.bundle))
        self.trusted = ca.issue_cert("127.0.0.1", "localhost")
        self.untrusted = trustme.CA().issue_cert("127.0.0.1", "localhost")

    def env(self, name="SSL_CERT_FILE"):
        return {name: str(self.bundle)}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "RangeServer/1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with self.server.lock:
            self.server.connections.add(self.connection)

    def finish(self):
        with self.server.lock:
            self.server.connections.discard(self.connection)
        try:
            super().finish()
        except OSError:
            pass

    def do_GET(self):
        self.answer()

    def do_HEAD(self):
        self.answer()

    def answer(self):
        server = self.server
        path = unquote(urlsplit(self.path).path).lstrip("/")
        hops = re.fullmatch(r"hops/(\d+)/(.*)", path)
        behaviour, nth, planned = server.arrive(path)
        if behaviour.latency and server.stopping.wait(behaviour.latency):
            return self.drop()
        if hops:
            n, rest = int(hops.group(1)), hops.group(2)
            return self.reply(path, 302, {"Location": server.url(f"hops/{n - 1}/{rest}" if n > 1 else rest)})
        if behaviour.auth and self.headers.get("Authorization") != "Basic " + base64.b64encode(
                ":".join(behaviour.auth).encode()).decode():
            return self.reply(path, 401, {"WWW-Authenticate": 'Basic realm="tiles"'})
        if behaviour.redirect:
            return self.reply(path, 302, {"Location": behaviour.redirect})
        if planned == DROP:
            server.record(self.command, path, self.headers.get("Range"), None)
            return self.drop()
        if planned is not None or behaviour.status:
            status, headers = planned if isinstance(planned, tuple) else (planned or behaviour.status, {})
            return self.reply(path, status, headers)

        file = server.root / path
        if behaviour.swap and nth > behaviour.swap[0]:
            file = Path(behaviour.swap[1])
        if not path or not file.is_file():
            return self.reply(path, 404)
        size, etag, mtime = server.describe(file)
        validators = {"ETag": etag, "Last-Modified": email.utils.formatdate(mtime, usegmt=True),
                      "Accept-Ranges": "bytes"}
        if_match = self.headers.get("If-Match")
        if if_match and if_match.strip() != "*" and etag not in [t.strip() for t in if_match.split(",")]:
            return self.reply(path, 412, validators)
        since = self.headers.get("If-Unmodified-Since")
        if since and not if_match:
            try:
                if int(mtime) > email.utils.parsedate_to_datetime(since).timestamp():
                    return self.reply(path, 412, validators)
            except (TypeError, ValueError):
                pass
        if etag in [t.strip() for t in self.headers.get("If-None-Match", "").split(",")]:
            return self.reply(path, 304, validators)

        wanted = None if behaviour.ignore_range else parse_range(self.headers.get("Range"), size)
        if wanted == UNSATISFIABLE:
            return self.reply(path, 416, {**validators, "Content-Range": f"bytes */{size}"})
        headers = dict(validators)
        first, last = wanted or (0, size - 1)
        if wanted:
            shift = 1 if behaviour.wrong_content_range else 0
            headers["Content-Range"] = f"bytes {first + shift}-{last + shift}/{size}"
        length = last - first + 1
        self.start(path, 206 if wanted else 200, {**headers, "Content-Type": "application/octet-stream",
                                                  "Content-Length": str(length)})
        if self.command == "HEAD":
            return
        if behaviour.stall:
            server.stopping.wait(behaviour.stall)
            return self.drop()
        send = length if behaviour.cut_short is None else int(length * behaviour.cut_short)
        with open(file, "rb") as f:
            f.seek(first)
            while send > 0:
                block = f.read(min(send, 1 << 20))
                if not block:
                    break
                try:
                    self.wfile.write(block)
                except OSError:
                    return self.drop()
                server.count_bytes(path, len(block))
                send -= len(block)
        if behaviour.cut_short is not None:
            self.drop()

    def start(self, path, status, headers):
        self.server.record(self.command, path, self.headers.get("Range"), status)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()

    def reply(self, path, status, headers=None):
        """A whole answer without a file's bytes: a short text body."""
        body = b"" if status == 304 else f"{status} {self.responses.get(status, ('',))[0]}\n".encode()
        self.start(path, status, {**(headers or {}), "Content-Type": "text/plain",
                                  "Content-Length": str(len(body))})
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def drop(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class RangeServer(ThreadingHTTPServer):
    daemon_threads = True
    # Clients open many connections at once; with the default backlog of 5
    # the kernel drops the surplus connection attempts, which then wait a
    # second for their retransmission.
    request_queue_size = 128

    def __init__(self, root, cert=None):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.root = Path(root)
        self.scheme = "https" if cert else "http"
        self.tls = None
        if cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            cert.configure_cert(self.tls)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.connections = set()
        self.behaviours = {}  # path (None: every path) -> Behaviour
        self._digests = {}
        self.reset()
        self._thread = None

    # Set-up and use ---------------------------------------------------------

    def url(self, path=""):
        return f"{self.scheme}://127.0.0.1:{self.server_address[1]}/{path}"

    def behave(self, path=None, **how):
        """Sets how requests for `path` (None: any path without a behaviour
        of its own) are answered, from now on; no arguments: normally."""
        how["statuses"] = list(how.get("statuses", ()))  # consumed as requests come
        with self.lock:
            self.behaviours[path] = Behaviour(**how)

    def reset(self):
        """Forgets the counts and the log (not the behaviours)."""
        with self.lock:
            self._requests, self._bytes, self.log = Counter(), Counter(), []

    def requests(self, path=None):
        with self.lock:
            return self._requests[path] if path is not None else sum(self._requests.values())

    def bytes_sent(self, path=None):
        with self.lock:
            return self._bytes[path] if path is not None else sum(self._bytes.values())

    def __enter__(self):
        self._thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stopping.set()
        self.shutdown()
        with self.lock:
            open_connections = list(self.connections)
        for conn in open_connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.server_close()

    # What the handlers use ------------------------------------------------------

    def get_request(self):
        sock, address = self.socket.accept()
        if self.tls:
            # The handshake happens on the handler's thread, at its first read.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass  # a client that hung up or refused the certificate

    def arrive(self, path):
        """Counts a request for `path`; its behaviour, the request's number
        (from 1) and the next planned status, if any."""
        with self.lock:
            self._requests[path] += 1
            behaviour = self.behaviours.get(path) or self.behaviours.get(None) or Behaviour()
            planned = behaviour.statuses.pop(0) if behaviour.statuses else None
            if planned == 200:
                planned = None  # a normal answer
            return behaviour, self._requests[path], planned

    def record(self, method, path, range_header, status):
        with self.lock:
            self.log.append(Entry(method, path, range_header, status))

    def count_bytes(self, path, nbytes):
        with self.lock:
            self._bytes[path] += nbytes

    def describe(self, file):
        """The file's size, ETag and modification time (seconds)."""
        st = os.stat(file)
        key = (str(file), st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino)
        with self.lock:
            etag = self._digests.get(key)
        if etag is None:
            digest = hashlib.sha256(str(st.st_mtime_ns).encode())
            with open(file, "rb") as f:
                while block := f.read(1 << 22):
                    digest.update(block)
            etag = f'"{digest.hexdigest()[:20]}"'
            with self.lock:
                self._digests[key] = etag
        return st.st_size, etag, st.st_mtime
