"""Plain HTTP forwarding on every upstream kind, against real peers: direct,
tinyproxy (http, and https behind a TLS terminator), microsocks (socks5), ss-server (Shadowsocks) and a SOCKS4a
relay of the test's own (dante implements SOCKS4 only and reads the 4a
marker address as a destination). On each kind: a large download and a
large upload with checksums (the worker's memory stays bounded), a 302 with
Set-Cookie reaching the client unchanged, a chunked answer arriving whole and
correctly framed, and a client hanging up mid-download (the origin sees its
connection closed within a second). Then time limits and head limits: an
origin that accepts and says nothing gets the client 504 after the idle
time-out, and a request head above the cap is answered 431.

SIZE_MIB in the environment changes the transfer size (default 200)."""

import hashlib
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import Results, Sandbox, connect, start_microsocks, start_ss_server, start_tinyproxy, wait_until  # noqa: E402

MIB = 1024 * 1024
SIZE = int(os.environ.get("SIZE_MIB", "200")) * MIB
BLOCK = hashlib.sha256(b"vespra").digest() * (MIB // 32)  # 1 MiB of a fixed pattern
CHUNKS = [b"alpha", b"beta-" * 700, b"", b"gamma"]  # an empty chunk would end the body: skipped when sending
TINYPROXY = ("http", "https")  # the upstream kinds that are tinyproxy (https: behind a TLS terminator)


def pattern(n):
    """Yields n bytes of the pattern in pieces of at most 1 MiB."""
    while n > 0:
        k = min(n, MIB)
        yield BLOCK[:k]
        n -= k


def pattern_digest(n):
    h = hashlib.sha256()
    for piece in pattern(n):
        h.update(piece)
    return h.hexdigest()


class BigOrigin(harness.FakeServer):
    """An HTTP/1.1 origin written on raw sockets, so that every byte it sends
    and every close it sees is its own: /big/N, /upload (answers the body's
    length and SHA-256), /login (302 with a cookie), /chunked, /endless
    (streams until its client goes away, noting when)."""

    def __init__(self):
        self.gone = []  # monotonic times at which /endless saw its client go
        self.methods, self.expect_bodies, self.flaky, self.connections = [], [], [], []
        self.serial = 0
        super().__init__()

    def serve(self, c):
        c.settimeout(30)
        f = c.makefile("rb")
        served = 0
        conn_no = None
        while True:
            line = f.readline()
            if not line:
                return
            method, target, _ = line.decode().split(" ", 2)
            headers = {}
            while True:
                h = f.readline()
                if h in (b"\r\n", b"\n", b""):
                    break
                k, _, v = h.decode().partition(":")
                headers[k.strip().lower()] = v.strip()
            path = target.split("://", 1)[-1]
            path = "/" + path.split("/", 1)[1] if "://" in target else target
            if path.startswith("/big/"):
                n = int(path[5:])
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n" % n)
                for piece in pattern(n):
                    c.sendall(piece)
            elif path == "/upload":
                h, n = hashlib.sha256(), 0
                if "chunked" in headers.get("transfer-encoding", ""):
                    while True:
                        size = int(f.readline().split(b";")[0], 16)
                        if size == 0:
                            f.readline()
                            break
                        data = f.read(size)
                        h.update(data)
                        n += len(data)
                        f.readline()
                else:
                    left = int(headers.get("content-length", "0"))
                    while left:
                        data = f.read(min(left, MIB))
                        if not data:
                            return
                        h.update(data)
                        n += len(data)
                        left -= len(data)
                body = f"{n} {h.hexdigest()}".encode()
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            elif path.startswith("/echo-target"):
                # Answers the target as it arrived.
                body = target.encode()
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            elif path == "/login":
                # Also says which cookie it got, as it got it.
                c.sendall(b"HTTP/1.1 302 Found\r\nLocation: /home?from=login\r\n"
                          b"Set-Cookie: sid=abc123; Path=/; HttpOnly\r\nSet-Cookie: theme=dark; Path=/\r\n"
                          b"X-Cookie: " + headers.get("cookie", "").encode() + b"\r\n"
                          b"Content-Length: 5\r\n\r\nmoved")
            elif path == "/chunked":
                out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: chunked\r\n\r\n"
                for chunk in CHUNKS:
                    if chunk:
                        out += b"%x\r\n" % len(chunk) + chunk + b"\r\n"
                c.sendall(out)
                time.sleep(0.05)
                c.sendall(b"0\r\n\r\n")
            elif path == "/method":
                # Any method: answers what arrived (method, body length, body).
                left = int(headers.get("content-length", "0"))
                data = f.read(left) if left else b""
                self.methods.append(method)
                body = b"%s %d " % (method.encode(), len(data)) + data
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            elif path in ("/refuse", "/refuse-abruptly"):
                # Refuses an upload before reading it. Then, as web servers do,
                # it ends its side and takes what still comes for a moment (a
                # relay between it and the worker then passes the answer on);
                # or it just goes (a reset: only the worker's own connection
                # keeps the answer).
                c.sendall(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbig!")
                if path == "/refuse":
                    c.shutdown(socket.SHUT_WR)
                    c.settimeout(2)
                    end = time.monotonic() + 2
                    try:
                        while time.monotonic() < end and c.recv(262144):
                            pass
                    except OSError:
                        pass
                return
            elif path == "/expect":
                # Refuses at once what it was asked to accept; notes any body
                # bytes that come all the same.
                c.sendall(b"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                c.settimeout(1.5)
                got = 0
                try:
                    while True:
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        got += len(chunk)
                except OSError:
                    pass
                self.expect_bodies.append(got)
                return
            elif path == "/close-now":
                return  # reads the request, answers nothing
            elif path == "/trailer":
                c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
                          b"5\r\nhello\r\n0\r\nX-Checksum: abc123\r\n\r\n")
            elif path == "/flaky":
                # The first request of a connection is answered; a later one is
                # read, counted, and the connection closed without an answer:
                # an origin closing a kept connection just as it is reused.
                served += 1
                left = int(headers.get("content-length", "0"))
                if left:
                    f.read(left)
                self.flaky.append((method, served))
                if served > 1:
                    return
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            elif path == "/conn":
                # Which connection of the origin's this request came on.
                if conn_no is None:
                    self.serial += 1
                    conn_no = self.serial
                body = str(conn_no).encode()
                self.connections.append(conn_no)
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            elif path == "/endless":
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (1 << 40))
                try:
                    while True:
                        c.sendall(BLOCK[:65536])
                        time.sleep(0.005)
                except OSError:
                    self.gone.append(time.monotonic())
                return
            else:
                c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


class Socks4aRelay(harness.FakeServer):
    """A SOCKS4a server: reads the request, connects to the named host (or
    the address of a plain SOCKS4 request) and relays with one thread per
    direction; passes each end on."""

    def serve(self, c):
        c.settimeout(None)
        data = b""
        while len(data) < 9 or (data[4:7] == b"\x00\x00\x00" and data.count(b"\x00", 8) < 2):
            chunk = c.recv(1)
            if not chunk:
                return
            data += chunk
        port = struct.unpack(">H", data[2:4])[0]
        host = data[9:-1].decode() if data[4:7] == b"\x00\x00\x00" else socket.inet_ntoa(data[4:8])
        up = socket.create_connection((host, port), timeout=5)
        up.settimeout(None)
        c.sendall(b"\x00\x5a" + b"\x00" * 6)

        def pump(a, b):
            try:
                while True:
                    chunk = a.recv(262144)
                    if not chunk:
                        break
                    b.sendall(chunk)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        t = threading.Thread(target=pump, args=(up, c), daemon=True)
        t.start()
        pump(c, up)
        t.join(30)
        up.close()


class ManyOrigins:
    """`count` origins on as many ports, served by one thread: each request
    gets a short kept-alive answer; counts the connections that are open."""

    def __init__(self, count):
        import selectors
        self.sel = selectors.DefaultSelector()
        self.listeners = []
        for _ in range(count):
            ls = socket.socket()
            ls.bind(("127.0.0.1", 0))
            ls.listen(16)
            ls.setblocking(False)
            self.sel.register(ls, selectors.EVENT_READ, None)
            self.listeners.append(ls)
        self.ports = [ls.getsockname()[1] for ls in self.listeners]
        self.open = 0
        self.running = True
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        import selectors
        while self.running:
            for key, _ in self.sel.select(0.2):
                if key.data is None:
                    try:
                        c, _ = key.fileobj.accept()
                    except OSError:
                        continue
                    c.setblocking(False)
                    self.sel.register(c, selectors.EVENT_READ, [b""])
                    self.open += 1
                    continue
                c = key.fileobj
                try:
                    chunk = c.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.sel.unregister(c)
                    c.close()
                    self.open -= 1
                    continue
                key.data[0] += chunk
                while b"\r\n\r\n" in key.data[0]:
                    _, _, key.data[0] = key.data[0].partition(b"\r\n\r\n")
                    try:
                        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                    except OSError:
                        pass

    def close(self):
        self.running = False
        for ls in self.listeners:
            ls.close()


class SilentOrigin(harness.FakeServer):
    """Accepts, reads, and says nothing; notes when its peer goes."""

    def __init__(self):
        self.closed = []
        super().__init__()

    def serve(self, c):
        c.settimeout(30)
        try:
            while c.recv(65536):
                pass
        except OSError:
            pass
        self.closed.append(time.monotonic())


class PartingOrigin(harness.FakeServer):
    """Answers one request per connection and keeps it; 0.2 s later it says
    408 on its own and closes, as some servers do when a kept connection has
    been idle."""

    def __init__(self):
        self.connections = 0
        super().__init__()

    def serve(self, c):
        self.connections += 1
        read_head(c)  # a request head (the same reader parses answers)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        time.sleep(0.2)
        c.sendall(b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        c.close()


def read_head(s, data=b""):
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise OSError("closed before the head: %r" % data[:200])
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:]]
    return lines[0], fields, rest


