#!/usr/bin/env python3
"""Integration tests of `vespra-proxy mcp-bridge <url>`.

    test_mcp_bridge.py <vespra-proxy> sdk|edge

sdk:  a real MCP server built on the MCP TypeScript SDK (Streamable HTTP,
      one tool), once answering with JSON and once with event streams; the
      SDK's own stdio client spawns the bridge and runs initialize,
      tools/list and tools/call through it. The SDK's Express app gives the
      HTML error pages (wrong path, malformed and oversized bodies).
edge: the bridge against a small in-test HTTP origin. The origin is a fake
      on purpose: it produces byte-exact and fault cases a real MCP server
      does not (202 and error statuses with chosen headers and bodies,
      pretty-printed answers, unusable session ids, foreign charsets, split
      event-stream bytes, a stream that stays open after the answer or ends
      before it, a body cut short), and records each request's headers in
      order. Also the unreachable-server cases.
"""

import contextlib
import json
import os
import queue
import re
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
BRIDGE = None
FAILURES = []
PASSED = 0


def check(cond, what):
    global PASSED
    if cond:
        PASSED += 1
    else:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def run_bridge(url, stdin_bytes, timeout=30):
    """Runs the bridge over the given input; returns (status, stdout, stderr, seconds)."""
    start = time.monotonic()
    proc = subprocess.run([BRIDGE, "mcp-bridge", url], input=stdin_bytes, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr, time.monotonic() - start


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---------------------------------------------------------------- bridge driver

class Bridge:
    """The bridge as a child process that the test talks to line by line."""

    def __init__(self, url):
        self.proc = subprocess.Popen([BRIDGE, "mcp-bridge", url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.stderr = b""
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read_out(self):
        for raw in self.proc.stdout:
            self.lines.put(raw)
        self.lines.put(None)

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def send(self, message):
        try:
            self.proc.stdin.write(message if isinstance(message, bytes) else line(message))
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # the bridge ended early; the checks on its output tell

    def read(self, timeout=10):
        """The next output line (with its line feed), or None at the end or after `timeout` s."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def answer(self, request_id, timeout=10):
        """Output lines up to the JSON-RPC response to `request_id`; (response or None, lines before it)."""
        return self.message(lambda msg: msg.get("id") == request_id and ("result" in msg or "error" in msg), timeout)

    def message(self, wanted, timeout=10):
        """Output lines up to the first JSON object that `wanted` accepts; (it or None, lines before it)."""
        before = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            raw = self.read(max(0.0, deadline - time.monotonic()))
            if raw is None:
                break
            try:
                msg = json.loads(raw)
            except ValueError:
                before.append(raw)
                continue
            if isinstance(msg, dict) and wanted(msg):
                return msg, before
            before.append(raw)
        return None, before

    def finish(self, timeout=40):
        """Closes standard input; returns (exit status or None, remaining output lines)."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = None
        rest = []
        while True:
            raw = self.read(5)
            if raw is None:
                break
            rest.append(raw)
        return rc, rest


INITIALIZE = {"protocolVersion": "2025-06-18", "capabilities": {},
              "clientInfo": {"name": "bridge-test", "version": "1.0.0"}}


def check_one_answer(name, url, request, expected, lines_expected=1):
    """Posts one line; every output line must be one JSON message, and exactly one
    of them the response to the request: its result ("result"), or an error
    reply whose message starts with `expected`."""
    raw = request if isinstance(request, bytes) else line(request)
    request_id = None if isinstance(request, bytes) else request["id"]
    rc, out, err, _ = run_bridge(url, raw)
    lines = out.split(b"\n")
    check(rc == 0 and out.endswith(b"\n") and len(lines) == lines_expected + 1,
          f"{name}: exit status {rc}, output {out[:2000]!r}: {err[-1000:]!r}")
    messages = []
    for raw_line in lines[:-1]:
        try:
            messages.append(json.loads(raw_line))
        except ValueError:
            check(False, f"{name}: not a JSON line: {raw_line[:200]!r}")
    answers = [m for m in messages if isinstance(m, dict) and m.get("id", 0) == request_id
               and ("result" in m or "error" in m)]
    check(len(answers) == 1, f"{name}: {len(answers)} responses to id {request_id}: {out[:2000]!r}")
    if len(answers) != 1:
        return
    if expected == "result":
        check("result" in answers[0], f"{name}: expected the result: {answers[0]}")
        return
    error = answers[0].get("error", {})
    message = error.get("message", "")
    check(error.get("code") == -32000 and message.startswith(expected), f"{name}: error reply {answers[0]}")
    # Only the status and the body's first line: no URL, no headers.
    check("TOKEN" not in message and "Content-" not in message and len(message) < 300,
          f"{name}: error message says too much: {message!r}")


# ---------------------------------------------------------------- SDK peers

class SdkServer:
    """The SDK server (mcp_server.mjs) with its request log."""

    def __init__(self, mode, port=0, tag=""):
        self.log_path = os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                     f"mcp-bridge-{os.getpid()}-{mode}{tag}.jsonl")
        if os.path.exists(self.log_path):
            os.remove(self.log_path)
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "mcp_server.mjs"), mode, self.log_path, str(port)],
                                     cwd=HERE, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = []
        reader = threading.Thread(target=lambda: ready.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(30)
        if not ready or not ready[0].strip():
            self.stop()
            raise RuntimeError(f"{mode}: MCP server did not start")
        self.port = json.loads(ready[0])["port"]
        self.url = f"http://127.0.0.1:{self.port}/mcp"

    def records(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(raw) for raw in f]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()

    def remove_log(self):
        if os.path.exists(self.log_path):
            os.remove(self.log_path)


def sdk_round_trip(mode):
    server = SdkServer(mode)
    try:
        client = subprocess.run(["node", os.path.join(HERE, "mcp_client.mjs"), BRIDGE, server.url, mode], cwd=HERE,
                                capture_output=True, text=True, timeout=60)
        check(client.returncode == 0, f"{mode}: stdio client failed: {client.stderr[-2000:]}")
        if client.returncode != 0:
            return
        seen = json.loads(client.stdout)
        check(seen["server"] == "bridge-test-server", f"{mode}: initialize: {seen}")
        check(seen["tools"] == ["add", "slow", "announce"], f"{mode}: tools/list: {seen}")
        check(seen["result"] == [{"type": "text", "text": "5"}], f"{mode}: tools/call: {seen}")
        if mode == "sse":
            # The tool's progress notification came through its event stream
            # before the answer.
            check(len(seen["progress"]) == 1 and seen["progress"][0]["message"] == "adding",
                  f"sse: progress notification not relayed: {seen}")

        records = server.records()
        issued = [r["issued"] for r in records if "issued" in r]
        requests = [r for r in records if "http" in r]
        posts = [r for r in requests if r["http"] == "POST"]
        check(len(issued) == 1, f"{mode}: session ids issued: {issued}")
        check([r["rpc"] for r in posts] == ["initialize", "notifications/initialized", "tools/list", "tools/call"],
              f"{mode}: requests: {requests}")
        check(posts[0]["session"] is None and posts[0]["version"] is None,
              f"{mode}: initialize carried a session id or protocol version")
        later = [r for r in requests if r is not posts[0]]
        check(all(r["session"] == issued[0] for r in later),
              f"{mode}: later requests did not carry the issued session id: {requests}")
        # The version the server answered goes on every later request.
        versions = {r["version"] for r in later}
        check(len(versions) == 1 and re.fullmatch(r"\d{4}-\d{2}-\d{2}", versions.pop() or ""),
              f"{mode}: MCP-Protocol-Version: {requests}")
        check(all(r["accept"] == "application/json, text/event-stream" for r in posts),
              f"{mode}: Accept header: {requests}")
        gets = [r for r in requests if r["http"] == "GET"]
        check(len(gets) <= 1 and all(r["accept"] == "text/event-stream" for r in gets),
              f"{mode}: server event stream: {gets}")
        # The end of input ends the session.
        check(requests[-1]["http"] == "DELETE", f"{mode}: no DELETE at the end: {requests}")
    finally:
        server.stop()
        server.remove_log()


def sdk_concurrent():
    """A slow call does not hold up a ping, a fast call, its progress or its cancellation."""
    server = SdkServer("sse", tag="-concurrent")
    try:
        client = subprocess.run(["node", os.path.join(HERE, "mcp_client.mjs"), BRIDGE, server.url, "concurrent"],
                                cwd=HERE, capture_output=True, text=True, timeout=60)
        check(client.returncode == 0, f"concurrent: stdio client failed: {client.stderr[-2000:]}")
        if client.returncode != 0:
            return
        seen = json.loads(client.stdout)
        print(f"concurrent: ping {seen['pingMs']:.1f} ms, fast call {seen['fastMs']:.1f} ms while the slow call ran;"
              f" progress at {seen['progress']} ms; cancelled at {seen['cancelAt']} ms", file=sys.stderr)
        check(seen["fast"] == [{"type": "text", "text": "5"}], f"concurrent: fast call: {seen}")
        # Behind a 5 s call these would take seconds; the margin keeps a busy machine from failing the test.
        check(seen["pingMs"] < 1000 and seen["fastMs"] < 1000, f"concurrent: ping or fast call waited: {seen}")
        check(len(seen["progress"]) >= 3 and seen["progress"][2] <= seen["cancelAt"],
              f"concurrent: progress did not arrive while the call ran: {seen}")
        check(seen["outcome"].startswith("rejected"), f"concurrent: the slow call was not cancelled: {seen}")

        records = server.records()
        slow = {r["slow"]: r for r in records if "slow" in r}
        check("started" in slow and "cancelled" in slow and "finished" not in slow,
              f"concurrent: the server did not see the cancellation: {slow}")
        if "started" in slow and "cancelled" in slow:
            check(slow["cancelled"]["at"] - slow["started"]["at"] < 5000,
                  f"concurrent: cancellation reached the server too late: {slow}")
        requests = [r for r in records if "http" in r]
        check(any(r["rpc"] == "notifications/cancelled" for r in requests), "concurrent: no cancellation posted")
        check(requests and requests[-1]["http"] == "DELETE", f"concurrent: no DELETE at the end: {requests}")
    finally:
        server.stop()
        server.remove_log()


def start_session(bridge, name):
    """initialize (id 1) and its notification, through the bridge."""
    bridge.send({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": INITIALIZE})
    init, _ = bridge.answer(1)
    check(init is not None and "result" in init, f"{name}: initialize: {init}")
    bridge.send({"jsonrpc": "2.0", "method": "notifications/initialized"})


def sdk_end_of_input():
    """Standard input closed with a call in flight: the answer, then DELETE, then exit 0."""
    server = SdkServer("sse", tag="-eof")
    bridge = Bridge(server.url)
    try:
        start_session(bridge, "eof")
        # A message outside any request comes on the GET stream the bridge opened.
        wait_for(lambda: any(r.get("http") == "GET" for r in server.records()))
        bridge.send({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "announce", "arguments": {}}})
        changed, _ = bridge.message(lambda msg: msg.get("method") == "notifications/tools/list_changed")
        check(changed is not None, "eof: server notification outside a request not relayed")
        bridge.send({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                     "params": {"name": "slow", "arguments": {"ms": 1500}, "_meta": {"progressToken": "p"}}})
        time.sleep(0.3)  # the call is under way
        rc, rest = bridge.finish()
        check(rc == 0, f"eof: exit status {rc}: {bridge.stderr[-2000:]!r}")
        answers = [json.loads(raw) for raw in rest]
        done = [m for m in answers if m.get("id") == 2]
        check(len(done) == 1 and done[0].get("result", {}).get("content") == [{"type": "text", "text": "slept"}],
              f"eof: answer of the call in flight: {rest}")
        check(any(m.get("method") == "notifications/progress" for m in answers), f"eof: no progress: {rest}")

        records = server.records()
        requests = [r for r in records if "http" in r]
        issued = [r["issued"] for r in records if "issued" in r]
        finished = [r for r in records if r.get("slow") == "finished"]
        check(requests and requests[-1]["http"] == "DELETE" and requests[-1]["session"] == issued[0],
              f"eof: no DELETE of the session at the end: {requests}")
        check(finished and requests[-1]["at"] >= finished[0]["at"], f"eof: DELETE before the call ended: {records}")
    finally:
        if bridge.proc.poll() is None:
            bridge.proc.kill()
            bridge.proc.wait()
        server.stop()
        server.remove_log()


def sdk_restart():
    """A server restarted between two calls: session expired for the call, a new initialize works."""
    first = SdkServer("json", tag="-restart1")
    port = first.port
    bridge = Bridge(first.url)
    second = None
    try:
        call = {"name": "add", "arguments": {"a": 2, "b": 3}}
        bridge.send({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": INITIALIZE})
        check(bridge.answer(1)[0] is not None, "restart: first initialize")
        bridge.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        bridge.send({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": call})
        answer, _ = bridge.answer(2)
        check(answer and answer["result"]["content"][0]["text"] == "5", f"restart: first call: {answer}")

        first.stop()
        second = SdkServer("json", port=port, tag="-restart2")
        bridge.send({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": call})
        expired, _ = bridge.answer(3)
        check(expired is not None and expired.get("error", {}).get("code") == -32001
              and "Session expired" in expired["error"]["message"], f"restart: expected session expired: {expired}")

        bridge.send({"jsonrpc": "2.0", "id": 4, "method": "initialize", "params": INITIALIZE})
        init, _ = bridge.answer(4)
        check(init is not None and "result" in init, f"restart: new initialize: {init}")
        bridge.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        bridge.send({"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": call})
        answer, _ = bridge.answer(5)
        check(answer and answer.get("result", {}).get("content", [{}])[0].get("text") == "5",
              f"restart: call in the new session: {answer}")
        rc, _ = bridge.finish()
        check(rc == 0, f"restart: exit status {rc}")

        records = second.records()
        issued = [r["issued"] for r in records if "issued" in r]
        posts = [r for r in records if r.get("http") == "POST"]
        check([r["rpc"] for r in posts] == ["tools/call", "initialize", "notifications/initialized", "tools/call"],
              f"restart: requests to the new server: {posts}")
        if len(posts) == 4 and len(issued) == 1:
            check(posts[0]["session"] not in (None, issued[0]) and posts[1]["session"] is None
                  and posts[3]["session"] == issued[0], f"restart: session ids sent: {posts}")
    finally:
        if bridge.proc.poll() is None:
            bridge.proc.kill()
            bridge.proc.wait()
        for server in (first, second):
            if server:
                server.stop()
                server.remove_log()


def sdk_error_pages():
    """The SDK's Express app answers a wrong path, a malformed and an oversized
    body with HTML pages: each request still gets exactly one JSON line."""
    server = SdkServer("express", tag="-pages")
    try:
        base = f"http://127.0.0.1:{server.port}"
        check_one_answer("sdk 404 page", base + "/wrong", {"jsonrpc": "2.0", "id": 1, "method": "tools/list"},
                         "HTTP error: 404 Not Found: <!DOCTYPE html>")
        check_one_answer("sdk 400 page", server.url, b"{not json\n", "HTTP error: 400 Bad Request: <!DOCTYPE html>")
        big = {"jsonrpc": "2.0", "id": "big", "method": "tools/list", "params": {"pad": "x" * 200_000}}
        check_one_answer("sdk 413 page", server.url, big, "HTTP error: 413 ")
        # The SDK's own client gets the error at once, not after its time-out.
        client = subprocess.run(["node", os.path.join(HERE, "mcp_client.mjs"), BRIDGE, base + "/wrong", "refused"],
                                cwd=HERE, capture_output=True, text=True, timeout=120)
        seen = json.loads(client.stdout) if client.returncode == 0 else {}
        check(seen.get("error") and "404 Not Found" in seen["error"] and seen["ms"] < 10000,
              f"sdk 404 page: the stdio client saw {seen or client.stderr[-2000:]}")
        # The same server answers a well-formed request with its JSON.
        init = {"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": INITIALIZE}
        check_one_answer("sdk initialize", server.url, init, "result")
    finally:
        server.stop()
        server.remove_log()


def sdk_cancel_at_bound():
    """With every request slot held by a slow call, a cancellation still goes out at once."""
    server = SdkServer("sse", tag="-bound")
    bridge = Bridge(server.url)
    try:
        start_session(bridge, "cancel at bound")
        slow = {"name": "slow", "arguments": {"ms": 30000}}
        for request_id in range(100, 132):
            bridge.send({"jsonrpc": "2.0", "id": request_id, "method": "tools/call", "params": slow})

        def started():
            return {r["id"] for r in server.records() if r.get("slow") == "started"}
        check(wait_for(lambda: len(started()) == 32, 20), f"cancel at bound: {len(started())} slow calls started")
        # A 33rd request waits for a slot; the cancellation behind it does not.
        bridge.send({"jsonrpc": "2.0", "id": 200, "method": "tools/call",
                     "params": {"name": "add", "arguments": {"a": 2, "b": 3}}})
        sent = time.monotonic()
        bridge.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 105}})
        seen = wait_for(lambda: any(r.get("slow") == "cancelled" and r.get("id") == 105 for r in server.records()), 10)
        took = time.monotonic() - sent
        print(f"cancel at bound: the server saw the cancellation after {took * 1000:.0f} ms", file=sys.stderr)
        check(seen and took < 3, f"cancel at bound: cancellation seen {seen} after {took:.1f} s")
        # Its slot is free again: the waiting request goes and is answered.
        answer, _ = bridge.answer(200, timeout=10)
        check(answer is not None and answer.get("result", {}).get("content") == [{"type": "text", "text": "5"}],
              f"cancel at bound: the waiting request: {answer}")
        for request_id in range(100, 132):
            if request_id != 105:
                bridge.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": request_id}})
        rc, rest = bridge.finish(timeout=20)
        check(rc == 0, f"cancel at bound: exit status {rc}")
        cancelled = [json.loads(raw).get("id") for raw in rest if json.loads(raw).get("id") in range(100, 132)]
        check(cancelled == [], f"cancel at bound: cancelled calls answered: {cancelled}")
    finally:
        kill(bridge)
        server.stop()
        server.remove_log()


def test_sdk():
    subprocess.run(["bash", os.path.join(HERE, "install_peers.sh")], check=True, timeout=600)
    for mode in ("json", "sse"):
        sdk_round_trip(mode)
    sdk_error_pages()
    sdk_cancel_at_bound()
    sdk_concurrent()
    sdk_end_of_input()
    sdk_restart()


# ---------------------------------------------------------------- fake origin

class Origin(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # many exchanges at once must not overflow the listen backlog

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.requests = []  # POSTs: (header list in order, body bytes)
        self.others = []  # GET and DELETE: (method, header list in order)
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.release = threading.Event()  # lets "hold" requests answer
        self.held = 0  # "hold" requests waiting at once
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/mcp/TOKEN"

    def close(self):
        self.stop.set()
        self.shutdown()
        self.server_close()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def refuse(self):
        with self.server.lock:
            self.server.others.append((self.command, list(self.headers.items())))
        self.reply(405, b"")

    do_GET = refuse
    do_DELETE = refuse

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with self.server.lock:
            self.server.requests.append((list(self.headers.items()), body))
        try:
            msg = json.loads(body)
        except ValueError:
            msg = None
        if isinstance(msg, list):
            return self.reply(200, b'[{"jsonrpc":"2.0","id":5,"result":{}}]')
        if not isinstance(msg, dict):  # what a JSON-RPC server answers to a line that is not JSON
            return self.reply(400, b'{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null}')
        params = msg.get("params") or {}
        extra = []
        if "session" in params:
            extra.append(("mcp-session-id", params["session"].encode("latin-1")))
        method = msg.get("method")
        if method is None and msg.get("id") in ("srv-404", "no-method"):
            return self.reply(404, b"")
        if method == "initialize":
            answer = {"jsonrpc": "2.0", "id": msg.get("id"), "result": {"protocolVersion": params.get("answer", "2025-03-26")}}
            return self.reply(200, json.dumps(answer, separators=(",", ":")).encode(), extra)
        if method == "hold":
            with self.server.lock:
                self.server.held += 1
            self.server.release.wait(params.get("seconds", 20))
            answer = json.dumps({"jsonrpc": "2.0", "id": msg.get("id"), "result": {}}, separators=(",", ":"))
            return self.reply(200, answer.encode())
        if method == "accepted":
            return self.reply(202, b"", extra)
        if method == "status":
            return self.reply(params["code"], params.get("body", "").encode(), extra,
                              params.get("type", "application/json").encode(), params.get("reason", "X").encode())
        if method == "multiline":
            return self.reply(200, b'{\n  "jsonrpc": "2.0",\n  "id": %d,\n  "result": {}\n}' % msg["id"], extra)
        if method == "pretty":
            return self.reply(200, json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {"z": [1, 2], "a": "x y"}},
                                              indent=2).encode() + b"\n")
        # Answers whose text is in a foreign charset or not UTF-8.
        answer_head = b'{"jsonrpc":"2.0","id":%s,"result":' % json.dumps(msg.get("id")).encode()
        if method == "latin1":
            return self.reply(200, answer_head + b'{"t":"caf\xe9 \x80"}}', extra, b"application/json; charset=ISO-8859-1")
        if method == "utf16bom":
            return self.reply(200, ("\ufeff" + answer_head.decode() + "{\"t\":\"\u00fc\"}}").encode("utf-16-le"), extra)
        if method == "badutf8":
            return self.reply(200, answer_head + b'{"t":"a\xffb"}}', extra)
        if method == "truncated":
            return self.truncated()
        if method == "stream":
            return self.stream(msg["id"])
        if method == "stream_short":  # ends after a notification, without the answer
            return self.short_stream(b'data: {"jsonrpc":"2.0","method":"notifications/message","params":{}}\n\n')
        if method == "stream_unterminated":  # the answer's event lacks its blank line
            return self.short_stream(b'data: {"jsonrpc":"2.0","id":%d,"result":{}}\n' % msg["id"])
        answer = json.dumps({"jsonrpc": "2.0", "id": msg.get("id"), "result": {}}, separators=(",", ":"))
        return self.reply(200, answer.encode(), extra)

    def reply(self, code, body, extra=(), content_type=b"application/json", reason=b"X"):
        head = b"HTTP/1.1 %d %s\r\n" % (code, reason)
        if body:
            head += b"Content-Type: " + content_type + b"\r\n"
        for name, value in extra:
            head += name.encode() + b": " + value + b"\r\n"
        head += b"Content-Length: %d\r\n\r\n" % len(body)
        self.wfile.write(head + body)
        self.wfile.flush()

    def truncated(self):
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                         b'{"jsonrpc"')
        self.wfile.flush()
        self.close_connection = True

    def short_stream(self, events):
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                         b": open\n\n" + events)
        self.wfile.flush()
        self.close_connection = True

    def stream(self, request_id):
        # Each piece is flushed on its own, splitting lines, CRLFs and a
        # UTF-8 character; the stream stays open after the answer.
        answer = json.dumps({"jsonrpc": "2.0", "id": request_id, "result": {"t": "\u00e9"}},
                            ensure_ascii=False, separators=(",", ":")).encode()
        split = answer.index(b"\xc3") + 1
        pieces = [
            b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n",
            b": keep-alive comment\r\n\r",
            b"\nevent: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"roots/list\"}\r\n\r\n",
            b"data: {\"jsonrpc\":\"2.0\",\n",
            b"data: \"method\":\"notifications/message\",\"params\":{}}\n\n",
            b"event: ping\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"not-a-message-event\"}\n\n",
            b"data: not json\n\n",
            b"data:" + answer[:split],
            answer[split:] + b"\n\n",
        ]
        try:
            for piece in pieces:
                self.wfile.write(piece)
                self.wfile.flush()
                time.sleep(0.05)
        except OSError:
            return
        self.server.stop.wait(20)  # the bridge must not wait for this
        self.close_connection = True


def line(obj):
    return json.dumps(obj, separators=(",", ":")).encode() + b"\n"


def session_of(headers):
    values = [v for k, v in headers if k.lower() == "mcp-session-id"]
    return values[0] if values else None


def wait_for(cond, timeout=10):
    deadline = time.monotonic() + timeout
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.01)
    return cond()


def read_lines(bridge, count, timeout=10):
    """`count` output lines, joined (fewer when they do not come in time)."""
    out = b""
    for _ in range(count):
        raw = bridge.read(timeout)
        if raw is None:
            break
        out += raw
    return out


def quiet_notification(bridge, origin, message):
    """Sends a line that gets no output and waits until its answer is in (the bridge takes a session id from it)."""
    count = len(origin.requests)
    bridge.send(message)
    wait_for(lambda: len(origin.requests) > count)
    time.sleep(0.3)


@contextlib.contextmanager
def bridged_origin():
    """A fake origin and a bridge to it, both ended afterwards."""
    origin = Origin()
    bridge = Bridge(origin.url)
    try:
        yield origin, bridge
    finally:
        origin.release.set()
        kill(bridge)
        origin.close()


def kill(bridge):
    if bridge.proc.poll() is None:
        bridge.proc.kill()
        bridge.proc.wait()


def test_session_and_statuses():
    origin = Origin()
    bridge = Bridge(origin.url)
    try:
        out = b""
        # A 404 to a request without a session id is an answer like any other;
        # a JSON body that holds no response to the request is followed by the error.
        bridge.send({"jsonrpc": "2.0", "id": 0, "method": "status", "params": {"code": 404, "body": '{"nf":1}'}})
        out += read_lines(bridge, 2)
        bridge.send({"jsonrpc": "2.0", "id": 1, "method": "plain", "params": {"session": "s-1"}})
        out += read_lines(bridge, 1)
        quiet_notification(bridge, origin, {"jsonrpc": "2.0", "method": "note", "params": {"session": "s-2"}})
        bridge.send({"jsonrpc": "2.0", "id": 2, "method": "plain", "params": {"session": "s\xff3"}})  # unusable
        out += read_lines(bridge, 1)
        bridge.send({"jsonrpc": "2.0", "id": 3, "method": "accepted"})  # 202 without a body: still answered
        out += read_lines(bridge, 1)
        # A 404 to a request that carried a session id: the session expired.
        bridge.send({"jsonrpc": "2.0", "id": 4, "method": "status", "params": {"code": 404, "session": "s-4"}})
        out += read_lines(bridge, 1)
        bridge.send({"jsonrpc": "2.0", "id": 5, "method": "status", "params": {"code": 500, "body": '{"oops":1}'}})
        out += read_lines(bridge, 2)
        bridge.send({"jsonrpc": "2.0", "id": 6, "method": "plain", "params": {"session": ""}})
        out += read_lines(bridge, 1)
        bridge.send({"jsonrpc": "2.0", "id": 7, "method": "plain"})
        out += read_lines(bridge, 1)
        rc, rest = bridge.finish()
        check(rc == 0 and rest == [], f"session: exit status {rc}, trailing output {rest!r}: {bridge.stderr!r}")
        lines = out.split(b"\n")
        check(len(lines) == 11, f"session: output {out!r}")
        if len(lines) == 11:
            check(lines[0] == b'{"nf":1}' and lines[2:4] == [b'{"jsonrpc":"2.0","id":1,"result":{}}',
                                                            b'{"jsonrpc":"2.0","id":2,"result":{}}']
                  and lines[6] == b'{"oops":1}' and lines[8:] == [b'{"jsonrpc":"2.0","id":6,"result":{}}',
                                                                 b'{"jsonrpc":"2.0","id":7,"result":{}}', b""],
                  f"session: output {out!r}")
            for raw, request_id, message in [(lines[1], 0, "HTTP error: 404 X: the answer holds no response"),
                                             (lines[4], 3, "HTTP error: 202 X: empty answer"),
                                             (lines[7], 5, "HTTP error: 500 X: the answer holds no response")]:
                error = json.loads(raw)
                check(error["id"] == request_id and error["error"]["code"] == -32000
                      and error["error"]["message"].startswith(message), f"session: error line {raw!r}")
            expired = json.loads(lines[5])
            check(expired["id"] == 4 and expired["error"]["code"] == -32001
                  and expired["error"]["message"].startswith("Session expired"), f"session: expired line {lines[5]!r}")
        sent = [session_of(h) for h, _ in origin.requests]
        # s-1 from a request, s-2 from a notification's answer, the unusable
        # value ignored, the 404 drops the session (its header too), then an empty id.
        check(sent == [None, None, "s-1", "s-2", "s-2", "s-2", None, None, ""], f"session: ids sent {sent}")
        names = [[k.lower() for k, _ in h if k.lower() in ("content-type", "accept", "mcp-session-id")]
                 for h, _ in origin.requests]
        check(names[2] == ["content-type", "accept", "mcp-session-id"], f"session: header order {names[2]}")
        first = dict((k.lower(), v) for k, v in origin.requests[0][0])
        check(first.get("content-type") == "application/json"
              and first.get("accept") == "application/json, text/event-stream", f"session: headers {first}")
        # The end of input ends the (empty) session; 405 is fine.
        check([(m, session_of(h)) for m, h in origin.others] == [("DELETE", "")], f"session: {origin.others}")
    finally:
        kill(bridge)
        origin.close()


def test_expired_answer_line():
    """A 404 to the client's answer to a server request drops the session but writes no error."""
    origin = Origin()
    bridge = Bridge(origin.url)
    try:
        bridge.send({"jsonrpc": "2.0", "id": 1, "method": "plain", "params": {"session": "s-1"}})
        out = read_lines(bridge, 1)
        quiet_notification(bridge, origin, {"jsonrpc": "2.0", "id": "srv-404", "result": {}})
        bridge.send({"jsonrpc": "2.0", "id": 2, "method": "plain"})
        out += read_lines(bridge, 1)
        rc, rest = bridge.finish()
        check(rc == 0 and out + b"".join(rest) == b'{"jsonrpc":"2.0","id":1,"result":{}}\n'
              b'{"jsonrpc":"2.0","id":2,"result":{}}\n', f"expired answer: {rc} {out!r} {rest!r}")
        check([session_of(h) for h, _ in origin.requests] == [None, "s-1", None] and origin.others == [],
              f"expired answer: sessions {[session_of(h) for h, _ in origin.requests]}, then {origin.others}")

        # A request without a method is still a request: it gets the error.
        bridge = Bridge(origin.url)
        bridge.send({"jsonrpc": "2.0", "id": 1, "method": "plain", "params": {"session": "s-1"}})
        read_lines(bridge, 1)
        bridge.send({"jsonrpc": "2.0", "id": "no-method"})
        expired, _ = bridge.answer("no-method", timeout=5)
        check(expired is not None and expired["error"]["code"] == -32001, f"expired answer: no method: {expired}")
    finally:
        kill(bridge)
        origin.close()


def test_initialize_and_version():
    origin = Origin()
    bridge = Bridge(origin.url)
    try:
        init = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"session": "s-9"}}
        bridge.send(init)
        first = read_lines(bridge, 1)
        bridge.send({"jsonrpc": "2.0", "id": 2, "method": "plain"})
        second = read_lines(bridge, 1)
        check(first.startswith(b'{"jsonrpc":"2.0","id":1,"result":') and second == b'{"jsonrpc":"2.0","id":2,"result":{}}\n',
              f"version: output {first!r} {second!r}")
        # A second initialize: the answered version is not sent on it, the new one afterwards.
        bridge.send({"jsonrpc": "2.0", "id": 3, "method": "initialize", "params": {"answer": "2025-06-18"}})
        read_lines(bridge, 1)
        bridge.send({"jsonrpc": "2.0", "id": 4, "method": "plain"})
        read_lines(bridge, 1)
        rc, _ = bridge.finish()
        check(rc == 0, f"version: exit status {rc}")
        version = [dict((k.lower(), v) for k, v in h).get("mcp-protocol-version") for h, _ in origin.requests]
        check(version == [None, "2025-03-26", None, "2025-06-18"], f"version: MCP-Protocol-Version sent {version}")
        names = [k.lower() for k, _ in origin.requests[1][0]
                 if k.lower() in ("content-type", "accept", "mcp-session-id", "mcp-protocol-version")]
        check(names == ["content-type", "accept", "mcp-session-id", "mcp-protocol-version"], f"version: order {names}")
        # One GET for server messages after the first initialize; its 405 is not retried.
        others = [(m, dict((k.lower(), v) for k, v in h)) for m, h in origin.others]
        gets = [h for m, h in others if m == "GET"]
        check(len(gets) == 1 and gets[0].get("accept") == "text/event-stream"
              and gets[0].get("mcp-session-id") == "s-9" and gets[0].get("mcp-protocol-version") == "2025-03-26",
              f"version: server stream requests {others}")
        check(others and others[-1][0] == "DELETE" and others[-1][1].get("mcp-session-id") == "s-9"
              and others[-1][1].get("mcp-protocol-version") == "2025-06-18", f"version: DELETE {others}")
    finally:
        kill(bridge)
        origin.close()


