#pragma once
// File helpers shared by the stores.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.hpp"

namespace vespra::files {

/// What reaches the disk before the rename of an atomic replacement.
enum class Sync {
    none,  ///< nothing forced (a file rewritten every few seconds)
    data,  ///< the content (fdatasync)
    all,   ///< content and metadata (fsync)
};

/// How an atomic replacement is made.
struct AtomicOptions {
    /// Permission bits of the new file, reduced by the umask unless `exact_mode`.
    mode_t mode = 0666;
    bool exact_mode = false;
    Sync sync = Sync::all;
    /// A fixed temporary file beside the target, for writers that serialise
    /// themselves (a lock file, one per process): whatever is found under
    /// the name is removed first, never followed. Empty: a fresh,
    /// unpredictable name.
    std::filesystem::path temp;
};

/// Where a streamed writer puts its bytes.
class AtomicSink {
public:
    explicit AtomicSink(int fd) noexcept : fd_(fd) {}
    /// Writes all of `bytes`; false (with the error kept) when the system
    /// refuses, after which every write fails.
    bool write(std::string_view bytes) noexcept;
    int error() const noexcept { return error_; }

private:
    int fd_;
    int error_ = 0;
};

/// Replaces `path` atomically with what `produce` writes into the sink: a
/// temporary file in the same directory is created exclusively (never
/// through a link), filled, synced as `options.sync` says, then renamed over
/// `path`. Readers see the old or the new content, never a partial one; on
/// any failure the temporary file is removed and the old file stays.
/// `produce` returns false to give up (its sink's error is reported).
Result<void> write_atomic_streamed(const std::filesystem::path& path, const AtomicOptions& options,
                                   const std::function<bool(AtomicSink&)>& produce);

/// The same for a whole buffer, with the permission bits `mode` (exactly,
/// not reduced by the umask, when `exact_mode`), fully synced.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool exact_mode);

/// Reads a whole file, or the system's error text ("... (os error N)").
Result<std::string> read_file(const std::filesystem::path& path);

/// Reads a whole file, or nothing when it cannot be read.
std::optional<std::string> read_all(const std::filesystem::path& path);

/// Creates a directory and its parents with 0777 before the umask.
Result<void> create_dirs(const std::filesystem::path& dir);

/// Message text of an errno value.
std::string errno_text(int err);

}  // namespace vespra::files
