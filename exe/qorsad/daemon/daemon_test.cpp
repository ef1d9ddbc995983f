#include "exe/qorsad/daemon/daemon.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "exe/qorsad/daemon/testversionserver.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CapturedLog {
 public:
  CapturedLog() {
    log::SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_ += l;
    });
  }
  ~CapturedLog() { log::SetOutput(nullptr); }
  std::string lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::string lines_;
};

struct FakeThrottler final : throttler::SimpleThrottler {
  std::atomic<int64_t> size{0};
  std::atomic<int> resizes{0};
  void Resize(int64_t n) override {
    size = n;
    ++resizes;
  }
  int64_t Size() const override { return size; }
};

struct FakeBackup final : backupapp::Unavailable {
  std::atomic<int> modeChanges{0};
  bool crashOnModeChange = false;
  Error Load() override { return {}; }
  Error Stop() override { return {}; }
  void SchedulerModeChanged(const config::BackupSettings&) override {
    ++modeChanges;
    if (crashOnModeChange) throw std::runtime_error("scheduler exploded");
  }
  Error Resume() override { return {}; }
  void StopAll() override {}
  Error SetIgnoreHiddenFiles(bool) override { return {}; }
  Error AddBackup(const backupapp::AddBackupPathRequest& req) override {
    added.push_back(req.Path.String());
    return {};
  }
  Error RemoveBackup(const localpath::LPath& path) override {
    removed.push_back(path.String());
    return {};
  }
  std::vector<std::string> added, removed;  // touched only on the loop
};

struct FakeSentry final : CrashReporter {
  std::mutex mu;
  std::vector<std::string> captured;
  void Breadcrumb(std::string_view, std::string_view, std::string_view) override {}
  void Capture(std::string_view failure, std::string_view) override {
    std::lock_guard lock(mu);
    captured.emplace_back(failure);
  }
  bool Flush(std::chrono::nanoseconds) override { return true; }
};

