#pragma once
// `proxy-worker start --id <id>`: the worker's whole life in one place. It
// waits for its stored configuration and reads it once, starts the live
// tracker, binds the listener and writes the port back, starts the
// statistics tasks, builds the filters and the upstream, hands all of it to
// the proxy server, and flushes the statistics once more when stopped.

#include <chrono>
#include <string>

#include "runtime.hpp"

namespace vespra::proxy_worker {

/// Raises the process's priority (nice -10, else -5) and lowers its
/// out-of-memory score; never fails, lacking privileges is silent.
void set_high_priority();

/// The time limit on a client's request head: HEAD_TIME_LIMIT, or the
/// milliseconds given in VESPRA_HEAD_TIMEOUT_MS (tests lower it; a value
/// that is not a positive number is ignored with a warning). The VPN
/// worker gives its SOCKS5 clients the same limit.
std::chrono::milliseconds head_time_limit();

/// The worker's whole life; returns the exit status of a failed start-up.
int run(Runtime& runtime, const std::string& id);

}  // namespace vespra::proxy_worker
