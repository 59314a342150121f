// The ".env" file: settings kept in a file, added to the process environment
// without overriding what it already holds.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kestrelsync::app {

/// Reads ".env" in the working directory and sets each variable it defines
/// that the environment does not already hold (even empty). Returns "" on
/// success, or the error text ("open .env: no such file or directory"); on
/// any failure nothing is set.
std::string loadEnvFile();

/// Parses the file's bytes into the definitions table. Returns "" on success
/// or the error text ("Can't separate key from value").
std::string ParseEnv(std::string_view content, std::map<std::string, std::string>& definitions);

}  // namespace kestrelsync::app
