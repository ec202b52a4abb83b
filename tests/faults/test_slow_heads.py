#!/usr/bin/env python3
"""Clients that connect and send nothing, or stop in the middle of a CONNECT
or request head, are closed without a reply once the head's time limit has
passed (lowered here through VESPRA_HEAD_TIMEOUT_MS so that the test does not
wait the default 60 s); an established tunnel and a connection that sends
its head in time keep working however long they stay idle afterwards."""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "proxy_server"))
import harness  # noqa: E402
from harness import Origin, Results, Sandbox, connect, recv_all, recv_exact, recv_http_response, wait_until  # noqa: E402

LIMIT_MS = 700
ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"


def main():
    harness.BINARY = sys.argv[1]
    r = Results()
    box = Sandbox()
    origin = Origin()
    box.closers.append(origin.close)
    try:
        box.write_config("heads")
        w = box.start_worker("heads", env_extra={"VESPRA_HEAD_TIMEOUT_MS": str(LIMIT_MS)})
        port = wait_until(lambda: box.read_config("heads").get("local_url") and box.read_config("heads")["local_port"])
        r.check(port, "worker published a port")

        # (what the client sends before it falls silent)
        cases = [
            ("nothing", b""),
            ("first bytes of CONNECT", b"CONNE"),
            ("CONNECT line without blank line", f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\nHost: a\r\n".encode()),
            ("request line only", f"GET http://127.0.0.1:{origin.port}/hello HTTP/1.1\r\n".encode()),
            ("request head without blank line", f"GET http://127.0.0.1:{origin.port}/ HTTP/1.1\r\nHost: a\r\n".encode()),
        ]
        socks = []
        for name, sent in cases:
            s = connect(port)
            if sent:
                s.sendall(sent)
            socks.append((name, s, time.monotonic()))
        for name, s, t0 in socks:
            data, closed = recv_all(s, 5)
            took = time.monotonic() - t0
            r.check(closed and data == b"", f"{name}: closed without reply within 5 s (got {data[:40]!r}, closed={closed})")
            r.check(took >= LIMIT_MS / 1000 * 0.9, f"{name}: closed after {took:.2f} s, before the limit")
            s.close()

        # An established tunnel idle for three limits still relays.
        s = connect(port)
        s.sendall(f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\n\r\n".encode())
        r.eq(recv_exact(s, len(ESTABLISHED)), ESTABLISHED, "tunnel established")
        time.sleep(3 * LIMIT_MS / 1000)
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")
        head, body = recv_http_response(s)
        r.eq(body, b"hello from origin", "idle tunnel still relays")
        s.close()

        # A head sent slowly but within the limit is served.
        s = connect(port)
        request = f"GET http://127.0.0.1:{origin.port}/hello HTTP/1.1\r\nHost: x\r\n\r\n".encode()
        for i in range(0, len(request), 8):
            s.sendall(request[i:i + 8])
            time.sleep(LIMIT_MS / 1000 / len(request) * 4)
        head, body = recv_http_response(s)
        r.eq(body, b"hello from origin", "slow but timely head served")
        s.close()
        r.check("PANIC" not in w.log(), "no panic in the worker log")
    finally:
        box.close()
    r.finish()


if __name__ == "__main__":
    main()
