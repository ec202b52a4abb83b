// Interoperability with a real WireGuard peer: wireguard-go on a TUN device
// moved into a network namespace this test creates. Its UDP socket stays
// in the root namespace, reachable on 127.0.0.1. Needs root.
#include "vpn/device/tunnel_device.hpp"
#include "vpn/device/wg_device.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include "common/logging.hpp"
#include "common/base64.hpp"

// Tests the project's WireGuard client against a real wireguard-go peer and checks how it reports
// failures. Small helpers spawn, time-limit and reap external programs (wireguard-go, wg, ip,
// python3). WireGuardGoPeer uses them to build the peer inside a fresh network namespace, and its
// destructor undoes only the steps that were reached. The Interop fixture skips when root or the
// tools are missing, attaches a capturing log sink so tests can count device log lines, and runs
// do_handshake coroutines on its io_context until they finish. Peer tests start the peer first,
// because its listen port goes into the client config, then poll a non-blocking socket until a
// deadline.
extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using vespra::vpn::wireguard::Key;
using vespra::vpn::wireguard::TunnResult;

// Collects the device's log lines.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy taken under the sink's mutex, so callers can iterate it while the logger
    // keeps appending.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    // spdlog's base_sink already holds mutex_ around this call, so no extra lock is taken. Only
    // the raw payload is stored, without the formatter, so tests match message text with no
    // pattern prefix.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Starts a program; returns its pid (stdout and stderr to `log_path`).
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path = "/dev/null") {
    // File actions run in the child before exec: fd 1 opens log_path for appending, fd 2 is
    // duplicated from it, and stdin comes from /dev/null so the child never reads the test's
    // terminal.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // const_cast only satisfies the char* array signature. The pointers stay valid because argv
    // outlives the call.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH, so bare names like "wg" work, and the child inherits this
    // process's environment. Any spawn failure becomes pid -1.
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Waits for `pid` at most `limit`; returns its exit status or -1.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
    // Polls with WNOHANG every 10 ms instead of blocking, so a hung child cannot hold the test
    // past `limit`. A timeout and a waitpid error both give -1.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // A normal exit gives its code. Death by a signal gives 128 plus the signal number, e.g.
        // SIGTERM (15) gives 143.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

void stop(pid_t pid) {
    // Skipping non-positive pids keeps a failed spawn (-1) away from kill(-1, ...), which would
    // signal every process the caller may signal.
    if (pid <= 0) return;
    // SIGTERM comes first so the program can shut down on its own. SIGKILL follows only if it is
    // still alive after 3 s.
    kill(pid, SIGTERM);
    if (wait_bounded(pid, 3000ms) == -1) {
        kill(pid, SIGKILL);
        wait_bounded(pid, 3000ms);
    }
}

// Runs a short command to completion (bounded); returns its exit status.
int run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv);
    if (pid <= 0) return -1;
    const int status = wait_bounded(pid, 10000ms);
    // A command that outlives 10 s is killed and reaped, and the caller sees -1.
    if (status == -1) stop(pid);
    return status;
}