def test_lines_and_bodies():
    origin = Origin()
    bridge = Bridge(origin.url)
    try:
        req = {"jsonrpc": "2.0", "id": 1, "method": "plain"}
        out = b""
        bridge.send(b"\n" + b"   \t\n" + b"\r\n" + "\u3000\u00a0\n".encode())  # blank: no request
        bridge.send(json.dumps(req).encode() + b"\r\n")  # CRLF ends a line too
        out += read_lines(bridge, 1)
        bridge.send(b"not json at all\n")
        out += read_lines(bridge, 1)
        bridge.send(b"".join([
            line([{"jsonrpc": "2.0", "id": 5, "method": "plain"}]),  # batch: posted, answer not written
            line({"jsonrpc": "2.0", "method": "plain"}),  # notification answered with a body: not written
            line({"jsonrpc": "2.0", "id": None, "method": "plain"}),  # null id: a notification
        ]))
        bridge.send({"jsonrpc": "2.0", "id": 2, "method": "multiline"})  # written as one line
        out += read_lines(bridge, 1)
        for request_id, method in [(3, "latin1"), (4, "utf16bom"), (5, "badutf8")]:
            bridge.send({"jsonrpc": "2.0", "id": request_id, "method": method})
            out += read_lines(bridge, 1)
        bridge.send({"jsonrpc": "2.0", "id": 6, "method": "truncated"})
        bridge.send(b'{"jsonrpc":"2.0","id":"last","method":"plain"}')  # no line feed at the end of input
        rc, rest = bridge.finish()
        check(rc == 0, f"lines: exit status {rc}: {bridge.stderr!r}")
        expected = (b'{"jsonrpc":"2.0","id":1,"result":{}}\n'
                    b'{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null}\n'
                    b'{"jsonrpc":"2.0","id":2,"result":{}}\n'
                    + '{"jsonrpc":"2.0","id":3,"result":{"t":"caf\u00e9 \u20ac"}}\n'.encode()
                    + '{"jsonrpc":"2.0","id":4,"result":{"t":"\u00fc"}}\n'.encode()
                    + '{"jsonrpc":"2.0","id":5,"result":{"t":"a\ufffdb"}}\n'.encode())
        check(out == expected, f"lines: output {out!r}")
        # The body cut short is answered with an error; the two last lines go out at once.
        rest = sorted(rest)
        check(len(rest) == 2 and rest[1] == b'{"jsonrpc":"2.0","id":"last","result":{}}\n'
              and rest[0].startswith(b'{"error":{"code":-32000,"message":"HTTP error: 200 OK: the answer was cut off: ')
              and rest[0].endswith(b'"},"id":6,"jsonrpc":"2.0"}\n'), f"lines: last lines {rest!r}")
        bodies = [b for _, b in origin.requests]
        check(len(bodies) == 11, f"lines: {len(bodies)} requests, blank lines must send none")
        check(bodies[0] == json.dumps(req).encode(), f"lines: body not sent as read: {bodies[0]!r}")
        check(b"not json at all" in bodies, f"lines: non-JSON body missing: {bodies!r}")
        check(b'{"jsonrpc":"2.0","id":"last","method":"plain"}' in bodies, "lines: last line")
    finally:
        kill(bridge)
        origin.close()


