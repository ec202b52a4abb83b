#!/usr/bin/env python3
"""Headless Chromium through a worker launched by `proxy start`: a plain
HTTP page and an HTTPS page (CONNECT tunnel), a plain-HTTP login whose redirect sets a
cookie (the browser follows it and sends the cookie back), then `proxy stop`; and an
HTTPS page through a worker whose upstream is an HTTPS proxy (tinyproxy
behind socat TLS, its certificate signed by a test CA the worker trusts).
Runs in a network namespace with only loopback, so the browser's background
requests go nowhere."""

import http.server
import json
import os
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proxy_server"))
import harness  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
PAGE = b"<html><body><p id='x'>hello through vespra</p></body></html>"
SEEN = []  # (path, Cookie header) of every plain-HTTP request the origin served


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def cors_headers(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Methods", "PUT")
        self.send_header("Access-Control-Allow-Headers", "X-Custom")

    def do_OPTIONS(self):
        # The preflight of a cross-origin fetch: it must reach the origin.
        SEEN.append(("OPTIONS " + self.path, self.headers.get("Access-Control-Request-Method")))
        self.send_response(204)
        self.cors_headers()
        self.end_headers()

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        SEEN.append(("PUT " + self.path, body.decode()))
        answer = b"put " + body
        self.send_response(200)
        self.cors_headers()
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def do_GET(self):
        SEEN.append((self.path, self.headers.get("Cookie")))
        if self.path.startswith("/cors?api="):
            # A page whose script sends a cross-origin PUT with a custom
            # header: the browser asks the other origin with OPTIONS first.
            api = self.path.split("=", 1)[1]
            page = ("<html><body><p id='x'>waiting</p><script>fetch('http://127.0.0.1:%s/api', {method: 'PUT', "
                    "headers: {'X-Custom': '1'}, body: 'hi'}).then(r => r.text()).then(t => "
                    "{document.getElementById('x').textContent = 'cors ' + t}).catch(e => "
                    "{document.getElementById('x').textContent = 'cors failed ' + e})</script></body></html>" % api)
            page = page.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            return
        if self.path == "/login":
            # The login answer: a cookie and a relative redirect, both the browser's.
            self.send_response(302)
            self.send_header("Set-Cookie", "session=s3cr3t; Path=/")
            self.send_header("Location", "/home")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        page = PAGE
        if self.path == "/home":
            welcome = "welcome back" if "session=s3cr3t" in (self.headers.get("Cookie") or "") else "who are you"
            page = ("<html><body><p id='x'>%s</p></body></html>" % welcome).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve(tls_dir=None):
    srv = Server(("127.0.0.1", 0), Handler)
    if tls_dir:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(tls_dir, "cert.pem"), os.path.join(tls_dir, "key.pem"))
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def chromium(proxy, url, profile, extra=()):
    argv = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--ignore-certificate-errors", "--user-data-dir=" + profile, "--proxy-server=" + proxy,
            "--proxy-bypass-list=<-loopback>", *extra, "--dump-dom", url]
    p = subprocess.run(argv, capture_output=True, timeout=120)
    return p.stdout.decode("utf-8", "replace")