// Runs a command and returns its standard output.
std::string capture(const std::string& command) {
    std::string out;
    // Runs through the shell. If popen fails the result is an empty string, and output is read in
    // 255-byte pieces.
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

std::string b64(const Key& k) { return vespra::base64::encode(k.data(), k.size()); }
std::string b64(const vespra::vpn::wireguard::PublicKey& k) { return vespra::base64::encode(k.data(), k.size()); }

bool have(const char* program) {
    // `command -v` exits 0 only when the program is found on PATH.
    return run({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) == 0;
}

// wireguard-go at 10.9.0.1 inside its own namespace, answering for 10.9.0.2.
class WireGuardGoPeer {
public:
    Key private_key = vespra::vpn::wireguard::generate_private_key();
    vespra::vpn::wireguard::PublicKey public_key = vespra::vpn::wireguard::x25519_public(private_key);
    // Derived from the pid so runs in different processes do not collide. The modulo keeps the
    // name short: "vwg" plus at most five digits stays within Linux's 15-character interface-name
    // limit.
    std::string ifname = "vwg" + std::to_string(getpid() % 100000);
    std::string netns = "vespra-wg-" + std::to_string(getpid());
    std::string dir;
    // pid -1, netns_made false and an empty dir mean that step was never reached. The destructor
    // relies on them to undo only what start did.
    pid_t pid = -1;
    bool netns_made = false;
    std::uint16_t port = 0;

    // Steps in order: write keys to a temp dir, run wireguard-go in the foreground so pid is the
    // daemon itself, wait for the device, configure it, read its port, then move it into the new
    // namespace and address it. Returns false at the first failing step and leaves partial state
    // to the destructor.
    bool start(const vespra::vpn::wireguard::PublicKey& client_public, const std::optional<Key>& psk) {
        char tmpl[] = "/tmp/vespra-wg-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        // Keys are written as base64 text files because `wg set` reads keys from files.
        std::ofstream(dir + "/private.key") << b64(private_key) << "\n";
        if (psk) std::ofstream(dir + "/psk.key") << b64(*psk) << "\n";

        pid = spawn({"wireguard-go", "-f", ifname}, dir + "/wireguard-go.log");
        if (pid <= 0) return false;
        // The device shows up once wireguard-go has created it.
        bool up = false;
        // Polls up to 200 × 25 ms, about 5 s, until `wg show` succeeds on the new device.
        for (int i = 0; i < 200 && !up; ++i) {
            up = run({"wg", "show", ifname}) == 0;
            if (!up) std::this_thread::sleep_for(25ms);
        }
        if (!up) return false;
        std::vector<std::string> set = {"wg", "set", ifname, "private-key", dir + "/private.key", "peer",
                                        b64(client_public), "allowed-ips", "10.9.0.2/32"};
        if (psk) {
            set.push_back("preshared-key");
            set.push_back(dir + "/psk.key");
        }
        if (run(set) != 0) return false;
        // The port is read before the link moves into the namespace. std::stoi throws if the
        // output is not a number.
        port = static_cast<std::uint16_t>(std::stoi(capture("wg show " + ifname + " listen-port")));
        if (run({"ip", "netns", "add", netns}) != 0) return false;
        netns_made = true;
        return run({"ip", "link", "set", ifname, "netns", netns}) == 0 &&
               run({"ip", "netns", "exec", netns, "ip", "link", "set", "lo", "up"}) == 0 &&
               run({"ip", "netns", "exec", netns, "ip", "addr", "add", "10.9.0.1/24", "dev", ifname}) == 0 &&
               run({"ip", "netns", "exec", netns, "ip", "link", "set", ifname, "up"}) == 0;
    }

    ~WireGuardGoPeer() {
        // Ending wireguard-go removes its link; then the namespace goes.
        stop(pid);
        if (netns_made) run({"ip", "netns", "del", netns});
        if (!dir.empty()) run({"rm", "-rf", dir});
    }
};

// One's-complement sum of big-endian 16-bit words, with an odd last byte taken as a high byte.
// Carries are folded back in, e.g. 0x1a2b3 becomes 0xa2b3 + 1 = 0xa2b4, whose complement is
// 0x5d4b.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    if (n % 2) sum += p[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request 10.9.0.2 -> 10.9.0.1.
std::vector<std::uint8_t> icmp_echo(std::uint16_t id, std::uint16_t seq) {
    // 60 bytes: a 20-byte IPv4 header, an 8-byte ICMP header and 32 payload bytes. Zero-filling
    // matters, because both checksums are computed while their own fields are still zero.
    std::vector<std::uint8_t> p(20 + 8 + 32, 0);
    // 0x45 means version 4 with a header of 5 words, i.e. 20 bytes. Total length 60 is stored
    // big-endian as 0x00, 0x3c.
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 64;  // ttl
    p[9] = 1;   // ICMP
    const std::uint8_t src[] = {10, 9, 0, 2}, dst[] = {10, 9, 0, 1};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    const auto h = checksum(p.data(), 20);
    p[10] = h >> 8;
    p[11] = h & 0xff;
    p[20] = 8;  // echo request
    p[24] = id >> 8;
    p[25] = id & 0xff;
    p[26] = seq >> 8;
    p[27] = seq & 0xff;
    // Payload bytes equal their offsets, 28 to 59. The ICMP checksum below covers bytes 20–59 once
    // they are filled.
    for (std::size_t i = 28; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
    const auto c = checksum(p.data() + 20, p.size() - 20);
    p[22] = c >> 8;
    p[23] = c & 0xff;
    return p;
}

class Interop : public ::testing::Test {
protected:
    // Skips happen before the sink is created, so for a skipped test sink stays null and TearDown
    // does nothing.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and TUN devices";
        if (!have("wireguard-go") || !have("wg") || !have("ip")) GTEST_SKIP() << "wireguard-go/wg/ip missing";
        if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
        sink = std::make_shared<CaptureSink>();
        vespra::log::get(vespra::log::VPN_DEVICE)->sinks().push_back(sink);
    }
    void TearDown() override {
        if (sink) {
            auto& sinks = vespra::log::get(vespra::log::VPN_DEVICE)->sinks();
            // Removes the sink by pointer identity, so the device logger stops writing into this
            // fixture's sink after the test.
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        }
    }

    vespra::vpn::VpnResult<void> handshake(vespra::vpn::wireguard::Tunnel& t, udp::socket& s,
                                           const udp::endpoint& ep, std::chrono::milliseconds timeout) {
        // co_spawn with use_future hands the coroutine's result back as a future.
        auto f = asio::co_spawn(ctx, vespra::vpn::do_handshake(t, s, ep, timeout), asio::use_future);
        // restart is needed because a previous run() left the io_context stopped, and a later
        // run() would return at once. run() blocks on this thread until all work is done, so
        // f.get() does not wait; it returns the result or rethrows.
        ctx.restart();
        ctx.run();
        return f.get();
    }

    std::size_t count_lines(const std::string& needle) {
        std::size_t n = 0;
        // Counts matching lines, not occurrences, and matches substrings.
        for (auto& l : sink->lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }

    struct Client {
        // Member order matches the structured bindings `[tunnel, endpoint, socket]` used by the
        // tests.
        std::unique_ptr<vespra::vpn::wireguard::Tunnel> tunnel;
        udp::endpoint endpoint;
        udp::socket socket;
    };

    // Tunnel, peer address and socket, in start-up order.
    std::optional<Client> bring_up(const vespra::vpn::config::WireGuardConfig& config) {
        auto tunnel = vespra::vpn::create_tunnel(config);
        auto endpoint = vespra::vpn::resolve_endpoint(ctx.get_executor(), config.endpoint);
        auto socket = vespra::vpn::open_udp_socket(ctx.get_executor());
        // All three are attempted before any check, so every failure is reported as a non-fatal
        // ADD_FAILURE rather than only the first. A success contributes nullptr.
        for (const auto* e : {tunnel ? nullptr : &tunnel.error(), endpoint ? nullptr : &endpoint.error(),
                              socket ? nullptr : &socket.error()})
            if (e) ADD_FAILURE() << e->display();
        if (!tunnel || !endpoint || !socket) return std::nullopt;
        return Client{std::move(*tunnel), *endpoint, std::move(*socket)};
    }

    asio::io_context ctx;
    std::shared_ptr<CaptureSink> sink;
};

vespra::vpn::config::WireGuardConfig client_config(const Key& priv, const vespra::vpn::wireguard::PublicKey& peer,
                                                   std::uint16_t port) {
    vespra::vpn::config::WireGuardConfig c;
    c.private_key = b64(priv);
    c.public_key = b64(peer);
    c.address = "10.9.0.2/24";
    // Loopback works because the peer's UDP socket stayed in the root namespace.
    c.endpoint = "127.0.0.1:" + std::to_string(port);
    c.allowed_ips = {"0.0.0.0/0"};
    return c;
}

TEST_F(Interop, HandshakeAndPingThroughWireguardGo) {
    const Key client_private = vespra::vpn::wireguard::generate_private_key();
    const auto client_public = vespra::vpn::wireguard::x25519_public(client_private);
    // A random Key serves as the preshared key, and the same value is given to both sides.
    Key psk = vespra::vpn::wireguard::generate_private_key();
    WireGuardGoPeer peer;
    ASSERT_TRUE(peer.start(client_public, psk)) << "could not start wireguard-go";

    auto config = client_config(client_private, peer.public_key, peer.port);
    config.preshared_key = b64(psk);
    auto client = bring_up(config);
    ASSERT_TRUE(client);
    auto& [tunnel, endpoint, socket] = *client;

    auto r = handshake(*tunnel, socket, endpoint, 5000ms);
    ASSERT_TRUE(r) << r.error().display();
    // No "Handshake attempt" lines means no attempt failed and was logged, so the first attempt
    // succeeded.
    EXPECT_EQ(count_lines("Handshake attempt"), 0u);
    // Non-blocking mode makes receive_from return an error instead of waiting, so the loop can
    // resend and check its deadline.
    ASSERT_TRUE(vespra::vpn::set_non_blocking(socket));

    // Echo requests through the engine; the namespace's kernel answers.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int replies = 0;
    std::uint16_t seq = 1;
    // An epoch time point makes the first pass send at once. Resetting it after a reply sends the
    // next ping without waiting 200 ms.
    auto last_send = std::chrono::steady_clock::time_point{};
    while (replies < 3 && std::chrono::steady_clock::now() < deadline) {
        // An unanswered ping is resent every 200 ms with the same seq. seq advances only when a
        // reply arrives.
        if (std::chrono::steady_clock::now() - last_send > 200ms) {
            const auto ping = icmp_echo(0x5151, seq);
            std::vector<std::uint8_t> out(ping.size() + vespra::vpn::ENCAPSULATE_OVERHEAD);
            // Size check below: the 60-byte ping pads to 64, and with the 16-byte header and
            // 16-byte tag the datagram is 96 bytes.
            const auto e = tunnel->encapsulate(ping, out);
            ASSERT_EQ(e.kind, TunnResult::Kind::write_to_network);
            // Transport messages pad the packet to 16 bytes.
            EXPECT_EQ(e.packet.size(), 16 + (ping.size() + 15) / 16 * 16 + 16);
            socket.send_to(asio::buffer(e.packet.data(), e.packet.size()), endpoint);
            last_send = std::chrono::steady_clock::now();
        }
        std::array<std::uint8_t, 2048> in{};
        udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t n = socket.receive_from(asio::buffer(in), from, 0, ec);
        // Any error, including would-block, counts as no datagram yet.
        if (ec) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        std::vector<std::uint8_t> out(2048);
        const auto d = tunnel->decapsulate(std::span<const std::uint8_t>(in.data(), n), out);
        // The tunnel produced a message for the peer rather than a decrypted packet, so it goes
        // back to the endpoint.
        if (d.kind == TunnResult::Kind::write_to_network) {
            socket.send_to(asio::buffer(d.packet.data(), d.packet.size()), endpoint);
        } else if (d.kind == TunnResult::Kind::write_to_tunnel_v4) {
            const auto& p = d.packet;
            ASSERT_GE(p.size(), 28u);
            EXPECT_EQ(p[9], 1);   // ICMP
            EXPECT_EQ(p[20], 0);  // echo reply
            EXPECT_EQ((p[24] << 8) | p[25], 0x5151);
            EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 12, p.begin() + 16),
                      (std::vector<std::uint8_t>{10, 9, 0, 1}));
            ++replies;
            ++seq;
            last_send = {};
        }
    }
    EXPECT_EQ(replies, 3);
    // wireguard-go saw our handshake.
    EXPECT_NE(capture("wg show " + peer.ifname + " latest-handshakes"), "");
}

TEST_F(Interop, DeviceQueuesCarryPingAndKeepalivesFlow) {
    const Key client_private = vespra::vpn::wireguard::generate_private_key();
    WireGuardGoPeer peer;
    ASSERT_TRUE(peer.start(vespra::vpn::wireguard::x25519_public(client_private), std::nullopt));
    auto config = client_config(client_private, peer.public_key, peer.port);
    // A keepalive every 1 s, so the 3 s timer loop below should produce several.
    config.persistent_keepalive = 1;
    auto client = bring_up(config);
    ASSERT_TRUE(client);
    auto& [tunnel, endpoint, socket] = *client;
    auto r = handshake(*tunnel, socket, endpoint, 5000ms);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(vespra::vpn::set_non_blocking(socket));

    vespra::vpn::WgDevice device;
    device.endpoint = endpoint;
    // The device takes over the tunnel and socket, so the names bound from client are moved-from
    // and must not be used again.
    device.tunnel = std::make_shared<vespra::vpn::SharedTunnel>(std::move(tunnel));
    device.socket = std::make_shared<udp::socket>(std::move(socket));

    int replies = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int pass = 0; replies < 2 && std::chrono::steady_clock::now() < deadline; ++pass) {
        // A ping is queued every 100th pass, about every 200 ms or more given the 2 ms sleep: pass
        // 0 sends seq 0, pass 100 sends seq 1.
        if (pass % 100 == 0) device.transmit(icmp_echo(0x7777, static_cast<std::uint16_t>(pass / 100)));
        // Each flush is expected to drain the queue completely.
        device.flush_tx_queue();
        EXPECT_TRUE(device.tx_queue.empty());
        // Reads pending datagrams from the socket into the receive queue, and receive() then
        // drains it.
        device.pump_wg_to_rx();
        while (auto packet = device.receive()) {
            if (packet->size() >= 28 && (*packet)[20] == 0 && (((*packet)[24] << 8) | (*packet)[25]) == 0x7777)
                ++replies;
        }
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(replies, 2);

    // Persistent keepalives reach the peer through the timer step.
    const auto before = capture("wg show " + peer.ifname + " transfer");
    // 15 × 200 ms is about 3 s, about three keepalive intervals. A change in the peer's transfer
    // counters shows traffic arrived.
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(200ms);
        device.tick_timers();
        device.pump_wg_to_rx();
    }
    EXPECT_NE(capture("wg show " + peer.ifname + " transfer"), before);
}

