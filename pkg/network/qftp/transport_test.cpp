/*
 * Drives the transport against a local fake cloud and checks what the server received, rather than
 * what the client meant to send. The fixture starts the server, logs in with a fixed token and
 * builds the clients; each test then sends through Get or Do and reads the fake's call log. The
 * tests after it need no server: they check the user agent text, the channel names and the
 * building of addresses directly.
 */
#include "pkg/network/qftp/transport.h"

#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "pkg/encode/base64/base64.h"
#include "pkg/log/capturedlog.h"
#include "pkg/network/qftp/apihost.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/testauth_test.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::qftp {
namespace {
namespace transport_test {

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper; the macro makes SetUp stop too,
    // before cloud_ is used.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    cloud_->Route("GET", "/files/v2/get_path", [](const fakecloud::RestRequest&, fakecloud::RestResponse& w) {
      w.Body = "{}";
    });
    auth_ = std::make_shared<TestAuth>("tok-1");
    api_ = NewClients(auth_, cloud_->Endpoints(), concurrent::RealClock(), identity_);
  }
  // Clears the extra root certificates, so that none carry over into the next test.
  void TearDown() override { httputil::SetExtraRootsPem(""); }

  // Sets neither a context nor an idle limit, so these requests run under the default limit of Do.
  Result<httputil::Response> Get(const std::string& url) {
    httputil::Request r{.Url = url};
    return api_.connection->transport()->Do(r);
  }

  // Declared before api_, so the clients are destroyed first and the server outlives them.
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<TestAuth> auth_;
  std::shared_ptr<Identity> identity_ = TestIdentity();
  Clients api_;
};

// Two requests go out with a device name and a third after it is cleared, which shows that the
// name is read per request. The third path has no leading slash and must still reach the same
// route.
TEST_F(TransportTest, EveryRequestCarriesTheClientHeaders) {
  identity_->SetDeviceName("Kari's bøx");
  ApiHost host(api_.connection->Endpoints().NewerRest);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Get(host.CreateUrl("/files/v2/get_path")));
  identity_->SetDeviceName("");
  ASSERT_TRUE(Get(host.CreateUrl("files/v2/get_path")));

  auto calls = cloud_->log().Of("rest");
  ASSERT_EQ(calls.size(), 3u);
  std::set<std::string> xids;
  for (const auto& c : calls) {
    EXPECT_EQ(c.Header("user-agent"), identity_->UserAgent());
    EXPECT_EQ(c.Header("x-qftp-version"), "2.4");
    EXPECT_EQ(c.Header("x-client-api-version"), "512650.518366");
    EXPECT_EQ(c.Header("authorization"), "Bearer tok-1");
    EXPECT_EQ(c.Header("x-id").size(), 16u);
    // The lookup above would not notice a repeated header, so the count is checked as well.
    EXPECT_EQ(c.Headers.count("x-id"), 1u);
    xids.insert(c.Header("x-id"));
  }
  // Three distinct values from three requests: the identifier is made anew for each.
  EXPECT_EQ(xids.size(), 3u);
  EXPECT_EQ(calls[0].Header("x-qfs-devicename-base64"), base64::Encode("Kari's bøx"));
  EXPECT_EQ(calls[2].Headers.count("x-qfs-devicename-base64"), 0u);
  // Anchored at both ends, with the bracket closing right after the fourth field, so a customer
  // part would not match; none is set here.
  std::regex form(R"(^Qorsacloud/[^ ]+ \(cli; [^;]+ [^;]+; amd64; [A-Za-z]+\)$)");
  EXPECT_TRUE(std::regex_match(identity_->UserAgent(), form)) << identity_->UserAgent();
}

TEST_F(TransportTest, HundredSequentialRequestsUseAtMostTwoConnections) {
  ApiHost host(api_.connection->Endpoints().NewerRest);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Get(host.CreateUrl("/files/v2/get_path")));
  EXPECT_EQ(cloud_->log().Of("rest").size(), 100u);
  // The server counts the connections, so this fails if the client opens a new one per request
  // instead of reusing them.
  EXPECT_LE(cloud_->log().Connections("rest"), 2u);
}

