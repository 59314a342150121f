/*
 * Runs an HTTPS server on a loopback port for tests and overrides environment variables for a
 * scope. The constructor writes new certificates to a temporary folder and binds the port, so the
 * address is known before Start() runs the accept loop on its own thread. Request handling and
 * connections() share the port set under a mutex.
 */
#include "testkit/test_server.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kestrelsync::testkit {

std::string MakeTempDir() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmpdir != nullptr ? tmpdir : "/tmp") + "/kestrelsync-test-XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern becomes the returned path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

TestServer::TestServer(const sandbox::LeafOptions& leaf) : dir_(MakeTempDir()) {
  sandbox::KeyPair ca = sandbox::MakeCa();
  sandbox::KeyPair server = sandbox::MakeLeaf(ca, leaf);
  ca_file_ = dir_ + "/ca.pem";
  const std::string cert = dir_ + "/server.pem", key = dir_ + "/server.key";
  if (!sandbox::WriteFile(ca_file_, ca.cert_pem) || !sandbox::WriteFile(cert, server.cert_pem) ||
      !sandbox::WriteFile(key, server.key_pem)) {
    throw std::runtime_error("cannot write test certificates");
  }
  server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  server_->set_keep_alive_max_count(1000000);
  // A kept-alive connection keeps its client port, so three requests on it add one entry.
  // Unhandled lets the registered handlers still answer.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    remote_ports_.insert(req.remote_port);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

void TestServer::Start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket listens already, but stop() only takes effect on a running
  // loop: wait for it so a short test cannot stop the server too early.
  while (!server_->is_running()) std::this_thread::yield();
}

TestServer::~TestServer() {
  server_->stop();
  std::error_code ignored;
  // Joining waits for the listen loop, so stop() must come first; without Start() there is no
  // thread to join.
  if (thread_.joinable()) thread_.join();
  std::filesystem::remove_all(dir_, ignored);
}

size_t TestServer::connections() const {
  std::lock_guard lock(mutex_);
  return remote_ports_.size();
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The old value is copied because setenv may invalidate the pointer; had_ tells an empty
  // variable from an unset one.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace kestrelsync::testkit
