/*
 * Builds the short message for a failed run and posts it once, turning the outcome into a Status.
 * The fatal text travels twice: escaped inside the HTML of Text, and raw in Facts. Date is
 * formatted once, so both show the same time.
 */
#include "notifs/alert.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace kestrelsync::notifs {
namespace {

// The fatal text is plain text: in the connector's HTML it must stay text,
// its line breaks shown as breaks.
constexpr text::Substitutions kHtmlLines = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\n', "</br>"}};

std::string EscapeHtml(std::string_view text) { return text::Substitute(text, kHtmlLines); }

}  // namespace

msftTeamsMessage ComposeFailureMessage(std::string_view app_name, std::string_view fatal_text,
                                       const TimePoint& when) {
  msftTeamsMessage message;
  message.Title = fmt::format("Échec de la tâche {}", app_name);
  const std::string date = FormatReportDate(when);
  message.Text =
      fmt::format("Erreur : <b>{}</b></br>Date : <i>{}</i>", EscapeHtml(fatal_text), date);
  message.Facts = {{"Erreur", std::string(fatal_text)}, {"Date", date}};
  return message;
}

Status SendFailureAlert(const msftTeamsMessage& message, const std::string& url, WebhookKind kind,
                        const TenantAuth* tenant, HttpOptions http_options) {
  PostStatus posted = message.postTeamsMessage(url, kind, tenant, http_options);
  if (posted.ok()) return Ok();
  // Without an answer, the post's own error text is passed on as the reason; with one, the fixed
  // sentence below stands in for it.
  if (!posted.error().answered) return Fail(std::move(posted).error().text);
  return Fail("the webhook did not acknowledge it");
}

}  // namespace kestrelsync::notifs