def main():
    work = tempfile.mkdtemp(prefix="vespra_browser_")
    env = dict(os.environ, VESPRABROWSER_CACHE_DIR=os.path.join(work, "cache"), TMPDIR=work,
               VESPRA_LOG_STYLE="never")
    for k in list(env):
        if "proxy" in k.lower():
            del env[k]
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-keyout", os.path.join(work, "key.pem"), "-out", os.path.join(work, "cert.pem"), "-days", "2"],
                   check=True, capture_output=True, timeout=60)
    plain, tls = serve(), serve(work)
    failures = []
    proxy_id = None
    try:
        r = subprocess.run([BINARY, "proxy", "start", "--profile-id", "browser-profile"], capture_output=True,
                           text=True, env=env, timeout=30)
        if r.returncode != 0:
            raise SystemExit("proxy start failed: " + r.stderr)
        out = json.loads(r.stdout)
        proxy_id = out["id"]
        if list(out) != ["id", "localPort", "localUrl", "upstreamUrl"] or out["upstreamUrl"] != "DIRECT":
            failures.append("unexpected start output " + r.stdout)
        if out["localUrl"] != "http://127.0.0.1:%d" % out["localPort"]:
            failures.append("local URL does not match the port")

        log_path = os.path.join(work, "vespra-proxy-%s.log" % proxy_id)
        if not os.path.exists(log_path) or os.stat(log_path).st_mode & 0o777 != 0o600:
            failures.append("worker log missing or readable by others")

        profile = os.path.join(work, "profile")
        for name, url in [("http", "http://127.0.0.1:%d/" % plain.server_address[1]),
                          ("https", "https://127.0.0.1:%d/" % tls.server_address[1])]:
            dom = chromium(out["localUrl"], url, profile + name)
            if "hello through vespra" not in dom:
                failures.append(name + " page not loaded: " + dom[:300])

        # A plain-HTTP login: the worker hands the 302 and its cookie to the
        # browser, which follows the redirect itself and sends the cookie.
        dom = chromium(out["localUrl"], "http://127.0.0.1:%d/login" % plain.server_address[1], profile + "login")
        if "welcome back" not in dom:
            failures.append("login redirect: the browser did not come back with its cookie: " + dom[:300])
        if ("/login", None) not in SEEN or ("/home", "session=s3cr3t") not in SEEN:
            failures.append("login redirect: origin saw " + repr(SEEN))

        # A cross-origin fetch from a page: its preflight (OPTIONS) and the
        # PUT behind it both reach the other origin through the worker.
        api = serve()
        try:
            dom = chromium(out["localUrl"], "http://127.0.0.1:%d/cors?api=%d" % (plain.server_address[1],
                                                                                  api.server_address[1]),
                           profile + "cors", ["--virtual-time-budget=10000"])
        finally:
            api.shutdown()
        if "cors put hi" not in dom:
            failures.append("cross-origin fetch: " + dom[:300])
        if ("OPTIONS /api", "PUT") not in SEEN or ("PUT /api", "hi") not in SEEN:
            failures.append("cross-origin fetch: origin saw " + repr(SEEN))

        # The worker flushes on SIGTERM: the profile's statistics show the
        # page loads once it is stopped.
        r = subprocess.run([BINARY, "proxy", "stop", "--id", proxy_id], capture_output=True, text=True, env=env,
                           timeout=30)
        if r.stdout != '{"success":true}\n':
            failures.append("stop printed " + r.stdout + r.stderr)
        proxy_id = None
        stats_path = os.path.join(work, "cache", "traffic_stats", "browser-profile.json")
        deadline = time.monotonic() + 5
        while not os.path.exists(stats_path) and time.monotonic() < deadline:
            time.sleep(0.1)
        if not os.path.exists(stats_path):
            failures.append("no statistics file")
        else:
            with open(stats_path) as f:
                stats = json.load(f)
            if "127.0.0.1" not in stats["domains"] or stats["total_requests"] < 2:
                failures.append("statistics miss the page loads: " + json.dumps(stats)[:300])
            if stats["total_bytes_received"] < len(PAGE):
                failures.append("tunnel bytes not counted")
        r = subprocess.run([BINARY, "proxy", "list"], capture_output=True, text=True, env=env, timeout=30)
        if r.stdout != "[]\n":
            failures.append("list after stop: " + r.stdout)

        # An HTTPS proxy upstream: the tunnel to the page runs inside TLS to
        # the proxy. (Chromium cannot answer a proxy's Basic auth from its
        # command line, so this tinyproxy asks for none.)
        peers = harness.Sandbox()
        try:
            pki = harness.TestPki(peers.dir)
            tp = harness.start_tinyproxy(peers, "tinyproxy", auth=False)
            front = harness.start_tls_front(peers, "socat", tp, pki.cert, pki.key)
            r = subprocess.run([BINARY, "proxy", "start", "--upstream", "https://localhost:%d" % front,
                                "--ignore-certificate", "false"], capture_output=True, text=True,
                               env=dict(env, SSL_CERT_FILE=pki.ca), timeout=30)
            if r.returncode != 0:
                failures.append("proxy start with an https upstream failed: " + r.stderr)
            else:
                proxy_id = json.loads(r.stdout)["id"]
                dom = chromium(json.loads(r.stdout)["localUrl"], "https://127.0.0.1:%d/" % tls.server_address[1],
                               profile + "https-upstream")
                if "hello through vespra" not in dom:
                    failures.append("https page through the https upstream not loaded: " + dom[:300])
                log_path = os.path.join(work, "vespra-proxy-%s.log" % proxy_id)
                with open(log_path) as f:
                    if "accepted (HTTP/1.0 200 Connection established)" not in f.read():
                        failures.append("no CONNECT accepted by the https upstream")
        finally:
            peers.close()
    finally:
        if proxy_id:
            subprocess.run([BINARY, "proxy", "stop", "--id", proxy_id], env=env, timeout=30, capture_output=True)
        plain.shutdown()
        tls.shutdown()
        for f in failures:
            print("FAIL:", f, file=sys.stderr)
        log = [n for n in os.listdir(work) if n.endswith(".log")]
        if failures and log:
            with open(os.path.join(work, log[0])) as f:
                print(f.read()[-3000:], file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
