// The synchronization run: inventory, count check, pushes, report, closing line.
#pragma once

#include "app/settings.hpp"
#include "app/startup.hpp"
#include "core/result.hpp"
#include "notifs/report.hpp"

namespace kestrelsync::app {

/// Runs one synchronization with the settings and what start-up opened,
/// counting into `report` as it goes (the driver reads the counts when the
/// run fails). Returns Ok when the run reached its end, else the fatal line:
/// a list that could not be read, a report that got no answer, or a stop
/// request (the run starts nothing after one).
Status RunSync(const Settings& settings, State& state, notifs::Report& report);

}  // namespace kestrelsync::app
