#include "notifs/alert.hpp"

#include <fmt/format.h>

namespace kestrelsync::notifs {
namespace {

// The fatal text is plain text: in the connector's HTML it must stay text.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\n':
        out += "</br>";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

msftTeamsMessage ComposeFailureMessage(std::string_view appName, std::string_view fatalText,
                                       const TimePoint& when) {
  msftTeamsMessage message;
  message.Title = fmt::format("Échec de la tâche {}", appName);
  const std::string date = FormatReportDate(when);
  message.Text =
      fmt::format("Erreur : <b>{}</b></br>Date : <i>{}</i>", EscapeHtml(fatalText), date);
  message.Facts = {{"Erreur", std::string(fatalText)}, {"Date", date}};
  return message;
}

Status SendFailureAlert(const msftTeamsMessage& message, const std::string& URL, WebhookKind kind,
                        const TenantAuth* tenant) {
  Result<bool> acknowledged = message.TryPost(URL, kind, tenant);
  if (!acknowledged) return Fail(acknowledged.error());
  if (!*acknowledged) return Fail("the webhook did not acknowledge it");
  return Ok();
}

}  // namespace kestrelsync::notifs
