// Tests compare a call's outcome as one text: "" for success, else the error.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kestrelsync::testing {

template <typename T>
std::string ErrorText(const Result<T>& result) {
  return result.ok() ? std::string() : result.error();
}

/// The value, or std::nullopt for a failure (for tests that only ask which).
template <typename T, typename E>
std::optional<T> ValueOr(Result<T, E> result) {
  if (!result.ok()) return std::nullopt;
  return std::move(result).value();
}

/// The error, or std::nullopt for a success (for tests that hold the error).
template <typename T, typename E>
std::optional<E> ErrorOr(Result<T, E> result) {
  if (result.ok()) return std::nullopt;
  return std::move(result).error();
}

/// For each status, whether it is Ok.
inline std::vector<bool> Oks(const std::vector<Status>& statuses) {
  std::vector<bool> oks;
  oks.reserve(statuses.size());
  for (const Status& status : statuses) oks.push_back(status.ok());
  return oks;
}

}  // namespace kestrelsync::testing
