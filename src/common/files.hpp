#pragma once
// File helpers shared by the stores.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.hpp"

namespace vespra::files {

/// Replaces `path` with `bytes` atomically: a temporary file in the same
/// directory gets the bytes and the permission bits `mode` (exactly, not
/// reduced by the umask when `exact_mode`), is synced, then renamed over
/// `path`. Readers see the old or the new content, never a partial one.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool exact_mode);

/// Reads a whole file, or nothing when it cannot be read.
std::optional<std::string> read_all(const std::filesystem::path& path);

/// Creates a directory and its parents with 0777 before the umask.
Result<void> create_dirs(const std::filesystem::path& dir);

/// Message text of an errno value.
std::string errno_text(int err);

}  // namespace vespra::files