def ask(s, target):
    """Sends a GET for `target` and returns the answer's status line, or
    what went wrong when none came."""
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: o\r\n\r\n".encode())
    try:
        return read_head(s)[0]
    except OSError as e:
        return f"no answer ({e})"


def field(fields, name):
    return [v for k, v in fields if k.lower() == name]


def download(port, url, size):
    """GET through the worker; (status line, fields, byte count, digest)."""
    s = connect(port, 60)
    s.sendall(f"GET {url} HTTP/1.1\r\nHost: o\r\n\r\n".encode())
    status, fields, rest = read_head(s)
    want = int(field(fields, "content-length")[0])
    h, n = hashlib.sha256(rest[:want]), len(rest[:want])
    while n < want:
        chunk = s.recv(min(4 * MIB, want - n))
        if not chunk:
            break
        h.update(chunk)
        n += len(chunk)
    s.close()
    return status, fields, n, h.hexdigest()


def upload(port, url, size, chunked=False):
    s = connect(port, 60)
    framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {size}"
    s.sendall(f"POST {url} HTTP/1.1\r\nHost: o\r\n{framing}\r\n\r\n".encode())
    for piece in pattern(size):
        s.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n" if chunked else piece)
    if chunked:
        s.sendall(b"0\r\n\r\n")
    status, fields, rest = read_head(s)
    want = int(field(fields, "content-length")[0])
    while len(rest) < want:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    s.close()
    return status, rest.decode()


