"""The forwarding HTTP client against real peers on loopback: a local origin,
tinyproxy with Basic authentication and microsocks with a user name and
password. Every peer is started here on a free port and stopped by its pid.

usage: test_http_client.py <http_client_probe> <origin.py>
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PROBE = ORIGIN = None
STARTED = []  # Popen objects to stop at the end


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("peer exited early: %s" % proc.args)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("peer did not listen on %d" % port)


def start(args, **kw):
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kw)
    STARTED.append(proc)
    return proc


def stop_all():
    for proc in STARTED:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=5)


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(extra)
    return env


def probe(*args, env=None):
    out = subprocess.run([PROBE, *args], capture_output=True, text=True, timeout=60, env=env or clean_env())
    if out.returncode != 0:
        raise AssertionError("probe failed (%d): %s" % (out.returncode, out.stderr))
    return json.loads(out.stdout)


class Peers:
    origin = tinyproxy = socks = None


def setUpModule():
    tmp = tempfile.mkdtemp(prefix="vespra_http_client_")
    Peers.tmp = tmp
    origin = start([sys.executable, ORIGIN], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    Peers.origin = int(origin.stdout.readline())
    wait_port(Peers.origin, origin)

    Peers.tinyproxy = free_port()
    conf = os.path.join(tmp, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 100\nAllow 127.0.0.1\n"
                "BasicAuth puser p.ass-1\nDisableViaHeader Yes\n" % Peers.tinyproxy)
    tp = start(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(Peers.tinyproxy, tp)

    # socat speaks TLS in front of tinyproxy: an https upstream with a
    # self-signed certificate.
    Peers.tls = free_port()
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    tls = start(["socat", "OPENSSL-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,cert=%s,key=%s,verify=0" %
                 (Peers.tls, cert, key), "TCP:127.0.0.1:%d" % Peers.tinyproxy],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(Peers.tls, tls)

    # A password with characters that must be percent-encoded in the URL.
    Peers.socks = free_port()
    ms = start(["microsocks", "-i", "127.0.0.1", "-p", str(Peers.socks), "-u", "suser", "-P", "s@c:r et"],
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(Peers.socks, ms)


def tearDownModule():
    stop_all()
    shutil.rmtree(Peers.tmp, ignore_errors=True)


def url(path, host="127.0.0.1"):
    return "http://%s:%d%s" % (host, Peers.origin, path)


def http_upstream(user="puser", password="p.ass-1"):
    creds = "%s:%s@" % (user, password) if user else ""
    return "http://%s127.0.0.1:%d" % (creds, Peers.tinyproxy)


def socks_upstream(password="s%40c%3Ar%20et"):
    return "socks5://suser:%s@127.0.0.1:%d" % (password, Peers.socks)


class Direct(unittest.TestCase):
    def test_get_and_headers(self):
        r = probe("one", "-", "GET", url("/hello"))
        self.assertTrue(r["ok"], r)
        self.assertEqual((r["status"], r["body"]), (200, "hello"))
        self.assertIn(["X-Origin", "yes"], r["headers"])
        # A name: curl's resolver runs beside the reactor and wakes it.
        r = probe("one", "-", "GET", url("/hello", host="localhost"))
        self.assertEqual((r["status"], r["body"]), (200, "hello"), r)

    def test_methods_and_bodies(self):
        for method, body in [("POST", "a=1&b=2"), ("PUT", "put body"), ("PATCH", "p"), ("DELETE", ""),
                             ("POST", "")]:
            r = probe("one", "-", method, url("/echo"), body)
            self.assertEqual(r["body"], (method + " " + body), r)
        r = probe("one", "-", "HEAD", url("/hello"))
        self.assertEqual((r["status"], r["body"]), (200, ""))

    def test_request_headers_pass_as_given(self):
        r = probe("one", "-", "GET", url("/headers"), "", "X-One:1", "X-Rep:a", "X-Rep:b", "X-Empty:")
        seen = json.loads(r["body"])
        self.assertIn(["X-One", "1"], seen)
        self.assertEqual([v for k, v in seen if k == "X-Rep"], ["a", "b"])
        self.assertIn(["X-Empty", ""], seen)
        self.assertNotIn("Content-Type", [k for k, v in seen])

    def test_redirects_are_answers(self):
        # The browser follows redirects itself: a 3xx comes back as it is.
        r = probe("one", "-", "GET", url("/redir/3"))
        self.assertEqual(r["status"], 302)
        self.assertIn(["Location", "/redir/2"], r["headers"])
        r = probe("one", http_upstream(), "GET", url("/redir/1"))
        self.assertEqual(r["status"], 302)

    def test_only_web_urls(self):
        r = probe("one", "-", "GET", "file:///etc/hostname")
        self.assertFalse(r["ok"])
        self.assertIn("not supported", r["error"].lower())

    def test_connection_refused_is_an_error(self):
        r = probe("one", "-", "GET", "http://127.0.0.1:%d/" % free_port())
        self.assertFalse(r["ok"])
        self.assertTrue(r["error"])

    def test_environment_proxy_applies_to_the_direct_client_only(self):
        env = clean_env(http_proxy="http://127.0.0.1:%d" % Peers.tinyproxy)
        # Through tinyproxy without credentials: its 407 proves the detour.
        r = probe("one", "-", "GET", url("/hello"), env=env)
        self.assertEqual(r["status"], 407, r)
        # A client with an upstream ignores the environment, NO_PROXY included.
        env = clean_env(http_proxy="http://127.0.0.1:%d" % free_port(), no_proxy="127.0.0.1,localhost",
                        NO_PROXY="127.0.0.1,localhost")
        r = probe("one", http_upstream(), "GET", url("/hello"), env=env)
        self.assertEqual((r["status"], r["body"]), (200, "hello"), r)
        r = probe("one", http_upstream(user=None), "GET", url("/hello"), env=env)
        self.assertEqual(r["status"], 407, r)


class ThroughHttpProxy(unittest.TestCase):
    def test_basic_auth(self):
        r = probe("one", http_upstream(), "GET", url("/hello"))
        self.assertEqual((r["status"], r["body"]), (200, "hello"), r)
        r = probe("one", http_upstream(), "POST", url("/echo"), "through")
        self.assertEqual(r["body"], "POST through")
        r = probe("one", http_upstream(), "GET", url("/redir/3"))
        self.assertEqual(r["status"], 302)

    def test_missing_or_wrong_credentials(self):
        self.assertEqual(probe("one", http_upstream(user=None), "GET", url("/hello"))["status"], 407)
        # tinyproxy answers a wrong password with 401.
        self.assertIn(probe("one", http_upstream(password="nope"), "GET", url("/hello"))["status"], (401, 407))

    def test_unreachable_proxy(self):
        r = probe("one", "http://127.0.0.1:%d" % free_port(), "GET", url("/hello"))
        self.assertFalse(r["ok"])


class ThroughHttpsProxy(unittest.TestCase):
    def test_tls_to_the_proxy_checks_its_certificate(self):
        # The client reaches the proxy over TLS and checks the proxy's
        # certificate against the system store, so a self-signed one fails.
        r = probe("one", "https://puser:p.ass-1@127.0.0.1:%d" % Peers.tls, "GET", url("/hello"))
        self.assertFalse(r["ok"], r)
        self.assertIn("certificate", r["error"].lower())


class ThroughSocks5(unittest.TestCase):
    def test_user_and_password_with_encoded_characters(self):
        r = probe("one", socks_upstream(), "GET", url("/hello"))
        self.assertEqual((r["status"], r["body"]), (200, "hello"), r)

    def test_proxy_resolves_names(self):
        # socks5h: "localhost" is resolved by microsocks, not here.
        r = probe("one", socks_upstream(), "GET", url("/hello", host="localhost"))
        self.assertEqual((r["status"], r["body"]), (200, "hello"), r)

    def test_wrong_password(self):
        r = probe("one", socks_upstream(password="wrong"), "GET", url("/hello"))
        self.assertFalse(r["ok"])
        self.assertTrue(r["error"])


class NeverBlocks(unittest.TestCase):
    def test_concurrent_requests_on_one_thread(self):
        # 30 requests of 300 ms each on a single runtime thread: the ticker
        # keeps ticking, so nothing blocked the thread.
        for upstream in ["-", http_upstream(), socks_upstream()]:
            r = probe("many", upstream, url("/slow"), "30", "1")
            self.assertEqual((r["ok"], r["failed"]), (30, 0), r)
            self.assertGreaterEqual(r["ticks"], 10, r)

    def test_concurrent_requests_on_two_threads(self):
        r = probe("many", socks_upstream(), url("/hello"), "200", "2")
        self.assertEqual((r["ok"], r["failed"]), (200, 0), r)
        r = probe("many", "-", url("/hello", host="localhost"), "100", "2")
        self.assertEqual((r["ok"], r["failed"]), (100, 0), r)


if __name__ == "__main__":
    PROBE, ORIGIN = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
