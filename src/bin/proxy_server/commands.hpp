#pragma once
// Dispatch of a parsed command to its body. Every body returns the
// process's exit status; the worker commands return only on failure.

#include "cli.hpp"
#include "runtime.hpp"

namespace vespra::commands {

/// Runs the command and returns the exit status.
int dispatch(Runtime& runtime, const cli::Command& command);

/// `proxy list`: prints the stored configurations as a compact JSON array.
int proxy_list();

}  // namespace vespra::commands
