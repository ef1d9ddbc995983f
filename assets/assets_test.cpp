#include "assets/assets.h"

#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "assets/table.h"
#include "pkg/encode/base64/base64.h"

namespace qorsa::assets {
namespace {
namespace assets_test {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, [](BIO* b) { BIO_free(b); }>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Crl = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

std::string Must(std::string_view name) {
  auto a = Asset(name);
  EXPECT_TRUE(a) << name << ": " << a.error().Message();
  return a ? *a : std::string();
}

Bio Mem(const std::string& s) { return Bio(BIO_new_mem_buf(s.data(), int(s.size()))); }
Cert ReadCert(std::string_view name) { return Cert(PEM_read_bio_X509(Mem(Must(name)).get(), nullptr, nullptr, nullptr)); }
Key ReadKey(std::string_view name) {
  return Key(PEM_read_bio_PrivateKey(Mem(Must(name)).get(), nullptr, nullptr, nullptr));
}

// Whole days between the certificate's start and end.
int ValidDays(X509* x) {
  int days = 0, secs = 0;
  EXPECT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(secs, 0);
  return days;
}

std::string Name(X509_NAME* n) {
  char buf[256];
  return X509_NAME_get_text_by_NID(n, NID_commonName, buf, sizeof buf) > 0 ? buf : "";
}

std::vector<std::string> DnsNames(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       ASN1_STRING_length(g->d.dNSName));
    } else {
      out.emplace_back("(not a DNS name)");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool IsP256(EVP_PKEY* k) {
  char curve[64] = {};
  return EVP_PKEY_base_id(k) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, nullptr) == 1 &&
         std::string(curve) == "prime256v1";
}

constexpr std::string_view kAll[] = {
    "data/alwaysignore_darwin",     "data/alwaysignore_freebsd", "data/alwaysignore_linux",
    "data/alwaysignore_windows",    "data/ckey",                 "data/ignore",
    "data/key",                     "data/key.pub",              "data/loggedin.html",
    "data/loginerror.html",         "data/osx_screenshot_names", "data/osx_screenshot_names_mojave",
    "data/pk.wat",                  "data/sec/certificates_expires", "data/sec/qorsacloud.crl",
    "data/sec/qorsacloud.crt",      "data/sec/qorsacloud.key",   "data/sec/qorsad.crt",
    "data/sec/qorsad.csr",          "data/sec/qorsad.key",
};

TEST(Asset, EveryNameIsStoredCompressedAndReads) {
  for (std::string_view name : kAll) {
    const detail::Entry* e = nullptr;
    for (std::size_t i = 0; i < detail::kEntryCount; ++i) {
      if (detail::kEntries[i].name == name) e = &detail::kEntries[i];
    }
    ASSERT_NE(e, nullptr) << name;
    ASSERT_GE(e->size, 2u) << name;
    EXPECT_TRUE(e->data[0] == 0x1f && e->data[1] == 0x8b) << name << " is not stored as gzip";
    EXPECT_FALSE(Must(name).empty()) << name;
  }
}

TEST(Asset, NamesAndCopies) {
  std::string slash = Must("data/sec/qorsad.crt");
  ASSERT_TRUE(slash.starts_with("-----BEGIN CERTIFICATE-----"));
  for (const char* other : {"data\\sec\\qorsad.crt", "data\\sec/qorsad.crt"}) {
    auto a = Asset(other);
    ASSERT_TRUE(a) << other;
    EXPECT_EQ(*a, slash) << other;
  }
  for (const char* missing : {"data/sec", "sec/qorsad.crt", "qorsad.crt", "", "data/sec/qorsad.crt/", "/data/key",
                              "data\\nosuch"}) {
    auto a = Asset(missing);
    ASSERT_FALSE(a) << missing;
    EXPECT_EQ(a.error().Message(), std::string("Asset ") + missing + " not found");
  }
  auto a = Asset(kDaemonKey), b = Asset(kDaemonKey);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->data(), b->data());
  a->assign("changed");
  EXPECT_EQ(*Asset(kDaemonKey), *b);
}

TEST(Asset, DamagedStoredBytes) {
  static const unsigned char kNotGzip[] = "plain text";
  static const unsigned char kTruncated[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x4b};
  const detail::Entry table[] = {{"data/plain", kNotGzip, sizeof kNotGzip - 1}, {"data/cut", kTruncated, sizeof kTruncated}};
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"data/plain", "Asset data/plain can't read by error: read \"data/plain\": gzip: invalid header"},
      {"data\\cut", "Asset data\\cut can't read by error: read \"data/cut\": unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = detail::AssetFrom(table, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(Asset, DaemonCertificate) {
  Cert x = ReadCert(kDaemonCert);
  Key k = ReadKey(kDaemonKey);
  ASSERT_TRUE(x && k);
  EXPECT_EQ(X509_check_private_key(x.get(), k.get()), 1);
  EXPECT_TRUE(IsP256(k.get()));
  EXPECT_TRUE(Must(kDaemonKey).starts_with("-----BEGIN PRIVATE KEY-----"));  // PKCS #8
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1) << "self-signed";
  EXPECT_EQ(X509_check_ca(x.get()), 1);
  EXPECT_TRUE(X509_get_extended_key_usage(x.get()) & XKU_SSL_SERVER);
  EXPECT_FALSE(X509_get_extended_key_usage(x.get()) & XKU_SSL_CLIENT);
  EXPECT_EQ(DnsNames(x.get()), std::vector<std::string>{"qorsad"});
  EXPECT_EQ(X509_check_host(x.get(), "qorsad", 6, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(x.get(), "localhost", 9, 0, nullptr), 1);
  int days = ValidDays(x.get());
  EXPECT_TRUE(days == 1826 || days == 1827) << days << " days is not five years";
}

TEST(Asset, DaemonCertificateRequest) {
  Req r(PEM_read_bio_X509_REQ(Mem(Must("data/sec/qorsad.csr")).get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(r);
  EVP_PKEY* k = X509_REQ_get0_pubkey(r.get());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(EVP_PKEY_base_id(k), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(k), 2048);
  EXPECT_EQ(X509_REQ_verify(r.get(), k), 1);
  EXPECT_EQ(Name(X509_REQ_get_subject_name(r.get())), "qorsad");
  bool san = false;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(r.get());
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
    san = sk_GENERAL_NAME_num(names) == 1 && sk_GENERAL_NAME_value(names, 0)->type == GEN_DNS &&
          ASN1_STRING_length(sk_GENERAL_NAME_value(names, 0)->d.dNSName) == 6;
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EXPECT_TRUE(san);
}

TEST(Asset, ServiceCertificateRevocationListAndExpiry) {
  Cert x = ReadCert("data/sec/qorsacloud.crt");
  Key k = ReadKey("data/sec/qorsacloud.key");
  ASSERT_TRUE(x && k);
  EXPECT_EQ(X509_check_private_key(x.get(), k.get()), 1);
  EXPECT_TRUE(IsP256(k.get()));
  EXPECT_TRUE(Must("data/sec/qorsacloud.key").starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);
  EXPECT_EQ(X509_get_key_usage(x.get()), std::uint32_t(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()) & (XKU_SSL_SERVER | XKU_SSL_CLIENT), XKU_SSL_SERVER | XKU_SSL_CLIENT);
  int days = ValidDays(x.get());
  EXPECT_TRUE(days == 730 || days == 731) << days << " days is not two years";

  // The expiry stamp is the certificate's end, in RFC 3339 UTC.
  std::tm end{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &end), 1);
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &end);
  EXPECT_EQ(Must("data/sec/certificates_expires"), want);

  Crl crl(PEM_read_bio_X509_CRL(Mem(Must("data/sec/qorsacloud.crl")).get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(crl);
  EXPECT_EQ(X509_CRL_verify(crl.get(), X509_get0_pubkey(x.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(x.get())), 0);
  EXPECT_LE(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(crl.get())), 0);  // -1: no list at all
}

// Reads one length-prefixed field of an OpenSSH key blob.
std::string SshField(std::string_view& blob) {
  if (blob.size() < 4) return {};
  std::size_t n = (std::size_t(std::uint8_t(blob[0])) << 24) | (std::size_t(std::uint8_t(blob[1])) << 16) |
                  (std::size_t(std::uint8_t(blob[2])) << 8) | std::size_t(std::uint8_t(blob[3]));
  if (blob.size() < 4 + n) return {};
  std::string out(blob.substr(4, n));
  blob.remove_prefix(4 + n);
  return out;
}

TEST(Asset, TokenStoreKeyMaterial) {
  std::string pem = Must("data/key");
  ASSERT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----"));  // PKCS #1
  Key k = ReadKey("data/key");
  ASSERT_TRUE(k);
  EXPECT_EQ(EVP_PKEY_base_id(k.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 4096);

  // The stored key opens with RSA-OAEP over MD5 and an empty label to an AES key.
  std::string sealed = Must("data/pk.wat");
  ASSERT_EQ(sealed.size(), 512u);
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_md5()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_md5()), 1);
  unsigned char plain[512];
  std::size_t n = sizeof plain;
  ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain, &n, reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size()),
            1);
  EXPECT_TRUE(n == 16 || n == 24 || n == 32) << n;

