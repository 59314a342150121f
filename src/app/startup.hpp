// Start-up after the settings: the management server to read and its key,
// then the CRM session and index. Everything the run needs besides the
// settings is in the State it returns.
#pragma once

#include "app/job.hpp"
#include "app/settings.hpp"
#include "core/result.hpp"
#include "pano/api.hpp"
#include "salesforce/salesforce.hpp"

namespace kestrelsync::app {

/// What start-up opened for the run.
struct State {
  pano::Server pano;
  salesforce::Crm crm;
};

/// The management server (the first readable peer of PANORAMA_HOST, its
/// key), then the CRM login and index, as `settings` say; `checks` is told
/// each check as it passes. Returns the state, or the fatal line of the
/// failure (after its own lines).
Result<State> StartUp(const Settings& settings, CheckReporter& checks);

}  // namespace kestrelsync::app
