/*
 * Throws Panic values that carry their source location and a flag telling whether the text was
 * static, and turns any escaped exception into the hook's log lines. The terminate replacement
 * calls report_panic and then exits at once.
 */
#include "common/panic.hpp"

#include <cstdlib>
#include <typeinfo>

#include "common/logging.hpp"

namespace vespra {

void panic(const char* message, SourceLocation where) { throw Panic(message, true, where); }

void panic_with(std::string message, SourceLocation where) { throw Panic(std::move(message), false, where); }

void report_panic(std::exception_ptr error) {
    auto log = log::get(log::MAIN);
    try {
        // Rethrowing lets the catch clauses below pick the report by exception type.
        std::rethrow_exception(error);
    } catch (const Panic& p) {
        log->error("PANIC in proxy worker: Panic {{ message: \"{}\" }}", p.what());
        log->error("Location: {}:{}:{}", p.where().file_name(), p.where().line(), p.where().column());
        // The Message line is added only for texts that came from panic.
        if (p.static_text()) log->error("Message: {}", p.what());
    } catch (const std::exception& e) {
        log->error("PANIC in proxy worker: {} {{ what: \"{}\" }}", typeid(e).name(), e.what());
        log->error("Location: {}:{}:{}", "<unknown>", 0, 0);
    } catch (...) {
        log->error("PANIC in proxy worker: unknown exception");
        log->error("Location: {}:{}:{}", "<unknown>", 0, 0);
    }
}

void install_fatal_error_hook() {
    std::set_terminate([] {
        if (auto e = std::current_exception()) report_panic(e);
        else log::get(log::MAIN)->error("PANIC in proxy worker: terminate called without an exception");
        // std::_Exit skips atexit handlers and static destructors.
        std::_Exit(PANIC_EXIT_STATUS);
    });
}

}  // namespace vespra
