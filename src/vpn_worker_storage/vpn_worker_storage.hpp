#pragma once
// The VPN worker configuration store: "vpn_worker_<id>.json" in the proxy
// store's directory, or any path the caller names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vespra::vpn_worker_storage {

/// The stored description of one VPN worker.
struct VpnWorkerConfig {
    std::string id;
    std::string vpn_id;
    std::string vpn_type;
    std::string config_file_path;
    std::optional<std::uint16_t> local_port;
    std::optional<std::string> local_url;
    std::optional<std::uint32_t> pid;

    bool operator==(const VpnWorkerConfig&) const = default;
};

std::filesystem::path path_for_id(std::string_view id);
std::optional<VpnWorkerConfig> get_vpn_worker_config(std::string_view id);
std::optional<VpnWorkerConfig> get_vpn_worker_config_from_path(const std::filesystem::path& path);
Result<void> save_vpn_worker_config(const VpnWorkerConfig& config);
Result<void> save_vpn_worker_config_to_path(const VpnWorkerConfig& config, const std::filesystem::path& path);

std::string to_pretty_json(const VpnWorkerConfig& config);
Result<VpnWorkerConfig> parse_vpn_worker_config(std::string_view text);

}  // namespace vespra::vpn_worker_storage
