#!/usr/bin/env python3
"""Soak benchmark: one proxy worker under a mixed load for a given time.

    python3 bench/soak.py [--duration 600] [--idle 2000] [--churn 50] [--plain 20] build/vespra-proxy

At once, for the whole run:
- `--idle` long-lived tunnels that stay silent until the end, then each
  carries one request (all must answer);
- a churn of short tunnels, `--churn` at a time: CONNECT, one GET, close;
- `--plain` keep-alive connections sending plain-HTTP GETs;
- one bulk tunnel downloading back to back, replaced by a fresh one every 30 s;
- clients that reset their tunnel in the middle of a download.

Every 10 s it samples the worker's resident memory, open descriptors and
threads. After the final stop (SIGTERM, which flushes) it compares the
statistics file with what the clients counted: the request total exactly,
and the bytes of every domain whose tunnels and requests all completed to
the byte (the resetting clients have a domain of their own, whose bytes
depend on where the reset fell). It passes only if, after the warm-up,
memory and descriptors grow by at most 5%, every tunnel that should answer
answered, and the counts match. The origin is an asyncio server in this
process on several loopback addresses, one per kind of traffic, so that
each kind has a domain of its own. Not run by ctest."""

import argparse
import asyncio
import json
import os
import random
import resource
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "proxy_server"))
import harness  # noqa: E402

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
PROFILE = "soak"
# One loopback address per kind of traffic: the statistics name the domain.
HOSTS = {"idle": "127.0.0.2", "churn": "127.0.0.3", "plain": "127.0.0.4", "bulk": "127.0.0.5", "reset": "127.0.0.6"}
BULK_BODY = 4 * 1024 * 1024
RESET_BODY = 16 * 1024 * 1024


class Counts:
    def __init__(self):
        self.requests = {k: 0 for k in HOSTS}      # as the worker should count them
        self.sent = {k: 0 for k in HOSTS}          # client -> origin bytes (tunnels: payload; plain: body)
        self.received = {k: 0 for k in HOSTS}      # origin -> client bytes
        self.failures = {k: 0 for k in HOSTS}
        self.failure_notes = []

    def fail(self, kind, what):
        self.failures[kind] += 1
        if len(self.failure_notes) < 20:
            self.failure_notes.append(f"{kind}: {what}")


# ---- origin ---------------------------------------------------------------------

async def origin_conn(reader, writer):
    """GET /bytes/N answers N bytes; keep-alive unless the request says close."""
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            path = line.split(" ")[1]
            if "://" in path:
                path = "/" + path.split("://", 1)[1].split("/", 1)[1]
            n = int(path.rsplit("/", 1)[1]) if path.startswith("/bytes/") else 5
            close = b"connection: close" in head.lower()
            extra = "Connection: close\r\n" if close else ""
            writer.write(f"HTTP/1.1 200 OK\r\nContent-Length: {n}\r\n{extra}\r\n".encode())
            chunk = b"x" * 65536
            left = n
            while left > 0:
                writer.write(chunk[:min(left, len(chunk))])
                left -= min(left, len(chunk))
                await writer.drain()
            await writer.drain()
            if close:
                break
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError, ValueError, IndexError):
        pass
    finally:
        writer.close()


# ---- clients --------------------------------------------------------------------

async def open_tunnel(port, host, origin_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"CONNECT {host}:{origin_port} HTTP/1.1\r\nHost: {host}:{origin_port}\r\n\r\n".encode())
    got = await asyncio.wait_for(reader.readexactly(len(ESTABLISHED)), 10)
    if got != ESTABLISHED:
        writer.close()
        raise ConnectionError(f"CONNECT answered {got[:30]!r}")
    return reader, writer


async def get(reader, writer, path, host, close=False):
    """One GET on an open connection; returns (request bytes, response bytes)."""
    extra = "Connection: close\r\n" if close else ""
    req = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n{extra}\r\n".encode()
    writer.write(req)
    await writer.drain()
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    body = 0
    while body < length:
        chunk = await asyncio.wait_for(reader.read(min(1 << 20, length - body)), 30)
        if not chunk:
            raise ConnectionError("body cut short")
        body += len(chunk)
    return len(req), len(head) + body, length


