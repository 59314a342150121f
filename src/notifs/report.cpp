#include "notifs/report.hpp"

namespace kestrelsync::notifs {
// Placeholder until the report lands.
bool Report::SendTeamsReport(const std::string&) const { return true; }
}  // namespace kestrelsync::notifs
