#!/usr/bin/env python3
"""`proxy stop` while the cache directory is read-only (root only; skipped
otherwise): the worker cannot write its last counts, so it stays up and
retries, and the stop says it failed and why (status 1); once the cache is
writable again a second stop succeeds and the statistics file holds every
count."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "proxy_server"))
import harness  # noqa: E402
from harness import Origin, Results, Sandbox, connect, recv_http_response, wait_until  # noqa: E402

SKIP = 77
PROFILE = "readonly"
REQUESTS = 7


def main():
    harness.BINARY = sys.argv[1]
    if os.geteuid() != 0:
        print("skipped: needs root to mount a tmpfs", file=sys.stderr)
        sys.exit(SKIP)
    r = Results()
    box = Sandbox()
    origin = Origin()
    box.closers.append(origin.close)
    mounted = False
    pid = None
    env = box.env()
    env["TMPDIR"] = box.dir

    def run(*args):
        p = subprocess.run([harness.BINARY, "proxy", *args], capture_output=True, text=True, env=env, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def remount(mode):
        subprocess.run(["mount", "-o", f"remount,{mode}", box.cache], check=True, capture_output=True)

    try:
        harness.mount_cache_tmpfs(box, "16m", SKIP)
        mounted = True

        status, out, err = run("start", "--profile-id", PROFILE)
        r.eq(status, 0, f"proxy start ({err.strip()[-200:]})")
        started = json.loads(out)
        proxy_id, port = started["id"], started["localPort"]
        pid = box.read_config(proxy_id)["pid"]

        def request():
            s = connect(port)
            s.sendall(f"GET http://127.0.0.1:{origin.port}/hello HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            head, _ = recv_http_response(s)
            s.close()
            r.check(head.startswith("HTTP/1.1 200"), f"request answered {head[:40]!r}")
        for _ in range(REQUESTS - 1):
            request()
        remount("ro")
        # At least this one is still in memory when the stop comes.
        request()
        status, out, err = run("stop", "--id", proxy_id)
        r.eq(status, 1, "status of a stop whose worker cannot write its counts")
        answer = json.loads(out) if out.strip() else {}
        r.eq(answer.get("success"), False, "stop's success")
        r.check("Read-only file system" in answer.get("error", ""), f"stop's error names the reason: {answer!r}")
        r.check("Failed to stop proxy: " in err and "Read-only file system" in err, f"stop's message: {err.strip()}")
        r.check(os.path.exists(f"/proc/{pid}"), "the worker ended with its counts unwritten")

        remount("rw")
        status, out, err = run("stop", "--id", proxy_id)
        r.eq((status, out.strip()), (0, '{"success":true}'), f"second stop ({err.strip()[-200:]})")
        gone = wait_until(lambda: not os.path.exists(f"/proc/{pid}") or
                          open(f"/proc/{pid}/stat").read().split()[2] == "Z", 5)
        r.check(gone, "the worker still runs after the second stop")
        stats = box.stats_file(PROFILE) or {}
        r.eq(stats.get("total_requests"), REQUESTS, "requests in the statistics file")
        r.check(not os.path.exists(box.config_path(proxy_id)), "the record outlived the stop")
        r.check(not [n for n in os.listdir(box.dir) if n.endswith(".stop-status")], "a stop status was left behind")
    finally:
        if pid and os.path.exists(f"/proc/{pid}"):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        if mounted:
            subprocess.run(["mount", "-o", "remount,rw", box.cache], capture_output=True)
            subprocess.run(["umount", box.cache], capture_output=True)
        box.close()
    r.finish()


if __name__ == "__main__":
    main()
