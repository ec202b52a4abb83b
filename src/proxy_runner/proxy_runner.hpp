#pragma once
// Starting and stopping proxy worker processes: sidecar lookup, detached
// spawn with a per-worker log file, the process registry and the
// controlling commands' orchestration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "proxy_storage/proxy_storage.hpp"

namespace vespra::proxy_runner {

/// What `proxy start` asks for.
struct LaunchRequest {
    std::optional<std::string> upstream;
    std::optional<std::uint16_t> local_port;
    std::optional<std::string> profile_id;
    std::vector<std::string> bypass_rules;
    std::optional<std::string> blocklist_file;
    /// `--ignore-certificate`; absent when not given.
    std::optional<bool> ignore_proxy_certificate;
};

/// Finds the worker executable: the running program itself when its stem
/// is `name`, else the candidate directories and names in order.
Result<std::filesystem::path> find_sidecar_executable(std::string_view name);
/// Same, with the running executable's path given (for tests).
Result<std::filesystem::path> find_sidecar_executable_from(const std::filesystem::path& current_exe,
                                                           std::string_view name);

/// "<TMPDIR or /tmp>/vespra-proxy-<id>.log"
std::filesystem::path worker_log_path(std::string_view id);
/// Beside the log: while a stopping worker cannot write its last counts,
/// the reason, one line (read by `proxy stop`; gone once they are written).
std::filesystem::path worker_stop_status_path(std::string_view id);

/// Spawns `exe proxy-worker start --id <id>` detached in a new session,
/// stdin/stdout to the null device, stderr to the per-worker log file;
/// registers it in PROXY_PROCESSES. Returns the child's pid.
Result<std::uint32_t> spawn_worker(const std::filesystem::path& exe, const std::string& id);

/// The pid registered for `id` by this process, if any.
std::optional<std::uint32_t> registered_pid(std::string_view id);
/// Removes `id` from PROXY_PROCESSES.
void forget_worker(std::string_view id);

/// True when the process `pid` runs "proxy-worker start --id <id>": a pid
/// read from a configuration may have been reused by an unrelated process
/// after the worker died.
bool is_worker_process(std::uint32_t pid, std::string_view id);

/// Saves a new configuration, launches its worker and waits until it
/// accepts connections; returns the configuration as the worker wrote it.
boost::asio::awaitable<Result<proxy_storage::ProxyConfig>> start_proxy_process_with_profile(LaunchRequest request);

/// Signals the worker of `id` with SIGTERM, waits until it has gone (or a
/// bound) and deletes the configuration. False when there is no
/// configuration or no pid. An error when the worker stays up because it
/// could not write its last statistics: the configuration is kept.
boost::asio::awaitable<Result<bool>> stop_proxy_process(std::string id);

/// Stops every stored configuration, one after the other; the first
/// failure, if any.
boost::asio::awaitable<Result<void>> stop_all_proxy_processes();

/// Parses `--bypass-rules`: a JSON array of strings, else empty.
std::vector<std::string> parse_bypass_rules(std::string_view text);

}  // namespace vespra::proxy_runner
