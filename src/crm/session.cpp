#include "crm/session.hpp"

namespace kestrelsync::crm {
CrmSession::CrmSession(std::string base_url, std::string client_id, std::string api_version)
    : base_url_(std::move(base_url)), client_id_(std::move(client_id)), api_version_(std::move(api_version)) {}
}  // namespace kestrelsync::crm
