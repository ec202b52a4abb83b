"""Byte-exact replies and routing of the local proxy over real sockets:
raw CONNECT tunnels (fragmented heads, lower-case method, ports, blocked
hosts, unsupported upstreams), inline CONNECT on the HTTP side, plain HTTP
forwarding, and hostile clients that must not disturb anyone else."""

import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import (Origin, Results, Sandbox, connect, inline_connect, inline_tunnel_get, recv_all, recv_exact,  # noqa: E402
                     free_port, recv_http_response, wait_until)

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\n\r\n"
BLOCKED = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 24\r\n\r\nBlocked by DNS blocklist"


def read_head_bytes(c):
    """What a peer sent up to the end of its head (and any bytes read with
    it); None when it closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


class RecordingUpstream(harness.FakeServer):
    """A fake HTTP upstream that records the CONNECT head it receives and
    answers with fixed bytes, then echoes. Used only for byte-exact cases a
    real proxy cannot produce on demand (exact request bytes, a reply with
    payload coalesced behind it)."""

    def __init__(self, reply):
        self.reply = reply
        self.heads = []
        super().__init__()

    def serve(self, c):
        data = read_head_bytes(c)
        if data is None:
            return
        self.heads.append(data)
        c.sendall(self.reply)
        while True:
            chunk = c.recv(4096)
            if not chunk:
                break
            c.sendall(chunk)


def framed_body(data):
    """The body of the request in `data` when its framing says it is
    complete (chunked or with a length), else None."""
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return None
    fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(b":") for line in head.split(b"\r\n")[1:])}
    if b"chunked" in fields.get(b"transfer-encoding", b"").lower():
        body = b""
        while True:
            size, sep, rest = rest.partition(b"\r\n")
            if not sep:
                return None
            n = int(size.split(b";")[0], 16)
            if n == 0:
                return body if rest.startswith(b"\r\n") else None
            if len(rest) < n + 2:
                return None
            body, rest = body + rest[:n], rest[n + 2:]
    n = int(fields.get(b"content-length", b"0"))
    return rest[:n] if len(rest) >= n else None


class FramingOrigin(harness.FakeServer):
    """An origin that records whether each request it got was complete by
    its own framing. A fake: a real origin shows a badly framed request only
    by waiting for ever or by misreading the next request."""

    def __init__(self):
        self.bodies = []
        super().__init__()

    def serve(self, c):
        c.settimeout(1.5)
        data, body = b"", None
        try:
            while body is None:
                chunk = c.recv(4096)
                if not chunk:
                    break
                data += chunk
                body = framed_body(data)
        except OSError:
            pass
        self.bodies.append(body)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")


class CodedOrigin(harness.FakeServer):
    """An origin whose answers carry a transfer coding besides chunked, or a
    status code out of range, then close. A fake: origins code bodies with
    Content-Encoding, and none here does either on demand."""

    ANSWERS = {
        "/gzip-chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                         b"4\r\n\x1f\x8b\x08\x00\r\n0\r\n\r\n",
        "/gzip": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b\x08\x00",
        "/identity": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n\x1f\x8b\x08\x00",
        "/status-099": b"HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\nok",
        "/status-600": b"HTTP/1.1 600 Odd\r\nContent-Length: 2\r\n\r\nok",
    }

    def serve(self, c):
        data = read_head_bytes(c)
        if data is not None:
            c.sendall(self.ANSWERS.get(data.split(b" ")[1].decode(), b""))


class EndlessFramingOrigin(harness.FakeServer):
    """An origin that answers a head and then a chunk size line, or a
    trailer, that never ends (a megabyte of it, then it waits). A fake: no
    real origin does this on demand."""

    HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    STARTS = {"/extension": b"1;", "/trailer": b"1\r\nx\r\n0\r\nX-Long: "}

    def serve(self, c):
        data = read_head_bytes(c)
        if data is None:
            return
        c.sendall(self.HEAD + self.STARTS[data.split(b" ")[1].decode()])
        for _ in range(16):
            c.sendall(b"a" * 65536)
        c.settimeout(10)
        c.recv(1)


class SilentOrigin(harness.FakeServer):
    """An origin that reads what comes and never answers. A fake: a real
    origin answers in the end."""

    def serve(self, c):
        c.settimeout(1)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            try:
                if not c.recv(65536):
                    return
            except socket.timeout:
                continue


LARGE_BEFORE_RESET = bytes(range(256)) * 4096  # 1 MiB


class ResettingOrigin(harness.FakeServer):
    """A far end that fails on cue: on "reset" it sends a few bytes (a
    megabyte on "reset-large") and resets the connection; on "wait" it
    reads until the connection ends and notes how ("end" or "reset"). An
    HTTP request for /reset or /reset-large gets the same bytes as the body
    of an answer without a length, then the reset. A fake: no real server
    resets on cue."""

    def __init__(self):
        self.outcomes = []
        super().__init__()

    def serve(self, c):
        c.settimeout(10)
        line = c.recv(64)
        if line.startswith(b"GET "):
            while b"\r\n\r\n" not in line:
                line += c.recv(4096)
            c.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
            line = line.split(b" ")[1][1:] + b"\n"
        if line in (b"reset\n", b"reset-large\n"):
            c.sendall(b"partial" if line == b"reset\n" else LARGE_BEFORE_RESET)
            time.sleep(0.3)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif line == b"wait\n":
            try:
                while c.recv(65536):
                    pass
                self.outcomes.append("end")
            except ConnectionResetError:
                self.outcomes.append("reset")


def read_to_end(s, timeout=5):
    """Everything until the connection ends, and how it ended: "end" (a
    clean end of stream), "reset" or "timeout"."""
    s.settimeout(timeout)
    got = b""
    try:
        while True:
            d = s.recv(65536)
            if not d:
                return got, "end"
            got += d
    except ConnectionResetError:
        return got, "reset"
    except socket.timeout:
        return got, "timeout"


def tunnel_get(port, target, path="/hello", head_extra=b"", timeout=5):
    """CONNECT then one GET through the tunnel; returns (reply bytes, response head, body)."""
    s = connect(port, timeout)
    s.sendall(b"CONNECT " + target.encode() + b" HTTP/1.1\r\n" + head_extra + b"\r\n")
    reply = recv_exact(s, len(ESTABLISHED), timeout)
    if reply != ESTABLISHED:
        s.close()
        return reply, None, None
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    head, body = recv_http_response(s, timeout)
    s.close()
    return reply, head, body


def main():
    harness.BINARY = sys.argv[1]
    r = Results()
    box = Sandbox()
    origin = Origin()
    box.closers.append(origin.close)
    try:
        blocklist = box.path("blocklist.txt")
        with open(blocklist, "w") as f:
            f.write("blocked.invalid\n")
        w = box.worker("direct", profile_id="routing", blocklist=blocklist)
        port, op = w.port, origin.port

        # ---- raw CONNECT: the exact replies --------------------------------------
        reply, head, body = tunnel_get(port, f"127.0.0.1:{op}")
        r.eq(reply, ESTABLISHED, "tunnel: 39-byte reply")
        r.eq(body, b"hello from origin", "tunnel: bytes relayed")

        r.eq(tunnel_get(port, f"127.0.0.1:+{op}")[2], b"hello from origin", "tunnel: '+port' accepted")

        cases = [
            # (what, bytes sent, exact reply, closed afterwards)
            ("lower-case method", f"connect 127.0.0.1:{op} HTTP/1.1\r\n\r\n".encode(), BAD_REQUEST),
            ("method only", b"CONNECT\r\n\r\n", BAD_REQUEST),
            ("mixed-case method", f"Connect 127.0.0.1:{op} HTTP/1.1\r\n\r\n".encode(), BAD_REQUEST),
            ("blocked host", b"CONNECT blocked.invalid:443 HTTP/1.1\r\n\r\n", BLOCKED),
            ("blocked subdomain, no port", b"CONNECT a.blocked.invalid HTTP/1.1\r\n\r\n", BLOCKED),
            ("unreachable destination", b"CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n", b""),
            ("unresolvable destination", b"CONNECT nowhere.invalid:443 HTTP/1.1\r\n\r\n", b""),
        ]
        for what, sent, want in cases:
            s = connect(port)
            s.sendall(sent)
            data, closed = recv_all(s, 5)
            s.close()
            r.eq(data, want, f"raw CONNECT, {what}")
            r.check(closed, f"raw CONNECT, {what}: connection closed")

        # A head in fragments is gathered until its blank line.
        s = connect(port)
        for piece in (f"CONNECT 127.0.0.1:{op}".encode(), b" HTTP/1.1\r\n", b"Host: a\r", b"\n", b"\r\n"):
            s.sendall(piece)
            time.sleep(0.05)
        r.eq(recv_exact(s, len(ESTABLISHED)), ESTABLISHED, "fragmented head: 200")
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
        r.eq(recv_http_response(s)[1], b"hello from origin", "fragmented head: relayed")
        s.close()

        # Bytes behind the blank line in the same packet go to the destination first.
        s = connect(port)
        s.sendall(f"CONNECT 127.0.0.1:{op} HTTP/1.1\r\nHost: a\r\n\r\nGET /bytes/5 HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        r.eq(recv_exact(s, len(ESTABLISHED)), ESTABLISHED, "early bytes: 200")
        r.eq(recv_http_response(s)[1], b"xxxxx", "early bytes: relayed, not dropped")
        s.close()

        # The destination's close reaches the client (half-close passed on).
        s = connect(port)
        s.sendall(f"CONNECT 127.0.0.1:{op} HTTP/1.1\r\n\r\nGET /hello HTTP/1.0\r\n\r\n".encode())
        data, closed = recv_all(s, 5)
        r.check(data.startswith(ESTABLISHED) and data.endswith(b"hello from origin") and closed,
                f"destination close passed on to the client ({data[-40:]!r}, closed={closed})")
        s.close()

        # IPv6 literal targets are split at the bracket.
        try:
            origin6 = Origin("::1")
            box.closers.append(origin6.close)
            r.eq(tunnel_get(port, f"[::1]:{origin6.port}")[2], b"hello from origin", "IPv6 bracketed target")
        except OSError:
            print("no IPv6 loopback: bracketed target not checked", file=sys.stderr)

        # ---- inline CONNECT (first read shorter than 7 bytes) -----------------
        r.eq(inline_tunnel_get(port, f"127.0.0.1:{op}"), (ESTABLISHED, b"hello from origin"),
             "inline CONNECT: established, then relays")
        data, closed = inline_connect(port, "blocked.invalid:443")
        r.check(data.startswith(b"HTTP/1.1 403 ") and data.endswith(b"Blocked by DNS blocklist"), "inline CONNECT blocked")
        data, closed = inline_connect(port, "127.0.0.1")
        r.check(data.startswith(b"HTTP/1.1 502 ") and b"Connection failed: " in data, f"inline CONNECT without port ({data!r})")

        # ---- plain HTTP forwarding ------------------------------------------
        s = connect(port)
        req = f"GET http://127.0.0.1:{op}/hello HTTP/1.1\r\nHost: 127.0.0.1:{op}\r\nProxy-Authorization: Basic eDp5\r\n\r\n"
        s.sendall((req + req).encode())  # two requests back to back, one connection
        h1, b1 = recv_http_response(s)
        h2, b2 = recv_http_response(s)
        r.eq((b1, b2), (b"hello from origin", b"hello from origin"), "plain HTTP: two requests on one connection")
        r.check("x-origin: yes" in h1.lower() and "date:" in h1.lower(), "plain HTTP: origin headers and a date")
        seen_headers = {k.lower() for k in origin.server.seen[-1][2]}
        r.check("proxy-authorization" not in seen_headers, "plain HTTP: Proxy-Authorization not forwarded")
        # Requests of one client connection share their connection to the
        # origin; one the origin closes, or drops while idle, is replaced.
        answers, ports = [], []
        for path, pause in (("/hello", 0), ("/hello", 0), ("/close", 0), ("/hello", 0), ("/drop", 0.5), ("/hello", 0)):
            s.sendall(f"GET http://127.0.0.1:{op}{path} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
            h, b = recv_http_response(s)
            answers.append((h.split("\r\n")[0], b))
            ports.append(origin.server.seen[-1][3])
            time.sleep(pause)
        r.eq([a[1] for a in answers], [b"hello from origin"] * 2 + [b"closing", b"hello from origin", b"dropping",
                                                                    b"hello from origin"],
             f"plain HTTP: kept connections ({answers})")
        r.check(ports[0] == ports[1] == ports[2], f"plain HTTP: one origin connection reused ({ports})")
        r.check(ports[3] != ports[2] and ports[5] != ports[4], f"plain HTTP: closed connections replaced ({ports})")
        s.sendall(f"OPTIONS http://127.0.0.1:{op}/ HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        h, b = recv_http_response(s)
        r.check(h.startswith("HTTP/1.1 200") and origin.server.seen[-1][0] == "OPTIONS",
                f"OPTIONS reaches the origin ({h!r} {b!r})")
        s.sendall(b"GET http://blocked.invalid/x HTTP/1.1\r\nHost: blocked.invalid\r\n\r\n")
        h, b = recv_http_response(s)
        r.check(h.startswith("HTTP/1.1 403") and b == b"Blocked by DNS blocklist", "plain HTTP blocked: 403")
        # An answer to HEAD is a head only, also when the proxy makes it
        # itself: a body behind it would be read as the next response.
        for what, url in (("blocked", "http://blocked.invalid/x"), ("failed", "http://127.0.0.1:9/x"),
                          ("forwarded", f"http://127.0.0.1:{op}/hello")):
            s.sendall(f"HEAD {url} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
            data = recv_exact(s, 1)
            while b"\r\n\r\n" not in data:
                data += recv_exact(s, 1)
            s.sendall(f"GET http://127.0.0.1:{op}/hello HTTP/1.1\r\nHost: a\r\n\r\n".encode())
            h, b = recv_http_response(s)
            r.check(h.startswith("HTTP/1.1 200") and b == b"hello from origin", f"HEAD, {what}: head only ({h[:30]!r})")
        s.sendall(f"POST http://127.0.0.1:{op}/p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde".encode())
        h, b = recv_http_response(s)
        r.eq(b, b"got abcde", "POST body forwarded")
        s.sendall(f"PUT http://127.0.0.1:{op}/p HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"
                  .encode())
        r.eq(recv_exact(s, 25), b"HTTP/1.1 100 Continue\r\n\r\n", "Expect: 100-continue answered")
        s.sendall(b"ok")
        h, b = recv_http_response(s)
        r.eq(b, b"got ok", "body sent after 100 Continue forwarded")
        s.sendall(f"GET http://127.0.0.1:{op}/redirect HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        h, b = recv_http_response(s)
        r.check(h.startswith("HTTP/1.1 302") and "\r\nLocation: /hello\r\n" in h and b == b"",
                f"redirect handed to the browser unchanged ({h!r})")
        s.sendall(b"GET /just-a-path HTTP/1.1\r\nHost: a\r\n\r\n")
        h, b = recv_http_response(s)
        r.check(h.startswith("HTTP/1.1 502") and b.startswith(b"Request failed: "), f"bare path: 502 ({b!r})")
        s.close()

        # A client that hangs up while its request is out: the request is
        # abandoned and its connection to the origin closed, not held until
        # the origin finishes. Pipelined bytes sent meanwhile are not a hang-up.
        s = connect(port)
        s.sendall(f"GET http://127.0.0.1:{op}/stall HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        r.check(wait_until(lambda: any(x[1] == "/stall" for x in origin.server.seen), 3), "stalled request reached the origin")
        s.close()
        r.check(wait_until(lambda: origin.server.abandoned, 5), "client hang-up: origin connection closed")
        # The same before any byte of an answer, on a kept connection to the
        # origin: the request is not sent again on a fresh one.
        s = connect(port)
        s.sendall(f"GET http://127.0.0.1:{op}/hello HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        recv_http_response(s)
        s.sendall(f"GET http://127.0.0.1:{op}/silent HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        r.check(wait_until(lambda: any(x[1] == "/silent" for x in origin.server.seen), 3), "silent request reached the origin")
        s.close()
        r.check(wait_until(lambda: "/silent" in origin.server.abandoned, 5), "client hang-up before an answer: origin connection closed")
        time.sleep(0.5)
        r.eq(sum(1 for x in origin.server.seen if x[1] == "/silent"), 1, "client hang-up before an answer: the request went once")
        s = connect(port)
        s.sendall(f"GET http://127.0.0.1:{op}/slow HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        time.sleep(0.1)
        s.sendall(f"GET http://127.0.0.1:{op}/bytes/7 HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        h1, b1 = recv_http_response(s)
        h2, b2 = recv_http_response(s)
        s.close()
        r.eq((b1, b2), (b"hello from origin", b"xxxxxxx"), "pipelined request while one is out")
        # The same with a next head longer than the first read of it takes
        # (a large cookie), sent in two pieces.
        s = connect(port)
        s.sendall(f"GET http://127.0.0.1:{op}/slow HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        time.sleep(0.1)
        big = f"GET http://127.0.0.1:{op}/bytes/5 HTTP/1.1\r\nHost: a\r\nCookie: c={'k' * 9000}\r\n\r\n".encode()
        s.sendall(big[:5000])
        time.sleep(0.1)
        s.sendall(big[5000:])
        h1, b1 = recv_http_response(s)
        h2, b2 = recv_http_response(s)
        s.close()
        r.eq((b1, b2), (b"hello from origin", b"xxxxx"), "pipelined long head while one is out")

        # A head that breaks the syntax, or a body whose end cannot be found
        # (or that would reach the origin still coded without saying so), is
        # answered and the connection ends: nothing goes to the origin, and
        # no byte behind the head is read as a request.
        target = f"http://127.0.0.1:{op}/hello"
        for what, raw, status in (
                ("Content-Length beside chunked", f"POST {target} HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "400"),
                ("chunked not last", f"POST {target} HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                 f"GET {target} HTTP/1.1\r\nHost: a\r\n\r\n", "400"),
                ("chunked not last, the name in lower case", f"POST {target} HTTP/1.1\r\nHost: a\r\n"
                 "transfer-encoding: chunked, gzip\r\n\r\n", "400"),
                ("a coding before chunked", f"POST {target} HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                 "3\r\nabc\r\n0\r\n\r\n", "501"),
                ("two lengths", f"POST {target} HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"),
                ("a negative length", f"POST {target} HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\nabcd", "400"),
                ("a space before the colon", f"GET {target} HTTP/1.1\r\nHost: a\r\nX-A : b\r\n\r\n", "400"),
                ("a NUL in a value", f"GET {target} HTTP/1.1\r\nHost: a\r\nX-A: a\x00b\r\n\r\n", "400"),
                ("lines ended by bare line feeds", f"GET {target} HTTP/1.1\nHost: a\n\n", "400"),
                ("one line ended by a bare line feed", f"GET {target} HTTP/1.1\r\nHost: a\n\r\n", "400")):
            before = len(origin.server.seen)
            s = connect(port)
            s.sendall(raw.encode())
            try:
                h, b = recv_http_response(s, timeout=3)
            except TimeoutError:
                h, b = b"", b""
            rest, closed = recv_all(s, 3)
            s.close()
            h = h.decode(errors="replace") if isinstance(h, bytes) else h  # bytes when no answer came
            r.check(h.startswith(f"HTTP/1.1 {status} ") and closed and rest == b"",
                    f"malformed request, {what}: {status} and the end ({h.splitlines()[0] if h else h!r}, {b!r}, {rest!r})")
            r.eq(len(origin.server.seen), before, f"malformed request, {what}: nothing reached the origin")

        # A head typed line by line with bare line feeds (as netcat sends
        # it) is refused at its first such line, not after the head's time.
        before = len(origin.server.seen)
        s = connect(port)
        s.sendall(f"GET {target} HTTP/1.1\r\n".encode())
        time.sleep(0.2)
        s.sendall(b"Host: a\n")
        try:
            h, _ = recv_http_response(s, timeout=3)
        except TimeoutError:
            h = None
        s.close()
        what = "a head sent in pieces, a bare line feed in the second"
        r.check(isinstance(h, str) and h.startswith("HTTP/1.1 400 "), f"{what}: {h!r}")
        r.eq(len(origin.server.seen), before, f"{what}: nothing reached the origin")

        # A chunked request body reaches the origin complete and framed,
        # also when it is empty.
        framing = FramingOrigin()
        box.closers.append(framing.close)
        for method, chunks, want in (("PUT", b"0\r\n\r\n", b""), ("PATCH", b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", b"abcde"),
                                     ("DELETE", b"0\r\n\r\n", b""), ("POST", b"0\r\n\r\n", b"")):
            s = connect(port)
            s.sendall(f"{method} http://127.0.0.1:{framing.port}/x HTTP/1.1\r\nHost: a\r\n"
                      f"Transfer-Encoding: chunked\r\n\r\n".encode() + chunks)
            h, b = recv_http_response(s)
            s.close()
            r.eq((b, framing.bodies[-1:]), (b"ok", [want]), f"chunked {method} body reaches the origin framed")

        # An answer whose body carries a transfer coding besides chunked says
        # so to the browser, as the origin did; an HTTP/1.0 browser, which
        # knows no transfer codings, gets 502 rather than coded bytes unsaid.
        coded = CodedOrigin()
        box.closers.append(coded.close)
        for path, version, want in (("/gzip-chunked", "1.1", ("200", "gzip, chunked")),
                                    ("/gzip", "1.1", ("200", "gzip, chunked")),
                                    ("/gzip-chunked", "1.0", ("502", None)),
                                    # The coding of older origins that codes nothing.
                                    ("/identity", "1.1", ("200", "chunked")),
                                    ("/identity", "1.0", ("200", None))):
            s = connect(port)
            s.sendall(f"GET http://127.0.0.1:{coded.port}{path} HTTP/{version}\r\nHost: a\r\n"
                      f"Connection: close\r\n\r\n".encode())
            raw, _ = recv_all(s)
            s.close()
            lines = raw.partition(b"\r\n\r\n")[0].decode(errors="replace").split("\r\n")
            te = next((v.strip() for k, _, v in (x.partition(":") for x in lines[1:])
                       if k.lower() == "transfer-encoding"), None)
            got = (lines[0][9:12], te)
            if want[0] == "200":
                got += (framed_body(raw) if version == "1.1" else raw.partition(b"\r\n\r\n")[2],)
                want += (b"\x1f\x8b\x08\x00",)
            r.eq(got, want, f"an answer coded {path[1:]} to an HTTP/{version} browser")
        # A status code below 100 forms no answer (its status line would go
        # on with two digits); one above 599 passes, for the browser to take
        # as a server error.
        for path, want in (("/status-099", ("502", None)), ("/status-600", ("600", b"ok"))):
            s = connect(port)
            s.sendall(f"GET http://127.0.0.1:{coded.port}{path} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
            try:
                h, b = recv_http_response(s)
            except TimeoutError:
                h, b = "", b""
            s.close()
            r.eq((h[9:12], b if want[1] else None), want, f"an answer with the status code {path[8:]}")

        # A chunk size line or trailers that never end are not held without
        # bound: past the head's limit the answer is broken, and the browser
        # sees its connection end after what came (the held head).
        endless = EndlessFramingOrigin()
        box.closers.append(endless.close)
        for path in ("/extension", "/trailer"):
            s = connect(port)
            s.sendall(f"GET http://127.0.0.1:{endless.port}{path} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
            raw, closed = recv_all(s, 5)
            s.close()
            r.check(closed and raw.startswith(b"HTTP/1.1 200 ") and len(raw) < 1000,
                    f"an answer whose {path[1:]} never ends: the connection ends ({closed}, {len(raw)} bytes)")

        # The same from the browser's side: a request body whose chunk size
        # line, or trailers, never end is broken off, not held.
        silent = SilentOrigin()
        box.closers.append(silent.close)
        for what, start in (("chunk size line", b"1;"), ("trailer", b"1\r\nx\r\n0\r\nX-Long: ")):
            s = connect(port)
            s.sendall(f"POST http://127.0.0.1:{silent.port}/x HTTP/1.1\r\nHost: a\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n".encode() + start)
            sent, ended = 0, False
            try:
                while sent < 64 << 20:
                    s.sendall(b"a" * 65536)
                    sent += 65536
            except socket.timeout:
                pass  # the worker stopped reading, but kept the connection
            except OSError:
                ended = True
            if not ended:
                try:
                    ended = recv_all(s, 5)[1]
                except OSError:
                    ended = True
            s.close()
            r.check(ended, f"a request whose {what} never ends: the connection ends ({sent} bytes sent)")

        # A peer that fails has not ended its stream: through a tunnel, the
        # origin's reset reaches the client as a reset, after the bytes that
        # came before it (also those a client reading late has not taken
        # yet), and the client's reset reaches the origin as one. A clean
        # end stays a clean end.
        resetting = ResettingOrigin()
        box.closers.append(resetting.close)
        for what, first, want in (("the origin resets", b"reset\n", (b"partial", "reset")),
                                  ("the origin resets after a megabyte, read late", b"reset-large\n",
                                   (LARGE_BEFORE_RESET, "reset")),
                                  ("the client resets", b"wait\n", "reset"),
                                  ("the client ends", b"wait\n", "end")):
            s = connect(port)
            s.sendall(f"CONNECT 127.0.0.1:{resetting.port} HTTP/1.1\r\n\r\n".encode())
            r.eq(recv_exact(s, len(ESTABLISHED)), ESTABLISHED, f"{what}: the tunnel opens")
            s.sendall(first)
            if first.startswith(b"reset"):
                if first == b"reset-large\n":
                    time.sleep(1)
                got = read_to_end(s)
            else:
                before = len(resetting.outcomes)
                time.sleep(0.2)
                if what == "the client resets":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                wait_until(lambda: len(resetting.outcomes) > before, 5)
                got = resetting.outcomes[before] if len(resetting.outcomes) > before else None
            s.close()
            if isinstance(got, tuple) and len(got[0]) > 100:
                got = (f"{len(got[0])} bytes, {'as sent' if got[0] == LARGE_BEFORE_RESET else 'not as sent'}", got[1])
                want = (f"{len(LARGE_BEFORE_RESET)} bytes, as sent", want[1])
            r.eq(got, want, f"through a tunnel, {what}")

        # The same failure in a plain answer without a length: an HTTP/1.0
        # browser, which is sent the body up to the end of the connection,
        # gets a reset after the bytes that came (all of them, read late),
        # never a clean end that would pass the cut body for a whole one. An
        # HTTP/1.1 browser gets the body chunked, with no last chunk.
        for what, path, version, want in (
                ("a few bytes", "/reset", "1.0", (b"partial", "reset")),
                ("a megabyte, read late", "/reset-large", "1.0", (LARGE_BEFORE_RESET, "reset")),
                ("a few bytes", "/reset", "1.1", (b"7\r\npartial\r\n", "end"))):
            s = connect(port)
            s.sendall(f"GET http://127.0.0.1:{resetting.port}{path} HTTP/{version}\r\nHost: a\r\n\r\n".encode())
            if path == "/reset-large":
                time.sleep(1)
            raw, how = read_to_end(s)
            s.close()
            head, _, body = raw.partition(b"\r\n\r\n")
            got = (body, how) if head.startswith(f"HTTP/{version} 200".encode()) else (head, how)
            if len(got[0]) > 100:
                got = (f"{len(got[0])} bytes, {'as sent' if got[0] == LARGE_BEFORE_RESET else 'not as sent'}", got[1])
                want = (f"{len(LARGE_BEFORE_RESET)} bytes, as sent", want[1])
            r.eq(got, want, f"plain HTTP/{version}: the origin resets after {what}")

        r.eq(harness.curl(["-x", f"http://127.0.0.1:{port}", f"http://127.0.0.1:{op}/bytes/100000"]).stdout,
             b"x" * 100000, "curl through the proxy")
        r.eq(harness.curl(["-p", "-x", f"http://127.0.0.1:{port}", f"http://127.0.0.1:{op}/bytes/3000000"]).stdout,
             b"x" * 3000000, "curl tunnel (-p) carries 3 MB exactly")

        # Counting stays exact on the bulk path: the statistics written at
        # SIGTERM hold every relayed byte, both ways.
        wb = box.worker("bulk", profile_id="bulk")
        s = connect(wb.port)
        request = b"GET /bytes/5000000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        s.sendall(f"CONNECT 127.0.0.1:{op} HTTP/1.1\r\n\r\n".encode() + request)
        data, closed = recv_all(s, 20)
        s.close()
        relayed = data[len(ESTABLISHED):]
        r.check(closed and relayed.endswith(b"x" * 5000000), f"bulk tunnel: 5 MB relayed ({len(relayed)} bytes)")
        time.sleep(0.3)
        wb.stop()
        dom = (box.stats_file("bulk") or {}).get("domains", {}).get("127.0.0.1", {})
        r.eq((dom.get("bytes_sent"), dom.get("bytes_received")), (len(request), len(relayed)),
             "bulk tunnel: exact byte counts in the statistics")

        # A client that reads slowly through a small receive buffer makes the
        # worker wait to write, on the copying path and then on the spliced
        # one; every byte still arrives, in order.
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(20)
        s.connect(("127.0.0.1", port))
        s.sendall(f"CONNECT 127.0.0.1:{op} HTTP/1.1\r\n\r\n".encode() +
                  b"GET /bytes/2000000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(8192)
            if not chunk:
                break
            data += chunk
            if len(data) < 300000:
                time.sleep(0.002)
        s.close()
        r.check(data.startswith(ESTABLISHED) and data.endswith(b"\r\n\r\n" + b"x" * 2000000),
                f"slow reader: 2 MB relayed exactly ({len(data)} bytes)")

        # ---- hostile clients -----------------------------------------------
        # A long-lived tunnel must survive everything below.
        keeper = connect(port)
        keeper.sendall(f"CONNECT 127.0.0.1:{op} HTTP/1.1\r\n\r\n".encode())
        r.eq(recv_exact(keeper, len(ESTABLISHED)), ESTABLISHED, "keeper tunnel up")
        hostile = [
            b"\x00\x01\x02garbage\xff\xfe" * 50,
            b"CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: ",  # closed mid-head
            b"CONNECT " + b"A" * 20000,  # head without end, then close
            b"GET http://127.0.0.1/ HTTP/1.1\r\nHost: a\r\nX: " + b"y" * 200000 + b"\r\n\r\n",  # head too large
            b"GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
            b"\r\n\r\n\r\n",
            b"C",
            b"",
        ]
        for payload in hostile * 3:
            s = connect(port)
            try:
                if payload:
                    s.sendall(payload)
            except OSError:
                pass
            s.close()
        # Half-open clients that never finish their head.
        idle = [connect(port) for _ in range(20)]
        for i, s in enumerate(idle):
            s.sendall(b"CONNECT 127.0.0.1:" if i % 2 else b"GET http://")
        # Clients that reset a bulk download mid-stream (a cancelled download):
        # the worker meets a reset peer on the spliced path.
        for _ in range(3):
            s = connect(port)
            s.sendall(f"CONNECT 127.0.0.1:{op} HTTP/1.1\r\n\r\n".encode() +
                      b"GET /bytes/20000000 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            got = 0
            while got < 1000000:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
            time.sleep(0.05)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            time.sleep(0.1)
        keeper.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
        r.eq(recv_http_response(keeper)[1], b"hello from origin", "keeper tunnel undisturbed by hostile clients")
        r.eq(tunnel_get(port, f"127.0.0.1:{op}")[2], b"hello from origin", "new tunnels still served")
        for s in idle:
            s.close()
        keeper.close()
        r.check(w.proc.poll() is None, "worker survived hostile input")
        r.check("PANIC" not in w.log(), "no panic reported")

        # ---- upstream dispatch with a recording fake -------------------------
        fake = RecordingUpstream(b"HTTP/1.1 200 Connection established\r\n\r\nHELLO")
        box.closers.append(fake.close)
        wf = box.worker("fake", upstream=f"http://us%40r:p%3Aw@127.0.0.1:{fake.port}", bypass=["^bypass\\.invalid$"])
        s = connect(wf.port)
        s.sendall(b"CONNECT dest.invalid HTTP/1.1\r\n\r\n")
        data = recv_exact(s, len(ESTABLISHED) + 5)
        r.eq(data, ESTABLISHED + b"HELLO", "coalesced upstream payload delivered after the 200")
        s.sendall(b"ping")
        r.eq(recv_exact(s, 4), b"ping", "tunnel through the fake upstream")
        s.close()
        r.eq(fake.heads[-1], b"CONNECT dest.invalid:443 HTTP/1.1\r\nHost: dest.invalid:443\r\n"
                             b"Proxy-Authorization: Basic dXNAcjpwOnc=\r\n\r\n",
             "upstream CONNECT request bytes (port 443 when none, decoded credentials)")
        r.check(wait_until(lambda: "coalesced 5 byte(s)" in wf.log(), 3), "coalesced payload logged")
        r.check("us%40r" not in wf.log() and "p%3Aw" not in wf.log(), "credentials never logged")
        # Bypassed hosts go direct: an unresolvable name fails without touching the fake.
        before = len(fake.heads)
        s = connect(wf.port)
        s.sendall(b"CONNECT bypass.invalid:443 HTTP/1.1\r\n\r\n")
        data, closed = recv_all(s, 5)
        r.check(data == b"" and closed and len(fake.heads) == before, "bypassed host not sent upstream")

        for what, upstream, target, log_text in (
            ("unsupported scheme", "ftp://127.0.0.1:21", b"dest.invalid:443", "Unsupported upstream proxy scheme: ftp"),
            ("shadowsocks server down", f"ss://aes-128-gcm:pw@127.0.0.1:{free_port()}", b"dest.invalid:443",
             "Shadowsocks connection failed: "),
            ("socks4 has no IPv6", f"socks4://127.0.0.1:{fake.port}", b"[::1]:443", "SOCKS4 does not support IPv6"),
        ):
            wu = box.worker("u" + str(abs(hash(what)) % 10000), upstream=upstream)
            s = connect(wu.port)
            s.sendall(b"CONNECT " + target + b" HTTP/1.1\r\n\r\n")
            data, closed = recv_all(s, 5)
            r.check(data == b"" and closed, f"{what}: closed without a reply ({data!r})")
            r.check(wait_until(lambda: f"CONNECT tunnel ended with error: {log_text}" in wu.log(), 3),
                    f"{what}: error logged")

        refusing = RecordingUpstream(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
        box.closers.append(refusing.close)
        wr = box.worker("refused", upstream=f"http://127.0.0.1:{refusing.port}")
        s = connect(wr.port)
        s.sendall(b"CONNECT dest.invalid:443 HTTP/1.1\r\n\r\n")
        data, closed = recv_all(s, 5)
        r.check(data == b"" and closed, "upstream refusal: closed without a reply")
        r.check(wait_until(lambda: "Upstream proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required" in wr.log(), 3),
                "upstream refusal: status line in the error")
        data, closed = inline_connect(wr.port, "dest.invalid:443")
        r.check(data.startswith(b"HTTP/1.1 502 ") and b"Proxy connection failed: Upstream proxy CONNECT failed: HTTP/1.1 407"
                in data, f"inline CONNECT refused upstream: 502 ({data!r})")
    finally:
        box.close()
    r.finish()


if __name__ == "__main__":
    main()
