// A UDP relay that holds every datagram for a fixed time in each
// direction, to give a path a round-trip time where the kernel has no
// netem, and may drop datagrams at random, to model a lossy link (Wi-Fi, a
// mobile network). Each client address gets its own socket towards the
// target, so the target sees one peer per client. Ends by itself after a
// lifetime, or on SIGTERM or SIGINT.
//
//   udp_delay_relay LISTEN_PORT TARGET_IP TARGET_PORT ONE_WAY_DELAY_MS LIFETIME_S [LOSS_TO_PPM [LOSS_FROM_PPM]]
//
// LOSS_TO_PPM and LOSS_FROM_PPM: parts per million of the datagrams
// towards the target and back from it dropped, each drawn on its own as it
// arrives (before it is held); 0 when absent. Prints "ready" once it
// listens on 127.0.0.1:LISTEN_PORT, and on leaving one line of counts:
// "to_target RELAYED DROPPED from_target RELAYED DROPPED".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    Clock::time_point due;
    int fd;
    sockaddr_in to;  // unused when the socket is connected (port 0)
    std::vector<char> bytes;
};

int udp_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    const int size = 8 * 1024 * 1024;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

std::uint64_t key_of(const sockaddr_in& a) {
    return (std::uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port;
}

volatile std::sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

// A parts-per-million figure from the command line, or exit.
std::uint32_t parse_ppm(const char* text) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v > 1'000'000) {
        std::fprintf(stderr, "loss must be 0 to 1000000 parts per million: %s\n", text);
        std::exit(2);
    }
    return static_cast<std::uint32_t>(v);
}

// One direction's random drops and its counts.
struct Direction {
    std::uint32_t loss_ppm = 0;
    std::uint64_t relayed = 0;
    std::uint64_t dropped = 0;

    bool drop(std::mt19937_64& random) {
        if (loss_ppm > 0 && std::uniform_int_distribution<std::uint32_t>(0, 999'999)(random) < loss_ppm) {
            ++dropped;
            return true;
        }
        ++relayed;
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || argc > 8) {
        std::fprintf(stderr,
                     "usage: %s LISTEN_PORT TARGET_IP TARGET_PORT ONE_WAY_DELAY_MS LIFETIME_S [LOSS_TO_PPM "
                     "[LOSS_FROM_PPM]]\n",
                     argv[0]);
        return 2;
    }
    Direction to_target, from_target;
    if (argc > 6) to_target.loss_ppm = parse_ppm(argv[6]);
    if (argc > 7) from_target.loss_ppm = parse_ppm(argv[7]);
    std::mt19937_64 random(std::random_device{}());
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    const int listen_port = std::atoi(argv[1]);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
    if (::inet_pton(AF_INET, argv[2], &target.sin_addr) != 1) return 2;
    const auto delay = std::chrono::milliseconds(std::atoi(argv[4]));
    const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[5]));

    const int listener = udp_socket();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(listen_port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        return 1;
    }
    const int ep = ::epoll_create1(0);
    auto watch = [&](int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };
    watch(listener);

    std::map<std::uint64_t, int> upstream_of;  // client address -> socket towards the target
    std::map<int, sockaddr_in> client_of;     // that socket -> client address
    std::deque<Held> held;                     // one delay for all: arrival order is due order
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<char> buffer(65536);
    while (!stopping && Clock::now() < end) {
        const auto now = Clock::now();
        while (!held.empty() && held.front().due <= now) {
            Held& h = held.front();
            if (h.to.sin_port)
                ::sendto(h.fd, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<sockaddr*>(&h.to), sizeof h.to);
            else
                ::send(h.fd, h.bytes.data(), h.bytes.size(), 0);
            held.pop_front();
        }
        int timeout = 100;
        if (!held.empty())
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now).count());
        epoll_event events[64];
        const int n = ::epoll_wait(ep, events, 64, std::max(timeout, 0));  // -1 (EINTR) on a signal
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            for (int reads = 0; reads < 1024; ++reads) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t got =
                    ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (got < 0) break;
                if ((fd == listener ? to_target : from_target).drop(random)) continue;
                Held h{Clock::now() + delay, -1, {}, std::vector<char>(buffer.begin(), buffer.begin() + got)};
                if (fd == listener) {
                    auto it = upstream_of.find(key_of(from));
                    if (it == upstream_of.end()) {
                        const int up = udp_socket();
                        if (::connect(up, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
                            ::close(up);
                            continue;
                        }
                        watch(up);
                        it = upstream_of.emplace(key_of(from), up).first;
                        client_of[up] = from;
                    }
                    h.fd = it->second;
                } else {
                    h.fd = listener;
                    h.to = client_of[fd];
                }
                held.push_back(std::move(h));
            }
        }
    }
    std::printf("to_target %llu %llu from_target %llu %llu\n", static_cast<unsigned long long>(to_target.relayed),
                static_cast<unsigned long long>(to_target.dropped), static_cast<unsigned long long>(from_target.relayed),
                static_cast<unsigned long long>(from_target.dropped));
    std::fflush(stdout);
    return 0;
}
