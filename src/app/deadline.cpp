/*
 * Words the fatal line of a stopped run, choosing between signal and time limit by the recorded
 * cause.
 */
#include "app/deadline.hpp"

#include <fmt/format.h>

#include "app/settings.hpp"
#include "core/stop.hpp"

namespace kestrelsync::app {

std::string TimeoutMessage(long seconds) {
  return fmt::format("run stopped: it did not end within its time limit of {} seconds ({})",
                     seconds, kTimeoutSetting);
}

std::string SignalMessage(int signal) {
  return fmt::format("run stopped: {} received; nothing more was sent", stop::SignalName(signal));
}

std::string StopMessage(long limit_seconds) {
  const int cause = stop::Cause();
  // Only a positive cause is taken as a signal number; anything else is told as the time limit.
  return cause > 0 ? SignalMessage(cause) : TimeoutMessage(limit_seconds);
}

}  // namespace kestrelsync::app
