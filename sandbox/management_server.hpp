// The management server stand-in.
#pragma once

#include "sandbox/stand_in.hpp"

namespace kestrelsync::sandbox {

/// The management server's XML API: key generation, the high-availability
/// state, the device list and the batch licence list of the generated fleet.
class ManagementServer : public StandIn {
 public:
  /// `ha_state`: "disabled", or the local peer's state; `peer`: 1, or 2 for
  /// the second server of a pair.
  ManagementServer(const Fleet& fleet, const Credentials& credentials,
                   std::string ha_state = "disabled", int peer = 1);
  int peer() const { return peer_; }
  std::string service() const override { return "pano"; }
  std::string Endpoint(const Request& request) const override;
  Answer Handle(const Request& request, const std::string& endpoint) override;
  Answer Faulty(const std::string& endpoint, const Fault& fault) const override;
  void AppendState(std::string& out) const override;

 private:
  const Fleet& fleet_;
  Credentials credentials_;
  std::string ha_state_;
  int peer_;
};

}  // namespace kestrelsync::sandbox
