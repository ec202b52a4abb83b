#!/usr/bin/env python3
"""The VPN worker's SOCKS5 path against a kernel-stack client on the same
WireGuard peer, measured in the same run (root; network namespaces only).

Baseline: a second wireguard-go client whose TCP is the kernel's, talking
to the same wireguard-go server and origin. For each path (an added
round-trip time, and a share of datagrams lost at random in each
direction) both reach the peer through the same user-space UDP relay that
holds every datagram for half of the time in each direction and drops the
share (bench/udp_delay_relay.cpp; this kernel has no netem). The kernel
path's congestion control is named on every row. Figures: download speed of a large file, echo
throughput (upload and download at once), upload to a sink (a PUT's
path), time to the first byte of a
small page (no added delay), and resident memory per idle SOCKS5
connection. Medians of the rounds; the ratio is ours / baseline for speeds
and baseline - ours for times.

    sudo python3 bench/vpn_socks_bench.py [--build build] [--rounds 3] [--size-mib 64] [--upload-mib 64]
        [--rtt-ms 0,40,100,40/0.5] [--idle 1000]

A path is RTT_MS or RTT_MS/LOSS_PERCENT: "40/0.5" adds 40 ms and drops
0.5% of the datagrams in each direction.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "vpn_socks"))

from tunnel_lab import (ECHO_PORT, HTTP_PORT, REMOTE_ADDR, TunnelLab, lab_available, record, run,  # noqa: E402
                        stop, write_json)

# The probes' common start: argv is mode ("socks" through the worker,
# "direct" from the kernel client), worker port, remote address, remote
# port, size; `s` ends up connected to the remote port either way.
CONNECT_PRELUDE = r"""
import json, os, socket, sys, threading, time
mode, port, remote, remote_port, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
if mode == "socks":
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(remote) + remote_port.to_bytes(2, "big"))
    head = b""
    while len(head) < 12:
        head += s.recv(12 - len(head))
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if os.environ.get("KERNEL_CC"):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, os.environ["KERNEL_CC"].encode())
    s.settimeout(120)
    s.connect((remote, remote_port))
"""

ECHO_TIMING = CONNECT_PRELUDE + r"""
data = os.urandom(size)
start = time.monotonic()
t = threading.Thread(target=s.sendall, args=(data,)); t.start()
got = 0
while got < size:
    d = s.recv(262144)
    if not d: break
    got += len(d)
t.join()
print(json.dumps({"seconds": time.monotonic() - start, "ok": got == size}))
"""

# A sink inside the tunnel for the upload figure: reads to the end of the
# stream and answers with the count.
SINK_PORT = 7009
SINK_SERVER = r"""
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(16)
def serve(c):
    with c:
        got = 0
        while True:
            d = c.recv(1 << 20)
            if not d: break
            got += len(d)
        c.sendall(b"%d\n" % got)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""

# Upload: sends the bytes, shuts the write side and waits for the sink's
# count, so the time covers every byte arriving.
UPLOAD_TIMING = CONNECT_PRELUDE + r"""
data = os.urandom(size)
start = time.monotonic()
s.sendall(data)
s.shutdown(socket.SHUT_WR)
answer = b""
while not answer.endswith(b"\n"):
    d = s.recv(64)
    if not d: break
    answer += d
print(json.dumps({"seconds": time.monotonic() - start, "ok": answer.strip() == str(size).encode()}))
"""

# Opens N idle SOCKS5 connections to the echo server, reports the worker's
# resident memory before and after, then checks that every one answers.
IDLE = r"""
import json, socket, sys, time
port, remote, echo_port, n, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
before = rss()
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(remote) + echo_port.to_bytes(2, "big"))
    head = b""
    while len(head) < 12:
        d = s.recv(12 - len(head))
        if not d: break
        head += d
    socks.append(s)
time.sleep(2)
after = rss()
ok = 0
for i, s in enumerate(socks):
    s.sendall(b"x")
    if s.recv(1) == b"x":
        ok += 1
print(json.dumps({"before": before, "after": after, "answering": ok}))
"""


def curl(ns_cmd, args):
    r = run(ns_cmd + ["curl", "-sS", "-o", "/dev/null", "--max-time", "300", "-w",
                      "%{speed_download} %{time_starttransfer}"] + args, timeout=330)
    speed, ttfb = r.stdout.decode().split()
    return float(speed), float(ttfb)


