// The one failure contract: every call that can fail returns a Result<T> (a
// value, or the error that prevented it) or a Status (nothing, or the error).
// The error is a text ready for the log line that tells the failure, unless a
// caller that needs more asks for a richer error type. Neither can be dropped
// unread: both are [[nodiscard]].
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kestrelsync {

/// The error side of a Result, made with Fail(); converts to any Result whose
/// error type can be built from it.
template <typename E>
struct [[nodiscard]] Failure {
  E error;
};

/// Fail("why") in a function returning Result<T> or Status.
template <typename E>
Failure<std::decay_t<E>> Fail(E&& error) {
  return {std::forward<E>(error)};
}
inline Failure<std::string> Fail(const char* error) { return {std::string(error)}; }

/// A value of type T, or the error E that prevented it.
template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <typename F>
  Result(Failure<F> failure)  // NOLINT: implicit by design
      : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  /// The value; only when ok().
  T& value() & { return Value(); }
  const T& value() const& { return Value(); }
  T&& value() && { return std::move(Value()); }
  /// The value, or `fallback` when there is none.
  T value_or(T fallback) const& { return ok() ? Value() : std::move(fallback); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T&& operator*() && { return std::move(Value()); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }

  /// The error; only when !ok().
  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::move(std::get<1>(state_));
  }

 private:
  T& Value() {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& Value() const {
    assert(ok());
    return std::get<0>(state_);
  }

  std::variant<T, E> state_;
};

/// Success with nothing to give back, or the error E.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F>
  Result(Failure<F> failure) : error_(E(std::move(failure.error))) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  /// The error; only when !ok().
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

/// Success, for a function returning Status.
inline Status Ok() { return {}; }

}  // namespace kestrelsync
