// Hostile bytes at the front door: the classification of the first read,
// the CONNECT head gathering (fed in pieces) and the request line, plus the
// request-line reading of an inline CONNECT target.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "proxy_server/wire.hpp"

using namespace vespra::proxy_server::wire;
using vespra::text::parse_u16;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    (void)looks_like_connect(input.substr(0, 16));

    // Gather as the server does: pieces of varying size until a blank line.
    std::string buffer;
    std::size_t pos = 0, step = 1;
    std::optional<std::size_t> end;
    while (pos < input.size() && !end) {
        buffer.append(input.substr(pos, step));
        pos += step;
        step = step * 3 % 17 + 1;
        end = find_head_end(buffer);
    }
    if (end) {
        if (*end > buffer.size()) std::abort();
        // The head ends with its blank line, and no earlier blank line exists.
        std::string_view head(buffer.data(), *end);
        if (head.back() != '\n') std::abort();
        if (find_head_end(head.substr(0, head.size() - 1))) std::abort();
    }
    auto parsed = parse_connect_head(end ? buffer.substr(0, *end) : buffer);
    if (auto* target = std::get_if<TunnelTarget>(&parsed)) {
        if (!target->port_written && target->port != DEFAULT_TUNNEL_PORT) std::abort();
    } else if (buffer.empty() != (std::get<ConnectHeadError>(parsed) == ConnectHeadError::empty)) {
        std::abort();
    }

    auto target = split_target(input);
    if (target.host.size() > input.size()) std::abort();
    (void)parse_u16(input);
    (void)vespra::utf8::lossy(input);
    (void)parse_upstream_connect_reply(input, false);
    (void)parse_upstream_connect_reply(input, true);
    return 0;
}
