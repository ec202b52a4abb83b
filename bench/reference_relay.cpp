// The smallest CONNECT relays we know how to write, as a floor for the proxy
// benchmarks: whatever they reach on a machine is what the kernel and the
// machine leave for any relay, before routing, counting, logging or safety.
// Loopback targets only, no error replies, no half-close; never a product.
//
//   reference_relay events  <port>   one thread, epoll, copies through 64 KiB
//                                    (for many short tunnels)
//   reference_relay threads <port>   two threads per tunnel, blocking splice
//                                    (for one bulk tunnel)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// The only reply either relay sends: a CONNECT it cannot serve gets no error status, its
// connection is simply closed.
constexpr std::string_view ESTABLISHED = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::size_t MAX_HEAD = 4096;

void no_delay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// SO_REUSEADDR lets a new run bind the port while old connections linger; flags is SOCK_NONBLOCK
// for the event relay and 0 for the threads. A bind or listen failure ends the process with status
// 1.
int listen_on(int port, int flags) {
    int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("reference_relay: listen");
        std::exit(1);
    }
    return fd;
}

/// The port of "CONNECT 127.0.0.1:<port> ...", or 0.
int target_port(const std::string& head) {
    auto line_end = head.find("\r\n");
    auto colon = head.rfind(':', line_end);
    return colon == std::string::npos ? 0 : std::atoi(head.c_str() + colon + 1);
}

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

/// Sends everything, waiting up to 5 s for room each time the socket is full.
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        // A zero return or EAGAIN waits for room; poll timing out or failing gives false. In the
        // event relay this wait holds up every other tunnel, since all share one thread.
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 5000) != 1) return false;
    }
    return true;
}

// One thread, level-triggered epoll. Each socket's epoll entry points at its
// side of the tunnel; a tunnel is freed only after the batch that closed it.
class EventRelay {
public:
    explicit EventRelay(int port) : listener_(listen_on(port, SOCK_NONBLOCK)), epoll_(::epoll_create1(0)) {
        watch(listener_, nullptr, EPOLLIN);
    }

    [[noreturn]] void run() {
        std::vector<epoll_event> events(256);
        std::vector<char> buffer(65536);
        for (;;) {
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
            for (int i = 0; i < n; ++i) {
                auto* side = static_cast<Side*>(events[i].data.ptr);
                // The listener was registered with a null pointer, which tells it apart here. Both
                // sides of one tunnel can report in one batch; once a handler closes the tunnel,
                // the closed flag keeps the other event off its closed descriptors.
                if (!side)
                    accept_all();
                else if (!side->tunnel->closed)
                    on_ready(*side, buffer);
            }
            for (auto* t : closed_) tunnels_.erase(t);
            closed_.clear();
        }
    }

private:
    struct Tunnel;
    struct Side {
        Tunnel* tunnel;
        bool origin;
    };
    // A tunnel first reads the head (neither flag), then waits for the origin connect
    // (connecting), then relays. Its Sides point at the Tunnel itself, so it must never move;
    // tunnels_ holds it by unique_ptr.
    struct Tunnel {
        int client = -1, origin = -1;
        bool connecting = false, relaying = false, closed = false;
        std::string head;
        Side client_side{this, false}, origin_side{this, true};
    };

