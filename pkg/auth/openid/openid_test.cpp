#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/testsupport/eventually.h"

#include "pkg/auth/openid/errors.h"
#include "pkg/auth/openid/loop.h"
#include "pkg/auth/openid/page.h"
#include "pkg/auth/openid/requests.h"
#include "pkg/auth/openid/setup.h"
#include "pkg/auth/openid/testing.h"
#include "pkg/auth/openid/transfer.h"
#include "pkg/log/capturedlog.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::openid {
namespace {
namespace openid_test {

using ::testing::HasSubstr;

using testsupport::Eventually;

// A description in the body wins over the status, keeps its letter case and gets the xid added:
// 500 with "STALE Token" gives "STALE Token xid:X1". Texts are compared whole, spelling included.
TEST(Errors, IdentityProviderAnswers) {
  log::CapturedLog logged;
  struct Case {
    int status;
    std::string body, text;
  } cases[] = {
      {500, R"({"error":"invalid_grant","error_description":"STALE Token"})", "STALE Token xid:X1"},
      {400, "", "Could not marshal responsedata len: 0 for responsecode: 400 xid:X1: unexpected end of JSON input"},
      {401, "{}", "xid: X1: server did not recognize the provided credentials"},
      {503, "{}", "503: Maintanence is active"},
  };
  for (const auto& c : cases) EXPECT_EQ(CreateError(c.status, c.body, "X1").Message(), c.text) << c.status;
  EXPECT_TRUE(logged.Has("could not unmarshall error response: "));
  EXPECT_TRUE(CreateError(503, "", "x").SameAs(ErrMaintenance()));
}

// Phrases match without regard to letter case, and the reason is the phrase alone in title case,
// so the "x: " prefix drops out. A phrase in the error member does not count when the description
// says something else, as the second case shows. ErrUserLoggedOut counts as a logout by itself but
// not once wrapped.
TEST(Errors, LoggedOutPhrases) {
  struct Case {
    Error err;
    bool out;
    std::string reason;
  } cases[] = {
      {CreateError(500, R"({"error":"x","error_description":"stale token"})", "1"), true, "Stale Token"},
      {CreateError(400, R"({"error":"stale token","error_description":"other"})", "1"), false, ""},
      {errors::New("x: Session DOESN'T have required client"), true, "Session Doesn'T Have Required Client"},
      {errors::Wrap(CreateError(400, R"({"error_description":"Offline user session not found"})", "1"), "token"),
       true, "Offline User Session Not Found"},
      {ErrUserLoggedOut(), true, "Token invalidated"},
      {errors::Wrap(ErrUserLoggedOut(), "w"), false, ""},
      {ErrMaintenance(), false, ""},
      {errors::Wrap(ErrCredentialsNotRecognized(), "xid: 1"), false, ""},
      {Error(), false, ""},
  };
  for (const auto& c : cases) {
    auto r = ErrorIsLoggedout(c.err);
    EXPECT_EQ(r.LoggedOut, c.out) << c.err.Message();
    EXPECT_EQ(r.Reason, c.reason) << c.err.Message();
  }
}

TEST(Records, SessionDocumentRoundTripAndItsChecks) {
  Context c(std::make_shared<const WellKnownConfiguration>());
  EXPECT_EQ(c.Data(), "") << "no token data or user information yet";
  auto t = std::make_shared<TokenData>();
  t->AccessToken = "at";
  t->ExpiresIn = 60;
  t->SessionState = "ss";
  // Half a second past a whole one, so the round trip fails if the written time loses its
  // fraction.
  t->CreatedAt = datetime::Time::FromUnix(1700000000, 500000000);
  auto u = std::make_shared<UserInfo>();
  u->Username = "alice";
  u->BusinessQuota = 12;
  c.Update(t, nullptr);
  // Update replaces both parts, so a null user still leaves the document incomplete and Data stays
  // empty.
  EXPECT_EQ(c.Data(), "");
  c.Update(t, u);
  std::string doc = c.Data();
  EXPECT_THAT(doc, HasSubstr("{\n \"config\": {\n  \"authorization_endpoint\": \"\""));
  EXPECT_THAT(doc, HasSubstr("\"claim_types_supported\": null"));
  EXPECT_LT(doc.find("\"config\""), doc.find("\"token\""));
  EXPECT_LT(doc.find("\"token\""), doc.find("\"userinfo\""));
  Context back;
  ASSERT_FALSE(back.Load(R"({"userinfo": {"username": "bob"}, "token": {"access_token": "x"}, "config": {}})"));
  EXPECT_EQ(back.Userinfo()->Username, "bob");
  ASSERT_FALSE(back.Load(doc));
  EXPECT_EQ(back.Data(), doc);
  EXPECT_EQ(back.Token()->CreatedAt.UnixNano(), t->CreatedAt.UnixNano());
  // Both bad inputs are refused before anything is swapped in, so back still holds the token "at"
  // that Authorize uses below.
  EXPECT_THAT(back.Load("{nope").Message(), ::testing::StartsWith("Load: "));
  EXPECT_THAT(back.Load(R"({"token": {"expires_in": "60"}})").Message(), ::testing::StartsWith("Load: "));

  httputil::Request req;
  req.Header.Set("Authorization", "old");
  ASSERT_FALSE(back.Authorize(req));
  EXPECT_EQ(req.Header.Values("Authorization"), std::vector<std::string>{"Bearer at"});
  TokenData empty;
  EXPECT_TRUE(empty.Authorize(req).SameAs(ErrAccessTokenEmpty()));
}

TEST(Records, TheCheckLetsEarlyRefreshErrorsThrough) {
  auto ctx = std::make_shared<Context>(std::make_shared<const WellKnownConfiguration>());
  auto t = std::make_shared<TokenData>();
  t->AccessToken = "at";
  ctx->Update(t, std::make_shared<UserInfo>());
  concurrent::FakeClock clock;
  Session s(ctx, trace::NewDevnullTracer(), Http{.UserAgent = std::make_shared<testing::FixedAgent>(), .Clock = clock});
  httputil::Request req;
  s.SetAuthError(errors::New("refresh failed"));
  EXPECT_FALSE(s.Authorize(req)) << "before the first successful refresh";
  s.SetInitialRefreshOk();
  EXPECT_EQ(s.Authorize(req).Message(), "refresh failed");
  s.SetAuthError({});
  EXPECT_FALSE(s.Authorize(req));
  // The discovery document names no end-session address: refused, not sent, and the context goes.
  EXPECT_THAT(s.Logout().Message(), HasSubstr("identity provider address refused"));
  EXPECT_TRUE(s.Authorize(req).SameAs(ErrNilContext()));
  EXPECT_EQ(s.Token(), "");
  EXPECT_EQ(Session(nullptr, trace::NewDevnullTracer(), Http{.UserAgent = std::make_shared<testing::FixedAgent>(), .Clock = clock}).TokenCreatedAt().Unix(), 0);
}

// The brand and the error text are escaped, the logo markup goes in untouched, and the e-mail
// address must not appear at all.
TEST(Page, EveryValueIsEscaped) {
  std::string err = LoginErrorPage("bad <script>alert('x')</script> & \"more\"");
  EXPECT_THAT(err, HasSubstr("Error logging in (bad &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;more&#34;) sorry"));
  EXPECT_EQ(err.find("<script>"), std::string::npos);
  std::string ok = LoginOkPage("<b>Brand</b>", "e@x", "<svg id=\"light\"/>", "<svg id=\"dark\"/>");
  EXPECT_THAT(ok, HasSubstr("<title>Logged in to &lt;b&gt;Brand&lt;/b&gt;</title>"));
  EXPECT_THAT(ok, HasSubstr("<svg id=\"light\"/>"));
  EXPECT_EQ(ok.find("e@x"), std::string::npos);
}

TEST(Forms, SortedAndEscaped) {
  EXPECT_EQ(EncodeForm({{"scope", "offline_access openid"}, {"client_id", "qorsacli"}, {"a", "x&y=z/+"}}),
            "a=x%26y%3Dz%2F%2B&client_id=qorsacli&scope=offline_access+openid");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  // A letter after an apostrophe starts a new word, one after an underscore does not. The expected
  // reason "Doesn'T" above has the same form.
  EXPECT_EQ(TitleCase("don't stop_me now"), "Don'T Stop_me Now");
}

TEST(Records, OneTimeTokenAnswer) {
  struct Case {
    std::string body;
    std::string user, token, err;
  } cases[] = {
      {"<token><username>u</username><authToken>t1</authToken></token>", "u", "t1", ""},
      {"<?xml version=\"1.0\"?><x><authToken> spaced </authToken></x>", "", " spaced ", ""},
      {"<token/>", "", "", ""},
      {"", "", "", "XML syntax error: No document element found"},
      {"authToken", "", "", "XML syntax error: No document element found"},
      {"<token><authToken>t</token>", "", "", "XML syntax error: Start-end tags mismatch"},
  };
  for (const auto& c : cases) {
    // Seeded with "old", so a field that the answer lacks must be cleared to pass, not just left
    // alone.
    OneTimeTokenAnswer a{.Username = "old", .Token = "old"};
    Error e = Decode(c.body, &a);
    EXPECT_EQ(e ? e.Message() : "", c.err) << c.body;
    if (e) continue;
    EXPECT_EQ(a.Username, c.user) << c.body;
    EXPECT_EQ(a.Token, c.token) << c.body;
  }
}

// Text with too few parts gets the same "No username" as a token whose payload yields no name, so
// the message does not tell a caller which it was.
TEST(Transfer, UsernameFromAccessToken) {
  EXPECT_EQ(*GetUsernameFromAccessToken("eyJhbGciOiJub25lIn0.eyJ1c2VybmFtZSI6ImFsaWNlIn0.sig"), "alice");
  for (std::string t : {"not a jwt", "a.b", "a.eyJ1c2VybmFtZSI6MX0.c", "a.e30.c"}) {
    EXPECT_EQ(GetUsernameFromAccessToken(t).error().Message(), "No username") << t;
  }
}

// Holds records in a map; mu is taken wherever data is touched. An unknown name is an error, not
// an empty string, and a failing Store leaves the last good record in place.
class MemoryStore final : public Storage {
 public:
  Error Clear() override {
    std::lock_guard lock(mu);
    data.clear();
    return {};
  }
  Error Close() override { return {}; }
  bool Exists() override { return true; }
  Result<std::string> Load(std::string_view name) override {
    std::lock_guard lock(mu);
    auto it = data.find(std::string(name));
    if (it == data.end()) return errors::Fail(errors::New("not found"));
    return it->second;
  }
  Error Store(std::string_view name, std::string_view bytes) override {
    std::lock_guard lock(mu);
    if (failStore) return errors::New("disk full");
    data[std::string(name)] = std::string(bytes);
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::string> data;
  bool failStore = false;
};

class OpenIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecloud::Account a;
    a.Username = "alice";
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_, a));
    http_.Client = httputil::NewHttpClient();
    http_.Endpoints = cloud_->Endpoints();
    store_ = std::make_shared<MemoryStore>();
  }
  void TearDown() override {
    loop_.reset();
    httputil::SetExtraRootsPem("");
  }
  void StartLoop(int64_t jitter = 45) {
    loop_ = Loop::New(http_, store_, trace::NewDevnullTracer(), {.Jitter = [jitter] { return jitter; }});
  }
  WellKnownConfiguration Config() { return *LoadConfig(http_, cloud_->idp().DiscoveryUrl()); }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  concurrent::FakeClock clock_;
  const std::shared_ptr<testing::FixedAgent> agent_ = std::make_shared<testing::FixedAgent>();
  Http http_{.UserAgent = agent_, .Clock = clock_};
  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<Loop> loop_;
};

