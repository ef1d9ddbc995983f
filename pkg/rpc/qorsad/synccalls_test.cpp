// The sync calls of the client wrapper: each one's own time limit, and the streams' readings.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "assets/assets.h"
#include "pkg/rpc/qorsad/fakedaemon/fakedaemon.h"
#include "pkg/rpc/qorsad/qorsad.h"

namespace qorsa::qorsadclient {
namespace {
namespace synccalls_test {

using std::chrono::milliseconds;

// Gives out a new copy each time, so the deadlines a test changes for one client do not reach the
// next.
DialOptions Options() {
  DialOptions o;
  o.rootPem = std::string(*assets::Asset(assets::kDaemonCert));
  return o;
}

// Drops the value and keeps the error, so that calls returning a Result fit the same table
// signature as those returning an Error.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// OK here means that the error carries no gRPC status, not that the call went well. The tests use
// it to show that an error was mapped.
grpc::StatusCode CodeOf(const Error& err) {
  const auto* s = StatusOf(err);
  return s ? s->code() : grpc::StatusCode::OK;
}

// Every answer waits until released (or 20 s), so only a call's own limit ends it early.
struct StalledDaemon {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;

  // The handler captures this, so the StalledDaemon must outlive the fake daemon that runs it; the
  // test declares it first for that reason.
  template <class Req, class Resp>
  fakedaemon::Unary<Req, Resp> Stall() {
    return [this](const Req&, Resp*) {
      std::unique_lock lock(mu);
      // Waiting gives up the mutex, so several handlers can stall at once. The predicate ignores
      // spurious wakeups and lets a handler that comes after the release return at once.
      cv.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
      return grpc::Status::OK;
    };
  }
  void Release() {
    std::lock_guard lock(mu);
    // Set under the mutex, so a handler cannot test the flag, miss the notification and then sleep
    // out its full time.
    released = true;
    cv.notify_all();
  }
};

// Proves for each call which deadline field it uses: that field alone is short, and the daemon
// answers too late to meet it.
TEST(SyncCalls, EachCallEndsAtItsOwnTimeLimit) {
  StalledDaemon stalled;
  fakedaemon::Script s;
  s.SyncSetup = stalled.Stall<api::SetupSyncRequest, api::SetupSyncResponse>();
  s.SetSyncDebugUploadFlags = stalled.Stall<api::SetSyncDebugUploadFlagsRequest, api::SetSyncDebugUploadFlagsResponse>();
  s.GetSyncSelective = stalled.Stall<api::GetSyncSelectiveRequest, api::GetSyncSelectiveResponse>();
  s.SetSyncSelective = stalled.Stall<api::SetSyncSelectiveRequest, api::SetSyncSelectiveResponse>();
  s.SyncStart = stalled.Stall<api::StartSyncRequest, api::StartSyncResponse>();
  s.SyncStop = stalled.Stall<api::StopSyncRequest, api::StopSyncResponse>();
  s.SyncReset = stalled.Stall<api::ResetSyncRequest, api::ResetSyncResponse>();
  s.SyncMove = stalled.Stall<api::MoveSyncRequest, api::MoveSyncResponse>();
  s.UploadLogs = stalled.Stall<api::UploadLogsRequest, api::UploadLogsResponse>();
  s.SyncChangeList = stalled.Stall<api::SyncChangeListRequest, api::SyncChangeListResponse>();
  fakedaemon::FakeDaemon d(s);

  struct Case {
    const char* name;
    // A pointer to member names the field under test, so one loop can set any limit without a
    // switch.
    milliseconds Deadlines::* limit;
    std::function<Error(Cli&)> call;
  };
  const Case cases[] = {
      {"SetupSync", &Deadlines::syncSetup, [](Cli& c) { return c.SetupSync("/r", {}); }},
      {"SetSyncDebugUploadFlags", &Deadlines::syncSettings,
       [](Cli& c) { return c.SetSyncDebugUploadFlags(settings::Full); }},
      {"GetSyncSelective", &Deadlines::syncSettings, [](Cli& c) { return ErrorOf(c.GetSyncSelective()); }},
      {"SetSyncSelective", &Deadlines::syncSettings, [](Cli& c) { return c.SetSyncSelective({"a"}); }},
      {"SyncStart", &Deadlines::syncStart, [](Cli& c) { return c.SyncStart(false); }},
      {"SyncStop", &Deadlines::syncStop, [](Cli& c) { return c.SyncStop(); }},
      {"SyncReset", &Deadlines::syncReset, [](Cli& c) { return c.SyncReset(); }},
      {"SyncMove", &Deadlines::syncMove, [](Cli& c) { return c.SyncMove("/r"); }},
      {"SendLogs", &Deadlines::sendLogs, [](Cli& c) { return c.SendLogs(); }},
      {"SyncLog", &Deadlines::syncLog, [](Cli& c) { return ErrorOf(c.SyncLog(3)); }},
  };
  for (const Case& c : cases) {
    DialOptions o = Options();
    // Every other limit outlasts the stall, so a call on the wrong limit succeeds late.
    for (auto field : {&Deadlines::syncSetup, &Deadlines::syncSettings, &Deadlines::syncStart, &Deadlines::syncStop,
                       &Deadlines::syncReset, &Deadlines::syncMove, &Deadlines::sendLogs, &Deadlines::syncLog}) {
      // Five minutes against a stall of 20 s: a call that reads one of these limits gets an OK
      // answer and so no error, which the assertion below reports.
      o.deadlines.*field = std::chrono::minutes(5);
    }
    // Must follow the loop, which has just set this same field to five minutes.
    o.deadlines.*(c.limit) = milliseconds(50);
    auto cli = *Cli::NewCli(d.address(), "v", o);
    Error err = c.call(*cli);
    // A failed assertion leaves the test before Release; the handlers then end by their own 20 s.
    ASSERT_TRUE(err) << c.name << " ended without its limit";
    // Mapped: the status is gone, the deadline's text stays.
    EXPECT_EQ(err.Message(), "Deadline Exceeded") << c.name;
  }
  // The clients gave up after 50 ms, but their handlers may still be waiting. Freeing them here
  // lets the fake daemon shut down without sitting out the stall.
  stalled.Release();
}

TEST(SyncCalls, MetadataSortsByKindAndTriggerKeepsTheStatus) {
  // Captured by reference in both handlers, so changing it later makes the same fake fail without
  // a new server.
  grpc::Status end = grpc::Status::OK;
  fakedaemon::Script s;
  s.SyncSelectiveMetadata = [&](const api::SyncSelectiveMetadataRequest& req,
                                std::vector<api::SyncSelectiveMetadataResponse>* out) {
    out->emplace_back().mutable_remote()->set_name("R1");
    out->emplace_back().mutable_local()->set_name("L1");
    // The two values tell the requests apart: 500 shows that the flag for byte counts reached the
    // daemon, and 1 is a total that the reset below must visibly replace.
    out->emplace_back().set_totalremotesize(req.includebytecounts() ? 500 : 1);
    out->emplace_back().mutable_remote()->set_name("R2");
    // Comes after the total on purpose. Ahead of it, the total of 1 would overwrite the reset and
    // the test could not see it.
    if (!req.includebytecounts()) out->emplace_back();  // of no known kind
    return end;
  };
  s.SyncTrigger = [&](const api::TriggerSyncRequest&, std::vector<api::TriggerSyncResponse>* out) {
    out->emplace_back().set_value("one");
    out->emplace_back().set_value("two");
    return end;
  };
  fakedaemon::FakeDaemon d(s);
  auto cli = *Cli::NewCli(d.address(), "v", Options());

  auto withSizes = cli->GetSyncMetadata(true);
  ASSERT_TRUE(withSizes.has_value()) << withSizes.error().Message();
  // Two remote items with a local one and the total between them: the order within a kind must
  // survive the mixing.
  ASSERT_EQ(withSizes->remote.size(), 2u);
  EXPECT_EQ(withSizes->remote[1].name(), "R2");
  ASSERT_EQ(withSizes->local.size(), 1u);
  EXPECT_EQ(withSizes->local[0].name(), "L1");
  EXPECT_EQ(withSizes->totalRemoteSize, 500);
  auto reset = cli->GetSyncMetadata(false);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->totalRemoteSize, 0) << "a message of no known kind sets the total back";

  std::vector<std::string> lines;
  // An Error that tests false means success.
  EXPECT_FALSE(cli->SyncTrigger([&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));

  // From here on both streams still send their messages, then end with this failure.
  end = grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away");
  auto failed = cli->GetSyncMetadata(true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "going away");
  EXPECT_EQ(CodeOf(failed.error()), grpc::StatusCode::OK) << "mapped";
  // Emptied so that the count of two below comes from the failing run alone.
  lines.clear();
  Error trig = cli->SyncTrigger([&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(IsUnavailable(trig)) << "raw: " << trig.Message();
  EXPECT_EQ(lines.size(), 2u) << "what came before the failure was handed on";
}

}  // namespace synccalls_test
}  // namespace
}  // namespace qorsa::qorsadclient
