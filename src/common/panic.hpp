#pragma once
// The fatal-error hook: broken invariants and escaped exceptions are
// reported as
//   PANIC in proxy worker: <details>
//   Location: <file>:<line>:<column>
//   Message: <text>            (only for a plain static text)
// In the main flow the process then exits with status 101; inside a
// connection task only that task ends.

#include <exception>
#include <stdexcept>
#include <string>
#include <version>

// clang 14 (the fuzzing builds) lacks the builtin behind libstdc++'s
// std::source_location; the older experimental one gives the same lines.
#if defined(__cpp_lib_source_location)
#include <source_location>
namespace vespra {
using SourceLocation = std::source_location;
}
#else
#include <experimental/source_location>
namespace vespra {
using SourceLocation = std::experimental::source_location;
}
#endif

namespace vespra {

/// Exit status for an internal error in the main flow.
inline constexpr int PANIC_EXIT_STATUS = 101;

/// A broken invariant, thrown by `panic` and caught by the hook.
class Panic : public std::runtime_error {
public:
    Panic(std::string message, bool static_text, SourceLocation where)
        : std::runtime_error(std::move(message)), static_text_(static_text), where_(where) {}
    const SourceLocation& where() const noexcept { return where_; }
    bool static_text() const noexcept { return static_text_; }

private:
    bool static_text_;
    SourceLocation where_;
};

/// Raises a broken invariant with a static text.
[[noreturn]] void panic(const char* message, SourceLocation where = SourceLocation::current());
/// Raises a broken invariant with a formatted text.
[[noreturn]] void panic_with(std::string message, SourceLocation where = SourceLocation::current());

/// Logs the hook's lines for an exception that escaped a task or the main flow.
void report_panic(std::exception_ptr error);

/// Installs std::terminate's replacement (logs, exits 101).
void install_fatal_error_hook();

/// Completion handler for co_spawn'd tasks: reports an escaped exception
/// and ends only that task.
struct ReportPanics {
    void operator()(std::exception_ptr error) const {
        if (error) report_panic(error);
    }
    template <class T>
    void operator()(std::exception_ptr error, T&&) const {
        if (error) report_panic(error);
    }
};

}  // namespace vespra
