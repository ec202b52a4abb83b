#!/usr/bin/env python3
"""The VPN worker of the real binary.

Command-line failures run anywhere. The tunnel tests need root: they put
wireguard-go's UDP side, the worker and curl into a network namespace with
only loopback ("host"), move wireguard-go's TUN device into a second
namespace ("remote") where an HTTP origin and an echo server listen on the
tunnel address, and check SOCKS5 replies and relayed bytes exactly.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from tunnel_lab import (CLIENT_ADDR, DNS_ADDR, ECHO_PORT, HTTP_PORT, HTTPS_PORT, ORIGIN_NAME, PROBE_HELPERS,
                        REMOTE_ADDR, SLOW_NAME, SLOW_SECONDS, STREAM_PORT, TunnelLab, base_env, lab_available, record, run, stop,
                        stream_block, wg_file, write_json)

BINARY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "vespra-proxy"
CLOSED_PORT = 9

# Well-formed keys for the cases that never reach a peer.
FIXED_PRIVATE = base64.b64encode(os.urandom(32)).decode()
FIXED_PUBLIC = base64.b64encode(os.urandom(32)).decode()


class CommandLine(unittest.TestCase):
    """Part of the worker's start-up that fails before any network use."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vespra_vpnw_")
        self.cache = os.path.join(self.dir, "cache")
        self.store = os.path.join(self.cache, "proxy_workers")
        self.wg = os.path.join(self.dir, "wg0.conf")
        with open(self.wg, "w") as f:
            f.write(wg_file(FIXED_PRIVATE, FIXED_PUBLIC, "127.0.0.1:notaport"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_worker(self, args, timeout=30):
        p = subprocess.run([BINARY, "vpn-worker"] + args, capture_output=True, text=True,
                           env=base_env(self.cache), timeout=timeout, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout, p.stderr

    def test_failures(self):
        missing = os.path.join(self.dir, "missing.json")
        malformed = os.path.join(self.dir, "malformed.json")
        with open(malformed, "w") as f:
            f.write('{"id": "x"}')
        no_endpoint = os.path.join(self.dir, "no_endpoint.conf")
        with open(no_endpoint, "w") as f:
            f.write("[Interface]\nPrivateKey = %s\nAddress = 10.9.0.2/24\n[Peer]\nPublicKey = %s\n"
                    % (FIXED_PRIVATE, FIXED_PUBLIC))
        write_json(os.path.join(self.store, "vpn_worker_case.json"), record("case", self.wg, vpn_type="WireGuard"))
        write_json(os.path.join(self.store, "vpn_worker_nofile.json"),
                   record("nofile", os.path.join(self.dir, "none.conf"), vpn_type="openvpn"))
        write_json(os.path.join(self.store, "vpn_worker_noend.json"), record("noend", no_endpoint))
        write_json(os.path.join(self.store, "vpn_worker_badport.json"), record("badport", self.wg))
        # A second peer's key must not be paired with the first one's endpoint.
        two_peers = os.path.join(self.dir, "two_peers.conf")
        with open(two_peers, "w") as f:
            f.write(wg_file(FIXED_PRIVATE, FIXED_PUBLIC, "127.0.0.1:1") +
                    "\n[Peer]\nPublicKey = %s\nEndpoint = 127.0.0.1:2\n" % FIXED_PRIVATE)
        write_json(os.path.join(self.store, "vpn_worker_twopeers.json"), record("twopeers", two_peers))
        # (arguments, message expected on standard error)
        cases = [
            (["stop", "--id", "x", "--port", "0"], "Invalid action for vpn-worker. Use 'start'"),
            (["start", "--id", "x"], "port is required"),
            (["start", "--id", "x", "--port", "0", "--config-path", missing],
             f"Failed to read VPN worker config from {missing}: No such file or directory (os error 2)"),
            (["start", "--id", "x", "--port", "0", "--config-path", malformed],
             f"Failed to parse VPN worker config from {malformed}: missing field `vpn_id`"),
            (["start", "--id", "case", "--port", "0"], "Unknown VPN type: WireGuard"),
            (["start", "--id", "nofile", "--port", "0"],
             "Failed to read VPN config file %s: No such file or directory (os error 2)"
             % os.path.join(self.dir, "none.conf")),
            (["start", "--id", "noend", "--port", "0"],
             "Failed to parse WireGuard config: Invalid WireGuard config: Missing Endpoint in [Peer]"),
            (["start", "--id", "badport", "--port", "0"],
             "VPN worker failed: Connection error: Failed to resolve endpoint '127.0.0.1:notaport': invalid port value"),
            (["start", "--id", "twopeers", "--port", "0"],
             "Failed to parse WireGuard config: Invalid WireGuard config: Only one [Peer] section is supported; "
             "a second one starts at line 10"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, out, err = self.run_worker(args)
                self.assertEqual(code, 1, err)
                self.assertEqual(out, "")
                self.assertIn(message, err)
                self.assertNotIn("not found yet", err)

    def test_record_missing_after_fifty_looks(self):
        started = time.monotonic()
        code, _, err = self.run_worker(["start", "--id", "absent", "--port", "0"])
        took = time.monotonic() - started
        self.assertEqual(code, 1, err)
        self.assertIn("VPN worker starting, config id: absent", err)
        self.assertIn(f'Looking for VPN worker config in: "{self.store}"', err)
        self.assertIn("VPN worker config absent not found yet, retrying (1/50)...", err)
        self.assertIn("VPN worker config absent not found yet, retrying (49/50)...", err)
        self.assertNotIn("(50/50)", err)
        self.assertIn(f'VPN worker configuration absent not found after 50 attempts in "{self.store}"', err)
        self.assertGreater(took, 4.0)

    def test_record_written_late_is_picked_up(self):
        p = subprocess.Popen([BINARY, "vpn-worker", "start", "--id", "late", "--port", "0"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=base_env(self.cache), stdin=subprocess.DEVNULL)
        try:
            # Written once the worker has looked and missed.
            seen = ""
            deadline = time.monotonic() + 10
            while "not found yet" not in seen and time.monotonic() < deadline and p.poll() is None:
                seen += p.stderr.readline()
            write_json(os.path.join(self.store, "vpn_worker_late.json"), record("late", self.wg))
            out, err = p.communicate(timeout=30)
            err = seen + err
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 1, err)
        self.assertIn("VPN worker config late not found yet, retrying (1/50)...", err)
        self.assertIn("Found VPN worker config: id=late, vpn_type=wireguard, vpn_id=vpn-1", err)
        self.assertIn("Failed to resolve endpoint", err)


# Raw SOCKS5 exchanges, run inside the host namespace by the tests below.
PROBE = PROBE_HELPERS + r"""
import json, socket, sys
port = int(sys.argv[1]); remote = sys.argv[2]; http_port = int(sys.argv[3]); closed = int(sys.argv[4])

def conn():
    s = socket.create_connection(("127.0.0.1", port), timeout=15)
    return s

def v4(addr, p):
    return bytes([5, 1, 0, 1]) + socket.inet_aton(addr) + p.to_bytes(2, "big")

def name(host, p):
    h = host.encode()
    return bytes([5, 1, 0, 3, len(h)]) + h + p.to_bytes(2, "big")

r = {}
s = conn(); s.sendall(b"\x05\x01\x00"); r["method"] = recv_exact(s, 2).hex()
s.sendall(v4(remote, closed)); r["refused"] = recv_exact(s, 10).hex(); r["refused_eof"] = recv_all(s).hex(); s.close()

get = b"GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n"
s = conn(); s.sendall(b"\x05\x02\x00\x02" + v4(remote, http_port))
r["one_segment"] = recv_exact(s, 12).hex(); s.sendall(get); r["one_segment_body"] = recv_all(s).decode("latin-1"); s.close()

s = conn(); s.sendall(b"\x05\x01\x00" + v4(remote, http_port) + get)
head = recv_exact(s, 12); r["early_data"] = recv_all(s).decode("latin-1"); s.close()

s = conn(); s.sendall(b"\x05\x01\x00" + name("nothing.invalid", 80))
r["unresolved"] = recv_exact(s, 12).hex(); r["unresolved_eof"] = recv_all(s).hex(); s.close()

s = conn(); s.sendall(b"\x05\x01\x00" + v4(remote, 0))
r["port_zero"] = recv_exact(s, 12).hex(); s.close()

s = conn(); s.sendall(b"\x05\x01\x00" + bytes([5, 2, 0, 1]) + socket.inet_aton(remote) + b"\x00\x50")
r["bind"] = recv_all(s).hex(); s.close()

s = conn(); s.sendall(b"\x05\x00")
s.settimeout(0.5)
try:
    r["no_methods"] = s.recv(16).hex()
except socket.timeout:
    r["no_methods"] = "silent"
s.settimeout(15); s.sendall(b"\x05"); r["no_methods_then"] = recv_exact(s, 2).hex(); s.close()
print(json.dumps(r))
"""

# Short names, and clients that stop before their request is complete.
NEGOTIATION_PROBE = PROBE_HELPERS + r"""
import json, socket, sys, time
port, http_port, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
r = {"names": {}, "silent": {}}
for host in ("a", "ab", "x" * 255):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"\x05\x01\x00")
    recv_exact(s, 2)
    s.sendall(bytes([5, 1, 0, 3, len(host)]) + host.encode() + http_port.to_bytes(2, "big"))
    try:
        r["names"][str(len(host))] = recv_exact(s, 10).hex()
    except socket.timeout:
        r["names"][str(len(host))] = "timeout"
    if host == "a" and r["names"]["1"].startswith("0500"):
        time.sleep(limit + 0.5)
        s.sendall(b"GET /index.html HTTP/1.0\r\nHost: a\r\n\r\n")
        r["late_get"] = recv_all(s).decode("latin-1")
    s.close()
for label, data in (("silent", b""), ("half greeting", b"\x05\x02\x00"), ("greeting only", b"\x05\x01\x00"),
                    ("half request", b"\x05\x01\x00\x05\x01\x00\x01\x0a\x09")):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    start = time.monotonic()
    s.sendall(data)
    received = b""
    try:
        while True:
            d = s.recv(64)
            if not d: break
            received += d
    except (socket.timeout, ConnectionResetError):
        pass
    r["silent"][label] = [time.monotonic() - start, received.hex()]
    s.close()
print(json.dumps(r))
"""

ECHO_PROBE = r"""
import hashlib, json, os, socket, sys, threading
port = int(sys.argv[1]); remote = sys.argv[2]; echo_port = int(sys.argv[3]); size = int(sys.argv[4])
s = socket.create_connection(("127.0.0.1", port), timeout=30)
s.sendall(b"\x05\x01\x00" + bytes([5, 1, 0, 1]) + socket.inet_aton(remote) + echo_port.to_bytes(2, "big"))
head = b""
while len(head) < 12:
    head += s.recv(12 - len(head))
data = os.urandom(size)
t = threading.Thread(target=s.sendall, args=(data,)); t.start()
got = b""
while len(got) < size:
    d = s.recv(65536)
    if not d: break
    got += d
t.join()
print(json.dumps({"head": head.hex(), "equal": got == data, "got": len(got)}))
"""


@unittest.skipIf(lab_available(), lab_available())
class ThroughTheTunnel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = TunnelLab(BINARY).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.lab.down()

    def wait_for_port(self, record_path, p, log_name):
        rec = self.lab.wait_for_port(record_path, p, log_name)
        if rec is None:
            self.fail("no write-back: " + self.lab.log_text(log_name))
        return rec

    def curl(self, args):
        return run(self.lab.in_host(["curl", "-sS", "--max-time", "60"] + args), timeout=90, check=False)

    def test_serves_socks5_through_the_tunnel(self):
        wg = self.lab.write_wg("client.conf")
        rec_path = os.path.join(self.lab.store, "vpn_worker_main.json")
        write_json(rec_path, record("main", wg, pid=4242))
        p = self.lab.start_worker("main", ["--port", "0"], "main.log")
        rec = self.wait_for_port(rec_path, p, "main.log")
        port = rec["local_port"]
        self.assertEqual(rec["local_url"], f"socks5://127.0.0.1:{port}")
        self.assertEqual(rec["pid"], 4242)
        self.assertEqual(rec["vpn_id"], "vpn-1")
        with open(rec_path) as f:
            self.assertEqual(list(json.load(f).keys()),
                             ["id", "vpn_id", "vpn_type", "config_file_path", "local_port", "local_url", "pid"])
        listening = f"[vpn-worker] SOCKS5 server listening on 127.0.0.1:{port}"
        log = self.lab.wait_for_log("main.log", listening)
        self.assertIn("[vpn-worker] WireGuard handshake completed", log)
        self.assertIn(listening, log)

        with self.subTest("page by address"):
            r = self.curl(["--socks5", f"127.0.0.1:{port}", f"http://{REMOTE_ADDR}:{HTTP_PORT}/index.html"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, self.lab.index)

        with self.subTest("2 MiB by name, resolved by the worker"):
            r = self.curl(["--socks5-hostname", f"127.0.0.1:{port}", f"http://{ORIGIN_NAME}:{HTTP_PORT}/big.bin"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(len(r.stdout), len(self.lab.big))
            self.assertTrue(r.stdout == self.lab.big)

        with self.subTest("parallel downloads"):
            outs = [os.path.join(self.lab.dir, f"par{i}.bin") for i in range(4)]
            procs = [subprocess.Popen(self.lab.in_host(["curl", "-sS", "--max-time", "60", "-o", o, "--socks5",
                                                    f"127.0.0.1:{port}", f"http://{REMOTE_ADDR}:{HTTP_PORT}/big.bin"]),
                                      stdin=subprocess.DEVNULL) for o in outs]
            for c in procs:
                self.assertEqual(c.wait(timeout=90), 0)
            for o in outs:
                with open(o, "rb") as f:
                    self.assertTrue(f.read() == self.lab.big, o)

        with self.subTest("both directions, byte for byte"):
            r = run(self.lab.in_host([sys.executable, "-c", ECHO_PROBE, str(port), REMOTE_ADDR, str(ECHO_PORT),
                                  str(512 * 1024)]), timeout=90, check=False)
            self.assertEqual(r.returncode, 0, r.stderr)
            got = json.loads(r.stdout)
            self.assertEqual(got["head"], "0500" + "050000017f000001" + f"{port:04x}")
            self.assertTrue(got["equal"], got)

        with self.subTest("replies"):
            r = run(self.lab.in_host([sys.executable, "-c", PROBE, str(port), REMOTE_ADDR, str(HTTP_PORT),
                                  str(CLOSED_PORT)]), timeout=90, check=False)
            self.assertEqual(r.returncode, 0, r.stderr)
            got = json.loads(r.stdout)
            success = "050000017f000001" + f"{port:04x}"
            self.assertEqual(got["method"], "0500")
            self.assertEqual(got["refused"], "05050001000000000000")
            self.assertEqual(got["refused_eof"], "")
            self.assertEqual(got["one_segment"], "0500" + success)
            self.assertTrue(got["one_segment_body"].endswith(self.lab.index.decode()), got["one_segment_body"])
            self.assertIn("200", got["one_segment_body"].split("\r\n")[0])
            self.assertTrue(got["early_data"].endswith(self.lab.index.decode()), got["early_data"])
            self.assertEqual(got["unresolved"], "0500" + "05040001000000000000")
            self.assertEqual(got["unresolved_eof"], "")
            self.assertEqual(got["port_zero"], "0500" + "05050001000000000000")
            self.assertEqual(got["bind"], "0500")  # method reply, then closed without a reply
            self.assertEqual(got["no_methods"], "silent")
            self.assertEqual(got["no_methods_then"], "0500")

        stop(p)

    def test_negotiation_short_names_and_silent_clients(self):
        wg = self.lab.write_wg("negotiation.conf")
        rec_path = os.path.join(self.lab.store, "vpn_worker_negotiation.json")
        write_json(rec_path, record("negotiation", wg))
        limit = 1.5
        p = self.lab.start_worker("negotiation", ["--port", "0"], "negotiation.log",
                                  env={"VESPRA_HEAD_TIMEOUT_MS": str(int(limit * 1000))})
        port = self.wait_for_port(rec_path, p, "negotiation.log")["local_port"]
        r = run(self.lab.in_host([sys.executable, "-c", NEGOTIATION_PROBE, str(port), str(HTTP_PORT), str(limit)]),
                timeout=120, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout)
        success = "050000017f000001" + f"{port:04x}"
        # Names of 1 and 2 bytes (8- and 9-byte requests) are in the hosts
        # file; the 255-byte one resolves nowhere. Each gets its reply, and
        # a connection past its request is not cut by the limit.
        self.assertEqual(got["names"], {"1": success, "2": success, "255": "05040001000000000000"})
        self.assertTrue(got["late_get"].startswith("HTTP/1.0 200"), got["late_get"])
        for label, (seconds, received) in got["silent"].items():
            with self.subTest(client=label):
                self.assertGreaterEqual(seconds, limit - 0.1)
                self.assertLess(seconds, limit + 3)
                self.assertEqual(received, "0500" if label in ("greeting only", "half request") else "")
        stop(p)

    def test_config_path_write_back_and_bad_prefix(self):
        wg = self.lab.write_wg("client2.conf")
        rec_path = os.path.join(self.lab.dir, "elsewhere", "worker.json")
        write_json(rec_path, record("direct", wg))
        p = self.lab.start_worker("direct", ["--port", "0", "--config-path", rec_path], "direct.log")
        rec = self.wait_for_port(rec_path, p, "direct.log")
        self.assertEqual(rec["local_url"], f"socks5://127.0.0.1:{rec['local_port']}")
        self.assertFalse(os.path.exists(os.path.join(self.lab.store, "vpn_worker_direct.json")))
        r = self.curl(["--socks5", f"127.0.0.1:{rec['local_port']}", f"http://{REMOTE_ADDR}:{HTTP_PORT}/index.html"])
        self.assertEqual(r.stdout, self.lab.index, r.stderr)
        stop(p)

        # The address is read after the handshake.
        bad = self.lab.write_wg("client3.conf", address=CLIENT_ADDR + "/33")
        rec_path = os.path.join(self.lab.dir, "elsewhere", "bad.json")
        write_json(rec_path, record("bad", bad))
        p = self.lab.start_worker("bad", ["--port", "0", "--config-path", rec_path], "bad.log")
        self.assertEqual(p.wait(timeout=60), 1)
        log = self.lab.log_text("bad.log")
        self.assertIn("[vpn-worker] WireGuard handshake completed", log)
        self.assertIn("VPN worker failed: Invalid WireGuard config: Invalid prefix length: 33", log)
        with open(rec_path) as f:
            self.assertIsNone(json.load(f)["local_port"])


# A client that half-closes: sends everything, shuts its write side, then
# reads the whole echo back.
HALF_CLOSE_PROBE = r"""
import hashlib, json, os, socket, sys
port, remote, echo_port, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
s = socket.create_connection(("127.0.0.1", port), timeout=60)
s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(remote) + echo_port.to_bytes(2, "big"))
head = b""
while len(head) < 12:
    head += s.recv(12 - len(head))
data = os.urandom(size)
s.sendall(data)
s.shutdown(socket.SHUT_WR)
got = b""
while True:
    d = s.recv(1 << 20)
    if not d: break
    got += d
print(json.dumps({"equal": got == data, "got": len(got)}))
"""

# Reads a long stream through the worker, stops reading for a while in the
# middle, then reads on; or, with "echo", keeps sending to the echo server
# while not reading, so the far side's window closes on the stack's sends.
PAUSE_PROBE = r"""
import hashlib, json, os, socket, sys, threading, time
port, remote, target_port, mib, pause, mode = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]),
                                               float(sys.argv[5]), sys.argv[6])
s = socket.create_connection(("127.0.0.1", port), timeout=60)
s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(remote) + target_port.to_bytes(2, "big"))
head = b""
while len(head) < 12:
    head += s.recv(12 - len(head))
total = mib << 20
h = hashlib.sha256()
if mode == "stream":
    s.sendall(b"%d\n" % mib)
else:
    data = os.urandom(total)
    h_sent = hashlib.sha256(data).hexdigest()
    threading.Thread(target=s.sendall, args=(data,), daemon=True).start()
got = 0
paused = False
while got < total:
    if not paused and got >= total // 8:
        time.sleep(pause); paused = True
    d = s.recv(1 << 20)
    if not d: break
    h.update(d); got += len(d)
print(json.dumps({"got": got, "sha256": h.hexdigest(), "sent": None if mode == "stream" else h_sent}))
"""

# Fifty downloads at once by a name the tunnel's server knows, while one
# more client waits for the held name.
MANY_PROBE = r"""
import hashlib, json, socket, sys, threading, time
port, name, slow, http_port, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
def socks(host):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    h = host.encode()
    s.sendall(b"\x05\x01\x00" + bytes([5, 1, 0, 3, len(h)]) + h + http_port.to_bytes(2, "big"))
    head = b""
    while len(head) < 12:
        d = s.recv(12 - len(head))
        if not d: break
        head += d
    return s, head
results = {}
def slow_client():
    t = time.monotonic()
    s, head = socks(slow)
    results["slow"] = {"head": head.hex(), "seconds": time.monotonic() - t}
    s.close()
def download(i):
    s, head = socks(name)
    connected = time.monotonic()
    s.sendall(b"GET /big.bin HTTP/1.0\r\nHost: x\r\n\r\n")
    buf = b""
    while True:
        d = s.recv(1 << 20)
        if not d: break
        buf += d
    body = buf.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in buf else b""
    results[i] = {"len": len(body), "sha256": hashlib.sha256(body).hexdigest(), "connected": connected}
start = time.monotonic()
threads = [threading.Thread(target=slow_client)] + [threading.Thread(target=download, args=(i,)) for i in range(n)]
for t in threads: t.start()
for t in threads: t.join(120)
results["start"] = start
print(json.dumps(results))
"""


# A far end that fails on cue (a fixture: no Debian server resets on cue):
# on "reset" it sends a few bytes (a megabyte on "reset-large") and resets
# the connection; on "wait" it
# reads until the connection ends and writes how ("end" or "reset") to the
# file named last.
RESET_SERVER = r"""
import socket, struct, sys, threading, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(16)
def serve(c):
    with c:
        c.settimeout(30)
        line = c.recv(64)
        if line in (b"reset\n", b"reset-large\n"):
            c.sendall(b"partial" if line == b"reset\n" else bytes(range(256)) * 4096); time.sleep(0.3)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif line == b"wait\n":
            try:
                while c.recv(65536): pass
                how = "end"
            except ConnectionResetError:
                how = "reset"
            with open(sys.argv[3], "a") as f: f.write(how + "\n")
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""
RESET_PORT = 7010

# One connection to the resetting far end: what it did ("reset" or "wait"),
# then, for "wait", how the client leaves ("reset" or "end").
RESET_PROBE = r"""
import json, socket, struct, sys, time
port, remote, target_port, first, leave = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(remote) + target_port.to_bytes(2, "big"))
head = b""
while len(head) < 12:
    head += s.recv(12 - len(head))
s.sendall(first.encode() + b"\n")
got, how = b"", "timeout"
if first.startswith("reset"):
    if first == "reset-large":
        time.sleep(1)  # reading late: the bytes wait in the worker
    try:
        while True:
            d = s.recv(65536)
            if not d: how = "end"; break
            got += d
    except ConnectionResetError:
        how = "reset"
    except socket.timeout:
        pass
else:
    time.sleep(0.5)
    if leave == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
print(json.dumps({"head": head[:2].hex(), "got": got.decode() if len(got) < 100 else
                  f"{len(got)} bytes, {'as sent' if got == bytes(range(256)) * 4096 else 'not as sent'}", "how": how}))
"""


@unittest.skipIf(lab_available(), lab_available())
class NamesAndFlow(unittest.TestCase):
    """Names resolved inside the tunnel, half-closes, stalled readers and
    many clients at once, against the real wireguard-go peer."""

    @classmethod
    def setUpClass(cls):
        cls.lab = TunnelLab(BINARY, big_size=8 * 1024 * 1024 + 7).__enter__()
        cls.host_log, resolv = cls.lab.start_query_recorder()
        wg = cls.lab.write_wg("dns.conf", dns=f"{DNS_ADDR}, vpn.example")
        rec_path = os.path.join(cls.lab.store, "vpn_worker_dns.json")
        write_json(rec_path, record("dns", wg))
        cls.worker = cls.lab.start_worker("dns", ["--port", "0"], "dns.log", resolv_conf=resolv)
        rec = cls.lab.wait_for_port(rec_path, cls.worker, "dns.log")
        if rec is None:
            cls.lab.down()
            raise RuntimeError("no write-back: " + cls.lab.log_text("dns.log"))
        cls.port = rec["local_port"]

    @classmethod
    def tearDownClass(cls):
        cls.lab.down()

    def probe(self, script, *args, timeout=180):
        r = run(self.lab.in_host([sys.executable, "-c", script] + [str(a) for a in args]), timeout=timeout,
                check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_names_go_through_the_tunnel_only(self):
        r = run(self.lab.in_host(["curl", "-sS", "--max-time", "30", "--socks5-hostname", f"127.0.0.1:{self.port}",
                                  f"http://origin.inside.test:{HTTP_PORT}/index.html"]), timeout=60, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.lab.index)
        # A name no server knows: the host-unreachable reply.
        r = run(self.lab.in_host(["curl", "-sS", "--max-time", "30", "--socks5-hostname", f"127.0.0.1:{self.port}",
                                  f"http://nothing.invalid:{HTTP_PORT}/"]), timeout=60, check=False)
        self.assertNotEqual(r.returncode, 0)
        with open(self.lab.dns_log) as f:
            asked = f.read().split()
        self.assertIn("origin.inside.test", asked)
        self.assertIn("nothing.invalid", asked)
        # Answers are kept for their time to live (60 s here): fifty and
        # more clients of this class asked for the name; the server saw it
        # once per minute at most.
        self.assertLess(asked.count("origin.inside.test"), 10, asked)
        # The host's resolver was never asked.
        with open(self.host_log) as f:
            self.assertEqual(f.read(), "")
        self.assertIn("Names are resolved through the tunnel (1 name servers)", self.lab.log_text("dns.log"))

    def test_half_close_passes_every_byte(self):
        got = self.probe(HALF_CLOSE_PROBE, self.port, REMOTE_ADDR, ECHO_PORT, 1_000_000)
        self.assertEqual(got["got"], 1_000_000)
        self.assertTrue(got["equal"])

    def test_stalled_reader_resumes(self):
        import hashlib
        block = stream_block()
        with self.subTest("download of 1 GiB, reader stops for 5 s"):
            h = hashlib.sha256()
            for _ in range(1024):
                h.update(block)
            got = self.probe(PAUSE_PROBE, self.port, REMOTE_ADDR, STREAM_PORT, 1024, 5, "stream", timeout=600)
            self.assertEqual(got["got"], 1 << 30)
            self.assertEqual(got["sha256"], h.hexdigest())
        with self.subTest("echo of 64 MiB, reader stops for 5 s: the far side's window closes"):
            got = self.probe(PAUSE_PROBE, self.port, REMOTE_ADDR, ECHO_PORT, 64, 5, "echo", timeout=300)
            self.assertEqual(got["got"], 64 << 20)
            self.assertEqual(got["sha256"], got["sent"])

    def test_a_failed_side_is_reset_not_ended(self):
        # A side that fails has not ended its stream: the far end's reset
        # reaches the client as a reset, after the bytes before it (also
        # those a client reading late has not taken yet), and the
        # client's reset reaches the far end as one; a clean end stays one.
        outcomes = os.path.join(self.lab.dir, "reset-outcomes.txt")
        open(outcomes, "w").close()
        self.lab.spawn(self.lab.in_remote([sys.executable, "-c", RESET_SERVER, REMOTE_ADDR, str(RESET_PORT), outcomes]))
        time.sleep(0.5)

        def seen(n):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                with open(outcomes) as f:
                    lines = f.read().split()
                if len(lines) >= n:
                    return lines[n - 1]
                time.sleep(0.05)
            return None

        for first, want in (("reset", "partial"), ("reset-large", f"{1 << 20} bytes, as sent")):
            with self.subTest(far_end=first):
                got = self.probe(RESET_PROBE, self.port, REMOTE_ADDR, RESET_PORT, first, "-", timeout=60)
                self.assertEqual((got["head"], got["got"], got["how"]), ("0500", want, "reset"))
        for n, leave in enumerate(("reset", "end"), start=1):
            with self.subTest(client=leave):
                self.probe(RESET_PROBE, self.port, REMOTE_ADDR, RESET_PORT, "wait", leave, timeout=60)
                self.assertEqual(seen(n), leave)

    def test_fifty_downloads_while_a_lookup_is_held(self):
        import hashlib
        want = hashlib.sha256(self.lab.big).hexdigest()
        got = self.probe(MANY_PROBE, self.port, "origin.inside.test", SLOW_NAME, HTTP_PORT, 50, timeout=240)
        for i in range(50):
            self.assertIn(str(i), got)
            self.assertEqual(got[str(i)]["len"], len(self.lab.big), i)
            self.assertEqual(got[str(i)]["sha256"], want, i)
        self.assertEqual(got["slow"]["head"], "0500" + "050000017f000001" + f"{self.port:04x}")
        self.assertGreaterEqual(got["slow"]["seconds"], SLOW_SECONDS - 0.1)
        # The downloads were not held behind the slow name: they were
        # connected while it was still unanswered.
        connected = sorted(got[str(i)]["connected"] - got["start"] for i in range(50))
        self.assertLess(connected[25], SLOW_SECONDS, connected)

    def test_browser_loads_pages_by_name(self):
        if not shutil.which("chromium") or not shutil.which("openssl"):
            self.skipTest("chromium or openssl missing")
        work = tempfile.mkdtemp(prefix="vespra_vpn_browser_")
        try:
            run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=secure.inside.test",
                 "-keyout", os.path.join(work, "key.pem"), "-out", os.path.join(work, "cert.pem"), "-days", "2"],
                timeout=60)
            server = (
                "import http.server, ssl, sys\n"
                "srv = http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), http.server.SimpleHTTPRequestHandler)\n"
                "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[3], sys.argv[4])\n"
                "srv.socket = ctx.wrap_socket(srv.socket, server_side=True)\n"
                "srv.serve_forever()\n")
            www = os.path.join(work, "www")
            os.makedirs(www)
            with open(os.path.join(www, "index.html"), "w") as f:
                f.write("<html><body>secure inside</body></html>\n")
            p = subprocess.Popen(self.lab.in_remote([sys.executable, "-c", server, REMOTE_ADDR, str(HTTPS_PORT),
                                                     os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")]),
                                 cwd=www, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            try:
                time.sleep(1)
                for url, text in ((f"http://origin.inside.test:{HTTP_PORT}/index.html", "through the tunnel"),
                                  (f"https://secure.inside.test:{HTTPS_PORT}/index.html", "secure inside")):
                    with self.subTest(url=url):
                        argv = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--ignore-certificate-errors",
                                "--user-data-dir=" + os.path.join(work, "profile-" + url.split(":")[0]),
                                f"--proxy-server=socks5://127.0.0.1:{self.port}", "--proxy-bypass-list=<-loopback>",
                                "--dump-dom", url]
                        r = run(self.lab.in_host(argv), timeout=120, check=False)
                        self.assertIn(text, r.stdout.decode("utf-8", "replace"), r.stderr[-2000:])
            finally:
                stop(p)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
