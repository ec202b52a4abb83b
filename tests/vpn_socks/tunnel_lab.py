"""A WireGuard lab in network namespaces, shared by the VPN worker's
integration test and its benchmark (root only).

- "host" namespace (loopback only): wireguard-go's UDP side, the worker,
  curl and the probes. Nothing started there can reach outside hosts.
- "remote" namespace: wireguard-go's TUN device at 10.9.0.1 with an HTTP
  origin and an echo server.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REMOTE_ADDR = "10.9.0.1"
CLIENT_ADDR = "10.9.0.2"
ORIGIN_NAME = "origin.vespra.test"
HTTP_PORT = 8080
ECHO_PORT = 7007
STREAM_PORT = 8081
HTTPS_PORT = 8443
DNS_ADDR = REMOTE_ADDR
# Names only the name server inside the tunnel knows.
TUNNEL_NAMES = {"origin.inside.test": REMOTE_ADDR, "secure.inside.test": REMOTE_ADDR, "slow.inside.test": REMOTE_ADDR}
SLOW_NAME = "slow.inside.test"
SLOW_SECONDS = 5.0

ECHO_SERVER = r"""
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(16)
def serve(c):
    with c:
        while True:
            d = c.recv(65536)
            if not d: return
            c.sendall(d)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


# A small name server for the tunnel's far side: A records from a table,
# NXDOMAIN for the rest, and one name answered only after a delay. A test
# fixture rather than a Debian server, because no such server can be made
# to hold one answer on cue.
DNS_SERVER = r"""
import json, socket, sys, threading, time
addr, names, slow, delay = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((addr, 53))
def answer(q, peer, name, qtype):
    head = q[:2] + b"\x81\x80" + q[4:6]
    qend = 12
    while q[qend]: qend += q[qend] + 1
    question = q[12:qend + 5]
    ip = names.get(name.lower())
    if ip is None:
        s.sendto(q[:2] + b"\x81\x83" + q[4:6] + b"\0\0\0\0\0\0" + question, peer); return
    if qtype != 1:
        s.sendto(head + b"\0\0\0\0\0\0" + question, peer); return
    rr = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(ip)
    s.sendto(head + b"\x00\x01\x00\x00\x00\x00" + question + rr, peer)
while True:
    q, peer = s.recvfrom(2048)
    if len(q) < 17: continue
    labels, i = [], 12
    while i < len(q) and q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode("latin-1")); i += q[i] + 1
    name = ".".join(labels); qtype = int.from_bytes(q[i + 1:i + 3], "big")
    with open(sys.argv[5], "a") as log: log.write(name + "\n")
    if name.lower() == slow:
        threading.Timer(delay, answer, (q, peer, name, qtype)).start()
    else:
        answer(q, peer, name, qtype)
"""

# Records every datagram sent to a host-side resolver (it answers none).
QUERY_RECORDER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 53))
while True:
    q, peer = s.recvfrom(2048)
    with open(sys.argv[1], "a") as log: log.write(q.hex() + "\n")
"""

# A long deterministic stream: one random MiB block repeated.
STREAM_SERVER = r"""
import socket, sys, threading, random
addr, port = sys.argv[1], int(sys.argv[2])
block = random.Random(7).randbytes(1 << 20)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((addr, port)); s.listen(16)
def serve(c):
    with c:
        want = int(c.recv(64).split()[0])
        try:
            for _ in range(want):
                c.sendall(block)
        except OSError:
            pass
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


# Records UDP datagrams on the namespace's loopback that come from or go to
# one of the given ports: one JSON line each, with the monotonic time it
# was read, the ports and the payload. Writes "ready" once listening, stops
# after `limit` datagrams. Reads what the kernel hands every packet socket,
# so it sees exactly what crossed loopback, nothing more.
SNIFFER = r"""
import json, socket, struct, sys, time
ports, limit, out = set(json.loads(sys.argv[1])), int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
s.bind(("lo", 0))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
with open(out, "w") as f:
    f.write("ready\n"); f.flush()
    n = 0
    while n < limit:
        frame, addr = s.recvfrom(65536)
        if addr[2] == socket.PACKET_OUTGOING or len(frame) < 42 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        if ip[9] != 17:
            continue
        udp = ip[(ip[0] & 15) * 4:]
        sport, dport = struct.unpack("!HH", udp[:4])
        if sport not in ports and dport not in ports:
            continue
        f.write(json.dumps({"t": time.monotonic(), "src": socket.inet_ntoa(ip[12:16]), "sport": sport,
                            "dport": dport, "data": udp[8:].hex()}) + "\n")
        f.flush()
        n += 1
"""


