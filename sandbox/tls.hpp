// A throw-away certificate authority and the server certificates it signs,
// made in memory at start (tests, the demo and the benchmarks trust it through
// SSL_CERT_FILE).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrelsync::sandbox {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

/// A new self-signed CA ("kestrelsync throw-away CA").
KeyPair MakeCa();

struct LeafOptions {
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1"};
  long not_before_seconds = -3600;       // relative to now
  long not_after_seconds = 86400L * 30;  // relative to now
};

/// A server certificate for the names and addresses given, signed by `ca`.
KeyPair MakeLeaf(const KeyPair& ca, const LeafOptions& options = {});

/// Writes text to a file; false on failure.
/// A new RSA private key, PEM (PKCS#8), for signing JWT assertions.
std::string MakeRsaKeyPem(int bits = 2048);

/// True when `signature` is the RS256 signature of `data` by the key whose
/// private half `key_pem` holds (checked with its public half).
bool VerifyRs256(const std::string& key_pem, std::string_view data, std::string_view signature);

bool WriteFile(const std::string& path, const std::string& text);

}  // namespace kestrelsync::sandbox
