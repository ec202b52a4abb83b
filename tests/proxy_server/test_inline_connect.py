"""An inline CONNECT relays: on one kept-alive connection a plain GET, then a
CONNECT, then TLS to an HTTPS origin through the tunnel, for every kind of
upstream (direct, tinyproxy as http, tinyproxy behind socat TLS as https,
microsocks as socks5, ss-server as ss). The tunnel is counted like one on a
fresh connection; bytes sent behind the CONNECT head are relayed first;
failures keep their 502 answers."""

import os
import signal
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import (Origin, Results, Sandbox, TestPki, connect, recv_all, recv_exact, recv_http_response,  # noqa: E402
                     start_microsocks, start_ss_server, start_tinyproxy, start_tls_front)

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
SIZE = 200_000


def get_then_tls_through_connect(port, plain_url, tls_port, ca):
    """(plain body, CONNECT reply, body read over TLS through the tunnel)."""
    s = connect(port, 10)
    s.sendall(f"GET {plain_url} HTTP/1.1\r\nHost: {plain_url.split('/')[2]}\r\n\r\n".encode())
    _, plain = recv_http_response(s, 10)
    s.sendall(f"CONNECT 127.0.0.1:{tls_port} HTTP/1.1\r\nHost: 127.0.0.1:{tls_port}\r\n\r\n".encode())
    reply = recv_exact(s, len(ESTABLISHED), 10)
    if reply != ESTABLISHED:
        data, _ = recv_all(s, 2)
        s.close()
        return plain, reply + data, None
    t = ssl.create_default_context(cafile=ca).wrap_socket(s, server_hostname="localhost")
    t.sendall(f"GET /bytes/{SIZE} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    _, body = recv_http_response(t, 10)
    t.close()
    return plain, reply, body


def main():
    harness.BINARY = sys.argv[1]
    r = Results()
    box = Sandbox()
    try:
        pki = TestPki(box.dir)
        origin = Origin()
        box.closers.append(origin.close)
        tls_origin = Origin(tls=(pki.cert, pki.key))
        box.closers.append(tls_origin.close)
        op = origin.port

        tp = start_tinyproxy(box, "tinyproxy-auth", auth=True)
        tls_front = start_tls_front(box, "socat", tp, pki.cert, pki.key)
        ms = start_microsocks(box)
        ss = start_ss_server(box, "chacha20-ietf-poly1305", "sspass")
        rows = (
            ("direct", "DIRECT"),
            ("http", f"http://puser:ppass@127.0.0.1:{tp}"),
            ("https", f"https://puser:ppass@localhost:{tls_front}"),
            ("socks5", f"socks5://suser:spass@127.0.0.1:{ms}"),
            ("ss", f"ss://chacha20-ietf-poly1305:sspass@127.0.0.1:{ss}"),
        )
        for kind, upstream in rows:
            w = box.worker("inline-" + kind, env_extra={"SSL_CERT_FILE": pki.ca}, upstream=upstream, profile_id=kind)
            plain, reply, body = get_then_tls_through_connect(w.port, f"http://127.0.0.1:{op}/bytes/300",
                                                              tls_origin.port, pki.ca)
            r.eq(plain, b"x" * 300, f"{kind}: plain GET first")
            r.eq(reply, ESTABLISHED, f"{kind}: then CONNECT on the same connection is established")
            r.check(body == b"x" * SIZE, f"{kind}: then TLS to the HTTPS origin through it "
                                         f"({len(body) if body is not None else None} bytes)")
            time.sleep(0.3)  # the tunnel's first direction ends and records its totals
            w.stop(signal.SIGTERM)
            stats = box.stats_file(kind) or {}
            dom = stats.get("domains", {}).get("127.0.0.1", {})
            r.eq(stats.get("total_requests"), 2, f"{kind}: the GET and the tunnel counted")
            r.check(dom.get("bytes_received", 0) >= SIZE + 300, f"{kind}: tunnel bytes counted ({dom})")

        # Bytes the client sent right behind its CONNECT head go first; a
        # request written in lower case is a CONNECT as well.
        w = box.worker("early")
        s = connect(w.port)
        s.sendall(b"GET http://127.0.0.1:%d/hello HTTP/1.1\r\nHost: h\r\n\r\n" % op)
        recv_http_response(s)
        s.sendall(b"connect 127.0.0.1:%d HTTP/1.1\r\nHost: h\r\n\r\nGET /bytes/7 HTTP/1.1\r\nHost: x\r\n"
                  b"Connection: close\r\n\r\n" % op)
        reply = recv_exact(s, len(ESTABLISHED))
        _, body = recv_http_response(s)
        s.close()
        r.eq((reply, body), (ESTABLISHED, b"x" * 7), "lower-case CONNECT with bytes behind its head")

        # Failures keep their answers and leave the connection usable.
        w = box.worker("refused", upstream=f"socks5://suser:wrong@127.0.0.1:{ms}")
        s = connect(w.port)
        s.sendall(b"GET http://127.0.0.1:%d/hello HTTP/1.1\r\nHost: h\r\n\r\n"
                  b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: h\r\n\r\n" % (op, op))
        recv_http_response(s)
        head, body = recv_http_response(s)
        r.check(head.startswith("HTTP/1.1 502") and body.startswith(b"SOCKS connection failed: "),
                f"refused inline CONNECT: 502 ({head[:20]!r} {body!r})")
        s.close()
    finally:
        box.close()
    r.finish()


if __name__ == "__main__":
    main()