# Reads for the probes below and in the tests: put in front of a probe's
# own text.
PROBE_HELPERS = r"""
def recv_exact(s, n):
    out = b""
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d: break
        out += d
    return out

def recv_all(s):
    out = b""
    while True:
        d = s.recv(65536)
        if not d: return out
        out += d
"""


def stream_block():
    import random
    return random.Random(7).randbytes(1 << 20)


def base_env(cache):
    env = dict(os.environ)
    env.pop("SPDLOG_LEVEL", None)
    env["VESPRA_LOG_STYLE"] = "never"
    env["VESPRABROWSER_CACHE_DIR"] = cache
    return env


def record(worker_id, wg_path, vpn_type="wireguard", pid=None):
    return {
        "id": worker_id,
        "vpn_id": "vpn-1",
        "vpn_type": vpn_type,
        "config_file_path": wg_path,
        "local_port": None,
        "local_url": None,
        "pid": pid,
    }


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f, indent=2)


def wg_file(private_key, public_key, endpoint, address=CLIENT_ADDR + "/24", dns=None):
    return (
        "[Interface]\n"
        f"PrivateKey = {private_key}\n"
        f"Address = {address}\n"
        + (f"DNS = {dns}\n" if dns else "")
        + 
        "\n[Peer]\n"
        f"PublicKey = {public_key}\n"
        f"Endpoint = {endpoint}\n"
        "AllowedIPs = 0.0.0.0/0\n"
    )


def have(program):
    return shutil.which(program) is not None


