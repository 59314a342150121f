// The synchronization run: inventory, count check, pushes, report, closing line.
#pragma once

#include "app/startup.hpp"

namespace kestrelsync::app {

/// Runs one synchronization with the state start-up left. Returns when the
/// run reached its end (exit status 0); a fatal failure ends the process.
void RunSync(State& state);

}  // namespace kestrelsync::app
