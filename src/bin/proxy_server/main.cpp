// vespra-proxy: parse, dispatch, exit.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli.hpp"
#include "commands.hpp"
#include "common/logging.hpp"
#include "common/panic.hpp"
#include "runtime.hpp"

namespace {

[[noreturn]] void finish(int status) {
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(status);  // worker threads may still be running: skip static destructors
}

// A standard descriptor the parent left closed would be taken by the first
// socket or event descriptor the runtime opens, and read or written as if
// it were the standard stream: open /dev/null in its place first.
void reserve_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

}  // namespace

int main(int argc, char** argv) {
    reserve_standard_descriptors();
    std::optional<vespra::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << "\n";
        finish(vespra::PANIC_EXIT_STATUS);
    }
    vespra::log::init_from_env();
    vespra::install_fatal_error_hook();

    auto outcome = vespra::cli::parse(argc, argv);
    if (!outcome.command) finish(outcome.exit_status);

    try {
        finish(vespra::commands::dispatch(*runtime, *outcome.command));
    } catch (...) {
        vespra::report_panic(std::current_exception());
        finish(vespra::PANIC_EXIT_STATUS);
    }
}
