// The OAuth 2.0 JWT bearer login: the private key it signs with, the signed
// assertion, and the token request that carries it. The key never leaves this
// unit: no text made here holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace kestrelsync::crm {

/// How long an assertion holds: the token endpoint refuses it once expired.
inline constexpr int64_t kAssertionLifetimeSeconds = int64_t{3} * 60;
/// The grant type of a JWT bearer token request.
inline constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

/// An RSA private key, read once, that signs assertions.
class SigningKey {
 public:
  /// Reads a PEM RSA private key (PKCS#1 or unencrypted PKCS#8) from a
  /// regular file of at most limits::kMaxPrivateKeyFileBytes. Returns the key, or why
  /// it cannot be used ("private key file '<path>': ..."; never a byte of the
  /// file). An encrypted key is refused rather than asked a passphrase for.
  static Result<SigningKey> FromPemFile(const std::string& path);
  /// The same from PEM text held in memory (tests).
  static Result<SigningKey> FromPem(std::string_view pem, std::string_view origin = "key");

  /// The RS256 signature (RSASSA-PKCS1-v1_5 with SHA-256) of `data`. Returns
  /// the signature bytes, or the signing library's failure.
  Result<std::string> SignRs256(std::string_view data) const;

 private:
  explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

/// Base64url without padding (RFC 7515, appendix C).
std::string Base64Url(std::string_view bytes);

/// The audience the token endpoint behind `login_url` expects: that URL's
/// origin, "https://host[:port]" in lower case. Returns it, or why the URL
/// does not serve (not https, no host): an assertion goes over https only.
Result<std::string> JwtAudience(std::string_view login_url);

/// The claims of an assertion: {"aud":..,"exp":..,"iss":..,"sub":..}.
std::string JwtClaims(std::string_view client_id, std::string_view user, std::string_view audience,
                      int64_t expires_at);

/// The signed assertion base64url(header).base64url(claims).base64url(sig),
/// with the header {"alg":"RS256"} and the claims above.
Result<std::string> JwtAssertion(const SigningKey& key, std::string_view client_id,
                                 std::string_view user, std::string_view audience,
                                 int64_t expires_at);

/// The form body of a JWT bearer token request.
std::string JwtTokenRequestBody(std::string_view assertion);

}  // namespace kestrelsync::crm
