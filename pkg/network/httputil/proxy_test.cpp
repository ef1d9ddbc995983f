#include <cstdlib>

#include <gtest/gtest.h>

#include "pkg/log/capturedlog.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/proto/settings/settings.pb.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::httputil {
namespace {
namespace proxy_test {

settings::ProxySettings Settings(std::string host, int64_t port, std::string user = "", std::string pass = "") {
  settings::ProxySettings s;
  s.set_host(host);
  s.set_port(port);
  s.set_username(user);
  s.set_password(pass);
  return s;
}

TEST(ProxyUrl, UserPartAndEscaping) {
  struct Case {
    settings::ProxySettings s;
    std::string want;
  } cases[] = {
      {Settings("p.test", 3128), "https://p.test:3128"},
      {Settings("p.test", 3128, "bob"), "https://bob@p.test:3128"},
      {Settings("p.test", 3128, "bob", "pw"), "https://bob:pw@p.test:3128"},
      {Settings("p.test", 3128, "b@b", "p:w@x/%"), "https://b%40b:p%3Aw%40x%2F%25@p.test:3128"},
      {Settings("::1", 8080, "u", "p"), "https://u:p@[::1]:8080"},
  };
  for (const auto& c : cases) {
    auto u = ProxyUrl(c.s);
    ASSERT_TRUE(u) << c.want;
    EXPECT_EQ(*u, c.want);
    auto p = ParseProxyUrl(*u);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->User.value_or(""), c.s.username());
    EXPECT_EQ(p->Password.value_or(""), c.s.password());
    EXPECT_EQ(p->Redacted().find('@'), std::string::npos);
  }
  EXPECT_FALSE(ProxyUrl(Settings("", 3128)));
  EXPECT_FALSE(ProxyUrl(Settings("bad host", 3128)));
  EXPECT_FALSE(ProxyUrl(Settings("p.test", 0)));
}

TEST(ProxyUrl, ParseErrorsNeverRepeatTheCredentials) {
  for (const char* bad : {"https://user:sekrit@", "https://user:sekrit@host", "ftp://user:sekrit@h:1",
                          "https://user:sek%zzrit@h:1"}) {
    auto p = ParseProxyUrl(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Message().find("sekrit"), std::string::npos) << p.error().Message();
  }
}

class ProxyChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
  }
  void TearDown() override {
    SetUp();
    (void)SetManualProxy(nullptr);
    SetUseSystemProxy(false);
  }
};

TEST_F(ProxyChoice, ManualWinsThenEnvironmentThenNone) {
  setenv("HTTPS_PROXY", "http://env.test:1", 1);
  setenv("http_proxy", "http://plain.test:2", 1);
  setenv("NO_PROXY", "skip.test,.inner.test", 1);
  EXPECT_FALSE(ProxyFor("https://api.test/x"));  // system proxy off
  SetUseSystemProxy(true);
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://api.test/x", "env.test"},
      {"http://api.test/x", "plain.test"},
      {"https://skip.test/x", ""},
      {"https://a.skip.test/x", ""},
      {"https://b.inner.test/x", ""},
      {"https://127.0.0.1:8443/x", ""},
      {"https://[::1]:8443/x", ""},
      {"https://localhost/x", ""},
  };
  for (const auto& c : cases) {
    auto p = ProxyFor(c.url);
    EXPECT_EQ(p ? p->Host : "", c.want) << c.url;
  }
  auto s = Settings("manual.test", 9);
  ASSERT_FALSE(SetManualProxy(&s));
  EXPECT_EQ(ProxyFor("https://api.test/x")->Host, "manual.test");
  EXPECT_EQ(ProxyFor("https://127.0.0.1/x")->Host, "manual.test");  // a manual proxy takes everything

  auto bad = Settings("", 0);
  EXPECT_TRUE(SetManualProxy(&bad));
  EXPECT_EQ(ManualProxy()->Host, "manual.test");  // the previous one stays
  EXPECT_FALSE(SetManualProxy(nullptr));
  EXPECT_EQ(ProxyFor("https://api.test/x")->Host, "env.test");
}

class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    cloud_->Route("GET", "/echo", [](const fakecloud::RestRequest&, fakecloud::RestResponse& w) { w.Body = "ok"; });
    auto p = fakecloud::ConnectProxy::Start(cloud_->pki(), "us@r", "p:ss@word");
    ASSERT_TRUE(p) << p.error().Message();
    proxy_ = std::move(*p);
  }
  void TearDown() override {
    (void)SetManualProxy(nullptr);
    SetExtraRootsPem("");
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<fakecloud::ConnectProxy> proxy_;
};