  // The public key is the same key, one OpenSSH line.
  std::string pub = Must("data/key.pub");
  ASSERT_TRUE(pub.ends_with("\n"));
  ASSERT_EQ(pub.find('\n'), pub.size() - 1);
  auto first = pub.find(' '), second = pub.find(' ', first + 1);
  ASSERT_NE(second, std::string::npos) << "key type, key and comment";
  EXPECT_EQ(pub.substr(0, first), "ssh-rsa");
  auto blob = base64::Decode(pub.substr(first + 1, second - first - 1));
  ASSERT_TRUE(blob);
  std::string_view rest = *blob;
  EXPECT_EQ(SshField(rest), "ssh-rsa");
  std::string e = SshField(rest), nbytes = SshField(rest);
  EXPECT_TRUE(rest.empty());
  BIGNUM *kn = nullptr, *ke = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_N, &kn), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_E, &ke), 1);
  BIGNUM* pn = BN_bin2bn(reinterpret_cast<const unsigned char*>(nbytes.data()), int(nbytes.size()), nullptr);
  BIGNUM* pe = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), int(e.size()), nullptr);
  EXPECT_EQ(BN_cmp(kn, pn), 0);
  EXPECT_EQ(BN_cmp(ke, pe), 0);
  BN_free(kn), BN_free(ke), BN_free(pn), BN_free(pe);
}

