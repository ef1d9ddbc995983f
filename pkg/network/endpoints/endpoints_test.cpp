/*
 * Checks the built-in hosts, the token rule, the setting of values by key and the splitting of
 * addresses. Each test works on its own Endpoints value or on plain strings and leaves the
 * process-wide copy alone, so the order of the tests does not matter. An Error is true when
 * something failed, so EXPECT_FALSE around SetByKey means the value was accepted.
 */
#include "pkg/network/endpoints/endpoints.h"

#include <gtest/gtest.h>

namespace qorsa::endpoints {
namespace {
namespace endpoints_test {

TEST(Endpoints, BuiltInHostsAreUnderTheReservedDomain) {
  Endpoints e;
  for (const auto& h : ServiceHosts(e)) EXPECT_TRUE(h.ends_with(".qorsa.example")) << h;
  // These roles are not among those ServiceHosts reads, so they are parsed here one by one.
  for (const auto* site : {&e.UpdateRepository, &e.Website, &e.Docs})
    EXPECT_TRUE(ParseUrl(*site)->Host.ends_with(".qorsa.example")) << *site;
}

TEST(Endpoints, TokenOnlyOverHttpsToServiceHosts) {
  Endpoints e;
  ASSERT_FALSE(SetByKey(&e, "newer_rest", "https://127.0.0.1:8443"));
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"https://127.0.0.1:8443/files/v2/get_path", true},
      {"https://127.0.0.1:9999/other/port/same/host", true},
      {"HTTPS://LEGACY-API.QORSA.EXAMPLE/x", true},
      {"http://127.0.0.1:8443/files", false},          // plain http
      {"https://upload.elsewhere.test/u/1", false},    // handed-out address on a foreign host
      {"https://127.0.0.1.evil.test/", false},         // suffix trick
      {"https://evil.test/?h=127.0.0.1", false},       // host only in the query
      {"https://user@127.0.0.1/", false},              // credentials in the address
      {"ftp://127.0.0.1/", false},
      {"not a url", false},
  };
  // The upper-case address passes because scheme and host are lower-cased before the search, and
  // the suffix case fails because hosts must match whole.
  for (const auto& c : cases) EXPECT_EQ(MaySendToken(e, c.url), c.want) << c.url;
  // The documentation site is where people browse, not where the account's token goes.
  EXPECT_FALSE(MaySendToken(e, e.Docs + "/articles/1"));
}

TEST(Endpoints, SetByKeyChecksForm) {
  Endpoints e;
  EXPECT_FALSE(SetByKey(&e, "grpc", "127.0.0.1:4443"));
  EXPECT_EQ(e.Grpc, "127.0.0.1:4443");
  EXPECT_FALSE(SetByKey(&e, "legacy_rest", "https://h.test/"));
  EXPECT_EQ(e.LegacyRest, "https://h.test");  // no trailing "/"
  EXPECT_FALSE(SetByKey(&e, "push", "wss://p.test"));
  EXPECT_FALSE(SetByKey(&e, "ca_file", "/tmp/ca.pem"));
  // The colons inside the brackets belong to the host, and 443 is read as the port.
  EXPECT_FALSE(SetByKey(&e, "grpc", "[::1]:443"));
  EXPECT_FALSE(SetByKey(&e, "website", "https://www.example.org/"));
  EXPECT_EQ(e.Website, "https://www.example.org");
  EXPECT_FALSE(SetByKey(&e, "docs", "https://help.example.org"));
  EXPECT_EQ(e.Docs, "https://help.example.org");

  struct Bad {
    std::string key, value, want;
  } bad[] = {
      {"grpc", "127.0.0.1", "endpoints: grpc must be host:port, not \"127.0.0.1\""},
      {"grpc", "h:99999", "endpoints: grpc must be host:port, not \"h:99999\""},
      {"push", "https://p.test", "endpoints: push: scheme https is not allowed"},
      {"legacy_rest", "http://h.test",
       "endpoints: legacy_rest: scheme http is not allowed: the login token is sent there, so it must be https"},
      {"newer_rest", "api.test", "endpoints: newer_rest: not an absolute address: api.test"},
      {"newer_rest", "https://u:p@api.test", "endpoints: newer_rest: credentials are not allowed in a service address"},
      {"ca_file", "relative.pem", "endpoints: ca_file must be an absolute path"},
      {"nosuch", "https://x", "endpoints: unknown key nosuch"},
  };
  // The whole message is compared, so a change of wording in SetByKey or in the parser's errors
  // must be made here too.
  for (const auto& b : bad) EXPECT_EQ(SetByKey(&e, b.key, b.value).Message(), b.want) << b.key << " " << b.value;
}

// One address has every part at once: the scheme loses its capitals, the host its brackets, and
// the rest stays as written.
TEST(Endpoints, ParseUrlParts) {
  auto u = ParseUrl("HTTPS://[::1]:8443/a?b#c");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Host, "::1");
  EXPECT_EQ(u->Port, "8443");
  EXPECT_EQ(u->Rest, "/a?b#c");
  // Nothing follows the "://", so the host is empty and refused.
  EXPECT_FALSE(ParseUrl("https://"));
  // Port 0 has a valid form but lies below the accepted range of 1 to 65535.
  EXPECT_FALSE(ParseUrl("https://h:0/"));
}

}  // namespace endpoints_test
}  // namespace
}  // namespace qorsa::endpoints
