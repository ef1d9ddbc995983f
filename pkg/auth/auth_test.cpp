#include "pkg/auth/auth.h"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/testsupport/eventually.h"

#include "pkg/auth/openid/errors.h"
#include "pkg/auth/openid/testing.h"
#include "pkg/log/capturedlog.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::auth {
namespace {
namespace auth_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testsupport::Eventually;

class AuthTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so tests may use cloud_
  // without a null check. mkdtemp writes the final name into its argument, hence the local string
  // t and not a literal.
  void SetUp() override {
    fakecloud::Account a;
    a.Username = "alice";
    a.Customer.set_email("alice@example.com");
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_, a));
    std::string t = (fs::temp_directory_path() / "auth.XXXXXX").string();
    dir_ = localpath::NewFromAbsolute(mkdtemp(t.data()));
    client_ = httputil::NewHttpClient();
  }
  // The facade is released before its directory is deleted. The extra root certificates are set by
  // a free function and not per client, so they are cleared here to keep them from reaching the
  // next test.
  void TearDown() override {
    facade_.reset();
    fs::remove_all(dir_.String());
    httputil::SetExtraRootsPem("");
  }

  Options MakeOptions() {
    Options o{.Env = &fsenv::Default(),
              .Http = {.Client = client_,
                       .Endpoints = cloud_->Endpoints(),
                       .UserAgent = std::make_shared<openid::testing::FixedAgent>(),
                       .Clock = clock_}};
    o.Loop.Jitter = [] { return int64_t(45); };
    o.Loop.LogoLight = "<svg id=light/>";
    o.Loop.LogoDark = "<svg id=dark/>";
    return o;
  }
  void Start() {
    facade_.reset();
    auto f = Init(dir_, MakeOptions());
    ASSERT_TRUE(f) << f.error().Message();
    facade_ = *f;
  }
  LoginObject Personal(const std::string& user = "alice") {
    return {user, cloud_->idp().IssueLoginToken(user), "qorsacloud", cloud_->idp().DiscoveryUrl()};
  }
  int Grants(const std::string& type, int status) {
    int n = 0;
    for (const auto& e : cloud_->idp().Exchanges()) n += e.GrantType == type && e.Status == status;
    return n;
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<httputil::Client> client_;
  concurrent::FakeClock clock_;
  localpath::LPath dir_;
  // Declared last and so destroyed first: the facade was given the address of clock_, which must
  // outlive it.
  std::shared_ptr<Facade> facade_;
};

TEST_F(AuthTest, InitRefusesAMissingFileSystemOrUserAgentByName) {
  const std::vector<std::pair<std::string, std::function<void(Options&)>>> cases = {
      {"auth: no file system or clock given", [](Options& o) { o.Env = nullptr; }},
      {"auth: no user agent given", [](Options& o) { o.Http.UserAgent = nullptr; }},
  };
  for (const auto& [want, drop] : cases) {
    Options o = MakeOptions();
    drop(o);
    auto f = Init(dir_, o);
    ASSERT_FALSE(f) << want;
    EXPECT_EQ(f.error().Message(), want);
  }
  EXPECT_FALSE(fs::exists(dir_.String() + "/nstore.key"));
}

TEST_F(AuthTest, InitRefusesAMissingLogo) {
  for (auto drop : std::vector<std::function<void(Options&)>>{[](Options& o) { o.Loop.LogoLight.clear(); },
                                                             [](Options& o) { o.Loop.LogoDark.clear(); }}) {
    Options o = MakeOptions();
    drop(o);
    auto f = Init(dir_, o);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), "auth: no LogoLight or LogoDark given");
  }
}

// Without a session the two ways to get at credentials differ: Authorize returns an error, while
// GetAuthInfo returns none and leaves the access token empty. A caller cannot take the missing
// error from GetAuthInfo as proof of a login.
TEST_F(AuthTest, AFreshStartHasNoSession) {
  Start();
  EXPECT_TRUE(fs::exists(dir_.String() + "/nstore"));
  EXPECT_FALSE(facade_->LoggedIn());
  EXPECT_EQ(facade_->Token(), "");
  EXPECT_EQ(facade_->Username(), "");
  httputil::Request req;
  EXPECT_EQ(facade_->Authorize(req).Message(), "Auth not init");
  AuthInfo info;
  EXPECT_FALSE(facade_->GetAuthInfo(&info));
  EXPECT_EQ(info.AccessToken, "");
  EXPECT_EQ(facade_->CreateOpenIDLoginURL(false).error().Message(), "openid.setup.notbegun");
}

