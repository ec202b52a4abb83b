"""A worker under steady traffic across several periodic statistics flushes
(a 5 s ticker; with the whole-second rule a flush lands every second tick): every request is served, the statistics file parses
whenever it is looked at, and after SIGTERM it holds every request and every
tunnelled byte exactly once."""

import fcntl
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import Origin, Results, Sandbox, connect, recv_exact, recv_http_response  # noqa: E402

ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\n\r\n"
RUN_SECONDS = 22  # two periodic flushes that write, and a bit


def tunnel_round(port, origin_port, size):
    """One tunnel carrying one GET; returns (bytes sent, bytes received) as the
    worker should count them, or None if the tunnel failed."""
    s = connect(port)
    try:
        s.sendall(f"CONNECT 127.0.0.1:{origin_port} HTTP/1.1\r\n\r\n".encode())
        if recv_exact(s, len(ESTABLISHED)) != ESTABLISHED:
            return None
        request = f"GET /bytes/{size} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
        s.sendall(request)
        head, body = recv_http_response(s)
        if body != b"x" * size:
            return None
        # The origin closes after the response; wait for that so the worker
        # has counted both directions before the next round.
        s.settimeout(5)
        if s.recv(1) != b"":
            return None
        return len(request), len(head) + 4 + len(body)
    finally:
        s.close()


def plain_round(port, origin_port):
    s = connect(port)
    try:
        s.sendall(f"GET http://localhost:{origin_port}/hello HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
        head, body = recv_http_response(s)
        return head.startswith("HTTP/1.1 200") and body == b"hello from origin"
    finally:
        s.close()


def main():
    harness.BINARY = sys.argv[1]
    r = Results()
    box = Sandbox()
    origin = Origin()
    box.closers.append(origin.close)
    try:
        w = box.worker("steady", profile_id="steady")
        sent = received = tunnels = plains = 0
        failures = 0
        flush_times = set()
        unreadable = []
        stale_snapshots = []
        end = time.monotonic() + RUN_SECONDS
        size = 1000
        while time.monotonic() < end and failures == 0:
            try:
                counted = tunnel_round(w.port, origin.port, size)
            except OSError as e:
                counted = None
                print("tunnel error:", e, file=sys.stderr)
            if counted is None:
                failures += 1
                break
            sent += counted[0]
            received += counted[1]
            tunnels += 1
            try:
                ok = plain_round(w.port, origin.port)
            except OSError as e:
                ok = False
                print("plain request error:", e, file=sys.stderr)
            if not ok:
                failures += 1
                break
            plains += 1
            size = size * 7 % 300000 + 1
            path = os.path.join(box.cache, "traffic_stats", "steady.json")
            if os.path.exists(path):
                try:
                    with open(path) as f:
                        flushed_at = json.load(f)["last_flush_timestamp"]
                    if flushed_at not in flush_times and flush_times:
                        # A flush just moved the pending counts into the file:
                        # the snapshot, added to the file's totals by the
                        # application, must no longer show them.
                        time.sleep(0.2)
                        with open(os.path.join(box.cache, "traffic_stats", "steady.session.json")) as f:
                            taken_at = json.load(f)["timestamp"]
                        if taken_at < flushed_at:
                            stale_snapshots.append((taken_at, flushed_at))
                    flush_times.add(flushed_at)
                except (ValueError, KeyError) as e:
                    unreadable.append(str(e))
            time.sleep(0.25)

        r.eq(failures, 0, f"every request served while the statistics were flushed ({tunnels} tunnels)")
        r.eq(unreadable, [], "the statistics file parses whenever it is read")
        r.check(len(flush_times) >= 2, f"several periodic flushes happened ({len(flush_times)})")
        r.eq(stale_snapshots, [], "after each flush the snapshot is taken anew (snapshot second, flush second)")

        # Leave counts pending and published in the session snapshot, so that
        # the stop has something to flush that the snapshot still shows.
        snapshot_path = os.path.join(box.cache, "traffic_stats", "steady.session.json")

        def pending_requests():
            try:
                with open(snapshot_path) as f:
                    return json.load(f)["requests"]
            except (OSError, ValueError, KeyError):
                return 0

        for _ in range(3):
            if not plain_round(w.port, origin.port):
                failures += 1
                break
            plains += 1
            if harness.wait_until(lambda: pending_requests() > 0, 3.0):
                break
        r.check(pending_requests() > 0, "the snapshot shows counts not yet flushed before the stop")

        w.stop()
        stats = box.stats_file("steady") or {}
        r.eq(stats.get("total_requests"), tunnels + plains, "every request counted once")
        # The application shows the file's totals plus the snapshot's pending
        # counts: once the stop has flushed them, the snapshot must not show
        # them again.
        with open(snapshot_path) as f:
            snapshot = json.load(f)
        r.eq((snapshot["bytes_sent"], snapshot["bytes_received"], snapshot["requests"]), (0, 0, 0),
             "after the stop the snapshot holds no count the file already has")
        dom = stats.get("domains", {}).get("127.0.0.1", {})
        r.eq((dom.get("bytes_sent"), dom.get("bytes_received")), (sent, received),
             "every tunnelled byte counted once, both ways")

        # Stopped while another worker of the profile holds the lock for its
        # own flush (as when the application stops all of them at once): the
        # last flush waits its turn instead of dropping the counts. The test
        # takes the lock itself, exactly as a sibling's flush would.
        w2 = box.worker("second", profile_id="shared")
        r.check(plain_round(w2.port, origin.port), "second worker serves a request")
        lock_dir = os.path.join(box.cache, "traffic_stats")
        os.makedirs(lock_dir, exist_ok=True)
        with open(os.path.join(lock_dir, "shared.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            os.kill(w2.pid, signal.SIGTERM)
            time.sleep(0.05)
            fcntl.flock(lock, fcntl.LOCK_UN)
        w2.stop()
        r.eq((box.stats_file("shared") or {}).get("total_requests"), 1,
             "stopped while the lock was held: the request still reaches the file")
    finally:
        box.close()
    r.finish()


if __name__ == "__main__":
    main()