TEST_F(Interop, AnswersAHandshakeTheRealPeerStarts) {
    const Key client_private = vespra::vpn::wireguard::generate_private_key();
    const auto client_public = vespra::vpn::wireguard::x25519_public(client_private);
    WireGuardGoPeer peer;
    ASSERT_TRUE(peer.start(client_public, std::nullopt));
    auto config = client_config(client_private, peer.public_key, peer.port);
    auto tunnel = vespra::vpn::create_tunnel(config);
    ASSERT_TRUE(tunnel);
    auto socket = vespra::vpn::open_udp_socket(ctx.get_executor());
    ASSERT_TRUE(socket);
    // Without this endpoint wireguard-go would have no address to send its handshake to, since the
    // client never initiates here.
    ASSERT_TRUE(vespra::vpn::set_non_blocking(*socket));
    // wireguard-go learns where we are and starts the handshake itself
    // when the namespace sends a datagram to our tunnel address.
    ASSERT_EQ(run({"wg", "set", peer.ifname, "peer", b64(client_public), "endpoint",
                   "127.0.0.1:" + std::to_string(socket->local_endpoint().port())}),
              0);
    const pid_t sender = spawn({"ip", "netns", "exec", peer.netns, "python3", "-c",
                                "import socket,time\n"
                                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                "for i in range(20):\n"
                                "  s.sendto(b'hello-through-wg',('10.9.0.2',9)); time.sleep(0.25)\n"});
    ASSERT_GT(sender, 0);
    bool delivered = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!delivered && std::chrono::steady_clock::now() < deadline) {
        std::array<std::uint8_t, 2048> in{};
        udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t n = socket->receive_from(asio::buffer(in), from, 0, ec);
        if (ec) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        std::vector<std::uint8_t> out(2048);
        const auto d = (*tunnel)->decapsulate(std::span<const std::uint8_t>(in.data(), n), out);
        // A handshake initiation from the peer yields a response for the network, sent back to the
        // datagram's source.
        if (d.kind == TunnResult::Kind::write_to_network) {
            socket->send_to(asio::buffer(d.packet.data(), d.packet.size()), from);
        } else if (d.kind == TunnResult::Kind::write_to_tunnel_v4) {
            const std::string payload(d.packet.begin() + 28, d.packet.end());
            // 17 is UDP. The payload starts after the 20-byte IPv4 and 8-byte UDP headers.
            delivered = d.packet[9] == 17 && payload == "hello-through-wg";
        }
    }
    // The sender may still be looping, so it is stopped before the checks.
    stop(sender);
    EXPECT_TRUE(delivered);
    EXPECT_TRUE((*tunnel)->has_session());
}

