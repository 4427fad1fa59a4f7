/*
 * Makes a fresh P-256 key and a certificate signed with that same key, and returns both as PEM
 * text. Failed OpenSSL steps that go through check end the process.
 */
#include "support/fakewa/tlscert.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace fakewa {

namespace {

// Takes ownership of bio. The text is copied before the free because data points into the BIO's
// own buffer.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

TLSCert GenerateLocalhostCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr);
  X509* cert = X509_new();
  check(cert != nullptr);
  // The field counts from zero: 2 means X.509 v3, which the extension added below needs.
  check(X509_set_version(cert, 2) == 1);
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  check(X509_set_pubkey(cert, key) == 1);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The name is copied here, so the CN must already be in it.
  check(X509_set_issuer_name(cert, name) == 1);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  check(san != nullptr);
  check(X509_add_ext(cert, san, -1) == 1);
  X509_EXTENSION_free(san);
  // Signed last, as the signature covers everything set above.
  check(X509_sign(cert, key, EVP_sha256()) > 0);

  TLSCert out;
  BIO* cb = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(cb, cert) == 1);
  out.CertPEM = drain(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  out.KeyPEM = drain(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace fakewa
