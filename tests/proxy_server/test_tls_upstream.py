"""An https upstream: tinyproxy with Basic auth behind a TLS terminator
(socat OPENSSL-LISTEN) whose certificate a test CA signed. With the CA
trusted (SSL_CERT_FILE), tunnels, inline CONNECT and plain requests pass and
nothing readable crosses the proxy's port; with a certificate nobody trusts
they are refused with a 502 naming the TLS error, unless the configuration
ignores the proxy's certificate. Also `proxy start --ignore-certificate`."""

import base64
import json
import os
import subprocess
import socket
import threading
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import (Origin, Results, Sandbox, TeeRelay, TestPki, connect, inline_connect, plain_get,  # noqa: E402
                     recv_exact, recv_http_response, start_tinyproxy, start_tls_front, tunnel_get, wait_until)

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
CREDENTIALS = base64.b64encode(b"puser:ppass")


def check_start_option(r, box):
    """`proxy start --ignore-certificate`: true and false are stored, any
    other value is a usage error that stores nothing."""
    env = box.env()
    for value, status, stored in (("true", 0, True), ("false", 0, False), ("yes", 2, None), ("TRUE", 2, None),
                                  ("", 2, None)):
        before = set(os.listdir(os.path.join(box.cache, "proxy_workers")))
        p = subprocess.run([harness.BINARY, "proxy", "start", "--ignore-certificate", value], capture_output=True,
                           text=True, env=env, timeout=30)
        r.eq(p.returncode, status, f"--ignore-certificate {value!r}: exit status ({p.stderr.strip()[-200:]})")
        if status == 0:
            proxy_id = json.loads(p.stdout)["id"]
            r.eq(box.read_config(proxy_id).get("ignore_proxy_certificate"), stored,
                 f"--ignore-certificate {value!r}: stored value")
            subprocess.run([harness.BINARY, "proxy", "stop", "--id", proxy_id], capture_output=True, env=env,
                           timeout=30)
        else:
            r.check("--ignore-certificate" in p.stderr and "expected true or false" in p.stderr and p.stdout == "",
                    f"--ignore-certificate {value!r}: clear usage error ({p.stderr!r})")
            r.eq(set(os.listdir(os.path.join(box.cache, "proxy_workers"))), before,
                 f"--ignore-certificate {value!r}: nothing stored")
    p = subprocess.run([harness.BINARY, "proxy", "start"], capture_output=True, text=True, env=env, timeout=30)
    proxy_id = json.loads(p.stdout)["id"]
    r.eq(box.read_config(proxy_id).get("ignore_proxy_certificate"), None, "no --ignore-certificate: null stored")
    subprocess.run([harness.BINARY, "proxy", "stop", "--id", proxy_id], capture_output=True, env=env, timeout=30)


