// The error of a refused or failed CRM request.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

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

/// What a call of the CRM client gives back: the value, or the error (already
/// told on the client lines where the call says so).
template <typename T>
using CrmResult = Result<T, CrmError>;
using CrmStatus = Result<void, CrmError>;

/// An error of the client's own (no CRM error code), with the HTTP status of
/// the answer it concerns (0 when none arrived).
CrmError PlainError(std::string text, long status = 0);

/// An error the CRM (or its token endpoint) stated with a code and a message:
/// "[crm] Error. http code: S Error Message:  M Error Code: C".
CrmError StatedError(long status, std::string code, std::string message);

/// Writes one client line: "[crm] part part ..." on standard error.
void ClientLine(std::initializer_list<std::string_view> parts);

/// The error of a request the CRM refused with `status` and `body`. Reads the
/// CRM's two error shapes: a JSON list of {"message", "errorCode"} objects (the
/// first one counts) and a SOAP fault (faultstring, faultcode); the text is then
/// "[crm] Error. http code: S Error Message:  M Error Code: C". Any other body
/// (plain text, empty, an empty JSON list, JSON null) becomes the text as it is.
CrmError ParseCrmError(long status, std::string_view body);

}  // namespace kestrelsync::crm
