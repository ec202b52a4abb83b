"""Shared pieces of the proxy worker's integration tests: a worker started
from a configuration the test writes, a small origin server, real peers on
free loopback ports, raw-socket helpers. Every wait is bounded and only the
pids started here are ever signalled."""

import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

BINARY = None  # set by each test's main from argv[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RefusingPort:
    """A loopback port that refuses every connection for as long as this
    object lives: bound and never listening, so no other process (a test
    running beside this one) can start listening on it meanwhile, as it
    could on a port `free_port` merely found free."""

    def __init__(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]

    def close(self):
        self._sock.close()


def wait_until(predicate, timeout=5.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def wait_port(port, timeout=5.0):
    def ok():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return False
    if not wait_until(ok, timeout):
        raise RuntimeError(f"port {port} never opened")


class Process:
    """A started child, ended by its own pid only."""

    def __init__(self, argv, log_path=None, env=None, cwd=None):
        self.log_path = log_path
        out = open(log_path, "wb") if log_path else subprocess.DEVNULL
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out if log_path else subprocess.DEVNULL,
                                     env=env, cwd=cwd)
        if log_path:
            out.close()

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        if not self.log_path:
            return ""
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=timeout)
        return self.proc.returncode


class Sandbox:
    """A temporary cache directory and the processes started for one test file."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vespra-proxy-test-")
        self.cache = os.path.join(self.dir, "cache")
        os.makedirs(os.path.join(self.cache, "proxy_workers"))
        self.processes = []
        self.closers = []

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def config_path(self, proxy_id):
        return os.path.join(self.cache, "proxy_workers", proxy_id + ".json")

    def write_config(self, proxy_id, upstream="DIRECT", port=None, profile_id=None, bypass=(), blocklist=None, pid=None,
                     ignore_certificate=None):
        record = {
            "id": proxy_id, "upstream_url": upstream, "local_port": port, "ignore_proxy_certificate": ignore_certificate,
            "local_url": None, "pid": pid, "profile_id": profile_id, "bypass_rules": list(bypass),
            "blocklist_file": blocklist,
        }
        tmp = self.config_path(proxy_id) + ".tmp"
        with open(tmp, "w") as f:
            json.dump(record, f, indent=2)
        os.replace(tmp, self.config_path(proxy_id))

    def read_config(self, proxy_id):
        with open(self.config_path(proxy_id)) as f:
            return json.load(f)

    def env(self):
        env = dict(os.environ)
        env["VESPRABROWSER_CACHE_DIR"] = self.cache
        for k in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"):
            env.pop(k, None)
        env.setdefault("SPDLOG_LEVEL", "info")
        return env

    def start(self, argv, name, env=None, cwd=None):
        p = Process(argv, self.path(name + ".log"), env=env, cwd=cwd)
        self.processes.append(p)
        return p

    def start_worker(self, proxy_id, env_extra=None):
        env = self.env()
        env.update(env_extra or {})
        return self.start([BINARY, "proxy-worker", "start", "--id", proxy_id], "worker-" + proxy_id, env=env)

    def worker(self, proxy_id, env_extra=None, **config):
        """Writes the configuration, starts the worker, waits for its port."""
        self.write_config(proxy_id, **config)
        w = self.start_worker(proxy_id, env_extra)
        port = wait_until(lambda: self.read_config(proxy_id).get("local_port"), 5.0)
        if not port:
            raise RuntimeError("worker did not publish a port:\n" + w.log())
        wait_port(port)
        w.port = port
        return w

    def stats_file(self, key):
        path = os.path.join(self.cache, "traffic_stats", key + ".json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def close(self):
        for c in self.closers:
            try:
                c()
            except Exception:
                pass
        for p in reversed(self.processes):
            p.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def mount_cache_tmpfs(box, size, skip_status=77):
    """Makes the sandbox's cache directory a tmpfs of `size` (such as "4m")
    holding an empty proxy_workers folder; exits with `skip_status` when it
    cannot be mounted (not root). The caller unmounts it."""
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", box.cache],
                       capture_output=True, text=True)
    if r.returncode != 0:
        print("skipped: cannot mount a tmpfs:", r.stderr.strip(), file=sys.stderr)
        sys.exit(skip_status)
    os.makedirs(os.path.join(box.cache, "proxy_workers"))


# ---- a small origin -----------------------------------------------------------

def _drop(conn):
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass  # already closed by the client


class _OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Origin", "yes")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _note_when_abandoned(self):
        """Waits up to 10 s for the peer to give up, notes it, and ends."""
        self.connection.settimeout(10)
        try:
            gone = self.connection.recv(1) == b""
        except socket.timeout:
            gone = False
        except OSError:
            gone = True  # reset
        if gone:
            self.server.abandoned.append(self.path)
        self.close_connection = True

    def do_GET(self):
        self.server.seen.append((self.command, self.path, dict(self.headers), self.client_address[1]))
        if self.path == "/close":
            self._reply(200, b"closing", [("Connection", "close")])
        elif self.path == "/drop":
            # Answers as if the connection stays open, then drops it while idle.
            self._reply(200, b"dropping")
            threading.Timer(0.2, _drop, [self.connection]).start()
        elif self.path.startswith("/bytes/"):
            n = int(self.path.split("/")[2])
            self._reply(200, b"x" * n)
        elif self.path.startswith("/redirect"):
            self.send_response(302)
            self.send_header("Location", "/hello")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/missing":
            self._reply(404, b"abc")
        elif self.path == "/stall":
            # Announces a body and sends none; notes when its peer gives up.
            self.send_response(200)
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.flush()
            self._note_when_abandoned()
        elif self.path == "/silent":
            # Answers nothing; notes when its peer gives up.
            self._note_when_abandoned()
        elif self.path == "/slow":
            time.sleep(0.5)
            self._reply(200, b"hello from origin")
        elif self.path == "/no-content-junk":
            # A broken origin: bytes behind a 204 head, which can carry no body.
            self.send_response(204)
            self.end_headers()
            self.wfile.write(b"junk")
            self.close_connection = True
        elif self.path == "/no-content":
            self.send_response(204)
            self.end_headers()
        elif self.path == "/not-modified":
            # The length of the representation the client already holds; no body follows.
            self.send_response(304)
            self.send_header("Content-Length", "17")
            self.end_headers()
        else:
            self._reply(200, b"hello from origin")

    do_HEAD = do_GET

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        self.server.seen.append((self.command, self.path, dict(self.headers), self.client_address[1]))
        self._reply(200, b"got " + body)

    do_PUT = do_POST
    do_OPTIONS = do_POST
    do_PROPFIND = do_POST


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256
    allow_reuse_address = True


class Origin:
    """An HTTP/1.1 origin on 127.0.0.1 (or ::1) in a thread of the test."""

    def __init__(self, host="127.0.0.1", tls=None):
        cls = _ThreadingServer
        if ":" in host:
            cls = type("V6Server", (_ThreadingServer,), {"address_family": socket.AF_INET6})
        self.server = cls((host, 0), _OriginHandler)
        if tls:  # (certificate, key): an HTTPS origin
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.server.seen = []
        self.server.abandoned = []
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# ---- real upstream peers ----------------------------------------------------------

def start_tinyproxy(box, name, auth):
    """tinyproxy on a free port; `auth` turns on Basic auth puser:ppass."""
    port = free_port()
    conf = box.path(name + ".conf")
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\nDisableViaHeader Yes\n"
                f"LogLevel Info\n")
        if auth:
            f.write("BasicAuth puser ppass\n")
    box.start(["tinyproxy", "-d", "-c", conf], name)
    wait_port(port)
    return port


def start_microsocks(box):
    """microsocks on a free port with user suser, password spass."""
    port = free_port()
    box.start(["microsocks", "-i", "127.0.0.1", "-p", str(port), "-u", "suser", "-P", "spass"], "microsocks")
    wait_port(port)
    return port


def start_ss_server(box, method, password, no_delay=False):
    """ss-server on a free port; `no_delay`: it sends each write at once
    (its own sockets otherwise hold small writes back, Nagle's way)."""
    port = free_port()
    box.start(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password, "-m", method, "-t", "30"]
              + (["--no-delay"] if no_delay else []), "ss-server-" + method)
    wait_port(port)
    return port


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


