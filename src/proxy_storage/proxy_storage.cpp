/*
 * Keeps one JSON record per proxy worker in the "proxy_workers" folder of the cache directory,
 * named "<id>.json". Reads go straight to the files without locking, while every write or delete
 * first takes StoreLock, an exclusive flock on the folder itself, so that one writer's
 * read-change-write cannot interleave with another's. save_proxy_config creates the folder and may
 * write a new record; update_proxy_config and modify_proxy_config only act on a record that
 * already exists, and modify re-reads the record under the lock before applying the change.
 * Records are serialized through to_json and read back through parse_proxy_config.
 */
#include "proxy_storage/proxy_storage.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "app_dirs/app_dirs.hpp"
#include "common/files.hpp"
#include "common/json_strict.hpp"
#include "common/panic.hpp"

namespace vespra::proxy_storage {
namespace {

using nlohmann::ordered_json;

ordered_json to_json(const ProxyConfig& c) {
    // Absent optional fields are written as null rather than left out, so every record carries the
    // same keys; ordered_json keeps them in this order in the file.
    ordered_json j = ordered_json::object();
    j["id"] = c.id;
    j["upstream_url"] = c.upstream_url;
    j["local_port"] = c.local_port ? ordered_json(*c.local_port) : ordered_json(nullptr);
    j["ignore_proxy_certificate"] =
        c.ignore_proxy_certificate ? ordered_json(*c.ignore_proxy_certificate) : ordered_json(nullptr);
    j["local_url"] = c.local_url ? ordered_json(*c.local_url) : ordered_json(nullptr);
    j["pid"] = c.pid ? ordered_json(*c.pid) : ordered_json(nullptr);
    j["profile_id"] = c.profile_id ? ordered_json(*c.profile_id) : ordered_json(nullptr);
    j["bypass_rules"] = ordered_json::array();
    for (const auto& r : c.bypass_rules) j["bypass_rules"].push_back(r);
    j["blocklist_file"] = c.blocklist_file ? ordered_json(*c.blocklist_file) : ordered_json(nullptr);
    return j;
}

std::filesystem::path file_for(std::string_view id) { return get_storage_dir() / (std::string(id) + ".json"); }

bool metadata_readable(const std::filesystem::path& p) {
    struct stat st {};
    // Only existence (following symlinks) is tested; stat succeeds even for files whose contents
    // cannot be read.
    return ::stat(p.c_str(), &st) == 0;
}

Result<void> write_record(const ProxyConfig& config) {
    // Records are written with mode 0600 through files::write_atomic.
    return files::write_atomic(file_for(config.id), to_pretty_json(config), 0600, true);
}

/// How long a writer waits for another one; a writer holds the lock for one
/// small read and write, so only a stopped process can hold it this long.
constexpr auto STORE_LOCK_BOUND = std::chrono::seconds(5);
constexpr auto STORE_LOCK_PAUSE = std::chrono::milliseconds(1);

/// An exclusive advisory lock on the store's directory, held while alive.
/// Every write of a record (new, changed or deleted) takes it, so that a
/// read-change-write of one writer never interleaves with another's. The
/// directory itself is locked: no lock file to create, follow or leave.
class StoreLock {
public:
    static Result<StoreLock> take(const std::filesystem::path& dir) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return make_error(files::errno_text(errno));
        const auto give_up = std::chrono::steady_clock::now() + STORE_LOCK_BOUND;
        // The non-blocking lock is retried every millisecond; EWOULDBLOCK (held elsewhere) and
        // EINTR retry, any other error fails at once.
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err != EWOULDBLOCK && err != EINTR) {
                ::close(fd);
                return make_error(files::errno_text(err));
            }
            if (std::chrono::steady_clock::now() >= give_up) {
                ::close(fd);
                return make_error("Timed out waiting for the lock of " + dir.string());
            }
            std::this_thread::sleep_for(STORE_LOCK_PAUSE);
        }
        // The lock lasts as long as the descriptor; closing it in the destructor releases the
        // flock.
        return StoreLock(fd);
    }
    // The source is left with -1 so that only one object closes the descriptor.
    StoreLock(StoreLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    StoreLock& operator=(StoreLock&&) = delete;
    ~StoreLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    explicit StoreLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace

std::filesystem::path get_storage_dir() { return app_dirs::cache_dir() / "proxy_workers"; }

bool is_valid_id(std::string_view id) {
    // Forbidding '/' keeps the file name inside the storage folder, and NUL could not pass through
    // the C path calls.
    return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::string generate_proxy_id() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would otherwise produce a negative seconds field in the id.
    if (since.count() < 0) panic("system clock before the Unix epoch");
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // std::random_device reads getrandom(2): each value is unpredictable.
    thread_local std::random_device rd;
    std::uint32_t r = rd();
    // The result has the form "proxy_<seconds>_<random>"; two ids made in the same second differ
    // only by the random part.
    return "proxy_" + std::to_string(secs) + "_" + std::to_string(r);
}

std::string to_pretty_json(const ProxyConfig& config) { return json::dump_pretty(to_json(config)); }
std::string to_compact_json(const ProxyConfig& config) { return json::dump_compact(to_json(config)); }

Result<ProxyConfig> parse_proxy_config(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return parsed.error();
    // Exceptions thrown by the json::Fields readers become an error result carrying their message.
    try {
        json::Fields f(*parsed);
        ProxyConfig c;
        c.id = f.string("id");
        c.upstream_url = f.string("upstream_url");
        if (auto p = f.opt_u64("local_port", 65535)) c.local_port = static_cast<std::uint16_t>(*p);
        c.ignore_proxy_certificate = f.opt_bool("ignore_proxy_certificate");
        c.local_url = f.opt_string("local_url");
        if (auto p = f.opt_u64("pid", 0xFFFFFFFFu)) c.pid = static_cast<std::uint32_t>(*p);
        c.profile_id = f.opt_string("profile_id");
        c.bypass_rules = f.string_list_or_empty("bypass_rules");
        c.blocklist_file = f.opt_string("blocklist_file");
        return c;
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

std::optional<ProxyConfig> get_proxy_config(std::string_view id) {
    // Every failure, from a bad id to a file that does not parse, gives nullopt, so callers cannot
    // tell a missing record from a damaged one.
    if (!is_valid_id(id)) return std::nullopt;
    auto path = file_for(id);
    if (!metadata_readable(path)) return std::nullopt;
    auto text = files::read_all(path);
    if (!text) return std::nullopt;
    auto parsed = parse_proxy_config(*text);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

Result<void> save_proxy_config(const ProxyConfig& config) {
    if (!is_valid_id(config.id)) return make_error("invalid proxy id: must not contain '/' or NUL");
    // The folder must exist before StoreLock::take can open it.
    if (auto r = files::create_dirs(get_storage_dir()); !r) return r;
    auto lock = StoreLock::take(get_storage_dir());
    if (!lock) return lock.error();
    return write_record(config);
}

bool update_proxy_config(const ProxyConfig& config) {
    if (!is_valid_id(config.id)) return false;
    if (!metadata_readable(file_for(config.id))) return false;
    auto lock = StoreLock::take(get_storage_dir());
    // The existence test is repeated under the lock, so a record deleted while this writer waited
    // is not written back.
    if (!lock || !metadata_readable(file_for(config.id))) return false;
    return static_cast<bool>(write_record(config));
}

Result<ProxyConfig> modify_proxy_config(std::string_view id, const std::function<void(ProxyConfig&)>& change) {
    if (!is_valid_id(id)) return make_error("invalid proxy id: must not contain '/' or NUL");
    if (!metadata_readable(file_for(id))) return make_error("Config not found");
    auto lock = StoreLock::take(get_storage_dir());
    if (!lock) return lock.error();
    // The record is read again with the lock held, so the change applies to the newest stored
    // version.
    auto current = get_proxy_config(id);
    if (!current) return make_error("Config not found");
    // `change` runs with the lock held; a store write made from inside it opens a new descriptor
    // whose flock waits on this one and times out after five seconds.
    change(*current);
    if (auto r = write_record(*current); !r) return r.error();
    return std::move(*current);
}

bool delete_proxy_config(std::string_view id) {
    if (!is_valid_id(id)) return false;
    auto path = file_for(id);
    if (!metadata_readable(path)) return false;
    auto lock = StoreLock::take(get_storage_dir());
    std::error_code ec;
    // Without the lock the record goes all the same: stopping must not
    // leave a record behind because some writer hangs.
    return std::filesystem::remove(path, ec) && !ec;
}

bool is_process_running(std::uint32_t pid) {
    // Any process with this number counts, whatever program it runs; pid 0 is never reported as
    // running.
    if (pid == 0) return false;
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

std::vector<ProxyConfig> list_proxy_configs() {
    std::vector<ProxyConfig> out;
    auto dir = get_storage_dir();
    if (!metadata_readable(dir)) return out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return out;
    // An error while advancing ends the listing, keeping the records already read.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        auto dot = name.rfind('.');
        // Only names ending ".json" with something before the dot are read; the name ".json" alone
        // is skipped.
        if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0) continue;
        auto text = files::read_all(it->path());
        if (!text) continue;
        // Files that cannot be read or parsed are skipped silently, and a record's id is not
        // compared with its file name.
        if (auto parsed = parse_proxy_config(*text)) out.push_back(std::move(parsed).value());
    }
    return out;
}

}  // namespace vespra::proxy_storage
