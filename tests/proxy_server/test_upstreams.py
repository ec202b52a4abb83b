"""The worker through real upstream proxies on loopback: tinyproxy (HTTP,
with and without Basic auth, and its 407 refusal), microsocks (SOCKS5 with
user name and password) and dante (SOCKS4). Each carries a CONNECT tunnel
and a plain HTTP request to a local origin, and the statistics file written
when the worker is stopped shows the domains and counts. Tunnels through
dante and ss-server also pass a client's small writes on at once."""

import os
import shutil
import signal
import socket
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import (Origin, Results, Sandbox, connect, inline_connect, recv_exact,  # noqa: E402
                     recv_http_response, plain_get, start_microsocks, start_ss_server, start_tinyproxy, tunnel_get,
                     wait_until)

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"


def start_dante(box):
    port = harness.free_port()
    conf = box.path("danted.conf")
    with open(conf, "w") as f:
        f.write(f"""logoutput: stderr
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 127.0.0.0/8 protocol: tcp udp }}
socks block {{ from: 0.0.0.0/0 to: 0.0.0.0/0 log: error connect }}
""")
    box.start([shutil.which("danted") or "/usr/sbin/danted", "-f", conf], "danted")
    harness.wait_port(port)
    return port


class FakeSocks4a(harness.FakeServer):
    """A minimal SOCKS4a server for the one case dante cannot serve: it
    implements SOCKS4 only and reads the 4a marker address 0.0.0.1 as a real
    destination. Records each request and maps every name to the origin."""

    def __init__(self, origin_port):
        self.origin_port = origin_port
        self.requests = []
        super().__init__()

    def serve(self, c):
        data = b""
        # 9 fixed bytes (ending with the empty user id), then the name up to its zero byte.
        while len(data) < 10 or not data.endswith(b"\x00"):
            chunk = c.recv(1)
            if not chunk:
                return
            data += chunk
        self.requests.append(data)
        up = socket.create_connection(("127.0.0.1", self.origin_port), timeout=5)
        c.sendall(b"\x00\x5a" + b"\x00" * 6)
        c.settimeout(0.2)
        up.settimeout(0.2)
        idle = 0
        while idle < 25:
            moved = False
            for a, b in ((c, up), (up, c)):
                try:
                    chunk = a.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    idle = 99
                    break
                b.sendall(chunk)
                moved = True
            idle = 0 if moved else idle + 1
        up.close()


