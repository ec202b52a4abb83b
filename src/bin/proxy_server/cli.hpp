#pragma once
// The command tree: parsing only. Dispatch lives in commands.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vespra::cli {

struct ProxyStartOptions {
    std::optional<std::string> host;
    std::optional<std::uint16_t> proxy_port;
    std::optional<std::string> type;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::uint16_t> port;
    std::optional<std::string> ignore_certificate;
    std::optional<std::string> upstream;
    std::optional<std::string> profile_id;
    std::optional<std::string> bypass_rules;
    std::optional<std::string> blocklist_file;
};

struct ProxyStopOptions {
    std::optional<std::string> id;
    std::optional<std::string> upstream;
};

struct ProxyListOptions {};
struct ProxyNoAction {};

struct ProxyCommand {
    std::variant<ProxyNoAction, ProxyStartOptions, ProxyStopOptions, ProxyListOptions> action;
};

struct ProxyWorkerCommand {
    std::optional<std::string> id;
    std::optional<std::string> action;
};

struct VpnWorkerCommand {
    std::optional<std::string> id;
    std::optional<std::string> action;
    std::optional<std::uint16_t> port;
    std::optional<std::string> config_path;
};

struct McpBridgeCommand {
    std::optional<std::string> url;
};

struct NoCommand {};

using Command = std::variant<NoCommand, ProxyCommand, ProxyWorkerCommand, VpnWorkerCommand, McpBridgeCommand>;

/// The parse outcome: a command to dispatch, or an exit status when the
/// parser already handled everything (help printed: 0; usage error: 2).
struct ParseOutcome {
    std::optional<Command> command;
    int exit_status = 0;
};

/// Parses argv against the command tree. Help goes to standard output,
/// usage errors to standard error.
ParseOutcome parse(int argc, const char* const* argv);

}  // namespace vespra::cli
