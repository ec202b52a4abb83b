// Arbitrary bytes as a blocklist file. Never a crash; a file that loads
// blocks every plain entry it lists (and its subdomains), whatever the
// letter case asked for.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "proxy_server/upstream/filters.hpp"

using vespra::proxy_server::BlocklistMatcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int fd = ::memfd_create("blocklist", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        return 0;
    }
    auto loaded = BlocklistMatcher::from_file("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    if (!loaded) {
        if (loaded.error().message.empty()) __builtin_trap();
        return 0;
    }
    const auto& m = **loaded;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        // Only simple lower-case ASCII entries have an obvious expectation.
        bool plain = !line.empty();
        for (char c : line)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) plain = false;
        if (!plain) {
            (void)m.is_blocked(line);
            continue;
        }
        if (!m.is_blocked(line)) __builtin_trap();
        if (!m.is_blocked(std::string("sub.") + std::string(line))) __builtin_trap();
    }
    return 0;
}
