// Arbitrary bytes as a proxy worker record and as a VPN worker record (both
// are written by other programs too). Never a crash; a record that reads
// must read back unchanged from the text this program writes for it.
#include <cstdint>
#include <string_view>

#include "proxy_storage/proxy_storage.hpp"
#include "vpn_worker_storage/vpn_worker_storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto proxy = vespra::proxy_storage::parse_proxy_config(text)) {
        auto back = vespra::proxy_storage::parse_proxy_config(vespra::proxy_storage::to_pretty_json(*proxy));
        if (!back || !(*back == *proxy)) __builtin_trap();
        auto compact = vespra::proxy_storage::parse_proxy_config(vespra::proxy_storage::to_compact_json(*proxy));
        if (!compact || !(*compact == *proxy)) __builtin_trap();
    } else if (proxy.error().message.empty()) {
        __builtin_trap();
    }
    if (auto vpn = vespra::vpn_worker_storage::parse_vpn_worker_config(text)) {
        auto back = vespra::vpn_worker_storage::parse_vpn_worker_config(vespra::vpn_worker_storage::to_pretty_json(*vpn));
        if (!back || !(*back == *vpn)) __builtin_trap();
    } else if (vpn.error().message.empty()) {
        __builtin_trap();
    }
    return 0;
}
