#pragma once
// `vpn-worker start --id <id> --port <port> [--config-path <path>]`: finds
// its record, brings the WireGuard tunnel up and serves SOCKS5 on
// 127.0.0.1 until it is killed.

#include <cstdint>
#include <optional>
#include <string>

#include "runtime.hpp"

namespace vespra::vpn_worker {

/// The worker's whole life after the argument checks; returns the exit
/// status of a failed start-up.
int run(Runtime& runtime, const std::string& id, std::uint16_t port, const std::optional<std::string>& config_path);

}  // namespace vespra::vpn_worker
