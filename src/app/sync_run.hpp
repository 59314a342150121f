// The synchronization run: inventory, count check, pushes, report, closing line.
#pragma once

#include "app/startup.hpp"
#include "notifs/report.hpp"

namespace kestrelsync::app {

/// Runs one synchronization with the state start-up left. Returns the run's
/// report when the run reached its end; a fatal failure ends the process.
notifs::Report RunSync(State& state);

}  // namespace kestrelsync::app
