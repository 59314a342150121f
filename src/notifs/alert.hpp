// The failure alert: a short message to the chat when a run ends at the fatal
// level, so that a failed run is heard of where its reports are read.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/result.hpp"
#include "notifs/teams.hpp"

namespace kestrelsync::notifs {

/// The message: the title "Échec de la tâche <appName>", and as text (HTML
/// for a connector, facts for a workflow's card) the fatal line's text and
/// the time, as the report writes times.
msftTeamsMessage ComposeFailureMessage(std::string_view app_name, std::string_view fatal_text,
                                       const TimePoint& when);

/// Posts the message once, in the form the webhook kind takes. Returns Ok when
/// the webhook acknowledged it, else the reason (the URL masked). Never ends
/// the process.
Status SendFailureAlert(const msftTeamsMessage& message, const std::string& url, WebhookKind kind,
                        const TenantAuth* tenant = nullptr, HttpOptions http_options = {});

}  // namespace kestrelsync::notifs
