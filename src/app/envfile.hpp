// The ".env" file: settings kept in a file, added to the process environment
// without overriding what it already holds.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrelsync::app {

/// Reads ".env" in the working directory and sets each variable it defines
/// that the environment does not already hold (even empty). Returns Ok, or
/// the error ("open .env: no such file or directory", "read .env: is a
/// directory", or a parse error of ParseEnv); on any failure nothing is set.
/// No error text ever quotes the file's content.
Status loadEnvFile();

/// Parses the file's bytes into the definitions table; a later definition of
/// a key replaces an earlier one, and references resolve against the lines
/// before them only. Returns Ok, or the error ("Can't separate key from
/// value", or the line-too-long text naming the line's number); on failure
/// `definitions` holds whatever was parsed before the fault and must not be
/// applied.
Status ParseEnv(std::string_view content, std::map<std::string, std::string>& definitions);

}  // namespace kestrelsync::app