def test_event_stream():
    origin = Origin()
    bridge = Bridge(origin.url)
    try:
        start = time.monotonic()
        bridge.send({"jsonrpc": "2.0", "id": 41, "method": "stream"})
        out = read_lines(bridge, 3)
        bridge.send({"jsonrpc": "2.0", "id": 42, "method": "plain"})
        out += read_lines(bridge, 1)
        rc, rest = bridge.finish()
        seconds = time.monotonic() - start
        check(rc == 0 and rest == [], f"stream: exit status {rc}, trailing {rest!r}: {bridge.stderr!r}")
        expected = (b'{"jsonrpc":"2.0","id":"srv-1","method":"roots/list"}\n'
                    b'{"jsonrpc":"2.0","method":"notifications/message","params":{}}\n'
                    + '{"jsonrpc":"2.0","id":41,"result":{"t":"\u00e9"}}\n'.encode()
                    + b'{"jsonrpc":"2.0","id":42,"result":{}}\n')
        check(out == expected, f"stream: output {out!r}")
        check(seconds < 10, f"stream: the bridge waited for the open stream ({seconds:.1f} s)")
    finally:
        kill(bridge)
        origin.close()


def test_answer_table():
    """Whatever the server answers, a request gets exactly one JSON line with its id."""
    origin = Origin()
    try:
        html = "<html>\n<head><title>502 Bad Gateway</title></head>\n<body>\n<center><h1>502 Bad Gateway</h1></center>\n</body>\n</html>\n"
        cases = [
            ("200 pretty JSON", "pretty", {}, "result"),
            ("500 text", "status", {"code": 500, "reason": "Internal Server Error", "type": "text/plain",
                                    "body": "Internal Server Error\n\n"},
             "HTTP error: 500 Internal Server Error: Internal Server Error"),
            ("500 empty", "status", {"code": 500, "reason": "Internal Server Error"},
             "HTTP error: 500 Internal Server Error: empty answer"),
            ("502 HTML", "status", {"code": 502, "reason": "Bad Gateway", "type": "text/html", "body": html},
             "HTTP error: 502 Bad Gateway: <html>"),
            ("body cut mid-way", "truncated", {}, "HTTP error: 200 OK: the answer was cut off: "),
            ("event stream ending before the answer", "stream_short", {},
             "HTTP error: 200 OK: the event stream ended without the response"),
            ("last event without its blank line", "stream_unterminated", {},
             "HTTP error: 200 OK: the event stream ended without the response"),
        ]
        for name, method, params, expected in cases:
            # The notification the short stream sends before it ends is a line of its own.
            lines = 2 if method == "stream_short" else 1
            check_one_answer(name, origin.url, {"jsonrpc": "2.0", "id": 11, "method": method, "params": params},
                             expected, lines)
    finally:
        origin.close()