TEST(Asset, TextAssets) {
  std::string ckey = Must("data/ckey");
  EXPECT_EQ(ckey.size(), 31u);
  EXPECT_EQ(std::count(ckey.begin(), ckey.end(), '-'), 1);
  EXPECT_TRUE(std::all_of(ckey.begin(), ckey.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  })) << ckey;

  std::string ok = Must("data/loggedin.html");
  EXPECT_NE(ok.find("<title>Logged in to {{.Brand}}</title>"), std::string::npos);
  EXPECT_NE(ok.find("{{IncludeLogoLight}}"), std::string::npos);
  EXPECT_NE(ok.find("{{IncludeLogoDark}}"), std::string::npos);
  std::string failed = Must("data/loginerror.html");
  EXPECT_NE(failed.find("login failure"), std::string::npos);
  EXPECT_NE(failed.find("Error logging in ({{.Error}}) sorry"), std::string::npos);

  EXPECT_EQ(Must("data/alwaysignore_linux"), Must("data/alwaysignore_freebsd"));
  for (const char* dir : {"/proc", "/sys", "/boot", "/tmp", "/dev", "/run"}) {
    EXPECT_NE(Must("data/alwaysignore_linux").find(std::string("\n") + dir + "\n"), std::string::npos) << dir;
  }
  EXPECT_NE(Must("data/alwaysignore_darwin").find("\n.DS_Store\n"), std::string::npos);
  EXPECT_NE(Must("data/alwaysignore_windows").find("\nThumbs.db\n"), std::string::npos);

  for (const char* name : {"data/osx_screenshot_names", "data/osx_screenshot_names_mojave"}) {
    auto j = nlohmann::json::parse(Must(name), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << name;
    ASSERT_TRUE(j["Parsers"].is_array() && !j["Parsers"].empty()) << name;
    for (const auto& p : j["Parsers"]) {
      for (const char* key : {"Language", "ScreenShotFormat", "ScreenShotName", "DateFormat"}) {
        EXPECT_TRUE(p.contains(key) && p[key].is_string()) << name << " " << key;
      }
    }
  }
}

}  // namespace assets_test
}  // namespace
}  // namespace qorsa::assets