def read_chunked(s, rest):
    body = b""
    while True:
        while b"\r\n" not in rest:
            rest += s.recv(65536)
        line, _, rest = rest.partition(b"\r\n")
        n = int(line.split(b";")[0], 16)
        if n == 0:
            while not rest.startswith(b"\r\n"):
                rest += s.recv(65536)
            return body, rest[2:]
        while len(rest) < n + 2:
            rest += s.recv(65536)
        body, rest = body + rest[:n], rest[n + 2:]


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0


def cookies_through(proxy_port, url):
    """The Set-Cookie values a client gets from `url` through the proxy at `proxy_port`."""
    s = connect(proxy_port)
    s.sendall(f"GET {url} HTTP/1.1\r\nHost: o\r\n\r\n".encode())
    status, fields, rest = read_head(s)
    s.close()
    return field(fields, "set-cookie")


def exercise(r, name, w, op, cookies):
    base = f"http://127.0.0.1:{op}"
    if name == "socks5":
        base = f"http://localhost:{op}"  # resolved by the proxy
    idle_rss = peak_rss_mib(w.pid)

    t0 = time.monotonic()
    status, fields, n, digest = download(w.port, f"{base}/big/{SIZE}", SIZE)
    took = time.monotonic() - t0
    r.check(status.startswith("HTTP/1.1 200") and n == SIZE and digest == pattern_digest(SIZE),
            f"{name}: {SIZE // MIB} MiB download arrives whole ({status!r}, {n} bytes)")
    print(f"{name}: download {SIZE / MIB / took:.0f} MiB/s", file=sys.stderr)

    t0 = time.monotonic()
    status, answer = upload(w.port, f"{base}/upload", SIZE)
    took = time.monotonic() - t0
    r.eq((status[9:12], answer), ("200", f"{SIZE} {pattern_digest(SIZE)}"), f"{name}: {SIZE // MIB} MiB upload")
    print(f"{name}: upload {SIZE / MIB / took:.0f} MiB/s", file=sys.stderr)
    status, answer = upload(w.port, f"{base}/upload", 3 * MIB + 17, chunked=True)
    r.eq(answer, f"{3 * MIB + 17} {pattern_digest(3 * MIB + 17)}", f"{name}: chunked upload")
    grown = peak_rss_mib(w.pid) - idle_rss
    if os.environ.get("VESPRA_SANITIZER"):
        # A sanitizer's quarantine holds freed memory back: resident size
        # says nothing about the worker's buffers there.
        print(f"{name}: peak memory grew by {grown:.1f} MiB (under a sanitizer: not checked)", file=sys.stderr)
    else:
        r.check(grown < 48, f"{name}: peak memory grew by {grown:.1f} MiB over the transfers")

    # A redirect with cookies is the browser's, unchanged; a cookie with
    # UTF-8 bytes in it reaches the origin as it was sent.
    s = connect(w.port)
    cookie = "user=Zo\u00eb; sid=abc123"
    s.sendall(f"GET {base}/login HTTP/1.1\r\nHost: o\r\nCookie: {cookie}\r\n\r\n".encode())
    status, fields, rest = read_head(s)
    r.eq(status, "HTTP/1.1 302 Found", f"{name}: 302 reaches the client")
    r.eq(field(fields, "location"), ["/home?from=login"], f"{name}: Location unchanged")
    r.eq(field(fields, "set-cookie"), cookies, f"{name}: Set-Cookie headers unchanged")
    r.eq([v.encode("latin-1").decode() for v in field(fields, "x-cookie")], [cookie],
         f"{name}: a cookie with UTF-8 bytes reaches the origin whole")
    body = rest
    while len(body) < 5:
        body += s.recv(100)
    r.eq(body, b"moved", f"{name}: redirect body")

    # A query with bytes that browsers leave unescaped and RFC 3986 does
    # not allow (brackets, braces, a pipe, a caret, a lone percent sign)
    # reaches the origin as written.
    query = "?ids[]=1&ids[]=2&f={2}|x^y&p=50%"
    s.sendall(f"GET {base}/echo-target{query} HTTP/1.1\r\nHost: o\r\n\r\n".encode())
    status, fields, rest = read_head(s, body[5:])
    while len(rest) < int(field(fields, "content-length")[0]):
        rest += s.recv(100)
    r.eq((status[9:12], rest.decode().rpartition("/")[2]), ("200", "echo-target" + query),
         f"{name}: an unescaped query reaches the origin as written")

    # A chunked answer, whole and framed: the next request on the same
    # connection is answered as well.
    s.sendall(f"GET {base}/chunked HTTP/1.1\r\nHost: o\r\n\r\n".encode())
    status, fields, rest = read_head(s, rest[int(field(fields, "content-length")[0]):])
    r.eq(field(fields, "transfer-encoding"), ["chunked"], f"{name}: chunked answer framed as chunked")
    r.eq(field(fields, "x-kind"), ["chunked"], f"{name}: origin headers kept")
    got, rest = read_chunked(s, rest)
    r.eq(got, b"".join(CHUNKS), f"{name}: chunked answer arrives whole")
    s.sendall(f"GET {base}/big/10 HTTP/1.1\r\nHost: o\r\n\r\n".encode())
    status, fields, rest = read_head(s, rest)
    while len(rest) < 10:
        rest += s.recv(100)
    r.eq((status[9:12], rest), ("200", BLOCK[:10]), f"{name}: connection usable after the chunked answer")
    s.close()

    # An HTTP/1.0 client gets the chunked answer close-delimited.
    s = connect(w.port)
    s.sendall(f"GET {base}/chunked HTTP/1.0\r\nHost: o\r\n\r\n".encode())
    data, closed = harness.recv_all(s, 10)
    s.close()
    r.check(closed and data.startswith(b"HTTP/1.0 200") and data.endswith(b"\r\n\r\n" + b"".join(CHUNKS)),
            f"{name}: HTTP/1.0 client gets the body close-delimited ({data[:60]!r})")