    void watch(int fd, Side* side, std::uint32_t events, int op = EPOLL_CTL_ADD) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = side;
        ::epoll_ctl(epoll_, op, fd, &ev);
    }

    // The listener is non-blocking, so accept4 is repeated until it fails, which happens once the
    // queue is empty. Each client is watched for input only, to read its CONNECT head.
    void accept_all() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) return;
            no_delay(fd);
            auto tunnel = std::make_unique<Tunnel>();
            tunnel->client = fd;
            watch(fd, &tunnel->client_side, EPOLLIN);
            tunnels_.emplace(tunnel.get(), std::move(tunnel));
        }
    }

    void close(Tunnel& t) {
        if (t.client >= 0) ::close(t.client);
        if (t.origin >= 0) ::close(t.origin);
        t.closed = true;
        closed_.push_back(&t);
    }

    void on_ready(Side& side, std::vector<char>& buffer) {
        Tunnel& t = *side.tunnel;
        // Writability of a connecting origin means the non-blocking connect finished, and SO_ERROR
        // tells whether it succeeded. Bytes the client sent after the head in the same reads are
        // forwarded before both sides switch to input.
        if (side.origin && t.connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(t.origin, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || !send_all(t.client, ESTABLISHED.data(), ESTABLISHED.size())) return close(t);
            auto rest = t.head.substr(t.head.find("\r\n\r\n") + 4);
            if (!send_all(t.origin, rest.data(), rest.size())) return close(t);
            t.connecting = false;
            t.relaying = true;
            watch(t.origin, &t.origin_side, EPOLLIN, EPOLL_CTL_MOD);
            watch(t.client, &t.client_side, EPOLLIN, EPOLL_CTL_MOD);
            return;
        }
        if (!t.relaying && !side.origin) {
            if (t.connecting) return close(t);  // only a hang-up or error is watched now
            return read_head(t, buffer);
        }
        if (!t.relaying) return;
        int from = side.origin ? t.origin : t.client;
        int to = side.origin ? t.client : t.origin;
        // One recv of up to 64 KiB per event; level-triggered epoll reports the socket again while
        // more remains. A zero read or an error closes both sides at once.
        ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0 || !send_all(to, buffer.data(), static_cast<std::size_t>(n))) close(t);
    }

    // Each call reads at most MAX_HEAD bytes and the head grows across calls; one that passes
    // MAX_HEAD without a blank line is closed.
    void read_head(Tunnel& t, std::vector<char>& buffer) {
        ssize_t n = ::recv(t.client, buffer.data(), MAX_HEAD, 0);
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) return close(t);
        t.head.append(buffer.data(), static_cast<std::size_t>(n));
        if (t.head.find("\r\n\r\n") == std::string::npos) {
            if (t.head.size() > MAX_HEAD) close(t);
            return;
        }
        int port = target_port(t.head);
        t.origin = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        no_delay(t.origin);
        auto sa = loopback(port);
        // EINPROGRESS is the usual answer of a non-blocking connect; its completion arrives as
        // EPOLLOUT on the origin side. A port of 0 from target_port closes the tunnel.
        if (port == 0 || (::connect(t.origin, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS))
            return close(t);
        t.connecting = true;
        watch(t.origin, &t.origin_side, EPOLLOUT);
        watch(t.client, &t.client_side, 0, EPOLL_CTL_MOD);  // later bytes wait for the tunnel
    }

    int listener_;
    int epoll_;
    // Owns every live tunnel, keyed by its own address, so close() can queue a raw pointer and
    // run() can erase by it.
    std::unordered_map<Tunnel*, std::unique_ptr<Tunnel>> tunnels_;
    std::vector<Tunnel*> closed_;
};

// splice moves bytes through a pipe without copying them into this process: up to 1 MiB enters per
// call and the inner loop drains it into to. End of stream, an error or a failed drain stops the
// pump, which then shuts down writing on to so its peer sees end of stream.
void splice_pump(int from, int to) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) == 0) {
        for (;;) {
            ssize_t n = ::splice(from, nullptr, pipe[1], nullptr, 1 << 20, SPLICE_F_MOVE);
            if (n <= 0) break;
            while (n > 0) {
                ssize_t m = ::splice(pipe[0], nullptr, to, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
                if (m <= 0) break;
                n -= m;
            }
            if (n > 0) break;
        }
        ::close(pipe[0]);
        ::close(pipe[1]);
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
}

void thread_tunnel(int client) {
    no_delay(client);
    std::string head;
    char buf[MAX_HEAD];
    // The loop ends at the blank line or once the head passes MAX_HEAD, and target_port is still
    // tried on what arrived; a client that closes or fails first is closed without a reply.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() <= MAX_HEAD) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(client);
        head.append(buf, static_cast<std::size_t>(n));
    }
    int port = target_port(head);
    int origin = ::socket(AF_INET, SOCK_STREAM, 0);
    no_delay(origin);
    auto sa = loopback(port);
    if (port != 0 && ::connect(origin, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        send_all(client, ESTABLISHED.data(), ESTABLISHED.size())) {
        // A second thread carries client to origin while this one carries origin to client; both
        // sockets are closed only after both directions have ended.
        std::thread up(splice_pump, client, origin);
        splice_pump(origin, client);
        up.join();
    }
    ::close(origin);
    ::close(client);
}

[[noreturn]] void run_threads(int port) {
    int listener = listen_on(port, 0);
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) std::thread(thread_tunnel, fd).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: reference_relay events|threads <port>\n");
        return 2;
    }
    std::string_view mode = argv[1];
    int port = std::atoi(argv[2]);
    // Both run functions loop forever, so the final return 2 is reached only for an unknown mode.
    if (mode == "events") EventRelay(port).run();
    if (mode == "threads") run_threads(port);
    return 2;
}
