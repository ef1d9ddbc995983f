#include "pkg/rpc/qorsad/qorsad.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "assets/assets.h"
#include "pkg/rpc/qorsad/fakedaemon/fakedaemon.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::qorsadclient {
namespace {
namespace qorsad_test {

using fakedaemon::FakeDaemon;

// Trusts the bundled daemon certificate as root and keeps the default server name, which together
// let the handshake with the fake succeed. Tests that need another root, name or limit change the
// returned copy before dialling.
DialOptions Options(std::string token = "") {
  DialOptions o;
  o.rootPem = std::string(*assets::Asset(assets::kDaemonCert));
  o.apiToken = std::move(token);
  // Generous: CI machines are busy, and only HelloDeadline is about the limit.
  o.deadlines.hello = std::chrono::seconds(10);
  return o;
}

// A port on 127.0.0.1 where nothing listens (freed right after the fake took it).
int DeadPort() {
  FakeDaemon d({});
  // The port is read before d is destroyed, so the caller gets a number whose listener has gone by
  // the time it dials.
  return d.port();
}

// OK stands for two cases: no error, and an error that no longer holds a StatusError because it
// was mapped. Comparing the result with a failure code therefore also proves that the error came
// back raw.
grpc::StatusCode CodeOf(const Error& err) {
  const auto* s = errors::As<rpcerror::StatusError>(err);
  return s ? s->code() : grpc::StatusCode::OK;
}

TEST(CliTest, NothingListeningDialsButCallsAreUnavailable) {
  auto cli = Cli::NewCli("127.0.0.1:" + std::to_string(DeadPort()), "v", Options());
  ASSERT_TRUE(cli.has_value());
  auto hello = (*cli)->Initialize();
  ASSERT_FALSE(hello.has_value());
  EXPECT_TRUE(IsUnavailable(hello.error()));
  // A mapped method loses the status, so the same condition is no longer "unavailable".
  auto st = (*cli)->GetStatus(false);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(IsUnavailable(st.error()));
}

// A target with no port and one whose port is not a number both pass NewCli and fail at the first
// call with status 14. A successful NewCli is thus no check of the target text.
TEST(CliTest, OddTargetsAreAcceptedAndFailAtTheCall) {
  for (const char* target : {"127.0.0.1", "127.0.0.1:abc"}) {
    auto cli = Cli::NewCli(target, "v", Options());
    ASSERT_TRUE(cli.has_value()) << target;
    auto hello = (*cli)->Initialize();
    ASSERT_FALSE(hello.has_value()) << target;
    EXPECT_TRUE(IsUnavailable(hello.error())) << target;
  }
}

TEST(CliTest, RootWithoutCertificateIsRefused) {
  DialOptions o = Options();
  o.rootPem = "not a certificate";
  // The PEM text is rejected inside NewCli, before any call, so nothing has to listen on port 1.
  auto cli = Cli::NewCli("127.0.0.1:1", "v", o);
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().Message(), "AppendCertFromPEM");
}

TEST(CliTest, TokenIsSentWithEveryCall) {
  fakedaemon::Script script;
  script.Hello = [](const api::HelloRequest&, api::HelloResponse* r) {
    r->mutable_daemoninfo()->set_loggedin(true);
    return grpc::Status::OK;
  };
  FakeDaemon daemon(script, "secret-token");
  auto good = Cli::NewCli(daemon.address(), "v", Options("secret-token"));
  ASSERT_TRUE(good.has_value());
  auto hello = (*good)->Initialize();
  ASSERT_TRUE(hello.has_value()) << hello.error().Message();
  EXPECT_TRUE(hello->daemoninfo().loggedin());

  // The same daemon and certificate with another token: the connection itself works, and the
  // refusal arrives as the call's own status, not as "unavailable".
  auto bad = Cli::NewCli(daemon.address(), "v", Options("other"));
  auto refused = (*bad)->Initialize();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CodeOf(refused.error()), grpc::StatusCode::UNAUTHENTICATED);
}

// A failed name check during the TLS handshake surfaces with the same code 14 as a daemon that is
// not running, so the code alone cannot tell the two apart.
TEST(CliTest, CertificateForAnotherNameIsUnavailable) {
  FakeDaemon daemon({});
  DialOptions o = Options();
  o.serverName = "not-qorsad";
  auto cli = Cli::NewCli(daemon.address(), "v", o);
  auto hello = (*cli)->Initialize();
  ASSERT_FALSE(hello.has_value());
  EXPECT_TRUE(IsUnavailable(hello.error()));
}

