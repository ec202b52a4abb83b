#!/usr/bin/env python3
"""The installable package.

`cpack -G DEB` builds a .deb from the build folder; it is unpacked with
`dpkg -x` into a scratch root (nothing is installed on the machine) and the
executable is run from there. The package's dependencies must be the
Debian libraries the executable links, and the executable must be
stripped. `cmake --install` must put the executable in bin/ of a prefix.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)


def main():
    build, cpack, cmake = sys.argv[1:4]
    scratch = tempfile.mkdtemp(prefix="vespra_pkg_")
    try:
        out = os.path.join(scratch, "out")
        r = run([cpack, "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out])
        check(r.returncode == 0, f"cpack exit {r.returncode}: {r.stdout[-2000:]} {r.stderr[-2000:]}")
        debs = [n for n in os.listdir(out) if n.endswith(".deb")] if os.path.isdir(out) else []
        check(len(debs) == 1, f"one .deb expected in {os.listdir(out) if os.path.isdir(out) else out}")
        if len(debs) != 1:
            return
        deb = os.path.join(out, debs[0])

        fields = run(["dpkg-deb", "-f", deb, "Package", "Depends"])
        check(fields.returncode == 0, f"dpkg-deb -f: {fields.stderr}")
        info = dict(line.split(": ", 1) for line in fields.stdout.splitlines() if ": " in line)
        check(info.get("Package") == "vespra-proxy", f"package name {info.get('Package')!r}")
        depends = [d.strip().split(" ")[0] for d in info.get("Depends", "").split(",") if d.strip()]
        print(f"Depends: {info.get('Depends', '')}", file=sys.stderr)
        # Computed from what the executable links: the C and C++ runtimes,
        # curl, OpenSSL and Boost's compiled parts, each with a version.
        for lib in ("libc6", "libstdc++6", "libcurl4", "libssl3"):
            check(lib in depends, f"{lib} missing from Depends: {depends}")
        check(any(d.startswith("libboost-") for d in depends), f"no Boost library in Depends: {depends}")
        check("(>=" in info.get("Depends", ""), "Depends carries no versions: not computed by dpkg-shlibdeps")

        root = os.path.join(scratch, "root")
        r = run(["dpkg", "-x", deb, root])
        check(r.returncode == 0, f"dpkg -x: {r.stderr}")
        exe = os.path.join(root, "usr", "bin", "vespra-proxy")
        check(os.access(exe, os.X_OK), f"{exe} missing or not executable")
        sections = run(["readelf", "-S", "-W", exe])
        check(".debug_info" not in sections.stdout, "the packaged executable keeps its debug information")

        # The unpacked executable runs from the scratch root, with its own
        # cache folder: no stored configurations, an empty JSON array.
        cache = os.path.join(scratch, "cache")
        env = dict(os.environ, VESPRABROWSER_CACHE_DIR=cache)
        env.pop("VESPRABROWSER_DATA_ROOT", None)
        r = run([exe, "proxy", "list"], env=env)
        check(r.returncode == 0, f"proxy list exit {r.returncode}: {r.stderr}")
        try:
            check(json.loads(r.stdout) == [], f"proxy list printed {r.stdout!r}")
        except ValueError:
            check(False, f"proxy list printed no JSON: {r.stdout!r}")

        # And one stored configuration, written as the browser application
        # would leave it, is listed.
        workers = os.path.join(cache, "proxy_workers")
        os.makedirs(workers, exist_ok=True)
        record = {"id": "pkg1", "upstream_url": "DIRECT", "local_port": 18080,
                  "local_url": "http://127.0.0.1:18080", "pid": None, "profile_id": None,
                  "bypass_rules": [], "blocklist_file": None}
        with open(os.path.join(workers, "pkg1.json"), "w") as f:
            json.dump(record, f)
        r = run([exe, "proxy", "list"], env=env)
        check(r.returncode == 0, f"proxy list exit {r.returncode}: {r.stderr}")
        try:
            listed = json.loads(r.stdout)
            check([p.get("id") for p in listed] == ["pkg1"], f"proxy list printed {r.stdout!r}")
        except (ValueError, AttributeError):
            check(False, f"proxy list printed {r.stdout!r}")

        prefix = os.path.join(scratch, "prefix")
        r = run([cmake, "--install", build, "--prefix", prefix, "--strip"])
        check(r.returncode == 0, f"cmake --install: {r.stderr}")
        check(os.access(os.path.join(prefix, "bin", "vespra-proxy"), os.X_OK), "cmake --install left no bin/vespra-proxy")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        print(f"{len(failures)} failures", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