TEST_F(TransportTest, TokenOnlyOverHttpsToServiceHosts) {
  // The fake's certificate also names localhost: the same server under a host that is not a
  // configured endpoint, as a handed-out upload address on a foreign host would be.
  std::string port = cloud_->RestBase().substr(cloud_->RestBase().rfind(':') + 1);
  // Must succeed: withholding the token is not an error, the request just goes without it.
  ASSERT_TRUE(Get("https://localhost:" + port + "/files/v2/get_path"));
  ASSERT_TRUE(Get(cloud_->RestBase() + "/files/v2/get_path"));
  auto calls = cloud_->log().Of("rest");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Headers.count("authorization"), 0u);
  EXPECT_EQ(calls[1].Header("authorization"), "Bearer tok-1");

  // Plain http to the service's own host gets no token either, even if the caller set one.
  httplib::Server plain;
  // Starts as "unset" so that the empty string expected at the end proves that the handler ran and
  // found no header.
  std::string seen = "unset";
  plain.Get("/x", [&](const httplib::Request& r, httplib::Response& w) {
    seen = r.get_header_value("Authorization");
    w.set_content("ok", "text/plain");
  });
  // The port is bound before the thread starts, so the request below has a listening address
  // whichever thread is faster.
  int p = plain.bind_to_any_port("127.0.0.1");
  std::thread t([&] { plain.listen_after_bind(); });
  httputil::Request r{.Url = "http://127.0.0.1:" + std::to_string(p) + "/x"};
  r.Header.Set("Authorization", "Bearer tok-1");
  auto res = api_.connection->transport()->Do(r);
  // Stopped and joined before any assertion, because returning with a joinable thread would end
  // the process. The join also makes it sound to read what the handler wrote.
  plain.stop();
  t.join();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(seen, "");
}

// TestAuth refuses an empty token, and Send returns that error before the call is made. The empty
// log shows that nothing reached the server.
TEST_F(TransportTest, AuthorizationFailureSendsNothing) {
  auth_->Set("");
  auto res = Get(cloud_->RestBase() + "/files/v2/get_path");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "not logged in");
  EXPECT_TRUE(cloud_->log().Of("rest").empty());
}

// Puts the token where it could leak: in the query of a request that succeeds, and in the path of
// one that fails, whose error may quote the address.
TEST_F(TransportTest, TraceNeverShowsTheToken) {
  auth_->Set("sekrit-token");
  api_.connection->SetTrace(true);
  log::CapturedLog logged;
  ASSERT_TRUE(Get(cloud_->RestBase() + "/files/v2/get_path?t=sekrit-token"));
  auto failed = Get("https://127.0.0.1:1/sekrit-token/x@y");
  ASSERT_FALSE(failed);
  std::string text = logged.lines();
  EXPECT_NE(text.find("Listing headers for"), std::string::npos) << text;
  // The path /sekrit-token/x@y is still reported for its '@', with the token replaced.
  EXPECT_NE(text.find("WARNING: email in url: /***/x@y"), std::string::npos) << text;
  EXPECT_EQ(text.find("sekrit-token"), std::string::npos) << text;
  // The header is left out of the listing by name, not merely shown with its value redacted.
  EXPECT_EQ(text.find("Authorization"), std::string::npos) << text;
  EXPECT_EQ(failed.error().Message().find("sekrit-token"), std::string::npos) << failed.error().Message();
}

