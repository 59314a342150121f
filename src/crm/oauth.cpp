#include "crm/oauth.hpp"

#include <optional>
#include <utility>

#include "core/http.hpp"
#include "core/json_reader.hpp"
#include "core/oauth_token.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "crm/session.hpp"

namespace kestrelsync::crm {
namespace {

// The hosts that log in users of every org. The client credentials flow needs
// to know the org before it can find the run-as user, so they refuse it.
constexpr std::string_view kGenericLoginHosts[] = {"login.salesforce.com", "test.salesforce.com"};

// The instance a granted token names: the token goes, as a bearer header, to
// whatever the answer names, so only over https.
Result<TokenAnswer> WithInstance(oauth::Token token) {
  const std::string instance = json::TextMember(token.answer, "instance_url");
  if (instance.empty()) return Fail("token answer holds no instance_url");
  Result<std::string> origin = url::HttpsOrigin(instance);
  if (!origin.ok()) {
    return Fail("token answer names an instance that is not an https URL: " +
                url::MaskSecrets(instance));
  }
  return TokenAnswer{.access_token = std::move(token.access_token),
                     .instance_url = std::move(origin).value()};
}

}  // namespace

std::string TokenRequestBody(std::string_view client_id, std::string_view client_secret) {
  return url::EncodeForm({{"grant_type", "client_credentials"},
                          {"client_id", client_id},
                          {"client_secret", client_secret}});
}

Status CheckClientLoginUrl(std::string_view base_url) {
  const std::string shown = url::MaskSecrets(base_url);
  Result<url::UrlParts> parts = url::Parse(base_url);
  if (!parts.ok() || !url::HttpsOrigin(base_url).ok()) {
    return Fail("client credentials are only sent over https, not to " + shown);
  }
  std::string host = text::ToLower(parts->host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (std::string_view generic : kGenericLoginHosts) {
    if (host == generic) {
      return Fail(
          "client credentials need the org's own domain as login URL "
          "(https://<domain>.my.salesforce.com), not " +
          shown);
    }
  }
  return Ok();
}

Result<TokenAnswer> DecodeTokenAnswer(std::string_view body) {
  Result<oauth::Token> token = oauth::DecodeTokenAnswer(body);
  if (!token.ok()) return Fail(std::move(token).error());
  return WithInstance(std::move(token).value());
}

CrmError ParseTokenError(long status, std::string_view body) {
  std::optional<oauth::TokenError> stated = oauth::ReadTokenError(body);
  if (!stated) return ParseCrmError(status, body);
  return StatedError(status, std::move(stated->error), std::move(stated->description));
}

CrmResult<TokenAnswer> RequestCrmToken(HttpClient& http, const HttpRequest& request,
                                       std::string_view secret) {
  using Stage = oauth::TokenFailure::Stage;
  Result<oauth::Token, oauth::TokenFailure> token = oauth::RequestToken(http, request, secret);
  if (!token.ok() && token.error().stage == Stage::kNoAnswer) {
    ClientLine({"error occurred submitting request,", token.error().text});
    return Fail(PlainError(std::move(token).error().text));
  }
  if (!token.ok() && token.error().stage == Stage::kRefused) {
    ClientLine({"request failed,", std::to_string(token.error().status)});
    ClientLine({"Failed resp.body: ", token.error().text});
    return Fail(ParseTokenError(token.error().status, token.error().text));
  }
  // An answer cut short is still decoded: one that arrived whole up to what
  // the login keeps is as good as a complete one.
  const std::string& cut_short = token.ok() ? token->cut_short : token.error().cut_short;
  if (!cut_short.empty()) ClientLine({"error occurred reading response data,", cut_short});
  Result<TokenAnswer> answer = token.ok() ? WithInstance(std::move(token).value())
                                          : Result<TokenAnswer>(Fail(token.error().text));
  if (!answer.ok()) {
    ClientLine({"error occurred parsing login response,", answer.error()});
    return Fail(PlainError(std::move(answer).error(), 200));
  }
  return std::move(answer).value();
}

CrmStatus CrmSession::OpenClientSession(std::string_view client_secret) {
  if (Status fit = CheckClientLoginUrl(base_url_); !fit.ok()) {
    ClientLine({fit.error()});
    return Fail(PlainError(std::move(fit).error()));
  }

  const HttpRequest request = oauth::TokenRequest(base_url_ + std::string(kTokenPath),
                                                  TokenRequestBody(client_id_, client_secret));
  CrmResult<TokenAnswer> answer = RequestCrmToken(http_, request, client_secret);
  if (!answer.ok()) return Fail(std::move(answer).error());
  const std::string host = answer->instance_url.substr(std::string_view("https://").size());
  authorize(std::move(answer->instance_url), std::move(answer->access_token), "");
  login_ = [secret = std::string(client_secret)](CrmSession& session) {
    return session.OpenClientSession(secret);
  };
  ClientLine({"Client", client_id_, "authenticated on", host + "."});
  return {};
}

}  // namespace kestrelsync::crm