TEST_F(AuthTest, PersonalTokenLoginAdoptsTheSessionAndARestartReadsItBack) {
  Start();
  std::vector<std::string> seen;
  // The callback may run on another thread than the test, so every access to seen takes this lock.
  std::mutex mu;
  facade_->AddErrorCallback([&](const Error& e) {
    std::lock_guard lock(mu);
    seen.push_back(e ? e.Message() : "none");
  });
  // An Error is true when it holds a failure, so ASSERT_FALSE around such a call means that it
  // succeeded.
  ASSERT_FALSE(facade_->Login(Personal()));
  EXPECT_TRUE(facade_->LoggedIn());
  EXPECT_EQ(facade_->Username(), "alice");
  std::string token = facade_->Token();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(*facade_->GetAccessToken(), token);
  httputil::Request req;
  ASSERT_FALSE(facade_->Authorize(req));
  EXPECT_EQ(req.Header.Values("Authorization"), std::vector<std::string>{"Bearer " + token});
  {
    std::lock_guard lock(mu);
    // A login reports exactly once, with an empty error, which the callback above records as
    // "none".
    EXPECT_EQ(seen, std::vector<std::string>{"none"});
  }
  auto info = facade_->Userinfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Email, "alice@example.com");
  EXPECT_EQ(info->BrandDisplayName, "Qorsacloud");
  EXPECT_FALSE(facade_->SessionID().empty());
  // The one-time token of the session, for the user in the path.
  auto one = facade_->CreateToken();
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_THAT(*one, HasSubstr("ott-"));

  Start();  // a restart of the daemon
  EXPECT_TRUE(facade_->LoggedIn());
  EXPECT_EQ(facade_->Username(), "alice");
  // The same token as before shows that the session was read from the store and not obtained by a
  // new login or a refresh.
  EXPECT_EQ(facade_->Token(), token);

  // Logout has to take effect in three places: the getters go empty, the provider counts one ended
  // session, and the last Start finds nothing in the store to bring back.
  ASSERT_FALSE(facade_->Logout());
  EXPECT_FALSE(facade_->LoggedIn());
  EXPECT_EQ(facade_->Username(), "");
  EXPECT_EQ(facade_->Token(), "");
  EXPECT_EQ(cloud_->idp().EndedSessions(), 1);
  Start();
  EXPECT_FALSE(facade_->LoggedIn());
}

TEST_F(AuthTest, ASessionIsRefreshedBeforeItsTokenRunsOut) {
  // Set before the login, because the lifetime must be in place when the token is issued.
  cloud_->idp().SetExpiresIn(60);
  Start();
  ASSERT_FALSE(facade_->Login(Personal()));
  std::string first = facade_->Token();
  auto issued = clock_.Now();
  clock_.Advance(std::chrono::seconds(30));  // 30 s left, less than the jitter of 45
  ASSERT_TRUE(Eventually([&] { return facade_->Token() != first; }));
  // The clock stands 30 s after issued, inside the token's 60 s, so the new token came while the
  // old one was still valid.
  EXPECT_LT(clock_.Now(), issued + std::chrono::seconds(60));
  EXPECT_EQ(Grants("refresh_token", 200), 1);
  std::string second = facade_->Token();
  // Awaited on its own, since a changed token does not promise that the refresh time is already
  // recorded. Both sides are compared in whole seconds of the fake clock.
  EXPECT_TRUE(Eventually([&] { return facade_->loop()->GetLastRefresh().Unix() == datetime::ToSeconds(datetime::Time(datetime::SysTime(clock_.Now().time_since_epoch()))); }));
  Start();
  EXPECT_EQ(facade_->Token(), second) << "the refreshed tokens are what the store holds";
}

