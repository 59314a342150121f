// The sandbox: the three stand-ins, each on its own HTTPS port on loopback
// (as the real services are on hosts of their own), with injected faults, a
// request log, and a plain-HTTP control port that tells what they hold.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/options.hpp"

namespace kestrelsync::sandbox {

using Settings = std::vector<std::pair<std::string, std::string>>;

class Sandbox {
 public:
  /// Makes the CA and the server certificate, the fleet and the stand-ins,
  /// and binds their ports. Throws std::runtime_error when a certificate
  /// cannot be made or written, or a port cannot be bound.
  explicit Sandbox(const Options& options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// Starts serving; returns once every port accepts requests.
  void Start();
  /// Ends stalled answers and stops serving; returns once every server has
  /// stopped.
  void Stop();

  /// The job's settings (hosts, URLs, credentials, SSL_CERT_FILE), in the
  /// order a .env file lists them.
  Settings JobSettings() const;
  /// What the stand-ins hold and the requests they saw, as one JSON object.
  std::string StateJson() const;
  /// "http://127.0.0.1:PORT" of the control port.
  std::string control_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// GETs `path` from a sandbox's control port. Returns the body of a 200
/// answer, or std::nullopt with `error` set.
std::optional<std::string> FetchControl(const std::string& control_url, const std::string& path,
                                        std::string* error);

}  // namespace kestrelsync::sandbox
