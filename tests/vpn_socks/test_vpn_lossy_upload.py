#!/usr/bin/env python3
"""An upload through the VPN worker over a lossy, distant path (root only).

The worker reaches wireguard-go through the delay relay
(bench/udp_delay_relay), which holds every datagram 20 ms in each
direction (40 ms round trip) and drops 2% of them at random each way: a
poor mobile link. A 64 MiB upload must arrive whole (the sink's SHA-256),
and no connection may sit on its retransmission timer for more than a
second: the worker's debug log times every retransmission timeout with
how long the connection had gone without progress.

    sudo python3 tests/vpn_socks/test_vpn_lossy_upload.py BINARY RELAY
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import unittest

from tunnel_lab import REMOTE_ADDR, TunnelLab, lab_available, record, run, stop, write_json

BINARY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "vespra-proxy"
RELAY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "udp_delay_relay"

UPLOAD_MIB = 64
ONE_WAY_MS = 20
LOSS_PPM = 20000  # 2% of the datagrams, each way
LONGEST_STALL_MS = 1000
# Far more than the upload takes at a tenth of the kernel path's rate.
UPLOAD_TIME_LIMIT = 150
RELAY_PORT = 40000  # the lab's own namespace: nothing else listens there
SINK_PORT = 7010

# Reads to the end of the stream, then answers with the count, the
# SHA-256 and the longest wait between two reads (a stall as the far
# side's program sees it).
SINK = r"""
import hashlib, socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(4)
while True:
    c, _ = s.accept()
    with c:
        h, got, gap, last = hashlib.sha256(), 0, 0.0, None
        while True:
            d = c.recv(1 << 20)
            now = time.monotonic()
            if last is not None: gap = max(gap, now - last)
            last = now
            if not d: break
            h.update(d); got += len(d)
        c.sendall(b"%d %s %d\n" % (got, h.hexdigest().encode(), int(gap * 1000)))
"""

# Sends `mib` MiB of seeded random bytes through the worker, shuts its
# side and prints the sink's answer with the time taken and the hash sent.
UPLOAD = r"""
import hashlib, json, random, socket, sys, time
port, remote, sink_port, mib, limit = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
block = random.Random(23).randbytes(1 << 20)
sent = hashlib.sha256()
start = time.monotonic()
s = socket.create_connection(("127.0.0.1", port), timeout=limit)
s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(remote) + sink_port.to_bytes(2, "big"))
head = b""
while len(head) < 12:
    d = s.recv(12 - len(head))
    if not d: break
    head += d
for i in range(mib):
    chunk = block[i:] + block[:i]  # no two MiB alike
    s.sendall(chunk); sent.update(chunk)
s.shutdown(socket.SHUT_WR)
answer = b""
while not answer.endswith(b"\n"):
    d = s.recv(256)
    if not d: break
    answer += d
got, digest, gap = (answer.split() + [b"", b"", b""])[:3]
print(json.dumps({"head": head.hex(), "seconds": time.monotonic() - start, "got": int(got or -1),
                  "sha256": digest.decode(), "sent_sha256": sent.hexdigest(), "sink_gap_ms": int(gap or -1)}))
