#include "crm/jwt.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/file.hpp"
#include "core/http.hpp"
#include "core/json_writer.hpp"
#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/oauth_token.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "crm/oauth.hpp"
#include "crm/session.hpp"

namespace kestrelsync::crm {
namespace {

// Asked for the passphrase of an encrypted key: none is given, so the read
// fails instead of prompting on a terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

Result<SigningKey> SigningKey::FromPemFile(const std::string& path) {
  Result<std::string, file::ReadError> pem = file::ReadBounded(
      path, {.limit = limits::kMaxPrivateKeyFileBytes, .no_follow = false, .secret = true});
  if (!pem) {
    const std::string what = fmt::format("private key file '{}'", path);
    switch (pem.error().fault) {
      case file::ReadFault::kOpen:
        return Fail(fmt::format("{}: cannot be opened", what));
      case file::ReadFault::kDirectory:
      case file::ReadFault::kNotRegular:
        return Fail(fmt::format("{}: not a regular file", what));
      case file::ReadFault::kRead:
        return Fail(fmt::format("{}: cannot be read", what));
      case file::ReadFault::kTooBig:
        return Fail(fmt::format("{}: larger than {} bytes", what, limits::kMaxPrivateKeyFileBytes));
    }
    return Fail(fmt::format("{}: cannot be read", what));
  }
  Result<SigningKey> key = FromPem(*pem, fmt::format("private key file '{}'", path));
  file::Cleanse(*pem);
  return key;
}

Result<SigningKey> SigningKey::FromPem(std::string_view pem, std::string_view origin) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Fail(fmt::format("{}: out of memory", origin));
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr);
  if (raw == nullptr) {
    // The library's queued reasons may quote what it read: dropped unread.
    ERR_clear_error();
    return Fail(fmt::format(
        "{}: not a PEM private key (an encrypted key needs its passphrase removed)", origin));
  }
  std::shared_ptr<EVP_PKEY> key(raw, &EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_RSA) {
    return Fail(fmt::format("{}: not an RSA key (RS256 signs with RSA)", origin));
  }
  if (EVP_PKEY_get_bits(raw) < 2048) {
    return Fail(
        fmt::format("{}: an RSA key of {} bits, fewer than 2048", origin, EVP_PKEY_get_bits(raw)));
  }
  return SigningKey(std::move(key));
}

Result<std::string> SigningKey::SignRs256(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  size_t length = 0;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return Fail("signing the assertion failed");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return Fail("signing the assertion failed");
  }
  signature.resize(length);
  return signature;
}

std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t n) { return static_cast<unsigned char>(bytes[n]); };
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> JwtAudience(std::string_view login_url) {
  Result<std::string> origin = url::HttpsOrigin(login_url);
  if (!origin.ok()) {
    return Fail("a JWT assertion is only sent over https, not to " + url::MaskSecrets(login_url));
  }
  return text::ToLower(*origin);
}

std::string JwtClaims(std::string_view client_id, std::string_view user, std::string_view audience,
                      int64_t expires_at) {
  return json::Write(json::Object{{"iss", std::string(client_id)},
                                  {"sub", std::string(user)},
                                  {"aud", std::string(audience)},
                                  {"exp", expires_at}});
}

Result<std::string> JwtAssertion(const SigningKey& key, std::string_view client_id,
                                 std::string_view user, std::string_view audience,
                                 int64_t expires_at) {
  const std::string signed_part = Base64Url(R"({"alg":"RS256"})") + "." +
                                  Base64Url(JwtClaims(client_id, user, audience, expires_at));
  Result<std::string> signature = key.SignRs256(signed_part);
  if (!signature) return Fail(signature.error());
  return signed_part + "." + Base64Url(*signature);
}

std::string JwtTokenRequestBody(std::string_view assertion) {
  return url::EncodeForm({{"grant_type", kJwtBearerGrant}, {"assertion", assertion}});
}

CrmStatus CrmSession::OpenJwtSession(const SigningKey& key, std::string_view user_name,
                                     std::string_view chosen_audience) {
  Result<std::string> audience = JwtAudience(base_url_);
  if (!audience) {
    ClientLine({audience.error()});
    return Fail(PlainError(audience.error()));
  }
  if (!chosen_audience.empty()) *audience = std::string(chosen_audience);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Result<std::string> assertion =
      JwtAssertion(key, client_id_, user_name, *audience, now + kAssertionLifetimeSeconds);
  if (!assertion) {
    ClientLine({assertion.error()});
    return Fail(PlainError(assertion.error()));
  }

  const HttpRequest request =
      oauth::TokenRequest(base_url_ + std::string(kTokenPath), JwtTokenRequestBody(*assertion));
  // An endpoint that echoes the assertion would show a credential still
  // valid for minutes: it is masked like a secret.
  CrmResult<TokenAnswer> answer = RequestCrmToken(http_, request, *assertion);
  if (!answer.ok()) return Fail(std::move(answer).error());
  const std::string host = answer->instance_url.substr(std::string_view("https://").size());
  authorize(std::move(answer->instance_url), std::move(answer->access_token),
            std::string(user_name));
  // A renewed session names the same audience as the first.
  login_ = [key, user = std::string(user_name), chosen = std::string(chosen_audience)](
               CrmSession& session) { return session.OpenJwtSession(key, user, chosen); };
  ClientLine({"User", user_name_, "authenticated on", host + "."});
  return {};
}

}  // namespace kestrelsync::crm
