/*
 * Stores each VPN worker configuration as pretty-printed JSON, either in a file named after its id
 * in the proxy store's directory or at a path the caller gives. to_pretty_json and
 * parse_vpn_worker_config are meant as inverses: every field is written, with null for an absent
 * optional, and read back with upper limits on the numbers. The get and save functions wrap these
 * two around a file read and an atomic write, and the id-based ones check the id with
 * proxy_storage::is_valid_id before building any path.
 */
#include "vpn_worker_storage/vpn_worker_storage.hpp"

#include <sys/stat.h>

#include "common/files.hpp"
#include "common/json_strict.hpp"
#include "proxy_storage/proxy_storage.hpp"

namespace vespra::vpn_worker_storage {

using nlohmann::ordered_json;

// Does not check the id; get_vpn_worker_config and save_vpn_worker_config check it before calling
// here.
std::filesystem::path path_for_id(std::string_view id) {
    return proxy_storage::get_storage_dir() / ("vpn_worker_" + std::string(id) + ".json");
}

// ordered_json keeps the keys in this order in the output, and an absent optional is written as an
// explicit null.
std::string to_pretty_json(const VpnWorkerConfig& c) {
    ordered_json j = ordered_json::object();
    j["id"] = c.id;
    j["vpn_id"] = c.vpn_id;
    j["vpn_type"] = c.vpn_type;
    j["config_file_path"] = c.config_file_path;
    j["local_port"] = c.local_port ? ordered_json(*c.local_port) : ordered_json(nullptr);
    j["local_url"] = c.local_url ? ordered_json(*c.local_url) : ordered_json(nullptr);
    j["pid"] = c.pid ? ordered_json(*c.pid) : ordered_json(nullptr);
    return json::dump_pretty(j);
}

// A syntax error comes back unchanged from parse_strict; any std::exception raised while reading
// the fields becomes an error carrying its message.
Result<VpnWorkerConfig> parse_vpn_worker_config(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return parsed.error();
    try {
        json::Fields f(*parsed);
        VpnWorkerConfig c;
        c.id = f.string("id");
        c.vpn_id = f.string("vpn_id");
        c.vpn_type = f.string("vpn_type");
        c.config_file_path = f.string("config_file_path");
        // The narrowing casts depend on the limit passed to opt_u64 matching the maximum of the
        // target type.
        if (auto p = f.opt_u64("local_port", 65535)) c.local_port = static_cast<std::uint16_t>(*p);
        c.local_url = f.opt_string("local_url");
        if (auto p = f.opt_u64("pid", 0xFFFFFFFFu)) c.pid = static_cast<std::uint32_t>(*p);
        return c;
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

// An unreadable file and a record that fails to parse both become empty, and the parse error's
// message is dropped.
std::optional<VpnWorkerConfig> get_vpn_worker_config_from_path(const std::filesystem::path& path) {
    auto text = files::read_all(path);
    if (!text) return std::nullopt;
    auto parsed = parse_vpn_worker_config(*text);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

std::optional<VpnWorkerConfig> get_vpn_worker_config(std::string_view id) {
    if (!proxy_storage::is_valid_id(id)) return std::nullopt;
    auto path = path_for_id(id);
    struct stat st {};
    // A missing file returns empty without any attempt to read it.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return get_vpn_worker_config_from_path(path);
}

Result<void> save_vpn_worker_config_to_path(const VpnWorkerConfig& config, const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        if (auto r = files::create_dirs(path.parent_path()); !r) return r;
    }
    // Creates any missing parent directory first, then writes through files::write_atomic with
    // mode 0666.
    return files::write_atomic(path, to_pretty_json(config), 0666, false);
}

Result<void> save_vpn_worker_config(const VpnWorkerConfig& config) {
    // The id is refused before the storage directory is created or any path is built from it.
    if (!proxy_storage::is_valid_id(config.id)) return make_error("invalid VPN worker id: must not contain '/' or NUL");
    if (auto r = files::create_dirs(proxy_storage::get_storage_dir()); !r) return r;
    return save_vpn_worker_config_to_path(config, path_for_id(config.id));
}

}  // namespace vespra::vpn_worker_storage