"""

STALL = re.compile(r"^\[(\S+) DEBUG [^\]]*\] Retransmission timeout on the tunnel connection from port (\d+) to port "
                   r"(\d+)( \(connecting\))?: stalled (\d+) ms, retransmission (\d+) in a row, next timeout (\d+) ms$",
                   re.M)


@unittest.skipIf(lab_available(), lab_available())
class LossyUpload(unittest.TestCase):
    def test_upload_at_40_ms_with_2_percent_loss_each_way(self):
        with TunnelLab(BINARY, big_size=1024) as lab:
            lab.spawn(lab.in_remote([sys.executable, "-c", SINK, REMOTE_ADDR, str(SINK_PORT)]))
            relay = subprocess.Popen(lab.in_host([RELAY, str(RELAY_PORT), "127.0.0.1", str(lab.wg_port),
                                                  str(ONE_WAY_MS), str(UPLOAD_TIME_LIMIT + 120), str(LOSS_PPM),
                                                  str(LOSS_PPM)]),
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            lab.procs.append(relay)
            self.assertEqual(relay.stdout.readline().strip(), b"ready")

            wg = lab.write_wg("lossy.conf", endpoint=f"127.0.0.1:{RELAY_PORT}")
            rec_path = os.path.join(lab.store, "vpn_worker_lossy.json")
            write_json(rec_path, record("lossy", wg))
            worker = lab.start_worker("lossy", ["--port", "0"], "lossy.log",
                                      env={"SPDLOG_LEVEL": "vespra_browser_lib::vpn::socks5_server=debug"})
            rec = lab.wait_for_port(rec_path, worker, "lossy.log", limit=60)
            self.assertIsNotNone(rec, lab.log_text("lossy.log"))
            port = rec["local_port"]

            # A client that is no SOCKS5 client: its debug line shows the
            # log below carries the target's debug lines.
            run(lab.in_host([sys.executable, "-c", "import socket,sys; s=socket.create_connection(('127.0.0.1', "
                             "int(sys.argv[1]))); s.sendall(b'\\x04\\x01\\x00'); s.recv(1)", str(port)]))

            try:
                r = run(lab.in_host([sys.executable, "-c", UPLOAD, str(port), REMOTE_ADDR, str(SINK_PORT),
                                     str(UPLOAD_MIB), str(UPLOAD_TIME_LIMIT)]), timeout=UPLOAD_TIME_LIMIT + 10,
                        check=False)
                got = json.loads(r.stdout) if r.returncode == 0 else {"error": r.stderr.decode()[-2000:]}
            except subprocess.TimeoutExpired:
                got = {"error": f"the upload took more than {UPLOAD_TIME_LIMIT + 10} s"}
            stop(worker)
            stop(relay)
            counts = relay.stdout.read().decode().split()
            relay.stdout.close()
            log = lab.log_text("lossy.log")

            stalls = [(m.group(1), int(m.group(5)), int(m.group(6)), int(m.group(7)), bool(m.group(4)))
                      for m in STALL.finditer(log)]
            longest = max((s[1] for s in stalls), default=0)
            mib = 1 << 20
            if "error" in got:
                print(f"\nupload of {UPLOAD_MIB} MiB at {2 * ONE_WAY_MS} ms, {LOSS_PPM / 10000:g}% lost each way "
                      f"failed: {got['error']}", file=sys.stderr)
            else:
                print(f"\nupload of {UPLOAD_MIB} MiB at {2 * ONE_WAY_MS} ms, {LOSS_PPM / 10000:g}% lost each way: "
                      f"{got['seconds']:.1f} s ({UPLOAD_MIB / got['seconds']:.2f} MiB/s); longest wait between "
                      f"the sink's reads {got['sink_gap_ms']} ms", file=sys.stderr)
            if len(counts) == 6:
                print(f"relay dropped {counts[2]} of {int(counts[1]) + int(counts[2])} datagrams towards the peer "
                      f"and {counts[5]} of {int(counts[4]) + int(counts[5])} back", file=sys.stderr)
            print(f"retransmission timeouts: {len(stalls)}, longest stall {longest} ms", file=sys.stderr)
            for when, stalled, in_a_row, next_ms, connecting in stalls:
                if stalled > LONGEST_STALL_MS // 2:
                    print(f"  {when} stalled {stalled} ms, retransmission {in_a_row} in a row, next timeout "
                          f"{next_ms} ms{' (connecting)' if connecting else ''}", file=sys.stderr)

            self.assertIn("SOCKS5 client closed: not a SOCKS5 greeting", log, "no debug lines in the worker's log")
            # The relay really dropped datagrams both ways.
            self.assertEqual(len(counts), 6, counts)
            self.assertGreater(int(counts[2]), 0, counts)
            self.assertGreater(int(counts[5]), 0, counts)
            self.assertLessEqual(longest, LONGEST_STALL_MS,
                                 [s for s in stalls if s[1] > LONGEST_STALL_MS])
            self.assertNotIn("error", got)
            self.assertEqual(got["head"][:4], "0500", got)
            self.assertEqual(got["got"], UPLOAD_MIB * mib, got)
            self.assertEqual(got["sha256"], got["sent_sha256"], got)


if __name__ == "__main__":
    unittest.main(verbosity=2)