def exchange(port, raw, timeout=10):
    """Sends `raw` on a new connection: (status line, body by its length),
    or (what went wrong, None)."""
    s = connect(port, timeout)
    try:
        s.sendall(raw)
        status, fields, rest = read_head(s)
        want = int((field(fields, "content-length") or ["0"])[0])
        while len(rest) < want:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        return status, rest
    except OSError as e:
        return f"no answer ({e})", None
    finally:
        s.close()


def answers_as_given(r, name, w, origin, base, big_file, tries):
    """Every method goes on with its body; a failed next hop is a 5xx, never
    a made-up 200; an early refusal of an upload reaches the client at
    once; an Expect that is refused saves the body; trailers arrive."""
    for method in ("OPTIONS", "PROPFIND", "BREW"):
        status, body = exchange(w.port, f"{method} {base}/method HTTP/1.1\r\nHost: o\r\nContent-Length: 5\r\n\r\n"
                                        f"hello".encode())
        r.eq((status[9:12], body), ("200", f"{method} 5 hello".encode()), f"{name}: {method} reaches the origin")

    dead = harness.RefusingPort()
    for what, url in (("an origin that closes without answering", f"{base}/close-now"),
                      ("a port with nothing listening", f"http://127.0.0.1:{dead.port}/x")):
        status, body = exchange(w.port, f"GET {url} HTTP/1.1\r\nHost: o\r\n\r\n".encode())
        r.check(status[9:10] == "5", f"{name}: {what} is a 5xx ({status!r} {body!r})")
        if name not in TINYPROXY:  # tinyproxy words its own refusal; ours is 502
            r.check(status.startswith("HTTP/1.1 502"), f"{name}: {what} is 502 ({status!r})")
    dead.close()

    for path in ("/refuse", "/refuse-abruptly") if name == "direct" else ("/refuse",):
        codes, took = [], []
        for _ in range(tries):
            t0 = time.monotonic()
            res = harness.curl(["-x", f"http://127.0.0.1:{w.port}", "-H", "Expect:", "--data-binary", "@" + big_file,
                                "-o", "/dev/null", "-w", "%{http_code}", f"{base}{path}"], timeout=30)
            took.append(time.monotonic() - t0)
            codes.append(res.stdout.decode())
        r.check(codes == ["413"] * tries and max(took) < 10,
                f"{name}: an early 413 ({path}) reaches curl every time, no stall ({codes}, longest {max(took):.1f} s)")

    before = len(origin.expect_bodies)
    res = harness.curl(["-x", f"http://127.0.0.1:{w.port}", "-H", "Expect: 100-continue", "--expect100-timeout", "5",
                        "--data-binary", "@" + big_file, "-o", "/dev/null", "-w", "%{http_code}", f"{base}/expect"])
    seen = wait_until(lambda: len(origin.expect_bodies) > before, 5)
    # tinyproxy sends the client's head on and waits for the body before it
    # reads the origin (curl through tinyproxy alone gets a reset): through
    # it the worker can only answer that the request failed.
    want = (b"502",) if name in TINYPROXY else (b"417",)
    r.check(res.stdout in want and seen and origin.expect_bodies[-1] == 0,
            f"{name}: a refused Expect: 100-continue sends no body ({res.stdout!r}, "
            f"{origin.expect_bodies[before:]})")