def lab_available():
    """Why the lab cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root for network namespaces and TUN devices"
    if not all(have(p) for p in ("wireguard-go", "wg", "ip", "curl", "unshare")):
        return "wireguard-go, wg, ip, curl or unshare missing"
    if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        return "no /dev/net/tun"
    return None


def run(args, timeout=20, check=True, **kw):
    if "input" not in kw:
        kw["stdin"] = subprocess.DEVNULL
    p = subprocess.run(args, capture_output=True, timeout=timeout, **kw)
    if check and p.returncode != 0:
        raise RuntimeError(f"{args}: {p.returncode} {p.stderr!r}")
    return p


def stop(p):
    if p is None or p.poll() is not None:
        return
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait(timeout=5)


def genkey():
    priv = run(["wg", "genkey"]).stdout.decode().strip()
    pub = run(["wg", "pubkey"], input=priv.encode()).stdout.decode().strip()
    return priv, pub


class TunnelLab:
    def __init__(self, binary, big_size=2 * 1024 * 1024 + 123):
        self.binary = binary
        self.procs = []
        self.netns = []
        tag = str(os.getpid())
        self.host_ns = "vsh-" + tag
        self.remote_ns = "vsr-" + tag
        self.ifname = "vsw" + tag[-8:]
        self.dir = tempfile.mkdtemp(prefix="vespra_vpnw_")
        self.cache = os.path.join(self.dir, "cache")
        self.store = os.path.join(self.cache, "proxy_workers")
        self.big_size = big_size

    def __enter__(self):
        try:
            self.up()
        except Exception:
            self.down()
            raise
        return self

    def __exit__(self, *exc):
        self.down()

    def in_host(self, args):
        return ["ip", "netns", "exec", self.host_ns] + args

    def in_remote(self, args):
        return ["ip", "netns", "exec", self.remote_ns] + args

    def spawn(self, args, log_name=None, env=None):
        log_path = os.path.join(self.dir, log_name) if log_name else os.devnull
        with open(log_path, "w") as log:
            p = subprocess.Popen(args, stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=env)
        self.procs.append(p)
        return p

    def _wireguard_go(self, ifname, log_name):
        """wireguard-go in the host namespace; returns once its device exists."""
        p = self.spawn(self.in_host(["wireguard-go", "-f", ifname]), log_name)
        deadline = time.monotonic() + 10
        while run(self.in_host(["wg", "show", ifname]), check=False).returncode != 0:
            if time.monotonic() > deadline or p.poll() is not None:
                raise RuntimeError("wireguard-go did not come up")
            time.sleep(0.05)
        return p

    def up(self):
        for ns in (self.host_ns, self.remote_ns):
            run(["ip", "netns", "add", ns])
            self.netns.append(ns)
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        self.server_key = genkey()
        self.client_key = genkey()
        key_file = os.path.join(self.dir, "server.key")
        with open(key_file, "w") as f:
            f.write(self.server_key[0] + "\n")

        self.wireguard_go = self._wireguard_go(self.ifname, "wireguard-go.log")
        run(self.in_host(["wg", "set", self.ifname, "private-key", key_file, "peer", self.client_key[1],
                          "allowed-ips", CLIENT_ADDR + "/32"]))
        wg_port = int(run(self.in_host(["wg", "show", self.ifname, "listen-port"])).stdout.decode().strip())
        self.wg_port = wg_port
        self.endpoint = f"127.0.0.1:{wg_port}"
        run(self.in_host(["ip", "link", "set", self.ifname, "netns", self.remote_ns]))
        run(self.in_remote(["ip", "addr", "add", REMOTE_ADDR + "/24", "dev", self.ifname]))
        run(self.in_remote(["ip", "link", "set", self.ifname, "up"]))

        www = os.path.join(self.dir, "www")
        os.makedirs(www)
        self.index = b"<html><body>through the tunnel</body></html>\n"
        with open(os.path.join(www, "index.html"), "wb") as f:
            f.write(self.index)
        self.big = os.urandom(self.big_size)
        with open(os.path.join(www, "big.bin"), "wb") as f:
            f.write(self.big)
        self.spawn(self.in_remote([sys.executable, "-m", "http.server", str(HTTP_PORT), "--bind", REMOTE_ADDR,
                                   "--directory", www]))
        self.spawn(self.in_remote([sys.executable, "-c", ECHO_SERVER, REMOTE_ADDR, str(ECHO_PORT)]))
        self.spawn(self.in_remote([sys.executable, "-c", STREAM_SERVER, REMOTE_ADDR, str(STREAM_PORT)]))
        self.dns_log = os.path.join(self.dir, "dns-queries.log")
        open(self.dns_log, "w").close()
        self.spawn(self.in_remote([sys.executable, "-c", DNS_SERVER, DNS_ADDR, json.dumps(TUNNEL_NAMES), SLOW_NAME,
                                   str(SLOW_SECONDS), self.dns_log]))
        deadline = time.monotonic() + 10
        while run(self.in_remote(["curl", "-s", "-o", "/dev/null", "--max-time", "2",
                                  f"http://{REMOTE_ADDR}:{HTTP_PORT}/index.html"]), check=False).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("origin did not come up")
            time.sleep(0.1)

        # The worker's own name look-ups read this file.
        self.hosts = os.path.join(self.dir, "hosts")
        with open(self.hosts, "w") as f:
            f.write(self.hosts_text())

    def hosts_text(self, extra=""):
        # One- and two-letter names, the shortest a SOCKS5 request carries.
        return f"127.0.0.1 localhost\n{REMOTE_ADDR} {ORIGIN_NAME} a ab\n" + extra

    def set_hosts(self, extra):
        """Rewrites the workers' /etc/hosts in place (a bind mount follows
        the file, not its name)."""
        with open(self.hosts, "w") as f:
            f.write(self.hosts_text(extra))

    def start_sniffer(self, ports, limit, name):
        """SNIFFER in the host namespace; returns its output path once it
        listens."""
        out = os.path.join(self.dir, name)
        p = self.spawn(self.in_host([sys.executable, "-c", SNIFFER, json.dumps(sorted(ports)), str(limit), out]))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and p.poll() is None:
            if os.path.exists(out) and os.path.getsize(out) > 0:
                return out
            time.sleep(0.02)
        raise RuntimeError("sniffer did not start")

    @staticmethod
    def sniffed(path):
        with open(path) as f:
            return [json.loads(line) for line in f.read().splitlines()[1:] if line.endswith("}")]

    def down(self):
        for p in reversed(self.procs):
            stop(p)
        for ns in self.netns:
            run(["ip", "netns", "del", ns], check=False)
        if os.environ.get("VESPRA_KEEP_TEST_DIR"):
            print("kept", self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def write_wg(self, name, address=CLIENT_ADDR + "/24", dns=None, endpoint=None):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(wg_file(self.client_key[0], self.server_key[1], endpoint or self.endpoint, address, dns))
        return path

    def start_worker(self, worker_id, args, log_name, resolv_conf=None, env=None):
        """The worker in the host namespace, with a private /etc/hosts (and
        /etc/resolv.conf when given)."""
        script = 'mount --bind "$0" /etc/hosts && '
        extra = [self.hosts]
        if resolv_conf:
            script = 'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/resolv.conf && shift && '
            extra = [self.hosts, resolv_conf]
        cmd = self.in_host(["unshare", "-m", "--propagation", "private", "sh", "-c", script + 'exec "$@"'] + extra +
                           [self.binary, "vpn-worker", "start", "--id", worker_id] + args)
        return self.spawn(cmd, log_name, env=dict(base_env(self.cache), **(env or {})))

    def start_query_recorder(self):
        """A resolver on the host side's 127.0.0.1:53 that records what it is
        asked; returns the path of its log and a resolv.conf naming it."""
        log = os.path.join(self.dir, "host-resolver.log")
        open(log, "w").close()
        self.spawn(self.in_host([sys.executable, "-c", QUERY_RECORDER, log]))
        conf = os.path.join(self.dir, "resolv.conf")
        with open(conf, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        return log, conf

    def log_text(self, log_name):
        with open(os.path.join(self.dir, log_name)) as f:
            return f.read()

    def wait_for_log(self, log_name, text, limit=10):
        """The log once it holds `text` (the write-back comes before the
        line that announces it), or as it stands after `limit` seconds."""
        deadline = time.monotonic() + limit
        while True:
            log = self.log_text(log_name)
            if text in log or time.monotonic() >= deadline:
                return log
            time.sleep(0.05)

    def wait_for_port(self, record_path, p, log_name, limit=40):
        """The record once the worker wrote its port back, or None."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and p.poll() is None:
            try:
                with open(record_path) as f:
                    rec = json.load(f)
                if rec.get("local_port"):
                    return rec
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        return None

    def add_kernel_client(self, endpoint=None, index=0):
        """A wireguard-go as a plain kernel-stack client at 10.9.0.(3 + index),
        in a namespace of its own, talking to the server at `endpoint` (the
        server's own address by default); returns that namespace's name.
        A client made for a relayed path never had a direct one: WireGuard
        follows a peer's newest source address, so a client that once
        talked to the server directly can roam back past a relay."""
        addr = "10.9.0." + str(3 + index)
        suffix = str(os.getpid())[-7:]
        ns = f"vsk{index}-{suffix}"
        ifname = f"vsc{index}{suffix}"
        run(["ip", "netns", "add", ns])
        self.netns.append(ns)
        run(["ip", "-n", ns, "link", "set", "lo", "up"])
        key = genkey()
        key_file = os.path.join(self.dir, f"kernel-client{index}.key")
        with open(key_file, "w") as f:
            f.write(key[0] + "\n")
        self._wireguard_go(ifname, f"wireguard-go-client{index}.log")
        run(["ip", "netns", "exec", self.remote_ns, "wg", "set", self.ifname, "peer", key[1], "allowed-ips",
             addr + "/32"])
        run(self.in_host(["wg", "set", ifname, "private-key", key_file, "peer", self.server_key[1], "endpoint",
                          endpoint or self.endpoint, "allowed-ips", REMOTE_ADDR + "/32"]))
        run(self.in_host(["ip", "link", "set", ifname, "netns", ns]))
        run(["ip", "-n", ns, "addr", "add", addr + "/24", "dev", ifname])
        run(["ip", "-n", ns, "link", "set", ifname, "up"])
        return ns
