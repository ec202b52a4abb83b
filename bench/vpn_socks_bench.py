#!/usr/bin/env python3
"""The VPN worker's SOCKS5 path against a kernel-stack client on the same
WireGuard peer, measured in the same run (root; network namespaces only).

Baseline: a second wireguard-go client whose TCP is the kernel's, talking
to the same wireguard-go server and origin. Figures: download speed of a
large file, time to the first byte of a small page, and echo throughput
both ways. Medians of the rounds; the ratio is ours / baseline for speeds
and baseline / ours for times (so 1.0 means as good as the kernel path).

    sudo python3 bench/vpn_socks_bench.py [--build build] [--rounds 3] [--size-mib 32]
"""

import argparse
import json
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "vpn_socks"))

from tunnel_lab import (ECHO_PORT, HTTP_PORT, REMOTE_ADDR, TunnelLab, lab_available, record, run,  # noqa: E402
                        write_json)

ECHO_TIMING = r"""
import json, os, socket, sys, threading, time
mode, port, remote, echo_port, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
if mode == "socks":
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(b"\x05\x01\x00\x05\x01\x00\x01" + socket.inet_aton(remote) + echo_port.to_bytes(2, "big"))
    head = b""
    while len(head) < 12:
        head += s.recv(12 - len(head))
else:
    s = socket.create_connection((remote, echo_port), timeout=60)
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


def curl(ns_cmd, args):
    r = run(ns_cmd + ["curl", "-sS", "-o", "/dev/null", "--max-time", "120", "-w",
                      "%{speed_download} %{time_starttransfer}"] + args, timeout=150)
    speed, ttfb = r.stdout.decode().split()
    return float(speed), float(ttfb)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size-mib", type=int, default=32)
    ap.add_argument("--echo-mib", type=int, default=4)
    args = ap.parse_args()
    why = lab_available()
    if why:
        print(f"skipped: {why}")
        return 0
    binary = os.path.join(args.build, "vespra-proxy")
    with TunnelLab(binary, big_size=args.size_mib * 1024 * 1024) as lab:
        wg = lab.write_wg("bench.conf")
        rec_path = os.path.join(lab.store, "vpn_worker_bench.json")
        write_json(rec_path, record("bench", wg))
        worker = lab.start_worker("bench", ["--port", "0"], "bench.log")
        rec = lab.wait_for_port(rec_path, worker, "bench.log")
        if rec is None:
            print("worker did not start:\n" + lab.log_text("bench.log"))
            return 1
        socks = ["--socks5", f"127.0.0.1:{rec['local_port']}"]
        kernel_ns = lab.add_kernel_client()
        in_kernel = ["ip", "netns", "exec", kernel_ns]
        url_big = f"http://{REMOTE_ADDR}:{HTTP_PORT}/big.bin"
        url_small = f"http://{REMOTE_ADDR}:{HTTP_PORT}/index.html"
        # Warm both paths (handshakes, caches).
        curl(lab.in_host([]), socks + [url_small])
        curl(in_kernel, [url_small])

        figures = {k: [] for k in ("dl_ours", "dl_base", "ttfb_ours", "ttfb_base", "echo_ours", "echo_base")}
        echo_size = args.echo_mib * 1024 * 1024
        for _ in range(args.rounds):
            figures["dl_ours"].append(curl(lab.in_host([]), socks + [url_big])[0])
            figures["dl_base"].append(curl(in_kernel, [url_big])[0])
            figures["ttfb_ours"].append(statistics.median(curl(lab.in_host([]), socks + [url_small])[1]
                                                          for _ in range(10)))
            figures["ttfb_base"].append(statistics.median(curl(in_kernel, [url_small])[1] for _ in range(10)))
            for mode, key, cmd in (("socks", "echo_ours", lab.in_host([])), ("direct", "echo_base", in_kernel)):
                r = run(cmd + [sys.executable, "-c", ECHO_TIMING, mode, str(rec["local_port"]), REMOTE_ADDR,
                               str(ECHO_PORT), str(echo_size)], timeout=300)
                out = json.loads(r.stdout)
                if not out["ok"]:
                    print(f"echo through {mode} lost bytes")
                    return 1
                figures[key].append(echo_size / out["seconds"])

    med = {k: statistics.median(v) for k, v in figures.items()}
    mb = 1024 * 1024
    print(f"download {args.size_mib} MiB: ours {med['dl_ours'] / mb:.1f} MiB/s, kernel path "
          f"{med['dl_base'] / mb:.1f} MiB/s, ratio {med['dl_ours'] / med['dl_base']:.2f}")
    print(f"first byte of a page: ours {med['ttfb_ours'] * 1000:.1f} ms, kernel path "
          f"{med['ttfb_base'] * 1000:.1f} ms, ratio {med['ttfb_base'] / med['ttfb_ours']:.2f}")
    print(f"echo {args.echo_mib} MiB both ways: ours {med['echo_ours'] / mb:.2f} MiB/s, kernel path "
          f"{med['echo_base'] / mb:.2f} MiB/s, ratio {med['echo_ours'] / med['echo_base']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
