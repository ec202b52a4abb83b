"""A small origin server for the HTTP client tests: prints its port, then serves
/hello, /redir/N (a chain of N redirects), /echo (method and body back),
/headers (the request headers as JSON) and /slow (answers after 300 ms)."""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        if "://" in path:  # absolute form, as a proxy would send it
            path = "/" + path.split("://", 1)[1].split("/", 1)[1]
        if path == "/hello":
            self.reply(200, "hello", [("X-Origin", "yes")])
        elif path.startswith("/redir/"):
            n = int(path.rsplit("/", 1)[1])
            if n == 0:
                self.reply(200, "done")
            else:
                self.reply(302, "", [("Location", "/redir/%d" % (n - 1))])
        elif path == "/echo":
            self.reply(200, self.command.encode() + b" " + body)
        elif path == "/headers":
            self.reply(200, json.dumps([[k, v] for k, v in self.headers.items()]))
        elif path == "/slow":
            time.sleep(0.3)
            self.reply(200, "slow")
        else:
            self.reply(404, "not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256


if __name__ == "__main__":
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
