// Arbitrary client bytes into the SOCKS5 parsers and arbitrary text into
// the interface-address parser. Never a crash; a complete message never
// claims more bytes than it was given; an accepted address is usable.
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "vpn/socks5_server/socks5_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vespra::vpn::socks5;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto greeting = parse_greeting(bytes);
    if (auto* g = std::get_if<Greeting>(&greeting); g && (g->length > size || g->length < 2)) __builtin_trap();
    const auto request = parse_request(bytes);
    if (auto* r = std::get_if<Request>(&request); r && (r->length > size || r->length < 7)) __builtin_trap();

    const auto cidr = parse_cidr_address(std::string_view(reinterpret_cast<const char*>(data), size));
    if (cidr) {
        if (cidr->address.is_unspecified() || cidr->address.is_multicast()) __builtin_trap();
        if (cidr->prefix > (cidr->address.is_v4() ? 32 : 128)) __builtin_trap();
    }
    return 0;
}
