/*
 * Builds the vespra-proxy command tree with CLI11 and turns argv into either a Command variant or
 * an exit status. A "help" word at a subcommand position is handled by a manual walk before CLI11
 * parses, because the registered help subcommands only accept extras and do nothing themselves.
 * Option values reach the local option structs through callbacks that capture them by reference,
 * so those structs must outlive parsing. The subcommands' parsed() flags then choose which variant
 * alternative is returned.
 */
#include "cli.hpp"

#include <iostream>

#include <CLI/CLI.hpp>

namespace vespra::cli {
namespace {

// Prefixes each ancestor's name. For example, "start" under "proxy" under "vespra-proxy" gives
// "vespra-proxy proxy start" for the usage line of the help text.
std::string command_path(const CLI::App* app) {
    std::string path = app->get_name();
    for (const CLI::App* up = app->get_parent(); up; up = up->get_parent()) path = up->get_name() + " " + path;
    return path;
}

// A "help [command...]" subcommand for a command that has subcommands. It
// is listed in the help text; `handle_help_word` serves it before parsing.
void add_help_subcommand(CLI::App& parent) {
    // allow_extras stops CLI11 from rejecting topic words after "help" in the cases that still
    // reach the parser.
    parent.add_subcommand("help", "Print this message or the help of the given subcommand(s)")->allow_extras();
}

// Serves "... help [topic...]" at a subcommand position. Returns the exit
// status when the words asked for help, nothing otherwise.
std::optional<int> handle_help_word(CLI::App& root, int argc, const char* const* argv) {
    CLI::App* current = &root;
    // Walks words from argv[1] while each one names a subcommand of the current command. The first
    // word that is neither "help" nor a subcommand, such as an option, ends the walk and leaves
    // the rest to the parser.
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "help") {
            CLI::App* target = current;
            // Each word after "help" must name a subcommand of the previous target. For example,
            // "proxy help start" prints the help of "proxy start", while "help nope" prints an
            // error and returns 2.
            for (int k = i + 1; k < argc; ++k) {
                CLI::App* next = nullptr;
                try {
                    next = target->get_subcommand(argv[k]);
                } catch (const CLI::OptionNotFound&) {
                }
                // The help subcommand is refused as a topic, so "help help" is a usage error.
                if (!next || next->get_name() == "help") {
                    std::cerr << "error: unrecognized subcommand '" << argv[k] << "'\n";
                    return 2;
                }
                target = next;
            }
            // App::help() would delegate to a selected subcommand; format directly.
            std::cout << target->get_formatter()->make_help(target, command_path(target), CLI::AppFormatMode::Normal);
            return 0;
        }
        CLI::App* next = nullptr;
        try {
            next = current->get_subcommand(word);
        } catch (const CLI::OptionNotFound&) {
        }
        if (!next) return std::nullopt;
        current = next;
    }
    return std::nullopt;
}

}  // namespace

namespace {

template <class T>
CLI::Option* port_option(CLI::App& app, const std::string& name, std::optional<T>& out, const std::string& text) {
    // The value is parsed as 32 bits and range-checked before it is narrowed to T, so 70000 is
    // rejected instead of wrapping to 4464.
    auto* opt = app.add_option_function<std::uint32_t>(
        name, [&out](const std::uint32_t& v) { out = static_cast<T>(v); }, text);
    opt->check(CLI::Range(0u, 65535u))->type_name("PORT");
    return opt;
}

CLI::Option* text_option(CLI::App& app, const std::string& name, std::optional<std::string>& out,
                         const std::string& text) {
    return app
        .add_option_function<std::string>(
            name, [&out](const std::string& v) { out = v; }, text)
        ->type_name("TEXT");
}

}  // namespace

