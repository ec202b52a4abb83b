#pragma once
// The proxy configuration store: one pretty-printed JSON file per worker
// in <cache_dir>/proxy_workers/<id>.json.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vespra::proxy_storage {

/// The stored description of one proxy worker.
struct ProxyConfig {
    std::string id;
    std::string upstream_url;
    std::optional<std::uint16_t> local_port;
    std::optional<bool> ignore_proxy_certificate;
    std::optional<std::string> local_url;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> profile_id;
    std::vector<std::string> bypass_rules;
    std::optional<std::string> blocklist_file;

    bool operator==(const ProxyConfig&) const = default;
};

/// <cache_dir>/proxy_workers
std::filesystem::path get_storage_dir();
/// "proxy_<unix seconds>_<random u32>"
std::string generate_proxy_id();
/// True when `id` may name a file: no "/" and no NUL.
bool is_valid_id(std::string_view id);

std::optional<ProxyConfig> get_proxy_config(std::string_view id);
Result<void> save_proxy_config(const ProxyConfig& config);
bool update_proxy_config(const ProxyConfig& config);
/// Applies `change` to the record of `id` as it is stored now and writes
/// the result back, all under the store's lock: the launcher (the pid) and
/// the worker (its port and URL) each change only their own fields, so
/// neither can erase what the other wrote. Never creates a record.
Result<ProxyConfig> modify_proxy_config(std::string_view id, const std::function<void(ProxyConfig&)>& change);
bool delete_proxy_config(std::string_view id);
std::vector<ProxyConfig> list_proxy_configs();

/// True when the system's process table has `pid`.
bool is_process_running(std::uint32_t pid);

/// The exact pretty file format (no trailing line feed).
std::string to_pretty_json(const ProxyConfig& config);
/// The compact JSON object of one record, as `proxy list` prints it.
std::string to_compact_json(const ProxyConfig& config);
/// Strict reading of a file's text.
Result<ProxyConfig> parse_proxy_config(std::string_view text);

}  // namespace vespra::proxy_storage