def echo_through_tunnel(port, size):
    """Random bytes through a CONNECT tunnel to an echo server, written and
    read at once: large enough for the relay's bulk buffers and for many
    records in each read."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    def echo():
        c, _ = server.accept()
        with c:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)

    threading.Thread(target=echo, daemon=True).start()
    data = os.urandom(size)
    s = connect(port, 30)
    target = f"127.0.0.1:{server.getsockname()[1]}".encode()
    s.sendall(b"CONNECT " + target + b" HTTP/1.1\r\nHost: " + target + b"\r\n\r\n")
    if recv_exact(s, len(ESTABLISHED), 10) != ESTABLISHED:
        return False

    # No half-close: the proxy behind the TLS front ends a tunnel on the
    # first end of stream it sees.
    sender = threading.Thread(target=s.sendall, args=(data,), daemon=True)
    sender.start()
    got = bytearray()
    while len(got) < size:
        d = s.recv(262144)
        if not d:
            break
        got += d
    sender.join(30)
    s.close()
    server.close()
    return bytes(got) == data


def main():
    harness.BINARY = sys.argv[1]
    r = Results()
    box = Sandbox()
    origin = Origin()
    box.closers.append(origin.close)
    op = origin.port
    try:
        pki = TestPki(box.dir)
        trusted = {"SSL_CERT_FILE": pki.ca}
        tp = start_tinyproxy(box, "tinyproxy-auth", auth=True)
        good = start_tls_front(box, "socat-good", tp, pki.cert, pki.key)
        bad = start_tls_front(box, "socat-untrusted", tp, pki.untrusted, pki.untrusted_key)
        tee = TeeRelay(good)
        box.closers.append(tee.close)

        # ---- CA trusted: everything passes, nothing readable on the wire -----
        for host in ("localhost", "127.0.0.1"):  # a name (SNI) and an address
            w = box.worker("good-" + host, env_extra=trusted, upstream=f"https://puser:ppass@{host}:{tee.port}",
                           profile_id="good")
            reply, body = tunnel_get(w.port, f"127.0.0.1:{op}", "/bytes/3000")
            r.eq((reply, body), (ESTABLISHED, b"x" * 3000), f"trusted CA, proxy {host}: tunnel")
            head, body = plain_get(w.port, f"http://127.0.0.1:{op}/bytes/2000")
            r.check(head.startswith("HTTP/1.1 200") and body == b"x" * 2000,
                    f"trusted CA, proxy {host}: plain GET ({head[:60]!r} {body and body[:60]!r})")
            s = connect(w.port)
            s.sendall(f"GET http://127.0.0.1:{op}/hello HTTP/1.1\r\nHost: h\r\n\r\n"
                      f"connect 127.0.0.1:{op} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
            _, first = recv_http_response(s)
            established = recv_exact(s, len(ESTABLISHED))
            s.sendall(b"GET /bytes/10 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            _, inner = recv_http_response(s)
            s.close()
            r.eq((first, established, inner), (b"hello from origin", ESTABLISHED, b"x" * 10),
                 f"trusted CA, proxy {host}: GET then inline CONNECT on one connection")
            r.check(wait_until(lambda: "accepted (HTTP/1.0 200 Connection established)" in w.log(), 3),
                    f"trusted CA, proxy {host}: CONNECT accepted inside TLS")
            r.check("ppass" not in w.log() and CREDENTIALS.decode() not in w.log(),
                    f"trusted CA, proxy {host}: credentials never logged")
            if host == "127.0.0.1":
                r.check(echo_through_tunnel(w.port, 3 * 1024 * 1024 + 11),
                        "trusted CA: 3 MiB echoed through the TLS tunnel byte for byte")
        wire = tee.captured()
        r.check(len(wire) > 1000 and wire[:1] == b"\x16", f"capture: TLS records on the proxy's port ({wire[:8]!r})")
        for secret in (b"CONNECT", b"127.0.0.1:%d" % op, b"Proxy-Authorization", CREDENTIALS, b"puser", b"ppass",
                       b"GET "):
            r.check(secret not in wire, f"capture: {secret!r} never in clear on the proxy's port")

        # ---- untrusted certificate: refused, naming the TLS error ---------------
        w = box.worker("untrusted", env_extra=trusted, upstream=f"https://puser:ppass@localhost:{bad}")
        reply, body = tunnel_get(w.port, f"127.0.0.1:{op}", "/hello")
        r.check(body is None and reply.startswith(b"HTTP/1.1 502 ") and b"certificate verify failed" in reply,
                f"untrusted: tunnel refused with 502 naming the TLS error ({reply[-140:]!r})")
        data, _ = inline_connect(w.port, f"127.0.0.1:{op}")
        r.check(data.startswith(b"HTTP/1.1 502 ") and b"Proxy connection failed: TLS handshake" in data
                and b"certificate verify failed" in data, f"untrusted: inline CONNECT 502 ({data[-140:]!r})")
        head, body = plain_get(w.port, f"http://127.0.0.1:{op}/hello")
        r.check(head.startswith("HTTP/1.1 502") and body.startswith(b"Request failed: ") and b"certificate" in body,
                f"untrusted: plain GET 502 naming the TLS error ({head[:30]!r} {body!r})")
        r.check(wait_until(lambda: "certificate verify failed" in w.log(), 3) and "ppass" not in w.log(),
                "untrusted: failure logged without credentials")

        # ---- untrusted, but the configuration ignores the proxy's certificate ---
        w = box.worker("ignore", env_extra=trusted, upstream=f"https://puser:ppass@localhost:{bad}",
                       ignore_certificate=True)
        r.eq(tunnel_get(w.port, f"127.0.0.1:{op}", "/bytes/500"), (ESTABLISHED, b"x" * 500), "ignored: tunnel passes")
        r.eq(plain_get(w.port, f"http://127.0.0.1:{op}/hello")[1], b"hello from origin", "ignored: plain GET passes")
        data, _ = inline_connect(w.port, f"127.0.0.1:{op}")
        r.check(data.startswith(ESTABLISHED), f"ignored: inline CONNECT established ({data[:60]!r})")

        # ---- https:// targets in absolute form: TLS of the worker's own -------
        # (system store, SNI, the name checked), directly and inside the https
        # proxy's tunnel.
        secure = Origin(tls=(pki.cert, pki.key))
        box.closers.append(secure.close)
        sneaky = Origin(tls=(pki.untrusted, pki.untrusted_key))
        box.closers.append(sneaky.close)
        for what, upstream in (("direct", "DIRECT"), ("https proxy", f"https://puser:ppass@localhost:{good}")):
            w = box.worker("target-" + what.replace(" ", "-"), env_extra=trusted, upstream=upstream)
            for host in ("localhost", "127.0.0.1"):
                head, body = plain_get(w.port, f"https://{host}:{secure.port}/bytes/1500")
                r.check(head.startswith("HTTP/1.1 200") and body == b"x" * 1500,
                        f"https target, {what}, {host}: fetched over TLS ({head[:40]!r})")
            head, body = plain_get(w.port, f"https://localhost:{sneaky.port}/hello")
            r.check(head.startswith("HTTP/1.1 502") and b"certificate verify failed" in body,
                    f"https target, {what}: untrusted certificate refused ({head[:30]!r} {body!r})")

        check_start_option(r, box)
    finally:
        box.close()
    r.finish()


if __name__ == "__main__":
    main()