TEST(CliTest, ErrorsAreMappedOrRaw) {
  fakedaemon::Script script;
  // A message that is not a packed record must pass through the mapping unchanged.
  script.Status = [](const api::StatusRequest&, api::StatusResponse*) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "plain text, not base64!");
  };
  // A packed record comes out of a mapped method with its message unpacked and its code, 10, still
  // readable through ToQerror.
  script.UserStatus = [](const api::UserStatusRequest&, api::UserStatusResponse*) {
    return rpcerror::Pack(coded::MakeRecord(10, "session revoked", {}));
  };
  script.Logout = [](const api::LogoutRequest&, api::LogoutResponse*) {
    return rpcerror::Pack(coded::MakeRecord(321, "already running", {}));
  };
  FakeDaemon daemon(script);
  auto cli = *Cli::NewCli(daemon.address(), "v", Options());

  auto st = cli->GetStatus(true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "plain text, not base64!");

  auto user = cli->GetUserStatus();
  ASSERT_FALSE(user.has_value());
  EXPECT_EQ(user.error().Message(), "session revoked");
  ASSERT_TRUE(rpcerror::ToQerror(user.error()).has_value());
  EXPECT_EQ(rpcerror::ToQerror(user.error())->code(), 10);

  // Logout is a raw method: the status code survives, and the caller has to apply FromError itself
  // to get the readable message.
  Error raw = cli->Logout(true);
  EXPECT_EQ(CodeOf(raw), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(rpcerror::FromError(raw).Message(), "already running");

  // Unscripted calls answer "not implemented".
  EXPECT_EQ(cli->GetAuthToken().error().Message(), "method GetAuthToken not implemented");
}

TEST(CliTest, HelloDeadline) {
  // The answer comes only once the test has seen the limit pass (or after 10 s, too late).
  std::shared_future<void> answer;
  fakedaemon::Script script;
  script.Hello = [&answer](const api::HelloRequest&, api::HelloResponse*) {
    (void)answer.wait_for(std::chrono::seconds(10));
    return grpc::Status::OK;
  };
  FakeDaemon daemon(script);
  // Gone before the daemon, which waits for its calls: a test that fails early lets Hello answer.
  std::promise<void> seen;
  answer = seen.get_future().share();
  DialOptions o = Options();
  o.deadlines.hello = std::chrono::milliseconds(300);
  auto cli = *Cli::NewCli(daemon.address(), "v", o);
  // Connect first, so that the limit is spent waiting for the answer only.
  (void)cli->GetAuthToken();
  auto hello = cli->Initialize();
  ASSERT_FALSE(hello.has_value());
  EXPECT_EQ(CodeOf(hello.error()), grpc::StatusCode::DEADLINE_EXCEEDED);
  seen.set_value();
}

TEST(CliTest, HandleUntilADeadlineKeepsTheTokenAndTheEarlierEnd) {
  fakedaemon::Script script;
  script.Hello = [](const api::HelloRequest&, api::HelloResponse* r) {
    r->mutable_daemoninfo()->set_loggedin(true);
    return grpc::Status::OK;
  };
  FakeDaemon daemon(script, "secret-token");
  auto cli = *Cli::NewCli(daemon.address(), "v", Options("secret-token"));
  const auto now = std::chrono::system_clock::now();

  // An hour is longer than Hello's own limit of 10 s, so this handle must behave like the
  // original, token included.
  auto later = cli->Until(now + std::chrono::hours(1));
  auto hello = later->Initialize();
  ASSERT_TRUE(hello.has_value()) << hello.error().Message();
  EXPECT_TRUE(hello->daemoninfo().loggedin());

  // An end already passed holds for every call, and against a later end asked of the handle.
  auto passed = cli->Until(now - std::chrono::seconds(1));
  // Until can be applied to its own result. Both orders are tried, since the earlier end must win
  // whether it was set first or second.
  auto passedThenLater = passed->Until(now + std::chrono::hours(1));
  auto laterThenPassed = later->Until(now - std::chrono::seconds(1));
  for (Cli* c : {passed.get(), passedThenLater.get(), laterThenPassed.get()}) {
    auto late = c->Initialize();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(CodeOf(late.error()), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // Four handles called Initialize, yet the daemon saw one Hello, from the handle with an hour
  // left. The three whose end had passed failed without reaching it.
  EXPECT_EQ(daemon.Calls(), std::vector<std::string>{"Hello"});
}

TEST(CliTest, RequestsCarryTheArguments) {
  fakedaemon::Script script;
  api::TokenLoginRequest login;
  api::GetRemoteDeviceNamesRequest names;
  std::vector<std::string> backupPaths;
  script.TokenLogin = [&](const api::TokenLoginRequest& r, api::TokenLoginResponse*) {
    login = r;
    return grpc::Status::OK;
  };
  // The recorded request shows that the flag was sent; the two names check that the answer keeps
  // its order.
  script.GetRemoteDeviceNames = [&](const api::GetRemoteDeviceNamesRequest& r,
                                    api::GetRemoteDeviceNamesResponse* resp) {
    names = r;
    resp->add_devicenames("pc");
    resp->add_devicenames("pc (1)");
    return grpc::Status::OK;
  };
  script.StreamBackupErrors = [&](const api::BackupErrorsRequest& r,
                                  std::vector<api::BackupErrorsResponse>* out) {
    // Appending instead of assigning lets the final comparison show that the stream was opened
    // exactly once.
    backupPaths.push_back(r.path());
    // Each element is one message of the stream, so the client has to return two responses, not
    // one merged response.
    out->resize(2);
    (*out)[0].add_errorfiles()->set_path("a");
    (*out)[1].add_errorfolders()->set_path("b");
    return grpc::Status::OK;
  };
  FakeDaemon daemon(script);
  auto cli = *Cli::NewCli(daemon.address(), "v", Options());
  // An Error converts to false on success. The login's Token travels in the request's password
  // field, as the checks below show.
  EXPECT_FALSE(cli->Login({"u", "tok", "realm", "https://id/.well-known"}, true));
  EXPECT_EQ(login.username(), "u");
  EXPECT_EQ(login.password(), "tok");
  EXPECT_EQ(login.realm(), "realm");
  EXPECT_EQ(login.wellknownconfigurl(), "https://id/.well-known");
  EXPECT_TRUE(login.tryuselocalconfig());

  auto got = cli->GetRemoteDeviceNames(true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"pc", "pc (1)"}));
  EXPECT_TRUE(names.matchinglocaldeviceid());

  api::BackupErrorsRequest req;
  req.set_path("/home/u/docs");
  auto errs = cli->GetBackupErrorsFor(req);
  ASSERT_TRUE(errs.has_value());
  ASSERT_EQ(errs->size(), 2u);
  EXPECT_EQ((*errs)[1].errorfolders(0).path(), "b");
  EXPECT_EQ(backupPaths, (std::vector<std::string>{"/home/u/docs"}));
}

