#!/usr/bin/env python3
"""A profile's traffic never leaves by another route, and hostile clients and
upstreams cannot hold the worker:

- every upstream kind x every route (tunnel, inline CONNECT, plain request)
  x every way an upstream can be broken: the client gets no answer from the
  destination, and the destination never sees a connection from the worker;
  no credential reaches the worker's log;
- CONNECT heads: an oversized one is refused with 431 before anything is
  opened; one sent a byte per segment opens a tunnel that carries not one
  byte of it; unfinished ones cost no more than unfinished request heads;
- tunnel set-up: an upstream that accepts and never answers holds nothing
  once the clients hang up; an answer head without an end is no tunnel data;
- the worker's own address: an upstream there is refused, and so is a
  request or tunnel to it.

The upstream peers here are in-test fakes: what they must do (never answer,
answer a 200 with an endless head, count connections) is what no real proxy
does on demand."""

import os
import resource
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import (RefusingPort, Results, Sandbox, connect, free_port, recv_all, recv_exact,  # noqa: E402
                     recv_http_response, wait_until)

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
ORIGIN_BODY = b"from-the-origin"
CONNECT_LIMIT_MS = 600
IDLE_LIMIT_MS = 1500
SECRET = "s3cr/et?x#y"


class RecordingOrigin(harness.FakeServer):
    """Counts every connection and keeps every byte received; answers each
    request head with a fixed 200 (or echoes, once `echo` is set)."""

    def __init__(self, echo=False):
        self.echo = echo
        self.connections = 0
        self.received = b""
        self.lock = threading.Lock()
        super().__init__(backlog=64)

    def serve(self, c):
        with self.lock:
            self.connections += 1
        data = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                return
            with self.lock:
                self.received += chunk
            if self.echo:
                c.sendall(chunk)
                continue
            data += chunk
            if b"\r\n\r\n" in data:
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                          % (len(ORIGIN_BODY), ORIGIN_BODY))
                return


class SilentPeer(harness.FakeServer):
    """Accepts every connection and never answers; keeps the sockets until
    closed. `reply` (when set) is sent once per connection after its first
    bytes, then the peer goes silent."""

    def __init__(self, reply=None):
        self.reply = reply
        self.conns = []
        super().__init__(backlog=4096)

    def accepted(self, c):
        self.conns.append(c)
        if self.reply is not None:
            threading.Thread(target=self._answer, args=(c,), daemon=True).start()

    def _answer(self, c):
        try:
            c.settimeout(5)
            c.recv(4096)
            c.sendall(self.reply)
        except OSError:
            pass

    def close(self):
        super().close()
        for c in self.conns:
            c.close()


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


HUNG = "no answer and no close within the limits"


