"""Start-up of `proxy-worker start` against the real binary: the
configuration wait, the bind retries and their messages, the write-back of
port and URL, a configuration deleted during start-up, and the statistics
flush on SIGTERM."""

import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import Results, Sandbox, wait_until  # noqa: E402


def hold_port(port, seconds):
    """Keeps a listener on the port for `seconds` (0: until closed by the caller)."""
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen(1)
    if seconds:
        threading.Timer(seconds, s.close).start()
    return s


def main():
    harness.BINARY = sys.argv[1]
    r = Results()
    box = Sandbox()
    try:
        # Configuration written 300 ms after the start is found on a later look;
        # the bound port and URL are written back, other fields (pid) kept.
        w = box.start_worker("late")
        time.sleep(0.3)
        box.write_config("late", pid=4242, profile_id="prof-late")
        port = wait_until(lambda: box.read_config("late").get("local_port"), 5)
        r.check(port, "late config: port written back")
        cfg = box.read_config("late")
        r.eq(cfg.get("local_url"), f"http://127.0.0.1:{port}", "late config: local_url")
        r.eq(cfg.get("pid"), 4242, "late config: pid kept")
        r.eq(cfg.get("profile_id"), "prof-late", "late config: profile kept")
        harness.wait_port(port)
        log = w.log()
        r.check("Config late not found yet, retrying (1/10)..." not in log, "debug lines stay hidden at info level")
        r.check("Found config: id=late, port=None, upstream=DIRECT" in log, "found-config line")
        r.check(f"Successfully bound to port {port}" in log, "bound line")
        r.check(w.proc.poll() is None, "late config: worker keeps running")

        # SIGTERM flushes what was counted since the last periodic flush.
        s = harness.connect(port)
        s.sendall(b"CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n")  # counted as one request, even though it fails
        harness.recv_all(s, 2)
        s.close()
        time.sleep(0.2)
        rc = w.stop(signal.SIGTERM)
        r.eq(rc, -signal.SIGTERM, "SIGTERM still ends the worker as the signal does")
        stats = box.stats_file("prof-late")
        r.check(stats is not None and stats.get("total_requests") == 1 and "127.0.0.1" in stats.get("domains", {}),
                f"SIGTERM flush wrote the pending request: {stats}")

        # Never written: 10 looks, then exit 1.
        t0 = time.monotonic()
        w = box.start_worker("never", env_extra={"SPDLOG_LEVEL": "vespra_proxy=debug"})
        rc = w.wait(10)
        took = time.monotonic() - t0
        log = w.log()
        r.eq(rc, 1, "missing config: exit status")
        r.check("Proxy configuration never not found after 10 attempts" in log, "missing config: message")
        r.check("retrying (9/10)..." in log and "retrying (10/10)" not in log, "missing config: 9 pauses")
        r.check(0.4 <= took < 5, f"missing config: about 450 ms of waiting ({took:.2f}s)")

        # A port busy until the third attempt has failed: the 4th binds. The
        # holder lets go on the worker's third retry line rather than after a
        # fixed time, so a slow start (sanitizer builds) still sees three failures.
        busy = harness.free_port()
        holder = hold_port(busy, 0)
        box.write_config("busy", port=busy)
        t0 = time.monotonic()
        w = box.start_worker("busy")
        wait_until(lambda: "(attempt 3/5)" in w.log(), 8)
        holder.close()
        got = wait_until(lambda: box.read_config("busy").get("local_url"), 8)
        took = time.monotonic() - t0
        log = w.log()
        r.eq(got, f"http://127.0.0.1:{busy}", "busy port: bound on a later try")
        for n, ms in ((1, 200), (2, 400), (3, 600)):
            want = (f"bind() on 127.0.0.1:{busy} failed (attempt {n}/5): Address already in use (os error 98), "
                    f"retrying in {ms}ms")
            r.check(want in log, f"busy port: attempt {n} message")
        r.check("(attempt 4/5)" not in log, "busy port: no fourth failure")
        r.check(1.0 <= took < 4, f"busy port: bound after about 1.2 s ({took:.2f}s)")
        holder.close()
        w.stop()

        # A port that stays busy: five retries (3 s), then exit 1.
        holder = hold_port(busy, 0)
        box.write_config("stuck", port=busy)
        t0 = time.monotonic()
        w = box.start_worker("stuck")
        rc = w.wait(15)
        took = time.monotonic() - t0
        log = w.log()
        holder.close()
        r.eq(rc, 1, "stuck port: exit status")
        r.check(all(f"(attempt {n}/5)" in log for n in range(1, 6)), "stuck port: five retry lines")
        r.check(f"Proxy server failed: Failed to bind 127.0.0.1:{busy} after 5 attempts: Address already in use "
                f"(os error 98)" in log, "stuck port: final message")
        r.check(2.9 <= took < 8, f"stuck port: about 3 s of retries ({took:.2f}s)")
        r.eq(box.read_config("stuck").get("local_url"), None, "stuck port: configuration left as it was")

        # Configuration deleted while the worker waits for its port: the
        # write-back fails (it never creates the file) and the worker exits 1.
        holder = hold_port(busy, 0)
        box.write_config("gone", port=busy)
        w = box.start_worker("gone")
        wait_until(lambda: "attempt 1/5" in w.log(), 5)
        os.unlink(box.config_path("gone"))
        holder.close()
        rc = w.wait(10)
        log = w.log()
        r.eq(rc, 1, "deleted config: exit status")
        r.check("Failed to update proxy config" in log, "deleted config: message")
        r.check(not os.path.exists(box.config_path("gone")), "deleted config: not re-created")

        # "direct" in lower case is an upstream URL, not the direct marker.
        w = box.worker("lower", upstream="direct")
        s = harness.connect(w.port)
        s.sendall(b"CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n")
        data, closed = harness.recv_all(s, 3)
        r.check(data == b"" and closed, f"lower-case direct: closed without reply ({data!r})")
        r.check(wait_until(lambda: "CONNECT tunnel ended with error: relative URL without a base" in w.log(), 3),
                "lower-case direct: parse error logged")
    finally:
        box.close()
    r.finish()


if __name__ == "__main__":
    main()
