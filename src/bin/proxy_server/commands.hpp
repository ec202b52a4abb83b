#pragma once
// Dispatch of a parsed command to its body. Every body returns the
// process's exit status; the worker commands return only on failure.

#include "cli.hpp"
#include "runtime.hpp"

namespace vespra::commands {

/// Runs the command and returns the exit status.
int dispatch(Runtime& runtime, const cli::Command& command);

/// `proxy start`: launches a worker and prints its JSON description.
int proxy_start(Runtime& runtime, const cli::ProxyStartOptions& options);
/// `proxy stop`: by id, by upstream URL, or all.
int proxy_stop(Runtime& runtime, const cli::ProxyStopOptions& options);

/// `proxy list`: prints the stored configurations as a compact JSON array.
int proxy_list();

}  // namespace vespra::commands
