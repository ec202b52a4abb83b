#pragma once
// Persistence of the statistics: the file of a key in
// <cache_dir>/traffic_stats, its loading and saving, and the merge of new
// counts into it under the key's lock file, which serialises every writer
// of the key across processes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "traffic_stats/record.hpp"

namespace vespra::traffic_stats {

/// The error of a statistics file operation; `message` is the display text.
struct StatsError {
    enum class Kind {
        io,          ///< the directory, the lock file or the save failed
        lock_held,   ///< another process holds the key's lock
        unsafe_key,  ///< the key is not one plain file name
        unreadable,  ///< the file is there but cannot be read now
    };
    Kind kind = Kind::io;
    std::string message;
    const std::string& display() const noexcept { return message; }
};

/// The display text of `StatsError::Kind::lock_held`.
inline constexpr std::string_view LOCK_HELD_MESSAGE = "Failed to acquire file lock";

/// Whether `key` (a profile or proxy id from the command line or a stored
/// configuration) can name files in the statistics directory: one plain
/// file name, so that no id reaches a file outside it.
bool is_safe_key(std::string_view key);
/// The error of every file operation on a key that is not safe.
Error unsafe_key_error(std::string_view key);

/// <cache_dir>/traffic_stats
std::filesystem::path traffic_stats_dir();
/// <cache_dir>/traffic_stats/<key>.json
std::filesystem::path traffic_stats_path(std::string_view key);

/// The record stored under `key`, or nothing when the file is missing,
/// unreadable or malformed.
std::optional<TrafficStats> load_traffic_stats(std::string_view key);

/// Replaces the record's file atomically (a temporary file beside it, then a
/// rename), so a writer stopped half-way never leaves a truncated file.
/// Writers of one key must hold its lock file (see `StatsFile`): the
/// temporary file's name is fixed per key.
Result<void> save_traffic_stats(const TrafficStats& stats);

/// Per-domain counts gathered since the last flush.
struct DomainCounts {
    std::uint64_t requests = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
};

/// The counts one flush moves into the file.
struct PendingCounts {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t requests = 0;
    std::unordered_map<std::string, DomainCounts> domains;
    std::vector<std::string> ips;
};

/// The statistics file of one key as one writer sees it. It keeps the
/// record it last saved and the identity of the file that save produced:
/// while the file keeps that identity no other process has written it, and
/// the record need not be read back.
class StatsFile {
public:
    StatsFile(std::string proxy_id, std::optional<std::string> profile_id);

    /// Under the key's lock ("{key}.lock", never waited for): reads the
    /// file (a missing or malformed one gives a fresh record; one that is
    /// there but cannot be read fails the merge), prunes it, folds in the
    /// counts `take` hands over, and saves. `take` runs only once the lock
    /// is held and the file read, so every earlier failure keeps the counts
    /// where they are; a failed save hands them to `give_back`.
    Result<void, StatsError> merge(const std::function<PendingCounts()>& take,
                                   const std::function<void(PendingCounts)>& give_back);

    /// What identifies one version of the file. Every save replaces the
    /// file by a rename, so a write by anyone changes the inode; size and
    /// the nanosecond times guard against a reused inode number.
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

private:
    const std::string& key() const noexcept { return profile_id_ ? *profile_id_ : proxy_id_; }

    std::string proxy_id_;
    std::optional<std::string> profile_id_;
    std::mutex mutex_;
    std::optional<TrafficStats> cached_;
    std::optional<FileIdentity> cached_identity_;
};

}  // namespace vespra::traffic_stats
