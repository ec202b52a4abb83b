#!/usr/bin/env python3
"""Command tree, dispatch messages, exit statuses and log format of the
real binary, plus proxy list/start/stop against a temporary cache dir."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "vespra-proxy"
LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (ERROR|WARN |INFO |DEBUG|TRACE) [^\]]+\] ")


def run(args, env=None, timeout=30, stdin=subprocess.DEVNULL):
    full_env = dict(os.environ)
    full_env.pop("SPDLOG_LEVEL", None)
    full_env["VESPRA_LOG_STYLE"] = "never"
    if env:
        full_env.update(env)
    p = subprocess.run([BINARY] + args, capture_output=True, text=True, env=full_env, timeout=timeout, stdin=stdin)
    return p.returncode, p.stdout, p.stderr


class CommandTree(unittest.TestCase):
    def setUp(self):
        self.cache = tempfile.mkdtemp(prefix="vespra_cli_")
        self.env = {"VESPRABROWSER_CACHE_DIR": self.cache}

    def tearDown(self):
        shutil.rmtree(self.cache, ignore_errors=True)

    def test_statuses_and_messages(self):
        # (args, status, stdout must contain, stderr must contain, stdout must be empty)
        cases = [
            ([], 1, "", "No command specified", True),
            (["--help"], 0, "Manage proxy servers", "", False),
            (["-h"], 0, "Bridge stdio MCP to a local HTTP MCP server", "", False),
            (["help"], 0, "Run a VPN worker process (internal use)", "", False),
            (["help", "proxy"], 0, "List all proxy servers", "", False),
            (["help", "frob"], 2, "", "frob", True),
            (["frob"], 2, "", "", True),
            (["--frob"], 2, "", "", True),
            (["proxy"], 1, "", "Invalid action. Use 'start', 'stop', or 'list'", True),
            (["proxy", "--help"], 0, "Start a proxy server", "", False),
            (["proxy", "help", "start"], 0, "Local port to use (random if not specified)", "", False),
            (["proxy", "frob"], 2, "", "", True),
            (["proxy", "start", "--help"], 0, "Path to DNS blocklist file (one domain per line)", "", False),
            (["proxy", "start", "--port", "70000"], 2, "", "", True),
            (["proxy", "start", "--port", "abc"], 2, "", "", True),
            (["proxy", "start", "--proxy-port", "-1"], 2, "", "", True),
            (["proxy", "start", "--ignore-certificate"], 2, "", "", True),
            (["proxy", "start", "--port", "1", "--port", "2"], 2, "", "", True),
            (["proxy", "stop", "--help"], 0, "Stop proxies with this upstream URL", "", False),
            (["proxy", "stop", "--id", "a", "--id", "b"], 2, "", "", True),
            (["proxy", "list", "--help"], 0, "List all proxy servers", "", False),
            (["proxy", "list"], 0, "[]", "", False),
            (["proxy-worker", "--help"], 0, "Proxy configuration ID", "", False),
            (["proxy-worker", "start"], 2, "", "", True),
            (["proxy-worker", "--id", "x"], 2, "", "", True),
            (["proxy-worker", "stop", "--id", "x"], 1, "", "Invalid action for proxy-worker. Use 'start'", True),
            (["vpn-worker", "--help"], 0, "Direct path to the VPN worker config JSON file", "", False),
            (["vpn-worker", "start", "--id", "x"], 1, "", "port is required", True),
            (["vpn-worker", "stop", "--id", "x"], 1, "", "port is required", True),
            (["vpn-worker", "stop", "--id", "x", "--port", "1"], 1, "", "Invalid action for vpn-worker. Use 'start'", True),
            (["vpn-worker", "start", "--id", "x", "--port", "65536"], 2, "", "", True),
            (["mcp-bridge", "--help"], 0, "HTTP MCP server URL", "", False),
            (["mcp-bridge"], 2, "", "", True),
        ]
        for args, status, out, err, out_empty in cases:
            with self.subTest(args=args):
                code, stdout, stderr = run(args, self.env)
                self.assertEqual(code, status, (stdout, stderr))
                self.assertIn(out, stdout)
                self.assertIn(err, stderr)
                if out_empty:
                    self.assertEqual(stdout, "")
                for line in stderr.splitlines():
                    if line.startswith("["):
                        self.assertRegex(line, LOG_LINE)

    def test_help_lists_commands_in_order(self):
        _, out, _ = run(["--help"])
        positions = [out.index(w) for w in ["proxy ", "proxy-worker", "vpn-worker", "mcp-bridge"]]
        self.assertEqual(positions, sorted(positions))
        _, out, _ = run(["proxy", "start", "--help"])
        order = ["--host", "--proxy-port", "--type", "--username", "--password", "--port", "--ignore-certificate",
                 "--upstream", "--profile-id", "--bypass-rules", "--blocklist-file"]
        positions = [out.index(w) for w in order]
        self.assertEqual(positions, sorted(positions))

    def test_log_line_format_and_filter(self):
        code, _, err = run([], self.env)
        self.assertEqual(code, 1)
        self.assertRegex(err.splitlines()[0], r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ERROR vespra_proxy\] No command specified$")
        # A per-target directive silences that target; a global level does not change Info.
        _, _, err = run([], dict(self.env, SPDLOG_LEVEL="vespra_proxy=off"))
        self.assertEqual(err, "")
        _, _, err = run([], dict(self.env, SPDLOG_LEVEL="off"))
        self.assertIn("No command specified", err)

    def test_debug_needs_a_per_target_directive(self):
        # A worker whose configuration never appears logs its retries at Debug.
        args = ["proxy-worker", "start", "--id", "never-written"]
        code, out, err = run(args, dict(self.env, SPDLOG_LEVEL="debug"))
        self.assertEqual((code, out), (1, ""))
        self.assertNotIn("not found yet", err)
        self.assertIn("Proxy configuration never-written not found after 10 attempts", err)
        code, _, err = run(args, dict(self.env, SPDLOG_LEVEL="vespra_proxy=debug"))
        self.assertEqual(code, 1)
        self.assertIn("DEBUG vespra_proxy] Config never-written not found yet, retrying (9/10)...", err)
        self.assertNotIn("(10/10)", err)

    def test_list_prints_compact_records(self):
        workers = os.path.join(self.cache, "proxy_workers")
        os.makedirs(workers)
        with open(os.path.join(workers, "a.json"), "w") as f:
            f.write('{"id":"a","upstream_url":"DIRECT","color":"red"}')
        with open(os.path.join(workers, "vpn_worker_w.json"), "w") as f:
            f.write('{"id":"w","vpn_id":"v","vpn_type":"wireguard","config_file_path":"/x"}')
        with open(os.path.join(workers, "b.txt"), "w") as f:
            f.write('{"id":"b","upstream_url":"DIRECT"}')
        code, out, _ = run(["proxy", "list"], self.env)
        self.assertEqual(code, 0)
        self.assertEqual(out, '[{"id":"a","upstream_url":"DIRECT","local_port":null,"ignore_proxy_certificate":null,'
                              '"local_url":null,"pid":null,"profile_id":null,"bypass_rules":[],"blocklist_file":null}]\n')


class Controlling(unittest.TestCase):
    """proxy start/stop with the launcher. A worker that never comes up is
    simulated by a copy of the binary under a name whose worker branch is
    reached but whose configuration is never written back."""

    def setUp(self):
        self.cache = tempfile.mkdtemp(prefix="vespra_ctl_")
        self.env = {"VESPRABROWSER_CACHE_DIR": self.cache, "TMPDIR": self.cache}

    def tearDown(self):
        # Stop whatever this test started, by the pids in its own records.
        workers = os.path.join(self.cache, "proxy_workers")
        if os.path.isdir(workers):
            for name in os.listdir(workers):
                try:
                    with open(os.path.join(workers, name)) as f:
                        pid = json.load(f).get("pid")
                    if pid:
                        os.kill(pid, 15)
                except (OSError, ValueError):
                    pass
        shutil.rmtree(self.cache, ignore_errors=True)

    def lonely_dir(self):
        # Deep enough that no candidate directory holds anything named like a worker.
        d = os.path.join(self.cache, "x", "y", "z", "bin")
        os.makedirs(d, exist_ok=True)
        return d

    def configs(self):
        d = os.path.join(self.cache, "proxy_workers")
        out = []
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            with open(os.path.join(d, name)) as f:
                out.append(json.load(f))
        return out

    def test_stop_cases(self):
        workers = os.path.join(self.cache, "proxy_workers")
        os.makedirs(workers)
        with open(os.path.join(workers, "nopid.json"), "w") as f:
            f.write('{"id":"nopid","upstream_url":"http://Up:1"}')
        # A dead pid: the record is removed and the answer is true.
        dead = subprocess.Popen(["true"])
        dead.wait()
        with open(os.path.join(workers, "dead.json"), "w") as f:
            f.write('{"id":"dead","upstream_url":"http://up:1","pid":%d}' % dead.pid)

        self.assertEqual(run(["proxy", "stop", "--id", "unknown"], self.env)[:2], (0, '{"success":false}\n'))
        self.assertEqual(run(["proxy", "stop", "--id", "nopid"], self.env)[:2], (0, '{"success":false}\n'))
        self.assertTrue(os.path.exists(os.path.join(workers, "nopid.json")))
        code, out, err = run(["proxy", "stop", "--upstream", "http://UP:1"], self.env)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("No proxies found for http://UP:1", err)
        # --id wins over --upstream.
        self.assertEqual(run(["proxy", "stop", "--id", "dead", "--upstream", "x"], self.env)[:2],
                         (0, '{"success":true}\n'))
        self.assertFalse(os.path.exists(os.path.join(workers, "dead.json")))

    def test_stop_never_signals_a_foreign_process(self):
        workers = os.path.join(self.cache, "proxy_workers")
        os.makedirs(workers)
        bystander = subprocess.Popen(["sleep", "30"])
        try:
            with open(os.path.join(workers, "reused.json"), "w") as f:
                f.write('{"id":"reused","upstream_url":"DIRECT","pid":%d}' % bystander.pid)
            self.assertEqual(run(["proxy", "stop"], self.env)[:2], (0, '{"success":true}\n'))
            time.sleep(0.2)
            self.assertIsNone(bystander.poll())
            self.assertEqual(self.configs(), [])
        finally:
            bystander.kill()
            bystander.wait()

    def test_start_fails_when_executable_missing(self):
        # A copy under another name in an empty directory finds no worker.
        d = self.lonely_dir()
        exe = os.path.join(d, "other-name")
        shutil.copy(BINARY, exe)
        full_env = dict(os.environ, **self.env, VESPRA_LOG_STYLE="never")
        full_env.pop("TARGET", None)
        p = subprocess.run([exe, "proxy", "start"], capture_output=True, text=True, env=full_env, timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, "")
        self.assertIn("Failed to start proxy: Failed to locate 'vespra-proxy' executable. Searched in: " + d, p.stderr)
        # A start that failed leaves no record behind.
        self.assertEqual(self.configs(), [])

    def test_start_builds_upstream_and_parses_rules(self):
        tmp = tempfile.mkdtemp(prefix="vespra_cli_tmp_")
        self.addCleanup(shutil.rmtree, tmp, True)
        env = dict(self.env, TMPDIR=tmp)
        cases = [
            (["--host", "h", "--type", "SOCKS5", "--proxy-port", "1080", "--username", "a@b", "--password", "p:w",
              "--upstream", "ignored://x:1"], "socks5://a%40b:p%3Aw@h:1080", []),
            (["--host", "h", "--type", "http", "--upstream", "http://u:1"], "http://u:1", []),
            (["--bypass-rules", '[ "a" , "b\\\\.c" ]'], "DIRECT", ["a", "b\\.c"]),
            (["--bypass-rules", '["a", 1]'], "DIRECT", []),
            (["--bypass-rules", '{"a":1}'], "DIRECT", []),
            (["--bypass-rules", '["a"] x'], "DIRECT", []),
        ]
        for args, upstream, rules in cases:
            with self.subTest(args=args):
                code, out, err = run(["proxy", "start"] + args, env)
                self.assertEqual(code, 0, err)
                (config,) = self.configs()
                self.assertEqual(config["upstream_url"], upstream)
                self.assertEqual(config["bypass_rules"], rules)
                self.assertEqual(run(["proxy", "stop", "--id", config["id"]], env)[:2], (0, '{"success":true}\n'))


class Launcher(unittest.TestCase):
    """What a started worker is given, and what a failed start leaves."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vespra_launch_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {"VESPRABROWSER_CACHE_DIR": os.path.join(self.dir, "cache"), "TMPDIR": self.dir}

    def records(self):
        d = os.path.join(self.dir, "cache", "proxy_workers")
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def test_worker_gets_no_inherited_descriptor_and_the_hard_limit(self):
        env = dict(os.environ, **self.env, VESPRA_LOG_STYLE="never")
        # The caller's descriptor 7 is the pipe `cat` reads to its end: a
        # worker holding it would keep the pipeline open for ever (the run
        # would time out).
        p = subprocess.run(["bash", "-c", f"'{BINARY}' proxy start 7>&1 | cat"], capture_output=True, text=True,
                           env=env, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        started = json.loads(p.stdout)
        with open(os.path.join(self.dir, "cache", "proxy_workers", started["id"] + ".json")) as f:
            pid = json.load(f)["pid"]
        try:
            with open(f"/proc/{pid}/limits") as f:
                line = next(l for l in f if l.startswith("Max open files"))
            soft, hard = line.split()[3:5]
            self.assertEqual(soft, hard)
        finally:
            self.assertEqual(run(["proxy", "stop", "--id", started["id"]], self.env)[0], 0)

    def test_failed_starts_leave_no_record(self):
        # Port taken: the worker gives up binding, and the record goes with it.
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            code, out, err = run(["proxy", "start", "--port", str(port)], self.env)
            self.assertEqual((code, out), (1, ""))
            self.assertIn("Failed to start proxy", err)
            self.assertEqual(self.records(), [])
        # Its own upstream: refused before anything is recorded or started.
        port = socket.socket()
        port.bind(("127.0.0.1", 0))
        number = port.getsockname()[1]
        port.close()
        for upstream in (f"http://127.0.0.1:{number}", f"socks5://localhost:{number}"):
            code, out, err = run(["proxy", "start", "--port", str(number), "--upstream", upstream], self.env)
            self.assertEqual((code, out), (1, ""))
            self.assertIn(f"The upstream proxy is this proxy's own address (127.0.0.1:{number})", err)
            self.assertEqual(self.records(), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
