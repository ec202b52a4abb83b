#pragma once
// Process-wide logging: one spdlog logger per target, all writing to
// standard error in the line format
//   [2026-12-16T09:35:55.875Z INFO  target] message
//
// The filter variable SPDLOG_LEVEL takes comma-separated directives:
// "target=level" sets one target, a bare "level" is a global level. The
// global level is always Info in the end; per-target directives stay.
// VESPRA_LOG_STYLE chooses colour: "always", "never" or "auto" (default,
// colour only on a terminal).

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace vespra::log {

/// Name of the environment variable holding level directives.
inline constexpr const char* FILTER_VARIABLE = "SPDLOG_LEVEL";
/// Name of the environment variable choosing coloured or plain output.
inline constexpr const char* STYLE_VARIABLE = "VESPRA_LOG_STYLE";

/// Well-known targets.
inline constexpr std::string_view MAIN = "vespra_proxy";
inline constexpr std::string_view RUNNER = "vespra_browser_lib::proxy_runner";
inline constexpr std::string_view SERVER = "vespra_browser_lib::proxy_server";
inline constexpr std::string_view TRAFFIC = "vespra_browser_lib::traffic_stats";
inline constexpr std::string_view VPN_SOCKS = "vespra_browser_lib::vpn::socks5_server";
inline constexpr std::string_view VPN_CONFIG = "vespra_browser_lib::vpn::config";
inline constexpr std::string_view VPN_DEVICE = "vespra_browser_lib::vpn::device";
inline constexpr std::string_view MCP_BRIDGE = "vespra_browser_lib::mcp_bridge";

/// Reads the filter and style variables and sets up the sink and format.
/// Safe to call more than once; later calls re-read the environment.
void init_from_env();

/// The logger for `target`, created on first use with the level the
/// filter gives it. Cheap enough to call per log line, but callers on hot
/// paths keep the returned pointer.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace vespra::log