def routes(port, origin_port):
    """What each route gave: (the worker's first bytes, the origin's answer
    or None). The limits are low here, so a worker that neither answers nor
    closes in time gives HUNG."""
    target = f"127.0.0.1:{origin_port}"
    wait = (CONNECT_LIMIT_MS + IDLE_LIMIT_MS) / 1000 + 3

    def tunnel(first, rest):
        s = connect(port, wait)
        try:
            s.sendall(first)
            if rest:
                time.sleep(0.05)
                s.sendall(rest)
            reply = recv_exact(s, len(ESTABLISHED), wait)
            if reply != ESTABLISHED:
                return reply[:40], None
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            data, _ = recv_all(s, IDLE_LIMIT_MS / 1000 + 1)
            return reply[:40], data if ORIGIN_BODY in data else None
        except socket.timeout:
            return HUNG, None
        finally:
            s.close()

    head = f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode()
    out = {"tunnel": tunnel(head, b""), "inline": tunnel(head[:3], head[3:])}
    s = connect(port, wait)
    try:
        s.sendall(f"GET http://{target}/ HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        head, body = recv_http_response(s, wait)
        out["plain"] = ((head or "")[:40], body if head and head.startswith("HTTP/1.1 200") else None)
    except socket.timeout:
        out["plain"] = (HUNG, None)
    finally:
        s.close()
    return out


def fail_closed_table(r, box, env):
    silent = SilentPeer()
    box.closers.append(silent.close)
    refused = RefusingPort()
    box.closers.append(refused.close)
    refused_port = refused.port
    origin = RecordingOrigin()
    box.closers.append(origin.close)
    creds = {"http": "u:pa%0Ass@", "https": "u:pa%0Dss@", "socks4": "u%00@", "socks5": "u:pa%0Ass@",
             "ss": "aes-128-gcm:pa%0Ass@"}
    breakages = {
        # A working-looking proxy address: were the credentials used, it would be contacted.
        "control character": lambda k: f"{k}://{creds[k]}127.0.0.1:{silent.port}",
        "unparsable": lambda k: f"{k}://u:{SECRET}@127.0.0.1:99999",
        "refused port": lambda k: f"{k}://127.0.0.1:{refused_port}",
        "unresolvable": lambda k: f"{k}://proxy.invalid:1080",
        "never answers": lambda k: f"{k}://aes-128-gcm:pw@127.0.0.1:{silent.port}" if k == "ss"
        else f"{k}://127.0.0.1:{silent.port}",
    }
    n = 0
    for kind in ("http", "https", "socks4", "socks5", "ss"):
        for breakage, make in breakages.items():
            n += 1
            accepted_before = len(silent.conns)
            w = box.worker(f"fc{n}", env_extra=env, upstream=make(kind))
            for route, (reply, body) in routes(w.port, origin.port).items():
                r.check(body is None, f"{kind} / {breakage} / {route}: the origin's answer came through ({reply!r})")
                r.check(reply != HUNG, f"{kind} / {breakage} / {route}: {HUNG}")
            if breakage == "control character":
                r.eq(len(silent.conns) - accepted_before, 0, f"{kind} / control character: the upstream was dialled")
                r.check(wait_until(lambda: "control character" in w.log(), 5),
                        f"{kind}: no start-up line names the control character")
            r.check(SECRET not in w.log() and "pa\n" not in w.log(), f"{kind} / {breakage}: a secret reached the log")
            w.stop()
    r.eq(origin.connections, 0, "connections the origin saw from the worker")


def connect_heads(r, box, env):
    origin = RecordingOrigin(echo=True)
    box.closers.append(origin.close)
    w = box.worker("heads", env_extra=env)
    target = f"127.0.0.1:{origin.port}"

    # 10 MB of head: 431 as soon as the cap is passed, nothing opened.
    s = connect(w.port)
    head = f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n".encode()

    def flood():
        try:
            s.sendall(head + b"X-Big: " + b"a" * (10 * 1024 * 1024) + b"\r\n\r\n")
        except OSError:
            pass
    t = threading.Thread(target=flood, daemon=True)
    t.start()
    data, _ = recv_all(s, 5)
    s.close()
    r.check(data.startswith(b"HTTP/1.1 431 "), f"10 MB CONNECT head answered {data[:40]!r}")
    r.eq(origin.connections, 0, "connections opened for an oversized CONNECT head")

    # A 142-byte head, one byte per segment: a tunnel, and none of the head in it.
    auth = b"Proxy-Authorization: Basic " + b"QWxhZGRpbjpvcGVuIHNlc2FtZQ=="
    head = f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n".encode() + auth + b"\r\nX: "
    head += b"y" * (142 - len(head) - 4) + b"\r\n\r\n"
    r.eq(len(head), 142, "test head length")
    s = connect(w.port)
    for i in range(len(head)):
        s.sendall(head[i:i + 1])
        time.sleep(0.002)
    reply = recv_exact(s, len(ESTABLISHED))
    r.eq(reply, ESTABLISHED, "reply to a head sent a byte at a time")
    s.sendall(b"PING")
    r.eq(recv_exact(s, 4), b"PING", "tunnel after a byte-at-a-time head")
    s.close()
    wait_until(lambda: origin.received, 2)
    r.check(origin.received == b"PING",
            f"the destination saw {len(origin.received)} bytes: {origin.received[:60]!r}...{origin.received[-20:]!r}")

    # 500 unfinished heads of each kind: CONNECT costs no more than GET.
    def growth(first):
        base = rss_kib(w.pid)
        socks = []
        for _ in range(500):
            c = connect(w.port)
            c.sendall(first + b" HTTP/1.1\r\nHost: h\r\nUser-Agent: " + b"u" * 200 + b"\r\n")
            socks.append(c)
        time.sleep(1.0)
        grown = rss_kib(w.pid) - base
        for c in socks:
            c.close()
        time.sleep(0.5)
        return grown
    get = growth(b"GET http://127.0.0.1:1/")
    con = growth(b"CONNECT 127.0.0.1:1")
    print(f"500 unfinished heads: GET +{get} KiB, CONNECT +{con} KiB", file=sys.stderr)
    r.check(con <= max(get * 1.25, get + 1024), f"unfinished CONNECT heads cost {con} KiB against GET's {get} KiB")
    w.stop()


def tunnel_set_up(r, box, env):
    silent = SilentPeer()
    box.closers.append(silent.close)
    # The default connect limit: only the clients' hang-up can free these.
    w = box.worker("abandoned", upstream=f"http://127.0.0.1:{silent.port}")
    idle = descriptors(w.pid)
    clients = []
    for i in range(1000):
        c = connect(w.port)
        c.sendall(b"CONNECT site.test:443 HTTP/1.1\r\nHost: site.test:443\r\n\r\n")
        clients.append(c)
    reached = wait_until(lambda: len(silent.conns) >= 1000, 15)
    r.check(reached, f"only {len(silent.conns)} of 1000 CONNECTs reached the upstream")
    for c in clients:
        c.close()
    start = time.monotonic()
    back = wait_until(lambda: descriptors(w.pid) <= idle + 2, 2.0, 0.05)
    print(f"1000 abandoned CONNECTs: descriptors back to {descriptors(w.pid)} (idle {idle}) in "
          f"{time.monotonic() - start:.2f} s", file=sys.stderr)
    r.check(back, f"descriptors {descriptors(w.pid)} not back to idle {idle} within 2 s")
    w.stop()

    # An upstream that answers 200 and then a head without end: refused
    # once past 64 KiB, and none of it reaches the client as data.
    endless = SilentPeer(reply=b"HTTP/1.1 200 OK\r\n" + b"X-Pad: " + b"p" * (2 * 1024 * 1024) + b"\r\n\r\nSITE")
    box.closers.append(endless.close)
    w = box.worker("endless", env_extra=env, upstream=f"http://127.0.0.1:{endless.port}")
    s = connect(w.port)
    s.sendall(b"CONNECT site.test:443 HTTP/1.1\r\nHost: site.test:443\r\n\r\n")
    data, _ = recv_all(s, 5)
    s.close()
    r.check(b"X-Pad" not in data and not data.startswith(b"HTTP/1.1 200"),
            f"a 2 MB upstream head reached the client: {data[:60]!r} ({len(data)} bytes)")
    data, _ = harness.inline_connect(w.port, "site.test:443")
    r.check(data.startswith(b"HTTP/1.1 502"), f"inline CONNECT through an endless head answered {data[:40]!r}")
    w.stop()


def own_address(r, box, env):
    port = free_port()
    w = box.worker("self", env_extra=env, port=port, upstream=f"http://127.0.0.1:{port}")
    r.check(wait_until(lambda: "own address" in w.log(), 5),
            "no start-up line names the upstream at the worker's own address")
    data, _ = harness.inline_connect(w.port, "example.test:443")
    r.check(data.startswith(b"HTTP/1.1 502"), f"CONNECT through a self upstream answered {data[:40]!r}")
    w.stop()

    w = box.worker("selftarget", env_extra=env)
    idle = None
    # The first round lets every runtime thread set itself up; later rounds
    # must leave the count where it was.
    for _ in range(3):
        for target in (f"127.0.0.1:{w.port}", f"localhost:{w.port}"):
            s = connect(w.port)
            s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
            data, _ = recv_all(s, 5)
            s.close()
            r.check(data.startswith(b"HTTP/1.1 502"), f"CONNECT to {target} answered {data[:40]!r}")
            data, _ = harness.inline_connect(w.port, target)
            r.check(data.startswith(b"HTTP/1.1 502"), f"inline CONNECT to {target} answered {data[:40]!r}")
            head, _ = harness.plain_get(w.port, f"http://{target}/")
            r.check(head.startswith("HTTP/1.1 502"), f"GET to {target} answered {head[:40]!r}")
        time.sleep(0.3)
        if idle is None:
            idle = descriptors(w.pid)
    r.check(descriptors(w.pid) <= idle, f"descriptors {descriptors(w.pid)} after requests to itself (idle {idle})")
    w.stop()


def main():
    harness.BINARY = sys.argv[1]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    r = Results()
    box = Sandbox()
    env = {"VESPRA_CONNECT_TIMEOUT_MS": str(CONNECT_LIMIT_MS), "VESPRA_IDLE_TIMEOUT_MS": str(IDLE_LIMIT_MS)}
    try:
        fail_closed_table(r, box, env)
        connect_heads(r, box, env)
        tunnel_set_up(r, box, env)
        own_address(r, box, env)
    finally:
        box.close()
    r.finish()


if __name__ == "__main__":
    main()
