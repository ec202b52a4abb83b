// Sidecar lookup and the detached spawn of worker processes.

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <signal.h>
#include <sys/resource.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "proxy_runner/proxy_runner.hpp"
#include "common/utf8.hpp"

namespace vespra::proxy_runner {
namespace fs = std::filesystem;

namespace {

// File name without the part from the last "."; a leading-dot-only name
// is its own stem.
std::string stem_of(const std::string& file_name) {
    auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return file_name;
    return file_name.substr(0, dot);
}

void push_candidate_dir(std::vector<fs::path>& dirs, const std::optional<fs::path>& dir) {
    if (!dir) return;
    for (const auto& d : dirs)
        if (d == *dir) return;
    dirs.push_back(*dir);
}

std::optional<fs::path> parent_of(const std::optional<fs::path>& p) {
    if (!p || !p->has_parent_path() || p->parent_path() == *p) return std::nullopt;
    return p->parent_path();
}

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || ::stat(p.c_str(), &st) == 0;
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::uint32_t, std::less<>> workers;
};

// PROXY_PROCESSES: the workers this process launched.
Registry& PROXY_PROCESSES() {
    static Registry registry;
    return registry;
}

}  // namespace

std::optional<std::uint32_t> registered_pid(std::string_view id) {
    auto& r = PROXY_PROCESSES();
    std::lock_guard lock(r.mutex);
    if (auto it = r.workers.find(id); it != r.workers.end()) return it->second;
    return std::nullopt;
}

void forget_worker(std::string_view id) {
    auto& r = PROXY_PROCESSES();
    std::lock_guard lock(r.mutex);
    if (auto it = r.workers.find(id); it != r.workers.end()) r.workers.erase(it);
}

Result<fs::path> find_sidecar_executable_from(const fs::path& current_exe, std::string_view name) {
    if (!current_exe.has_parent_path()) return make_error("Failed to get parent directory of current executable");
    const fs::path dir = current_exe.parent_path();
    if (stem_of(current_exe.filename().string()) == name) return current_exe;

    std::vector<fs::path> dirs;
    const std::optional<fs::path> d = dir;
    const auto p1 = parent_of(d);
    const auto p2 = parent_of(p1);
    push_candidate_dir(dirs, d);
    push_candidate_dir(dirs, p1);
    push_candidate_dir(dirs, p2);
    push_candidate_dir(dirs, d ? std::optional<fs::path>(*d / "binaries") : std::nullopt);
    push_candidate_dir(dirs, p1 ? std::optional<fs::path>(*p1 / "binaries") : std::nullopt);
    push_candidate_dir(dirs, p2 ? std::optional<fs::path>(*p2 / "binaries") : std::nullopt);
    // No build-tree directory is compiled into this build.

    std::vector<std::string> names{std::string(name)};
    if (const char* target = std::getenv("TARGET"); target && utf8::valid(target))
        names.push_back(std::string(name) + "-" + target);

    const std::string prefix = std::string(name) + "-";
    for (const auto& candidate : dirs) {
        for (const auto& n : names) {
            fs::path p = candidate / n;
            if (entry_exists(p)) return p;
        }
        std::error_code ec;
        fs::directory_iterator it(candidate, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::string file = it->path().filename().string();
            if (!utf8::valid(file) || file.rfind(prefix, 0) != 0) continue;
            std::error_code fec;
            if (fs::is_regular_file(candidate / file, fec)) return candidate / file;
        }
    }

    std::string searched;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (i) searched += ", ";
        searched += dirs[i].string();
    }
    return make_error("Failed to locate '" + std::string(name) + "' executable. Searched in: " + searched);
}

Result<fs::path> find_sidecar_executable(std::string_view name) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return find_sidecar_executable_from(exe, name);
}

namespace {
fs::path temp_dir() {
    fs::path tmp = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t && *t) tmp = t;
    return tmp;
}
}  // namespace

fs::path worker_log_path(std::string_view id) { return temp_dir() / ("vespra-proxy-" + std::string(id) + ".log"); }

fs::path worker_stop_status_path(std::string_view id) {
    return temp_dir() / ("vespra-proxy-" + std::string(id) + ".stop-status");
}

namespace {

/// In the forked child, before exec: every descriptor above standard error
/// is marked close-on-exec. Async-signal-safe.
void close_inherited_descriptors() {
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: each possible descriptor in turn.
    rlimit limit{};
    long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(limit.rlim_cur)
                   : 65536;
    for (long fd = 3; fd < top; ++fd) {
        int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

Result<std::uint32_t> spawn_worker(const fs::path& exe, const std::string& id) {
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are made (the parent has runtime threads).
    const std::string program = exe.string();
    std::vector<std::string> args{program, "proxy-worker", "start", "--id", id};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return make_error(files::errno_text(errno));
    // The temporary directory is shared: never follow a planted link, and
    // keep the log (it names every site the profile visits) to its owner.
    const fs::path log_path = worker_log_path(id);
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log_fd >= 0) ::fchmod(log_fd, 0600);
    if (log_fd >= 0) {
        log::get(log::RUNNER)->info("Proxy worker stderr will be logged to: \"{}\"", log_path.string());
    }
    const int err_fd = log_fd >= 0 ? log_fd : null_fd;

    int pipe_fds[2];  // reports an exec failure back to the parent
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(null_fd);
        if (log_fd >= 0) ::close(log_fd);
        return make_error(files::errno_text(e));
    }

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        // The worker gets standard input, output and error only: a
        // descriptor the caller let us inherit (a pipe it reads to its end)
        // must not live on in a process that runs for days. The pipe that
        // reports an exec failure is close-on-exec already.
        close_inherited_descriptors();
        ::setsid();
        if (::setpriority(PRIO_PROCESS, 0, -10) != 0) ::setpriority(PRIO_PROCESS, 0, -5);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(program.c_str(), argv.data());
        int e = errno;
        [[maybe_unused]] auto n = ::write(pipe_fds[1], &e, sizeof e);
        ::_exit(127);
    }
    int fork_errno = errno;
    ::close(pipe_fds[1]);
    ::close(null_fd);
    if (log_fd >= 0) ::close(log_fd);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        return make_error(files::errno_text(fork_errno));
    }
    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(pipe_fds[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) return make_error(files::errno_text(exec_errno));

    auto& r = PROXY_PROCESSES();
    {
        std::lock_guard lock(r.mutex);
        r.workers[id] = static_cast<std::uint32_t>(pid);
    }
    // The child is never waited for: SIGCHLD is not ignored here, so a
    // launcher that outlives its worker leaves a zombie until it exits,
    // which the controlling commands do right away.
    return static_cast<std::uint32_t>(pid);
}

}  // namespace vespra::proxy_runner