async def idle_tunnels(port, oport, count, counts, stop_event, opened):
    host = HOSTS["idle"]
    conns = []
    for i in range(count):
        try:
            conns.append(await open_tunnel(port, host, oport))
            counts.requests["idle"] += 1
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            counts.fail("idle", f"open {i}: {e!r}")
        if i % 200 == 199:
            await asyncio.sleep(0.05)
    opened.set()
    await stop_event.wait()
    # Each idle tunnel answers one last request, then closes.
    async def finish(r, w):
        try:
            s, rcv, _ = await get(r, w, "/bytes/100", host, close=True)
            counts.sent["idle"] += s
            counts.received["idle"] += rcv
            await asyncio.wait_for(r.read(), 10)  # origin closes after the response
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
            counts.fail("idle", f"last request: {e!r}")
        finally:
            w.close()
    for i in range(0, len(conns), 200):
        await asyncio.gather(*(finish(r, w) for r, w in conns[i:i + 200]))


async def churn(port, oport, counts, deadline):
    host = HOSTS["churn"]
    rng = random.Random()
    while time.monotonic() < deadline:
        try:
            r, w = await open_tunnel(port, host, oport)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
            counts.fail("churn", repr(e))
            await asyncio.sleep(0.1)
            continue
        counts.requests["churn"] += 1
        try:
            s, rcv, _ = await get(r, w, f"/bytes/{rng.randrange(0, 20000)}", host, close=True)
            counts.sent["churn"] += s
            counts.received["churn"] += rcv
            await asyncio.wait_for(r.read(), 10)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
            counts.fail("churn", repr(e))
        finally:
            w.close()


async def plain(port, oport, counts, deadline):
    host = HOSTS["plain"]
    rng = random.Random()
    r = w = None
    while time.monotonic() < deadline:
        try:
            if w is None:
                r, w = await asyncio.open_connection("127.0.0.1", port)
            n = rng.randrange(0, 50000)
            _, _, body = await get(r, w, f"http://{host}:{oport}/bytes/{n}", host)
            counts.requests["plain"] += 1
            counts.received["plain"] += body  # plain requests count body bytes
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
            counts.fail("plain", repr(e))
            if w:
                w.close()
            r = w = None
            await asyncio.sleep(0.1)
    if w:
        w.close()


async def bulk(port, oport, counts, deadline):
    host = HOSTS["bulk"]
    while time.monotonic() < deadline:
        try:
            r, w = await open_tunnel(port, host, oport)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
            counts.fail("bulk", repr(e))
            await asyncio.sleep(1)
            continue
        counts.requests["bulk"] += 1
        restart = min(deadline, time.monotonic() + 30)
        try:
            while time.monotonic() < restart:
                s, rcv, _ = await get(r, w, f"/bytes/{BULK_BODY}", host)
                counts.sent["bulk"] += s
                counts.received["bulk"] += rcv
            s, rcv, _ = await get(r, w, "/bytes/1", host, close=True)
            counts.sent["bulk"] += s
            counts.received["bulk"] += rcv
            await asyncio.wait_for(r.read(), 10)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
            counts.fail("bulk", repr(e))
        finally:
            w.close()


