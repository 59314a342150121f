// How a stopped run is told: the fatal line naming the time limit or the
// signal that stopped it (core/stop.hpp holds the request itself).
#pragma once

#include <string>

namespace kestrelsync::app {

/// The fatal line of a run stopped at its time limit.
std::string TimeoutMessage(long seconds);

/// The fatal line of a run stopped by a signal ("SIGTERM").
std::string SignalMessage(int signal);

/// The fatal line of the stop that was requested: the time limit of
/// `limit_seconds`, or the signal.
std::string StopMessage(long limit_seconds);

}  // namespace kestrelsync::app
