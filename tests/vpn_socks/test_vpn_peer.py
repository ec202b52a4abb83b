#!/usr/bin/env python3
"""The VPN worker's tunnel when its peer changes under it (root only).

Each test has a lab of its own (tunnel_lab.py): wireguard-go's UDP side,
the worker and the probes in a namespace with only loopback, its TUN device
with the origins in a second one. The peer moves its port in the middle of
a download, a host-name endpoint moves to a new address, the peer stops for
a minute, and a third address floods the worker with junk and replays; the
worker's log must say what happened, once per change.
"""

import calendar
import hashlib
import json
import os
import random
import re
import signal
import sys
import time
import unittest

from tunnel_lab import (ECHO_PORT, HTTP_PORT, PROBE_HELPERS, REMOTE_ADDR, STREAM_PORT, TunnelLab, lab_available,
                        record, run, stop, stream_block, write_json)

BINARY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "vespra-proxy"

# A download of a long deterministic stream through the worker. With a
# listen port given, the peer is moved to it once an eighth of the stream
# has arrived, and from then on a new connection is tried every half
# second (each on its own thread) until one gets a page.
DOWNLOAD_PROBE = PROBE_HELPERS + r"""
import hashlib, json, socket, subprocess, sys, threading, time
port, remote, stream_port, mib, http_port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
ifname, new_port = (sys.argv[6], sys.argv[7]) if len(sys.argv) > 7 else (None, None)

def socks(target_port, timeout):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(remote) + target_port.to_bytes(2, "big"))
    head = b""
    while len(head) < 12:
        d = s.recv(12 - len(head))
        if not d: raise OSError("closed during negotiation: " + head.hex())
        head += d
    if head[3] != 0: raise OSError("refused: " + head.hex())
    return s

attempts, done = [], threading.Event()
def attempt():
    start = time.monotonic()
    try:
        s = socks(http_port, 10)
        s.sendall(b"GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n")
        ok = recv_all(s).startswith(b"HTTP/1.0 200")
    except OSError:
        ok = False
    attempts.append({"start": start, "end": time.monotonic(), "ok": ok})
    if ok: done.set()
def keep_trying():
    deadline = time.monotonic() + 60
    while not done.is_set() and time.monotonic() < deadline:
        threading.Thread(target=attempt, daemon=True).start()
        done.wait(0.5)

s = socks(stream_port, 60)
s.sendall(b"%d\n" % mib)
total, got, h, switched = mib << 20, 0, hashlib.sha256(), None
trier = None
while got < total:
    d = s.recv(1 << 20)
    if not d: break
    h.update(d); got += len(d)
    if ifname and switched is None and got >= total // 8:
        subprocess.run(["wg", "set", ifname, "listen-port", new_port], check=True)
        switched = time.monotonic()
        trier = threading.Thread(target=keep_trying); trier.start()
if trier: trier.join()
done.wait(15)
print(json.dumps({"got": got, "sha256": h.hexdigest(), "switched": switched, "attempts": attempts}))
"""

# Sends `mib` MiB to the echo server through the worker while reading the
# echo back; says whether every byte came back.
UPLOAD_PROBE = PROBE_HELPERS + r"""
import hashlib, json, random, socket, sys, threading
port, remote, echo_port, mib = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
s = socket.create_connection(("127.0.0.1", port), timeout=120)
s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(remote) + echo_port.to_bytes(2, "big"))
head = recv_exact(s, 12)
block = random.Random(3).randbytes(1 << 20)
def send():
    for _ in range(mib):
        s.sendall(block)
threading.Thread(target=send, daemon=True).start()
h, want, got = hashlib.sha256(), hashlib.sha256(), 0
for _ in range(mib):
    want.update(block)
while got < mib << 20:
    d = s.recv(1 << 20)
    if not d: break
    h.update(d); got += len(d)
print(json.dumps({"head": head.hex(), "got": got, "equal": h.digest() == want.digest()}))
"""