TEST_F(OpenIDTest, TheTokenGoesOnlyToHttpsAddressesOfTheService) {
  TokenData t;
  t.AccessToken = "s3cret-access";
  Http plain = http_;
  plain.Endpoints.LegacyRest = "http://" + plain.Endpoints.LegacyRest.substr(std::string("https://").size());
  // Emptied so that the check below sees just what LoadUserinfo sends: nothing, as the refusal
  // must come before the request.
  cloud_->log().Clear();
  auto refused = LoadUserinfo(plain, t);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("refusing to send the login token to http://"), std::string::npos)
      << refused.error().Message();
  EXPECT_TRUE(cloud_->log().All().empty());
  EXPECT_FALSE(CheckTokenAddress(http_, http_.Endpoints.LegacyRest + "/session/v1/customer"));
  EXPECT_TRUE(CheckTokenAddress(http_, "https://elsewhere.test/session/v1/customer"));
}

// The requests say who the client is as it stands at each request.
TEST_F(OpenIDTest, RequestsCarryTheUserAgentAsItStands) {
  const std::string discovery = cloud_->idp().DiscoveryUrl();
  auto lastAgent = [&] {
    auto calls = cloud_->log().Of("rest");
    return calls.empty() ? std::string("no call") : calls.back().Header("user-agent");
  };
  for (const char* text : {"qorsa/1.2.3 (alice)", "qorsa/1.2.3 (bob)"}) {
    agent_->Set(text);
    ASSERT_TRUE(LoadConfig(http_, discovery));
    EXPECT_EQ(lastAgent(), text);
  }
}

