// The chat webhook: the message, its two wire forms and its delivery.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"
#include "notifs/tenant_token.hpp"

namespace kestrelsync::notifs {

/// The setting that says which kind of webhook TEAMS_URL is.
inline constexpr std::string_view kWebhookKindSetting = "TEAMS_WEBHOOK_KIND";

/// The two kinds of chat webhook, and "decide by the URL's host".
///  - connector: the legacy incoming webhook; takes {"title","text"} with HTML
///    in the text, and answers the body "1" when it accepted the message.
///  - workflow: a workflow's HTTP trigger; takes a message carrying an
///    Adaptive Card and answers a 2xx status (202, empty body) when accepted.
enum class WebhookKind { kByHost, kConnector, kWorkflow };

/// Reads a TEAMS_WEBHOOK_KIND value: "connector", "workflow", or the empty
/// text (unset) for kByHost. Returns the kind, or for anything else the fatal
/// start-up message, InvalidWebhookKindMessage.
Result<WebhookKind> ParseWebhookKind(std::string_view text);

/// The fatal start-up message for a TEAMS_WEBHOOK_KIND value that
/// ParseWebhookKind refuses.
std::string InvalidWebhookKindMessage(std::string_view text);

/// True for the hosts that serve workflow triggers (Logic Apps, Power
/// Automate, Power Platform), in any case.
bool IsWorkflowHost(std::string_view host);

/// The kind to speak to `host`: `setting` when it names one, otherwise
/// workflow for a workflow host and connector for every other host.
WebhookKind ResolveWebhookKind(WebhookKind setting, std::string_view host);

/// Why a message did not reach the chat.
struct PostFailure {
  /// True when the webhook answered without acknowledging the message (the
  /// answer is logged); false when no answer could be had at all.
  bool answered = false;
  /// For a message that got no answer: why, with the URL masked.
  std::string text;
};
using PostStatus = Result<void, PostFailure>;
/// The wait before the one more try of a 429 answer that names none (the
/// longest one followed is limits::kMaxThrottledPostWaitSeconds).
inline constexpr long long kDefaultRetryAfterSeconds = 5;

/// The seconds to wait before the one retry of a 429 answer that asked for
/// `retry_after` (-1: nothing asked).
long long RetryDelaySeconds(long long retry_after);

/// True for the URL of a kind of webhook the chat service retired: a
/// connector's (hosts under webhook.office.com, outlook.office.com,
/// outlook.office365.com) or a Workflows trigger on a Logic Apps host
/// (logic.azure.com), the shape Power Automate moved away from.
bool IsRetiredWebhookUrl(std::string_view url);

/// The line that follows a failed post to such a URL.
std::string RetiredWebhookHint();

/// One line of the report as a fact: its label and its value.
struct ReportFact {
  std::string label;
  std::string value;
};

/// A part of the card after its facts: a bold heading, facts, and a closing
/// line ("" for none).
struct ReportSection {
  std::string heading;
  std::vector<ReportFact> facts;
  std::string footer;
};

/// The message to the chat: title and HTML text for a connector, title and
/// facts (then sections, when any) for a workflow's card.
struct msftTeamsMessage {
  std::string Title;
  std::string Text;
  std::vector<ReportFact> Facts;
  std::vector<ReportSection> Sections;

  /// {"title":...,"text":...}, compact, title first.
  std::string ConnectorBody() const;
  /// {"type":"message","attachments":[...]} holding an Adaptive Card 1.4 with
  /// the title as a bold heading and the facts as a FactSet; each section
  /// follows as a bold TextBlock, a FactSet and a TextBlock.
  std::string WorkflowBody() const;

  /// Posts the message once to `url` through a fresh HTTP client, in the form
  /// the webhook kind takes (`kind` kByHost: chosen by the URL's host), with
  /// the bearer token of `tenant`'s identity platform when it is given. A 429
  /// answer is posted once more after the wait it asks (RetryDelaySeconds).
  /// Returns Ok when the webhook acknowledged it: a connector by the body "1"
  /// alone (whatever the status), a workflow by a 2xx status. A non-2xx status
  /// is logged at error level (URL masked, then the body), and so is a refused
  /// token request (nothing posted); a failed post to a retired kind of
  /// webhook adds RetiredWebhookHint's line; all these fail answered. Fails
  /// unanswered when the URL does not parse or no answer arrives.
  PostStatus postTeamsMessage(const std::string& url, WebhookKind kind = WebhookKind::kByHost,
                              const TenantAuth* tenant = nullptr,
                              HttpOptions http_options = {}) const;
};

}  // namespace kestrelsync::notifs
