#include "commands.hpp"

#include <iostream>

#include "common/logging.hpp"
#include "proxy_storage/proxy_storage.hpp"
#include "proxy_worker.hpp"

namespace vespra::commands {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

int fail(const char* message) {
    log::get(log::MAIN)->error("{}", message);
    return 1;
}

int not_built(const char* what) {
    log::get(log::MAIN)->error("{} is not available in this build", what);
    return 1;
}

int proxy(Runtime&, const cli::ProxyCommand& cmd) {
    return std::visit(Overloaded{
                          [](const cli::ProxyNoAction&) { return fail("Invalid action. Use 'start', 'stop', or 'list'"); },
                          [](const cli::ProxyStartOptions&) { return not_built("proxy start"); },
                          [](const cli::ProxyStopOptions&) { return not_built("proxy stop"); },
                          [](const cli::ProxyListOptions&) { return proxy_list(); },
                      },
                      cmd.action);
}

int proxy_worker(Runtime& runtime, const cli::ProxyWorkerCommand& cmd) {
    if (!cmd.id) return fail("id is required");
    if (!cmd.action) return fail("action is required");
    if (*cmd.action != "start") return fail("Invalid action for proxy-worker. Use 'start'");
    return proxy_worker::run(runtime, *cmd.id);
}

int vpn_worker(Runtime&, const cli::VpnWorkerCommand& cmd) {
    if (!cmd.id) return fail("id is required");
    if (!cmd.action) return fail("action is required");
    if (!cmd.port) return fail("port is required");
    if (*cmd.action != "start") return fail("Invalid action for vpn-worker. Use 'start'");
    return not_built("vpn-worker start");
}

int mcp_bridge(Runtime&, const cli::McpBridgeCommand& cmd) {
    if (!cmd.url) return fail("url is required");
    return not_built("mcp-bridge");
}

}  // namespace

int proxy_list() {
    std::string out = "[";
    bool first = true;
    for (const auto& config : proxy_storage::list_proxy_configs()) {
        if (!first) out += ',';
        first = false;
        out += proxy_storage::to_compact_json(config);
    }
    out += "]\n";
    std::cout << out << std::flush;
    return 0;
}

int dispatch(Runtime& runtime, const cli::Command& command) {
    return std::visit(Overloaded{
                          [](const cli::NoCommand&) { return fail("No command specified"); },
                          [&](const cli::ProxyCommand& c) { return proxy(runtime, c); },
                          [&](const cli::ProxyWorkerCommand& c) { return proxy_worker(runtime, c); },
                          [&](const cli::VpnWorkerCommand& c) { return vpn_worker(runtime, c); },
                          [&](const cli::McpBridgeCommand& c) { return mcp_bridge(runtime, c); },
                      },
                      command);
}

}  // namespace vespra::commands
