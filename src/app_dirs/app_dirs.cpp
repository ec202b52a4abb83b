/*
 * Finds the application cache directory, trying environment overrides first, then a portable
 * layout beside the executable, then the per-user XDG cache base. The portable directory and the
 * cache base are each worked out once and kept in function-local statics, while cache_dir reads
 * the environment again on every call.
 */
#include "app_dirs/app_dirs.hpp"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "common/panic.hpp"
#include "common/utf8.hpp"

namespace vespra::app_dirs {
namespace {

std::optional<std::filesystem::path> compute_portable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If readlink fails, or the target is empty or has no parent directory, there is no portable
    // layout.
    if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
    auto parent = exe.parent_path();
    // Any status except not_found counts as present, so a directory or a dangling symlink named
    // ".portable" also turns on portable mode.
    if (std::filesystem::symlink_status(parent / ".portable", ec).type() == std::filesystem::file_type::not_found ||
        ec)
        return std::nullopt;
    return parent;
}

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        *result->pw_dir)
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

std::filesystem::path compute_cache_base() {
    auto home = home_dir();
    if (!home) panic("Failed to get base directories");
    // A relative XDG_CACHE_HOME is ignored. A missing home directory panics even when
    // XDG_CACHE_HOME is absolute.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    return *home / ".cache";
}

}  // namespace

const std::optional<std::filesystem::path>& portable_dir() {
    static const std::optional<std::filesystem::path> value = compute_portable_dir();
    return value;
}

const std::filesystem::path& cache_base() {
    // A throwing initialiser leaves the static uninitialised; remember the
    // failure so it is not retried within the process.
    static const std::optional<std::filesystem::path> value = []() -> std::optional<std::filesystem::path> {
        try {
            return compute_cache_base();
        } catch (const Panic&) {
            return std::nullopt;
        }
    }();
    // After one failure, every later call panics again from the empty value kept in the static.
    if (!value) panic("Failed to get base directories");
    return *value;
}

std::filesystem::path cache_dir() {
    // Used as given when it is valid UTF-8. Unlike the data root below, it is not checked for
    // being non-empty.
    if (const char* dir = std::getenv("VESPRABROWSER_CACHE_DIR"); dir && utf8::valid(dir))
        return std::filesystem::path(dir);
    if (const char* root = std::getenv("VESPRABROWSER_DATA_ROOT"); root && *root)
        return std::filesystem::path(root) / "cache";
    if (const auto& portable = portable_dir()) return *portable / "cache";
    return cache_base() / "VespraBrowser";
}

}  // namespace vespra::app_dirs
