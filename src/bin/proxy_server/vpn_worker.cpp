#include "vpn_worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "proxy_storage/proxy_storage.hpp"
#include "proxy_worker.hpp"
#include "vpn/config/wireguard_config.hpp"
#include "vpn/socks5_server/socks5_server.hpp"
#include "vpn_worker_storage/vpn_worker_storage.hpp"

namespace vespra::vpn_worker {
namespace {

constexpr int CONFIG_LOOKUPS = 50;
constexpr auto CONFIG_PAUSE = std::chrono::milliseconds(100);

// A whole file, or the system's error text.
Result<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(files::errno_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return make_error(files::errno_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string debug_path(const std::filesystem::path& p) {
    return vpn::config::debug_quoted_prefix(p.string(), std::string::npos);
}

}  // namespace

int run(Runtime& runtime, const std::string& id, std::uint16_t port, const std::optional<std::string>& config_path) {
    auto logger = log::get(log::MAIN);
    proxy_worker::set_high_priority();
    logger->info("VPN worker starting, config id: {}", id);
    logger->info("Process PID: {}", ::getpid());

    std::optional<vpn_worker_storage::VpnWorkerConfig> record;
    if (config_path) {
        logger->info("Loading VPN worker config from: {}", *config_path);
        auto text = read_file(*config_path);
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
    logger->info("Found VPN worker config: id={}, vpn_type={}, vpn_id={}", record->id, record->vpn_type,
                 record->vpn_id);

    auto text = read_file(record->config_file_path);
    if (!text) {
        logger->error("Failed to read VPN config file {}: {}", record->config_file_path, text.error().message);
        return 1;
    }
    if (record->vpn_type != "wireguard") {
        logger->error("Unknown VPN type: {}", record->vpn_type);
        return 1;
    }
    auto config = vpn::config::parse_wireguard_config(*text);
    if (!config) {
        logger->error("Failed to parse WireGuard config: {}", config.error().display());
        return 1;
    }

    vpn::socks5_server::WireGuardSocks5Server server{std::move(*config), port, id, config_path};
    auto outcome = runtime.block_on(std::move(server).run());
    if (!outcome) {
        logger->error("VPN worker failed: {}", outcome.error().display());
        return 1;
    }
    return 0;
}

}  // namespace vespra::vpn_worker
