#!/usr/bin/env python3
"""A worker of a busy profile is stopped while a sibling is in the middle of
a flush of the profile's statistics file (the test holds the profile's lock
for longer than a flush of a week-old 50 MB file takes here, then rewrites
the file as the sibling would): the stopping worker waits, merges into the
file the sibling wrote, and its last counts all land. The file itself is
kept small so that sanitizer builds, many times slower at reading it, stay
within the bound too; bench_traffic_flush shows the bound against the
large file."""

import fcntl
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "proxy_server"))
sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import Results, Sandbox, connect, free_port, recv_all  # noqa: E402
import week_stats  # noqa: E402

PROFILE = "busy"
SIBLING_FLUSH = 0.8  # seconds: more than a re-read flush of a 50 MB week here (0.55 s)


def main():
    harness.BINARY = sys.argv[1]
    r = Results()
    box = Sandbox()
    try:
        stats_dir = os.path.join(box.cache, "traffic_stats")
        os.makedirs(stats_dir)
        stats_path = os.path.join(stats_dir, PROFILE + ".json")
        week = week_stats.build(PROFILE, 1_500_000)
        week_stats.write(stats_path, week)
        base_total = week["total_requests"]

        box.write_config("stopping", upstream=f"http://127.0.0.1:{free_port()}", profile_id=PROFILE)
        w = box.start_worker("stopping")
        port = harness.wait_until(lambda: box.read_config("stopping").get("local_url")
                                  and box.read_config("stopping")["local_port"], 5.0)
        r.check(port, "worker published a port")
        for _ in range(7):
            s = connect(port)
            s.sendall(b"CONNECT last.invalid:443 HTTP/1.1\r\n\r\n")
            recv_all(s, 5)
            s.close()

        # The sibling: takes the lock, rewrites the file (one more request
        # of its own) and lets go after a slow flush's time.
        lock = open(os.path.join(stats_dir, PROFILE + ".lock"), "a")
        fcntl.flock(lock, fcntl.LOCK_EX)

        def sibling():
            time.sleep(SIBLING_FLUSH)
            week["total_requests"] += 1
            tmp = stats_path + ".sibling"
            week_stats.write(tmp, week)
            os.replace(tmp, stats_path)
            fcntl.flock(lock, fcntl.LOCK_UN)
            lock.close()
        t = threading.Thread(target=sibling)
        t.start()
        time.sleep(0.05)
        os.kill(w.pid, signal.SIGTERM)
        try:
            code = w.wait(15)
        except Exception:
            code = None
        t.join()
        r.check(code is not None, "worker ended after SIGTERM")
        with open(stats_path) as f:
            final = json.load(f)
        r.eq(final["total_requests"], base_total + 1 + 7, "sibling's count and the stopped worker's counts")
        r.check("last.invalid" in final["domains"], "the stopped worker's domain landed")
        r.check("Failed to flush traffic stats" not in w.log(), "no flush failure logged")
        if r.failures:
            print(w.log()[-3000:], file=sys.stderr)
    finally:
        box.close()
    r.finish()


if __name__ == "__main__":
    main()
