// A loopback HTTPS server for tests, with a throw-away CA that the job under
// test trusts through SSL_CERT_FILE.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "sandbox/tls.hpp"

namespace kestrelsync::testkit {

class TestServer {
 public:
  /// Makes a CA and a certificate for 127.0.0.1 and localhost (or the leaf
  /// options given), binds a free port on 127.0.0.1. Register handlers on
  /// http() and call Start().
  explicit TestServer(const sandbox::LeafOptions& leaf = {});
  ~TestServer();

  httplib::Server& http() { return *server_; }
  void Start();

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string base_url() const { return "https://" + host(); }
  /// A PEM file holding the CA certificate.
  const std::string& ca_file() const { return ca_file_; }
  /// How many distinct connections requests arrived on so far.
  size_t connections() const;

 private:
  std::string dir_;
  std::string ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::set<int> remote_ports_;
};

/// Sets an environment variable for the life of the guard, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

/// A fresh empty folder under the system's temporary folder.
std::string MakeTempDir();

}  // namespace kestrelsync::testkit