def trailer_through(port, url):
    """The bytes after the last chunk of a chunked answer: its trailer."""
    s = connect(port)
    s.sendall(f"GET {url} HTTP/1.1\r\nHost: o\r\nTE: trailers\r\n\r\n".encode())
    status, fields, rest = read_head(s)
    data = rest
    while not data.endswith(b"\r\n\r\n") or b"0\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data[data.rfind(b"0\r\n") + 3:]


def kept_connections(r, name, w, origin, base, flaky=True, origin_connections=1):
    """50 requests one after another on one browser connection arrive on one
    origin connection; a kept connection that the origin closes as it is
    reused: a GET goes once more on a fresh one, a POST is a 502, sent once."""
    s = connect(w.port)
    before = len(origin.connections)
    for _ in range(50):
        s.sendall(f"GET {base}/conn HTTP/1.1\r\nHost: o\r\n\r\n".encode())
        status, fields, rest = read_head(s)
        want = int(field(fields, "content-length")[0])
        while len(rest) < want:
            rest += s.recv(100)
    ids = set(origin.connections[before:])
    r.check(len(origin.connections) - before == 50 and len(ids) == origin_connections,
            f"{name}: 50 requests on {origin_connections} origin connection(s) ({len(ids)} connections)")
    s.close()
    if not flaky:
        return

    s = connect(w.port)
    posts = sum(1 for m, _ in origin.flaky if m == "POST")
    statuses = []
    for raw in (f"GET {base}/flaky HTTP/1.1\r\nHost: o\r\n\r\n", f"GET {base}/flaky HTTP/1.1\r\nHost: o\r\n\r\n",
                f"POST {base}/flaky HTTP/1.1\r\nHost: o\r\nContent-Length: 3\r\n\r\nabc"):
        s.sendall(raw.encode())
        try:
            status, fields, rest = read_head(s)
            want = int((field(fields, "content-length") or ["0"])[0])
            while len(rest) < want:
                rest += s.recv(100)
            statuses.append(status[9:12])
        except OSError:
            statuses.append("closed")
            break
    s.close()
    r.eq(statuses, ["200", "200", "502"], f"{name}: closed kept connection: GET retried, POST refused")
    r.eq(sum(1 for m, _ in origin.flaky if m == "POST") - posts, 1, f"{name}: the POST reached the origin once")


