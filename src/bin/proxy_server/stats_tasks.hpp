#pragma once
// The proxy worker's two statistics tasks: the session snapshot every 2 s,
// and the flush of the tracker's pending counts into the statistics file
// every 5 s while there is traffic (every 30 s once idle).

#include <boost/asio/any_io_executor.hpp>

namespace vespra::stats_tasks {

/// Starts both tasks on `ex`; they run for the rest of the process. The
/// snapshot task needs the tracker to exist already; the flush task looks
/// it up on every tick.
void start(const boost::asio::any_io_executor& ex);

}  // namespace vespra::stats_tasks
