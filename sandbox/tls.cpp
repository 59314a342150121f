/*
 * Makes certificates and keys with OpenSSL and hands them around as PEM text, so callers never
 * hold an OpenSSL object. MakeCa comes first; its KeyPair is then passed to MakeLeaf, which parses
 * it back and signs with its key. Both build an unsigned certificate, add extensions and sign
 * last. The RSA functions stand apart: one makes a key, the other checks a signature against it.
 * Failed steps that go through Check surface as std::runtime_error.
 */
#include "sandbox/tls.hpp"

#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrelsync::sandbox {
namespace {

// One deleter with an overload per OpenSSL type, so the handles below are released even when Check
// throws halfway through.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate making failed: ") + what);
}

PKey NewKey() {
  PKey key(EVP_EC_gen("prime256v1"));
  Check(key != nullptr, "key");
  return key;
}

std::string ToPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  // OpenSSL's writers return 1 on success, hence the comparison with 1.
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "pem");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the bytes must be copied out before `bio` is freed
  // on return.
  return std::string(data, static_cast<size_t>(len));
}

std::string ToPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase arguments leave the key unencrypted, so it can be read back
  // without a prompt.
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "pem");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Cert FromPem(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string must outlive it; as a
  // parameter, it does.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "read certificate");
  return cert;
}

PKey KeyFromPem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "read key");
  return key;
}

// `value` uses OpenSSL's configuration syntax. Some values are computed from the context: "hash"
// from the subject's public key, "keyid" from the issuer's key identifier. The key must therefore
// be set before this is called.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // X509_add_ext stores a copy at the end of the list (-1), so `ext` still belongs to this
  // function and is freed next.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert NewCert(EVP_PKEY* key, const char* common_name, long not_before, long not_after) {
  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 127 bits: a first byte of 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Both times are offsets in seconds from now; -3600 makes the certificate valid since an hour
  // ago, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  // This is the certificate's own name object, not a copy: adding the entry edits the certificate,
  // and it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

}  // namespace

KeyPair MakeCa() {
  PKey key = NewKey();
  Cert cert = NewCert(key.get(), "kestrelsync throw-away CA", -3600, 86400L * 365);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names, dates and extensions. X509_sign
  // returns the signature's length, so success is a value above 0.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return {ToPem(cert.get()), ToPem(key.get())};
}

KeyPair MakeLeaf(const KeyPair& ca, const LeafOptions& options) {
  Cert ca_cert = FromPem(ca.cert_pem);
  PKey ca_key = KeyFromPem(ca.key_pem);
  PKey key = NewKey();
  const std::string cn = options.dns_names.empty() ? "server" : options.dns_names.front();
  Cert cert = NewCert(key.get(), cn.c_str(), options.not_before_seconds, options.not_after_seconds);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string san;
  for (const auto& dns : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : options.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  // Refers to the CA by the subject key identifier that MakeCa put into its certificate.
  AddExtension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid");
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign");
  return {ToPem(cert.get()), ToPem(key.get())};
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string MakeRsaKeyPem(int bits) {
  PKey key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  Check(key != nullptr, "rsa key");
  return ToPem(key.get());
}

bool VerifyRs256(const std::string& key_pem, std::string_view data, std::string_view signature) {
  // An unreadable key throws instead of returning false; false is kept for a failed check.
  PKey key = KeyFromPem(key_pem);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a match; 0 or a negative value means a mismatch or an error, so the result must
  // not be tested as a plain truth value.
  const int verified = EVP_DigestVerify(
      context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A failed check leaves entries in this thread's OpenSSL error queue, which a later TLS call on
  // the thread could take for its own.
  ERR_clear_error();
  return verified == 1;
}

}  // namespace kestrelsync::sandbox