async def resetting(port, oport, counts, deadline):
    host = HOSTS["reset"]
    rng = random.Random()
    while time.monotonic() < deadline:
        await asyncio.sleep(rng.uniform(0.2, 0.6))
        try:
            r, w = await open_tunnel(port, host, oport)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
            counts.fail("reset", repr(e))
            continue
        counts.requests["reset"] += 1
        try:
            w.write(f"GET /bytes/{RESET_BODY} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            want = rng.randrange(1, 4 * 1024 * 1024)
            got = 0
            while got < want:
                chunk = await asyncio.wait_for(r.read(65536), 10)
                if not chunk:
                    break
                got += len(chunk)
        except (OSError, asyncio.TimeoutError) as e:
            counts.fail("reset", repr(e))
        sock = w.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        w.transport.abort()


# ---- sampling -------------------------------------------------------------------

def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    rss_kb = int(status["VmRSS"].split()[0])
    threads = int(status["Threads"])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss_kb, fds, threads


async def sampler(pid, samples, deadline, started):
    while time.monotonic() < deadline:
        rss, fds, threads = sample(pid)
        samples.append((time.monotonic() - started, rss, fds, threads))
        print(f"  t={samples[-1][0]:6.0f} s  rss {rss / 1024:7.1f} MiB  fds {fds:5d}  threads {threads:3d}", flush=True)
        await asyncio.sleep(10)


# ---- run ------------------------------------------------------------------------

async def run(args, box):
    servers = []
    for host in set(HOSTS.values()):
        servers.append(await asyncio.start_server(origin_conn, host, 0 if not servers else oport, backlog=4096))
        if len(servers) == 1:
            oport = servers[0].sockets[0].getsockname()[1]

    box.write_config("soak", profile_id=PROFILE)
    worker = box.start_worker("soak")
    port = harness.wait_until(lambda: box.read_config("soak").get("local_url") and box.read_config("soak")["local_port"], 10)
    if not port:
        raise SystemExit("worker did not start:\n" + worker.log())

    counts = Counts()
    started = time.monotonic()
    deadline = started + args.duration
    stop_idle = asyncio.Event()
    opened = asyncio.Event()
    samples = []
    idle_task = asyncio.create_task(idle_tunnels(port, oport, args.idle, counts, stop_idle, opened))
    await opened.wait()
    print(f"{counts.requests['idle']} idle tunnels open after {time.monotonic() - started:.1f} s", flush=True)
    tasks = [asyncio.create_task(churn(port, oport, counts, deadline)) for _ in range(args.churn)]
    tasks += [asyncio.create_task(plain(port, oport, counts, deadline)) for _ in range(args.plain)]
    tasks += [asyncio.create_task(bulk(port, oport, counts, deadline))]
    tasks += [asyncio.create_task(resetting(port, oport, counts, deadline)) for _ in range(2)]
    tasks += [asyncio.create_task(sampler(worker.pid, samples, deadline, started))]
    await asyncio.gather(*tasks)
    stop_idle.set()
    await idle_task
    final_sample = sample(worker.pid)

    # The final stop flushes whatever is pending.
    worker.proc.send_signal(signal.SIGTERM)
    code = worker.proc.wait(timeout=30)
    for s in servers:
        s.close()
    return counts, samples, final_sample, code, worker


def growth(samples, index, warm_up):
    after = [s for s in samples if s[0] >= warm_up]
    if len(after) < 2:
        return None, None, None
    first, last = after[0][index], after[-1][index]
    return first, last, (last - first) / first if first else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--duration", type=float, default=600)
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--churn", type=int, default=50)
    ap.add_argument("--plain", type=int, default=20)
    ap.add_argument("--warm-up", type=float, default=None, help="seconds before growth is measured (default: a fifth)")
    args = ap.parse_args()
    harness.BINARY = os.path.abspath(args.binary)
    warm_up = args.warm_up if args.warm_up is not None else args.duration / 5
    need = 4 * args.idle + 4 * (args.churn + args.plain) + 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(need, soft), hard), hard))

    box = harness.Sandbox()
    try:
        counts, samples, final_sample, code, worker = asyncio.run(run(args, box))
        stats = box.stats_file(PROFILE) or {}
        snapshot_path = os.path.join(box.cache, "traffic_stats", PROFILE + ".session.json")
        snapshot = json.load(open(snapshot_path)) if os.path.exists(snapshot_path) else {}
        log = worker.log()
    finally:
        box.close()

    ok = True
    print(f"\nworker exit status after SIGTERM: {code}")
    print(f"final sample: rss {final_sample[0] / 1024:.1f} MiB, fds {final_sample[1]}, threads {final_sample[2]}")
    for name, index in (("resident memory", 1), ("descriptors", 2), ("threads", 3)):
        first, last, g = growth(samples, index, warm_up)
        if g is None:
            print(f"{name}: too few samples after the warm-up ({warm_up:.0f} s)")
            continue
        limit = "" if index == 3 else "  (limit 5%)"
        print(f"{name}: {first} -> {last} after warm-up, growth {g * 100:+.1f}%{limit}")
        if index != 3 and g > 0.05:
            ok = False

    print("\nclients counted (requests, bytes sent, bytes received, failures):")
    for kind in HOSTS:
        print(f"  {kind:6s} {HOSTS[kind]:10s} {counts.requests[kind]:8d} {counts.sent[kind]:14d} {counts.received[kind]:14d}"
              f" {counts.failures[kind]:6d}")
    for note in counts.failure_notes:
        print("   ", note)
    # Resets are expected to cut their own downloads, never anything else.
    if any(counts.failures[k] for k in HOSTS if k != "reset"):
        ok = False

    domains = stats.get("domains", {})
    want_requests = sum(counts.requests.values())
    print(f"\nstatistics file: total_requests {stats.get('total_requests')} (clients: {want_requests}), "
          f"total bytes sent {stats.get('total_bytes_sent')}, received {stats.get('total_bytes_received')}")
    print(f"snapshot after the stop: {snapshot}")
    if stats.get("total_requests") != want_requests:
        ok = False
    for kind in ("idle", "churn", "plain", "bulk"):
        d = domains.get(HOSTS[kind], {})
        got = (d.get("bytes_sent"), d.get("bytes_received"))
        want = (counts.sent[kind], counts.received[kind])
        match = got == want
        print(f"  domain {HOSTS[kind]:10s} ({kind}): file {got}, clients {want}  {'ok' if match else 'MISMATCH'}")
        ok = ok and match
    if "PANIC" in log:
        print("the worker logged a PANIC")
        ok = False
    print("\nPASS" if ok else "\nFAIL")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
