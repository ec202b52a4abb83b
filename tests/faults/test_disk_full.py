#!/usr/bin/env python3
"""The cache directory on a small tmpfs that fills up (root only; skipped
otherwise).

- A running worker's flushes fail with a logged error while the disk is
  full; the statistics file stays exactly as it was (never truncated, never
  replaced by a partial one); once space is freed the counts all land.
- `proxy start` fails with a clear message and leaves the stored records
  whole and no temporary file behind."""

import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "proxy_server"))
import harness  # noqa: E402
from harness import Origin, Sandbox, connect, recv_http_response, wait_until  # noqa: E402

SKIP = 77
PROFILE = "full"


def fill(path):
    """Writes until the file system is full; returns the filler's path."""
    filler = os.path.join(path, "filler")
    with open(filler, "wb") as f:
        chunk = b"\0" * 65536
        try:
            while True:
                f.write(chunk)
                f.flush()
        except OSError:
            pass
    # Every last block: the file system must refuse even one more byte.
    with open(filler, "ab", buffering=0) as f:
        try:
            while f.write(b"\0" * 512):
                pass
        except OSError:
            pass
    return filler


def main():
    harness.BINARY = sys.argv[1]
    if os.geteuid() != 0:
        print("skipped: needs root to mount a tmpfs", file=sys.stderr)
        sys.exit(SKIP)
    box = Sandbox()
    mounted = False
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what, file=sys.stderr, flush=True)

    origin = Origin()
    box.closers.append(origin.close)
    try:
        # The sandbox's cache directory becomes a 4 MiB tmpfs.
        harness.mount_cache_tmpfs(box, "4m", SKIP)
        mounted = True
        stats_dir = os.path.join(box.cache, "traffic_stats")
        os.makedirs(stats_dir)
        stats_path = os.path.join(stats_dir, PROFILE + ".json")

        # ---- statistics flushes --------------------------------------------------
        w = box.worker("fullworker", profile_id=PROFILE)

        def requests(n):
            for _ in range(n):
                s = connect(w.port)
                s.sendall(f"GET http://127.0.0.1:{origin.port}/hello HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                head, body = recv_http_response(s)
                s.close()
                check(head.startswith("HTTP/1.1 200"), f"request answered: {head[:40]!r}")

        # A first flush creates the file.
        requests(3)
        check(wait_until(lambda: box.stats_file(PROFILE), 15.0), "first flush never landed")
        with open(stats_path, "rb") as f:
            before = f.read()
        total_before = json.loads(before)["total_requests"]

        filler = fill(box.cache)
        requests(5)
        failed = wait_until(lambda: "Failed to flush traffic stats" in w.log(), 15.0)
        check(failed, "no flush error logged while the disk is full")
        # A second failed try, so that the first one's counts were kept through it.
        time.sleep(6)
        with open(stats_path, "rb") as f:
            check(f.read() == before, "statistics file changed while the disk was full")
        check(not [n for n in os.listdir(stats_dir) if n.endswith(".tmp") and os.path.getsize(os.path.join(stats_dir, n))],
              "a partial temporary file was left behind")

        os.unlink(filler)
        landed = wait_until(lambda: (box.stats_file(PROFILE) or {}).get("total_requests") == total_before + 5, 15.0)
        check(landed, f"counts did not land after space was freed: {(box.stats_file(PROFILE) or {}).get('total_requests')}"
                      f", want {total_before + 5}")
        w.stop()
        os.unlink(box.config_path("fullworker"))

        # ---- a proxy configuration save -----------------------------------------
        box.write_config("kept1", port=1)
        box.write_config("kept2", port=2, profile_id="p")
        with open(box.config_path("kept1"), "rb") as f:
            kept1 = f.read()
        with open(box.config_path("kept2"), "rb") as f:
            kept2 = f.read()
        filler = fill(box.cache)
        env = box.env()
        env["TMPDIR"] = box.dir
        p = subprocess.run([harness.BINARY, "proxy", "start"], capture_output=True, text=True, env=env, timeout=30)
        check(p.returncode == 1, f"proxy start exited {p.returncode}")
        check(p.stdout == "", "proxy start printed something")
        check("Failed to start proxy: No space left on device" in p.stderr, f"message: {p.stderr.strip()[-200:]}")
        with open(box.config_path("kept1"), "rb") as f:
            check(f.read() == kept1, "kept1 changed")
        with open(box.config_path("kept2"), "rb") as f:
            check(f.read() == kept2, "kept2 changed")
        names = os.listdir(os.path.join(box.cache, "proxy_workers"))
        check(sorted(names) == ["kept1.json", "kept2.json"], f"store holds {names}")
        os.unlink(filler)
    finally:
        for proc in box.processes:
            proc.stop()
        if mounted:
            subprocess.run(["umount", box.cache])
        box.close()
    print(f"{len(failures)} failures", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