// The provider refuses the refresh of a revoked session, and the facade must turn that into a
// logged-out state, an empty token and a report to the callbacks.
TEST_F(AuthTest, AStaleTokenAnswerRevokesTheSession) {
  cloud_->idp().SetExpiresIn(60);
  Start();
  std::mutex mu;
  std::vector<Error> seen;
  facade_->AddErrorCallback([&](const Error& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
  });
  ASSERT_FALSE(facade_->Login(Personal()));
  cloud_->idp().Revoke("alice");
  // With 60 s left, above the jitter of 45, no refresh is due. The step to 30 s left makes one
  // due, and through it the facade learns of the revocation.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Eventually([&] { return facade_->HasBeenLoggedout(); }));
  EXPECT_FALSE(facade_->LoggedIn());
  AuthInfo info;
  Error err = facade_->GetAuthInfo(&info);
  EXPECT_TRUE(err.SameAs(ErrSessionRevoked()));
  EXPECT_EQ(info.AccessToken, "");
  std::lock_guard lock(mu);
  // Two reports are expected in this order: the empty error of the login, then the revocation.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0]);
  EXPECT_TRUE(seen[1].SameAs(ErrSessionRevoked()));
  EXPECT_EQ(Grants("refresh_token", 400), 1);
}

// A provider that no longer knows the session (it ended elsewhere, or the provider forgot it)
// answers the refresh as logged out, and the facade reports the session revoked instead of
// trying again.
TEST_F(AuthTest, ASessionTheProviderForgotIsRevoked) {
  cloud_->idp().SetExpiresIn(60);
  Start();
  ASSERT_FALSE(facade_->Login(Personal()));
  cloud_->idp().Forget("alice");
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Eventually([&] { return facade_->HasBeenLoggedout(); }));
  EXPECT_FALSE(facade_->LoggedIn());
  AuthInfo info;
  EXPECT_TRUE(facade_->GetAuthInfo(&info).SameAs(ErrSessionRevoked()));
  EXPECT_EQ(Grants("refresh_token", 400), 1);
}

TEST_F(AuthTest, IdentityProviderErrorTexts) {
  Start();
  // want is only a part of the message, because some texts carry an xid that the test cannot know.
  // In the last case the fault is on the discovery route, which a login reads before it asks for
  // tokens, so the message has another prefix.
  struct Case {
    std::string route;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {fakecloud::IdentityProvider::TokenRoute(), 401, "", "server did not recognize the provided credentials"},
      {fakecloud::IdentityProvider::TokenRoute(), 503, "", "openid.login: token: 503: Maintanence is active"},
      {fakecloud::IdentityProvider::TokenRoute(), 429,
       R"({"error":"too_many_requests","error_description":"Too many requests"})", "openid.login: token: Too many requests xid:"},
      {fakecloud::IdentityProvider::DiscoveryRoute(), 429, "",
       "auth.login.load-wellknown-configuration: http response: 429 - Too many requests"},
  };
  for (const auto& c : cases) {
    cloud_->faults().Clear();
    // The fault is set for one request only. A login that quietly tried again would get through
    // and fail the text check below.
    cloud_->faults().Set(c.route, {.FailNext = 1, .Status = c.status, .Body = c.body});
    Error err = facade_->Login(Personal());
    EXPECT_THAT(err.Message(), HasSubstr(c.want)) << c.status;
    EXPECT_FALSE(facade_->LoggedIn());
  }
  cloud_->faults().Clear();
  cloud_->faults().Set(fakecloud::IdentityProvider::TokenRoute(), {.FailNext = 1, .Status = 503});
  // Callers tell failures apart with errors::Is and not by text, so the sentinel must survive the
  // wrapping that adds the prefix and the xid.
  EXPECT_TRUE(errors::Is(facade_->Login(Personal()), ErrMaintenance()));
  cloud_->faults().Set(fakecloud::IdentityProvider::TokenRoute(), {.FailNext = 1, .Status = 401});
  Error e401 = facade_->Login(Personal());
  EXPECT_TRUE(errors::Is(e401, openid::ErrCredentialsNotRecognized()));
  // MatchesRegex has to match the whole message, hence the trailing ".*".
  EXPECT_THAT(e401.Message(), ::testing::MatchesRegex("openid.login: token: xid: .+: server did not recognize.*"));
  // A wrong personal token is the fake's own 401.
  LoginObject bad = Personal();
  bad.AuthToken = "plt-wrong";
  EXPECT_TRUE(errors::Is(facade_->Login(bad), openid::ErrCredentialsNotRecognized()));
}

