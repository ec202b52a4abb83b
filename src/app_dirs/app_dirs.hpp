#pragma once
// The application cache directory, root of every file shared with the
// browser application.

#include <filesystem>
#include <optional>

namespace vespra::app_dirs {

/// The application cache directory. Never creates or checks it.
/// Order: VESPRABROWSER_CACHE_DIR as given, VESPRABROWSER_DATA_ROOT/cache,
/// <portable dir>/cache, <XDG cache base>/VespraBrowser.
std::filesystem::path cache_dir();

/// The directory of the running executable when ".portable" lies beside
/// it; computed once per process.
const std::optional<std::filesystem::path>& portable_dir();

/// The per-user cache base (XDG_CACHE_HOME when absolute, else ~/.cache);
/// computed once per process. Panics "Failed to get base directories"
/// when there is no home directory.
const std::filesystem::path& cache_base();

}  // namespace vespra::app_dirs
