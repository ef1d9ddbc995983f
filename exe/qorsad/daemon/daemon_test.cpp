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
#include "pkg/errors/coded/coded.h"
#include "pkg/log/capturedlog.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using log::CapturedLog;

struct FakeThrottler final : throttler::SimpleThrottler {
  std::atomic<int64_t> size{0};
  std::atomic<int> resizes{0};
  void Resize(int64_t n) override {
    size = n;
    ++resizes;
  }
  int64_t Size() const override { return size; }
};

struct FakeFolder final : backupapp::BackupFolder {
  bool paused = false;
  std::vector<bool> resumes;  // the start flag of each resume
  Error Pause() override {
    if (paused) return errors::New("already paused");
    paused = true;
    return {};
  }
  Error Resume(bool start) override {
    paused = false;
    resumes.push_back(start);
    return {};
  }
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
  Error Pause() override {
    ++pauses;
    return {};
  }
  std::shared_ptr<backupapp::BackupFolder> GetBackupForPath(const localpath::LPath& path) override {
    return path.String().starts_with(folderRoot) && !folderRoot.empty() ? folder : nullptr;
  }
  std::vector<std::string> added, removed;  // touched only on the loop
  std::atomic<int> pauses{0};
  std::string folderRoot;
  std::shared_ptr<FakeFolder> folder = std::make_shared<FakeFolder>();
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
  std::atomic<bool> loggedIn{false};
  std::function<void(const Error&)> onError;
  bool LoggedIn() override { return loggedIn; }
  bool HasBeenLoggedout() override { return false; }
  void EmergencyStop() override { ++emergencyStops; }
  std::string Username() override { return "alice"; }
  void AddErrorCallback(std::function<void(const Error&)> cb) override { onError = std::move(cb); }
};

