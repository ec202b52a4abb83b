#!/usr/bin/env python3
"""Integration tests of `vespra-proxy mcp-bridge <url>`.

    test_mcp_bridge.py <vespra-proxy> sdk|edge

sdk:  a real MCP server built on the MCP TypeScript SDK (Streamable HTTP,
      one tool), once answering with JSON and once with event streams; the
      SDK's own stdio client spawns the bridge and runs initialize,
      tools/list and tools/call through it.
edge: the bridge against a small in-test HTTP origin. The origin is a fake
      on purpose: it produces byte-exact and fault cases a real MCP server
      does not (202 and error statuses with chosen headers, unusable session
      ids, foreign charsets, split event-stream bytes, a stream that stays
      open after the answer, a body cut short), and records each request's
      headers in order. Also the unreachable-server cases.
"""

import json
import os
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


# ---------------------------------------------------------------- SDK peers

def sdk_round_trip(mode):
    log_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"mcp-bridge-{os.getpid()}-{mode}.jsonl")
    if os.path.exists(log_path):
        os.remove(log_path)
    server = subprocess.Popen(["node", os.path.join(HERE, "mcp_server.mjs"), mode, log_path], cwd=HERE,
                              stdout=subprocess.PIPE, text=True)
    try:
        ready = []
        reader = threading.Thread(target=lambda: ready.append(server.stdout.readline()), daemon=True)
        reader.start()
        reader.join(30)
        check(bool(ready) and ready[0].strip(), f"{mode}: MCP server did not start")
        if not ready or not ready[0].strip():
            return
        port = json.loads(ready[0])["port"]
        url = f"http://127.0.0.1:{port}/mcp"
        client = subprocess.run(["node", os.path.join(HERE, "mcp_client.mjs"), BRIDGE, url, mode], cwd=HERE,
                                capture_output=True, text=True, timeout=60)
        check(client.returncode == 0, f"{mode}: stdio client failed: {client.stderr[-2000:]}")
        if client.returncode != 0:
            return
        seen = json.loads(client.stdout)
        check(seen["server"] == "bridge-test-server", f"{mode}: initialize: {seen}")
        check(seen["tools"] == ["add"], f"{mode}: tools/list: {seen}")
        check(seen["result"] == [{"type": "text", "text": "5"}], f"{mode}: tools/call: {seen}")
        if mode == "sse":
            # The tool's progress notification came through its event stream
            # before the answer.
            check(len(seen["progress"]) == 1 and seen["progress"][0]["message"] == "adding",
                  f"sse: progress notification not relayed: {seen}")

        with open(log_path) as f:
            records = [json.loads(line) for line in f]
        issued = [r["issued"] for r in records if "issued" in r]
        requests = [r for r in records if "http" in r]
        check(len(issued) == 1, f"{mode}: session ids issued: {issued}")
        check([r["rpc"] for r in requests] == ["initialize", "notifications/initialized", "tools/list", "tools/call"],
              f"{mode}: requests: {requests}")
        check(requests[0]["session"] is None, f"{mode}: initialize carried a session id")
        check(all(r["session"] == issued[0] for r in requests[1:]),
              f"{mode}: later requests did not carry the issued session id: {requests}")
        check(all(r["http"] == "POST" and r["accept"] == "application/json, text/event-stream" for r in requests),
              f"{mode}: method or Accept header: {requests}")
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        if os.path.exists(log_path):
            os.remove(log_path)


def test_sdk():
    subprocess.run(["bash", os.path.join(HERE, "install_peers.sh")], check=True, timeout=600)
    for mode in ("json", "sse"):
        sdk_round_trip(mode)


# ---------------------------------------------------------------- fake origin