def test_invalid_utf8_line():
    """A line that is not UTF-8 gets a parse error; the lines around it are served."""
    with bridged_origin() as (origin, bridge):
        bridge.send({"jsonrpc": "2.0", "id": 1, "method": "plain"})
        out = read_lines(bridge, 1)
        bridge.send(b'{"jsonrpc":"2.0","id":2,"method":"plain","x":"\xff"}\n')
        out += read_lines(bridge, 1)
        bridge.send({"jsonrpc": "2.0", "id": 3, "method": "plain"})
        out += read_lines(bridge, 1)
        rc, rest = bridge.finish()
        check(rc == 0 and rest == [], f"invalid UTF-8: exit status {rc}, trailing {rest!r}")
        check(out == b'{"jsonrpc":"2.0","id":1,"result":{}}\n'
              b'{"error":{"code":-32700,"message":"Parse error: the line is not valid UTF-8"},"id":null,"jsonrpc":"2.0"}\n'
              b'{"jsonrpc":"2.0","id":3,"result":{}}\n', f"invalid UTF-8: output {out!r}")
        check(len(origin.requests) == 2, f"invalid UTF-8: {len(origin.requests)} requests, the bad line must not go")


def test_bound():
    """At most 32 exchanges at once; the lines past the bound wait and are sent later."""
    origin = Origin()
    bridge = Bridge(origin.url)
    try:
        bridge.send({"jsonrpc": "2.0", "id": 0, "method": "plain"})
        read_lines(bridge, 1)
        for request_id in range(1, 41):
            bridge.send({"jsonrpc": "2.0", "id": request_id, "method": "hold"})
        wait_for(lambda: origin.held >= 32)
        time.sleep(0.5)
        check(origin.held == 32, f"bound: {origin.held} exchanges held at once")
        # Notifications and the client's responses do not wait for a request slot.
        bridge.send({"jsonrpc": "2.0", "method": "notifications/progress", "params": {}})
        bridge.send({"jsonrpc": "2.0", "id": "srv-7", "result": {}})
        bodies = lambda: [b for _, b in origin.requests]
        passed = wait_for(lambda: any(b"notifications/progress" in b for b in bodies())
                          and any(b'"srv-7"' in b for b in bodies()), 5)
        check(passed and origin.held == 32, f"bound: a notification or response waited behind the bound ({origin.held})")
        # A request cancelled while it waits is never sent.
        bridge.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 40}})
        wait_for(lambda: any(b"notifications/cancelled" in b for b in bodies()), 5)
        origin.release.set()
        ids = sorted(json.loads(raw)["id"] for raw in read_lines(bridge, 39).splitlines())
        check(ids == list(range(1, 40)), f"bound: answered {ids}")
        rc, rest = bridge.finish()
        check(rc == 0 and rest == [], f"bound: exit status {rc}, then {rest!r}")
        sent = [json.loads(b).get("id") for b in bodies() if b'"hold"' in b]
        check(sorted(sent) == list(range(1, 40)), f"bound: requests sent {sorted(sent)}")
    finally:
        origin.release.set()
        kill(bridge)
        origin.close()


