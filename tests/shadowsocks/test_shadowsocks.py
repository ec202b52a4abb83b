#!/usr/bin/env python3
"""Shadowsocks upstream against the real ss-server: CONNECT tunnels and
plain HTTP requests for each accepted AEAD cipher, cipher and credential
refusals, and (with a small in-test server, since ss-server refuses the
unencrypted method) the exact address header of the "none" method."""

import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proxy_server"))
import harness  # noqa: E402

R = harness.Results()
start_ss_server = harness.start_ss_server


class NoneServer:
    """Accepts one unencrypted Shadowsocks stream, records its first bytes
    and answers a canned HTTP response."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.first = b""
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        conn, _ = self.sock.accept()
        conn.settimeout(5)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        self.first = data
        conn.sendall(b"HTTP/1.1 203 Whatever\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
        conn.close()


def main():
    harness.BINARY = sys.argv[1]
    box = harness.Sandbox()
    origin = harness.Origin()
    box.closers.append(origin.close)
    try:
        password = "pa:ss@word"
        encoded = "pa%3Ass%40word"
        for method, written in [("aes-128-gcm", "aes-128-gcm"), ("aes-256-gcm", "AES-256-GCM"),
                                ("chacha20-ietf-poly1305", "chacha20-ietf-poly1305")]:
            ss_port = start_ss_server(box, method, password)
            pid = "ss-" + method
            w = box.worker(pid, upstream=f"ss://{written}:{encoded}@127.0.0.1:{ss_port}", profile_id="prof-" + method)
            url = f"http://127.0.0.1:{origin.port}/hello"
            r = harness.curl(["-p", "-x", f"http://127.0.0.1:{w.port}", url])
            R.eq(r.stdout, b"hello from origin", f"{method}: tunnel through ss-server")
            r = harness.curl(["-x", f"http://127.0.0.1:{w.port}", url])
            R.eq(r.stdout, b"hello from origin", f"{method}: plain GET through ss-server")
            r = harness.curl(["-x", f"http://127.0.0.1:{w.port}", "--data-binary", "abc",
                              f"http://127.0.0.1:{origin.port}/post"])
            R.eq(r.stdout, b"got abc", f"{method}: plain POST body through ss-server")
            # The origin's own "100 Continue" to the forwarded Expect is not the
            # answer: the client sees the proxy's one interim answer, then the final.
            s = harness.connect(w.port)
            s.sendall(f"POST http://127.0.0.1:{origin.port}/post HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                      f"Content-Length: 3\r\nExpect: 100-continue\r\n\r\nabc".encode())
            data, _ = harness.recv_all(s, 5)
            s.close()
            interim = b"HTTP/1.1 100 Continue\r\n\r\n"
            R.check(data.startswith(interim + b"HTTP/1.1 200 OK\r\n") and data.endswith(b"\r\n\r\ngot abc"),
                    f"{method}: interim answer of the origin skipped ({data!r})")
            # Bytes a broken origin sends behind a 204 head are not a body.
            s = harness.connect(w.port)
            s.sendall(f"GET http://127.0.0.1:{origin.port}/no-content-junk HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
                      .encode())
            data, _ = harness.recv_all(s, 5)
            s.close()
            R.check(data.startswith(b"HTTP/1.1 204 No Content\r\n") and data.endswith(b"\r\n\r\n"),
                    f"{method}: 204 answered without a body ({data!r})")
            r = harness.curl(["-x", f"http://127.0.0.1:{w.port}", "-o", "/dev/null", "-w", "%{http_code}",
                              f"http://127.0.0.1:{origin.port}/missing"])
            R.eq(r.stdout, b"404", f"{method}: origin status passed on")
            big = 3 * 1024 * 1024 + 7
            r = harness.curl(["-p", "-x", f"http://127.0.0.1:{w.port}", f"http://127.0.0.1:{origin.port}/bytes/{big}"])
            R.eq(len(r.stdout), big, f"{method}: large download through the tunnel")
            w.stop()  # SIGTERM flushes the statistics
            stats = box.stats_file("prof-" + method)
            R.check(stats is not None and "127.0.0.1" in stats["domains"], f"{method}: statistics name the domain")
            if stats:
                R.check(stats["total_requests"] >= 5, f"{method}: requests counted ({stats['total_requests']})")
            R.check("PANIC" not in w.log(), f"{method}: no panic reported")

        # Refusals: a cipher outside the table, and a URL without a password.
        w = box.worker("ss-bad", upstream="ss://rc4-md5:pw@127.0.0.1:1")
        r = harness.curl(["-x", f"http://127.0.0.1:{w.port}", "-w", "%{http_code}",
                          f"http://127.0.0.1:{origin.port}/hello"])
        R.eq(r.stdout, b"Bad SS cipher: rc4-md5502", "plain: refused cipher")
        s = harness.connect(w.port)
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % origin.port)
        data, closed = harness.recv_all(s, 5)
        R.check(data == b"" and closed, "tunnel: refused cipher closes without a reply")
        R.check(harness.wait_until(lambda: "Unsupported Shadowsocks cipher: rc4-md5. Use e.g. aes-256-gcm, "
                                           "chacha20-ietf-poly1305, aes-128-gcm" in w.log(), 3),
                "tunnel: refused cipher is logged")

        w = box.worker("ss-nopass", upstream="ss://aes-256-gcm@127.0.0.1:1")
        s = harness.connect(w.port)
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % origin.port)
        data, closed = harness.recv_all(s, 5)
        R.check(data == b"" and closed, "tunnel: missing password closes without a reply")
        R.check(harness.wait_until(lambda: "Shadowsocks requires method and password (URL: "
                                           "ss://method:password@host:port)" in w.log(), 3),
                "tunnel: missing password is logged")
        r = harness.curl(["-x", f"http://127.0.0.1:{w.port}", "-w", "%{http_code}",
                          f"http://127.0.0.1:{origin.port}/hello"])
        R.check(r.stdout.startswith(b"SS config error: ") and r.stdout.endswith(b"502"),
                f"plain: missing password is a settings error ({r.stdout!r})")

        # The unencrypted method: exact header, IP target sent as a name,
        # status and headers from the origin, the chunked body reframed
        # whole, proxy headers kept on their hop.
        fake = NoneServer()
        w = box.worker("ss-none", upstream=f"ss://none:x@127.0.0.1:{fake.port}")
        r = harness.curl(["-x", f"http://127.0.0.1:{w.port}", "-w", "%{http_code}", "-H", "Proxy-Authorization: k",
                          "http://10.1.2.3:8080/p?q=1"])
        fake.thread.join(5)
        header = b"\x03\x08" + b"10.1.2.3" + b"\x1f\x90"
        R.check(fake.first.startswith(header), f"none: address header {fake.first[:12]!r}")
        request = fake.first[len(header):]
        # The connection is kept for the next request: no close is asked for.
        R.check(request.startswith(b"GET /p?q=1 HTTP/1.1\r\nHost: 10.1.2.3:8080\r\n") and b"\r\n\r\n" in request
                and b"connection:" not in request.lower(), f"none: request head {request[:80]!r}")
        R.check(b"proxy-authorization" not in request.lower(), "none: proxy headers are not passed on")
        R.eq(r.stdout, b"hello203", "none: chunked body arrives whole, status from the origin")
    finally:
        box.close()
    R.finish()


if __name__ == "__main__":
    main()
