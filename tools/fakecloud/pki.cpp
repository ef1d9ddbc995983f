/*
 * Builds a small certificate chain in memory with OpenSSL and returns it as PEM text. Two fresh
 * keys are made, the CA certificate is completed and signed with its own key, and then the server
 * certificate takes the CA's subject as issuer and is signed with the CA key. Extensions go in
 * before signing, because the signature covers them. A failed key, extension or signature ends the
 * work with an error.
 */
#include "tools/fakecloud/pki.h"

#include <memory>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qorsa::fakecloud {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Writes the key unencrypted, as no cipher or passphrase is given. The text is copied out because
// data points into the BIO, which is freed on return.
std::string KeyPem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, size_t(n));
}

std::string CertPem(X509* c) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, size_t(n));
}

// The context lets OpenSSL derive values from the certificates: "hash" is computed from the
// subject's public key, so the key must be set beforehand. X509_add_ext stores a copy, so ext is
// still freed here.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

Cert NewCert(EVP_PKEY* key, const std::string& cn) {
  Cert c(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial a positive number within 16 bytes; with it set, DER
  // would add a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

}  // namespace

Result<Pki> MakePki(const std::string& commonName, const std::vector<std::string>& names) {
  Key caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!caKey || !key) return errors::Fail(errors::New("fakecloud: cannot make EC keys"));

  Cert ca = NewCert(caKey.get(), commonName + " CA");
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash"))
    return errors::Fail(errors::New("fakecloud: CA extensions"));
  if (!X509_sign(ca.get(), caKey.get(), EVP_sha256())) return errors::Fail(errors::New("fakecloud: CA signature"));

  Cert srv = NewCert(key.get(), commonName);
  X509_set_issuer_name(srv.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : names) {
    in6_addr a6{};
    in_addr a4{};
    bool ip = inet_pton(AF_INET, n.c_str(), &a4) == 1 || inet_pton(AF_INET6, n.c_str(), &a6) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + n;
  }
  if (!AddExt(srv.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      (!san.empty() && !AddExt(srv.get(), ca.get(), NID_subject_alt_name, san)))
    return errors::Fail(errors::New("fakecloud: server extensions"));
  if (!X509_sign(srv.get(), caKey.get(), EVP_sha256())) return errors::Fail(errors::New("fakecloud: server signature"));

  return Pki{CertPem(ca.get()), KeyPem(caKey.get()), CertPem(srv.get()), KeyPem(key.get())};
}

}  // namespace qorsa::fakecloud
