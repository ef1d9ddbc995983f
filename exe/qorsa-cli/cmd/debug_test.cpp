// The debug settings, memory-dump and feedback commands against a fake daemon that keeps the
// debug settings it is sent.
#include <mutex>

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/clitest.h"

namespace qorsa::cmd {
namespace {
namespace debug_test {

// The fake's handlers and the test bodies share these fields, and the handlers take mu before
// touching them. A test must not hold mu while it runs a command, or the handler would wait for
// the lock and the command for the handler.
struct DebugDaemon {
  std::mutex mu;
  api::DebugSettings settings;
  // Counts the settings writes, which lets a test show that a refused or failed command sent none.
  int sets = 0;
  std::vector<std::string> calls;
  // Returned by SendFeedback, and by GetDebugSettings when it is not OK. The SetDebugSettings and
  // MemoryDump handlers answer OK whatever it holds.
  grpc::Status answer = grpc::Status::OK;
  // Has to stay the last member. Members are built in order and destroyed in reverse, so the
  // fields the handlers use exist before the fake starts and outlive it.
  fakedaemon::FakeDaemon d{Script()};

  fakedaemon::Script Script() {
    // Starts from the shared greeting script and fills in four more calls. The lambdas capture
    // this, so they are tied to this one object and must not outlive it.
    fakedaemon::Script s = clitest::Greeting();
    s.GetDebugSettings = [this](const api::DebugSettingsRequest&, api::DebugSettingsResponse* resp) {
      std::lock_guard lock(mu);
      if (!answer.ok()) return answer;
      *resp->mutable_settings() = settings;
      return grpc::Status::OK;
    };
    s.SetDebugSettings = [this](const api::DebugSettingsRequest& req, api::DebugSettingsResponse*) {
      std::lock_guard lock(mu);
      // Replaces the whole record instead of merging. A command that sent just its own field would
      // therefore wipe the others, and the tests would notice.
      settings = req.settings();
      ++sets;
      return grpc::Status::OK;
    };
    s.MemoryDump = [this](const api::MemoryDumpRequest& req, api::MemoryDumpResponse* resp) {
      std::lock_guard lock(mu);
      calls.push_back("MemoryDump " + req.path());
      resp->set_message("Wrote memory heap pprof to: " + req.path());
      return grpc::Status::OK;
    };
    s.SendFeedback = [this](const api::SendFeedbackRequest& req, api::SendFeedbackResponse*) {
      std::lock_guard lock(mu);
      // Records text, emotion and screenshot size on one line, so the trailing 0 in the expected
      // call means that no screenshot was sent.
      calls.push_back("SendFeedback " + req.text() + " " + std::to_string(req.emotion()) + " " +
                      std::to_string(req.screenshot().size()));
      return answer;
    };
    return s;
  }
};

// The rows share one daemon and their order matters, because a refused row must leave the value of
// the row before it. "On" sets profiling to true, the three usage errors expect it to be still
// true, and "OFF" then clears it.
TEST(DebugSettings, OnOrOffSwitchesOneFieldAndAnythingElseIsAUsageError) {
  DebugDaemon dd;
  struct Case {
    std::vector<std::string> args;
    int code;
    bool profiling;
  } cases[] = {
      {{"debugsettings", "profiling", "on"}, 0, true},    {{"debugsettings", "profiling", "off"}, 0, false},
      {{"debugsettings", "profiling", "On"}, 0, true},    {{"debugsettings", "profiling", "maybe"}, 1, true},
      {{"debugsettings", "profiling"}, 1, true},          {{"debugsettings", "profiling", "on", "x"}, 1, true},
      {{"debugsettings", "profiling", "OFF"}, 0, false},
  };
  for (const auto& c : cases) {
    auto o = clitest::Run(dd.d, c.args);
    EXPECT_EQ(o.code, c.code) << testing::PrintToString(c.args) << o.err;
    // Taken after the run and released at the end of each round, so that the next command's
    // handlers can lock it.
    std::lock_guard lock(dd.mu);
    EXPECT_EQ(dd.settings.profiling(), c.profiling) << testing::PrintToString(c.args);
  }
  auto o = clitest::Run(dd.d, {"debugsettings", "grpclogging", "on"});
  EXPECT_EQ(o.code, 0) << o.err;
  std::lock_guard lock(dd.mu);
  EXPECT_TRUE(dd.settings.grpclogging());
  EXPECT_FALSE(dd.settings.profiling());  // the rest of the record came back unchanged
}

// Covers both paths that read the settings: showing them and switching one. INTERNAL is used
// because UNAVAILABLE would replace the daemon's text with the connection hint.
TEST(DebugSettings, AFailingDaemonEndsWithTheOpsLineAndAnError) {
  DebugDaemon dd;
  dd.answer = grpc::Status(grpc::StatusCode::INTERNAL, "broken");
  for (std::vector<std::string> args : {std::vector<std::string>{"debugsettings"},
                                         std::vector<std::string>{"debugsettings", "shellext-tracing", "on"}}) {
    auto o = clitest::Run(dd.d, args);
    EXPECT_EQ(o.code, 1) << testing::PrintToString(args);
    EXPECT_EQ(o.err, "Ops broken\n") << o.err;
  }
  // The switch command gave up at its read and never reached the write.
  EXPECT_EQ(dd.sets, 0);
}

TEST(DebugSettings, ShowsTheRecordAsJSONWithoutZeroFields) {
  DebugDaemon dd;
  auto empty = clitest::Run(dd.d, {"debugsettings"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  // The record is looked for in err because the commands log it. With all fields at zero, nothing
  // but the empty braces is left.
  EXPECT_NE(empty.err.find("{}"), std::string::npos) << empty.err;
  dd.settings.set_profiling(true);
  auto on = clitest::Run(dd.d, {"debugsettings"});
  EXPECT_NE(on.err.find("{\n \"Profiling\": true\n}"), std::string::npos) << on.err;
}

TEST(GrpcDelay, AppendsAndDeletesTheFirstEntryOfAMethod) {
  DebugDaemon dd;
  ASSERT_EQ(clitest::Run(dd.d, {"debugsettings", "grpcdelay", "--method", "/api.Qorsa/Status"}).code, 0);
  // The first command leaves --delay out and gets the default of 100ms; this one adds a second
  // entry for the same method and does not replace the first.
  ASSERT_EQ(clitest::Run(dd.d, {"debugsettings", "grpcdelay", "--method", "/api.Qorsa/Status", "--delay", "90s"}).code, 0);
  {
    // The block limits the lock to these checks; held any longer, it would block the next
    // command's handlers.
    std::lock_guard lock(dd.mu);
    ASSERT_EQ(dd.settings.delays_size(), 2);
    EXPECT_EQ(dd.settings.delays(0).delayduration(), "100ms");
    EXPECT_EQ(dd.settings.delays(1).delayduration(), "1m30s");
  }
  ASSERT_EQ(clitest::Run(dd.d, {"debugsettings", "grpcdelay", "--method", "/api.Qorsa/Status", "--delete"}).code, 0);
  {
    std::lock_guard lock(dd.mu);
    ASSERT_EQ(dd.settings.delays_size(), 1);
    // The 100ms entry came first and was removed, which leaves the later one at index 0.
    EXPECT_EQ(dd.settings.delays(0).delayduration(), "1m30s");
  }
  const int before = dd.sets;
  auto bad = clitest::Run(dd.d, {"debugsettings", "grpcdelay", "--delay", "x"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(dd.sets, before);  // refused before any call
}

// The fake writes no file: it records the path it was sent and repeats it in its reply, so the
// test can check the sent path and the shown reply separately.
TEST(MemoryDump, SendsTheProfilePathInTheGivenFolder) {
  DebugDaemon dd;
  auto o = clitest::Run(dd.d, {"debug", "memory-dump", "--path", "/tmp/d"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("Creating memory profile @ /tmp/d/qorsad-memory-dump.pb.gz"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("\"message\": \"Wrote memory heap pprof to: /tmp/d/qorsad-memory-dump.pb.gz\""),
            std::string::npos)
      << o.err;
  std::lock_guard lock(dd.mu);
  // Comparing the whole list also shows that the daemon was called exactly once.
  EXPECT_EQ(dd.calls, std::vector<std::string>{"MemoryDump /tmp/d/qorsad-memory-dump.pb.gz"});
}

TEST(SendFeedback, SendsTheFixedMessageAndShowsAFailureTwice) {
  DebugDaemon dd;
  EXPECT_EQ(clitest::Run(dd.d, {"sendfeedback"}).code, 0);
  // Set after the successful run, so the same command now meets a failing daemon. The failed call
  // is recorded too, which is why the check below looks at calls[0], the first run.
  dd.answer = grpc::Status(grpc::StatusCode::UNAVAILABLE, "collector down");
  auto o = clitest::Run(dd.d, {"sendfeedback"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("WAT"), std::string::npos) << o.err;
  std::lock_guard lock(dd.mu);
  EXPECT_EQ(dd.calls[0], "SendFeedback Hello from qorsa-cli 2 0");
}

}  // namespace debug_test
}  // namespace
}  // namespace qorsa::cmd
