// vespra-proxy: parse, dispatch, exit.

#include <cstdio>
#include <iostream>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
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
