#include "notifs/teams.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/http.hpp"
#include "core/json_writer.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/stop.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kestrelsync::notifs {
namespace {

// Workflow triggers live on the Logic Apps hosts (public and government
// clouds), on Power Automate's own hosts, and since late 2025 on the Power
// Platform API hosts (<env>.environment.api.powerplatform.com).
constexpr std::string_view kWorkflowDomains[] = {
    "logic.azure.com",   "logic.azure.us",     "api.powerplatform.com",
    "powerautomate.com", "flow.microsoft.com",
};

std::string LowerHost(std::string_view host) {
  std::string out = text::ToLower(host);
  if (!out.empty() && out.back() == '.') out.pop_back();  // fully qualified form
  return out;
}

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// The hosts of the retired connector webhooks.
constexpr std::string_view kConnectorDomains[] = {"webhook.office.com", "outlook.office.com",
                                                  "outlook.office365.com"};

bool UnderDomain(const std::string& name, std::string_view domain) {
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

}  // namespace

Result<WebhookKind> ParseWebhookKind(std::string_view text) {
  if (text.empty()) return WebhookKind::kByHost;
  if (text == "connector") return WebhookKind::kConnector;
  if (text == "workflow") return WebhookKind::kWorkflow;
  return Fail(InvalidWebhookKindMessage(text));
}

std::string InvalidWebhookKindMessage(std::string_view text) {
  return fmt::format(
      "invalid {} '{}': expected connector or workflow (unset: chosen by the webhook's host)",
      kWebhookKindSetting, text);
}

bool IsWorkflowHost(std::string_view host) {
  const std::string name = LowerHost(host);
  for (std::string_view domain : kWorkflowDomains) {
    if (name == domain) return true;
    if (name.size() > domain.size() && name.ends_with(domain) &&
        name[name.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

WebhookKind ResolveWebhookKind(WebhookKind setting, std::string_view host) {
  if (setting != WebhookKind::kByHost) return setting;
  return IsWorkflowHost(host) ? WebhookKind::kWorkflow : WebhookKind::kConnector;
}

long long RetryDelaySeconds(long long retry_after) {
  if (retry_after < 0) return kDefaultRetryAfterSeconds;
  return std::min(retry_after, limits::kMaxThrottledPostWaitSeconds);
}

bool IsRetiredWebhookUrl(std::string_view url) {
  const Result<url::UrlParts> parts = url::Parse(url);
  if (!parts) return false;
  const std::string name = LowerHost(parts->host);
  for (std::string_view domain : kConnectorDomains) {
    if (UnderDomain(name, domain)) return true;
  }
  return UnderDomain(name, "logic.azure.com");
}

std::string RetiredWebhookHint() {
  return "this kind of Teams webhook (an Office 365 connector, or a workflow URL on "
         "logic.azure.com) was retired: in Teams, add the Workflows template \"Post to a channel "
         "when a webhook request is received\" to the channel and set TEAMS_URL to the URL it "
         "gives";
}

std::string msftTeamsMessage::ConnectorBody() const {
  // The members go out in this order (title, then text), so they are written
  // by hand rather than through a sorted object.
  std::string out = "{\"title\":";
  json::AppendString(out, Title);
  out += ",\"text\":";
  json::AppendString(out, Text);
  out += '}';
  return out;
}

std::string msftTeamsMessage::WorkflowBody() const {
  json::Array facts;
  for (const ReportFact& fact : Facts) {
    facts.emplace_back(json::Object{{"title", fact.label}, {"value", fact.value}});
  }
  json::Array body{
      json::Object{{"type", "TextBlock"},
                   {"text", Title},
                   {"weight", "Bolder"},
                   {"size", "Medium"},
                   {"wrap", true}},
      json::Object{{"type", "FactSet"}, {"facts", std::move(facts)}},
  };
  for (const ReportSection& section : Sections) {
    body.emplace_back(json::Object{{"type", "TextBlock"},
                                   {"text", section.heading},
                                   {"weight", "Bolder"},
                                   {"separator", true},
                                   {"wrap", true}});
    if (!section.facts.empty()) {
      json::Array rows;
      for (const ReportFact& fact : section.facts) {
        rows.emplace_back(json::Object{{"title", fact.label}, {"value", fact.value}});
      }
      body.emplace_back(json::Object{{"type", "FactSet"}, {"facts", std::move(rows)}});
    }
    if (!section.footer.empty()) {
      body.emplace_back(
          json::Object{{"type", "TextBlock"}, {"text", section.footer}, {"wrap", true}});
    }
  }
  json::Object card{
      {"$schema", "http://adaptivecards.io/schemas/adaptive-card.json"},
      {"type", "AdaptiveCard"},
      {"version", "1.4"},
      {"body", std::move(body)},
  };
  json::Object message{
      {"type", "message"},
      {"attachments", json::Array{json::Object{
                          {"contentType", "application/vnd.microsoft.card.adaptive"},
                          {"contentUrl", nullptr},
                          {"content", std::move(card)},
                      }}},
  };
  return json::Write(message);
}

PostStatus msftTeamsMessage::postTeamsMessage(const std::string& url, WebhookKind kind,
                                              const TenantAuth* tenant,
                                              HttpOptions http_options) const {
  auto unanswered = [](std::string text) {
    return Fail(PostFailure{.answered = false, .text = std::move(text)});
  };
  // The path and query of a webhook URL are its posting right: only the
  // scheme and host ever reach a log line or an error text.
  const std::string shown = url::MaskPath(url);
  const Result<url::UrlParts> parts = url::Parse(url);
  if (!parts.ok()) return unanswered(fmt::format("parse \"{}\": {}", shown, parts.error()));
  const bool workflow = ResolveWebhookKind(kind, parts->host) == WebhookKind::kWorkflow;

  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Content-Type: application/json; charset=utf-8"};
  request.body = workflow ? WorkflowBody() : ConnectorBody();
  request.shown_url = shown;
  request.max_body_bytes = limits::kMaxWebhookAnswerBytes;
  request.body_kind = "webhook answer";
  // A second copy of the report would reach the channel twice.
  request.repeatable = false;

  HttpClient client(http_options);
  if (tenant != nullptr) {
    Result<std::string, TenantTokenFailure> token = RequestTenantToken(client, *tenant);
    if (!token && !token.error().answered) return unanswered(token.error().text);
    if (!token) {
      for (const std::string& line : token.error().lines) log::Error(line);
      return Fail(PostFailure{.answered = true, .text = {}});
    }
    request.headers.push_back("Authorization: Bearer " + *token);
  }
  HttpResult result = client.Send(request);
  // A throttled post was not taken: it is sent once more, after the wait the
  // webhook asks for.
  // The failure alert, sent within its own short budget, is not.
  if (result.status == 429 && http_options.stoppable) {
    const long long delay = RetryDelaySeconds(result.retry_after);
    log::Warn(fmt::format("POST to '{}' throttled (HTTP 429): one more try in {} s", shown, delay));
    if (stop::WaitFor(std::chrono::seconds(delay))) result = client.Send(request);
  }
  // A transfer cut short after the status arrived still counts as an answer,
  // with whatever body was read.
  if (!result.responded()) {
    return unanswered(result.error.empty() ? fmt::format("POST \"{}\": no answer", shown)
                                           : result.error);
  }

  if (!IsSuccess(result.status)) {
    // "requete" without its accent, the trailing line feed: the line as
    // operators' log filters know it.
    log::Error(fmt::format("Erreur pour la requete POST vers '{}' code de retour HTTP : {}\n",
                           shown, result.status));
    log::Error(log::Shown(result.body));
  }
  const bool acknowledged = workflow ? IsSuccess(result.status) : result.body == "1";
  if (!acknowledged && IsRetiredWebhookUrl(url)) log::Error(RetiredWebhookHint());
  if (!acknowledged) return Fail(PostFailure{.answered = true, .text = {}});
  return {};
}

}  // namespace kestrelsync::notifs