class TestPki:
    """A test CA, a certificate it signed for localhost and 127.0.0.1, and a
    self-signed certificate for the same names that nothing trusts."""

    def __init__(self, directory):
        self.dir = directory
        p = lambda name: os.path.join(directory, name)  # noqa: E731
        self.ca, self.ca_key = p("ca.pem"), p("ca.key")
        self.cert, self.key = p("server.pem"), p("server.key")
        self.untrusted, self.untrusted_key = p("untrusted.pem"), p("untrusted.key")
        names = "subjectAltName=DNS:localhost,IP:127.0.0.1"
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Vespra Test CA", "-days", "2",
                 "-keyout", self.ca_key, "-out", self.ca, "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        _openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", self.key,
                 "-out", p("server.csr"))
        with open(p("server.ext"), "w") as f:
            f.write(names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", p("server.csr"), "-CA", self.ca, "-CAkey", self.ca_key, "-CAcreateserial",
                 "-days", "2", "-extfile", p("server.ext"), "-out", self.cert)
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days", "2",
                 "-keyout", self.untrusted_key, "-out", self.untrusted, "-addext", names)


def start_tls_front(box, name, backend_port, cert, key):
    """socat terminating TLS on a free port in front of `backend_port` (the
    HTTPS proxy: TLS to it, then the backend's own protocol inside)."""
    port = free_port()
    box.start(["socat", f"OPENSSL-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,cert={cert},key={key},verify=0",
               f"TCP:127.0.0.1:{backend_port}"], name)
    wait_port(port)
    return port