TEST_F(Interop, HandshakeOverIpv6Loopback) {
    const Key client_private = vespra::vpn::wireguard::generate_private_key();
    WireGuardGoPeer peer;
    ASSERT_TRUE(peer.start(vespra::vpn::wireguard::x25519_public(client_private), std::nullopt));
    auto config = client_config(client_private, peer.public_key, peer.port);
    config.endpoint = "[::1]:" + std::to_string(peer.port);
    auto tunnel = vespra::vpn::create_tunnel(config);
    ASSERT_TRUE(tunnel);
    auto endpoint = vespra::vpn::resolve_endpoint(ctx.get_executor(), config.endpoint);
    ASSERT_TRUE(endpoint) << endpoint.error().display();
    ASSERT_TRUE(endpoint->address().is_v6());
    // An IPv4 socket cannot reach it; one of the endpoint's family can.
    auto v4 = vespra::vpn::open_udp_socket(ctx.get_executor());
    ASSERT_TRUE(v4);
    // An IPv4 socket cannot send to an IPv6 address, so this handshake must fail when sending; 300
    // ms keeps it short.
    auto failed = handshake(**tunnel, *v4, *endpoint, 300ms);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display().rfind("Connection error: Failed to send handshake: ", 0), 0u);
    auto socket = vespra::vpn::open_udp_socket(ctx.get_executor(), endpoint->protocol());
    ASSERT_TRUE(socket);
    // The second handshake starts from a new tunnel rather than the one used in the failed
    // attempt.
    auto fresh = vespra::vpn::create_tunnel(config);
    ASSERT_TRUE(fresh);
    auto r = handshake(**fresh, *socket, *endpoint, 5000ms);
    EXPECT_TRUE(r) << r.error().display();
}

