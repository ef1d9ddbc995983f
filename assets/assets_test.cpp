#include "assets/assets.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qorsa::assets {
namespace {

TEST(Assets, DaemonPairIsAMatchingEcCertificateForQorsad) {
  auto cert = Lookup(kDaemonCert);
  auto key = Lookup(kDaemonKey);
  ASSERT_TRUE(cert && key);

  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert->data(), int(cert->size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_NE(x, nullptr);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key->data(), int(key->size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                        EVP_PKEY_free);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(X509_check_private_key(x.get(), k.get()), 1);
  EXPECT_EQ(EVP_PKEY_base_id(k.get()), EVP_PKEY_EC);
  EXPECT_EQ(X509_check_host(x.get(), "qorsad", 6, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(x.get(), "localhost", 9, 0, nullptr), 1);
  EXPECT_TRUE(key->starts_with("-----BEGIN PRIVATE KEY-----"));
}

TEST(Assets, UnknownNameIsAnError) {
  auto r = Lookup("data/sec/none.crt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "asset data/sec/none.crt not found");
}

}  // namespace
}  // namespace qorsa::assets