# Sends datagrams from a third address (127.0.0.3) to the worker's UDP
# port: the datagrams a sniffer captured (one JSON line each), in turn with
# junk shaped like each message type and plain noise, `count` in all.
FLOOD = r"""
import json, os, random, socket, sys
worker_port, count, captured = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(5)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.3", 0))
with open(captured) as f:
    replays = [bytes.fromhex(json.loads(l)["data"]) for l in f.read().splitlines()[1:] if l.endswith("}")]
def junk():
    kind = rng.randrange(5)
    size = {0: 148, 1: 92, 2: 64, 3: rng.randrange(32, 1500), 4: rng.randrange(1, 1500)}[kind]
    body = os.urandom(size)
    return bytes([kind + 1, 0, 0, 0]) + body[4:] if kind < 4 else body
sent = 0
while sent < count:
    d = replays[sent % len(replays)] if sent % 2 == 0 and replays else junk()
    try:
        s.sendto(d, ("127.0.0.1", worker_port)); sent += 1
    except BlockingIOError:
        pass
print(json.dumps({"sent": sent}))
"""


def stream_sha(mib):
    block = stream_block()
    h = hashlib.sha256()
    for _ in range(mib):
        h.update(block)
    return h.hexdigest()


def log_times(log, pattern):
    """Seconds since the epoch of each log line that matches `pattern`."""
    out = []
    for line in log.splitlines():
        if re.search(pattern, line):
            stamp = line[1:24]  # [2026-12-17T09:35:55.875Z ...
            t = time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")
            out.append(calendar.timegm(t) + float(stamp[19:23]))
    return out