TEST_F(ThroughProxy, BasicAuthWithAtAndColonInThePassword) {
  auto s = Settings("127.0.0.1", proxy_->Port(), "us@r", "p:ss@word");
  ASSERT_FALSE(SetManualProxy(&s));
  auto cli = NewHttpClient();
  Request r{.Url = cloud_->RestBase() + "/echo"};
  auto res = Do(*cli, r);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Body, "ok");
  EXPECT_EQ(proxy_->Tunnels(), 1);
}

TEST_F(ThroughProxy, WrongPasswordFailsWith407AndNoSecretInTheText) {
  auto s = Settings("127.0.0.1", proxy_->Port(), "us@r", "wrong-sekrit");
  log::CapturedLog logged;
  auto cli = TestProxyClient(s);
  ASSERT_TRUE(cli);
  Request r{.Url = cloud_->RestBase() + "/echo"};
  auto res = Do(**cli, r);
  ASSERT_FALSE(res);
  std::string text = res.error().Message();
  EXPECT_NE(text.find("proxy server 127.0.0.1:" + std::to_string(proxy_->Port()) +
                      " returned 407 Proxy Authentication Required"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("sekrit"), std::string::npos);
  EXPECT_EQ(logged.lines().find("sekrit"), std::string::npos);
  EXPECT_TRUE(cloud_->log().Of("rest").empty());
}

TEST_F(ThroughProxy, ForwarderCarriesBytesAndReports407) {
  auto p = ParseProxyUrl("https://us%40r:p%3Ass%40word@127.0.0.1:" + std::to_string(proxy_->Port()));
  ASSERT_TRUE(p);
  std::string target = cloud_->RestBase().substr(8);
  std::optional<ProxyAddress> via = *p;
  auto f = NewTunnelForwarder([&] { return via; }, target);
  ASSERT_TRUE(f) << f.error().Message();
  // Through the forwarder the service's own TLS still names the service.
  auto cli = NewHttpClient();
  Request r{.Url = "https://" + (*f)->Address() + "/echo"};
  auto res = Do(*cli, r);
  // The fake's certificate covers 127.0.0.1, which the forwarder also listens on.
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Body, "ok");
  EXPECT_FALSE((*f)->LastError());

  proxy_->ForceStatus(407);
  auto cli2 = NewHttpClient();
  Request r2{.Url = "https://" + (*f)->Address() + "/echo"};
  EXPECT_FALSE(Do(*cli2, r2));
  EXPECT_EQ((*f)->LastError().Message(), "proxy server 127.0.0.1:" + std::to_string(proxy_->Port()) +
                                              " returned 407 Proxy Authentication Required");

  // Without a proxy the next connection goes straight to the target.
  via.reset();
  auto cli3 = NewHttpClient();
  Request r3{.Url = "https://" + (*f)->Address() + "/echo"};
  auto direct = Do(*cli3, r3);
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(proxy_->Tunnels(), 1);
}

// Starting a forwarder reads no roots: a login that makes one for a direct connection does not
// wait for the system's bundle to be parsed. The first tunnel through a TLS proxy takes the
// roots trusted by then.
TEST_F(ThroughProxy, TheForwarderTakesItsRootsAtTheFirstTlsTunnel) {
  const std::string ca = ExtraRootsPem();
  ASSERT_FALSE(ca.empty());
  SetExtraRootsPem("");
  auto p = ParseProxyUrl("https://us%40r:p%3Ass%40word@127.0.0.1:" + std::to_string(proxy_->Port()));
  ASSERT_TRUE(p);
  std::optional<ProxyAddress> via;
  auto f = NewTunnelForwarder([&] { return via; }, cloud_->RestBase().substr(8));
  ASSERT_TRUE(f) << f.error().Message();
  SetExtraRootsPem(ca);
  Request r{.Url = "https://" + (*f)->Address() + "/echo"};
  auto direct = Do(*NewHttpClient(), r);
  ASSERT_TRUE(direct) << direct.error().Message();

  via = *p;
  Request r2{.Url = "https://" + (*f)->Address() + "/echo"};
  auto tunnelled = Do(*NewHttpClient(), r2);
  ASSERT_TRUE(tunnelled) << tunnelled.error().Message() << "\n" << (*f)->LastError().Message();
  EXPECT_EQ(tunnelled->Body, "ok");
  EXPECT_EQ(proxy_->Tunnels(), 1);
}

}  // namespace proxy_test
}  // namespace
}  // namespace qorsa::httputil
