#include "traffic_stats/live_tracker.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/json_strict.hpp"
#include "traffic_stats/traffic_stats.hpp"

namespace vespra::traffic_stats {

namespace {

// What identifies one version of the statistics file. Every save replaces
// the file by a rename, so a write by anyone changes the inode; size and
// the nanosecond times guard against a reused inode number.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileIdentity of(const struct stat& st) {
        return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileIdentity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

std::optional<FileIdentity> identity_of_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity::of(st);
}

// A read buffer for a whole statistics file, mapped with its pages already
// populated: faulting in tens of megabytes page by page costs more than
// reading them.
class FileBuffer {
public:
    explicit FileBuffer(std::size_t size) : size_(size) {
        if (size_ == 0) return;
        void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    ~FileBuffer() {
        if (data_) ::munmap(data_, size_);
    }
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;
    char* data() const { return data_; }
    bool ok() const { return size_ == 0 || data_ != nullptr; }

private:
    std::size_t size_;
    char* data_ = nullptr;
};

// Reads and parses the statistics file: nothing when it is missing or
// malformed (a fresh record then takes its place), an error when it is there
// but cannot be read now, so that a passing failure (no memory, no
// descriptor, an I/O error, a file changing under us) never has a week of
// history replaced by an empty record.
Result<std::optional<TrafficStats>> read_stats_file(const std::filesystem::path& path) {
    // Without blocking: a named pipe in the file's place must not hold the
    // flush (and the profile's lock) for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<TrafficStats>{};
        return make_error("Cannot read the statistics file: " + files::errno_text(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
        int err = errno;
        ::close(fd);
        return make_error("Cannot read the statistics file: " + files::errno_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return make_error("Cannot read the statistics file: not a regular file");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // One byte more than expected tells a file that grew meanwhile.
    FileBuffer buf(size + 1);
    if (!buf.ok()) {
        ::close(fd);
        return make_error("Cannot read the statistics file: " + files::errno_text(ENOMEM));
    }
    std::size_t done = 0;
    int err = 0;
    while (done <= size) {
        ssize_t n = ::read(fd, buf.data() + done, size + 1 - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (err != 0) return make_error("Cannot read the statistics file: " + files::errno_text(err));
    if (done != size) return make_error("Cannot read the statistics file: the file changed while being read");
    auto parsed = parse_traffic_stats(std::string_view(buf.data(), size));
    if (!parsed) return std::optional<TrafficStats>{};
    return std::optional<TrafficStats>(std::move(parsed).value());
}

// Holds the key's advisory lock while alive.
class LockFile {
public:
    explicit LockFile(int fd) : fd_(fd) {}
    ~LockFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    int fd_;
};

}  // namespace

struct LiveTrafficTracker::Impl {
    mutable std::shared_mutex domains_mutex;
    std::unordered_map<std::string, DomainCounts> domain_counters;
    mutable std::shared_mutex ips_mutex;
    std::vector<std::string> pending_ips;
    std::atomic<std::uint64_t> last_snapshot{0};
    // Snapshot writers share one temporary file per process.
    std::mutex snapshot_mutex;

    // The record as this tracker last saved it, and the identity of the
    // file that save produced: while the file keeps that identity no other
    // process has written it, and the record need not be read back.
    std::mutex flush_mutex;
    std::optional<TrafficStats> cached;
    std::optional<FileIdentity> cached_identity;
};

LiveTrafficTracker::LiveTrafficTracker(std::string proxy_id, std::optional<std::string> profile_id)
    : proxy_id_(std::move(proxy_id)), profile_id_(std::move(profile_id)), impl_(std::make_unique<Impl>()) {}

LiveTrafficTracker::~LiveTrafficTracker() = default;

void LiveTrafficTracker::record_request(std::string_view domain, std::uint64_t sent, std::uint64_t received) {
    requests.fetch_add(1, std::memory_order_relaxed);
    bytes_sent.fetch_add(sent, std::memory_order_relaxed);
    bytes_received.fetch_add(received, std::memory_order_relaxed);
    std::unique_lock lock(impl_->domains_mutex);
    auto& c = impl_->domain_counters[std::string(domain)];
    c.requests += 1;
    c.bytes_sent += sent;
    c.bytes_received += received;
}

void LiveTrafficTracker::update_domain_bytes(std::string_view domain, std::uint64_t sent, std::uint64_t received) {
    std::unique_lock lock(impl_->domains_mutex);
    auto& c = impl_->domain_counters[std::string(domain)];
    c.bytes_sent += sent;
    c.bytes_received += received;
}

std::unordered_map<std::string, DomainCounts> LiveTrafficTracker::pending_domains() const {
    std::shared_lock lock(impl_->domains_mutex);
    return impl_->domain_counters;
}

Result<FlushOutcome> LiveTrafficTracker::flush_to_disk() {
    std::lock_guard flush_guard(impl_->flush_mutex);
    {
        bool domains_empty, ips_empty;
        {
            std::shared_lock lock(impl_->domains_mutex);
            domains_empty = impl_->domain_counters.empty();
        }
        {
            std::shared_lock lock(impl_->ips_mutex);
            ips_empty = impl_->pending_ips.empty();
        }
        if (bytes_sent.load() == 0 && bytes_received.load() == 0 && domains_empty && ips_empty)
            return FlushOutcome{.nothing_to_write = true};
    }

    const std::string& k = key();
    if (!is_safe_key(k)) return unsafe_key_error(k);
    const auto dir = traffic_stats_dir();
    if (auto r = files::create_dirs(dir); !r) return r.error();

    // A flush that cannot take the lock keeps every count for the next one.
    // The lock file's name is shared by every worker of the profile, so it
    // cannot be unique; a link planted under it is refused, not followed
    // (nor a pipe or device waited on).
    const auto lock_path = dir / (k + ".lock");
    int lock_fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (lock_fd < 0) return make_error(files::errno_text(errno));
    LockFile lock_file(lock_fd);
    if (struct stat st {}; ::fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode))
        return make_error("The lock file " + lock_path.string() + " is not a regular file");
    for (;;) {
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        return make_error(std::string(LOCK_HELD_MESSAGE));
    }

    const auto path = dir / (k + ".json");
    std::optional<TrafficStats> loaded;
    auto current = identity_of_path(path);
    if (impl_->cached && impl_->cached_identity && current && *current == *impl_->cached_identity) {
        loaded = std::move(impl_->cached);
    } else {
        // Nothing is taken yet: on an error every count stays for the next flush.
        auto read = read_stats_file(path);
        if (!read) return read.error();
        loaded = std::move(read).value();
    }
    impl_->cached.reset();
    impl_->cached_identity.reset();
    TrafficStats stats = loaded ? std::move(*loaded) : TrafficStats::create(proxy_id_, profile_id_);

    if (!stats.profile_id && profile_id_) stats.profile_id = profile_id_;
    stats.proxy_id = proxy_id_;
    const std::uint64_t now = now_seconds();
    stats.prune_old_data(now);
    stats.last_flush_timestamp = now;
    stats.last_update = now;

    // Take the pending counts.
    const std::uint64_t sent = bytes_sent.exchange(0);
    const std::uint64_t received = bytes_received.exchange(0);
    const std::uint64_t taken_requests = requests.exchange(0);
    stats.record_bandwidth(sent, received, now);

    std::unordered_map<std::string, DomainCounts> taken_domains;
    {
        std::unique_lock lock(impl_->domains_mutex);
        taken_domains.swap(impl_->domain_counters);
    }
    for (const auto& [domain, c] : taken_domains) {
        stats.record_request(domain, c.bytes_sent, c.bytes_received, now);
        // The record's total grows by the requests counted for the domain,
        // while the domain's own request_count grows by one per flush.
        stats.total_requests = (stats.total_requests > 0 ? stats.total_requests - 1 : 0) + c.requests;
    }

    std::vector<std::string> taken_ips;
    {
        std::unique_lock lock(impl_->ips_mutex);
        taken_ips.swap(impl_->pending_ips);
    }
    for (const auto& ip : taken_ips) stats.record_ip(ip);

    if (auto r = save_traffic_stats(stats); !r) {
        // Put everything back: the file still holds the previous record,
        // and the next flush merges these counts again.
        bytes_sent.fetch_add(sent);
        bytes_received.fetch_add(received);
        requests.fetch_add(taken_requests);
        {
            std::unique_lock lock(impl_->domains_mutex);
            for (const auto& [domain, c] : taken_domains) {
                auto& slot = impl_->domain_counters[domain];
                slot.requests += c.requests;
                slot.bytes_sent += c.bytes_sent;
                slot.bytes_received += c.bytes_received;
            }
        }
        {
            std::unique_lock lock(impl_->ips_mutex);
            impl_->pending_ips.insert(impl_->pending_ips.begin(), taken_ips.begin(), taken_ips.end());
        }
        return r.error();
    }

    // Still under the lock: nobody else can have replaced the file yet.
    if (auto written = identity_of_path(path)) {
        impl_->cached = std::move(stats);
        impl_->cached_identity = written;
    }
    return FlushOutcome{.nothing_to_write = false, .sent = sent, .received = received};
}

Result<void> LiveTrafficTracker::write_session_snapshot() { return write_session_snapshot_at(now_seconds()); }

Result<void> LiveTrafficTracker::rewrite_session_snapshot() {
    std::lock_guard guard(impl_->snapshot_mutex);
    return write_snapshot_file(now_seconds());
}

Result<void> LiveTrafficTracker::write_session_snapshot_at(std::uint64_t now) {
    std::lock_guard guard(impl_->snapshot_mutex);
    if (impl_->last_snapshot.load() >= now) return {};
    return write_snapshot_file(now);
}

Result<void> LiveTrafficTracker::write_snapshot_file(std::uint64_t now) {
    if (!is_safe_key(key())) return unsafe_key_error(key());

    nlohmann::ordered_json snap;
    snap["proxy_id"] = proxy_id_;
    snap["profile_id"] = profile_id_ ? nlohmann::ordered_json(*profile_id_) : nlohmann::ordered_json(nullptr);
    snap["timestamp"] = now;
    snap["bytes_sent"] = bytes_sent.load();
    snap["bytes_received"] = bytes_received.load();
    snap["requests"] = requests.load();
    const std::string text = json::dump_compact(snap);

    const auto dir = traffic_stats_dir();
    if (auto r = files::create_dirs(dir); !r) return r;
    const std::string& k = key();
    const auto path = dir / (k + ".session.json");
    // Every worker of a profile writes this snapshot every two seconds; a
    // temporary name per process keeps two writers from mixing their bytes
    // in one temporary file.
    // Whatever is found under the name goes first (a planted link is
    // removed, never followed); a link planted in between fails the open.
    const auto tmp = dir / (k + ".session." + std::to_string(::getpid()) + ".tmp");
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return make_error(files::errno_text(errno));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return make_error(files::errno_text(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return make_error(files::errno_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return make_error(files::errno_text(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return make_error(files::errno_text(errno));
    if (impl_->last_snapshot.load() < now) impl_->last_snapshot.store(now);
    return {};
}

// ---------------------------------------------------------------------------
// The process-wide slot.

namespace {
std::shared_mutex TRAFFIC_TRACKER_LOCK;
std::shared_ptr<LiveTrafficTracker> TRAFFIC_TRACKER;
}  // namespace

void init_traffic_tracker(std::string proxy_id, std::optional<std::string> profile_id) {
    auto tracker = std::make_shared<LiveTrafficTracker>(std::move(proxy_id), std::move(profile_id));
    std::unique_lock lock(TRAFFIC_TRACKER_LOCK);
    TRAFFIC_TRACKER.swap(tracker);
    // The previous tracker (if any) is released after the lock, by its last holder.
}

std::shared_ptr<LiveTrafficTracker> get_traffic_tracker() {
    std::shared_lock lock(TRAFFIC_TRACKER_LOCK);
    return TRAFFIC_TRACKER;
}

}  // namespace vespra::traffic_stats