class TeeRelay:
    """A TCP relay of the test's own in front of a peer, keeping every byte
    sent to the peer: the capture of what crosses the proxy's port (no
    Debian capture tool runs without extra privileges and set-up here)."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.sent = bytearray()
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            try:
                up = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                c.close()
                continue
            up.settimeout(None)
            threading.Thread(target=self._pump, args=(c, up, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(up, c, False), daemon=True).start()

    def _pump(self, src, dst, record):
        try:
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                if record:
                    with self.lock:
                        self.sent += chunk
                dst.sendall(chunk)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def captured(self):
        with self.lock:
            return bytes(self.sent)

    def close(self):
        self.sock.close()


# ---- in-test fake peers -----------------------------------------------------------

class FakeServer:
    """A TCP listener on 127.0.0.1 that serves each connection in a thread
    with `serve(conn)`. Fakes stand in for real peers only in byte-exact or
    fault cases a real peer cannot produce on demand."""

    def __init__(self, backlog=16):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted(c)

    def accepted(self, c):
        """Each new connection; by default served in a thread of its own."""
        threading.Thread(target=self._guarded, args=(c,), daemon=True).start()

    def _guarded(self, c):
        c.settimeout(5)
        try:
            self.serve(c)
        except OSError:
            pass
        finally:
            c.close()

    def serve(self, conn):
        raise NotImplementedError

    def close(self):
        self.sock.close()


# ---- raw sockets ----------------------------------------------------------------

def connect(port, timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(s, n, timeout=5.0):
    s.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_all(s, timeout=5.0):
    """Everything until the peer closes (bounded by the timeout)."""
    s.settimeout(timeout)
    data = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            return data, True
        data += chunk
    return data, False


def recv_http_response(s, timeout=5.0):
    """One final HTTP/1.x response with a Content-Length body: (head, body).
    Interim 1xx answers before it are skipped. Reads no byte beyond the
    response, so that answers to pipelined requests stay in the socket for
    the next call (a head is read a byte at a time; heads are short)."""
    s.settimeout(timeout)
    while True:
        data = b""
        while not data.endswith(b"\r\n\r\n"):
            c = s.recv(1)
            if not c:
                return data, None
            data += c
        head = data[:-4]
        if not (head.startswith(b"HTTP/1.1 1") or head.startswith(b"HTTP/1.0 1")) or head.startswith(b"HTTP/1.1 101"):
            break
    length = None
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    rest = b""
    if length is None:
        # No length: whatever has already arrived behind the head.
        try:
            rest = s.recv(65536, socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError):
            pass
        return head.decode("latin-1"), rest
    while len(rest) < length:
        chunk = s.recv(min(65536, length - len(rest)))
        if not chunk:
            break
        rest += chunk
    return head.decode("latin-1"), rest


def inline_connect(port, target):
    """A CONNECT whose first read is shorter than 7 bytes, so that it is served
    on the HTTP side: returns (everything received, closed)."""
    s = connect(port)
    s.sendall(b"CON")
    time.sleep(0.1)
    s.sendall(b"NECT " + target.encode() + b" HTTP/1.1\r\nHost: " + target.encode() + b"\r\n\r\n")
    data, closed = recv_all(s, 5)
    s.close()
    return data, closed


def tunnel_get(port, target, path, timeout=10):
    """A GET through a CONNECT tunnel on a fresh connection: (the worker's
    reply, the body), or (whatever the worker answered instead, None)."""
    established = b"HTTP/1.1 200 Connection Established\r\n\r\n"
    s = connect(port, timeout)
    s.sendall(b"CONNECT " + target.encode() + b" HTTP/1.1\r\nHost: " + target.encode() + b"\r\n\r\n")
    reply = recv_exact(s, len(established), timeout)
    if reply != established:
        data, _ = recv_all(s, 1)
        s.close()
        return reply + data, None
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    _, body = recv_http_response(s, timeout)
    s.close()
    return reply, body


def plain_get(port, url, timeout=10):
    """A plain GET of an absolute URL: (head, body)."""
    s = connect(port, timeout)
    s.sendall(f"GET {url} HTTP/1.1\r\nHost: {url.split('/')[2]}\r\n\r\n".encode())
    head, body = recv_http_response(s, timeout)
    s.close()
    return head or "", body


def inline_tunnel_get(port, target, path="/hello"):
    """A CONNECT served on the HTTP side (as `inline_connect`), then a GET
    through the tunnel: (reply to the CONNECT, body through it or None)."""
    s = connect(port)
    s.sendall(b"CON")
    time.sleep(0.1)
    s.sendall(b"NECT " + target.encode() + b" HTTP/1.1\r\nHost: " + target.encode() + b"\r\n\r\n")
    established = b"HTTP/1.1 200 Connection Established\r\n\r\n"
    reply = recv_exact(s, len(established))
    if reply != established:
        data, _ = recv_all(s, 2)
        s.close()
        return reply + data, None
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    _, body = recv_http_response(s)
    s.close()
    return reply, body


def curl(args, timeout=20):
    r = subprocess.run(["curl", "-sS", "--noproxy", "", "--max-time", str(timeout)] + args, capture_output=True,
                       timeout=timeout + 5, env={k: v for k, v in os.environ.items() if "proxy" not in k.lower()})
    return r


class Results:
    """Collects failures so that one run reports every broken case."""

    def __init__(self):
        self.failures = []
        self.count = 0

    def check(self, cond, what):
        self.count += 1
        if not cond:
            self.failures.append(what)
            print("FAIL:", what, file=sys.stderr, flush=True)

    def eq(self, got, want, what):
        self.check(got == want, f"{what}: got {got!r}, want {want!r}")

    def finish(self):
        print(f"{self.count - len(self.failures)}/{self.count} checks passed", file=sys.stderr)
        sys.exit(1 if self.failures else 0)
