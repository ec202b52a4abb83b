// The controlling commands' orchestration: start a worker and wait until
// it is reachable; stop workers by signal.

#include "proxy_runner/proxy_runner.hpp"

#include <chrono>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/debug_text.hpp"
#include "common/files.hpp"
#include "common/logging.hpp"
#include "proxy_server/upstream/upstream_url.hpp"
#include "traffic_stats/live_tracker.hpp"

extern char** environ;

namespace vespra::proxy_runner {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using proxy_storage::ProxyConfig;
using tcp = asio::ip::tcp;

namespace {

constexpr auto READY_FIRST_PAUSE = std::chrono::milliseconds(100);
constexpr int READY_ATTEMPTS = 40;
constexpr auto READY_PAUSE = std::chrono::milliseconds(100);
constexpr auto READY_CONNECT_TIMEOUT = std::chrono::milliseconds(100);
constexpr auto STOP_GRACE = std::chrono::milliseconds(500);
/// After the grace pause, how long a stop waits for a worker that is still
/// making its last statistics flush, and how often it looks.
constexpr auto STOP_WAIT = traffic_stats::STOP_FLUSH_BOUND + std::chrono::milliseconds(500);
constexpr auto STOP_POLL = std::chrono::milliseconds(50);

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Result<std::uint16_t> probe_free_port(asio::any_io_executor ex) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(ex);
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (ec) return make_error(ec.message());
    auto port = acceptor.local_endpoint(ec).port();
    if (ec) return make_error(ec.message());
    return port;
}

asio::awaitable<bool> can_connect(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    asio::steady_timer timer(ex, READY_CONNECT_TIMEOUT);
    auto result = co_await (
        socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                             asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() != 0) co_return false;
    auto [ec] = std::get<0>(result);
    co_return !ec;
}

// Runs `kill -TERM <pid>` and waits for it; every failure is ignored.
void run_kill(std::uint32_t pid) {
    std::string pid_text = std::to_string(pid);
    std::string kill_name = "kill", term = "-TERM";
    char* argv[] = {kill_name.data(), term.data(), pid_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    if (posix_spawnp(&child, "kill", &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

bool is_worker_process(std::uint32_t pid, std::string_view id) {
    auto cmdline = files::read_all("/proc/" + std::to_string(pid) + "/cmdline");
    if (!cmdline) return false;
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < cmdline->size()) {
        auto end = cmdline->find('\0', start);
        if (end == std::string::npos) end = cmdline->size();
        args.push_back(cmdline->substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t i = 1; i + 3 < args.size(); ++i) {
        if (args[i] == "proxy-worker" && args[i + 1] == "start" && args[i + 2] == "--id" && args[i + 3] == id)
            return true;
    }
    return false;
}

std::vector<std::string> parse_bypass_rules(std::string_view text) {
    try {
        auto j = nlohmann::json::parse(text.begin(), text.end());
        if (!j.is_array()) return {};
        std::vector<std::string> rules;
        for (const auto& item : j) {
            if (!item.is_string()) return {};
            rules.push_back(item.get<std::string>());
        }
        return rules;
    } catch (const std::exception&) {
        return {};
    }
}

asio::awaitable<Result<ProxyConfig>> start_proxy_process_with_profile(LaunchRequest request) {
    auto log = log::get(log::RUNNER);
    auto ex = co_await asio::this_coro::executor;

    ProxyConfig config;
    config.id = proxy_storage::generate_proxy_id();
    config.upstream_url = request.upstream.value_or("DIRECT");
    if (request.local_port) {
        config.local_port = request.local_port;
    } else {
        auto port = probe_free_port(ex);
        if (!port) co_return port.error();
        config.local_port = *port;
    }
    // A worker that is its own upstream would send every request back to
    // itself until it runs out of descriptors.
    if (proxy_server::upstream_points_at(config.upstream_url, *config.local_port))
        co_return make_error(fmt::format("The upstream proxy is this proxy's own address (127.0.0.1:{})",
                                         *config.local_port));
    config.profile_id = request.profile_id;
    config.bypass_rules = std::move(request.bypass_rules);
    config.blocklist_file = request.blocklist_file;
    config.ignore_proxy_certificate = request.ignore_proxy_certificate;
    if (auto saved = proxy_storage::save_proxy_config(config); !saved) co_return saved.error();
    if (config.profile_id)
        log->info("Saved proxy config {} with profile_id: {}", config.id, *config.profile_id);
    else
        log->info("Saved proxy config {} without profile_id", config.id);

    auto exe = find_sidecar_executable("vespra-proxy");
    auto pid = exe ? spawn_worker(*exe, config.id) : Result<std::uint32_t>(exe.error());
    if (!pid) {
        proxy_storage::delete_proxy_config(config.id);
        co_return pid.error();
    }
    config.pid = *pid;
    // Only the pid is ours to write: the worker may have published its port
    // and URL already, and a rewrite of our copy would erase them.
    const std::uint32_t worker_pid = *pid;
    auto saved = proxy_storage::modify_proxy_config(config.id, [worker_pid](ProxyConfig& c) { c.pid = worker_pid; });
    if (!saved) co_return saved.error();

    co_await sleep_for(READY_FIRST_PAUSE);
    for (int attempt = 0; attempt < READY_ATTEMPTS; ++attempt) {
        co_await sleep_for(READY_PAUSE);
        auto current = proxy_storage::get_proxy_config(config.id);
        if (!current || !current->local_url || current->local_url->empty() || !current->local_port) continue;
        if (co_await can_connect(*current->local_port)) co_return *current;
    }

    auto last = proxy_storage::get_proxy_config(config.id);
    if (!last) co_return make_error("Proxy worker failed to start in time. Config not found for id: " + config.id);
    const bool running = last->pid && proxy_storage::is_process_running(*last->pid);
    // A start that failed leaves nothing behind: a worker still trying is
    // stopped, and the record goes.
    if (running && is_worker_process(*last->pid, config.id)) {
        (void)co_await stop_proxy_process(config.id);
    } else {
        forget_worker(config.id);
        proxy_storage::delete_proxy_config(config.id);
    }
    co_return make_error("Proxy worker failed to start in time. Config: id=" + last->id +
                         ", local_url=" + debug_optional(last->local_url) +
                         ", local_port=" + debug_optional(last->local_port) + ", pid=" + debug_optional(last->pid) +
                         ", process_running=" + (running ? "true" : "false"));
}

asio::awaitable<Result<bool>> stop_proxy_process(std::string id) {
    auto config = proxy_storage::get_proxy_config(id);
    if (!config || !config->pid) co_return false;
    // Signal only our own worker: after a crash its pid may belong to
    // an unrelated process by now.
    const bool ours = is_worker_process(*config->pid, id);
    if (ours) {
        run_kill(*config->pid);
    } else {
        log::get(log::RUNNER)->warn("Process {} is not the worker of {}; not signalling it", *config->pid, id);
    }
    co_await sleep_for(STOP_GRACE);
    // A worker of a busy profile may still be flushing its last counts: a
    // stop reports success only once the worker has gone (or the wait is
    // over), so that the caller never believes a running worker dead.
    const auto status_path = worker_stop_status_path(id);
    if (ours) {
        const auto give_up = std::chrono::steady_clock::now() + STOP_WAIT;
        while (is_worker_process(*config->pid, id) && std::chrono::steady_clock::now() < give_up)
            co_await sleep_for(STOP_POLL);
        if (is_worker_process(*config->pid, id)) {
            // A worker that could not write its last counts stays up to try
            // again: its record stays too, so that a later stop finds it.
            if (auto reason = files::read_all(status_path)) {
                while (!reason->empty() && (reason->back() == '\n' || reason->back() == '\r')) reason->pop_back();
                co_return make_error("the worker could not write its final statistics (" + *reason +
                                     "); it keeps running and retries: stop it again once the cache is writable");
            }
            log::get(log::RUNNER)->warn("Worker {} (pid {}) is still running after SIGTERM", id, *config->pid);
        }
    }
    std::error_code ignored;
    std::filesystem::remove(status_path, ignored);
    forget_worker(id);
    proxy_storage::delete_proxy_config(id);
    co_return true;
}

asio::awaitable<Result<void>> stop_all_proxy_processes() {
    Result<void> outcome;
    for (const auto& config : proxy_storage::list_proxy_configs()) {
        auto stopped = co_await stop_proxy_process(config.id);
        if (!stopped && outcome) outcome = std::move(stopped).error();
    }
    co_return outcome;
}

}  // namespace vespra::proxy_runner