TEST_F(AuthTest, ADiscoveryAddressOverHttpOrOnAnotherHostIsRefused) {
  Start();
  std::string port = cloud_->RestBase().substr(cloud_->RestBase().rfind(':') + 1);
  std::string path = "/idp/auth/realms/qorsacloud/.well-known/openid-configuration";
  // Each address breaks a different rule: the first has the wrong scheme, the second is https but
  // names the host localhost. The path and port are the same in both.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://127.0.0.1:" + port + path, "is not https"},
      {"https://localhost:" + port + path, "host localhost is not an identity provider host"},
  };
  for (const auto& c : cases) {
    // Cleared so that the empty log below proves that this login was refused before any request
    // reached the fake.
    cloud_->log().Clear();
    LoginObject o = Personal();
    o.WellKnownLink = c.url;
    Error err = facade_->Login(o);
    EXPECT_THAT(err.Message(), HasSubstr("auth.login.load-wellknown-configuration: identity provider address refused"));
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
    EXPECT_TRUE(cloud_->log().All().empty()) << c.url;
    // The browser set-up must refuse the same address, not only the token login.
    EXPECT_TRUE(facade_->StartOpenIDSetup(c.url));
  }
}

// Adds the browser's part of a login. StartLogin opens the set-up and the callback server and
// returns the authorization address, Follow trades that for the callback address, and Get delivers
// the callback, whose handler finishes the set-up. The steps need this order, as a login address
// cannot be made before the set-up has begun.
class BrowserLogin : public AuthTest {
 protected:
  // Follows the authorization address as a browser would: the fake answers with the redirect.
  std::string Follow(const std::string& url) {
    httputil::Request req{.Url = url};
    auto res = client_->Send(req);
    EXPECT_TRUE(res);
    // The client has to hand back the redirect itself. Following it would use up the callback,
    // which works only once, before the test can inspect or change it.
    EXPECT_EQ(res->StatusCode, 302) << res->Body;
    std::string loc = res->Header.Get("Location");
    auto at = loc.find("localhost");
    EXPECT_NE(at, std::string::npos) << loc;
    // The redirect says localhost while the callback server is on 127.0.0.1. Replacing the nine
    // characters keeps the request from going to an IPv6 loopback, to which localhost may also
    // resolve.
    if (at != std::string::npos) loc.replace(at, 9, "127.0.0.1");
    return loc;
  }
  // Returns a failure instead of asserting on it, since tests take a failed request as the sign
  // that the callback server has closed.
  Result<httputil::Response> Get(const std::string& url) {
    httputil::Request req{.Url = url};
    return client_->Send(req);
  }
  // ASSERT macros need a function that returns void, so this helper can only record failures with
  // EXPECT and go on.
  std::string StartLogin() {
    cloud_->idp().SetBrowserUser("alice");
    EXPECT_FALSE(facade_->StartOpenIDSetup(cloud_->idp().DiscoveryUrl()));
    auto addr = facade_->SetupCallbackServer([this](const std::map<std::string, std::string>& q) {
      auto it = q.find("code");
      // A callback without a code is passed on as an empty one, which FinishOpenIDSetup answers
      // with an error.
      return facade_->FinishOpenIDSetup(it == q.end() ? "" : it->second);
    });
    EXPECT_TRUE(addr);
    EXPECT_THAT(*addr, ::testing::StartsWith("http://127.0.0.1:"));
    auto url = facade_->CreateOpenIDLoginURL(false);
    EXPECT_TRUE(url);
    return *url;
  }
};

TEST_F(BrowserLogin, TheRightStateGivesTokens) {
  Start();
  std::string url = StartLogin();
  EXPECT_THAT(url, HasSubstr("code_challenge_method=S256"));
  EXPECT_THAT(url, HasSubstr("scope=openid%20offline_access"));
  EXPECT_THAT(url, HasSubstr("redirect_uri=http%3A%2F%2Flocalhost%3A"));
  // A second set-up is refused while the first is open, and the refusal leaves the first intact:
  // the login below still completes.
  EXPECT_TRUE(facade_->StartOpenIDSetup(cloud_->idp().DiscoveryUrl()).SameAs(openid::ErrSetupAlreadyStarted()));
  std::string callback = Follow(url);
  auto res = Get(callback);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_THAT(res->Body, HasSubstr("Successfully logged in"));
  EXPECT_THAT(res->Body, HasSubstr("<title>Logged in to Qorsacloud</title>"));
  EXPECT_TRUE(facade_->LoggedIn());
  EXPECT_EQ(facade_->Username(), "alice");
  EXPECT_EQ(Grants("authorization_code", 200), 1);
  // One use: the server has closed.
  EXPECT_TRUE(Eventually([&] { return !Get(callback); }));
  // Success ends the set-up as well, so another login has to begin with StartOpenIDSetup again.
  EXPECT_EQ(facade_->CreateOpenIDLoginURL(false).error().Message(), "openid.setup.notbegun");
}

