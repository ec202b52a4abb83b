#!/usr/bin/env python3
"""kill -9 at random moments of 200 flushes of a week-old statistics file.

Workers of one profile (four at a time, as a busy profile has) each count a
few CONNECT requests for a name of their own, are asked to stop (SIGTERM
flushes what they counted) and are killed with SIGKILL at a random moment
of that flush. Between rounds the statistics file and the session snapshot
must always parse, and the file's history only ever grows. At the end each
worker's name is in the file at most once, carried by one flush (or two,
for a worker that lived past its first periodic flush), and the file's
request total is exactly the old total plus the requests of the
workers whose flush landed: nothing counted twice, nothing half-taken."""

import json
import os
import random
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "proxy_server"))
sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import RefusingPort, Sandbox, connect, recv_all, wait_until  # noqa: E402
import week_stats  # noqa: E402

FLUSHES = 200
AT_ONCE = 4
PROFILE = "crashing"
WEEK_BYTES = 8_000_000
TIME_BUDGET = 50  # seconds: fewer rounds rather than a slow CI run


def main():
    harness.BINARY = sys.argv[1]
    rng = random.Random(int(os.environ.get("CRASH_SEED", "1")))
    box = Sandbox()
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what, file=sys.stderr, flush=True)

    try:
        stats_dir = os.path.join(box.cache, "traffic_stats")
        os.makedirs(stats_dir)
        stats_path = os.path.join(stats_dir, PROFILE + ".json")
        snapshot_path = os.path.join(stats_dir, PROFILE + ".session.json")
        week_stats.write(stats_path, week_stats.build(PROFILE, WEEK_BYTES))
        with open(stats_path) as f:
            base = json.load(f)
        base_total = base["total_requests"]
        base_history = len(base["domain_access_history"])
        print(f"week file: {os.path.getsize(stats_path) / 1e6:.1f} MB", file=sys.stderr)

        # An upstream that refuses at once: every CONNECT is counted, then
        # closed, without any name lookup.
        refusing = RefusingPort()
        box.closers.append(refusing.close)
        dead_upstream = f"http://127.0.0.1:{refusing.port}"
        counted = {}  # name -> requests the worker answered
        # name -> the most flushes that may carry it: a worker that lives
        # past its first periodic flush (5 s, on a loaded machine) may
        # rightly carry its name in that one and in its stopping flush.
        flushes_allowed = {}
        rounds = 0
        started = time.monotonic()
        last_history = base_history
        while rounds * AT_ONCE < FLUSHES and time.monotonic() - started < TIME_BUDGET:
            workers = []
            born = time.monotonic()
            for i in range(AT_ONCE):
                wid = f"w{rounds}_{i}"
                box.write_config(wid, upstream=dead_upstream, profile_id=PROFILE)
                workers.append((wid, box.start_worker(wid)))
            for wid, w in workers:
                port = wait_until(lambda: box.read_config(wid).get("local_port")
                                  if box.read_config(wid).get("local_url") else None, 15.0)
                check(port, f"{wid} published no port")
                if not port:
                    print(w.log()[-2000:], file=sys.stderr)
                if not port:
                    continue
                name = f"{wid}.invalid"
                n = rng.randint(1, 5)
                answered = 0
                for _ in range(n):
                    s = connect(port)
                    s.sendall(f"CONNECT {name}:443 HTTP/1.1\r\n\r\n".encode())
                    # Counted before the upstream is dialled; the refusal
                    # then ends the connection without a reply.
                    data, closed = recv_all(s, 30)
                    s.close()
                    check(closed and data == b"", f"{name}: CONNECT not closed without a reply ({data[:40]!r})")
                    answered += closed and data == b""
                counted[name] = answered
            for wid, w in workers:
                os.kill(w.pid, signal.SIGTERM)
            # Random moments of the stopping flushes, which wait for each other's lock.
            for wid, w in workers:
                time.sleep(rng.uniform(0, 0.12))
                w.stop(signal.SIGKILL)
            lived = time.monotonic() - born
            for wid, _ in workers:
                flushes_allowed[f"{wid}.invalid"] = 2 if lived > 4.5 else 1
            rounds += 1

            with open(stats_path) as f:
                text = f.read()
            try:
                now = json.loads(text)
            except ValueError:
                check(False, f"round {rounds}: statistics file does not parse ({len(text)} bytes)")
                break
            history = len(now["domain_access_history"])
            check(history >= last_history, f"round {rounds}: history shrank from {last_history} to {history}")
            last_history = history
            if os.path.exists(snapshot_path):
                with open(snapshot_path) as f:
                    try:
                        json.load(f)
                    except ValueError:
                        check(False, f"round {rounds}: snapshot does not parse")

        with open(stats_path) as f:
            final = json.load(f)
        landed = [d for d in final["domains"] if d.endswith(".invalid")]
        for d in landed:
            carried = final["domains"][d]["request_count"]
            check(1 <= carried <= flushes_allowed[d], f"{d} carried by {carried} flushes")
            points = [p for p in final["domain_access_history"] if p["domain"] == d]
            check(len(points) == carried, f"{d} has {len(points)} history points, carried by {carried} flushes")
        want = base_total + sum(counted[d] for d in landed)
        check(final["total_requests"] == want,
              f"total_requests {final['total_requests']}, want {want} (old {base_total} + landed flushes)")
        check(len(final["domain_access_history"]) >= base_history, "history lost")
        leftovers = [n for n in os.listdir(stats_dir) if n.endswith(".tmp")]
        print(f"{rounds * AT_ONCE} flushes killed in {time.monotonic() - started:.1f} s; "
              f"{len(landed)} of {len(counted)} landed; temporary files left: {leftovers}", file=sys.stderr)
    finally:
        box.close()
    print(f"{len(failures)} failures", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
