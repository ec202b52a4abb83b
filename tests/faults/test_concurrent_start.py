#!/usr/bin/env python3
"""Twenty `proxy start` at once in one cache directory, as a new user might
run them: every start succeeds with its own id, port and record (pid and
local URL both kept although the launcher and the worker each write the
record), `proxy list` shows them all, and one `proxy stop` ends every worker.
Only pids read from this test's own records are ever signalled."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

BINARY = os.path.abspath(sys.argv[1])
STARTS = 20


def env_for(cache):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(VESPRABROWSER_CACHE_DIR=cache, TMPDIR=cache, VESPRA_LOG_STYLE="never")
    env.pop("SPDLOG_LEVEL", None)
    return env


def alive(pid):
    """Running and not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    root = tempfile.mkdtemp(prefix="vespra-concurrent-")
    cache = os.path.join(root, "cache")
    env = env_for(cache)
    failures = []
    pids = set()

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what, file=sys.stderr, flush=True)

    try:
        starts = [subprocess.Popen([BINARY, "proxy", "start"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, env=env, text=True) for _ in range(STARTS)]
        results = []
        for p in starts:
            out, err = p.communicate(timeout=60)
            results.append((p.returncode, out, err))
        # Whatever happened, remember every worker's pid: from the records,
        # and from the workers' own logs for a record that lost it.
        workers_dir = os.path.join(cache, "proxy_workers")
        records = {}
        for name in sorted(os.listdir(workers_dir)):
            if name.endswith(".json"):
                with open(os.path.join(workers_dir, name)) as f:
                    rec = json.load(f)
                records[rec["id"]] = rec
                if rec.get("pid"):
                    pids.add(rec["pid"])
        for name in os.listdir(cache):
            if name.startswith("vespra-proxy-") and name.endswith(".log"):
                with open(os.path.join(cache, name), errors="replace") as f:
                    m = re.search(r"Proxy worker starting \(pid (\d+), config id ([^)]+)\)", f.read())
                if m and alive(int(m.group(1))):
                    pids.add(int(m.group(1)))

        printed = []
        for code, out, err in results:
            check(code == 0, f"proxy start exited {code}: {err.strip().splitlines()[-1:] if err else ''}")
            if code == 0:
                printed.append(json.loads(out))
        ids = {p["id"] for p in printed}
        ports = {p["localPort"] for p in printed}
        check(len(ids) == STARTS, f"{len(ids)} distinct ids")
        check(len(ports) == STARTS, f"{len(ports)} distinct ports")
        for p in printed:
            check(p["localUrl"] == f"http://127.0.0.1:{p['localPort']}", f"printed {p}")

        check(len(records) == STARTS, f"{len(records)} records")
        for rid, rec in records.items():
            check(isinstance(rec.get("pid"), int), f"record {rid} lost its pid: {rec}")
            check(rec.get("local_url") == f"http://127.0.0.1:{rec.get('local_port')}",
                  f"record {rid} lost its local URL: {rec}")
            if rec.get("pid"):
                check(alive(rec["pid"]), f"worker of {rid} is not running")

        code = subprocess.run([BINARY, "proxy", "list"], capture_output=True, text=True, env=env, timeout=30)
        listed = json.loads(code.stdout)
        check({r["id"] for r in listed} == set(records), "proxy list shows every record")

        stop = subprocess.run([BINARY, "proxy", "stop"], capture_output=True, text=True, env=env, timeout=120)
        check((stop.returncode, stop.stdout) == (0, '{"success":true}\n'), f"proxy stop: {stop.stdout} {stop.stderr}")
        left = [pid for pid in pids if alive(pid)]
        check(not left, f"workers still running after proxy stop: {left}")
        remaining = [n for n in os.listdir(workers_dir) if n.endswith(".json")]
        check(not remaining, f"records left after proxy stop: {remaining}")
    finally:
        for pid in pids:
            if alive(pid):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(failures)} failures", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