class WholeMessageEcho(harness.FakeServer):
    """Echoes every 20 bytes once all 20 have come, as a TLS server answers
    a client's flight only when it is whole. A fake: it must take its bytes
    without answering (or acknowledging) the first half of a message."""

    def serve(self, c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = b""
        while True:
            chunk = c.recv(4096)
            if not chunk:
                return
            data += chunk
            while len(data) >= 20:
                c.sendall(data[:20])
                data = data[20:]


def split_message_waits(port, target, rounds=10):
    """Through a tunnel, the median time (ms) of a message sent in two
    writes until its echo is back. A connection that holds the second write
    until the first is acknowledged waits for the peer's delayed
    acknowledgement: 40 ms or more on Linux, each time."""
    s = connect(port)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\n\r\n".encode())
    if recv_exact(s, len(ESTABLISHED)) != ESTABLISHED:
        s.close()
        return None
    waits = []
    for _ in range(rounds):
        t = time.monotonic()
        s.sendall(b"a" * 10)
        time.sleep(0.001)
        s.sendall(b"b" * 10)
        if recv_exact(s, 20) != b"a" * 10 + b"b" * 10:
            s.close()
            return None
        waits.append((time.monotonic() - t) * 1000)
    s.close()
    return statistics.median(waits)


def stop_and_read_stats(box, worker, key):
    time.sleep(0.3)  # let the tunnels' first directions end and record their totals
    worker.stop(signal.SIGTERM)
    return box.stats_file(key) or {}


def main():
    harness.BINARY = sys.argv[1]
    r = Results()
    box = Sandbox()
    origin = Origin()
    box.closers.append(origin.close)
    op = origin.port
    try:
        # ---- HTTP upstream: tinyproxy with Basic auth ------------------------
        tp_auth = start_tinyproxy(box, "tinyproxy-auth", auth=True)
        w = box.worker("tp", upstream=f"http://puser:ppass@127.0.0.1:{tp_auth}", profile_id="tp")
        reply, body = tunnel_get(w.port, f"127.0.0.1:{op}", "/bytes/1000")
        r.eq(reply, ESTABLISHED, "tinyproxy auth: tunnel established")
        r.eq(body, b"x" * 1000, "tinyproxy auth: tunnel carries the origin's bytes")
        head, body = plain_get(w.port, f"http://127.0.0.1:{op}/bytes/2000")
        r.check(head.startswith("HTTP/1.1 200") and body == b"x" * 2000, f"tinyproxy auth: plain GET ({head[:40]!r})")
        r.check(wait_until(lambda: "accepted (HTTP/1.0 200 Connection established)" in w.log(), 3),
                "tinyproxy auth: acceptance logged")
        r.check("ppass" not in w.log(), "tinyproxy auth: password never logged")
        stats = stop_and_read_stats(box, w, "tp")
        dom = stats.get("domains", {}).get("127.0.0.1", {})
        r.eq(stats.get("total_requests"), 2, "tinyproxy auth stats: one tunnel and one plain request")
        r.check(3000 <= dom.get("bytes_received", 0) < 3600, f"tinyproxy auth stats: bytes received {dom}")
        r.check(0 < dom.get("bytes_sent", 0) < 200, f"tinyproxy auth stats: bytes sent {dom}")

        # ---- 407 refusal: same proxy, no credentials ---------------------------
        w = box.worker("tp407", upstream=f"http://127.0.0.1:{tp_auth}")
        reply, body = tunnel_get(w.port, f"127.0.0.1:{op}", "/hello")
        r.eq(reply, b"", "tinyproxy 407: tunnel closed without a reply")
        r.check(wait_until(lambda: "rejected: HTTP/1.0 407" in w.log(), 3), "tinyproxy 407: refusal logged with status")
        head, body = plain_get(w.port, f"http://127.0.0.1:{op}/hello")
        r.check(head.startswith("HTTP/1.1 407"), f"tinyproxy 407: plain request answered as received ({head[:40]!r})")

        # ---- HTTP upstream without auth ------------------------------------------
        tp_open = start_tinyproxy(box, "tinyproxy-open", auth=False)
        w = box.worker("tpopen", upstream=f"http://127.0.0.1:{tp_open}")
        r.eq(tunnel_get(w.port, f"127.0.0.1:{op}", "/hello")[1], b"hello from origin", "tinyproxy open: tunnel")
        r.eq(plain_get(w.port, f"http://127.0.0.1:{op}/hello")[1], b"hello from origin", "tinyproxy open: plain GET")

        # ---- SOCKS5 upstream: microsocks with user and password -----------------
        ms = start_microsocks(box)
        w = box.worker("ms", upstream=f"socks5://suser:spass@127.0.0.1:{ms}", profile_id="ms")
        reply, body = tunnel_get(w.port, f"localhost:{op}", "/bytes/1500")
        r.eq(body, b"x" * 1500, "microsocks: tunnel to a name resolved by the proxy")
        head, body = plain_get(w.port, f"http://localhost:{op}/bytes/2500")
        r.eq(body, b"x" * 2500, "microsocks: plain GET through socks5h")
        stats = stop_and_read_stats(box, w, "ms")
        dom = stats.get("domains", {}).get("localhost", {})
        r.eq(stats.get("total_requests"), 2, "microsocks stats: two requests")
        r.check(4000 <= dom.get("bytes_received", 0) < 4600, f"microsocks stats: domain localhost {dom}")

        w = box.worker("msbad", upstream=f"socks5://suser:wrong@127.0.0.1:{ms}")
        reply, body = tunnel_get(w.port, f"localhost:{op}", "/hello")
        r.eq(reply, b"", "microsocks bad password: closed without a reply")
        r.check(wait_until(lambda: "CONNECT tunnel ended with error: SOCKS5 authentication rejected" in w.log(), 3),
                "microsocks bad password: error logged")
        data, closed = inline_connect(w.port, f"localhost:{op}")
        r.check(data.startswith(b"HTTP/1.1 502") and b"SOCKS connection failed: SOCKS5 authentication rejected" in data,
                f"microsocks bad password: inline CONNECT 502 ({data[-80:]!r})")

        # ---- SOCKS4 upstream: dante ------------------------------------------------
        dante = start_dante(box)
        w = box.worker("dante", upstream=f"socks4://127.0.0.1:{dante}", profile_id="dante")
        reply, body = tunnel_get(w.port, f"127.0.0.1:{op}", "/bytes/700")
        r.eq(body, b"x" * 700, "dante socks4: tunnel to an IPv4 literal")
        r.eq(harness.inline_tunnel_get(w.port, f"127.0.0.1:{op}", "/bytes/300"), (ESTABLISHED, b"x" * 300),
             "dante socks4: inline CONNECT relays")
        # Plain HTTP takes the same SOCKS4 form as tunnels: an address literal
        # as the address, which a SOCKS4-only server serves.
        head, body = plain_get(w.port, f"http://127.0.0.1:{op}/hello")
        r.check(head.startswith("HTTP/1.1 200") and body == b"hello from origin",
                f"dante socks4: plain GET to an address ({head[:30]!r} {body!r})")
        # A name goes as a name (SOCKS4a); dante reads the 4a marker 0.0.0.1
        # as an address and refuses, which the client sees.
        head, body = plain_get(w.port, f"http://localhost:{op}/hello")
        r.check(head.startswith("HTTP/1.1 502") and body == b"SOCKS4 connection failed",
                f"dante refuses SOCKS4a: 502 ({head[:30]!r} {body!r})")
        stats = stop_and_read_stats(box, w, "dante")
        r.check(stats.get("domains", {}).get("127.0.0.1", {}).get("bytes_received", 0) >= 700,
                f"dante stats: tunnel bytes recorded {stats.get('domains')}")

        # ---- plain HTTP through SOCKS4a: the in-test server ---------------------
        fake = FakeSocks4a(op)
        box.closers.append(fake.close)
        w = box.worker("s4a", upstream=f"socks4://127.0.0.1:{fake.port}", profile_id="s4a")
        head, body = plain_get(w.port, f"http://origin.invalid:{op}/missing")
        r.check(head.startswith("HTTP/1.1 404") and body == b"abc", f"socks4a: status and body passed on ({head!r})")
        r.check("\r\nX-Origin: yes\r\n" in head, "socks4a: destination headers passed on")
        r.eq(fake.requests[-1], b"\x04\x01" + struct.pack(">H", op) + b"\x00\x00\x00\x01\x00origin.invalid\x00",
             "socks4a: request bytes (name sent for the proxy to resolve)")
        s = connect(w.port)
        s.sendall(f"POST http://origin.invalid:{op}/p HTTP/1.1\r\nHost: origin.invalid\r\nContent-Length: 5\r\n\r\nabcde"
                  .encode())
        head, body = recv_http_response(s)
        s.close()
        r.eq(body, b"got abcde", "socks4a: POST body forwarded with its length")
        # Answers without a body end at their head, even with a length announced
        # and the destination's connection kept open; interim answers (the
        # destination's own "100 Continue") are not taken for the final one.
        # The relay closes after 5 idle seconds: an answer must come before.
        for what, raw, want in (
            ("HEAD", f"HEAD http://origin.invalid:{op}/hello HTTP/1.1\r\nHost: o\r\n\r\n", ("200", b"")),
            ("204", f"GET http://origin.invalid:{op}/no-content HTTP/1.1\r\nHost: o\r\n\r\n", ("204", b"")),
            ("304 with a length", f"GET http://origin.invalid:{op}/not-modified HTTP/1.1\r\nHost: o\r\n\r\n",
             ("304", b"")),
            ("Expect: 100-continue", f"POST http://origin.invalid:{op}/p HTTP/1.1\r\nHost: o\r\nContent-Length: 3\r\n"
                                     f"Expect: 100-continue\r\n\r\nabc", ("200", b"got abc")),
        ):
            s = connect(w.port)
            s.sendall(raw.encode())
            try:
                if want[1] == b"":
                    # A head only, whatever length it announces (that of the
                    # representation GET would send): nothing follows it.
                    data = b""
                    while b"\r\n\r\n" not in data:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    head, _, body = data.partition(b"\r\n\r\n")
                    head = head.decode("latin-1")
                else:
                    head, body = recv_http_response(s, 3)
            except OSError as e:
                head, body = f"no answer ({e})", None
            s.close()
            r.eq((head[9:12], body), want, f"socks4a: {what} ({head[:40]!r})")
        r.check("PANIC" not in w.log(), "socks4a: no panic reported")
        stats = stop_and_read_stats(box, w, "s4a")
        dom = stats.get("domains", {}).get("origin.invalid", {})
        r.eq(stats.get("total_requests"), 6, "socks4a stats: six requests")
        r.eq((dom.get("bytes_sent"), dom.get("bytes_received")), (5 + 3, 3 + 9 + 7), "socks4a stats: body sizes")

        # A tunnel passes a client's small writes on at once through every
        # upstream kind: its next write never waits for the acknowledgement
        # of the last (a TLS client's last handshake flight and its first
        # request would stall). Peers that hold writes back themselves are
        # told not to (ss-server) or left out (tinyproxy and microsocks; an
        # HTTP upstream is dialled by the same connector as the others).
        echo = WholeMessageEcho()
        box.closers.append(echo.close)
        ss = start_ss_server(box, "aes-128-gcm", "sspass", no_delay=True)
        for name, upstream in (("direct", "DIRECT"), ("socks4", f"socks4://127.0.0.1:{dante}"),
                               ("socks5", f"socks5://127.0.0.1:{dante}"),
                               ("ss", f"ss://aes-128-gcm:sspass@127.0.0.1:{ss}")):
            w = box.worker("nd" + name, upstream=upstream)
            wait = split_message_waits(w.port, f"127.0.0.1:{echo.port}")
            r.check(wait is not None and wait < 20, f"{name}: a message in two writes is not held back ({wait} ms)")

        # A tunnel by name takes the same form: the proxy resolves the name.
        w = box.worker("s4t", upstream=f"socks4://127.0.0.1:{fake.port}")
        reply, body = tunnel_get(w.port, f"origin.invalid:{op}", "/bytes/1200")
        r.eq((reply, body), (ESTABLISHED, b"x" * 1200), "socks4a: tunnel to a host name")
        r.eq(fake.requests[-1], b"\x04\x01" + struct.pack(">H", op) + b"\x00\x00\x00\x01\x00origin.invalid\x00",
             "socks4a: tunnel request names the host")
    finally:
        box.close()
    r.finish()


if __name__ == "__main__":
    main()
