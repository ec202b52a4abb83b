#include "traffic_stats/store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "app_dirs/app_dirs.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"
#include "traffic_stats/json_form.hpp"

namespace vespra::traffic_stats {

// ---------------------------------------------------------------------------
// Keys and paths

bool is_safe_key(std::string_view key) {
    return !key.empty() && key != "." && key != ".." && key.find('/') == std::string_view::npos &&
           key.find('\0') == std::string_view::npos;
}

Error unsafe_key_error(std::string_view key) {
    return Error{"Statistics key is not a plain file name: " + utf8::lossy(key)};
}

std::filesystem::path traffic_stats_dir() { return app_dirs::cache_dir() / "traffic_stats"; }

std::filesystem::path traffic_stats_path(std::string_view key) {
    return traffic_stats_dir() / (std::string(key) + ".json");
}

// ---------------------------------------------------------------------------
// Load and save

std::optional<TrafficStats> load_traffic_stats(std::string_view key) {
    if (!is_safe_key(key)) return std::nullopt;
    auto text = files::read_all(traffic_stats_path(key));
    if (!text) return std::nullopt;
    auto parsed = parse_traffic_stats(*text);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

Result<void> save_traffic_stats(const TrafficStats& stats) {
    if (!is_safe_key(stats.key())) return unsafe_key_error(stats.key());
    auto dir = traffic_stats_dir();
    if (auto r = files::create_dirs(dir); !r) return r;
    const std::string& key = stats.key();
    // One temporary name per key: writers hold the key's lock, and a file
    // left behind by a killed writer is removed by the next one. The text
    // goes out in chunks as it is produced: a week of history is tens of
    // megabytes, and a buffer of that size would cost more in page faults
    // than the writing itself.
    constexpr std::size_t CHUNK = 1 << 20;
    files::AtomicOptions options{.mode = 0666, .sync = files::Sync::data, .temp = dir / (key + ".json.tmp")};
    return files::write_atomic_streamed(dir / (key + ".json"), options, [&stats](files::AtomicSink& sink) {
        return encode_traffic_stats_streamed(stats, CHUNK, [&sink](std::string_view piece) { return sink.write(piece); });
    });
}

// ---------------------------------------------------------------------------
// The file under its lock

namespace {

StatsError unreadable(std::string message) { return StatsError{StatsError::Kind::unreadable, std::move(message)}; }
StatsError io_error(std::string message) { return StatsError{StatsError::Kind::io, std::move(message)}; }

std::optional<StatsFile::FileIdentity> identity_of_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return StatsFile::FileIdentity::of(st);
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
Result<std::optional<TrafficStats>, StatsError> read_stats_file(const std::filesystem::path& path) {
    // Without blocking: a named pipe in the file's place must not hold the
    // flush (and the profile's lock) for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<TrafficStats>{};
        return unreadable("Cannot read the statistics file: " + files::errno_text(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
        int err = errno;
        ::close(fd);
        return unreadable("Cannot read the statistics file: " + files::errno_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return unreadable("Cannot read the statistics file: not a regular file");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // One byte more than expected tells a file that grew meanwhile.
    FileBuffer buf(size + 1);
    if (!buf.ok()) {
        ::close(fd);
        return unreadable("Cannot read the statistics file: " + files::errno_text(ENOMEM));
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
    if (err != 0) return unreadable("Cannot read the statistics file: " + files::errno_text(err));
    if (done != size) return unreadable("Cannot read the statistics file: the file changed while being read");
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

StatsFile::StatsFile(std::string proxy_id, std::optional<std::string> profile_id)
    : proxy_id_(std::move(proxy_id)), profile_id_(std::move(profile_id)) {}

Result<void, StatsError> StatsFile::merge(const std::function<PendingCounts()>& take,
                                          const std::function<void(PendingCounts)>& give_back) {
    std::lock_guard guard(mutex_);
    const std::string& k = key();
    if (!is_safe_key(k)) return StatsError{StatsError::Kind::unsafe_key, unsafe_key_error(k).message};
    const auto dir = traffic_stats_dir();
    if (auto r = files::create_dirs(dir); !r) return io_error(r.error().message);

    // A flush that cannot take the lock keeps every count for the next one.
    // The lock file's name is shared by every worker of the profile, so it
    // cannot be unique; a link planted under it is refused, not followed
    // (nor a pipe or device waited on).
    const auto lock_path = dir / (k + ".lock");
    int lock_fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (lock_fd < 0) return io_error(files::errno_text(errno));
    LockFile lock_file(lock_fd);
    if (struct stat st {}; ::fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode))
        return io_error("The lock file " + lock_path.string() + " is not a regular file");
    for (;;) {
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        return StatsError{StatsError::Kind::lock_held, std::string(LOCK_HELD_MESSAGE)};
    }

    const auto path = dir / (k + ".json");
    std::optional<TrafficStats> loaded;
    auto current = identity_of_path(path);
    if (cached_ && cached_identity_ && current && *current == *cached_identity_) {
        loaded = std::move(cached_);
    } else {
        // Nothing is taken yet: on an error every count stays for the next flush.
        auto read = read_stats_file(path);
        if (!read) return read.error();
        loaded = std::move(read).value();
    }
    cached_.reset();
    cached_identity_.reset();
    TrafficStats stats = loaded ? std::move(*loaded) : TrafficStats::create(proxy_id_, profile_id_);

    if (!stats.profile_id && profile_id_) stats.profile_id = profile_id_;
    stats.proxy_id = proxy_id_;
    const std::uint64_t now = now_seconds();
    stats.prune_old_data(now);
    stats.last_flush_timestamp = now;
    stats.last_update = now;

    PendingCounts taken = take();
    stats.record_bandwidth(taken.sent, taken.received, now);
    for (const auto& [domain, c] : taken.domains) {
        stats.record_request(domain, c.bytes_sent, c.bytes_received, now);
        // The record's total grows by the requests counted for the domain,
        // while the domain's own request_count grows by one per flush.
        stats.total_requests = (stats.total_requests > 0 ? stats.total_requests - 1 : 0) + c.requests;
    }
    for (const auto& ip : taken.ips) stats.record_ip(ip);

    if (auto r = save_traffic_stats(stats); !r) {
        // The file still holds the previous record: the next flush merges
        // these counts again.
        give_back(std::move(taken));
        return io_error(r.error().message);
    }

    // Still under the lock: nobody else can have replaced the file yet.
    if (auto written = identity_of_path(path)) {
        cached_ = std::move(stats);
        cached_identity_ = written;
    }
    return {};
}

}  // namespace vespra::traffic_stats