TEST(UserAgent, CustomerBrandGroupFoldedToAscii) {
  Identity id("1.2.3", false);
  std::string base = id.UserAgent();
  // The expectations below cut this last bracket off and append the customer part in its place.
  ASSERT_TRUE(base.ends_with(")"));
  net::qorsa::openapi::customer::v2::Customer c;
  // Folding turns ø into o, Æ into AE, å into a and Ö into O, and drops the line break, which must
  // not end up in a header: the result is "Bo AEaO".
  c.mutable_branding_info()->set_customer_group_name("Bø Æ\nåÖ");
  id.SetCustomer(&c);
  EXPECT_EQ(id.UserAgent(), base.substr(0, base.size() - 1) + "; Bo AEaO)");
  // A customer without a group name still adds its field, left empty.
  net::qorsa::openapi::customer::v2::Customer none;
  id.SetCustomer(&none);
  EXPECT_EQ(id.UserAgent(), base.substr(0, base.size() - 1) + "; )");
  // Null after a customer gives the empty field too, not the agent from before the first call.
  id.SetCustomer(nullptr);
  EXPECT_EQ(id.UserAgent(), base.substr(0, base.size() - 1) + "; )");
}

// The service run sets the cached customer before any request: the agent it builds then must
// already name the running version and edition, not a placeholder.
TEST(UserAgent, NamesTheVersionAndEditionFromTheFirstUse) {
  net::qorsa::openapi::customer::v2::Customer c;
  c.mutable_branding_info()->set_customer_group_name("Bø");
  // All four combinations run, since the agent must be right whether or not a customer was set
  // before its first use.
  for (bool desktop : {false, true}) {
    for (bool customerFirst : {false, true}) {
      Identity id("7.8.9", desktop);
      if (customerFirst) id.SetCustomer(&c);
      std::string ua = id.UserAgent();
      EXPECT_TRUE(ua.starts_with(std::string("Qorsacloud/7.8.9 (") + (desktop ? "desktop; " : "cli; "))) << ua;
      EXPECT_EQ(ua.find("0.0.2"), std::string::npos) << ua;
      if (desktop) {
        EXPECT_NE(ua.find("; amd64; developer"), std::string::npos) << ua;
      }
      // Checks both ways: without a customer the ending must be absent.
      EXPECT_EQ(ua.ends_with("; Bo)"), customerFirst) << ua;
    }
  }
}

// Both the path ending and the host name can decide the channel, and an unfamiliar host gives
// "UnknownChannel". The default endpoints must count as stable.
TEST(UserAgent, ChannelFromTheUpdateRepository) {
  EXPECT_EQ(Channel("https://download.qorsa.example/archives"), "stable");
  EXPECT_EQ(Channel("https://download.qorsa.example/archives-unstable"), "unstable");
  EXPECT_EQ(Channel("https://download-testing.qorsa.example/archives"), "testing");
  EXPECT_EQ(Channel("https://elsewhere.test/archives"), "UnknownChannel");
  EXPECT_EQ(Channel(endpoints::Endpoints().UpdateRepository), "stable");
}

// Base and path are joined with one slash whether or not the path brings its own, and further
// slashes are kept. Escaping differs by place: a space is %20 in the path but + in the query, and
// a slash stays in the path but becomes %2F in a query value.
TEST(ApiHost, CreateUrlAndEscaping) {
  ApiHost h("https://api.test/base");
  struct Case {
    std::string path;
    std::vector<QueryItem> query;
    std::string want;
  } cases[] = {
      {"/files/v2/get_path", {}, "https://api.test/base/files/v2/get_path"},
      {"a+b c", {}, "https://api.test/base/a%2bb%20c"},
      {"//x//", {}, "https://api.test/base//x//"},
      {"sync/ø?#%", {}, "https://api.test/base/sync/%C3%B8%3F%23%25"},
      {"p", {{"path", "/sync/a b"}, {"k&", "v=1+"}}, "https://api.test/base/p?path=%2Fsync%2Fa+b&k%26=v%3D1%2B"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.CreateUrl(c.path, c.query), c.want);
  EXPECT_EQ(EscapeUrl("a:b@c/d;e"), "a:b@c/d;e");
  // No body given must stay no body, not turn into an empty one.
  auto r = h.PostRequest("x", {}, std::nullopt);
  EXPECT_EQ(r.Method, "POST");
  EXPECT_FALSE(r.Body);
}

}  // namespace transport_test
}  // namespace
}  // namespace qorsa::qftp
