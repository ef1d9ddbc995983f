// The built qorsa-cli and qorsad against a fake cloud that stops, freezes or comes back while
// transfers run: clients waiting on a job hear how it ended, the stop ends in time, a failed
// file fails the waiting command, a retry right after the service is back works, and listings
// end when the service does not answer, and the backup area still names its devices from the
// kept copy.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace outage_e2e_test {

using namespace std::chrono_literals;
using e2e::Show;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// How long the daemon answers a listing from memory.
constexpr auto kListingFresh = 5s;

class OutageE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::Options o;
    o.PersistCloud = true;
    // What the client's stop call allows.
    o.DaemonStopLimit = 20s;
    auto w = e2e::World::Start(std::move(o));
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    ASSERT_FALSE(local_.Path().empty());
  }
  void TearDown() override {
    if (world_ && cloudUp_) world_->Cloud().Thaw();
  }
  void StopCloud() {
    cloudUp_ = false;
    world_->StopCloud();
  }
  void StartCloud() {
    ASSERT_FALSE(world_->StartCloud());
    cloudUp_ = true;
  }
  void Up() {
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << err.Message();
    err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << "\n" << world_->DaemonLog();
  }
  e2e::Outcome Cli(std::vector<std::string> args) { return world_->Cli(std::move(args)); }
  std::future<e2e::Outcome> CliAsync(std::vector<std::string> args) {
    return std::async(std::launch::async, [this, args] { return world_->Cli(args); });
  }
  // The id of the download job from remote ("/sync/q1") once it is listed.
  std::string JobOf(const std::string& remote) {
    std::string id;
    e2e::Eventually([&] {
      auto o = Cli({"list", "downloads", "--json"});
      nlohmann::json j = nlohmann::json::parse(o.Out, nullptr, false);
      if (!j.is_array()) return false;
      for (const auto& job : j) {
        if (job.is_object() && job.value("Remote", "") == remote) id = job.value("Id", "");
      }
      return !id.empty();
    });
    return id;
  }
  std::string Dest(const std::string& name) {
    const std::string d = local_.Path() + "/" + name;
    fs::create_directories(d);
    return d;
  }

  std::unique_ptr<e2e::World> world_;
  bool cloudUp_ = true;
  e2e::LocalFolder local_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A waiting client of a queued job that is aborted returns at once; a cancel reaches the