TEST_F(Interop, ResolveErrors) {
    struct Case {
        const char* endpoint;
        const char* prefix;
    };
    const Case cases[] = {
        {"no-port", "Connection error: Failed to resolve endpoint 'no-port': invalid socket address"},
        {"host:99999", "Connection error: Failed to resolve endpoint 'host:99999': invalid port value"},
    };
    for (const auto& c : cases) {
        auto r = vespra::vpn::resolve_endpoint(ctx.get_executor(), c.endpoint);
        ASSERT_FALSE(r) << c.endpoint;
        // rfind(prefix, 0) == 0 is a starts-with test.
        EXPECT_EQ(r.error().display().rfind(c.prefix, 0), 0u) << r.error().display();
    }
    auto ok = vespra::vpn::resolve_endpoint(ctx.get_executor(), "127.0.0.1:51820");
    ASSERT_TRUE(ok);
    // A literal IPv4 address with a valid port resolves without any lookup.
    EXPECT_EQ(ok->port(), 51820);

    // An unknown name, looked up in a child inside a fresh network
    // namespace so that no query leaves the machine.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::string text = "unshare failed";
        // A new network namespace has only a loopback device that is down, so the lookup has no
        // route to any DNS server.
        if (unshare(CLONE_NEWNET) == 0) {
            asio::io_context local;
            auto r = vespra::vpn::resolve_endpoint(local.get_executor(), "peer.example.invalid:51820");
            text = r ? "resolved" : r.error().display();
        }
        (void)!write(fds[1], text.data(), text.size());
        // _exit skips the forked copy's static destructors and gtest shutdown.
        _exit(0);
    }
    // The parent closes its write end so read() sees end-of-file once the child exits.
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    // Waits up to 30 s, allowing a slow resolver timeout in the child.
    EXPECT_EQ(wait_bounded(child, 30000ms), 0);
    EXPECT_EQ(text.rfind("Connection error: Failed to resolve endpoint 'peer.example.invalid:51820': ", 0), 0u)
        << text;
}

