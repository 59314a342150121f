// The run's stop request: the run's time limit or a stop signal (SIGTERM,
// SIGINT, SIGHUP) asks the run to end, and the run's own thread sees it. A
// transfer in flight is abandoned (core/http), no request starts after it,
// waits between tries end early, and the driver writes the fatal line.
//
// The request is the one piece of process-wide state below the driver: a
// signal handler can reach nothing else. It is a lock-free atomic, set from a
// handler and read by the run; nothing else is shared.
#pragma once

#include <chrono>
#include <string>

namespace kestrelsync::stop {

/// Watches the signals: SIGTERM, SIGINT and SIGHUP request a stop; SIGPIPE
/// is ignored (a closed standard output loses log lines, not the run). Call
/// once, first thing, on the run's thread.
void WatchSignals();

/// Starts the time limit: from now, the run may last `seconds`. Call once,
/// before the first request.
void Arm(long seconds);

/// True once the time limit passed or a stop signal arrived.
bool Requested();

/// Why: the signal's number, 0 for the time limit, -1 when no stop was
/// requested.
int Cause();

/// The time left before the limit (zero once it passed); a day when no limit
/// was armed.
std::chrono::milliseconds TimeLeft();

/// Waits `duration`, or less when a stop is requested meanwhile. Returns
/// false when the wait ended on a stop request.
bool WaitFor(std::chrono::milliseconds duration);

/// The signal's name ("SIGTERM"), for the fatal line.
std::string SignalName(int signal);

/// For tests: forgets any request and the limit.
void ResetForTest();

}  // namespace kestrelsync::stop
