#include "pano/api.hpp"

namespace kestrelsync::pano {
// Placeholder until the management-server client lands.
std::string GetTokenKey(Server&, std::string_view, std::string_view) { return {}; }
std::string requestPan(Server&, std::string_view, std::string_view, const BodySink&) { return {}; }
}  // namespace kestrelsync::pano
