// Hostile SOCKS servers: every reply parser must either ask for more bytes
// (never fewer than it has), finish within what it was given, or fail.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy_server/wire.hpp"

using namespace vespra::proxy_server::wire;

namespace {

template <class Verdict>
void check_need(const Verdict& v, std::size_t have) {
    if (auto* more = std::get_if<NeedMore>(&v))
        if (more->total <= have) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Feed growing prefixes as a slow server would deliver them.
    for (std::size_t n = 0; n <= input.size() && n <= 300; ++n) {
        auto prefix = input.substr(0, n);
        check_need(parse_socks4_reply(prefix), n);
        check_need(parse_socks5_method(prefix, true), n);
        check_need(parse_socks5_method(prefix, false), n);
        check_need(parse_socks5_auth_reply(prefix), n);
        auto reply = parse_socks5_connect_reply(prefix);
        check_need(reply, n);
        if (auto* done = std::get_if<std::size_t>(&reply))
            if (*done > n || *done < 7) std::abort();  // smallest: a zero-length name
    }
    (void)socks5_connect_request(input, 443);
    (void)socks5_auth_request(input.substr(0, input.size() / 2), input.substr(input.size() / 2));
    return 0;
}