struct FakeAuth final : auth::Unavailable {
  std::atomic<int> emergencyStops{0};
  bool loggedIn = false;
  bool LoggedIn() override { return loggedIn; }
  bool HasBeenLoggedout() override { return false; }
  void EmergencyStop() override { ++emergencyStops; }
};

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorsa-daemon-XXXXXX";
    path_ = mkdtemp(tmpl);
    rt_.AppdataPath = localpath::NewFromAbsolute(path_);
    rt_.Version = "0.17.200";
    rt_.Hostname = "testhost";
    services_.UploadThrottler = uploads_;
    services_.Backup = backup_;
    services_.Sentry = sentry_;
    services_.Auth = auth_;
    services_.PostStatus = [this] { ++posts_; };
    options_.Clock = &clock_;
    options_.Update = server_.Options();
    server_.Serve(200, "0.18.0\n");
  }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(path_);
  }
  void WriteSettings(const config::UserConfig& cfg) {
    ASSERT_FALSE(config::Save(cfg, rt_.AppdataPath, nullptr));
  }
  Daemon& Make() {
    auto d = NewDaemon(rt_, services_, options_);
    EXPECT_TRUE(d.has_value());
    daemon_ = std::move(*d);
    return *daemon_;
  }
  // Started, with the loop waiting on its minute tick, web-hook timer and update timer, and the
  // free-space watch on its own timer.
  Daemon& Started() {
    Daemon& d = Make();
    EXPECT_FALSE(d.Start());
    EXPECT_TRUE(clock_.BlockUntil(4, 5000ms));
    return d;
  }
  std::string ReadSettingsFile() {
    std::ifstream in(path_ + "/settings.dat");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string path_;
  config::RunTimeConfig rt_;
  // Settings validation reads the wall clock, so the fake one starts at the real now.
  concurrent::FakeClock clock_{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  testing::VersionServer server_;
  std::shared_ptr<FakeThrottler> uploads_ = std::make_shared<FakeThrottler>();
  std::shared_ptr<FakeBackup> backup_ = std::make_shared<FakeBackup>();
  std::shared_ptr<FakeSentry> sentry_ = std::make_shared<FakeSentry>();
  std::shared_ptr<FakeAuth> auth_ = std::make_shared<FakeAuth>();
  std::atomic<int> posts_{0};
  Services services_;
  Options options_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(DaemonTest, FreshDataDirectoryGetsDefaultSettingsFile) {
  Make();
  auto [stored, err] = config::LoadUserConfig(rt_.AppdataPath, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(stored, config::DefaultUserConfig()));
  EXPECT_EQ(uploads_->Size(), 0);  // a throttler handed in keeps its own size
}

TEST_F(DaemonTest, ConfigUpdateClampsStoresLogsAndResizes) {
  Daemon& d = Started();
  CapturedLog logs;
  config::UserConfig cfg = d.GetUserConfig();
  cfg.mutable_user()->set_maxuploads(20);
  ASSERT_FALSE(d.UpdateUserConfig(cfg));
  EXPECT_EQ(d.GetUserConfig().user().maxuploads(), 12);
  EXPECT_EQ(uploads_->Size(), 12);
  EXPECT_EQ(uploads_->resizes, 1);
  EXPECT_NE(logs.lines().find("Setting max uploads to the max value of 12 from invalid 20"), std::string::npos);
  EXPECT_NE(logs.lines().find("cfg.update.maxuploads 6 => 12"), std::string::npos) << logs.lines();
  EXPECT_NE(ReadSettingsFile().find("\"MaxUploads\": 12"), std::string::npos);
}

TEST_F(DaemonTest, RejectedConfigUpdateChangesNothing) {
  Daemon& d = Started();
  config::UserConfig cfg = d.GetUserConfig();
  cfg.mutable_user()->set_scaninterval("1m");
  cfg.mutable_user()->set_maxuploads(3);
  Error err = d.UpdateUserConfig(cfg);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Scan interval cannot be negative or below 2m"), std::string::npos);
  EXPECT_EQ(d.GetUserConfig().user().maxuploads(), 6);
  EXPECT_EQ(uploads_->resizes, 0);
}

TEST_F(DaemonTest, CrashInsideCommitIsAnError) {
  backup_->crashOnModeChange = true;
  Daemon& d = Started();
  CapturedLog logs;
  config::UserConfig cfg = d.GetUserConfig();
  cfg.mutable_user()->set_slowmomode(2);
  cfg.mutable_user()->set_maxuploads(3);  // a row after the crash: skipped
  Error err = d.UpdateUserConfig(cfg);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("scheduler exploded"), std::string::npos);
  EXPECT_NE(logs.lines().find("d.commitSettings scheduler exploded"), std::string::npos);
  EXPECT_EQ(uploads_->resizes, 0);
  std::lock_guard lock(sentry_->mu);
  EXPECT_EQ(sentry_->captured, std::vector<std::string>{"scheduler exploded"});
}

TEST_F(DaemonTest, ScheduleChangesReachTheBackupManagerOnce) {
  Daemon& d = Started();
  CapturedLog logs;
  config::UserConfig cfg = d.GetUserConfig();
  cfg.mutable_user()->set_slowmomode(1);
  auto* scan = cfg.mutable_user()->add_backupscheduledscans();
  scan->set_weekday(1);
  ASSERT_FALSE(d.UpdateUserConfig(cfg));
  EXPECT_EQ(backup_->modeChanges, 1);
  EXPECT_NE(logs.lines().find("cfg.update.slowmomode 0 => 1"), std::string::npos);
  EXPECT_NE(logs.lines().find("cfg.update.schedule\n"), std::string::npos);

  // Unchanged: saved again, no line of the table, no call.
  CapturedLog again;
  ASSERT_FALSE(d.UpdateUserConfig(d.GetUserConfig()));
  EXPECT_EQ(backup_->modeChanges, 1);
  EXPECT_EQ(again.lines().find("cfg.update."), std::string::npos) << again.lines();
}

TEST_F(DaemonTest, UpdateTickChecksAtOnceThenSkipsWithinHalfAnHour) {
  options_.UpdateTickPeriod = 10min;
  Daemon& d = Started();
  ASSERT_TRUE(Eventually([&] { return server_.Requests() == 1; }));
  auto info = d.GetStartupInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->RemoteVersion, "0.18.0");
  EXPECT_EQ(info->Version, "0.17.200");
  EXPECT_EQ(info->Channel, "CUST");
  EXPECT_EQ(info->DataDir, path_);
  EXPECT_EQ(info->HostName, "testhost");
  EXPECT_FALSE(info->LoggedIn);
  EXPECT_TRUE(info->HasConnectedToInternet);
  EXPECT_EQ(info->Pid, getpid());

  for (int tick = 1; tick <= 2; ++tick) {  // 10 and 20 minutes after the check
    clock_.Advance(10min);
    ASSERT_TRUE(clock_.BlockUntil(4, 5000ms));  // the tick was taken, its timer re-armed
    ASSERT_TRUE(d.GetStartupInfo());
    EXPECT_EQ(server_.Requests(), 1) << "tick " << tick;
  }
  clock_.Advance(10min);  // 30 minutes: due again
  EXPECT_TRUE(Eventually([&] { return server_.Requests() == 2; }));
}

