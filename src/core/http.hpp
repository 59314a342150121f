// HttpClient: one libcurl easy handle, reused so that the requests to one peer
// share a kept-alive connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/retry.hpp"

namespace kestrelsync {

/// A peer that answers but sends nothing for this long is given up, unless
/// the operator sets another limit (KESTRELSYNC_STALL_SECONDS).
inline constexpr long kDefaultStallSeconds = 600;
/// The longest stall limit an operator may set: a day.
inline constexpr long kMaxStallSeconds = 86400;

/// What a client is told once, at start-up, from the settings.
struct HttpOptions {
  long stall_seconds = kDefaultStallSeconds;
  /// How often a request its caller may repeat is tried again after a
  /// transient failure (core/retry.hpp); 0: never.
  int retries = kDefaultRetries;
  /// The run's stop request (core/stop.hpp) abandons a transfer in flight and
  /// refuses to start one; false for what is sent after the stop (the
  /// failure alert).
  bool stoppable = true;
  /// The longest a whole transfer may take, in seconds; 0: no limit of its
  /// own (a stoppable transfer still ends by the run's time limit).
  long total_seconds = 0;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST or PATCH
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent for POST and PATCH, with Content-Length
  /// How the URL appears in error texts; by default the URL with the values
  /// of its password, key and sig query parameters masked.
  std::string shown_url;
  /// False for a request the peer must not carry out twice (a creation, a
  /// post to a channel): it is sent once, and when the connection dies before
  /// its answer arrives it fails instead of being sent again on a new one.
  bool repeatable = true;
  /// The most body bytes the answer may carry, 0 for no limit. A body that
  /// grows past it is cut there and the transfer ends with an error naming
  /// `body_kind` and the limit. An answer with a status outside 200-299 is
  /// held to limits::kMaxErrorAnswerBytes as well.
  size_t max_body_bytes = 0;
  std::string body_kind = "answer";  // "token answer": how the limit's error names it
};

/// The longest header value an HttpResult keeps.
inline constexpr size_t kMaxKeptHeaderBytes = 256;

struct HttpResult {
  long status = 0;    // 0 when no response arrived
  std::string body;   // the whole body, or what arrived before a failure
  std::string error;  // transport failure text (no secret in it); empty on success
  /// Seconds the answer's Retry-After header asks to wait (a number or a
  /// date); -1 when it has none.
  long long retry_after = -1;
  /// The CRM's Sforce-Limit-Info header, "" when absent (cut at
  /// kMaxKeptHeaderBytes).
  std::string limit_info;
  /// The transport failed in a way another try may not: the connection was
  /// refused, reset or closed before the whole answer came. Never set when
  /// the job itself ended the transfer (a limit, the stall rule, the speed
  /// floor, a reader's refusal) or for a name or certificate that is wrong.
  bool transient = false;

  bool responded() const { return status != 0; }
  bool ok() const { return error.empty(); }
};

/// Receives the body piece by piece as it arrives; returning false aborts the
/// transfer (the result then carries an error).
using BodySink = std::function<bool(std::string_view chunk)>;

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  /// Sends one request and reads the whole answer into the result's body.
  /// Redirects are followed (at most 10); TLS is verified against the system
  /// store or the one SSL_CERT_FILE / SSL_CERT_DIR name.
  HttpResult Send(const HttpRequest& request);

  /// The same, handing the body to `sink` as it arrives instead of keeping it.
  HttpResult Send(const HttpRequest& request, const BodySink& sink);

  const HttpOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrelsync
