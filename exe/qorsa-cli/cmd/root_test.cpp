// The command line against a fake daemon on loopback, through the same entry as the program.
#include "exe/qorsa-cli/cmd/root.h"

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "assets/assets.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/log/log.h"
#include "pkg/rpc/qorsad/fakedaemon/fakedaemon.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::cmd {
namespace {
namespace root_test {

using fakedaemon::FakeDaemon;
using fakedaemon::HelloAnswer;

// The run sends this token and the fake daemons are built with the same one, so their calls are
// accepted. The test for a refused token gives its daemon a different string instead.
const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Holds copies of what was written, because the streams themselves are locals of RunCli and end
// with it.
struct Outcome {
  int code;
  std::string out, err;
};

// A run against a daemon on loopback, over these streams.
Environment Env(std::istream& in, std::ostream& out, std::ostream& err) {
  // The environment keeps only the addresses of the three streams, so they must outlive it and the
  // run that uses it.
  Environment env;
  env.clock = &concurrent::RealClock();
  env.fs = &fsenv::Default();
  env.in = &in;
  env.out = &out;
  env.err = &err;
  env.version = "0.17.1";
  env.dialOptions = [] {
    qorsadclient::DialOptions o;
    // The client trusts the daemon certificate built into the program's assets, so the connection
    // is checked against that certificate and not against the machine's own store.
    o.rootPem = std::string(*assets::Asset(assets::kDaemonCert));
    o.deadlines.hello = std::chrono::seconds(10);  // busy CI machines
    return Result<qorsadclient::DialOptions>(o);
  };
  // The token and the host name are fixed, so nothing is read from the machine. The host name is
  // also the base of the suggested device name: "pc" is what the login tests see offered as "pc
  // (1)" or "pc (2)".
  env.apiToken = [] { return Result<std::string>(kToken); };
  env.hostname = [] { return Result<std::string>("pc"); };
  // An empty Error means success, so a run that opens a page passes without starting a real
  // browser. The web tests replace this function to see the address or to fail.
  env.openBrowser = [](const std::string&) { return Error(); };
  env.inputIsTerminal = [] { return false; };
  env.outputIsTerminal = [] { return false; };
  return env;
}

// The tweak runs after the defaults are filled in and before Execute, so a test can replace any
// single field and keep the rest. Empty stdinText means that the first read already meets the end
// of input.
Outcome RunCli(const std::vector<std::string>& args, const std::string& stdinText = "",
               std::function<void(Environment&)> tweak = nullptr) {
  std::istringstream in(stdinText);
  std::ostringstream out, err;
  Environment env = Env(in, out, err);
  if (tweak) tweak(env);
  int code = Execute(args, env);
  return {code, out.str(), err.str()};
}

// The port goes in front of the command word: {"version"} becomes {"--port", "N", "version"}. The
// list is taken by value, so a table row passed in stays as it was for later messages.
std::vector<std::string> At(const FakeDaemon& d, std::vector<std::string> args) {
  args.insert(args.begin(), {"--port", std::to_string(d.port())});
  return args;
}

// The answer is captured by value. A test may change its own HelloResponse afterwards and build a
// second daemon from it, while the first keeps giving the old greeting.
fakedaemon::Script Greeting(api::HelloResponse hello) {
  fakedaemon::Script s;
  s.Hello = [hello](const api::HelloRequest&, api::HelloResponse* r) {
    *r = hello;
    return grpc::Status::OK;
  };
  return s;
}

TEST(RootTest, NoDaemonGivesTheConnectionErrorWithUsage) {
  int port;
  {
    // This daemon lives only long enough to be given a port. It is gone before the run starts, so
    // the run gets a port number where its connection should fail.
    FakeDaemon gone({});
    port = gone.port();
  }
  Outcome o = RunCli({"--port", std::to_string(port), "status"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  const std::string want = "Error: Could not connect to qorsad. Is it running on 127.0.0.1:" + std::to_string(port) + " ?\n";
  // Only the start is compared, as the usage text comes after it and would make an exact match
  // depend on every flag.
  EXPECT_EQ(o.err.substr(0, want.size()), want);
  EXPECT_NE(o.err.find("--verbose"), std::string::npos);  // the usage follows

  Outcome v = RunCli({"--port", std::to_string(port), "version"});
  EXPECT_EQ(v.code, 1);
  // The client's own version is printed before the connection is tried, so it is still learnt when
  // the daemon is down. A search with rfind from position 0 can match only at the very start,
  // which makes it a test for a prefix.
  EXPECT_EQ(v.err.rfind("qorsa-cli version 0.17.1\nError: Could not connect", 0), 0u) << v.err;
}

// The run points the process log at its error stream; a caller's stream that goes after the run
// must not be written by the lines logged later.
TEST(RootTest, TheProcessLogLeavesTheRunsStreamWithTheRun) {
  std::istringstream in;
  std::ostringstream out, err;
  Environment env = Env(in, out, err);
  // A bare root run shows the usage and needs no daemon, so it is the cheapest run that goes all
  // the way through Execute.
  ASSERT_EQ(Execute({"--port", "1"}, env), 0);
  // The error stream is deliberately still alive here. A log line that went to the wrong place
  // would show up in it and fail the check, where a destroyed stream would give undefined
  // behaviour.
  log::Print("logged after the run");
  EXPECT_EQ(err.str().find("logged after the run"), std::string::npos) << err.str();
}

TEST(RootTest, HelpFlagAndBareRootNeedNoDaemon) {
  // No fake daemon stands behind port 1, so code 0 shows that help is answered without a
  // connection.
  Outcome h = RunCli({"--port", "1", "status", "--help"});
  EXPECT_EQ(h.code, 0);
  EXPECT_NE(h.out.find("output status in json"), std::string::npos);
  Outcome root = RunCli({"--port", "1"});
  EXPECT_EQ(root.code, 0);
  EXPECT_NE(root.out.find("qorsa-cli, the command line client for Qorsacloud"), std::string::npos);
  // The search is for the bare substring, so the same word in the description of a shown command
  // would fail this too, and the next check likewise.
  EXPECT_EQ(root.out.find("markdown"), std::string::npos);  // hidden
  EXPECT_EQ(root.out.find("device"), std::string::npos);
  Outcome bad = RunCli({"--port", "1", "status", "--nope"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err.rfind("Error: ", 0), 0u);
}

// The remote version line depends on how the remote version compares with the daemon's 1.2.3:
// equal gives no line, empty gives "not checked", and a different one such as 1.2.4 is printed.
// The whole block is compared exactly, so spacing and line order count as well.
TEST(RootTest, VersionBlock) {
  api::HelloResponse hello = HelloAnswer(true, "u", "u@example.com", "pc");
  struct {
    const char* remote;
    const char* line;
  } cases[] = {{"1.2.3", ""}, {"", "remote version    : not checked\n"}, {"1.2.4", "remote version    : 1.2.4\n"}};
  for (const auto& c : cases) {
    hello.mutable_daemoninfo()->mutable_versioninfo()->set_remoteversion(c.remote);
    // Each row needs a fresh daemon, because Greeting copied the message as it stood when the
    // daemon was built.
    FakeDaemon d(Greeting(hello), kToken);
    Outcome o = RunCli(At(d, {"version"}));
    EXPECT_EQ(o.code, 0) << o.err;
    const std::string rule(43, '-');
    EXPECT_EQ(o.out, rule + "\nqorsad executable : /usr/local/bin/qorsad\nqorsad appdata    : /home/u/.qorsad\n"
                            "qorsad logfile    : /var/log/qorsad/qorsabackup.log\nqorsad version    : 1.2.3\n" +
                         c.line + "qorsa-cli version : 0.17.1\nrelease notes     : https://support.qorsa.example/articles/1461561\n" +
                         rule + "\n");
  }
}

TEST(RootTest, UpdateNotice) {
  api::HelloResponse hello = HelloAnswer(true, "u", "u@example.com", "pc");
  // "1.10" has two traps. It lacks a third part, which the notice fills in as 1.10.0, and it is
  // newer than 1.2.3 only when the parts are compared as numbers, since as text "1.10" sorts
  // before "1.2.3".
  hello.mutable_daemoninfo()->mutable_versioninfo()->set_remoteversion("1.10");
  FakeDaemon d(Greeting(hello), kToken);
  Outcome o = RunCli(At(d, {"version"}));
  EXPECT_NE(o.err.find(" Please update from 1.2.3 to version 1.10.0\n"), std::string::npos) << o.err;
  // A remote version that is no proper number must give neither a notice nor an error, so the
  // error stream has to stay empty.
  hello.mutable_daemoninfo()->mutable_versioninfo()->set_remoteversion("1.2.x");
  FakeDaemon d2(Greeting(hello), kToken);
  EXPECT_EQ(RunCli(At(d2, {"version"})).err, "");
}

// The two pointers are checked first of all, and the message is the whole of the error output,
// with no "Error: " in front and no usage after it.
TEST(RootTest, ARunWithoutAClockOrAFileSystemRefusesBeforeDialling) {
  const std::pair<std::function<void(Environment&)>, std::string> cases[] = {
      {[](Environment& env) { env.clock = nullptr; }, "qorsa-cli: no clock given to the run\n"},
      {[](Environment& env) { env.fs = nullptr; }, "qorsa-cli: no file system given to the run\n"},
  };
  for (const auto& [leaveOut, message] : cases) {
    bool dialled = false;
    Outcome o = RunCli({"version"}, "", [&](Environment& env) {
      leaveOut(env);
      // The dial options are asked for on the way to a connection, so a replacement that records
      // being called shows whether the run got that far. The returned options are never expected
      // to be used.
      env.dialOptions = [&] {
        dialled = true;
        return Result<qorsadclient::DialOptions>(qorsadclient::DialOptions{});
      };
    });
    EXPECT_EQ(o.code, 1) << message;
    EXPECT_EQ(o.err, message);
    EXPECT_FALSE(dialled) << message;
  }
}

TEST(RootTest, WrongTokenIsAnAuthenticationError) {
  // The daemon expects another token than the kToken that Env hands to the run, so the greeting
  // itself is refused.
  FakeDaemon d(Greeting(HelloAnswer(false, "", "", "")), "another-token");
  Outcome o = RunCli(At(d, {"version"}));
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("Unauthenticated"), std::string::npos) << o.err;

  // An unreadable token is named when the daemon refuses the call.
  Outcome missing = RunCli(At(d, {"version"}), "", [](Environment& env) {
    // Failing to read the token does not stop the run at once. The daemon is still called, and the
    // reading error is reported in the end because it explains the refusal better than the
    // daemon's own answer.
    env.apiToken = [] { return Result<std::string>(std::unexpected(errors::New("cannot read /x/api.token"))); };
  });
  EXPECT_NE(missing.err.find("Error: cannot read /x/api.token"), std::string::npos) << missing.err;

  // A well-formed token that the daemon refuses is named by where it came from.
  Outcome refused = RunCli(At(d, {"version"}), "", [](Environment& env) {
    env.apiTokenSource = [] { return std::string("/x/api.token"); };
  });
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("Error: qorsad refused the API token from /x/api.token: "), std::string::npos)
      << refused.err;
}

TEST(RootTest, RevokedSessionBlocksAllButLogout) {
  fakedaemon::Script s;
  s.Hello = [](const api::HelloRequest&, api::HelloResponse*) {
    // The refusal travels as a coded record inside the gRPC status. The client recognises the code
    // and prints its own fixed text, not the word "revoked" from the record.
    return rpcerror::Pack(coded::MakeRecord(10, "revoked", {}));
  };
  bool loggedOut = false;
  s.Logout = [&](const api::LogoutRequest& r, api::LogoutResponse*) {
    // Storing the request's field, and not simply true, lets one variable prove two things: that
    // Logout was called and that --keeplocalconfig reached the daemon.
    loggedOut = r.keeplocalconfig();
    return grpc::Status::OK;
  };
  FakeDaemon d(s, kToken);
  Outcome st = RunCli(At(d, {"status"}));
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(st.err, std::string("Error: ") + kRevokedSession + "\n\n");

  // Logout must still work with a revoked session, as it is the way out of that state. It keeps
  // its question, so the run needs the "y" on standard input.
  Outcome lo = RunCli(At(d, {"logout", "--keeplocalconfig"}), "y\n");
  EXPECT_EQ(lo.code, 0) << lo.err;
  EXPECT_EQ(lo.out, "This will logout qorsa-cli and keep local config. Backup will stop. Continue?(y/n): ");
  EXPECT_TRUE(loggedOut);
}

TEST(RootTest, MaintenanceBlocksEverything) {
  fakedaemon::Script s;
  s.Hello = [](const api::HelloRequest&, api::HelloResponse*) {
    return rpcerror::Pack(coded::MakeRecord(11, "maintenance", {}));
  };
  FakeDaemon d(s, kToken);
  // Logout passes a revoked session but not this one. No answer is given on standard input, and
  // the exact error text shows that the run ended before the question was asked.
  Outcome o = RunCli(At(d, {"logout"}));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: We'll be back soon! Maintenance is ongoing.\n\n");
}

TEST(RootTest, LogoutAnsweredNoIsCancelled) {
  FakeDaemon d(Greeting(HelloAnswer(true, "u", "u@example.com", "pc")), kToken);
  Outcome o = RunCli(At(d, {"logout"}), "no\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "ERROR  Cancelled\n");
  // The end of input is not taken as a "no". Both end with code 1, but the message tells a script
  // without input apart from a person who declined.
  Outcome ended = RunCli(At(d, {"logout"}), "");
  EXPECT_EQ(ended.code, 1);
  EXPECT_NE(ended.err.find("end of input"), std::string::npos);
}

// The handlers capture this, so a fixture must stay where it was built and outlive the daemon that
// runs its script. The tests declare the fixture first and the daemon second, which destroys them
// in the right order.
struct LoginFixture {
  fakedaemon::Script script;
  // Names passed to CreateDevice in the order they arrived. Empty means that the run never got as
  // far as naming a device.
  std::vector<std::string> created;
  api::TokenLoginRequest login;
  LoginFixture(api::HelloResponse hello, std::vector<std::string> names) {
    script = Greeting(hello);
    script.ParseLoginObject = [](const api::LoginObjectParseRequest& r, api::LoginObjectParseResponse* resp) {
      // The daemon parses the pasted text, so the fake steers the outcome by the text: "garbage"
      // cannot be parsed, "norealm" parses but lacks its realm, and anything else gives a complete
      // login for user "u".
      if (r.data() == "garbage") return grpc::Status(grpc::StatusCode::UNKNOWN, "illegal base64 data");
      resp->set_username("u");
      resp->set_token("t");
      resp->set_realm(r.data() == "norealm" ? "" : "realm");
      resp->set_wellknownconfigurl("https://id.example/.well-known");
      return grpc::Status::OK;
    };
    script.TokenLogin = [this](const api::TokenLoginRequest& r, api::TokenLoginResponse*) {
      login = r;
      if (r.password() == "bad") return grpc::Status(grpc::StatusCode::UNKNOWN, "x");
      return grpc::Status::OK;
    };
    // The list is fixed when the fixture is built. A device created during the run is not added to
    // it, so the list stands for devices that existed before.
    script.GetRemoteDeviceNames = [names](const api::GetRemoteDeviceNamesRequest&, api::GetRemoteDeviceNamesResponse* r) {
      for (const auto& n : names) r->add_devicenames(n);
      return grpc::Status::OK;
    };
    script.CreateDevice = [this](const api::CreateDeviceRequest& r, api::CreateDeviceResponse*) {
      created.push_back(r.name());
      return grpc::Status::OK;
    };
    script.UserStatus = [](const api::UserStatusRequest&, api::UserStatusResponse* r) {
      r->mutable_status()->set_email("u@example.com");
      r->mutable_status()->set_brand("Qorsacloud");
      return grpc::Status::OK;
    };
  }
};

TEST(LoginTest, TokenThroughStandardInputNamesTheDevice) {
  LoginFixture f(HelloAnswer(false, "", "", ""), {"pc", "pc (1)"});
  FakeDaemon d(f.script, kToken);
  // The answers in order are: accept the terms, an empty token, the real token, and an empty line
  // that accepts the offered name. With "pc" and "pc (1)" taken, the first free name for host "pc"
  // is "pc (2)".
  Outcome o = RunCli(At(d, {"login"}), "yes\n\nTOKEN\n\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "Logged in as u@example.com on Qorsacloud\n");
  EXPECT_NE(o.out.find("Device name [pc (2)]: "), std::string::npos) << o.out;
  // The empty answer to the token prompt asks again.
  EXPECT_NE(o.out.find("Personal login token: Personal login token: "), std::string::npos);
  EXPECT_EQ(f.created, (std::vector<std::string>{"pc (2)"}));
  // The greeting named no earlier user, so there was no local config to offer and the request must
  // not ask for it.
  EXPECT_FALSE(f.login.tryuselocalconfig());
}

TEST(LoginTest, TakenNameOffersTheNextFree) {
  LoginFixture f(HelloAnswer(false, "", "", ""), {"pc", "pc (1)", "laptop"});
  FakeDaemon d(f.script, kToken);
  // "laptop" is typed over the offered "pc (2)" but is already in the list. The next offer is
  // built from the typed name, not from the host name, and the last empty line accepts "laptop
  // (1)".
  Outcome o = RunCli(At(d, {"login"}), "yes\nTOKEN\nlaptop\n\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("the device name [laptop] was already taken. Please choose a different name\n"
                       "Device name [laptop (1)]: "),
            std::string::npos)
      << o.out;
  // One entry only: the taken name was turned down from the list and never sent to the daemon.
  EXPECT_EQ(f.created, (std::vector<std::string>{"laptop (1)"}));
}

// Each row stops the login at a different point, and in none of them may a device be created.
// Declining the terms is a choice and not a failure, so it alone ends with code 0.
TEST(LoginTest, Refusals) {
  struct {
    const char* name;
    api::HelloResponse hello;
    const char* input;
    int code;
    const char* errContains;
  } cases[] = {
      {"already logged in", HelloAnswer(true, "u", "u@example.com", "pc"), "", 1,
       "ERROR  Already logged in as u@example.com"},
      {"terms declined", HelloAnswer(false, "", "", ""), "no\n", 0, ""},
      {"unparseable", HelloAnswer(false, "", "", ""), "yes\ngarbage\n", 1, "That is not a valid login token."},
      {"incomplete", HelloAnswer(false, "", "", ""), "yes\nnorealm\n", 1, "Sorry, the data you pasted was incomplete."},
      {"input ends at the token", HelloAnswer(false, "", "", ""), "yes\n\n", 1, "end of input"},
  };
  for (const auto& c : cases) {
    LoginFixture f(c.hello, {});
    FakeDaemon d(f.script, kToken);
    // In the last row the empty line makes the token prompt appear again, and the end of input
    // then has to stop the run instead of asking for ever.
    Outcome o = RunCli(At(d, {"login"}), c.input);
    EXPECT_EQ(o.code, c.code) << c.name << o.err;
    // An empty errContains is found in any string, so for the declined terms this line checks
    // nothing and only the code counts.
    EXPECT_NE(o.err.find(c.errContains), std::string::npos) << c.name << ": " << o.err;
    // The user gets the sentence written for them, without the text of a JSON parser's exception.
    EXPECT_EQ(o.err.find("json.exception"), std::string::npos) << c.name << ": " << o.err;
    EXPECT_TRUE(f.created.empty()) << c.name;
  }
}

TEST(LoginTest, SameUserMayKeepTheLocalConfig) {
  // The greeting says logged out but still names user "u", the same name that the parsed token
  // gives. That match is what brings up the question about the local config, answered by the third
  // line of input.
  LoginFixture f(HelloAnswer(false, "u", "u@example.com", ""), {});
  FakeDaemon d(f.script, kToken);
  Outcome o = RunCli(At(d, {"login"}), "yes\nTOKEN\nyes\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Existing user info found for user [u@example.com]\nUse local config? (yes/no): "),
            std::string::npos);
  EXPECT_TRUE(f.login.tryuselocalconfig());
  EXPECT_TRUE(f.created.empty());  // no device dialogue
}

TEST(LoginTest, UnnamedDeviceIsNamedBeforeAnyCommand) {
  LoginFixture f(HelloAnswer(true, "u", "u@example.com", ""), {"pc"});
  f.script.Status = [](const api::StatusRequest&, api::StatusResponse*) { return grpc::Status::OK; };
  FakeDaemon d(f.script, kToken);
  // The one empty line answers the name prompt that comes before the command, accepting "pc (1)"
  // because "pc" is taken. The status command itself reads nothing.
  Outcome o = RunCli(At(d, {"status", "--json"}), "\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(f.created, (std::vector<std::string>{"pc (1)"}));
  // The notice is expected on the error stream, since this run was asked for JSON on its output.
  EXPECT_NE(o.err.find("The device name has not been set."), std::string::npos);
  // logout does not name the device.
  LoginFixture g(HelloAnswer(true, "u", "u@example.com", ""), {"pc"});
  g.script.Logout = [](const api::LogoutRequest&, api::LogoutResponse*) { return grpc::Status::OK; };
  FakeDaemon d2(g.script, kToken);
  EXPECT_EQ(RunCli(At(d2, {"logout"}), "y\n").code, 0);
  EXPECT_TRUE(g.created.empty());
}

TEST(WebTest, EscapesAndNeverLogsTheToken) {
  fakedaemon::Script s = Greeting(HelloAnswer(true, "u", "u@example.com", "pc"));
  s.GetAuthToken = [](const api::GetAuthTokenRequest&, api::GetAuthTokenResponse* r) {
    r->set_username("a b&c@x.com");
    // Both values hold characters with a meaning in a query string. Unescaped, the "&" in the
    // token would end it early and start a new parameter.
    r->set_token("s3cr&t=");
    return grpc::Status::OK;
  };
  FakeDaemon d(s, kToken);
  std::string opened;
  Outcome o = RunCli(At(d, {"web"}), "", [&](Environment& env) {
    env.openBrowser = [&](const std::string& url) {
      opened = url;
      return Error();
    };
  });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(opened, "https://www.qorsa.example/login?username=a%20b%26c%40x.com&token=s3cr%26t%3D");
  // The line shown to the user is the same address cut off after "token=", so the name is still
  // visible but the secret reaches only the browser.
  EXPECT_EQ(o.err, "opening https://www.qorsa.example/login?username=a%20b%26c%40x.com&token=\n");
  EXPECT_EQ(o.out.find("s3cr"), std::string::npos);
}

TEST(WebTest, NoBrowserIsAnError) {
  fakedaemon::Script s = Greeting(HelloAnswer(true, "u", "u@example.com", "pc"));
  s.GetAuthToken = [](const api::GetAuthTokenRequest&, api::GetAuthTokenResponse* r) {
    r->set_username("u");
    r->set_token("s3cr3t");
    return grpc::Status::OK;
  };
  FakeDaemon d(s, kToken);
  Outcome o = RunCli(At(d, {"web"}), "", [&](Environment& env) {
    env.openBrowser = [](const std::string&) { return errors::New("no web browser could be started (xdg-open: No such file or directory)"); };
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("no web browser could be started"), std::string::npos) << o.err;
  // The advice gives the plain site address. The login address could not be offered here, as it
  // carries the token, and the next check covers both streams for that reason.
  EXPECT_NE(o.err.find("open https://www.qorsa.example in a browser"), std::string::npos) << o.err;
  EXPECT_EQ((o.out + o.err).find("s3cr3t"), std::string::npos);
}

TEST(RootTest, DeviceRecreateErrorGoesThroughTheFinishHook) {
  fakedaemon::Script s = Greeting(HelloAnswer(true, "u", "u@example.com", "pc"));
  s.RestoreLocalDevice = [](const api::RestoreLocalDeviceRequest&, api::RestoreLocalDeviceResponse*) {
    return rpcerror::Pack(coded::MakeRecord(1, "device is not deleted", {}));
  };
  FakeDaemon d(s, kToken);
  Outcome o = RunCli(At(d, {"device", "recreate"}));
  EXPECT_EQ(o.code, 1);
  // An error from a command's action is printed with "ERROR" and two spaces, unlike the "Error: "
  // of a failed greeting. Only the message of the coded record is shown, without a gRPC status
  // name.
  EXPECT_EQ(o.err, "ERROR  device is not deleted\n");
}

TEST(HelpTest, TopicsAlongTheTree) {
  FakeDaemon d(Greeting(HelloAnswer(true, "u", "u@example.com", "pc")), kToken);
  // Taken from a bare root run, so the later comparison follows the real usage text and needs no
  // change when a command is added.
  const std::string rootUsage = RunCli({"--port", "1"}).out;
  struct {
    std::vector<std::string> words;
    // An empty value here matches every output, as rfind of an empty string at position 0 gives 0.
    // Only the rows with an unknown topic really test the start.
    std::string outStartsWith;
    std::string outContains;
  } cases[] = {
      {{"help"}, "", "qorsa-cli, the command line client for Qorsacloud"},
      {{"help", "status"}, "", "output status in json"},
      {{"help", "device", "recreate"}, "", "Recreates a device that has been deleted on the server."},
      {{"help", "nope"}, "Unknown help topic [`nope`]\n", "qorsa-cli, the command line client for Qorsacloud"},
      {{"help", "device", "nope"}, "Unknown help topic [`nope`]\n", "qorsa-cli, the command line client"},
  };
  for (const auto& c : cases) {
    Outcome o = RunCli(At(d, c.words));
    // Asking for an unknown topic is not a failure: the run names the first word it could not
    // follow, shows the root's usage and ends with code 0.
    EXPECT_EQ(o.code, 0) << c.words.back() << o.err;
    EXPECT_EQ(o.out.rfind(c.outStartsWith, 0), 0u) << c.words.back() << ": " << o.out;
    EXPECT_NE(o.out.find(c.outContains), std::string::npos) << c.words.back() << ": " << o.out;
  }
  // An unknown topic is followed by the root's usage and nothing else.
  EXPECT_EQ(RunCli(At(d, {"help", "nope"})).out, "Unknown help topic [`nope`]\n" + rootUsage);
  // The root's flags still apply among the words.
  Outcome late = RunCli({"help", "--port", std::to_string(d.port()), "status"});
  EXPECT_EQ(late.code, 0) << late.err;
  EXPECT_NE(late.out.find("output status in json"), std::string::npos) << late.out;
  // One command per run: a second one is not a word of the first.
  Outcome two = RunCli({"--port", "1", "status", "version"});
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.err, "Error: unknown argument \"version\"\nRun 'qorsa-cli status --help' for usage.\n") << two.err;
}

TEST(UsageTest, AnUnknownCommandIsAShortErrorInTheWordsAsTyped) {
  // The error names the command under which the word was not found, so "nope" is reported for
  // "qorsa-cli device". After an unknown command the following words are not listed, but surplus
  // arguments of a known command all are.
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--port", "1", "bogus", "word"},
       "Error: unknown command \"bogus\" for \"qorsa-cli\"\nRun 'qorsa-cli --help' for the commands.\n"},
      {{"--port", "1", "device", "nope"},
       "Error: unknown command \"nope\" for \"qorsa-cli device\"\nRun 'qorsa-cli device --help' for the commands.\n"},
      {{"--port", "1", "status", "a", "b"},
       "Error: unknown arguments \"a\" \"b\"\nRun 'qorsa-cli status --help' for usage.\n"},
      {{"--port"}, "Error: flag --port needs a value\nRun 'qorsa-cli --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    Outcome o = RunCli(c.args);
    EXPECT_EQ(o.code, 1) << c.args.back();
    // The exact match also proves that the full usage does not follow, only the hint on how to get
    // it.
    EXPECT_EQ(o.err, c.err) << c.args.back();
    EXPECT_EQ(o.out, "") << c.args.back();
  }
}

// A required word stands bare in the usage line, as in FOLDER, and an optional one stands in
// brackets, as in [REMOTE_PATH].
TEST(UsageTest, UsageLinesNameTheWords) {
  FakeDaemon d(Greeting(HelloAnswer(true, "u", "u@example.com", "pc")), kToken);
  struct {
    std::vector<std::string> words;
    std::string line;
  } cases[] = {
      {{"add", "--help"}, "Usage: qorsa-cli add [OPTIONS] FOLDER\n"},
      {{"rem", "--help"}, "Usage: qorsa-cli rem [OPTIONS] BACKUP\n"},
      {{"ls", "--help"}, "Usage: qorsa-cli ls [OPTIONS] [REMOTE_PATH]\n"},
      {{"webhook", "add", "--help"}, "Usage: qorsa-cli webhook add [OPTIONS] URL\n"},
  };
  for (const auto& c : cases) {
    Outcome o = RunCli(At(d, c.words));
    EXPECT_EQ(o.code, 0) << c.words[0];
    EXPECT_NE(o.out.find(c.line), std::string::npos) << o.out;
  }
}

struct TempDir {
  TempDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qorsa-cli-md-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(MarkdownTest, OnePagePerShownCommand) {
  FakeDaemon d(Greeting(HelloAnswer(true, "u", "u@example.com", "pc")), kToken);
  TempDir dir;
  Outcome o = RunCli(At(d, {"markdown", dir.path}));
  EXPECT_EQ(o.code, 0) << o.err;
  std::set<std::string> pages;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) pages.insert(e.path().filename().string());
  // A page is named by the words of its command joined with underscores, so "config downloadrate"
  // becomes qorsa-cli_config_downloadrate.md and the root has the program's name alone.
  for (const char* shown : {"qorsa-cli.md", "qorsa-cli_help.md", "qorsa-cli_login.md", "qorsa-cli_logout.md",
                            "qorsa-cli_status.md", "qorsa-cli_version.md", "qorsa-cli_web.md", "qorsa-cli_config.md",
                            "qorsa-cli_config_downloadrate.md", "qorsa-cli_ignores_test.md"}) {
    EXPECT_TRUE(pages.contains(shown)) << shown;
  }
  // Hidden commands get no page, and that holds below a shown parent too: config has a page while
  // config slowmomode has none.
  for (const char* hidden : {"qorsa-cli_markdown.md", "qorsa-cli_device.md", "qorsa-cli_backuphistory.md",
                             "qorsa-cli_delete-backup-item.md", "qorsa-cli_config_slowmomode.md",
                             "qorsa-cli_config_photosmonthastext.md"}) {
    EXPECT_FALSE(pages.contains(hidden)) << hidden;
  }
  std::ifstream f(dir.path + "/qorsa-cli_status.md");
  std::stringstream page;
  page << f.rdbuf();
  const std::string head = "## qorsa-cli status\n\nShows you the state of the system right now\n\n### Synopsis\n\n```\n";
  EXPECT_EQ(page.str().rfind(head, 0), 0u) << page.str();
  EXPECT_NE(page.str().find("--verbose"), std::string::npos);
  // The last four characters are the closing fence and its newline, so nothing may come after the
  // usage block.
  EXPECT_EQ(page.str().substr(page.str().size() - 4), "```\n");
}

TEST(MarkdownTest, Failures) {
  FakeDaemon d(Greeting(HelloAnswer(true, "u", "u@example.com", "pc")), kToken);
  // The subfolder "gone" is never created, and the command does not create it either. The root's
  // page is the first to be written, so the failure names that one.
  TempDir dir;
  // A failed write is shown as it is, without the ERROR prefix.
  Outcome missing = RunCli(At(d, {"markdown", dir.path + "/gone"}));
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "write " + dir.path + "/gone/qorsa-cli.md: no such file or directory\n");
  Outcome noFolder = RunCli(At(d, {"markdown"}));
  EXPECT_EQ(noFolder.code, 1);
  EXPECT_EQ(noFolder.err, "ERROR  markdown needs the folder to write the pages into\n");
}

// The program exits without closing the connection; the run hands it over on every way out,
// whether the action ran or the greeting failed, and hands nothing over when it never dialled.
TEST(RootTest, KeepConnectionTakesTheRunsConnection) {
  // The greeting says logged out, and status still runs and succeeds, which gives this test an
  // action that needs no login.
  fakedaemon::Script s = Greeting(HelloAnswer(false, "", "", ""));
  s.Status = [](const api::StatusRequest&, api::StatusResponse*) { return grpc::Status::OK; };
  FakeDaemon d(s, kToken);
  std::unique_ptr<qorsadclient::Cli> kept;
  auto keep = [&kept](Environment& e) { e.keepConnection = &kept; };

  Outcome st = RunCli(At(d, {"status"}), "", keep);
  EXPECT_EQ(st.code, 0) << st.err;
  ASSERT_NE(kept, nullptr);
  // The second Status in the list of calls comes from this line. There is only one Hello, so the
  // call went over the connection already greeted and did not dial again.
  EXPECT_TRUE(kept->GetStatus(false));  // still open, to the same daemon
  EXPECT_EQ(d.Calls(), (std::vector<std::string>{"Hello", "Status", "Status"}));

  fakedaemon::Script revoked;
  revoked.Hello = [](const api::HelloRequest&, api::HelloResponse*) {
    return rpcerror::Pack(coded::MakeRecord(10, "revoked", {}));
  };
  FakeDaemon r(revoked, kToken);
  // Emptied before each further run, as otherwise a pointer left from the run before would pass
  // for a new handover.
  kept.reset();
  EXPECT_EQ(RunCli(At(r, {"status"}), "", keep).code, 1);
  EXPECT_NE(kept, nullptr);

  kept.reset();
  EXPECT_EQ(RunCli({"status", "--help"}, "", keep).code, 0);
  EXPECT_EQ(kept, nullptr);
}

}  // namespace root_test
}  // namespace
}  // namespace qorsa::cmd