// running job under a small download rate within seconds; a stop with a capped job running and
// one queued ends within the client's limit, and the clients waiting on both return.
TEST_F(OutageE2eTest, WaitersOfAbortedAndStoppedDownloadsReturnAndTheStopEndsInTime) {
  for (const char* name : {"slow", "q2"}) {
    world_->Cloud().files().AddFile("alice", std::string("/sync/") + name + "/big.bin",
                                    cloudtest::Content(2'000'000, 7), 1700000000000);
  }
  for (const char* name : {"q1", "q3"}) {
    world_->Cloud().files().AddFile("alice", std::string("/sync/") + name + "/small.bin", "small", 1700000000000);
  }
  ASSERT_NO_FATAL_FAILURE(Up());
  e2e::Outcome rate = Cli({"config", "downloadrate", "20kb"});
  ASSERT_EQ(rate.Code, 0) << Show(rate);

  e2e::Outcome slow = Cli({"download", "Sync/slow", Dest("slow")});
  ASSERT_EQ(slow.Code, 0) << Show(slow);
  const std::string running = e2e::StartedId(slow.Out);
  ASSERT_FALSE(running.empty()) << Show(slow);

  auto waitQueued = CliAsync({"download", "--json", "Sync/q1", Dest("q1")});
  const std::string queued = JobOf("/sync/q1");
  ASSERT_FALSE(queued.empty()) << world_->DaemonLog();
  e2e::Outcome abort = Cli({"download", "--abort=" + queued});
  ASSERT_EQ(abort.Code, 0) << Show(abort);
  ASSERT_EQ(waitQueued.wait_for(1s), std::future_status::ready) << "the waiting client still waits";
  e2e::Outcome waited = waitQueued.get();
  EXPECT_EQ(waited.Code, 1) << Show(waited);
  EXPECT_EQ(waited.Out, "") << "no statistics of a job that did not run";

  auto waitNext = CliAsync({"download", "--json", "Sync/q2", Dest("q2")});
  ASSERT_FALSE(JobOf("/sync/q2").empty()) << world_->DaemonLog();
  // slow and q2 hold the same big file: a later request for it is q2's.
  auto bigAsked = [&] {
    const std::string path = "/dl/" + md5::Checksum(cloudtest::Content(2'000'000, 7));
    const auto calls = world_->Cloud().log().Of("rest");
    return std::ranges::count_if(calls, [&](const fakecloud::Call& c) { return c.Method == "GET" && c.Path == path; });
  };
  const auto askedBefore = bigAsked();
  const auto cancelled = Clock::now();
  abort = Cli({"download", "--abort=" + running});
  ASSERT_EQ(abort.Code, 0) << Show(abort);
  EXPECT_LT(Clock::now() - cancelled, 5s) << "the cancel of a capped download took " << Seconds(Clock::now() - cancelled)
                                          << " s";

  // q2 runs now, capped; q3 waits behind it.
  auto waitLast = CliAsync({"download", "--json", "Sync/q3", Dest("q3")});
  ASSERT_FALSE(JobOf("/sync/q3").empty()) << world_->DaemonLog();
  ASSERT_TRUE(e2e::Eventually([&] { return bigAsked() > askedBefore; }, 30s)) << "q2 never ran\n" << world_->DaemonLog();
  const auto stopping = Clock::now();
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, 0);
  EXPECT_LT(Clock::now() - stopping, 20s);
  for (auto* w : {&waitNext, &waitLast}) {
    ASSERT_EQ(w->wait_for(5s), std::future_status::ready) << "a client still waits after the stop";
    e2e::Outcome o = w->get();
    EXPECT_EQ(o.Code, 1) << Show(o);
    EXPECT_EQ(o.Out, "") << Show(o);
  }
}

// The service freezes in the middle of the only file and then goes: the waiting JSON download
// fails and names the file, with no statistics.
TEST_F(OutageE2eTest, AJsonDownloadWhoseFileDidNotArriveFailsNamingIt) {
  const std::string content = cloudtest::Content(3'000'000, 11);
  world_->Cloud().files().AddFile("alice", "/sync/half/big.bin", content, 1700000000000);
  auto stalled = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  fakecloud::Fault freeze;
  freeze.StallInBody = 1ms;
  freeze.OnStall = [this, stalled, once] {
    std::call_once(*once, [&] {
      world_->Cloud().Freeze();
      stalled->set_value();
    });
  };
  world_->Cloud().faults().Set("GET /dl/" + md5::Checksum(content), freeze);
  ASSERT_NO_FATAL_FAILURE(Up());
  auto dl = CliAsync({"download", "--json", "Sync/half", Dest("half")});
  ASSERT_EQ(stalled->get_future().wait_for(30s), std::future_status::ready) << world_->DaemonLog();
  // The freeze lasts a real moment before the service goes.
  std::this_thread::sleep_for(500ms);
  StopCloud();
  e2e::Outcome o = dl.get();
  EXPECT_EQ(o.Code, 1) << Show(o) << world_->DaemonLog();
  EXPECT_EQ(o.Out, "") << Show(o);
  EXPECT_NE(o.Err.find("ERROR  1 of the download's files failed, the first "), std::string::npos) << Show(o);
  EXPECT_NE(o.Err.find("big.bin"), std::string::npos) << Show(o);
  EXPECT_FALSE(fs::exists(local_.Path() + "/half/half/big.bin"));
}

// With the service frozen, a listing, the trash and a file to standard output end within the
// wait a request without a caller's limit is given, and say that the cloud did not answer.
TEST_F(OutageE2eTest, CommandsEndWhenTheFrozenCloudDoesNotAnswer) {
  world_->Cloud().files().AddFile("alice", "/archive/alice-laptop/a.txt", "archived", 1700000000000);
  ASSERT_NO_FATAL_FAILURE(Up());
  world_->Cloud().Freeze();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ls", "Archive"}, {"trash", "list"}, {"download", "-O", "Archive/alice-laptop/a.txt"}}) {
    const auto start = Clock::now();
    e2e::Outcome o = Cli(args);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(o.TimedOut) << args[0] << "\n" << Show(o);
    EXPECT_LT(took, 40s) << args[0] << " took " << Seconds(took) << " s";
    EXPECT_EQ(o.Code, 1) << Show(o);
    EXPECT_NE(o.Err.find("the cloud did not answer"), std::string::npos) << Show(o);
  }
  world_->Cloud().Thaw();
  e2e::Outcome ls = Cli({"ls", "Archive/alice-laptop"});
  EXPECT_EQ(ls.Code, 0) << Show(ls);
  EXPECT_NE(ls.Out.find("a.txt"), std::string::npos) << Show(ls);
}