// Tokens live 60 s and the jitter is 45 s. After the first Advance 30 s are left, less than 45, so
// a refresh falls due and meets the failing store. The second Advance brings another try with the
// store working again, and only then may the token change.
TEST_F(OpenIDTest, ARefreshWhoseSaveFailsKeepsTheOldTokensAndIsTriedAgain) {
  cloud_->idp().SetExpiresIn(60);
  StartLoop();
  std::mutex mu;
  std::vector<std::string> seen;
  ASSERT_FALSE(loop_->Login("alice", cloud_->idp().IssueLoginToken("alice"), Config()));
  // Set after the login, so seen records refresh results alone. An empty Error, noted as "none",
  // means the failure has passed.
  loop_->SetErrorCallback([&](const Error& e) {
    std::lock_guard lock(mu);
    seen.push_back(e ? e.Message() : "none");
  });
  std::string first = *loop_->GetAccessToken();
  store_->failStore = true;
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Eventually([&] { return loop_->HasRefreshError(); }));
  EXPECT_EQ(*loop_->GetAccessToken(), first);
  store_->failStore = false;
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Eventually([&] { return !loop_->HasRefreshError(); }));
  EXPECT_NE(*loop_->GetAccessToken(), first);
  // The callback may run on another thread, so the list is read under the lock too.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"disk full", "none"}));
}

