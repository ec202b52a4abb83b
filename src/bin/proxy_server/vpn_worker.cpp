/*
 * Runs the VPN worker. It raises its priority, then loads its record either once from an explicit
 * path or by polling storage for the id. It reads the tunnel file the record names and parses it
 * as WireGuard, then blocks the main thread on the SOCKS5 server running on the runtime's first
 * context. When the server binds, write_back stores the bound port and loopback URL into the
 * record. Every start-up failure is logged and returns status 1; status 0 only follows a
 * successful server run.
 */
#include "vpn_worker.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/debug_text.hpp"
#include "common/files.hpp"
#include "common/logging.hpp"
#include "proxy_storage/proxy_storage.hpp"
#include "proxy_worker.hpp"
#include "vpn/config/wireguard_config.hpp"
#include "vpn/socks5_server/socks5_server.hpp"
#include "vpn_worker_storage/vpn_worker_storage.hpp"

namespace vespra::vpn_worker {
namespace {

// Storage is polled up to 50 times, 100 ms apart, and there is no pause after the last lookup, so
// a missing record gives up after 49 pauses, about 4.9 s of sleeping.
constexpr int CONFIG_LOOKUPS = 50;
constexpr auto CONFIG_PAUSE = std::chrono::milliseconds(100);

std::string debug_path(const std::filesystem::path& p) {
    return vpn::config::debug_quoted_prefix(p.string(), std::string::npos);
}

// Reports the SOCKS5 address into the worker's record: the one at
// `config_path` when given and readable, else the stored one of `id`.
void write_back(const std::string& id, const std::optional<std::string>& config_path, std::uint16_t port) {
    auto log = log::get(log::VPN_SOCKS);
    std::optional<vpn_worker_storage::VpnWorkerConfig> record;
    // A path that yields no record falls back to the id's stored record, but the save below still
    // writes to config_path whenever one was given.
    if (config_path) record = vpn_worker_storage::get_vpn_worker_config_from_path(*config_path);
    if (!record) record = vpn_worker_storage::get_vpn_worker_config(id);
    if (!record) {
        log->error("[vpn-worker] Could not load worker config for write-back (id={}, path={})", id,
                   debug_optional(config_path));
        return;
    }
    record->local_port = port;
    record->local_url = "socks5://127.0.0.1:" + std::to_string(port);
    const auto saved = config_path ? vpn_worker_storage::save_vpn_worker_config_to_path(*record, *config_path)
                                   : vpn_worker_storage::save_vpn_worker_config(*record);
    // A failed save is only logged, because write_back returns nothing to the server that calls
    // it.
    if (!saved)
        log->error("[vpn-worker] Failed to write back local_url to config: {} (path={})", saved.error().message,
                   debug_optional(config_path));
}

}  // namespace

int run(Runtime& runtime, const std::string& id, std::uint16_t port, const std::optional<std::string>& config_path) {
    auto logger = log::get(log::MAIN);
    proxy_worker::set_high_priority();
    logger->info("VPN worker starting, config id: {}", id);
    logger->info("Process PID: {}", ::getpid());

    std::optional<vpn_worker_storage::VpnWorkerConfig> record;
    // An explicit path is read once with no retry, and any read or parse error ends start-up.
    if (config_path) {
        logger->info("Loading VPN worker config from: {}", *config_path);
        auto text = files::read_file(*config_path);
        if (!text) {
            logger->error("Failed to read VPN worker config from {}: {}", *config_path, text.error().message);
            return 1;
        }
        auto parsed = vpn_worker_storage::parse_vpn_worker_config(*text);
        if (!parsed) {
            logger->error("Failed to parse VPN worker config from {}: {}", *config_path, parsed.error().message);
            return 1;
        }
        record = std::move(*parsed);
    } else {
        const auto dir = proxy_storage::get_storage_dir();
        logger->info("Looking for VPN worker config in: {}", debug_path(dir));
        for (int attempt = 1; attempt <= CONFIG_LOOKUPS; ++attempt) {
            record = vpn_worker_storage::get_vpn_worker_config(id);
            if (record) break;
            if (attempt == CONFIG_LOOKUPS) {
                logger->error("VPN worker configuration {} not found after {} attempts in {}", id, CONFIG_LOOKUPS,
                              debug_path(dir));
                return 1;
            }
            logger->info("VPN worker config {} not found yet, retrying ({}/50)...", id, attempt);
            std::this_thread::sleep_for(CONFIG_PAUSE);
        }
    }
    // Both branches above either fill record or return, so dereferencing it here is always valid.
    logger->info("Found VPN worker config: id={}, vpn_type={}, vpn_id={}", record->id, record->vpn_type,
                 record->vpn_id);

    // The tunnel file is read before the type check, so an unreadable file is reported even when
    // vpn_type is unknown.
    auto text = files::read_file(record->config_file_path);
    if (!text) {
        logger->error("Failed to read VPN config file {}: {}", record->config_file_path, text.error().message);
        return 1;
    }
    // Only "wireguard" is accepted.
    if (record->vpn_type != "wireguard") {
        logger->error("Unknown VPN type: {}", record->vpn_type);
        return 1;
    }
    auto config = vpn::config::parse_wireguard_config(*text);
    if (!config) {
        logger->error("Failed to parse WireGuard config: {}", config.error().display());
        return 1;
    }

    // The callback holds its own copies of id and config_path and is given the port the server
    // reports as bound, not the requested one.
    vpn::socks5_server::WireGuardSocks5Server server{
        std::move(*config), port, [id, config_path](std::uint16_t bound) { write_back(id, config_path, bound); },
        proxy_worker::head_time_limit()};
    // This thread waits here until the server's run() finishes; an exception escaping it is
    // rethrown from block_on rather than turned into a status.
    auto outcome = runtime.block_on(std::move(server).run());
    if (!outcome) {
        logger->error("VPN worker failed: {}", outcome.error().display());
        return 1;
    }
    return 0;
}

}  // namespace vespra::vpn_worker