def test_cancel_first_line():
    """The first line goes alone, but a cancellation of it does not wait for it."""
    with bridged_origin() as (origin, bridge):
        bridge.send({"jsonrpc": "2.0", "id": 1, "method": "hold"})
        wait_for(lambda: origin.held == 1)
        bridge.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}})
        bridge.send({"jsonrpc": "2.0", "id": 2, "method": "plain"})
        answer, before = bridge.answer(2, timeout=5)
        check(answer is not None and before == [] and origin.held == 1 and not origin.release.is_set(),
              f"cancel first line: {answer} {before} while the first was held")
        origin.release.set()
        rc, rest = bridge.finish()
        check(rc == 0 and rest == [], f"cancel first line: exit status {rc}, then {rest!r}")


def test_abandoned_at_end():
    """A request still held when the end of input stops waiting (30 s) gets its error line."""
    with bridged_origin() as (origin, bridge):
        bridge.send({"jsonrpc": "2.0", "id": 0, "method": "plain"})
        read_lines(bridge, 1)
        bridge.send({"jsonrpc": "2.0", "id": 1, "method": "hold", "params": {"seconds": 60}})
        wait_for(lambda: origin.held == 1)
        start = time.monotonic()
        rc, rest = bridge.finish(timeout=45)
        seconds = time.monotonic() - start
        check(rc == 0 and 29 < seconds < 40 and len(rest) == 1, f"abandoned: exit status {rc} after {seconds:.1f} s, {rest!r}")
        if rest:
            check(rest[0] == b'{"error":{"code":-32000,"message":"HTTP error: no answer within 30000 ms after the end of input"},'
                  b'"id":1,"jsonrpc":"2.0"}\n', f"abandoned: {rest[0]!r}")