TEST_F(BrowserLogin, WithoutAnAddressItStartsFromTheConfiguredIdentityProvider) {
  Start();
  cloud_->log().Clear();
  // An empty address selects the configured provider. The log was cleared just before, so its
  // entries at the end come from this set-up.
  ASSERT_FALSE(facade_->StartOpenIDSetup(""));
  auto url = facade_->CreateOpenIDLoginURL(false);
  ASSERT_TRUE(url) << url.error().Message();
  // The authorization address is the configured provider's, which the host check accepts.
  EXPECT_THAT(*url, ::testing::StartsWith(cloud_->Endpoints().IdentityProvider + "/"));
  EXPECT_FALSE(cloud_->log().All().empty());
}

TEST_F(BrowserLogin, AWrongOrMissingStateGetsTheErrorPageAndNoExchange) {
  Start();
  for (std::string change : {"wrong", "missing"}) {
    // Each round starts a login of its own, because the round before closed its callback server
    // and ended its set-up.
    std::string callback = Follow(StartLogin());
    auto st = callback.find("state=");
    auto end = callback.find('&', st);
    // The replaced length includes the "&" after the value, so another parameter must follow the
    // state. "?state=abc&code=1" becomes "?code=1" when it is missing, or keeps the code behind 32
    // x's when it is wrong.
    callback.replace(st, end - st + 1, change == "wrong" ? "state=" + std::string(32, 'x') + "&" : "");
    auto res = Get(callback);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_THAT(res->Body, HasSubstr("login failure"));
    EXPECT_THAT(res->Body, HasSubstr("state does not match"));
    // Accepted and refused exchanges are added up, since the state must be checked before the code
    // is sent to the provider at all.
    EXPECT_EQ(Grants("authorization_code", 200) + Grants("authorization_code", 400), 0) << change;
    EXPECT_FALSE(facade_->LoggedIn());
    EXPECT_TRUE(Eventually([&] { return !Get(callback); })) << "closed after one use";
    // The set-up stays until a code is given; an empty one ends it.
    EXPECT_EQ(facade_->FinishOpenIDSetup("").Message(), "Invalid response. code == \"\"");
    EXPECT_EQ(facade_->CreateOpenIDLoginURL(false).error().Message(), "openid.setup.notbegun");
  }
}

TEST_F(AuthTest, AStoreFromAnotherInstallationIsSetAsideAndTheDaemonStartsLoggedOut) {
  Start();
  ASSERT_FALSE(facade_->Login(Personal()));
  facade_.reset();
  // Only the key goes and the store stays. The next start makes a new key, which cannot open what
  // the old one sealed.
  fs::remove(dir_.String() + "/nstore.key");
  // Created before Start so that the line written during Init is captured.
  log::CapturedLog logged;
  Start();
  EXPECT_FALSE(facade_->LoggedIn());
  ASSERT_TRUE(facade_->StoreRefused());
  EXPECT_THAT(facade_->StoreRefused().Message(), HasSubstr("could not be read and was moved to"));
  EXPECT_TRUE(logged.Has("auth.openid-store.err => "));
  // The unreadable store must be kept under a new name, exactly once, and not deleted. The login
  // after it shows that the fresh store is usable.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir_.String())) aside += e.path().filename().string().starts_with("nstore.unreadable-");
  EXPECT_EQ(aside, 1);
  ASSERT_FALSE(facade_->Login(Personal()));
  EXPECT_TRUE(facade_->LoggedIn());
}

}  // namespace auth_test
}  // namespace
}  // namespace qorsa::auth
