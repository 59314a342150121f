#include "app/envfile.hpp"

namespace kestrelsync::app {
// Placeholder until the .env grammar lands.
std::string loadEnvFile() { return "open .env: no such file or directory"; }
std::string ParseEnv(std::string_view, std::map<std::string, std::string>&) { return {}; }
}  // namespace kestrelsync::app
