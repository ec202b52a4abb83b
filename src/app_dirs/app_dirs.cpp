#include "app_dirs/app_dirs.hpp"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "common/panic.hpp"

namespace vespra::app_dirs {
namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::optional<std::filesystem::path> compute_portable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
    auto parent = exe.parent_path();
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
    if (!value) panic("Failed to get base directories");
    return *value;
}

std::filesystem::path cache_dir() {
    if (const char* dir = std::getenv("VESPRABROWSER_CACHE_DIR"); dir && valid_utf8(dir))
        return std::filesystem::path(dir);
    if (const char* root = std::getenv("VESPRABROWSER_DATA_ROOT"); root && *root)
        return std::filesystem::path(root) / "cache";
    if (const auto& portable = portable_dir()) return *portable / "cache";
    return cache_base() / "VespraBrowser";
}

}  // namespace vespra::app_dirs