ParseOutcome parse(int argc, const char* const* argv) {
    CLI::App app{"", "vespra-proxy"};
    app.set_help_flag("-h,--help", "Print help");

    ProxyStartOptions start;
    ProxyStopOptions stop;
    ProxyWorkerCommand worker;
    VpnWorkerCommand vpn;
    McpBridgeCommand bridge;

    auto* proxy = app.add_subcommand("proxy", "Manage proxy servers");
    auto* proxy_worker = app.add_subcommand("proxy-worker", "Run a proxy worker process (internal use)");
    auto* vpn_worker = app.add_subcommand("vpn-worker", "Run a VPN worker process (internal use)");
    auto* mcp = app.add_subcommand("mcp-bridge", "Bridge stdio MCP to a local HTTP MCP server");
    add_help_subcommand(app);

    auto* p_start = proxy->add_subcommand("start", "Start a proxy server");
    auto* p_stop = proxy->add_subcommand("stop", "Stop a proxy server");
    auto* p_list = proxy->add_subcommand("list", "List all proxy servers");
    add_help_subcommand(*proxy);

    text_option(*p_start, "--host", start.host, "Upstream proxy host");
    port_option(*p_start, "--proxy-port", start.proxy_port, "Upstream proxy port");
    text_option(*p_start, "--type", start.type, "Proxy type (http, https, socks4, socks5, ss)");
    text_option(*p_start, "--username", start.username, "Proxy username");
    text_option(*p_start, "--password", start.password, "Proxy password");
    port_option(*p_start, "-p,--port", start.port, "Local port to use (random if not specified)");
    text_option(*p_start, "--ignore-certificate", start.ignore_certificate,
                "Ignore certificate errors for HTTPS proxies")
        ->type_name("true|false")
        ->check(CLI::Validator(
            [](std::string& v) {
                // An empty string from the validator means the value is accepted; any other string
                // is the error message.
                return v == "true" || v == "false" ? std::string() : "expected true or false, got '" + v + "'";
            },
            "true|false"));
    text_option(*p_start, "-u,--upstream", start.upstream,
                "Upstream proxy URL (protocol://[username:password@]host:port)");
    text_option(*p_start, "--profile-id", start.profile_id, "ID of the profile this proxy is associated with");
    text_option(*p_start, "--bypass-rules", start.bypass_rules,
                "JSON array of bypass rules (hostnames, IPs, or regex patterns)");
    text_option(*p_start, "--blocklist-file", start.blocklist_file,
                "Path to DNS blocklist file (one domain per line)");

    text_option(*p_stop, "--id", stop.id, "Proxy ID to stop");
    text_option(*p_stop, "--upstream", stop.upstream, "Stop proxies with this upstream URL");

    text_option(*proxy_worker, "--id", worker.id, "Proxy configuration ID")->required();
    // "action" has no leading dash, so it is a required positional argument.
    text_option(*proxy_worker, "action", worker.action, "Action (start)")->required();

    text_option(*vpn_worker, "--id", vpn.id, "VPN worker configuration ID")->required();
    text_option(*vpn_worker, "action", vpn.action, "Action (start)")->required();
    port_option(*vpn_worker, "--port", vpn.port, "Local SOCKS5 port");
    text_option(*vpn_worker, "--config-path", vpn.config_path, "Direct path to the VPN worker config JSON file");

    text_option(*mcp, "url", bridge.url, "HTTP MCP server URL (e.g. http://127.0.0.1:51080/mcp/TOKEN)")->required();

    // A handled help request returns no command, with status 0 for printed help or 2 for an
    // unknown topic.
    if (auto status = handle_help_word(app, argc, argv)) return {std::nullopt, *status};
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Exit code 0 marks a help request, which app.exit prints. Every other parse error gets
        // status 2 and a hint.
        if (e.get_exit_code() == 0) {
            app.exit(e, std::cout, std::cerr);
            return {std::nullopt, 0};
        }
        std::cerr << "error: " << e.what() << "\n";
        std::cerr << "Run with --help for more information.\n";
        return {std::nullopt, 2};
    }

    if (proxy->parsed()) {
        ProxyCommand cmd;
        // A bare "proxy" with no subcommand leaves action as ProxyNoAction, which dispatch reports
        // as an invalid action.
        if (p_start->parsed()) cmd.action = start;
        else if (p_stop->parsed()) cmd.action = stop;
        else if (p_list->parsed()) cmd.action = ProxyListOptions{};
        return {Command{cmd}, 0};
    }
    if (proxy_worker->parsed()) return {Command{worker}, 0};
    if (vpn_worker->parsed()) return {Command{vpn}, 0};
    if (mcp->parsed()) return {Command{bridge}, 0};
    // With no subcommand at all, the result is NoCommand with status 0; dispatch turns that into a
    // logged failure.
    return {Command{NoCommand{}}, 0};
}

}  // namespace vespra::cli