@unittest.skipIf(lab_available(), lab_available())
class PeerChanges(unittest.TestCase):
    def setUp(self):
        self.lab = TunnelLab(BINARY).__enter__()
        self.addCleanup(self.lab.down)

    def start(self, name, endpoint=None):
        wg = self.lab.write_wg(name + ".conf", endpoint=endpoint)
        rec_path = os.path.join(self.lab.store, f"vpn_worker_{name}.json")
        write_json(rec_path, record(name, wg))
        p = self.lab.start_worker(name, ["--port", "0"], name + ".log")
        rec = self.lab.wait_for_port(rec_path, p, name + ".log")
        if rec is None:
            self.fail("no write-back: " + self.lab.log_text(name + ".log"))
        return p, rec["local_port"]

    def page(self, port, max_time=10):
        return run(self.lab.in_host(["curl", "-sS", "--max-time", str(max_time), "--socks5", f"127.0.0.1:{port}",
                                     f"http://{REMOTE_ADDR}:{HTTP_PORT}/index.html"]), timeout=max_time + 30,
                   check=False)

    def test_follows_the_peer_to_its_new_port_mid_download(self):
        old_port = self.lab.wg_port
        new_port = old_port + 1 if old_port < 65000 else old_port - 1
        p, port = self.start("roam")
        sniffed = self.lab.start_sniffer([new_port], 20, "roam.sniff")
        mib = 128
        r = run(self.lab.in_host([sys.executable, "-c", DOWNLOAD_PROBE, str(port), REMOTE_ADDR, str(STREAM_PORT),
                                  str(mib), str(HTTP_PORT), self.lab.ifname, str(new_port)]), timeout=300,
                check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout)
        self.assertEqual(got["got"], mib << 20)
        self.assertEqual(got["sha256"], stream_sha(mib))

        from_new = [d for d in self.lab.sniffed(sniffed) if d["sport"] == new_port]
        self.assertTrue(from_new, "the peer never sent from its new port")
        first = from_new[0]["t"]
        handshakes = [d["t"] for d in from_new if d["data"].startswith("01000000")]
        ok = sorted(a["end"] for a in got["attempts"] if a["ok"])
        self.assertTrue(ok, got["attempts"])
        # New connections work within 5 s of the peer's first datagram from
        # its new port (no later than its first handshake from there).
        self.assertLess(ok[0] - first, 5.0, (first, handshakes[:1], got["attempts"]))
        log = self.lab.log_text("roam.log")
        self.assertEqual(log.count(f"[wg] Peer endpoint moved from 127.0.0.1:{old_port} to 127.0.0.1:{new_port}"),
                         1, log)
        self.assertNotIn("is failing", log)
        stop(p)

    def test_junk_and_replays_from_a_third_address_move_nothing(self):
        sniffed = self.lab.start_sniffer([self.lab.wg_port], 3000, "flood.sniff")
        p, port = self.start("flood")
        mib = 512
        download = self.lab.spawn(self.lab.in_host([sys.executable, "-c", DOWNLOAD_PROBE, str(port), REMOTE_ADDR,
                                                    str(STREAM_PORT), str(mib), str(HTTP_PORT)]), "download.out")
        deadline = time.monotonic() + 60
        while len(self.lab.sniffed(sniffed)) < 3000 and time.monotonic() < deadline:
            time.sleep(0.1)
        captured = self.lab.sniffed(sniffed)
        worker_ports = {d["dport"] for d in captured if d["sport"] == self.lab.wg_port}
        self.assertEqual(len(worker_ports), 1, worker_ports)
        worker_udp = worker_ports.pop()
        # The peer's datagrams (its handshake response among them) and ours.
        self.assertTrue(any(d["data"].startswith("02000000") for d in captured), "no handshake response captured")
        r = run(self.lab.in_host([sys.executable, "-c", FLOOD, str(worker_udp), "100000", sniffed]),
                timeout=120, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(download.poll(), "the download ended before the flood did: make it longer")
        self.assertEqual(download.wait(timeout=300), 0)
        got = json.loads(self.lab.log_text("download.out"))
        self.assertEqual(got["got"], mib << 20)
        self.assertEqual(got["sha256"], stream_sha(mib))
        page = self.page(port)
        self.assertEqual(page.stdout, self.lab.index, page.stderr)
        log = self.lab.log_text("flood.log")
        self.assertNotIn("moved", log)
        self.assertNotIn("is failing", log)
        self.assertNotIn("is silent", log)
        stop(p)

    def test_peer_stopped_for_a_minute_fails_then_comes_back(self):
        p, port = self.start("outage")
        self.assertEqual(self.page(port).stdout, self.lab.index)
        peer = self.lab.wireguard_go
        os.kill(peer.pid, signal.SIGSTOP)
        stopped = time.monotonic()
        try:
            # Traffic while it is away: the tunnel notices only when it sends.
            self.lab.spawn(self.lab.in_host(["curl", "-sS", "--max-time", "120", "--socks5", f"127.0.0.1:{port}",
                                             f"http://{REMOTE_ADDR}:{HTTP_PORT}/index.html"]))
            log = self.lab.wait_for_log("outage.log", "is failing", limit=50)
            self.assertIn("[wg] Handshake with 127.0.0.1:%d is failing" % self.lab.wg_port, log)
            time.sleep(max(0.0, 60 - (time.monotonic() - stopped)))
        finally:
            os.kill(peer.pid, signal.SIGCONT)
        log = self.lab.wait_for_log("outage.log", "is back up", limit=20)
        self.assertIn(f"[wg] Tunnel to 127.0.0.1:{self.lab.wg_port} is back up", log)
        self.assertEqual(self.page(port).stdout, self.lab.index)
        log = self.lab.log_text("outage.log")
        self.assertEqual(log.count("is failing"), 1, log)
        self.assertEqual(log.count("is back up"), 1, log)
        self.assertLessEqual(log.count("is silent"), 1, log)
        self.assertLess(log.index("is failing"), log.index("is back up"))
        stop(p)

    def test_network_gone_mid_upload_is_said_once(self):
        # The peer is reached through an address of the worker's namespace;
        # taken away, it leaves no route at all: every datagram fails to go.
        run(self.lab.in_host(["ip", "addr", "add", "10.78.0.1/32", "dev", "lo"]))
        p, port = self.start("offline", endpoint=f"10.78.0.1:{self.lab.wg_port}")
        mib = 128
        upload = self.lab.spawn(self.lab.in_host([sys.executable, "-c", UPLOAD_PROBE, str(port), REMOTE_ADDR,
                                                  str(ECHO_PORT), str(mib)]), "upload.out")
        time.sleep(1.5)
        run(self.lab.in_host(["ip", "addr", "del", "10.78.0.1/32", "dev", "lo"]))
        self.assertIsNone(upload.poll(), "the upload ended before the network went: make it longer")
        time.sleep(20)
        run(self.lab.in_host(["ip", "addr", "add", "10.78.0.1/32", "dev", "lo"]))
        self.assertEqual(upload.wait(timeout=300), 0, self.lab.log_text("upload.out"))
        got = json.loads(self.lab.log_text("upload.out"))
        self.assertEqual(got["got"], mib << 20)
        self.assertTrue(got["equal"])
        log = self.lab.log_text("offline.log")
        # One line when datagrams start failing and one when they go again,
        # not one per datagram; the peer is silent, then back.
        failed = "[wg] udp send_to failed: Network is unreachable"
        self.assertEqual(log.count(failed), 1, log[-3000:])
        self.assertEqual(len(re.findall(r"\[wg\] udp send_to works again, after \d+ datagrams failed", log)), 1, log)
        self.assertEqual(log.count("[wg] Peer 10.78.0.1:%d is silent" % self.lab.wg_port), 1, log)
        self.assertEqual(log.count("is back up"), 1, log)
        self.assertLessEqual(log.count("is failing"), 1, log)
        self.assertLess(log.index(failed), log.index("is silent"))
        self.assertLess(log.index("is silent"), log.index("is back up"))
        stop(p)

    def test_host_name_endpoint_followed_to_its_new_address(self):
        # The peer's host name lives in the workers' /etc/hosts, which the
        # test rewrites; its addresses sit on a TUN link that no program
        # reads, whose subnet swallows whatever is sent to it, so an address
        # taken away is a black hole, as a lost server is.
        run(self.lab.in_host(["ip", "tuntap", "add", "dev", "vsd0", "mode", "tun"]))
        run(self.lab.in_host(["ip", "link", "set", "vsd0", "up"]))
        run(self.lab.in_host(["ip", "addr", "add", "10.77.0.254/24", "dev", "vsd0"]))
        run(self.lab.in_host(["ip", "addr", "add", "10.77.0.1/32", "dev", "vsd0"]))
        self.lab.set_hosts("10.77.0.1 peer.vespra.test\n")
        wg_port = self.lab.wg_port
        p, port = self.start("named", endpoint=f"peer.vespra.test:{wg_port}")
        self.assertEqual(self.page(port).stdout, self.lab.index)

        run(self.lab.in_host(["ip", "addr", "add", "10.77.0.2/32", "dev", "vsd0"]))
        run(self.lab.in_host(["ip", "addr", "del", "10.77.0.1/32", "dev", "vsd0"]))
        self.lab.set_hosts("10.77.0.2 peer.vespra.test\n")
        moved = time.monotonic()
        # The tunnel notices when it sends: 15 s of silence start a
        # handshake, and 10 s of unanswered handshakes a new look-up. A new
        # connection every 2 s, so that the stack's backoff on one does not
        # count.
        page = None
        while time.monotonic() - moved < 60:
            page = self.page(port, max_time=2)
            if page.returncode == 0:
                break
        took = time.monotonic() - moved
        self.assertEqual(page.stdout, self.lab.index, page.stderr)
        self.assertLess(took, 15 + 10 + 8, took)
        log = self.lab.log_text("named.log")
        self.assertIn(f"[wg] Endpoint peer.vespra.test:{wg_port} names a host: it is looked up again after 10 s "
                      "of unanswered handshakes, then every 30 s while they stay unanswered", log)
        self.assertIn(f"[wg] Endpoint peer.vespra.test:{wg_port} re-resolved from 10.77.0.1:{wg_port} to "
                      f"10.77.0.2:{wg_port}", log)
        # Looked up when the handshakes had failed for 10 s, answered at once.
        failing = log_times(log, r"\[wg\] Handshake with 10\.77\.0\.1:\d+ is failing")
        resolved = log_times(log, r"re-resolved from")
        back = log_times(log, r"\[wg\] Tunnel to 10\.77\.0\.2:\d+ is back up")
        self.assertEqual((len(failing), len(resolved), len(back)), (1, 1, 1), log)
        self.assertLess(abs(resolved[0] - failing[0]), 1.0, log)
        self.assertLess(back[0] - resolved[0], 2.0, log)
        stop(p)


if __name__ == "__main__":
    unittest.main(verbosity=2)