def test_unreachable():
    url = f"http://127.0.0.1:{free_port()}/mcp"
    stdin = b"".join([
        line({"jsonrpc": "2.0", "id": 7, "method": "tools/list"}),
        line({"jsonrpc": "2.0", "method": "notifications/initialized"}),
        b"{not json\n",
        line({"jsonrpc": "2.0", "id": "a\"b", "method": "ping"}),
    ])
    rc, out, err, _ = run_bridge(url, stdin)
    check(rc == 0, f"unreachable: exit status {rc}")
    lines = out.split(b"\n")
    check(len(lines) == 4 and lines[3] == b"", f"unreachable: expected three lines, got {out!r}")
    if len(lines) != 4:
        return
    prefix = b'{"error":{"code":-32000,"message":"HTTP error: '
    # The first line goes alone; the others are posted at once, so their answers come in any order.
    found = [lines[0]] + sorted(lines[1:3], key=lambda raw: raw.endswith(b',"id":null,"jsonrpc":"2.0"}'), reverse=True)
    for raw, id_text in zip(found, [b"7", b"null", b'"a\\"b"']):
        check(raw.startswith(prefix) and raw.endswith(b'"},"id":' + id_text + b',"jsonrpc":"2.0"}'),
              f"unreachable: error line {raw!r}")
        check(len(json.loads(raw)["error"]["message"]) > len("HTTP error: "), f"unreachable: no description {raw!r}")

    # Only HTTP is spoken: a file URL is an error, never the file's content.
    rc, out, err, _ = run_bridge("file://" + os.path.abspath(__file__), line({"jsonrpc": "2.0", "id": 8, "method": "x"}))
    check(rc == 0 and out.startswith(prefix) and out.endswith(b',"id":8,"jsonrpc":"2.0"}\n'), f"file url: {out[:200]!r}")


def test_input_end():
    origin = Origin()
    try:
        rc, out, err, _ = run_bridge(origin.url, b"")
        check(rc == 0 and out == b"", f"empty input: {rc} {out!r}")
    finally:
        origin.close()


def main():
    global BRIDGE
    if len(sys.argv) != 3 or sys.argv[2] not in ("sdk", "edge"):
        print(__doc__, file=sys.stderr)
        return 2
    BRIDGE = os.path.abspath(sys.argv[1])
    if sys.argv[2] == "sdk":
        test_sdk()
    else:
        test_session_and_statuses()
        test_expired_answer_line()
        test_initialize_and_version()
        test_lines_and_bodies()
        test_event_stream()
        test_answer_table()
        test_invalid_utf8_line()
        test_bound()
        test_cancel_first_line()
        test_abandoned_at_end()
        test_unreachable()
        test_input_end()
    print(f"{PASSED} passed, {len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