TEST_F(DaemonTest, FailedUpdateCheckIsRetriedAtTheNextTick) {
  options_.UpdateTickPeriod = 10min;
  server_.Serve(404, "not found");
  CapturedLog logs;
  Daemon& d = Started();
  ASSERT_TRUE(Eventually([&] { return server_.Requests() == 1; }));
  ASSERT_TRUE(d.GetStartupInfo());
  EXPECT_TRUE(Eventually([&] { return logs.lines().find("Error checking for new versions") != std::string::npos; }));
  server_.Serve(200, "0.17.100");
  clock_.Advance(10min);
  ASSERT_TRUE(Eventually([&] { return server_.Requests() == 2; }));
  ASSERT_TRUE(Eventually([&] { return d.NewVersion().has_value(); }));
  EXPECT_EQ(d.NewVersion()->String(), "0.17.100");
  EXPECT_EQ(logs.lines().find("New update available!"), std::string::npos);
}

TEST_F(DaemonTest, DesktopEditionNeverChecks) {
  rt_.IsDesktopApp = true;
  Daemon& d = Started();
  ASSERT_TRUE(d.GetStartupInfo());
  clock_.Advance(3h);
  ASSERT_TRUE(d.GetStartupInfo());
  ASSERT_TRUE(d.GetStartupInfo());
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(DaemonTest, TimedPauseResumesOnTheMinuteTick) {
  config::UserConfig cfg = config::DefaultUserConfig();
  cfg.mutable_user()->set_paused(true);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  cfg.mutable_user()->set_resumeatunix(now + 90);
  WriteSettings(cfg);
  CapturedLog logs;
  Daemon& d = Started();
  ASSERT_TRUE(d.GetUserConfig().user().paused());
  clock_.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return logs.lines().find("paused: resuming in ~30s") != std::string::npos; }));
  EXPECT_TRUE(d.GetUserConfig().user().paused());
  clock_.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return !d.GetUserConfig().user().paused(); }));
  EXPECT_EQ(d.GetUserConfig().user().resumeatunix(), 0);
  EXPECT_EQ(ReadSettingsFile().find("\"Paused\""), std::string::npos);
}

TEST_F(DaemonTest, PauseWithoutResumeTimeStays) {
  config::UserConfig cfg = config::DefaultUserConfig();
  cfg.mutable_user()->set_paused(true);
  WriteSettings(cfg);
  Daemon& d = Started();
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(60s);
    ASSERT_TRUE(d.GetStartupInfo());
  }
  EXPECT_TRUE(d.GetUserConfig().user().paused());
}

TEST_F(DaemonTest, WebhookTimerIsRearmedAfterCommit) {
  config::UserConfig cfg = config::DefaultUserConfig();
  cfg.mutable_user()->set_webhookpostinterval("10m0s");
  WriteSettings(cfg);
  Daemon& d = Started();
  clock_.Advance(6min);
  ASSERT_FALSE(d.UpdateUserConfig(d.GetUserConfig()));  // same interval: restarted all the same
  clock_.Advance(5min);  // 11 minutes: the first arming would have fired at 10
  ASSERT_TRUE(clock_.BlockUntil(4, 5000ms));  // a fired, handled post would have re-armed it by now
  EXPECT_EQ(posts_, 0);
  clock_.Advance(5min);  // 16 minutes: one full period after the commit
  EXPECT_TRUE(Eventually([&] { return posts_ == 1; }));
}

