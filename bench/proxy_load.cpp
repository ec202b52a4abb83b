// Load generator for the proxy benchmarks: short tunnels (CONNECT, a small
// GET through it, close) one at a time or many at once, and many idle
// tunnels held open while the worker's resident memory is read. With proxy
// port 0 the same requests go straight to the origin (the baseline).
//
//   proxy_load setup <proxy_port|0> <origin_port> <path> <count> <concurrency>
//   proxy_load idle  <proxy_port> <origin_port> <path> <count> <worker_pid>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take fewer bytes than asked, so the loop resumes at off until all are written.
// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, so a
// dropped tunnel counts as a failed request rather than ending the program.
bool send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

/// Reads one response with a Content-Length body; false on any problem.
bool read_response(int fd) {
    std::string data;
    char buf[16384];
    std::size_t head_end = std::string::npos;
    long length = -1;
    // Until the blank line arrives, each pass searches for it; once found, the header must be
    // spelled exactly "Content-Length:" or all lowercase and lie inside the head, and head_end
    // moves to the first body byte.
    for (;;) {
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                auto pos = data.find("Content-Length:");
                if (pos == std::string::npos) pos = data.find("content-length:");
                if (pos == std::string::npos || pos > head_end) return false;
                // 15 is the length of "Content-Length:"; atol skips the space after it.
                length = std::atol(data.c_str() + pos + 15);
                head_end += 4;
            }
        }
        // With the blank line at 100 the body starts at 104, so a length of 5 needs at least 109
        // bytes; any bytes beyond the body are ignored.
        if (head_end != std::string::npos && static_cast<long>(data.size() - head_end) >= length) return true;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

/// Opens a tunnel (or a direct connection) ready for GETs.
int open_path(int proxy_port, int origin_port) {
    if (proxy_port == 0) return dial(origin_port);
    int fd = dial(proxy_port);
    if (fd < 0) return -1;
    std::string req = "CONNECT 127.0.0.1:" + std::to_string(origin_port) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(origin_port) + "\r\n\r\n";
    if (!send_all(fd, req)) {
        ::close(fd);
        return -1;
    }
    // Nothing follows the reply until we send, so a plain read takes it whole.
    std::string reply;
    char buf[4096];
    // Reads until the blank line, 4096 bytes or a close; only the status prefix is checked, so
    // anything but a 200 from HTTP/1.1 or 1.0 closes the socket and yields -1.
    while (reply.size() < 4096 && reply.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    if (reply.compare(0, 12, "HTTP/1.1 200") != 0 && reply.compare(0, 12, "HTTP/1.0 200") != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool get(int fd, const std::string& path) {
    return send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && read_response(fd);
}

// Reads the VmRSS line of /proc/<pid>/status, given in kB; -1 when the file or the line is
// missing.
long rss_kib(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Every thread draws numbers from next, so each of 0 to count-1 is claimed once and count
// connections are tried in total, whatever the concurrency. Prints attempts per second, failed
// ones included, and the failure count; exits 1 on any failure.
int setup(int proxy_port, int origin_port, const std::string& path, int count, int concurrency) {
    std::atomic<int> next{0}, failed{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < concurrency; ++t) {
        threads.emplace_back([&] {
            while (next.fetch_add(1) < count) {
                int fd = open_path(proxy_port, origin_port);
                if (fd < 0 || !get(fd, path)) failed.fetch_add(1);
                if (fd >= 0) ::close(fd);
            }
        });
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.1f %d\n", count / secs, failed.load());
    return failed.load() ? 1 : 0;
}

// Prints RSS growth per held tunnel in KiB, then the held and still-answering counts and both
// readings: 10000 before, 12000 after and 1000 held gives 2.00. Tunnels failing their first GET
// are not held but make the exit status 1.
int idle(int proxy_port, int origin_port, const std::string& path, int count, int pid) {
    long before = rss_kib(pid);
    std::vector<int> fds;
    fds.reserve(count);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        int fd = open_path(proxy_port, origin_port);
        if (fd < 0 || !get(fd, path)) {
            ++failed;
            if (fd >= 0) ::close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = rss_kib(pid);
    int answering = 0;
    for (int fd : fds) answering += get(fd, path) ? 1 : 0;
    for (int fd : fds) ::close(fd);
    double per = fds.empty() ? 0.0 : double(after - before) / double(fds.size());
    std::printf("%.2f %zu %d %ld %ld\n", per, fds.size(), answering, before, after);
    return failed || answering != static_cast<int>(fds.size()) ? 1 : 0;
}

}  // namespace

// The sixth argument is the concurrency in setup mode and the worker pid in idle mode; an unknown
// mode exits 2 like a short command line.
int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: proxy_load setup|idle proxy_port origin_port path count concurrency|pid\n");
        return 2;
    }
    std::string mode = argv[1];
    int proxy_port = std::atoi(argv[2]), origin_port = std::atoi(argv[3]), count = std::atoi(argv[5]),
        last = std::atoi(argv[6]);
    if (mode == "setup") return setup(proxy_port, origin_port, argv[4], count, last);
    if (mode == "idle") return idle(proxy_port, origin_port, argv[4], count, last);
    return 2;
}