TEST(ProxyTest, Parse) {
  struct {
    const char* text;
    const char* host;
    int64_t port;
    bool auth;
    const char* user;
    const char* password;
  } cases[] = {
      {"proxy.local:3128", "proxy.local", 3128, false, "", ""},
      {"bob:pa:ss@10.0.0.1:8080", "10.0.0.1", 8080, true, "bob", "pa:ss"},
      {"bob@proxy:80", "proxy", 80, true, "bob", ""},
      {"[::1]:8080", "[::1]", 8080, false, "", ""},
      {":0", "", 0, false, "", ""},
      {"h:-1", "h", -1, false, "", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseProxySettings(c.text);
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(p->host(), c.host) << c.text;
    EXPECT_EQ(p->port(), c.port) << c.text;
    EXPECT_EQ(p->usesauth(), c.auth) << c.text;
    EXPECT_EQ(p->username(), c.user) << c.text;
    EXPECT_EQ(p->password(), c.password) << c.text;
  }
  EXPECT_EQ(ParseProxySettings("proxy").error().Message(),
            "invalid format, use [credentials]@addr:port");
  // Every ":" in the credentials: no port after the host.
  EXPECT_EQ(ParseProxySettings("bob:pw@host").error().Message(),
            "invalid format, use [credentials]@addr:port");
  // With a ":" present the format is accepted, so the error is about the port and quotes the
  // offending text.
  EXPECT_NE(ParseProxySettings("proxy:abc").error().Message().find("\"abc\""), std::string::npos);
  EXPECT_FALSE(ParseProxySettings("proxy:").has_value());
}

TEST(ProxyTest, Stringify) {
  // Dereferences the parse result unchecked, so it must be given text that ParseProxySettings
  // accepts.
  auto manual = [](const char* text) {
    settings::UserSettings u;
    u.set_usemanualproxy(true);
    *u.mutable_manualproxysettings() = *ParseProxySettings(text);
    return u;
  };
  EXPECT_EQ(StringifyProxySettings(manual("proxy.local:3128")), "proxy.local:3128");
  // Without a password neither the ":" nor the mask is written, so the text shows whether one is
  // set.
  EXPECT_EQ(StringifyProxySettings(manual("bob@proxy:80")), "bob@proxy:80");
  std::string shown = StringifyProxySettings(manual("bob:secret@proxy:80"));
  EXPECT_EQ(shown, "bob:" + std::string(kPasswordMask) + "@proxy:80");
  EXPECT_EQ(shown.find("secret"), std::string::npos);

  settings::UserSettings none;
  none.set_overrideautoproxy(true);
  EXPECT_EQ(StringifyProxySettings(none), "");
  EXPECT_EQ(StringifyProxySettings(settings::UserSettings()), "system");
  // The manual flag without a proxy record falls back to "system", the same text as untouched
  // settings.
  settings::UserSettings manualWithoutRecord;
  manualWithoutRecord.set_usemanualproxy(true);
  EXPECT_EQ(StringifyProxySettings(manualWithoutRecord), "system");
}

TEST(DebugFlagsTest, ExactLowerCaseNames) {
  EXPECT_EQ(*StringToSyncDebugUploadFlags("stackonly"), settings::StackOnly);
  EXPECT_EQ(*StringToSyncDebugUploadFlags("off"), settings::Off);
  auto bad = StringToSyncDebugUploadFlags("StackOnly");
  ASSERT_FALSE(bad.has_value());
  // A position of 0 means the message starts with this text: the rejected value is repeated as
  // typed, not lower-cased. The order of the listed names is left open.
  EXPECT_EQ(bad.error().Message().rfind("StackOnly is not one of [", 0), 0u);
  EXPECT_NE(bad.error().Message().find("full"), std::string::npos);
}

}  // namespace qorsad_test
}  // namespace
}  // namespace qorsa::qorsadclient