# Time of a TCP connect from the kernel client to the sink, in seconds.
CONNECT_TIME = r"""
import socket, sys, time
best = 1e9
for _ in range(3):
    t = time.monotonic()
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10).close()
    best = min(best, time.monotonic() - t)
print(best)
"""


def delay_missing(in_kernel, rtt):
    """None when a connect through the kernel client takes the added round
    trip (most of it with a relay, little without), else what it took."""
    took = float(run(in_kernel + [sys.executable, "-c", CONNECT_TIME, REMOTE_ADDR, str(SINK_PORT)],
                     timeout=60).stdout)
    ok = took >= 0.8 * rtt / 1000 if rtt > 0 else took < 0.02
    return None if ok else f"connect {took * 1000:.1f} ms"


def parse_paths(text):
    """"0,40,40/0.5" -> [(0, 0.0), (40, 0.0), (40, 0.5)]: added round trip in
    ms and percent of datagrams lost in each direction."""
    paths = []
    for item in text.split(","):
        rtt, _, loss = item.strip().partition("/")
        paths.append((int(rtt), float(loss or 0)))
        if paths[-1][0] < 0 or not 0 <= paths[-1][1] <= 100:
            raise SystemExit(f"bad path: {item}")
    return paths


def start_relay(lab, binary_dir, port, target_port, one_way_ms, loss_ppm, lifetime):
    p = subprocess.Popen(lab.in_host([os.path.join(binary_dir, "udp_delay_relay"), str(port), "127.0.0.1",
                                      str(target_port), str(one_way_ms), str(lifetime), str(loss_ppm),
                                      str(loss_ppm)]),
                         stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    lab.procs.append(p)
    if p.stdout.readline().strip() != b"ready":
        raise RuntimeError("delay relay did not start")
    return p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=64)
    ap.add_argument("--echo-mib", type=int, default=16)
    ap.add_argument("--rtt-ms", default="0,40,100,40/0.5",
                    help="paths: added round trip in ms, optionally /percent lost at random in each direction")
    ap.add_argument("--upload-mib", type=int, default=64)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--kernel-cc", default="",
                    help="congestion control of the kernel client's echo and upload sockets (default: the system's)")
    args = ap.parse_args()
    if args.kernel_cc:
        os.environ["KERNEL_CC"] = args.kernel_cc  # read by the probes
    why = lab_available()
    if why:
        print(f"skipped: {why}")
        return 0
    binary = os.path.join(args.build, "vespra-proxy")
    bench_dir = os.path.join(args.build, "bench")
    mb = 1024 * 1024
    with TunnelLab(binary, big_size=args.size_mib * mb) as lab:
        lab.spawn(lab.in_remote([sys.executable, "-c", SINK_SERVER, REMOTE_ADDR, str(SINK_PORT)]))
        wg_port = int(lab.endpoint.rsplit(":", 1)[1])
        url_big = f"http://{REMOTE_ADDR}:{HTTP_PORT}/big.bin"
        url_small = f"http://{REMOTE_ADDR}:{HTTP_PORT}/index.html"
        paths = parse_paths(args.rtt_ms)
        kernel_cc = None
        for index, (rtt, loss) in enumerate(paths):
            relay = None
            endpoint = lab.endpoint
            if rtt > 0 or loss > 0:
                relay_port = 40000 + index
                relay = start_relay(lab, bench_dir, relay_port, wg_port, rtt // 2, round(loss * 10000), 3600)
                endpoint = f"127.0.0.1:{relay_port}"
            label = f"rtt +{rtt} ms" + (f", {loss:g}% lost each way" if loss else "")
            # A kernel client of its own for each path, made with its endpoint.
            kernel_ns = lab.add_kernel_client(endpoint, index)
            in_kernel = ["ip", "netns", "exec", kernel_ns]
            if index == 0:
                system_cc = run(in_kernel + ["sysctl", "-n", "net.ipv4.tcp_congestion_control"]).stdout.decode().strip()
                kernel_cc = args.kernel_cc or system_cc
                print(f"kernel path: congestion control {kernel_cc} for echo and upload "
                      f"(the system's is {system_cc})", flush=True)
            kernel = f"kernel path ({kernel_cc})"
            if missing := delay_missing(in_kernel, rtt):
                print(f"[{label}] the kernel client's path does not take the added time ({missing})")
                return 1
            saved, lab.endpoint = lab.endpoint, endpoint
            name = f"bench{index}"
            wg = lab.write_wg(f"{name}.conf")
            lab.endpoint = saved
            rec_path = os.path.join(lab.store, f"vpn_worker_{name}.json")
            write_json(rec_path, record(name, wg))
            worker = lab.start_worker(name, ["--port", "0"], f"{name}.log")
            rec = lab.wait_for_port(rec_path, worker, f"{name}.log")
            if rec is None:
                print("worker did not start:\n" + lab.log_text(f"{name}.log"))
                return 1
            socks = ["--socks5", f"127.0.0.1:{rec['local_port']}"]
            curl(lab.in_host([]), socks + [url_small])
            curl(in_kernel, [url_small])

            figures = {k: [] for k in ("dl_ours", "dl_base", "ttfb_ours", "ttfb_base", "echo_ours", "echo_base",
                                                 "up_ours", "up_base")}
            echo_size = args.echo_mib * mb
            upload_size = args.upload_mib * mb
            for _ in range(args.rounds):
                figures["dl_ours"].append(curl(lab.in_host([]), socks + [url_big])[0])
                figures["dl_base"].append(curl(in_kernel, [url_big])[0])
                if rtt == 0:
                    figures["ttfb_ours"].append(statistics.median(curl(lab.in_host([]), socks + [url_small])[1]
                                                                  for _ in range(10)))
                    figures["ttfb_base"].append(statistics.median(curl(in_kernel, [url_small])[1] for _ in range(10)))
                for probe, what, port, size in ((ECHO_TIMING, "echo", ECHO_PORT, echo_size),
                                                 (UPLOAD_TIMING, "up", SINK_PORT, upload_size)):
                    for mode, side, cmd in (("socks", "ours", lab.in_host([])), ("direct", "base", in_kernel)):
                        r = run(cmd + [sys.executable, "-c", probe, mode, str(rec["local_port"]), REMOTE_ADDR,
                                       str(port), str(size)], timeout=600)
                        out = json.loads(r.stdout)
                        if not out["ok"]:
                            print(f"{what} through {mode} lost bytes")
                            return 1
                        figures[f"{what}_{side}"].append(size / out["seconds"])
            if missing := delay_missing(in_kernel, rtt):
                print(f"[{label}] the kernel client's path lost the added time during the rounds "
                      f"({missing}): figures void")
                return 1
            med = {k: statistics.median(v) for k, v in figures.items() if v}
            print(f"[{label}] download {args.size_mib} MiB: ours {med['dl_ours'] / mb:.1f} MiB/s, {kernel} "
                  f"{med['dl_base'] / mb:.1f} MiB/s, ratio {med['dl_ours'] / med['dl_base']:.2f}")
            print(f"[{label}] echo {args.echo_mib} MiB both ways: ours {med['echo_ours'] / mb:.2f} MiB/s, "
                  f"{kernel} {med['echo_base'] / mb:.2f} MiB/s, ratio {med['echo_ours'] / med['echo_base']:.2f}")
            print(f"[{label}] upload {args.upload_mib} MiB: ours {med['up_ours'] / mb:.2f} MiB/s, "
                  f"{kernel} {med['up_base'] / mb:.2f} MiB/s, ratio {med['up_ours'] / med['up_base']:.2f}",
                  flush=True)
            if rtt == 0:
                print(f"[rtt +0 ms] first byte of a page: ours {med['ttfb_ours'] * 1000:.2f} ms, kernel path "
                      f"{med['ttfb_base'] * 1000:.2f} ms, difference {(med['ttfb_ours'] - med['ttfb_base']) * 1000:+.2f} ms")
                if args.idle:
                    r = run(lab.in_host([sys.executable, "-c", IDLE, str(rec["local_port"]), REMOTE_ADDR,
                                         str(ECHO_PORT), str(args.idle), str(worker.pid)]), timeout=600)
                    idle = json.loads(r.stdout)
                    per = (idle["after"] - idle["before"]) / args.idle
                    print(f"[rtt +0 ms] {args.idle} idle connections: {per / 1024:.1f} KiB resident each, "
                          f"{idle['answering']}/{args.idle} still answering")
            stop(worker)
            if relay:
                stop(relay)
                counts = relay.stdout.read().decode().split()
                if loss and len(counts) == 6:
                    # Both paths' datagrams: the worker's and the kernel client's.
                    print(f"[{label}] relay dropped {counts[2]} of {int(counts[1]) + int(counts[2])} datagrams "
                          f"towards the peer and {counts[5]} of {int(counts[4]) + int(counts[5])} back", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