class Origin(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.requests = []  # (header list in order, body bytes)
        self.lock = threading.Lock()
        self.stop = threading.Event()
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
        if not isinstance(msg, dict):
            return self.reply(200, b'{"raw":true}')
        params = msg.get("params") or {}
        extra = []
        if "session" in params:
            extra.append(("mcp-session-id", params["session"].encode("latin-1")))
        method = msg.get("method")
        if method == "accepted":
            return self.reply(202, b"", extra)
        if method == "status":
            return self.reply(params["code"], params.get("body", "").encode(), extra)
        if method == "multiline":
            return self.reply(200, b'{\n  "jsonrpc": "2.0",\n  "id": 1,\n  "result": {}\n}', extra)
        if method == "latin1":
            return self.reply(200, b'{"t":"caf\xe9 \x80"}', extra, b"application/json; charset=ISO-8859-1")
        if method == "utf16bom":
            return self.reply(200, "\ufeff{\"t\":\"\u00fc\"}".encode("utf-16-le"), extra)
        if method == "badutf8":
            return self.reply(200, b'{"t":"a\xffb"}', extra)
        if method == "truncated":
            return self.truncated()
        if method == "stream":
            return self.stream(msg["id"])
        answer = json.dumps({"jsonrpc": "2.0", "id": msg.get("id"), "result": {}}, separators=(",", ":"))
        return self.reply(200, answer.encode(), extra)

    def reply(self, code, body, extra=(), content_type=b"application/json"):
        head = b"HTTP/1.1 %d X\r\n" % code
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


def test_session_and_statuses():
    origin = Origin()
    try:
        stdin = b"".join([
            line({"jsonrpc": "2.0", "id": 1, "method": "plain", "params": {"session": "s-1"}}),
            line({"jsonrpc": "2.0", "method": "note", "params": {"session": "s-2"}}),  # a notification hands out s-2
            line({"jsonrpc": "2.0", "id": 2, "method": "plain", "params": {"session": "s\xff3"}}),  # unusable
            line({"jsonrpc": "2.0", "id": 3, "method": "accepted"}),
            line({"jsonrpc": "2.0", "id": 4, "method": "status", "params": {"code": 404, "session": "s-4"}}),
            line({"jsonrpc": "2.0", "id": 5, "method": "status", "params": {"code": 500, "body": '{"oops":1}'}}),
            line({"jsonrpc": "2.0", "id": 6, "method": "plain", "params": {"session": ""}}),
            line({"jsonrpc": "2.0", "id": 7, "method": "plain"}),
        ])
        rc, out, err, _ = run_bridge(origin.url, stdin)
        check(rc == 0, f"session: exit status {rc}: {err!r}")
        check(out == b'{"jsonrpc":"2.0","id":1,"result":{}}\n{"jsonrpc":"2.0","id":2,"result":{}}\n'
                     b'{"oops":1}\n{"jsonrpc":"2.0","id":6,"result":{}}\n{"jsonrpc":"2.0","id":7,"result":{}}\n',
              f"session: output {out!r}")
        sent = [session_of(h) for h, _ in origin.requests]
        # s-1 from a request, s-2 from a notification's answer, the unusable
        # value ignored, s-4 from a 404 without body, then an empty id.
        check(sent == [None, "s-1", "s-2", "s-2", "s-2", "s-4", "s-4", ""], f"session: ids sent {sent}")
        names = [[k.lower() for k, _ in h if k.lower() in ("content-type", "accept", "mcp-session-id")]
                 for h, _ in origin.requests]
        check(names[1] == ["content-type", "accept", "mcp-session-id"], f"session: header order {names[1]}")
        first = dict((k.lower(), v) for k, v in origin.requests[0][0])
        check(first.get("content-type") == "application/json"
              and first.get("accept") == "application/json, text/event-stream", f"session: headers {first}")
    finally:
        origin.close()


def test_lines_and_bodies():
    origin = Origin()
    try:
        req = {"jsonrpc": "2.0", "id": 1, "method": "plain"}
        stdin = b"".join([
            b"\n", b"   \t\n", b"\r\n", "\u3000\u00a0\n".encode(),  # blank: no request
            json.dumps(req).encode() + b"\r\n",  # CRLF ends a line too
            b"not json at all\n",
            line([{"jsonrpc": "2.0", "id": 5, "method": "plain"}]),  # batch: posted, answer not written
            line({"jsonrpc": "2.0", "method": "plain"}),  # notification answered with a body: not written
            line({"jsonrpc": "2.0", "id": None, "method": "plain"}),  # null id: a notification
            line({"jsonrpc": "2.0", "id": 2, "method": "multiline"}),
            line({"jsonrpc": "2.0", "id": 3, "method": "latin1"}),
            line({"jsonrpc": "2.0", "id": 4, "method": "utf16bom"}),
            line({"jsonrpc": "2.0", "id": 5, "method": "badutf8"}),
            line({"jsonrpc": "2.0", "id": 6, "method": "truncated"}),
            b'{"jsonrpc":"2.0","id":"last","method":"plain"}',  # no line feed at the end of input
        ])
        rc, out, err, _ = run_bridge(origin.url, stdin)
        check(rc == 0, f"lines: exit status {rc}: {err!r}")
        expected = (b'{"jsonrpc":"2.0","id":1,"result":{}}\n'
                    b'{"raw":true}\n'
                    b'{\n  "jsonrpc": "2.0",\n  "id": 1,\n  "result": {}\n}\n'
                    + '{"t":"caf\u00e9 \u20ac"}\n'.encode()
                    + '{"t":"\u00fc"}\n'.encode()
                    + '{"t":"a\ufffdb"}\n'.encode()
                    + b'{"jsonrpc":"2.0","id":"last","result":{}}\n')
        check(out == expected, f"lines: output {out!r}")
        bodies = [b for _, b in origin.requests]
        check(len(bodies) == 11, f"lines: {len(bodies)} requests, blank lines must send none")
        check(bodies[0] == json.dumps(req).encode(), f"lines: body not sent as read: {bodies[0]!r}")
        check(bodies[1] == b"not json at all", f"lines: non-JSON body {bodies[1]!r}")
        check(bodies[-1] == b'{"jsonrpc":"2.0","id":"last","method":"plain"}', "lines: last line")
    finally:
        origin.close()


def test_event_stream():
    origin = Origin()
    try:
        stdin = line({"jsonrpc": "2.0", "id": 41, "method": "stream"}) + line({"jsonrpc": "2.0", "id": 42,
                                                                                "method": "plain"})
        rc, out, err, seconds = run_bridge(origin.url, stdin)
        check(rc == 0, f"stream: exit status {rc}: {err!r}")
        expected = (b'{"jsonrpc":"2.0","id":"srv-1","method":"roots/list"}\n'
                    b'{"jsonrpc":"2.0", "method":"notifications/message","params":{}}\n'
                    + '{"jsonrpc":"2.0","id":41,"result":{"t":"\u00e9"}}\n'.encode()
                    + b'{"jsonrpc":"2.0","id":42,"result":{}}\n')
        check(out == expected, f"stream: output {out!r}")
        check(seconds < 10, f"stream: the bridge waited for the open stream ({seconds:.1f} s)")
    finally:
        origin.close()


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
    for raw, id_text in zip(lines[:3], [b"7", b"null", b'"a\\"b"']):
        check(raw.startswith(prefix) and raw.endswith(b'"},"id":' + id_text + b',"jsonrpc":"2.0"}'),
              f"unreachable: error line {raw!r}")
        check(len(json.loads(raw)["error"]["message"]) > len("HTTP error: "), f"unreachable: no description {raw!r}")

    # Only HTTP is spoken: a file URL is an error, never the file's content.
    rc, out, err, _ = run_bridge("file://" + os.path.abspath(__file__), line({"jsonrpc": "2.0", "id": 8, "method": "x"}))
    check(rc == 0 and out.startswith(prefix) and out.endswith(b',"id":8,"jsonrpc":"2.0"}\n'), f"file url: {out[:200]!r}")


def test_input_end():
    origin = Origin()
    try:
        # Invalid UTF-8 ends the input like its end does: status 0, nothing after it is sent.
        stdin = line({"jsonrpc": "2.0", "id": 1, "method": "plain"}) + b'{"id":2,"x":"\xff"}\n' + \
            line({"jsonrpc": "2.0", "id": 3, "method": "plain"})
        rc, out, err, _ = run_bridge(origin.url, stdin)
        check(rc == 0 and out == b'{"jsonrpc":"2.0","id":1,"result":{}}\n', f"input end: {rc} {out!r}")
        check(len(origin.requests) == 1, f"input end: {len(origin.requests)} requests")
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
        test_lines_and_bodies()
        test_event_stream()
        test_unreachable()
        test_input_end()
    print(f"{PASSED} passed, {len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
