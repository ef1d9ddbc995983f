// The completion scripts and the request command behind them, with and without a daemon.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/clitest.h"
#include "exe/qorsa-cli/cmd/completion/completion.h"

namespace qorsa::cmd {
namespace {
namespace completioncmd_test {

// Sends completion requests through Execute and checks the exact words, the closing line with its
// colon and number, and the exit code. Request builds its own Environment and points it at a port
// from GonePort, which starts a fake daemon just to learn its port and destroys it on return. The
// backup name test uses a live fake daemon with a scripted answer instead. The script tests check
// that printing a shell script never asks for the connection's settings, and that the PowerShell
// text matches a stored copy.
int GonePort() {
  fakedaemon::FakeDaemon gone({});
  return gone.port();
}

// Runs a request with no daemon listening on the port.
clitest::Outcome Request(std::vector<std::string> words, bool descriptions = false) {
  int port = GonePort();
  std::istringstream in;
  std::ostringstream out, err;
  Environment env;
  env.clock = &concurrent::RealClock();
  env.fs = &fsenv::Default();
  env.in = &in;
  env.out = &out;
  env.err = &err;
  env.dialOptions = [] { return Result<qorsadclient::DialOptions>(qorsadclient::DialOptions{.tls = false}); };
  // The request word and the port go in front so that the caller's last word stays last, since
  // that is the word being completed. {"rem", ""} becomes __completeNoDesc --port N rem "".
  words.insert(words.begin(), {descriptions ? "__complete" : "__completeNoDesc", "--port", std::to_string(port)});
  int code = Execute(words, env);
  return {code, out.str(), err.str()};
}

TEST(CompletionCommandTest, CommandsFlagsAndSettingsWithoutADaemon) {
  struct {
    std::vector<std::string> words;
    const char* out;
  } cases[] = {
      {{"st"}, "status\n:4\n"},
      {{"webh"}, "webhook\n:4\n"},
      {{"backuph"}, ":4\n"},  // hidden
      {{"config", "downloadrate", "5"}, "512k\n5m\n:4\n"},
      {{"config", "backuppaused", ""}, "yes\nno\n:4\n"},
      {{"config", "backuppaused", "yes", ""}, ":4\n"},
      {{"config", "timeformat", "RFC33"}, "RFC3339\nRFC3339Nano\n:4\n"},
      {{"config", "usesi"}, "usesiunits\n:4\n"},
      {{"ignores", "add", "--p"}, "--pattern\n--port\n:4\n"},
      {{"add", ""}, ":16\n"},
      {{"rem", "Docs", ""}, ":6\n"},
      {{"rem", ""}, ":0\n"},  // the daemon offers nothing when it is not there
      {{"pause", "--backup", ""}, ":0\n"},
      {{"completion", ""}, "bash\nzsh\nfish\npowershell\n:4\n"},
      {{"version", ""}, ":4\n"},
  };
  for (const auto& c : cases) {
    clitest::Outcome o = Request(c.words);
    EXPECT_EQ(o.code, 0);
    // The label shows only the first and the last word, enough to find the failing row.
    EXPECT_EQ(o.out, c.out) << c.words[0] << " " << c.words.back();
    EXPECT_EQ(o.err, "");
  }
  // With descriptions on, __complete is sent instead, and a tab parts each word from its short
  // help.
  clitest::Outcome d = Request({"sta"}, true);
  EXPECT_EQ(d.out, "status\tShows you the state of the system right now\n:4\n");
}

TEST(CompletionCommandTest, BackupNamesFromTheDaemon) {
  fakedaemon::Script s;  // no Hello: the request does not greet
  s.BackupCompletion = [](const api::BackupCompletionRequest&, api::BackupCompletionResponse* r) {
    r->add_backups("Docs");
    r->add_backups("My Photos (old)");
    return grpc::Status::OK;
  };
  fakedaemon::FakeDaemon d(s);
  // A backup name can be asked for as a plain word, as a flag's separate value, or attached after
  // "--backup=".
  for (std::vector<std::string> words : {std::vector<std::string>{"__completeNoDesc", "rem", "M"},
                                         {"__completeNoDesc", "ignores", "list", "-b", ""},
                                         {"__completeNoDesc", "resume", "--backup="}}) {
    clitest::Outcome o = clitest::Run(d, words);
    EXPECT_EQ(o.code, 0) << o.err;
    // "Docs" is expected even for the typed "M", so the names are not filtered by prefix on this
    // side. Blanks and parentheses come back escaped for the shell.
    EXPECT_EQ(o.out, "Docs\nMy\\ Photos\\ \\(old\\)\n:0\n") << words[1];
  }
  const std::vector<std::string> calls = d.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Hello"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "BackupCompletion"), 3);
}

TEST(CompletionCommandTest, ScriptsNeedNoDaemon) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    std::istringstream in;
    std::ostringstream out, err;
    Environment env;
    env.clock = &concurrent::RealClock();
    env.fs = &fsenv::Default();
    env.in = &in;
    env.out = &out;
    env.err = &err;
    // Asking for the connection's settings at all would be a fault here.
    env.dialOptions = [] { return Result<qorsadclient::DialOptions>(errors::Fail(errors::New("no dialling"))); };
    EXPECT_EQ(Execute({"--port", std::to_string(GonePort()), "completion", shell}, env), 0) << err.str();
    EXPECT_NE(out.str().find("qorsa-cli"), std::string::npos);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(CompletionCommandTest, PowershellScriptGolden) {
  std::ifstream f(std::string(QORSA_CMD_TESTDATA) + "/qorsa-cli_completions.ps1");
  ASSERT_TRUE(f.good());
  std::stringstream want;
  want << f.rdbuf();
  // The comparison is exact, so a change to the generated script needs the stored file changed
  // with it.
  EXPECT_EQ(completion::PowershellScript("qorsa-cli"), want.str());
}

}  // namespace completioncmd_test
}  // namespace
}  // namespace qorsa::cmd