TEST_F(DaemonTest, StopRunsItsStepsInOrderOnce) {
  Daemon& d = Started();
  CapturedLog logs;
  ASSERT_FALSE(d.Stop());
  EXPECT_TRUE(d.Stopped());
  const std::vector<std::string> steps = {
      "---------------\n", "Daemon stopping\n", "error stopping sync: ", "backup stopped\n",
      "Error stopping database ", "Cache stopped\n", "Stopping batch transfers\n",
      "Error stopping batch transfer manager ", "Error stopping local files database ", "Daemon stopped\n"};
  std::string text = logs.lines();
  size_t at = 0;
  for (const auto& step : steps) {
    size_t found = text.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " after offset " << at << " in\n" << text;
    at = found + step.size();
  }
  ASSERT_FALSE(d.Stop());
  EXPECT_NE(logs.lines().find("Already stopped"), std::string::npos);
  // Late requests are refused rather than left waiting for a loop that has ended.
  EXPECT_TRUE(d.UpdateUserConfig(config::DefaultUserConfig()));
  EXPECT_FALSE(d.GetStartupInfo().has_value());
}

TEST_F(DaemonTest, LoopGuardOfAddingAndRemovingBackups) {
  struct Case {
    const char* name;
    bool loggedIn, locked, paused, deviceDeleted;
    const char* want;  // "" lets the request through
  };
  const Case cases[] = {
      {"not logged in wins over everything", false, true, true, true, "Not logged in"},
      {"locked", true, true, true, true, "Account is locked"},
      {"paused", true, false, true, true, "Cannot do that while qorsad is paused"},
      {"device deleted", true, false, false, true, "device is gone"},
      {"through", true, false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::UserConfig cfg = config::DefaultUserConfig();
    cfg.mutable_user()->set_paused(c.paused);
    WriteSettings(cfg);
    auth_->loggedIn = c.loggedIn;
    services_.AccountLocked = [locked = c.locked] { return locked; };
    backup_ = std::make_shared<FakeBackup>();
    services_.Backup = backup_;
    Daemon& d = Started();
    if (c.deviceDeleted) d.SetDeviceDeleted(errors::New("device is gone"));
    backupapp::AddBackupPathRequest add;
    add.Path = localpath::NewFromAbsolute(path_, "docs");
    Error addErr = d.AddBackup(add);
    Error removeErr = d.RemoveBackup(localpath::NewFromAbsolute(path_, "old"));
    ASSERT_FALSE(d.Stop());
    if (*c.want) {
      EXPECT_EQ(addErr.Message(), c.want);
      EXPECT_EQ(removeErr.Message(), c.want);
      EXPECT_TRUE(backup_->added.empty());
      EXPECT_TRUE(backup_->removed.empty());
    } else {
      EXPECT_FALSE(addErr) << addErr.Message();
      EXPECT_FALSE(removeErr) << removeErr.Message();
      EXPECT_EQ(backup_->added, std::vector<std::string>{path_ + "/docs"});
      EXPECT_EQ(backup_->removed, std::vector<std::string>{path_ + "/old"});
    }
    daemon_.reset();
  }
}

TEST_F(DaemonTest, StopBeforeStartOnlyStopsAuthentication) {
  Daemon& d = Make();
  CapturedLog logs;
  ASSERT_FALSE(d.Stop());
  EXPECT_EQ(auth_->emergencyStops, 1);
  EXPECT_EQ(logs.lines().find("Daemon stopping"), std::string::npos);
}

TEST_F(DaemonTest, CrashInsideTheLoopEndsTheProcessWith333) {
  // The exit status keeps only the low eight bits of 333.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  options_.CrashPause = 0s;
  options_.BeforeHandle = [] { throw std::runtime_error("loop exploded"); };
  EXPECT_EXIT(
      {
        auto d = NewDaemon(rt_, services_, options_);
        if (!d) _exit(1);
        (void)(*d)->Start();
        std::this_thread::sleep_for(10s);  // the first update tick crashes the loop
        _exit(2);
      },
      ::testing::ExitedWithCode(333 & 0xff), "Detected panic: loop exploded(.|\n)*Daemon stopped");
}

}  // namespace
}  // namespace qorsa::daemon
