#!/usr/bin/env python3
"""Proxy worker benchmarks. Starts nginx serving files from tmpfs, a direct
proxy worker and, for reference, tinyproxy and the smallest CONNECT relays
we can write (bench/reference_relay.cpp: the floor any relay pays on this
machine); prints each figure with its ratio to the direct path measured in
the same run (medians of the rounds; the paths take turns within a round).

    python3 bench/proxy_bench.py [--build build] [--rounds 5] [--only bulk,setup,wrk,idle,tls,plain]

`plain` fetches the 1 GiB file as a plain-HTTP request (no tunnel) through a
fresh direct worker, a worker behind microsocks (SOCKS5) and one behind
ss-server (Shadowsocks): peak resident memory above idle, the first byte
against the origin's own, and throughput against a CONNECT tunnel of the
same worker. `wrk` also runs haproxy (Debian's, a forward proxy for
absolute-form requests) in the same run.

`tls` compares CONNECT bulk through an HTTPS upstream (socat terminating
TLS in front of tinyproxy) with the same download through that tinyproxy as
a plain HTTP upstream.
"""

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


class Bench:
    def __init__(self, args):
        self.args = args
        self.binary = os.path.join(args.build, "vespra-proxy")
        self.load = os.path.join(args.build, "bench", "proxy_load")
        self.work = tempfile.mkdtemp(prefix="vespra-bench-")
        self.www = tempfile.mkdtemp(prefix="vespra-bench-www-", dir="/dev/shm")
        os.chmod(self.www, 0o755)
        self.procs = []

    def start(self, argv, env=None):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(self.work, os.path.basename(argv[0]) + ".log"), "ab"), env=env)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is not None and p.returncode != 0:
                log = os.path.join(self.work, os.path.basename(p.args[0]) + ".log")
                with open(log, errors="replace") as f:
                    tail = f.read()[-4000:]
                print(f"{p.args[0]} (pid {p.pid}) ended early with status {p.returncode}:\n{tail}", file=sys.stderr)
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.www, ignore_errors=True)

    def files(self):
        block = bytes(range(256)) * 4096  # 1 MiB
        with open(os.path.join(self.www, "big"), "wb") as f:
            for _ in range(1024):
                f.write(block)
        with open(os.path.join(self.www, "mid"), "wb") as f:
            for _ in range(256):
                f.write(block)
        with open(os.path.join(self.www, "1k"), "wb") as f:
            f.write(b"k" * 1024)
        for name in ("big", "mid", "1k"):
            os.chmod(os.path.join(self.www, name), 0o644)

    def nginx(self):
        port = free_port()
        prefix = os.path.join(self.work, "nginx") + "/"
        os.makedirs(prefix)
        conf = os.path.join(prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1; pid nginx.pid; error_log stderr error; worker_rlimit_nofile 60000;
events {{ worker_connections 30000; }}
http {{ access_log off; sendfile on; tcp_nopush on; keepalive_timeout 600s; keepalive_requests 10000000;
  client_body_temp_path tmp_body; proxy_temp_path tmp_proxy; fastcgi_temp_path tmp_fcgi;
  uwsgi_temp_path tmp_uwsgi; scgi_temp_path tmp_scgi;
  server {{ listen 127.0.0.1:{port} backlog=4096; root {self.www}; }} }}
""")
        self.start(["nginx", "-p", prefix, "-c", conf, "-g", "daemon off;"])
        wait_port(port)
        return port

    def worker(self, proxy_id="bench", upstream="DIRECT", env_extra=None):
        cache = os.path.join(self.work, "cache")
        os.makedirs(os.path.join(cache, "proxy_workers"), exist_ok=True)
        record = {"id": proxy_id, "upstream_url": upstream, "local_port": None, "ignore_proxy_certificate": None,
                  "local_url": None, "pid": None, "profile_id": "bench", "bypass_rules": [], "blocklist_file": None}
        path = os.path.join(cache, "proxy_workers", proxy_id + ".json")
        with open(path, "w") as f:
            json.dump(record, f)
        env = dict(os.environ, VESPRABROWSER_CACHE_DIR=cache, SPDLOG_LEVEL="warn", **(env_extra or {}))
        p = self.start([self.binary, "proxy-worker", "start", "--id", proxy_id], env=env)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            with open(path) as f:
                port = json.load(f).get("local_port")
            if port:
                wait_port(port)
                return p, port
            time.sleep(0.05)
        raise RuntimeError("worker did not start")

    def reference_relay(self, mode):
        port = free_port()
        self.start([os.path.join(self.args.build, "bench", "reference_relay"), mode, str(port)])
        wait_port(port)
        return port

    def tls_front(self, backend):
        """socat terminating TLS in front of `backend`, with a self-signed
        certificate for localhost; returns (port, certificate file)."""
        cert, key = os.path.join(self.work, "front.pem"), os.path.join(self.work, "front.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days", "2",
                        "-addext", "subjectAltName=DNS:localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        port = free_port()
        # Blocks of 64 KiB: whole TLS records (socat reads 8 KiB by default).
        listen = f"OPENSSL-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,cert={cert},key={key},verify=0"
        self.start(["socat", "-b", "65536", listen, f"TCP:127.0.0.1:{backend}"])
        wait_port(port)
        return port, cert

    def tcp_front(self, backend):
        """The same socat relay as `tls_front` without TLS: the plain baseline
        that has the extra hop too, so that the ratio shows what TLS costs."""
        port = free_port()
        self.start(["socat", "-b", "65536", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", f"TCP:127.0.0.1:{backend}"])
        wait_port(port)
        return port

    def tinyproxy(self):
        port = free_port()
        conf = os.path.join(self.work, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 12000\nAllow 127.0.0.1\n"
                    f"DisableViaHeader Yes\nLogLevel Critical\n")
        self.start(["tinyproxy", "-d", "-c", conf])
        wait_port(port)
        return port

    def haproxy(self):
        """haproxy as a forward proxy for absolute-form requests to IP literals."""
        port = free_port()
        conf = os.path.join(self.work, "haproxy.cfg")
        with open(conf, "w") as f:
            f.write(f"""global
  maxconn 4000
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  option http-keep-alive
frontend fwd
  bind 127.0.0.1:{port}
  default_backend origins
backend origins
  http-request set-dst url_ip
  http-request set-dst-port url_port
  server any 0.0.0.0:0
""")
        self.haproxy_proc = self.start(["haproxy", "-db", "-f", conf])
        wait_port(port)
        return port

    def microsocks(self):
        port = free_port()
        self.start(["microsocks", "-i", "127.0.0.1", "-p", str(port)])
        wait_port(port)
        return port

    def ss_server(self):
        port = free_port()
        self.start(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", "benchpass", "-m", "aes-128-gcm", "-t", "60"])
        wait_port(port)
        return port


def medians(rounds, fns):
    """Runs each function once per round, in turn, and returns their medians."""
    values = [[] for _ in fns]
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            values[i].append(fn())
    return [statistics.median(v) for v in values]


def curl_speed(url, proxy=None, tunnel=True):
    return curl_times(url, proxy, tunnel)[0]


def curl_times(url, proxy=None, tunnel=True):
    """(bytes per second, seconds to the first byte) of one download."""
    argv = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{time_starttransfer}", "--max-time", "120",
            "--noproxy", ""]
    if proxy:
        argv += (["-p"] if tunnel else []) + ["-x", f"http://127.0.0.1:{proxy}"]
    r = subprocess.run(argv + [url], capture_output=True, text=True, env={"PATH": os.environ["PATH"]})
    speed, first = (r.stdout or "0 0").split()
    return float(speed), float(first)


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def load_setup(b, proxy, origin, count, concurrency):
    r = subprocess.run([b.load, "setup", str(proxy), str(origin), "/1k", str(count), str(concurrency)],
                       capture_output=True, text=True, timeout=600)
    rate, failed = r.stdout.split()
    if int(failed):
        print(f"  ({failed} failed)", file=sys.stderr)
    return float(rate)


def wrk_run(b, target_port, absolute_url=None, seconds=3, connections=50, close=False):
    """One wrk run: {"rate": requests/s, "requests": count, "p50": median latency in microseconds}."""
    threads = min(2, connections)
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if close:
        argv += ["-H", "Connection: close"]
    if absolute_url:
        # The Host header must name the URL's authority: a proxy may refuse a
        # request whose two disagree (haproxy answers 400).
        authority = absolute_url.split("/")[2]
        script = os.path.join(b.work, "abs.lua")
        with open(script, "w") as f:
            f.write("local head = nil\n"
                    "request = function()\n"
                    "  if not head then\n"
                    "    head = {}\n"
                    "    for k, v in pairs(wrk.headers) do head[k] = v end\n"
                    f'    head["Host"] = "{authority}"\n'
                    "  end\n"
                    f'  return wrk.format("GET", "{absolute_url}", head)\n'
                    "end\n")
        argv += ["-s", script]
    argv.append(f"http://127.0.0.1:{target_port}/1k")
    r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    out = {"rate": 0.0, "requests": 0, "p50": 0.0}
    # A rate of error answers measures nothing: such a run counts as none.
    if "Non-2xx or 3xx responses" in r.stdout or "Socket errors" in r.stdout:
        bad = [line.strip() for line in r.stdout.splitlines() if "Non-2xx" in line or "Socket errors" in line]
        print(f"  (wrk through port {target_port}: {'; '.join(bad)})", file=sys.stderr)
        if "Non-2xx" in r.stdout:
            raise RuntimeError(f"wrk through port {target_port} got error answers; the run measures nothing")
    units = {"us": 1.0, "ms": 1000.0, "s": 1e6}
    for line in r.stdout.splitlines():
        words = line.split()
        if line.startswith("Requests/sec:"):
            out["rate"] = float(words[1])
        elif len(words) > 2 and words[1] == "requests" and words[2] == "in":
            out["requests"] = int(words[0])
        elif words[:1] == ["50%"]:
            value = words[1]
            for unit in ("us", "ms", "s"):
                if value.endswith(unit):
                    out["p50"] = float(value[:-len(unit)]) * units[unit]
                    break
    return out


def wrk_rate(b, target_port, absolute_url=None, seconds=3):
    return wrk_run(b, target_port, absolute_url, seconds)["rate"]


def wrk_rate_close(b, target_port, absolute_url):
    return wrk_run(b, target_port, absolute_url, close=True)["rate"]


def cpu_split(pid):
    """(user, system) CPU seconds a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def machine_busy_seconds():
    """CPU seconds all cores have spent on anything but waiting, so far."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    # user nice system idle iowait irq softirq (then steal: another guest's)
    return (sum(fields[:7]) - fields[3] - fields[4]) / os.sysconf("SC_CLK_TCK")


def report(name, direct, ours, ref, unit, target, floor=None):
    line = f"{name:<34} direct {direct:>10.1f} {unit}  worker {ours:>10.1f} ({ours / direct:4.2f}x)"
    if ref is not None:
        line += f"  tinyproxy {ref:>10.1f} ({ref / direct:4.2f}x)"
    if floor is not None:
        line += f"  reference relay {floor:>10.1f} ({floor / direct:4.2f}x)"
    line += f"  target >= {target}"
    print(line, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", default="bulk,setup,wrk,idle,tls,plain")
    args = ap.parse_args()
    only = set(args.only.split(","))

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))

    b = Bench(args)
    try:
        b.files()
        origin = b.nginx()
        worker, wport = b.worker()
        ref = b.tinyproxy()
        events_relay = b.reference_relay("events")
        splice_relay = b.reference_relay("threads")
        big = f"http://127.0.0.1:{origin}/big"
        print(f"medians of {args.rounds} rounds; ratios to the direct path of this run", flush=True)

        if "bulk" in only:
            d, o, t, f = medians(args.rounds, [lambda: curl_speed(big), lambda: curl_speed(big, wport),
                                                lambda: curl_speed(big, ref), lambda: curl_speed(big, splice_relay)])
            mib = 1024 * 1024
            report("CONNECT bulk 1 GiB (MiB/s)", d / mib, o / mib, t / mib, "", 0.85, f / mib)

        if "setup" in only:
            for conc, target in ((1, 0.55), (50, 0.5)):
                d, o, t, f = medians(args.rounds, [lambda p=p: load_setup(b, p, origin, 2000, conc)
                                                    for p in (0, wport, ref, events_relay)])
                report(f"tunnel setup x2000, {conc} at once (/s)", d, o, t, "", target, f)

        if "wrk" in only:
            url = f"http://127.0.0.1:{origin}/1k"
            d, o, t = medians(args.rounds, [lambda: wrk_rate(b, origin), lambda: wrk_rate(b, wport, url),
                                            lambda: wrk_rate(b, ref, url)])
            report("plain HTTP 1 KiB, wrk c50 (req/s)", d, o, t, "", 0.2)
            hp = b.haproxy()
            d, o, h = medians(args.rounds, [lambda: wrk_rate(b, origin), lambda: wrk_rate(b, wport, url),
                                            lambda: wrk_rate(b, hp, url)])
            print(f"{'plain HTTP 1 KiB, wrk c50 (req/s)':<34} direct {d:>10.1f}  worker {o:>10.1f} ({o / d:4.2f}x)  "
                  f"haproxy {h:>10.1f} ({h / d:4.2f}x)  worker/haproxy {o / h:4.2f}  target >= 1.2", flush=True)
            # A new browser connection per request.
            d, o, h = medians(args.rounds, [lambda: wrk_rate_close(b, origin, None), lambda: wrk_rate_close(b, wport, url),
                                            lambda: wrk_rate_close(b, hp, url)])
            print(f"{'  same, Connection: close':<34} direct {d:>10.1f}  worker {o:>10.1f} ({o / d:4.2f}x)  "
                  f"haproxy {h:>10.1f} ({h / d:4.2f}x)  worker/haproxy {o / h:4.2f}  target >= 1.0", flush=True)
            # Sequential keep-alive requests on one connection: the latency each
            # adds. Rounds of it spread by more than the two proxies differ, so
            # it takes at least seven (a few seconds each).
            p50_rounds = max(args.rounds, 7)
            d, o, h = medians(p50_rounds, [lambda: wrk_run(b, origin, None, 3, 1)["p50"],
                                            lambda: wrk_run(b, wport, url, 3, 1)["p50"],
                                            lambda: wrk_run(b, hp, url, 3, 1)["p50"]])
            print(f"{'  one connection, latency p50 (us)':<34} direct {d:>10.1f}  worker {o:>10.1f}  haproxy {h:>10.1f}  "
                  f"worker/haproxy {o / h:4.2f}  target <= 1.0  (medians of {p50_rounds})", flush=True)
            # CPU per request under the c50 load, the worker's and haproxy's,
            # and the whole machine's (wrk, nginx, the proxy and the kernel's
            # loopback work together).
            per = {name: {"user": [], "sys": [], "machine": []} for name in ("worker", "haproxy")}
            for _ in range(args.rounds):
                for name, port, pid in (("worker", wport, worker.pid), ("haproxy", hp, b.haproxy_proc.pid)):
                    before, busy_before = cpu_split(pid), machine_busy_seconds()
                    run = wrk_run(b, port, url)
                    after, busy_after = cpu_split(pid), machine_busy_seconds()
                    n = max(run["requests"], 1) / 1e6
                    per[name]["user"].append((after[0] - before[0]) / n)
                    per[name]["sys"].append((after[1] - before[1]) / n)
                    per[name]["machine"].append((busy_after - busy_before) / n)
            m = {name: {k: statistics.median(v) for k, v in d.items()} for name, d in per.items()}
            w, h = m["worker"], m["haproxy"]
            print(f"{'  CPU per request, c50 (us)':<34} worker {w['user'] + w['sys']:10.1f}  "
                  f"haproxy {h['user'] + h['sys']:10.1f}  worker/haproxy {(w['user'] + w['sys']) / (h['user'] + h['sys']):4.2f}"
                  f"  (user {w['user']:.1f} / {h['user']:.1f}, system {w['sys']:.1f} / {h['sys']:.1f})", flush=True)
            # The machine is saturated at c50, so its rate is its cores over
            # the machine's CPU per request. A proxy that did haproxy's kernel
            # work and none of its own in user space would save haproxy's user
            # time and no more: the ratio any proxy can reach on this machine.
            ceiling = h["machine"] / max(h["machine"] - h["user"], 1e-9)
            print(f"{'  machine CPU per request, c50 (us)':<34} worker run {w['machine']:6.1f}  haproxy run {h['machine']:6.1f}"
                  f"  (a proxy with haproxy's kernel work and no user time: at most {ceiling:4.2f}x haproxy)", flush=True)

        if "plain" in only:
            mib = 1024 * 1024
            ms, ss = b.microsocks(), b.ss_server()
            for name, upstream in (("direct", "DIRECT"), ("socks5", f"socks5://127.0.0.1:{ms}"),
                                   ("shadowsocks", f"ss://aes-128-gcm:benchpass@127.0.0.1:{ss}")):
                # A fresh worker: its peak is what this download made it hold.
                fresh, fport = b.worker("plain-" + name, upstream)
                time.sleep(0.5)
                idle = memory_kib(fresh.pid, "VmRSS")
                speed, first = curl_times(big, fport, tunnel=False)
                peak = memory_kib(fresh.pid, "VmHWM")
                line = (f"plain 1 GiB via {name:<11} {speed / mib:8.1f} MiB/s  first byte {first * 1000:6.1f} ms  "
                        f"peak RSS {peak / 1024:6.1f} MiB, {(peak - idle) / 1024:5.1f} MiB above idle (target <= 32)")
                if name == "direct":
                    rounds = [[], [], [], []]
                    for _ in range(args.rounds):
                        for i, fn in enumerate((lambda: curl_times(big), lambda: curl_times(big, fport, False),
                                                lambda: curl_times(big, fport, True))):
                            rounds[i].append(fn())
                    origin_first = statistics.median(t[1] for t in rounds[0])
                    plain_speed = statistics.median(t[0] for t in rounds[1])
                    plain_first = statistics.median(t[1] for t in rounds[1])
                    tunnel_speed = statistics.median(t[0] for t in rounds[2])
                    line += (f"\n  medians of {args.rounds}: plain {plain_speed / mib:.1f} MiB/s vs CONNECT tunnel "
                             f"{tunnel_speed / mib:.1f} MiB/s ({plain_speed / tunnel_speed:4.2f}x, target >= 0.8); "
                             f"first byte {plain_first * 1000:.1f} ms vs origin {origin_first * 1000:.1f} ms "
                             f"(+{(plain_first - origin_first) * 1000:.1f} ms, target <= 50)")
                print(line, flush=True)
                fresh.send_signal(signal.SIGTERM)
                fresh.wait(10)
                b.procs.remove(fresh)

        if "tls" in only:
            front, cert = b.tls_front(ref)
            plain_front = b.tcp_front(ref)
            _, plain_up = b.worker("via-http", f"http://127.0.0.1:{ref}")
            _, relayed_up = b.worker("via-http-relayed", f"http://127.0.0.1:{plain_front}")
            _, tls_up = b.worker("via-https", f"https://localhost:{front}", {"SSL_CERT_FILE": cert})
            mid = f"http://127.0.0.1:{origin}/mid"
            p, r, t = medians(args.rounds, [lambda: curl_speed(mid, plain_up), lambda: curl_speed(mid, relayed_up),
                                            lambda: curl_speed(mid, tls_up)])
            mib = 1024 * 1024
            print(f"{'CONNECT bulk 256 MiB via upstream':<34} http upstream {p / mib:>8.1f} MiB/s  "
                  f"https upstream {t / mib:>8.1f} MiB/s ({t / p:4.2f}x)  target >= 0.8", flush=True)
            # The https upstream is socat in front of tinyproxy: one more relay
            # than the line above. Through the same socat without TLS:
            print(f"{'  same, both through socat':<34} http upstream {r / mib:>8.1f} MiB/s  "
                  f"https upstream {t / mib:>8.1f} MiB/s ({t / r:4.2f}x)  (TLS alone)", flush=True)

        if "idle" in only:
            for n in (1000, 5000, 9900):
                # A fresh worker for each count, so that no earlier run's heap is reused.
                fresh, fport = b.worker(f"idle{n}")
                r = subprocess.run([b.load, "idle", str(fport), str(origin), "/1k", str(n), str(fresh.pid)],
                                   capture_output=True, text=True, timeout=600)
                per, held, answering, before, after = r.stdout.split()
                print(f"idle tunnels {n:>5}: {float(per):6.2f} KiB RSS per tunnel (held {held}, answering {answering}, "
                      f"RSS {before} -> {after} KiB)  target <= 12", flush=True)
                fresh.send_signal(signal.SIGTERM)
                fresh.wait(10)
                b.procs.remove(fresh)
                time.sleep(1)
    finally:
        b.close()


if __name__ == "__main__":
    main()