// An upload job that the outage failed is retried 3 s after the service is back, and every
// file arrives.
TEST_F(OutageE2eTest, ARetryThreeSecondsAfterTheCloudIsBackSucceeds) {
  const std::string folder = Dest("docs");
  for (int i = 0; i < 3; ++i) e2e::Spit(folder + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(Up());
  StopCloud();
  e2e::Outcome up = Cli({"archive", folder});
  ASSERT_EQ(up.Code, 0) << Show(up) << world_->DaemonLog();
  const std::string id = e2e::StartedId(up.Out);
  ASSERT_FALSE(id.empty()) << Show(up);
  e2e::Outcome list;
  ASSERT_TRUE(e2e::Eventually([&] {
    list = Cli({"list", "uploads"});
    return list.Out.find("could not be uploaded") != std::string::npos;
  }, 60s)) << Show(list) << world_->DaemonLog();
  // Long enough an outage for the connection's back-off to outlast the wait below.
  std::this_thread::sleep_for(20s);
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  // The retry comes three real seconds after the service is back.
  std::this_thread::sleep_for(3s);
  e2e::Outcome retry = Cli({"archive", "--retry=" + id});
  ASSERT_EQ(retry.Code, 0) << Show(retry) << world_->DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] {
    return e2e::RemoteFiles(world_->Cloud(), "alice", "/archive/alice-laptop/docs/").size() == 3;
  }, 30s)) << Show(Cli({"list", "uploads"})) << world_->DaemonLog();
  list = Cli({"list", "uploads"});
  EXPECT_EQ(list.Out.find("could not be uploaded"), std::string::npos) << Show(list) << world_->DaemonLog();
}

// The devices of the backup area, once listed, are kept: with the service gone the listing of
// the area still names them, and a folder below it, never kept, fails.
TEST_F(OutageE2eTest, TheBackupAreasDevicesAreListedFromTheKeptCopyWhileTheCloudIsAway) {
  ASSERT_NO_FATAL_FAILURE(Up());
  fakecloud::Files& files = world_->Cloud().files();
  const auto account = world_->Cloud().state().Get("alice");
  ASSERT_TRUE(account && account->Devices.size() == 1u);
  const std::string device = account->Devices[0].id();
  files.AddFile("alice", "/backup/" + device + "/docs/report.txt", "quarterly", 1700000000000);
  auto area = files.Get("alice", "/backup/" + device);
  ASSERT_TRUE(area.has_value());
  area->Name = "alice-laptop";
  files.Put("alice", *area);
  e2e::Outcome online = Cli({"ls", "Backup"});
  ASSERT_EQ(online.Code, 0) << Show(online);
  ASSERT_NE(online.Out.find("alice-laptop"), std::string::npos) << Show(online);

  StopCloud();
  // Past the few seconds a listing is answered from memory: what it shows comes from the kept copy.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kListingFresh) + 1s);
  e2e::Outcome kept = Cli({"ls", "Backup"});
  EXPECT_EQ(kept.Code, 0) << Show(kept) << world_->DaemonLog();
  EXPECT_NE(kept.Out.find("alice-laptop"), std::string::npos) << Show(kept);
  e2e::Outcome below = Cli({"ls", "Backup/alice-laptop/docs"});
  EXPECT_EQ(below.Code, 1) << Show(below);
  EXPECT_EQ(below.Out.find("report.txt"), std::string::npos) << Show(below);
  ASSERT_NO_FATAL_FAILURE(StartCloud());
}

}  // namespace outage_e2e_test
}  // namespace
}  // namespace qorsa
