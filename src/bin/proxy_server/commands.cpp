/*
 * Turns a parsed command into work and an exit status. dispatch visits the Command variant, and
 * each handler checks the fields the parser left optional before calling the proxy runner, a
 * worker entry point or the MCP bridge. Asynchronous operations run to completion on the given
 * Runtime through block_on. The proxy subcommands report results as one-line JSON on standard
 * output and send readable failures to standard error or the log.
 */
#include "commands.hpp"

#include <iostream>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "mcp_bridge/mcp_bridge.hpp"
#include "proxy_runner/proxy_runner.hpp"
#include "proxy_server/upstream/upstream_url.hpp"
#include "proxy_storage/proxy_storage.hpp"
#include "proxy_worker.hpp"
#include "vpn_worker.hpp"

namespace vespra::commands {
namespace {

// Merges several lambdas into one visitor so std::visit picks a handler per alternative. The
// deduction guide below lets the braced lambdas deduce Ts.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Logs the message and yields status 1, so every validation failure exits the same way.
int fail(const char* message) {
    log::get(log::MAIN)->error("{}", message);
    return 1;
}

int proxy(Runtime& runtime, const cli::ProxyCommand& cmd) {
    return std::visit(Overloaded{
                          [](const cli::ProxyNoAction&) { return fail("Invalid action. Use 'start', 'stop', or 'list'"); },
                          [&](const cli::ProxyStartOptions& o) { return proxy_start(runtime, o); },
                          [&](const cli::ProxyStopOptions& o) { return proxy_stop(runtime, o); },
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

int vpn_worker(Runtime& runtime, const cli::VpnWorkerCommand& cmd) {
    if (!cmd.id) return fail("id is required");
    if (!cmd.action) return fail("action is required");
    // The port is checked here because the parser leaves --port optional for vpn-worker.
    if (!cmd.port) return fail("port is required");
    if (*cmd.action != "start") return fail("Invalid action for vpn-worker. Use 'start'");
    return vespra::vpn_worker::run(runtime, *cmd.id, *cmd.port, cmd.config_path);
}

int mcp_bridge(Runtime&, const cli::McpBridgeCommand& cmd) {
    if (!cmd.url) return fail("url is required");
    return vespra::mcp_bridge::run(*cmd.url);
}

}  // namespace

int proxy_start(Runtime& runtime, const cli::ProxyStartOptions& o) {
    proxy_runner::LaunchRequest request;
    // The separate host, port and type options take precedence only when all three are present.
    // Otherwise --upstream is used, which may itself be absent.
    if (o.host && o.proxy_port && o.type)
        request.upstream = proxy_server::build_proxy_url(*o.type, *o.host, *o.proxy_port, o.username, o.password);
    else
        request.upstream = o.upstream;
    request.local_port = o.port;
    request.profile_id = o.profile_id;
    if (o.bypass_rules) request.bypass_rules = proxy_runner::parse_bypass_rules(*o.bypass_rules);
    request.blocklist_file = o.blocklist_file;
    // The parser let only "true" and "false" through.
    if (o.ignore_certificate) request.ignore_proxy_certificate = *o.ignore_certificate == "true";

    auto result = runtime.block_on(proxy_runner::start_proxy_process_with_profile(std::move(request)));
    if (!result) {
        std::cerr << "Failed to start proxy: " << result.error().message << std::endl;
        return 1;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = result->id;
    // An absent port or URL is written as JSON null, so the keys are always present. The replace
    // handler substitutes invalid UTF-8 instead of throwing from dump.
    out["localPort"] = result->local_port ? nlohmann::ordered_json(*result->local_port) : nlohmann::ordered_json();
    out["localUrl"] = result->local_url ? nlohmann::ordered_json(*result->local_url) : nlohmann::ordered_json();
    out["upstreamUrl"] = result->upstream_url;
    std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n" << std::flush;
    return 0;
}

int proxy_stop(Runtime& runtime, const cli::ProxyStopOptions& o) {
    auto print_success = [](bool success) {
        std::cout << (success ? "{\"success\":true}" : "{\"success\":false}") << "\n" << std::flush;
    };
    // A worker that stays up to save its counts: the caller learns it on
    // both streams, and must not take the proxy for stopped.
    auto failed = [](const Error& e) {
        nlohmann::ordered_json out{{"success", false}, {"error", e.message}};
        std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n" << std::flush;
        std::cerr << "Failed to stop proxy: " << e.message << std::endl;
        return 1;
    };
    // --id wins over --upstream; with neither, every proxy is stopped.
    if (o.id) {
        auto result = runtime.block_on(proxy_runner::stop_proxy_process(*o.id));
        if (!result) return failed(result.error());
        // A result holding false prints {"success":false} yet exits 0; only an error gives status
        // 1.
        print_success(*result);
        return 0;
    }
    if (o.upstream) {
        std::vector<std::string> ids;
        // Compares the stored upstream URL as exact text, so the same proxy spelled differently is
        // not matched.
        for (const auto& c : proxy_storage::list_proxy_configs())
            if (c.upstream_url == *o.upstream) ids.push_back(c.id);
        if (ids.empty()) {
            std::cerr << "No proxies found for " << *o.upstream << std::endl;
            return 1;
        }
        std::optional<Error> first_failure;
        // Every matching id is tried even after a failure, and only the first error is reported.
        for (const auto& id : ids) {
            auto result = runtime.block_on(proxy_runner::stop_proxy_process(id));
            if (!result && !first_failure) first_failure = result.error();
        }
        if (first_failure) return failed(*first_failure);
        print_success(true);
        return 0;
    }
    if (auto all = runtime.block_on(proxy_runner::stop_all_proxy_processes()); !all) return failed(all.error());
    print_success(true);
    return 0;
}

int proxy_list() {
    // Builds the array by hand from each configuration's compact JSON, so an empty store prints
    // "[]".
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