TEST_F(Interop, WrongPresharedKeyGivesResponseErrors) {
    const Key client_private = vespra::vpn::wireguard::generate_private_key();
    const auto client_public = vespra::vpn::wireguard::x25519_public(client_private);
    WireGuardGoPeer peer;
    ASSERT_TRUE(peer.start(client_public, vespra::vpn::wireguard::generate_private_key()));

    // Our side has another preshared key: the peer answers, and its answer
    // does not decrypt.
    auto config = client_config(client_private, peer.public_key, peer.port);
    config.preshared_key = b64(vespra::vpn::wireguard::generate_private_key());
    auto client = bring_up(config);
    ASSERT_TRUE(client);
    auto& [tunnel, endpoint, socket] = *client;

    // 300 ms per attempt keeps the five failing attempts short.
    auto r = handshake(*tunnel, socket, endpoint, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, vespra::vpn::VpnError::Kind::ConnectionError);
    EXPECT_NE(r.error().display().find("Connection error: Handshake failed after 5 attempts: "), std::string::npos);
    // The failure shows up as an AEAD tag mismatch in the peer's response, logged for at least one
    // attempt.
    EXPECT_GE(count_lines("[vpn-worker] Handshake attempt 1/5 failed: handshake response error: InvalidAeadTag"), 1u);
}

