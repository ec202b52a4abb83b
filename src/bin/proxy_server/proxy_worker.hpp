#pragma once
// `proxy-worker start --id <id>`: waits for its stored configuration, hands
// it to the proxy server and runs until it is killed.

#include <string>

#include "runtime.hpp"

namespace vespra::proxy_worker {

/// Raises the process's priority (nice -10, else -5) and lowers its
/// out-of-memory score; never fails, lacking privileges is silent.
void set_high_priority();

/// The worker's whole life; returns the exit status of a failed start-up.
int run(Runtime& runtime, const std::string& id);

}  // namespace vespra::proxy_worker
