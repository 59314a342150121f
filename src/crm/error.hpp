// The error of a refused or failed CRM request.
#pragma once

#include <string>
#include <string_view>

namespace kestrelsync::crm {

/// The tag that begins every line the CRM client writes on standard error,
/// and the error texts it builds from the CRM's own error answers.
inline constexpr std::string_view kClientTag = "[crm]";

struct CrmError {
  std::string text;     // what is printed wherever the error is shown
  long status = 0;      // HTTP status; 0 when no answer arrived
  std::string code;     // the CRM's error code, e.g. "INVALID_SESSION_ID"
  std::string message;  // the CRM's error message
};

/// The error of a request the CRM refused with `status` and `body`. Reads the
/// CRM's two error shapes: a JSON list of {"message", "errorCode"} objects (the
/// first one counts) and a SOAP fault (faultstring, faultcode); the text is then
/// "[crm] Error. http code: S Error Message:  M Error Code: C". Any other body
/// (plain text, empty, an empty JSON list, JSON null) becomes the text as it is.
CrmError ParseCrmError(long status, std::string_view body);

}  // namespace kestrelsync::crm
