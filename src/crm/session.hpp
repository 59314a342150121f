// CrmSession: one session with the CRM org over one kept-alive connection.
#pragma once

#include <string>

#include "core/http.hpp"

namespace kestrelsync::crm {

class CrmSession {
 public:
  /// Makes a session for a login endpoint (one trailing "/" dropped), a
  /// client id and an API version such as "54.0". Sends nothing.
  CrmSession(std::string base_url, std::string client_id, std::string api_version);

  const std::string& base_url() const { return base_url_; }
  const std::string& instance_url() const { return instance_url_; }
  const std::string& api_version() const { return api_version_; }

 private:
  std::string base_url_;
  std::string client_id_;
  std::string api_version_;
  std::string instance_url_;
  std::string session_id_;
  std::string user_name_;
  HttpClient http_;
};

}  // namespace kestrelsync::crm