TEST_F(Interop, SilentPeerGivesFourTimeoutWarnings) {
    // A UDP socket that never answers stands for a peer that is down.
    udp::socket silent(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const Key client_private = vespra::vpn::wireguard::generate_private_key();
    // The peer key belongs to an unrelated private key. Nothing answers anyway.
    const Key other = vespra::vpn::wireguard::generate_private_key();
    auto config = client_config(client_private, vespra::vpn::wireguard::x25519_public(other),
                                silent.local_endpoint().port());
    auto client = bring_up(config);
    ASSERT_TRUE(client);
    auto& [tunnel, endpoint, socket] = *client;

    const auto started = std::chrono::steady_clock::now();
    auto r = handshake(*tunnel, socket, endpoint, 200ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Connection error: Handshake failed after 5 attempts: timeout: " +
                  boost::system::error_code(asio::error::timed_out).message());
    // Attempts 1–4 each log one timeout warning. The fifth is not logged but reported as the
    // returned error.
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(count_lines("[vpn-worker] Handshake attempt " + std::to_string(i) + "/5 timed out: "), 1u) << i;
    EXPECT_EQ(count_lines("Handshake attempt 5/5"), 0u);
    // Five attempts of 200 ms each take at least 1000 ms.
    EXPECT_GE(took, 1000ms);
    // The initiation did reach the silent socket.
    std::array<std::uint8_t, 256> buf{};
    udp::endpoint from;
    boost::system::error_code ec;
    silent.non_blocking(true);
    // 148 bytes is the size of a WireGuard handshake initiation message. Non-blocking mode returns
    // the first queued datagram instead of waiting.
    EXPECT_EQ(silent.receive_from(asio::buffer(buf), from, 0, ec), 148u);
}

}  // namespace
