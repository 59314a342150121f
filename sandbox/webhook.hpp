// The chat webhook stand-in.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sandbox/stand_in.hpp"

namespace kestrelsync::sandbox {

/// A chat webhook: the connector kind (answers 200 "1") and the workflow kind
/// (answers 202), each on its own path; keeps every report it receives. When
/// restricted to its tenant, it takes only posts with the bearer token that
/// its identity platform's token endpoint (/<tenant>/oauth2/v2.0/token, on
/// the same port) issues for the app registration's credentials.
class Webhook : public StandIn {
 public:
  Webhook(const Credentials& credentials, uint64_t seed, bool tenant_only = false);
  std::string service() const override { return "webhook"; }
  std::string Endpoint(const Request& request) const override;
  Answer Handle(const Request& request, const std::string& endpoint) override;
  Answer Faulty(const std::string& endpoint, const Fault& fault) const override;
  void AppendState(std::string& out) const override;

  /// The path (and query) of the URL of each kind.
  std::string ConnectorPath() const;
  std::string WorkflowPathAndQuery() const;

 private:
  struct Report {
    std::string kind;
    int status;
    std::string content_type;
    std::string body;
    bool bearer;  // it carried the tenant's token
  };
  Answer Token(const Request& request) const;

  Credentials credentials_;
  bool tenant_only_;
  std::string connector_path_;
  std::string workflow_path_;
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

}  // namespace kestrelsync::sandbox