def hang_up(r, name, w, origin, base):
    before = len(origin.gone)
    s = connect(w.port)
    s.sendall(f"GET {base}/endless HTTP/1.1\r\nHost: o\r\n\r\n".encode())
    got = 0
    while got < 2 * MIB:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += len(chunk)
    s.close()
    closed_at = time.monotonic()
    seen = wait_until(lambda: len(origin.gone) > before, 3)
    delay = origin.gone[-1] - closed_at if seen else None
    r.check(seen and delay < 1.0, f"{name}: origin saw the hang-up within a second ({delay})")


def main():
    harness.BINARY = sys.argv[1]
    r = Results()
    box = Sandbox()
    origin = BigOrigin()
    box.closers.append(origin.close)
    op = origin.port
    try:
        big_file = box.path("upload.bin")
        with open(big_file, "wb") as f:
            for piece in pattern(50 * MIB):
                f.write(piece)
        tp = start_tinyproxy(box, "tinyproxy", auth=False)
        ms = start_microsocks(box)
        ss = start_ss_server(box, "aes-256-gcm", "sspass")
        s4 = Socks4aRelay()
        box.closers.append(s4.close)
        pki = harness.TestPki(box.dir)
        tls_front = harness.start_tls_front(box, "socat", tp, pki.cert, pki.key)
        kinds = [
            ("direct", "DIRECT"),
            ("http", f"http://127.0.0.1:{tp}"),
            ("https", f"https://localhost:{tls_front}"),
            ("socks5", f"socks5://suser:spass@127.0.0.1:{ms}"),
            ("socks4a", f"socks4://127.0.0.1:{s4.port}"),
            ("shadowsocks", f"ss://aes-256-gcm:sspass@127.0.0.1:{ss}"),
        ]
        for name, upstream in kinds:
            w = box.worker("w-" + name, upstream=upstream, profile_id="p-" + name, env_extra={"SSL_CERT_FILE": pki.ca})
            cookies = ["sid=abc123; Path=/; HttpOnly", "theme=dark; Path=/"]
            if name in TINYPROXY:
                # tinyproxy itself passes on only the first of repeated
                # headers: the client gets what tinyproxy gives.
                cookies = cookies_through(tp, f"http://127.0.0.1:{op}/login")
                r.check(cookies, "tinyproxy passes a Set-Cookie on")
            exercise(r, name, w, op, cookies)
            base = f"http://{'localhost' if name == 'socks5' else '127.0.0.1'}:{op}"
            answers_as_given(r, name, w, origin, base, big_file, 20 if name == "direct" else 5)
            want = b"X-Checksum: abc123\r\n\r\n"
            if name in TINYPROXY:
                # What tinyproxy itself passes on of a trailer.
                want = trailer_through(tp, f"http://127.0.0.1:{op}/trailer")
            r.eq(trailer_through(w.port, f"{base}/trailer"), want, f"{name}: the trailer of a chunked answer arrives")
            # Through tinyproxy the origin's connections are tinyproxy's, and
            # it closes both sides after every answer (without saying so: the
            # worker keeps a proxy's connection only when it says keep-alive).
            kept_connections(r, name, w, origin, base, flaky=name not in TINYPROXY,
                             origin_connections=50 if name in TINYPROXY else 1)
            if name in TINYPROXY:
                # tinyproxy relays every request of a connection to the origin
                # its first one named: another origin gets its own connection.
                other = harness.Origin()
                box.closers.append(other.close)
                s = connect(w.port)
                for target, want in ((f"{base}/big/3", BLOCK[:3]), (f"http://127.0.0.1:{other.port}/bytes/4", b"xxxx")):
                    s.sendall(f"GET {target} HTTP/1.1\r\nHost: o\r\n\r\n".encode())
                    status, fields, rest = read_head(s)
                    while len(rest) < int(field(fields, "content-length")[0]):
                        rest += s.recv(100)
                    r.eq(rest, want, f"{name}: {target} answered by its own origin")
                s.close()
            hang_up(r, name, w, origin, base)
            r.check("PANIC" not in w.log(), f"{name}: no panic")
            time.sleep(0.2)
            w.stop()
            stats = box.stats_file("p-" + name) or {}
            dom = stats.get("domains", {}).get("localhost" if name == "socks5" else "127.0.0.1", {})
            r.check(dom.get("bytes_received", 0) >= SIZE and dom.get("bytes_sent", 0) >= SIZE,
                    f"{name}: statistics count the bodies ({dom})")

        # The pool's bound under many origins: each request goes to another
        # origin, and the connections left open stay within the bound.
        many = ManyOrigins(500)
        box.closers.append(many.close)
        w = box.worker("pool")
        s = connect(w.port, 10)
        answered, peak = 0, 0
        for port in many.ports:
            s.sendall(f"GET http://127.0.0.1:{port}/ HTTP/1.1\r\nHost: o\r\n\r\n".encode())
            status, fields, rest = read_head(s)
            while len(rest) < 2:
                rest += s.recv(10)
            answered += status.startswith("HTTP/1.1 200")
            peak = max(peak, many.open)
        s.close()
        r.check(answered == 500 and peak <= 72, f"500 origins: all answered ({answered}), at most "
                f"{peak} origin connections open at once (pool bound 64, one kept)")
        w.stop()

        # The environment's proxies, read once at start-up, serve direct
        # requests as curl routes them (upper-case HTTP_PROXY honoured too).
        # The relay in front of tinyproxy shows whether a request went
        # through it.
        tee = harness.TeeRelay(tp)
        box.closers.append(tee.close)
        via = f"http://127.0.0.1:{tee.port}"
        for i, (env, host, upstream, through) in enumerate((
            ({"HTTP_PROXY": via}, "127.0.0.1", "DIRECT", True),
            ({"http_proxy": via}, "127.0.0.1", "DIRECT", True),
            ({"ALL_PROXY": f"127.0.0.1:{tee.port}"}, "127.0.0.1", "DIRECT", True),  # no scheme: http
            ({"HTTPS_PROXY": via}, "127.0.0.1", "DIRECT", False),  # https targets only
            ({"HTTP_PROXY": via, "NO_PROXY": "*"}, "127.0.0.1", "DIRECT", False),
            ({"HTTP_PROXY": via, "no_proxy": "example.invalid, 127.0.0.1"}, "127.0.0.1", "DIRECT", False),
            ({"HTTP_PROXY": via, "NO_PROXY": "127.0.0.0/8"}, "127.0.0.1", "DIRECT", False),
            ({"HTTP_PROXY": via, "NO_PROXY": f"127.0.0.1:{op}"}, "127.0.0.1", "DIRECT", False),
            ({"HTTP_PROXY": via, "NO_PROXY": f"127.0.0.1:{op + 1}"}, "127.0.0.1", "DIRECT", True),
            ({"HTTP_PROXY": via, "NO_PROXY": ".localhost"}, "localhost", "DIRECT", False),  # a suffix
            ({"HTTP_PROXY": via, "NO_PROXY": "host"}, "localhost", "DIRECT", True),  # not a name below it
            ({"HTTP_PROXY": via}, "127.0.0.1", f"socks5://suser:spass@127.0.0.1:{ms}", False),  # an upstream wins
        )):
            w = box.worker(f"env{i}", upstream=upstream, env_extra=env)
            before = len(tee.captured())
            status, body = exchange(w.port, f"GET http://{host}:{op}/big/3 HTTP/1.1\r\nHost: o\r\n\r\n".encode())
            went = len(tee.captured()) > before
            r.check(status.startswith("HTTP/1.1 200") and went == through,
                    f"environment {env} to {host}: {'through the proxy' if through else 'direct'} "
                    f"({status!r}, through={went})")
            w.stop()

        # Time limits: an origin that accepts and says nothing.
        silent = SilentOrigin()
        box.closers.append(silent.close)
        for name, upstream in (kinds[0], kinds[4]):
            w = box.worker("idle-" + name, upstream=upstream, env_extra={"VESPRA_IDLE_TIMEOUT_MS": "1000"})
            s = connect(w.port, 10)
            t0 = time.monotonic()
            status = ask(s, f"http://127.0.0.1:{silent.port}/")
            took = time.monotonic() - t0
            s.close()
            r.check(status.startswith("HTTP/1.1 504") and 0.9 < took < 4, f"{name}: silent origin answered 504 "
                    f"after the idle time-out ({status!r} after {took:.2f} s)")
            # A browser that gives up before any answer: the connection to
            # the origin goes at once, not when the idle limit ends it.
            before = len(silent.closed)
            s = connect(w.port, 10)
            s.sendall(f"GET http://127.0.0.1:{silent.port}/ HTTP/1.1\r\nHost: o\r\n\r\n".encode())
            time.sleep(0.3)
            s.close()
            gone_at = time.monotonic()
            seen = wait_until(lambda: len(silent.closed) > before, 3)
            delay = silent.closed[-1] - gone_at if seen else None
            r.check(seen and delay < 0.5, f"{name}: a browser gone before the answer closes the origin's "
                    f"connection at once ({delay})")
            w.stop()

        # A kept connection whose origin spoke up while it was idle (a 408,
        # then its close): the next GET, a while later, is not answered with
        # those bytes but goes on a fresh connection.
        parting = PartingOrigin()
        box.closers.append(parting.close)
        w = box.worker("parting")
        s = connect(w.port, 10)
        got = []
        for pause in (0, 1.0):
            time.sleep(pause)
            s.sendall(f"GET http://127.0.0.1:{parting.port}/ HTTP/1.1\r\nHost: o\r\n\r\n".encode())
            status, fields, rest = read_head(s)
            while len(rest) < int((field(fields, "content-length") or ["0"])[0]):
                rest += s.recv(100)
            got.append((status[9:12], rest))
        s.close()
        w.stop()
        r.eq(got, [("200", b"ok"), ("200", b"ok")], "an origin's 408 on an idle kept connection is no answer to the "
             f"next request ({parting.connections} origin connections)")

        # A connection that cannot be made in time: a listener whose backlog
        # is full takes no more connections.
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        fillers = []
        for _ in range(4):
            f = socket.socket()
            f.setblocking(False)
            f.connect_ex(full.getsockname())
            fillers.append(f)
        time.sleep(0.2)
        w = box.worker("connect-limit", env_extra={"VESPRA_CONNECT_TIMEOUT_MS": "500"})
        s = connect(w.port, 10)
        status = ask(s, f"http://127.0.0.1:{full.getsockname()[1]}/")
        s.close()
        r.check(status.startswith("HTTP/1.1 504"), f"origin not taking connections: 504 ({status!r})")

        # The HTTP client closes a connection that never completed with a
        # bare close() of its own. The number it freed must not be closed a
        # second time when the browser's connection ends: by then a new
        # browser connection holds it. Each round: c1 gets its 504 and stays
        # open, c2 is accepted (and takes the freed number), c1 goes away,
        # and c2 must still be served.
        whole = 0
        for _ in range(3):
            c1 = connect(w.port, 10)
            ask(c1, f"http://127.0.0.1:{full.getsockname()[1]}/")
            c2 = connect(w.port, 10)
            time.sleep(0.2)
            c1.close()
            time.sleep(0.3)
            status = ask(c2, f"http://127.0.0.1:{op}/login")
            c2.close()
            whole += status.startswith("HTTP/1.1 302")
        r.check(whole == 3, f"a connection opened after a failed connect is left whole ({whole} of 3)")
        for f in fillers + [full]:
            f.close()

        # The request head cap.
        s = connect(w.port)
        s.sendall(f"GET http://127.0.0.1:{op}/big/1 HTTP/1.1\r\nHost: o\r\nX-Big: {'a' * 70000}\r\n\r\n".encode())
        data, closed = harness.recv_all(s, 10)
        s.close()
        r.check(data.startswith(b"HTTP/1.1 431") and closed, f"head above the cap: 431 ({data[:40]!r}, closed={closed})")
        if not data.startswith(b"HTTP/1.1 431"):
            print(w.log()[-3000:], file=sys.stderr)
    finally:
        box.close()
    r.finish()


if __name__ == "__main__":
    main()