TEST_F(OpenIDTest, ATokenWithTimeToSpareIsNotRefreshedAndTheHoldSpacesRetries) {
  cloud_->idp().SetExpiresIn(300);
  StartLoop(119);
  ASSERT_FALSE(loop_->Login("alice", cloud_->idp().IssueLoginToken("alice"), Config()));
  clock_.Advance(std::chrono::seconds(150));  // 150 s left, more than any jitter
  auto s = *loop_->GetSession();  // served after the ticks
  int refreshes = 0;
  for (const auto& e : cloud_->idp().Exchanges()) refreshes += e.GrantType == "refresh_token";
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(loop_->GetSessionID(), s->context()->Token()->SessionState);
}

TEST_F(OpenIDTest, LoginUrlAndCallbackServer) {
  StartLoop();
  auto cfg = Config();
  // This address already has a query, so keep=1 must be merged with the login parameters, not
  // followed by a second question mark.
  cfg.AuthorizationEndpoint += "?keep=1";
  cfg.CodeChallengeMethodsSupported = std::vector<std::string>{"plain"};
  auto setup = loop_->StartSetup(cfg);
  setup->CreateContext("http://127.0.0.1:5/callback?x=127.0.0.1");
  auto url = setup->CreateLoginUrl(true);
  ASSERT_TRUE(url);
  EXPECT_THAT(*url, HasSubstr("?client_id=qorsacli&code_challenge="));
  // Parameters are sorted by name, which puts keep between kc_idp_hint and redirect_uri. Spaces
  // are %20 here, not + as in the form body that EncodeForm writes.
  EXPECT_THAT(*url, HasSubstr("&code_challenge_method=plain&kc_idp_hint=alternative&keep=1&redirect_uri="
                              "http%3A%2F%2Flocalhost%3A5%2Fcallback%3Fx%3D127.0.0.1&response_type=code"
                              "&scope=openid%20offline_access&state="));
  EXPECT_EQ(url->find('+'), std::string::npos);

  int calls = 0;
  auto addr = setup->Listen([&](const QueryValues&) {
    calls++;
    return errors::New("no <b>code</b>");
  });
  ASSERT_TRUE(addr);
  auto cli = httputil::NewHttpClient();
  // Without /callback this is the server's root, which answers with an empty 200 and must not
  // reach the handler.
  std::string base = addr->substr(0, addr->size() - std::string("/callback").size());
  httputil::Request other{.Url = base + "/"};
  auto r = cli->Send(other);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Body, "");
  // The time limit closes a server that never got its request.
  clock_.Advance(std::chrono::minutes(16));
  // The server closes some time after the clock step, so the request is repeated until it fails.
  EXPECT_TRUE(Eventually([&] {
    httputil::Request again{.Url = base + "/"};
    return !cli->Send(again);
  }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(setup->ProcessLoginCode("").error().Message(), "Invalid response. code == \"\"");
}

TEST_F(OpenIDTest, OldDesktopLoginIsTradedForASessionWithTheBuiltInTokenAddress) {
  StartLoop();
  // The older application's own login, made at the fake for the same user.
  auto cfg = Config();
  auto s = loop_->MakeSession(cfg);
  Grant g = LoginWithToken(*s, "alice", cloud_->idp().IssueLoginToken("alice"));
  ASSERT_FALSE(g.Err) << g.Err.Message();
  OldDesktopConfig old;
  old.AccessToken = g.Token->AccessToken;
  old.RefreshToken = g.Token->RefreshToken;
  old.Username = "alice";
  old.OpenIdConfig.ClientId = "qorsacli";
  old.OpenIdConfig.Config = cfg;
  // Emptied so that the import has to use the built-in token address; the log line checked below
  // confirms it noticed.
  old.OpenIdConfig.Config.TokenEndpoint = "";
  log::CapturedLog logged;
  auto direct = CreateOneTimeToken(old, http_);
  ASSERT_TRUE(direct) << direct.error().Message();
  // Failed attempts pause on the clock; it moves on here so that a failure shows instead of hanging.
  auto done = std::async(std::launch::async, [&] { return loop_->PatchFromOldDesktopLogin(old); });
  // At most 100 rounds of 20 ms, about 2 s of real time, with the fake clock moving 1 s a round.
  // get() below still blocks if the import has not ended by then.
  for (int i = 0; i < 100 && done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; i++) {
    clock_.Advance(std::chrono::seconds(1));
  }
  Error err = done.get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(logged.Has("old client WellKnownConfiguration.TokenEndpoint was empty"));
  EXPECT_TRUE(logged.Has("import: Session token validated"));
  EXPECT_TRUE(logged.Has("import: Got valid patch token 36"));
  EXPECT_EQ((*loop_->GetSession())->Username(), "alice");
}

}  // namespace openid_test
}  // namespace
}  // namespace qorsa::openid