// Keeps every text and message the daemon posts.
struct RecordingHooks final : hook::Manager {
  void Post(const std::string& text) override {
    std::lock_guard lock(mu);
    texts.push_back(text);
  }
  void PostMessage(const hook::Message& m) override {
    std::lock_guard lock(mu);
    texts.push_back(m.Text);
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu);
    return texts;
  }
  bool Has(const std::string& text) {
    auto t = Texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

struct FakeAccounts final : account::Unavailable {
  std::atomic<int> updates{0};
  std::vector<std::function<bool(const account::Account&)>> subscribers;  // set up before start
  void Update(int) override { ++updates; }
  void Subscribe(std::function<bool(const account::Account&)> s) override { subscribers.push_back(std::move(s)); }
  void Publish(const account::Account& a) {
    for (auto& s : subscribers) s(a);
  }
};

int CodeOf(const Error& err) {
  auto rec = coded::ToQerror(err);
  return rec ? rec->code() : -1;
}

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
    services_.Hooks = hooks_;
    services_.AccountManager = accounts_;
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
  // Started, with the loop waiting on its minute tick, web-hook timer and update timer, the
  // free-space watch on its own timer and the application state on its poll.
  Daemon& Started() {
    Daemon& d = Make();
    EXPECT_FALSE(d.Start());
    EXPECT_TRUE(clock_.BlockUntil(5, 5000ms));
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
  std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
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
    ASSERT_TRUE(clock_.BlockUntil(5, 5000ms));  // the tick was taken, its timer re-armed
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
  ASSERT_TRUE(clock_.BlockUntil(5, 5000ms));  // a fired, handled post would have re-armed it by now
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
    // Adding tests the account lock before it asks the loop; removing leaves that to the loop.
    const char* wantAdd = nullptr;
  };
  const Case cases[] = {
      {"not logged in wins over everything", false, true, true, true, "Not logged in",
       "account is writelocked: unknown"},
      {"locked", true, true, true, true, "Account is locked", "account is writelocked: unknown"},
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
    backup_ = std::make_shared<FakeBackup>();
    services_.Backup = backup_;
    Daemon& d = Started();
    if (c.locked) {
      account::Account acc;
      acc.WriteLock = coded::Errorf(30, "account is writelocked: unknown");
      d.UpdateAccount(acc);
    }
    if (c.deviceDeleted) d.SetDeviceDeleted(errors::New("device is gone"));
    backupapp::AddBackupPathRequest add;
    add.Path = localpath::NewFromAbsolute(path_, "docs");
    Error addErr = d.AddBackup(add);
    Error removeErr = d.RemoveBackup(localpath::NewFromAbsolute(path_, "old"));
    ASSERT_FALSE(d.Stop());
    if (*c.want) {
      EXPECT_EQ(coded::MessageOf(addErr), c.wantAdd ? c.wantAdd : c.want);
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


// Every guarded operation, run against d; each returns its error.
std::vector<std::pair<std::string, std::function<Error(Daemon&)>>> GuardedOperations(const std::string& dir) {
  auto path = localpath::NewFromAbsolute(dir, "docs");
  auto err = [](auto r) { return r ? Error() : r.error(); };
  return {
      {"Status", [=](Daemon& d) { return err(d.Status(false)); }},
      {"UserStatus", [=](Daemon& d) { return err(d.UserStatus(false)); }},
      {"BackupStatus", [=](Daemon& d) { return err(d.BackupStatus(false)); }},
      {"SyncStatus", [=](Daemon& d) { return err(d.SyncStatus()); }},
      {"DaemonStatus", [=](Daemon& d) { return err(d.DaemonStatus()); }},
      {"UpdateUserConfig", [](Daemon& d) { return d.UpdateUserConfig(config::DefaultUserConfig()); }},
      {"PauseFor", [](Daemon& d) { return d.PauseFor(1s); }},
      {"Resume", [](Daemon& d) { return d.Resume(); }},
      {"PauseBackup", [=](Daemon& d) { return d.PauseBackup(path); }},
      {"ResumeBackup", [=](Daemon& d) { return d.ResumeBackup(path); }},
      {"AddBackup", [=](Daemon& d) { return d.AddBackup({path}); }},
      {"RemoveBackup", [=](Daemon& d) { return d.RemoveBackup(path); }},
      {"Scan", [=](Daemon& d) { return d.Scan({path}); }},
      {"Repair", [=](Daemon& d) { return d.Repair({path}); }},
      {"ResetLocalDevice", [](Daemon& d) { return d.ResetLocalDevice(); }},
      {"RestoreLocalDevice", [](Daemon& d) { return d.RestoreLocalDevice(); }},
      {"GetRemoteDeviceNames", [=](Daemon& d) { return err(d.GetRemoteDeviceNames(true)); }},
      {"AddHook", [](Daemon& d) { return d.AddHook("https://hooks.example/x", "POST"); }},
      {"RemoveHook", [](Daemon& d) { return d.RemoveHook("https://hooks.example/x"); }},
      {"ListHooks", [=](Daemon& d) { return err(d.ListHooks()); }},
  };
}

TEST_F(DaemonTest, GuardRefusesBeforeTheLoopStarts) {
  Daemon& d = Make();
  const std::string want =
      "\tqorsad event loop has not started. It is probably waiting for internet access. \n\tMake sure testhost is "
      "connected to the Internet, see logs for more info.";
  for (auto& [name, op] : GuardedOperations(path_)) {
    SCOPED_TRACE(name);
    Error err = op(d);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), want);
  }
  // Unguarded reads answer at once.
  EXPECT_EQ(d.GetUserConfig().user().maxuploads(), 6);
  EXPECT_TRUE(hooks_->Texts().empty());
}

TEST_F(DaemonTest, GuardReportsAStoredAuthenticationError) {
  auth_->loggedIn = true;
  Daemon& d = Started();
  ASSERT_TRUE(auth_->onError);
  struct Case {
    const char* name;
    Error stored;
    std::string want;
    int code;
  };
  const Case cases[] = {
      {"reworded network failure",
       errors::Wrap(errors::New("Post \"https://id.example/token\": dial tcp: lookup id.example: no such host"),
                    "auth.refresh"),
       "\tdial tcp: lookup id.example: no such host\n\tMake sure testhost is connected to the Internet, see logs for "
       "more info.",
       -1},
      {"coded error stays coded", coded::Errorf(qerror::Error::AccountReadLockedPayment, "account is readlocked: x"),
       "account is readlocked: x", qerror::Error::AccountReadLockedPayment},
      {"maintenance", errors::Wrap(auth::ErrMaintenance(), "auth.refresh"), "auth.refresh: 503: Maintanence is active",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth_->onError(c.stored);
    for (auto& [name, op] : GuardedOperations(path_)) {
      SCOPED_TRACE(name);
      Error err = op(d);
      ASSERT_TRUE(err);
      EXPECT_EQ(coded::MessageOf(err), c.want);
      if (c.code >= 0) EXPECT_EQ(CodeOf(err), c.code);
    }
    auth_->onError({});
  }
  // Once cleared, the loop answers again.
  auto st = d.DaemonStatus();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

TEST_F(DaemonTest, AuthenticationErrorsArePostedOnceAndTheirResolution) {
  auth_->loggedIn = true;
  Daemon& d = Started();
  (void)d;
  auth_->onError(errors::Wrap(errors::New("token expired"), "auth.refresh"));
  auth_->onError(errors::Wrap(errors::New("token expired"), "auth.refresh"));
  auth_->onError({});
  auto texts = hooks_->Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Qorsacli authentication error: token expired"), 1);
  EXPECT_TRUE(hooks_->Has("Qorsacli authentication error: token expired => RESOLVED"));
  // The resolution fires the logged-in work, whose greeting names the user and the host.
  EXPECT_TRUE(hooks_->Has("qorsad started for alice on testhost"));
}

TEST_F(DaemonTest, PauseForSetsTheResumeTimeAndTheTickResumes) {
  auth_->loggedIn = true;
  CapturedLog logs;
  Daemon& d = Started();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  ASSERT_FALSE(d.PauseFor(1800s));
  EXPECT_TRUE(d.GetUserConfig().user().paused());
  EXPECT_EQ(d.GetUserConfig().user().resumeatunix(), now + 1800);
  EXPECT_TRUE(hooks_->Has("qorsad is pausing for 30m0s on testhost"));
  EXPECT_EQ(backup_->pauses, 1);
  EXPECT_NE(ReadSettingsFile().find("\"Paused\": true"), std::string::npos);
  EXPECT_NE(logs.lines().find("Pausing for 30m0s. Resume @ "), std::string::npos);

  Error again = d.PauseFor(60s);
  EXPECT_EQ(CodeOf(again), qerror::Error::AlreadyPaused);
  EXPECT_EQ(coded::MessageOf(again), "already paused");
  EXPECT_EQ(d.GetUserConfig().user().resumeatunix(), now + 1800);

  auto st = d.DaemonStatus();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(st->paused());
  EXPECT_EQ(st->resumeatms(), (now + 1800) * 1000);

  for (int minute = 1; minute <= 31; ++minute) {
    clock_.Advance(60s);
    ASSERT_TRUE(d.GetStartupInfo());  // the tick has been handled
  }
  ASSERT_TRUE(Eventually([&] { return !d.GetUserConfig().user().paused(); }));
  EXPECT_EQ(d.GetUserConfig().user().resumeatunix(), 0);
  EXPECT_TRUE(hooks_->Has("qorsad is resuming on testhost"));
  EXPECT_EQ(CodeOf(d.Resume()), qerror::Error::AlreadyResumed);
}

TEST_F(DaemonTest, IndefinitePauseAndLockedAccount) {
  auth_->loggedIn = true;
  Daemon& d = Started();
  ASSERT_FALSE(d.PauseFor(0s));
  EXPECT_TRUE(hooks_->Has("qorsad is pausing indefinitely on testhost"));
  EXPECT_EQ(d.GetUserConfig().user().resumeatunix(), 0);

  account::Account locked;
  locked.ReadLock = coded::Errorf(qerror::Error::AccountReadLockedPayment, "account is readlocked: payment");
  d.UpdateAccount(locked);
  EXPECT_EQ(CodeOf(d.Resume()), qerror::Error::AccountReadLockedPayment);
  EXPECT_TRUE(d.GetUserConfig().user().paused());
  d.UpdateAccount({});
  ASSERT_FALSE(d.Resume());
  EXPECT_FALSE(d.GetUserConfig().user().paused());
}

TEST_F(DaemonTest, PauseAndResumeOfOneFolder) {
  auth_->loggedIn = true;
  backup_->folderRoot = path_ + "/docs";
  Daemon& d = Started();
  Error missing = d.PauseBackup(localpath::NewFromAbsolute(path_, "elsewhere"));
  EXPECT_EQ(CodeOf(missing), qerror::Error::BackupDoesNotExist);
  EXPECT_EQ(coded::MessageOf(missing), "can't find backup at path " + path_ + "/elsewhere");

  ASSERT_FALSE(d.PauseBackup(localpath::NewFromAbsolute(path_, "docs", "inner")));  // inside the folder
  EXPECT_TRUE(backup_->folder->paused);
  // While the whole daemon is paused, resuming the folder only clears its mark.
  ASSERT_FALSE(d.PauseFor(0s));
  ASSERT_FALSE(d.ResumeBackup(localpath::NewFromAbsolute(path_, "docs")));
  ASSERT_FALSE(d.Resume());
  ASSERT_FALSE(d.PauseBackup(localpath::NewFromAbsolute(path_, "docs")));
  ASSERT_FALSE(d.ResumeBackup(localpath::NewFromAbsolute(path_, "docs")));
  EXPECT_EQ(backup_->folder->resumes, (std::vector<bool>{false, true}));
}

TEST_F(DaemonTest, StatusNeedsALoginAndReportsADeletedDevice) {
  Daemon& d = Started();
  EXPECT_EQ(d.Status(false).error().Message(), "Not logged in");
  EXPECT_EQ(d.UserStatus(false).error().Message(), "Not logged in");
  EXPECT_EQ(d.DaemonStatus().error().Message(), "Not logged in");
  EXPECT_TRUE(d.SyncStatus().has_value());  // answered without any check
  daemon_.reset();

  auth_->loggedIn = true;
  Daemon& in = Started();
  auto st = in.Status(false);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->user().hostname(), "testhost");
  in.SetDeviceDeleted(coded::Errorf(qerror::Error::DeviceDeletedError, "device was deleted remotely"));
  EXPECT_EQ(CodeOf(in.Status(false).error()), qerror::Error::DeviceDeletedError);
  EXPECT_TRUE(in.UserStatus(false).has_value());
  EXPECT_TRUE(in.DaemonStatus().has_value());
}

TEST_F(DaemonTest, ApiUseRefreshesTheAccountAtMostHourly) {
  Daemon& d = Started();
  (void)d.Status(false);  // logged out: no refresh
  EXPECT_EQ(accounts_->updates, 0);
  auth_->loggedIn = true;
  (void)d.Status(false);
  clock_.Advance(1s);
  (void)d.UserStatus(false);
  EXPECT_EQ(accounts_->updates, 1);
  clock_.Advance(61min);
  (void)d.DaemonStatus();
  EXPECT_EQ(accounts_->updates, 2);
}

TEST_F(DaemonTest, HooksAddListRemove) {
  Daemon& d = Started();
  EXPECT_EQ(d.AddHook("   ", "POST").Message(), "Invalid hook");
  EXPECT_EQ(d.AddHook("ftp://files.example/x", "POST").Message(), "Invalid hook");
  ASSERT_FALSE(d.AddHook("https://hooks.example/a", "POST"));
  ASSERT_FALSE(d.AddHook("http://127.0.0.1:9/b", "POST"));
  EXPECT_TRUE(hooks_->Has("Hello from qorsad on testhost!\nYour webhook is working!"));
  auto list = d.ListHooks();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{"https://hooks.example/a", "http://127.0.0.1:9/b"}));
  EXPECT_EQ(d.RemoveHook("https://nowhere.example").Message(), "Not found");
  ASSERT_FALSE(d.RemoveHook("https://hooks.example/a"));
  EXPECT_EQ(d.ListHooks()->size(), 1u);
  EXPECT_EQ(fs::status(path_ + "/hooks").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DaemonTest, StateStreamsDrawNumbersFromOneCounter) {
  struct Streams final : backupapp::Unavailable {
    std::vector<int64_t> ids;
    Error StreamBackupState(int64_t id, const backupapp::BackupStateSender&) override {
      ids.push_back(id);
      return errors::New("replaced");
    }
  };
  struct SyncStreams final : syncapp::Unavailable {
    std::vector<int64_t> ids;
    Error StreamSyncState(int64_t id, const syncapp::SyncStateSender&) override {
      ids.push_back(id);
      return errors::New("close me please");
    }
  };
  auto backups = std::make_shared<Streams>();
  auto syncs = std::make_shared<SyncStreams>();
  services_.Backup = backups;
  services_.Sync = syncs;
  Daemon& d = Make();
  auto none = [](const auto&) { return Error(); };
  EXPECT_EQ(d.StreamBackupState(none).Message(), "replaced");
  EXPECT_EQ(d.StreamBackupState(none).Message(), "replaced");
  EXPECT_EQ(d.StreamSyncState(none).Message(), "close me please");
  EXPECT_EQ(backups->ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(syncs->ids, (std::vector<int64_t>{3}));
}

TEST_F(DaemonTest, NotificationChannels) {
  rt_.IsDesktopApp = true;
  Daemon& d = Make();
  auto a = d.AddNotificationChannel();
  auto b = d.AddNotificationChannel();
  d.RemoveNotificationChannel(NotificationQueue::Make(0));  // never added: nothing changes
  d.RemoveNotificationChannel(a);
  api::Notification n;
  n.set_path("hi");
  std::thread sender([&] { d.SendNotification(n); });
  auto got = b.Recv();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path(), "hi");
}

TEST_F(DaemonTest, ScreenshotsUploadThenShare) {
  struct Case {
    const char* name;
    bool priorityFails, queuedFails, share, shareFails, clipboardFails;
    const char* wantLog;
    int wantClipboard;
  };
  const Case cases[] = {
      {"priority upload and share", false, false, true, false, false, "File /tmp/shot.png shared. Url copied to clipboard", 1},
      {"fallback upload, no share", true, false, false, false, false, "unable to priority upload screenshot", 0},
      {"both uploads fail", true, true, true, false, false, "unable to upload screenshot", 0},
      {"share fails", false, false, true, true, false, "unable to share file /tmp/shot.png: no share", 0},
      {"clipboard fails", false, false, true, false, true,
       "Shared file [/tmp/shot.png] to https://share.example/s. Unable to copy to clipboard: no clipboard", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> uploads;
    int clipboard = 0;
    services_.UploadScreenshot = [&](const localpath::LPath&, const remotepath::RPath& r) {
      uploads.push_back("priority " + r.String());
      return c.priorityFails ? errors::New("busy") : Error();
    };
    services_.UploadFileToArchive = [&](const localpath::LPath&, const remotepath::RPath& r) {
      uploads.push_back("queued " + r.String());
      return c.queuedFails ? errors::New("offline") : Error();
    };
    services_.SharePath = [&](const remotepath::RPath&, bool folder, const std::string&) -> Result<std::string> {
      EXPECT_FALSE(folder);
      if (c.shareFails) return errors::Fail(errors::New("no share"));
      return std::string("https://share.example/s");
    };
    services_.CopyToClipboard = [&](const std::string& link) {
      EXPECT_EQ(link, "https://share.example/s");
      ++clipboard;
      return c.clipboardFails ? errors::New("no clipboard") : Error();
    };
    config::UserConfig cfg = config::DefaultUserConfig();
    cfg.mutable_user()->set_sharecapturedscreenshots(c.share);
    WriteSettings(cfg);
    CapturedLog logs;
    Daemon& d = Make();
    d.screenshotdetected(localpath::NewFromAbsolute("/tmp/shot.png"));
    EXPECT_NE(logs.lines().find("screenshot detected @ /tmp/shot.png"), std::string::npos);
    EXPECT_NE(logs.lines().find(c.wantLog), std::string::npos) << logs.lines();
    ASSERT_FALSE(uploads.empty());
    EXPECT_NE(uploads[0].find("Screenshots/shot.png"), std::string::npos) << uploads[0];
    EXPECT_EQ(clipboard, c.wantClipboard);
    daemon_.reset();
  }
}

TEST_F(DaemonTest, ScreenshotCaptureFollowsTheSetting) {
  Daemon& d = Started();
  config::UserConfig cfg = d.GetUserConfig();
  cfg.mutable_user()->set_capturescreenshots(true);
  ASSERT_FALSE(d.UpdateUserConfig(cfg));
  ASSERT_TRUE(Eventually([&] { return d.screenCapture().Started(); }));
  cfg.mutable_user()->set_capturescreenshots(false);
  ASSERT_FALSE(d.UpdateUserConfig(cfg));
  EXPECT_FALSE(d.screenCapture().Started());
}

}  // namespace
}  // namespace qorsa::daemon
