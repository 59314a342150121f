#include "crm/jwt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/http.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "crm/oauth.hpp"
#include "crm/session.hpp"

namespace kestrelsync::crm {
namespace {

// Asked for the passphrase of an encrypted key: none is given, so the read
// fails instead of prompting on a terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Reads at most `limit` + 1 bytes of a regular file.
Result<std::string> ReadBounded(const std::string& path, size_t limit) {
  const std::string what = fmt::format("private key file '{}'", path);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(fmt::format("{}: cannot be opened", what));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return Fail(fmt::format("{}: not a regular file", what));
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      close(fd);
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return Fail(fmt::format("{}: cannot be read", what));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (bytes.size() > limit) {
      close(fd);
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return Fail(fmt::format("{}: larger than {} bytes", what, limit));
    }
  }
  close(fd);
  return bytes;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<SigningKey> SigningKey::FromPemFile(const std::string& path) {
  Result<std::string> pem = ReadBounded(path, kMaxPrivateKeyFileBytes);
  if (!pem) return Fail(pem.error());
  Result<SigningKey> key = FromPem(*pem, fmt::format("private key file '{}'", path));
  OPENSSL_cleanse(pem->data(), pem->size());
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
  Result<url::UrlParts> parts = url::Parse(login_url);
  if (!parts.ok() || lower(parts->scheme) != "https" || parts->host.empty()) {
    return Fail("a JWT assertion is only sent over https, not to " + url::MaskSecrets(login_url));
  }
  std::string origin = "https://" + lower(parts->host);
  if (!parts->port.empty()) origin += ":" + parts->port;
  return origin;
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
      TokenRequest(base_url_ + std::string(kTokenPath), JwtTokenRequestBody(*assertion));
  // An endpoint that echoes the assertion would show a credential still
  // valid for minutes: it is masked like a secret.
  CrmResult<TokenAnswer> answer = ReadTokenResult(http_.Send(request), *assertion);
  if (!answer.ok()) return Fail(std::move(answer).error());
  const std::string host = answer->instance_url.substr(std::string_view("https://").size());
  authorize(std::move(answer->instance_url), std::move(answer->access_token),
            std::string(user_name));
  ClientLine({"User", user_name_, "authenticated on", host + "."});
  return {};
}

}  // namespace kestrelsync::crm
