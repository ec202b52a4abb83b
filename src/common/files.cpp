/*
 * Gives the stores whole-file reads, directory creation and atomic file replacement, all built on
 * POSIX calls, and turns each failure into an error carrying the system text from errno_text. For
 * atomic replacement, write_atomic_streamed owns the temporary file's descriptor from open to
 * close and hands the producer an AtomicSink bound to it. It then either renames the file over the
 * target or removes it. write_atomic is the one-buffer form of this, and read_all is read_file
 * with the error text dropped.
 */
#include "common/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vespra::files {

std::string errno_text(int err) {
    // Same shape as the text create_dirs builds, so every error here reads "<text> (os error N)".
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Result<void> create_dirs(const std::filesystem::path& dir) {
    // An empty path is success without touching the filesystem; a directory that already exists is
    // not an error either.
    if (dir.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return make_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(errno_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried; errno is saved before close, which may
            // overwrite it.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return make_error(errno_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_all(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    return std::move(text).value();
}

bool AtomicSink::write(std::string_view bytes) noexcept {
    // The first failure is sticky: later writes return false at once, so a producer cannot leave a
    // gap in the file and carry on.
    if (error_ != 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked; the loop resumes from `done` until every byte is
        // written.
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Result<void> write_atomic_streamed(const std::filesystem::path& path, const AtomicOptions& options,
                                   const std::function<bool(AtomicSink&)>& produce) {
    std::filesystem::path tmp = options.temp;
    if (tmp.empty()) {
        // Each thread seeds its own generator once, so concurrent writers need no lock. Example:
        // target /d/state.json in process 42 gives /d/.state.json.42.<random>.tmp, hidden and
        // beside the target.
        thread_local std::mt19937_64 rng{std::random_device{}()};
        const std::filesystem::path dir = path.parent_path();
        const std::string tmp_name = "." + path.filename().string() + "." + std::to_string(::getpid()) + "." +
                                     std::to_string(rng()) + ".tmp";
        tmp = dir.empty() ? std::filesystem::path(tmp_name) : dir / tmp_name;
    } else if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        // A fixed name: a file left by a writer that was killed, or a link
        // someone planted, goes first.
        return make_error(errno_text(errno));
    }

    // Created exclusively: a link planted under the name in between makes
    // the open fail instead of writing through it.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0) return make_error(errno_text(errno));
    // From here on, each failure closes the descriptor and removes the partial temporary file
    // before reporting.
    auto fail = [&](int err) -> Result<void> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return make_error(errno_text(err));
    };
    if (options.exact_mode && ::fchmod(fd, options.mode) != 0) return fail(errno);
    AtomicSink sink(fd);
    // A producer that gave up without a recorded write error is reported as EIO.
    if (!produce(sink)) return fail(sink.error() != 0 ? sink.error() : EIO);
    // The data must be on disk before the name points at it, or a crash
    // could leave an empty file under the old name.
    if (options.sync == Sync::all && ::fsync(fd) != 0) return fail(errno);
    if (options.sync == Sync::data && ::fdatasync(fd) != 0) return fail(errno);
    // close can report a deferred write error, so its result is checked before the rename; the
    // descriptor is already released, hence no fail().
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return make_error(errno_text(err));
    }
    // The rename swaps the name in one step within the directory; if it fails, the old target is
    // left as it was.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return make_error(errno_text(err));
    }
    return {};
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool exact_mode) {
    return write_atomic_streamed(path, AtomicOptions{.mode = mode, .exact_mode = exact_mode, .sync = Sync::all},
                                 [bytes](AtomicSink& sink) { return sink.write(bytes); });
}

}  // namespace vespra::files
