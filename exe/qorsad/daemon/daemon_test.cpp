#include "exe/qorsad/daemon/daemon.h"

#include <atomic>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <limits>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "exe/qorsad/daemon/areas.h"
#include "exe/qorsad/daemon/testparts_test.h"
#include "exe/qorsad/daemon/testversionserver.h"
#include "pkg/concurrent/executors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/datetime/datetime.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/log/capturedlog.h"
#include "pkg/log/log.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::daemon {
namespace {
namespace daemon_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using log::CapturedLog;

// Remembers the last size and how often it was set, so a test can tell one resize from several.
// Size 0 with no resizes means the daemon left it alone. The fields are atomic because the loop
// writes them while the test reads.
struct FakeThrottler final : throttler::SimpleThrottler {
  std::atomic<int64_t> size{0};
  std::atomic<int> resizes{0};
  void Resize(int64_t n) override {
    size = n;
    ++resizes;
  }
  int64_t Size() const override { return size; }
};

// Refuses a second Pause in a row, and keeps the flag of each Resume, which tells whether the
// folder was to start working at once.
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

// Stands in for the backup manager and records what reaches it; calls not overridden here get the
// answers of Unavailable. The counters are atomic. The vectors have no lock, so a test reads them
// after the call that fills them has returned or after the daemon has stopped.
struct FakeBackup final : backupapp::Unavailable {
  std::atomic<int> modeChanges{0};
  std::atomic<int> starts{0};
  bool crashOnModeChange = false;
  Error Load() override { return {}; }
  Error Start() override {
    ++starts;
    return {};
  }
  Error Stop() override { return {}; }
  void SchedulerModeChanged(const config::BackupSettings&) override {
    ++modeChanges;
    // Lets a test raise an exception in the middle of a settings commit. The call is counted
    // before it throws.
    if (crashOnModeChange) throw std::runtime_error("scheduler exploded");
  }
  Error Resume() override { return {}; }
  void StopAll() override {}
  Error SetIgnoreHiddenFiles(bool) override { return {}; }
  Error AddBackup(const backupapp::AddBackupPathRequest& req) override {
    // One string per request: path, override, the two flags. An empty override leaves two spaces
    // in a row, as in "/data/Photos  false false".
    added.push_back(fmt::format("{} {} {} {}", req.Path.String(), req.Override, req.ConfirmExistingFilesystemID,
                                req.IgnoreMountableFilesystemWarning));
    return addAnswer;
  }
  Error Scan(const std::vector<localpath::LPath>& paths) override {
    for (const auto& p : paths) scanned.push_back(p.String());
    return {};
  }
  Error Repair(const std::vector<localpath::LPath>& paths) override {
    for (const auto& p : paths) repaired.push_back(p.String());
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
    // The second test is needed because every string starts with the empty string: without it a
    // fake with no root set would find its folder at any path.
    return path.String().starts_with(folderRoot) && !folderRoot.empty() ? folder : nullptr;
  }
  std::vector<std::string> added, removed, scanned, repaired;  // touched only on the loop
  Error addAnswer;
  std::atomic<int> pauses{0};
  std::string folderRoot;
  std::shared_ptr<FakeFolder> folder = std::make_shared<FakeFolder>();
};

// Keeps the captured failures for the test. They are added on the loop's thread, hence the lock.
// Flush succeeds at once, so the crash path does not wait for it.
struct FakeSentry final : crash::CrashReporter {
  std::mutex mu;
  std::vector<std::string> captured;
  void Breadcrumb(std::string_view, std::string_view, std::string_view) override {}
  void Capture(std::string_view failure, std::string_view) override {
    std::lock_guard lock(mu);
    captured.emplace_back(failure);
  }
  bool Flush(std::chrono::milliseconds) override { return true; }
};

// Plays the login state. loggedIn may be switched while the daemon runs, and a test stores or
// clears an authentication error by calling onError itself.
struct FakeAuth final : auth::Unavailable {
  auth::AuthInfo info;
  Error infoError;
  Error GetAuthInfo(auth::AuthInfo* out) override {
    *out = info;
    // The info is filled in even when an error is returned: a session with tokens and an error at
    // the same time is how the logged-out state is made.
    return infoError;
  }
  std::atomic<int> emergencyStops{0};
  std::atomic<bool> loggedIn{false};
  std::function<void(const Error&)> onError;
  bool LoggedIn() override { return loggedIn; }
  bool HasBeenLoggedout() override { return false; }
  void EmergencyStop() override { ++emergencyStops; }
  std::string Username() override { return "alice"; }
  // Holds a single callback; a later registration, such as that of the next daemon in a test,
  // replaces it.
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
    // Returns a copy, so the caller can search it without holding the lock against the thread that
    // posts.
    std::lock_guard lock(mu);
    return texts;
  }
  bool Has(const std::string& text) {
    auto t = Texts();
    // Compares whole texts, so a greeting with anything added or missing does not count as posted.
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

// Counts the refreshes and hands snapshots to the subscribers on the thread that calls Publish.
// What a subscriber returns is ignored, so none is dropped from the list.
struct FakeAccounts final : account::Unavailable {
  std::atomic<int> updates{0};
  std::vector<std::function<bool(const account::Account&)>> subscribers;  // set up before start
  void Update(int) override { ++updates; }
  void Subscribe(std::function<bool(const account::Account&)> s) override { subscribers.push_back(std::move(s)); }
  void Publish(const account::Account& a) {
    for (auto& s : subscribers) s(a);
  }
};

// The numeric code an error carries, or -1 when it has none, so that plain errors can be compared
// in the same tables.
int CodeOf(const Error& err) {
  auto rec = coded::ToQerror(err);
  return rec ? rec->code() : -1;
}

template <class T>
Error ErrOf(const Result<T>& r) {
  // Reduces a result to its error, empty on success. That lets calls with different response types
  // share one table and one assertion.
  return r ? Error() : r.error();
}

// The local API's calls as the tests make them.
Error Commit(Daemon& d, const config::UserConfig& cfg) {
  // Sends the whole record, not a difference. A test therefore starts from Current(d) and changes
  // single fields, or it would set all others back.
  api::SetConfigRequest r;
  *r.mutable_config() = cfg;
  return ErrOf(d.SetConfig(r));
}
Error PauseFor(Daemon& d, std::chrono::seconds duration) {
  api::PauseAllRequest r;
  // Zero seconds asks for a pause without an end.
  r.set_durationseconds(duration.count());
  return ErrOf(d.PauseAll(r));
}
Error Resume(Daemon& d) { return ErrOf(d.ResumeAll({})); }
template <class Request>
Request WithPath(const std::string& path) {
  Request r;
  r.set_path(path);
  return r;
}
// Answers once the loop has handled everything posted before the call.
Result<api::HelloResponse> Hello(Daemon& d) { return d.Hello({}); }
// A copy: changing it leaves the daemon's record alone until it is sent with Commit.
config::UserConfig Current(Daemon& d) { return *d.Settings(); }

using testsupport::Eventually;

// The service run's cloud side of the screenshots, with the priority upload replaced when given.
struct PriorityUpload final : ScreenshotCloud {
  // The function is taken over when this object is made, so a test has to set its replacement
  // before it calls Make or Started.
  PriorityUpload(std::shared_ptr<ScreenshotCloud> real,
                 std::function<Error(const localpath::LPath&, const remotepath::RPath&)> priority)
      : real(std::move(real)), priority(std::move(priority)) {}
  Error UploadScreenshot(const localpath::LPath& l, const remotepath::RPath& r) override {
    // An empty function falls through to the real upload. The queued upload and the sharing below
    // go to the real one in any case.
    return priority ? priority(l, r) : real->UploadScreenshot(l, r);
  }
  Error UploadQueued(const localpath::LPath& l, const remotepath::RPath& r) override {
    return real->UploadQueued(l, r);
  }
  Result<std::string> SharePath(const remotepath::RPath& p, bool folder, const std::string& password) override {
    return real->SharePath(p, folder, password);
  }
  std::shared_ptr<ScreenshotCloud> real;
  std::function<Error(const localpath::LPath&, const remotepath::RPath&)> priority;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qorsa-daemon-XXXXXX";
    path_ = mkdtemp(tmpl);
    startup_.AppdataPath = localpath::NewFromAbsolute(path_);
    startup_.Version = "0.17.200";
    startup_.Hostname = "testhost";
    // The runtime points at members of the fixture, which therefore have to outlive any daemon
    // built on it.
    services_.rt = runtime::Runtime{&fsenv::Default(), &clock_, &executor_};
    // NewDaemon refuses services without this function, so the fixture supplies a fixed key.
    services_.PasswordKey = []() -> Result<std::vector<uint8_t>> { return std::vector<uint8_t>(32, 7); };
    // Answers at once without an error, so a logged-in start goes straight to its work. The test
    // of the waiting start replaces it.
    services_.ReachService = [] { return Error(); };
    services_.UploadThrottler = uploads_;
    services_.Backup = backup_;
    services_.Sentry = sentry_;
    services_.Auth = auth_;
    services_.Hooks = hooks_;
    services_.AccountManager = accounts_;
    // Takes the place of the real status post: tests of the web-hook timer just count the calls.
    options_.PostStatus = [this] { ++posts_; };
    options_.Update = server_.Options();
    // Higher than the 0.17.200 set above, so by default the update check finds something new.
    server_.Serve(200, "0.18.0\n");
  }
  void TearDown() override {
    // The daemon goes first: its stop still works with the data directory that the next line
    // removes.
    daemon_.reset();
    fs::remove_all(path_);
  }
  void WriteSettings(const config::UserConfig& cfg) {
    // ASSERT_FALSE passes when Save returns no error. Call this before the daemon is made; it
    // reads the file then, not later.
    ASSERT_FALSE(config::Save(fsenv::Default(), concurrent::RealClock(), cfg, startup_.AppdataPath, nullptr));
  }
  // As the service run does, the screenshot flow is built over the cloud areas before the Daemon.
  Daemon& Make(std::shared_ptr<ProxyOwner> proxy = nullptr) {
    // A copy is completed and handed over, so services_ keeps exactly what the test put in and can
    // serve for another daemon.
    Services s = services_;
    Modules m;
    // Supplies the services and modules the test did not set. Screenshots is then replaced, so it
    // has to come after this line and before the loop's modules are built.
    testparts::FillRest(s, m, startup_);
    m.Screenshots = NewScreenshots(
        platform_, std::make_shared<PriorityUpload>(NewScreenshotCloud(m.CloudAreas, s.Shares), priorityUpload_),
        s.Settings);
    EXPECT_FALSE(BuildLoopModules(s, m, startup_, testparts::NoPlatform(std::move(proxy)), options_));
    auto d = NewDaemon(startup_, std::move(s), std::move(m), options_);
    EXPECT_TRUE(d.has_value());
    daemon_ = std::move(*d);
    return *daemon_;
  }
  // Started, with the loop waiting on its minute tick, web-hook timer and update timer, the
  // free-space watch on its own timer and the application state on its poll.
  Daemon& Started() {
    Daemon& d = Make();
    EXPECT_FALSE(d.Start());
    // Waits until all five timers are on the fake clock. Advancing earlier could pass the moment
    // at which a timer was meant to fire, because a timer armed afterwards counts from the new
    // time.
    EXPECT_TRUE(clock_.BlockUntil(5, 60s));
    return d;
  }
  std::string ReadSettingsFile() {
    std::ifstream in(path_ + "/settings.dat");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string path_;
  config::RunTimeConfig startup_;
  // Settings validation reads the wall clock, so the fake one starts at the real now.
  concurrent::FakeClock clock_{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  testing::VersionServer server_;
  std::shared_ptr<FakeThrottler> uploads_ = std::make_shared<FakeThrottler>();
  std::shared_ptr<FakeBackup> backup_ = std::make_shared<FakeBackup>();
  std::shared_ptr<FakeSentry> sentry_ = std::make_shared<FakeSentry>();
  std::shared_ptr<FakeAuth> auth_ = std::make_shared<FakeAuth>();
  std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  std::shared_ptr<testing::FakeScreenPlatform> platform_ = std::make_shared<testing::FakeScreenPlatform>();
  screencapture::ScreenShowCapture* capture_ = &platform_->capture;
  // Read once by Make; assigning it after the daemon is built has no effect on that daemon.
  std::function<Error(const localpath::LPath&, const remotepath::RPath&)> priorityUpload_;
  std::atomic<int> posts_{0};
  concurrent::ThreadExecutor executor_;
  Services services_;
  Options options_;
  // Declared last and so destroyed first, before the clock, executor and fakes it uses.
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(DaemonTest, FreshDataDirectoryGetsDefaultSettingsFile) {
  // Building is enough; the loop is not started. The defaults are written while the modules are
  // put together, and the test reads the file back instead of asking the daemon.
  Make();
  auto [stored, err] = config::LoadUserConfig(fsenv::Default(), concurrent::RealClock(), startup_.AppdataPath, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(stored, config::DefaultUserConfig()));
  EXPECT_EQ(uploads_->Size(), 0);  // a throttler handed in keeps its own size
}

// Three rows. Without an override word the manual proxy is set and the system proxy switched off;
// the same two calls are made when the proxy refuses, and the refusal is logged without failing
// the construction; with the word "system" the settings are not applied at all.
TEST_F(DaemonTest, ConstructionAppliesTheSettingsProxyUnlessTheStartWordSetOne) {
  config::UserConfig cfg = config::DefaultUserConfig();
  // Both flags are needed for a manual proxy that overrides the automatic one.
  cfg.mutable_user()->set_usemanualproxy(true);
  cfg.mutable_user()->set_overrideautoproxy(true);
  cfg.mutable_user()->mutable_manualproxysettings()->set_host("proxy.lan");
  cfg.mutable_user()->mutable_manualproxysettings()->set_port(3128);
  WriteSettings(cfg);
  struct Case {
    std::string override_word;
    bool refuse;
    std::vector<std::string> calls;
    bool logged;
  };
  const Case cases[] = {
      {"", false, {"manual proxy.lan:3128", "system false"}, false},
      {"", true, {"manual proxy.lan:3128", "system false"}, true},
      {"system", false, {}, false},
  };
  for (const auto& c : cases) {
    auto proxy = std::make_shared<testing::FakeProxy>(c.refuse ? errors::New("no such proxy") : Error());
    startup_.ProxyOverride = c.override_word;
    log::CapturedLog captured;
    // Ends the daemon of the row before, so its calls and log lines do not mix with those of the
    // next.
    daemon_.reset();
    Make(proxy);
    EXPECT_EQ(proxy->calls, c.calls) << c.override_word;
    EXPECT_EQ(captured.lines().find("qorsad.init.manual-proxy.err: no such proxy\n") != std::string::npos, c.logged);
  }
}

// Asks for 20 uploads against a limit of 12 and follows the clamped value everywhere it should
// show: the record in use, the throttler, which is resized exactly once, the log, where the change
// reads 6 => 12, and the settings file on disk.
TEST_F(DaemonTest, ConfigUpdateClampsStoresLogsAndResizes) {
  Daemon& d = Started();
  CapturedLog logs;
  config::UserConfig cfg = Current(d);
  cfg.mutable_user()->set_maxuploads(20);
  ASSERT_FALSE(Commit(d, cfg));
  EXPECT_EQ(Current(d).user().maxuploads(), 12);
  EXPECT_EQ(uploads_->Size(), 12);
  EXPECT_EQ(uploads_->resizes, 1);
  EXPECT_NE(logs.lines().find("Setting max uploads to the max value of 12 from invalid 20"), std::string::npos);
  EXPECT_NE(logs.lines().find("cfg.update.maxuploads 6 => 12"), std::string::npos) << logs.lines();
  EXPECT_NE(ReadSettingsFile().find("\"MaxUploads\": 12"), std::string::npos);
}

// A record is taken whole or not at all. The valid change to 3 uploads travels with a scan
// interval of one minute, below the two allowed, and must not come through: the value stays at the
// default 6 and the throttler is not touched.
TEST_F(DaemonTest, RejectedConfigUpdateChangesNothing) {
  Daemon& d = Started();
  config::UserConfig cfg = Current(d);
  cfg.mutable_user()->set_scaninterval("1m");
  cfg.mutable_user()->set_maxuploads(3);
  Error err = Commit(d, cfg);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Scan interval cannot be negative or below 2m"), std::string::npos);
  EXPECT_EQ(Current(d).user().maxuploads(), 6);
  EXPECT_EQ(uploads_->resizes, 0);
}

// An exception thrown while a commit applies its changes is turned into an error for the caller
// and a crash report, instead of ending the loop as one thrown between tasks does.
TEST_F(DaemonTest, CrashInsideCommitIsAnError) {
  backup_->crashOnModeChange = true;
  Daemon& d = Started();
  CapturedLog logs;
  config::UserConfig cfg = Current(d);
  // Changes the schedule, which makes the commit call SchedulerModeChanged, where the fake throws.
  cfg.mutable_user()->set_slowmomode(2);
  cfg.mutable_user()->set_maxuploads(3);  // a row after the crash: skipped
  Error err = Commit(d, cfg);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("scheduler exploded"), std::string::npos);
  EXPECT_NE(logs.lines().find("d.commitSettings scheduler exploded"), std::string::npos);
  EXPECT_EQ(uploads_->resizes, 0);
  // The fake fills this list on the loop's thread, so it is read under the fake's lock.
  std::lock_guard lock(sentry_->mu);
  EXPECT_EQ(sentry_->captured, std::vector<std::string>{"scheduler exploded"});
}

// Two schedule settings change in one commit, the slow-motion mode and the scheduled scans. The
// backup manager hears of them in a single call, while the log names each change.
TEST_F(DaemonTest, ScheduleChangesReachTheBackupManagerOnce) {
  Daemon& d = Started();
  CapturedLog logs;
  config::UserConfig cfg = Current(d);
  cfg.mutable_user()->set_slowmomode(1);
  auto* scan = cfg.mutable_user()->add_backupscheduledscans();
  scan->set_weekday(1);
  ASSERT_FALSE(Commit(d, cfg));
  EXPECT_EQ(backup_->modeChanges, 1);
  EXPECT_NE(logs.lines().find("cfg.update.slowmomode 0 => 1"), std::string::npos);
  EXPECT_NE(logs.lines().find("cfg.update.schedule\n"), std::string::npos);

  // Unchanged: saved again, no line of the table, no call.
  CapturedLog again;
  ASSERT_FALSE(Commit(d, Current(d)));
  EXPECT_EQ(backup_->modeChanges, 1);
  EXPECT_EQ(again.lines().find("cfg.update."), std::string::npos) << again.lines();
}

// The tick comes every 10 minutes but a check is due after 30. One request is made at the start,
// none at 10 and 20 minutes, the second at 30.
TEST_F(DaemonTest, UpdateTickChecksAtOnceThenSkipsWithinHalfAnHour) {
  options_.UpdateTickPeriod = 10min;
  // Set explicitly so that the test knows which user agent to expect at the server.
  services_.Identity = std::make_shared<qftp::Identity>("0.17.200", false);
  Daemon& d = Started();
  ASSERT_TRUE(Eventually([&] { return server_.Requests() == 1; }));
  // The check names the client as the identity handed to the Daemon does.
  EXPECT_EQ(server_.agent_, services_.Identity->UserAgent());
  // The check's outcome reaches the loop after its answer.
  std::optional<api::HelloResponse> hello;
  // The answer of the server comes back to the loop as a posted task, so a Hello sent right after
  // the request may still show no remote version; it is asked again until it does.
  ASSERT_TRUE(Eventually([&] {
    auto h = Hello(d);
    if (h) hello = *h;
    return h && h->daemoninfo().versioninfo().remoteversion() == "0.18.0";
  }));
  const api::DaemonInfo& info = hello->daemoninfo();
  EXPECT_EQ(info.versioninfo().remoteversion(), "0.18.0");
  EXPECT_EQ(info.versioninfo().version(), "0.17.200");
  EXPECT_EQ(info.versioninfo().channel(), "CUST");
  EXPECT_EQ(info.datadir(), path_);
  EXPECT_EQ(info.hostname(), "testhost");
  EXPECT_FALSE(info.loggedin());
  EXPECT_TRUE(info.hasconnectedtointernet());
  EXPECT_EQ(info.pid(), getpid());
  EXPECT_EQ(hello->settings().user().maxuploads(), 6);

  for (int tick = 1; tick <= 2; ++tick) {  // 10 and 20 minutes after the check
    // Counting at once would prove nothing, since the tick might not have been handled. The five
    // armed timers show it was taken, and the Hello that follows goes through the loop once more.
    clock_.Advance(10min);
    ASSERT_TRUE(clock_.BlockUntil(5, 60s));  // the tick was taken, its timer re-armed
    ASSERT_TRUE(Hello(d));
    EXPECT_EQ(server_.Requests(), 1) << "tick " << tick;
  }
  clock_.Advance(10min);  // 30 minutes: due again
  EXPECT_TRUE(Eventually([&] { return server_.Requests() == 2; }));
}

// The server holds its answer, which keeps an update check open. First a Hello and then a Stop
// must come back within 30 seconds of real time while the request is still waiting.
TEST_F(DaemonTest, CallsAndTheStopAreServedWhileTheUpdateCheckWaitsOnTheNetwork) {
  // Long enough that the held request does not run into its own time limit and end the wait by
  // itself.
  options_.Update.Timeout = 10min;
  server_.Hold();
  Daemon& d = Started();
  ASSERT_TRUE(server_.WaitArrived(1, 60s));
  // The loop's calls do not wait for the held check; its outcome comes once it is answered.
  auto hello = std::async(std::launch::async, [&] { return Hello(d); });
  const bool answered = hello.wait_for(30s) == std::future_status::ready;
  // Released before the assertion, because the destructor of a future from std::async waits for
  // its call. With the server still holding, a failure here would hang the test instead of
  // reporting it.
  if (!answered) server_.Release();
  ASSERT_TRUE(answered) << "Hello waited for the update check";
  auto h = hello.get();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->daemoninfo().versioninfo().remoteversion(), "");
  server_.Release();
  EXPECT_TRUE(Eventually([&] {
    auto again = Hello(d);
    return again && again->daemoninfo().versioninfo().remoteversion() == "0.18.0";
  }));

  // A check held at the stop holds neither the stop nor the calls before it.
  clock_.Advance(2h);
  server_.Hold();
  ASSERT_TRUE(server_.WaitArrived(2, 60s));
  auto stop = std::async(std::launch::async, [&] { return d.Stop(); });
  const bool stopped = stop.wait_for(30s) == std::future_status::ready;
  // Released before the result is asserted, for the same reason as above.
  server_.Release();
  ASSERT_TRUE(stopped) << "the stop waited for the update check";
  EXPECT_FALSE(stop.get());
}

// A failed check does not count as done. The first gets a 404; the tick 10 minutes later asks
// again, although half an hour has not passed.
TEST_F(DaemonTest, FailedUpdateCheckIsRetriedAtTheNextTick) {
  options_.UpdateTickPeriod = 10min;
  server_.Serve(404, "not found");
  CapturedLog logs;
  Daemon& d = Started();
  ASSERT_TRUE(Eventually([&] { return server_.Requests() == 1; }));
  ASSERT_TRUE(Hello(d));
  EXPECT_TRUE(Eventually([&] { return logs.lines().find("Error checking for new versions") != std::string::npos; }));
  // Older than the running 0.17.200: it is reported as the remote version, but no update is
  // announced.
  server_.Serve(200, "0.17.100");
  clock_.Advance(10min);
  ASSERT_TRUE(Eventually([&] { return server_.Requests() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    auto h = Hello(d);
    return h && h->daemoninfo().versioninfo().remoteversion() == "0.17.100";
  }));
  EXPECT_EQ(logs.lines().find("New update available!"), std::string::npos);
}

TEST_F(DaemonTest, DesktopEditionNeverChecks) {
  // With this flag handleUpdateTick returns before it looks at the time, so neither the check at
  // the start nor the one three hours later reaches the server.
  startup_.IsDesktopApp = true;
  Daemon& d = Started();
  ASSERT_TRUE(Hello(d));
  clock_.Advance(3h);
  ASSERT_TRUE(Hello(d));
  ASSERT_TRUE(Hello(d));
  EXPECT_EQ(server_.Requests(), 0);
}

// The resume time lies 90 seconds ahead. The tick at 60 seconds logs that about 30 remain and
// leaves the pause; the one at 120 is past it and resumes.
TEST_F(DaemonTest, TimedPauseResumesOnTheMinuteTick) {
  config::UserConfig cfg = config::DefaultUserConfig();
  cfg.mutable_user()->set_paused(true);
  // The record stores Unix seconds, so the fake clock's time is brought to the same unit.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  cfg.mutable_user()->set_resumeatunix(now + 90);
  WriteSettings(cfg);
  CapturedLog logs;
  Daemon& d = Started();
  ASSERT_TRUE(Current(d).user().paused());
  clock_.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return logs.lines().find("paused: resuming in ~30s") != std::string::npos; }));
  EXPECT_TRUE(Current(d).user().paused());
  clock_.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return !Current(d).user().paused(); }));
  EXPECT_EQ(Current(d).user().resumeatunix(), 0);
  // After the resume the field is false and no longer written, so the key itself must be gone from
  // the file.
  EXPECT_EQ(ReadSettingsFile().find("\"Paused\""), std::string::npos);
}

// A pause without a resume time is open-ended: three minute ticks go by and the daemon stays
// paused.
TEST_F(DaemonTest, PauseWithoutResumeTimeStays) {
  config::UserConfig cfg = config::DefaultUserConfig();
  cfg.mutable_user()->set_paused(true);
  WriteSettings(cfg);
  Daemon& d = Started();
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(60s);
    ASSERT_TRUE(Hello(d));
  }
  EXPECT_TRUE(Current(d).user().paused());
}

// A commit restarts the web-hook period even if the interval is the same. Armed at 0 for minute
// 10, committed at 6, so due at 16: no post at minute 11, one at 16.
TEST_F(DaemonTest, WebhookTimerIsRearmedAfterCommit) {
  config::UserConfig cfg = config::DefaultUserConfig();
  cfg.mutable_user()->set_webhookpostinterval("10m0s");
  WriteSettings(cfg);
  Daemon& d = Started();
  clock_.Advance(6min);
  ASSERT_FALSE(Commit(d, Current(d)));  // same interval: restarted all the same
  clock_.Advance(5min);  // 11 minutes: the first arming would have fired at 10
  ASSERT_TRUE(clock_.BlockUntil(5, 60s));  // a fired, handled post would have re-armed it by now
  EXPECT_EQ(posts_, 0);
  clock_.Advance(5min);  // 16 minutes: one full period after the commit
  EXPECT_TRUE(Eventually([&] { return posts_ == 1; }));
}

// Keeps the order in which the stop reached each service.
struct Journal {
  // The services may be stopped from different threads, so adding and reading both take the lock.
  void Add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu);
    return steps;
  }
  std::mutex mu;
  std::vector<std::string> steps;
};

TEST_F(DaemonTest, StopRunsItsStepsInOrderOnce) {
  auto journal = std::make_shared<Journal>();
  struct Sync final : syncapp::Unavailable {
    explicit Sync(std::shared_ptr<Journal> j) : j(std::move(j)) {}
    Error Stop() override {
      j->Add("sync");
      return errors::New("not running");
    }
    std::shared_ptr<Journal> j;
  };
  struct Backups final : backupapp::Unavailable {
    explicit Backups(std::shared_ptr<Journal> j) : j(std::move(j)) {}
    Error Load() override { return {}; }
    Error Stop() override { j->Add("backup");
      return {};
    }
    std::shared_ptr<Journal> j;
  };
  struct Db final : database::Database {
    explicit Db(std::shared_ptr<Journal> j) : j(std::move(j)) {}
    Error Close() override { j->Add("database");
      return {};
    }
    std::shared_ptr<Journal> j;
  };
  struct Transfers final : transfer::Unavailable {
    explicit Transfers(std::shared_ptr<Journal> j) : j(std::move(j)) {}
    Error Shutdown() override { j->Add("transfers");
      return {};
    }
    std::shared_ptr<Journal> j;
  };
  struct Files final : localfiles::Unavailable {
    explicit Files(std::shared_ptr<Journal> j) : j(std::move(j)) {}
    Error Close() override {
      j->Add("local files");
      return errors::New("index is busy");
    }
    std::shared_ptr<Journal> j;
  };
  struct Hooks final : hook::Manager {
    explicit Hooks(std::shared_ptr<Journal> j) : j(std::move(j)) {}
    void Post(const std::string& text) override { j->Add("hooks: " + text); }
    std::shared_ptr<Journal> j;
  };
  struct TransferLoops final : transfer::TransferLoops {
    explicit TransferLoops(std::shared_ptr<Journal> j) : j(std::move(j)) {}
    void StopLoops() override { j->Add("transfer loops"); }
    std::shared_ptr<Journal> j;
  };
  services_.Sync = std::make_shared<Sync>(journal);
  services_.Backup = std::make_shared<Backups>(journal);
  services_.Database = std::make_shared<Db>(journal);
  services_.Transfers = std::make_shared<Transfers>(journal);
  services_.LocalFiles = std::make_shared<Files>(journal);
  services_.Hooks = std::make_shared<Hooks>(journal);
  struct Cache final : CacheFile {
    explicit Cache(std::shared_ptr<Journal> j) : j(std::move(j)) {}
    Error Close() override {
      j->Add("cache");
      return Error();
    }
    Error Reopen() override { return Error(); }
    std::shared_ptr<Journal> j;
  };
  services_.Cache = std::make_shared<Cache>(journal);
  services_.TransferLoops = std::make_shared<TransferLoops>(journal);
  Daemon& d = Started();
  CapturedLog logs;
  ASSERT_FALSE(d.Stop());
  EXPECT_EQ(journal->Steps(), (std::vector<std::string>{"sync", "hooks: qorsad is stopping on testhost", "backup",
                                                         "database", "cache", "transfers", "transfer loops",
                                                         "local files"}));
  // Each step's outcome is reported as it was: a failure never reads as a success.
  const std::string text = logs.lines();
  for (const char* line : {"error stopping sync: not running\n", "backup stopped\n", "Database stopped\n",
                           "Cache stopped\n", "Batch transfer manager stopped\n",
                           "Error stopping local files database index is busy\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  EXPECT_EQ(text.find("Local files database stopped"), std::string::npos);
  EXPECT_LT(text.find("Daemon stopping\n"), text.find("Daemon stopped\n"));

  ASSERT_FALSE(d.Stop());
  EXPECT_NE(logs.lines().find("Already stopped"), std::string::npos);
  EXPECT_EQ(journal->Steps().size(), 8u) << "stopped twice";
  // Late requests are refused rather than left waiting for a loop that has ended.
  EXPECT_EQ(Commit(d, config::DefaultUserConfig()).Message(), "qorsad is stopping");
  EXPECT_EQ(ErrOf(Hello(d)).Message(), "qorsad is stopping");
}

// Records the transfer settings the daemon hands out.
struct SettingsJournal {
  // The uploader and the downloader below write into the same journal, so the order of calls
  // across both can be compared.
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
};
struct RateUploader final : qftp::UnavailableUploader {
  explicit RateUploader(std::shared_ptr<SettingsJournal> j) : j(std::move(j)) {}
  void SetUploadRate(int64_t r) override { j->Add(fmt::format("upload rate {}", r)); }
  void SetChecksumRate(int64_t r) override { j->Add(fmt::format("checksum rate {}", r)); }
  void SetLogTransfers(bool on) override { j->Add(fmt::format("upload log {}", on)); }
  std::shared_ptr<SettingsJournal> j;
};
struct RateDownloader final : qftp::Downloader {
  explicit RateDownloader(std::shared_ptr<SettingsJournal> j) : j(std::move(j)) {}
  void SetDownloadRate(int64_t r) override { j->Add(fmt::format("download rate {}", r)); }
  void SetLogTransfers(bool on) override { j->Add(fmt::format("download log {}", on)); }
  std::shared_ptr<SettingsJournal> j;
};

// A service built before the daemon (the backup manager reverting the schedule mode) sends its
// settings edit at any time; the daemon commits it on its loop and saves it, an edit that
// changes nothing saves nothing, and one sent after the daemon went is dropped.
TEST_F(DaemonTest, SettingsEditsSentBeforeTheDaemonAreCommittedOnItsLoop) {
  // The mailbox is created by the test and put among the services, as a service built before the
  // daemon would have it.
  auto edits = std::make_shared<loop::Mailbox<std::function<bool(config::UserConfig*)>>>();
  services_.Inbox.SettingsEdits = edits;
  // Returns false when the mode is already Interval. That is how an edit says it changed nothing,
  // and no new record is made for it.
  auto toInterval = [](config::UserConfig* cfg) {
    if (cfg->user().backupschedulemode() == settings::Interval) return false;
    cfg->mutable_user()->set_backupschedulemode(settings::Interval);
    return true;
  };
  config::UserConfig events = config::DefaultUserConfig();
  events.mutable_user()->set_backupschedulemode(settings::Events);
  WriteSettings(events);
  // The mailbox has no receiver yet. The edit has to wait in it until the constructor attaches the
  // loop and the loop runs.
  edits->Post(toInterval);  // before the daemon exists
  Daemon& d = Started();
  ASSERT_TRUE(Eventually([&] { return d.Settings()->user().backupschedulemode() == settings::Interval; }));
  auto [stored, err] = config::LoadUserConfig(fsenv::Default(), concurrent::RealClock(), startup_.AppdataPath, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(stored.user().backupschedulemode(), settings::Interval);

  // Keeps the record's shared pointer. Comparing addresses later shows whether a new record was
  // made, which comparing contents would not.
  const auto before = d.Settings();
  std::atomic<bool> asked{false};
  edits->Post([&](config::UserConfig* cfg) {
    asked = true;
    return toInterval(cfg);
  });
  // Waits until the edit has really been called; comparing earlier could pass because it had not
  // run yet.
  ASSERT_TRUE(Eventually([&] { return asked.load(); }));
  EXPECT_EQ(d.Settings().get(), before.get()) << "an edit that changed nothing made a new record";
  // The destructor detaches the mailbox. The edit sent next fails the test if anything still runs
  // it.
  daemon_.reset();
  edits->Post([](config::UserConfig*) -> bool { ADD_FAILURE() << "an edit reached a daemon that is gone"; return true; });
}

// The file holds the defaults and the given record differs from it in three rates and the transfer
// log. The calls in the journal show which of the two was applied.
TEST_F(DaemonTest, TransferSettingsOfTheGivenRecordReachTheLoopsAtConstruction) {
  auto j = std::make_shared<SettingsJournal>();
  services_.Uploader = std::make_shared<RateUploader>(j);
  services_.Downloader = std::make_shared<RateDownloader>(j);
  // The record the service run read wins over the file, which it was read from.
  config::UserConfig onDisk = config::DefaultUserConfig();
  WriteSettings(onDisk);
  config::UserConfig given = onDisk;
  given.mutable_user()->set_uploadrate(1000);
  given.mutable_user()->set_checksumrate(2000);
  given.mutable_user()->set_downloadrate(3000);
  given.mutable_user()->set_logtransfers(true);
  auto feed = std::make_shared<config::SettingsFeed>(given);
  services_.Settings = feed;
  Daemon& d = Started();
  // The exact list also fails on a repeated call, so each setting is handed out once, uploader
  // first.
  EXPECT_EQ(j->steps, (std::vector<std::string>{"upload log true", "upload rate 1000", "checksum rate 2000",
                                                "download log true", "download rate 3000"}));
  EXPECT_EQ(d.Settings()->user().downloadrate(), 3000);
  // The services built before the daemon read the record from the same feed: a commit reaches them.
  auto before = feed->Get();
  config::UserConfig next = Current(d);
  next.mutable_user()->set_ignorehiddenfiles(!before->user().ignorehiddenfiles());
  ASSERT_FALSE(Commit(d, next));
  EXPECT_EQ(feed->Get()->user().ignorehiddenfiles(), !before->user().ignorehiddenfiles());
  EXPECT_EQ(before->user().downloadrate(), 3000);
}

// Logging out clears the transfer queue before the manager is shut down. The reset fails here, and
// the shutdown must follow all the same, with the failure in the log.
TEST_F(DaemonTest, LogoutResetsTheTransfersBeforeTheyShutDown) {
  auto journal = std::make_shared<Journal>();
  struct Transfers final : transfer::Unavailable {
    explicit Transfers(std::shared_ptr<Journal> j) : j(std::move(j)) {}
    // A logged-in start calls this from the loop before it serves; the fake accepts it so that the
    // start leaves no error of its own.
    Error Start(bool) override { return {}; }
    Error Reset() override {
      j->Add("reset");
      return errors::New("queue busy");
    }
    Error Shutdown() override {
      j->Add("shutdown");
      return {};
    }
    std::shared_ptr<Journal> j;
  };
  services_.Transfers = std::make_shared<Transfers>(journal);
  auth_->loggedIn = true;
  Daemon& d = Started();
  CapturedLog logs;
  api::LogoutRequest r;
  r.set_keeplocalconfig(true);
  // The stand-in facade cannot end a session, so the call reports that; the steps ran before.
  (void)d.Faces().login->Logout(r);
  EXPECT_EQ(journal->Steps(), (std::vector<std::string>{"reset", "shutdown"}));
  EXPECT_NE(logs.lines().find("unable to reset transfer history queue busy"), std::string::npos) << logs.lines();
}

TEST_F(DaemonTest, StandInsNeverReportWorkTheyDidNotDo) {
  services_ = Services{};
  services_.rt = runtime::Runtime{&fsenv::Default(), &clock_, &executor_};
  services_.PasswordKey = []() -> Result<std::vector<uint8_t>> { return std::vector<uint8_t>(32, 7); };
  services_.ReachService = [] { return Error(); };
  services_.Hooks = hooks_;
  Daemon& d = Started();
  CapturedLog logs;
  config::UserConfig cfg = Current(d);
  cfg.mutable_user()->set_usemanualproxy(true);
  cfg.mutable_user()->mutable_manualproxysettings()->set_host("proxy.example");
  cfg.mutable_user()->mutable_manualproxysettings()->set_port(3128);
  // The commit succeeds although the proxy cannot be set: the setting is stored and the failure
  // goes to the log.
  ASSERT_FALSE(Commit(d, cfg));
  ASSERT_FALSE(d.Stop());
  const std::string text = logs.lines();
  EXPECT_NE(text.find("cfg.update.manual-proxy.err: proxy not available"), std::string::npos) << text;
  for (const char* done : {"sync stopped", "backup stopped", "Database stopped", "Cache stopped",
                           "Batch transfer manager stopped", "Local files database stopped"}) {
    EXPECT_EQ(text.find(done), std::string::npos) << done << " without the service, in\n" << text;
  }
  EXPECT_NE(text.find("Error stopping cache cache not available"), std::string::npos) << text;
  // Without a transfer manager there is no download, not even an empty one.
  EXPECT_TRUE(transfer::Unavailable().CurrentDownloads().empty());
}

TEST_F(DaemonTest, StartReturnsOnceTheLoopServes) {
  // A call right after Start meets the loop, never the refusal of a loop that has not started.
  for (int round = 0; round < 20; ++round) {
    Daemon& d = Make();
    ASSERT_FALSE(d.Start());
    auto st = d.DaemonStatus({});
    ASSERT_FALSE(st);
    // This answer comes from the check of the login. A call that arrived before the loop served
    // would get the long message about a loop that has not started.
    EXPECT_EQ(st.error().Message(), "Not logged in") << "round " << round;
    daemon_.reset();
  }
}

TEST_F(DaemonTest, LoopGuardOfAddingAndRemovingBackups) {
  // Each row lifts the condition that won in the row before, so together the rows prove the order
  // of the checks in loopGuard. wantAdd is set where adding gives a different answer from
  // removing.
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
    // New fakes for each row, so that what one daemon recorded is not counted for the next.
    backup_ = std::make_shared<FakeBackup>();
    services_.Backup = backup_;
    accounts_ = std::make_shared<FakeAccounts>();  // subscribers of the last daemon are gone with it
    services_.AccountManager = accounts_;
    Daemon& d = Started();
    if (c.locked) {
      account::Account acc;
      acc.WriteLock = coded::Errorf(30, "account is writelocked: unknown");
      accounts_->Publish(acc);
    }
    // Posted to the loop, where it is handled ahead of the two requests sent after it.
    if (c.deviceDeleted) d.SetDeviceDeleted(errors::New("device is gone"));
    Error addErr = ErrOf(d.AddBackup(WithPath<api::AddBackupRequest>(path_ + "/docs")));
    Error removeErr = ErrOf(d.RemoveBackup(WithPath<api::RemoveBackupRequest>(path_ + "/old")));
    // Stopped before the recorded calls are read: Stop joins the loop's thread, so the vectors can
    // be read without a lock.
    ASSERT_FALSE(d.Stop());
    if (*c.want) {
      EXPECT_EQ(coded::MessageOf(addErr), c.wantAdd ? c.wantAdd : c.want);
      EXPECT_EQ(removeErr.Message(), c.want);
      EXPECT_TRUE(backup_->added.empty());
      EXPECT_TRUE(backup_->removed.empty());
    } else {
      EXPECT_FALSE(addErr) << addErr.Message();
      EXPECT_FALSE(removeErr) << removeErr.Message();
      EXPECT_EQ(backup_->added, std::vector<std::string>{path_ + "/docs  false false"});
      EXPECT_EQ(backup_->removed, std::vector<std::string>{path_ + "/old"});
    }
    daemon_.reset();
  }
}

// A daemon that was built but not started has no loop to run the stop on. It tells the
// authentication to stop, once, and goes through none of the other steps, which the missing log
// line shows.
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
  // No real waiting in the child process between the crash report and the stop steps.
  options_.CrashPause = 0s;
  // Throws as soon as the loop takes its first input. Tasks are already posted when it starts, so
  // that happens without moving the clock.
  options_.BeforeHandle = [] { throw std::runtime_error("loop exploded"); };
  // Runs the block in a child process and checks its exit status and what it wrote to stderr. 333
  // & 0xff is 77. The middle of the pattern also matches line breaks, so the two messages may
  // stand any number of lines apart, but the stop must follow the crash.
  EXPECT_EXIT(
      {
        auto d = testparts::NewDaemon(startup_, services_, {}, options_);
        if (!d) _exit(1);
        (void)(*d)->Start();
        // The loop's first turn crashes it and the crash ends the process; the wait is only the
        // limit for a child that would not, far beyond a start on a busy machine.
        std::this_thread::sleep_for(100s);
        _exit(2);
      },
      ::testing::ExitedWithCode(333 & 0xff), "Detected panic: loop exploded(.|\n)*Daemon stopped");
}


// Every guarded operation, run against d; each returns its error.
std::vector<std::pair<std::string, std::function<Error(Daemon&)>>> GuardedOperations(const std::string& dir) {
  // The functions in the table capture this by value, because the table is used after this call
  // has returned.
  const std::string path = dir + "/docs";
  // A template, since scan and repair requests are different types that both take a list of paths.
  // It returns the filled request so that it can be used inside an expression.
  auto paths = [path]<class Request>(Request r) {
    r.add_paths(path);
    return r;
  };
  auto hook = []<class Request>(Request r) {
    r.set_url("https://hooks.example/x");
    return r;
  };
  return {
      {"Status", [](Daemon& d) { return ErrOf(d.Status({})); }},
      {"UserStatus", [](Daemon& d) { return ErrOf(d.UserStatus({})); }},
      {"BackupStatus", [](Daemon& d) { return ErrOf(d.BackupStatus({})); }},
      {"SyncStatus", [](Daemon& d) { return ErrOf(d.SyncStatus({})); }},
      {"DaemonStatus", [](Daemon& d) { return ErrOf(d.DaemonStatus({})); }},
      {"SetConfig", [](Daemon& d) { return Commit(d, config::DefaultUserConfig()); }},
      {"PauseAll", [](Daemon& d) { return PauseFor(d, 1s); }},
      {"ResumeAll", [](Daemon& d) { return Resume(d); }},
      {"PauseBackup", [=](Daemon& d) { return ErrOf(d.PauseBackup(WithPath<api::PauseBackupRequest>(path))); }},
      {"ResumeBackup", [=](Daemon& d) { return ErrOf(d.ResumeBackup(WithPath<api::ResumeBackupRequest>(path))); }},
      {"AddBackup", [=](Daemon& d) { return ErrOf(d.AddBackup(WithPath<api::AddBackupRequest>(path))); }},
      {"RemoveBackup", [=](Daemon& d) { return ErrOf(d.RemoveBackup(WithPath<api::RemoveBackupRequest>(path))); }},
      {"Scan", [=](Daemon& d) { return ErrOf(d.Scan(paths(api::ScanRequest()))); }},
      {"Repair", [=](Daemon& d) { return ErrOf(d.Repair(paths(api::RepairRequest()))); }},
      {"ResetLocalDevice", [](Daemon& d) { return ErrOf(d.Faces().account->ResetLocalDevice({})); }},
      {"RestoreLocalDevice", [](Daemon& d) { return ErrOf(d.Faces().account->RestoreLocalDevice({})); }},
      {"GetRemoteDeviceNames", [](Daemon& d) { return ErrOf(d.Faces().account->GetRemoteDeviceNames({})); }},
      {"CreateDevice", [](Daemon& d) { return ErrOf(d.Faces().account->CreateDevice(concurrent::Background(), {})); }},
      {"LinkDevice", [](Daemon& d) { return ErrOf(d.Faces().account->LinkDevice(concurrent::Background(), {})); }},
      {"WebhookAdd",
       [=](Daemon& d) {
         // Adding a hook needs a method besides the address, so this entry fills in one more field
         // than the removal does.
         auto r = hook(api::WebhookAddRequest());
         r.set_method("POST");
         return ErrOf(d.Faces().hooks->WebhookAdd(r));
       }},
      {"WebhookRemove", [=](Daemon& d) { return ErrOf(d.Faces().hooks->WebhookRemove(hook(api::WebhookRemoveRequest()))); }},
      {"WebhookList", [](Daemon& d) { return ErrOf(d.Faces().hooks->WebhookList({})); }},
      // The cloud areas come built on the Daemon's gate, not on its methods.
      {"Dump",
       [](Daemon& d) {
         return d.Faces().trash->Dump(concurrent::Background(), {}, [](const api::DumpResponse&) { return Error(); });
       }},
      {"WaitForDownload", [](Daemon& d) { return ErrOf(d.Faces().transfers->WaitForDownload({})); }},
  };
}
// Takes one piece out of a complete runtime at a time. The modules are left empty, and still the
// runtime is what the error names, because it is checked first.
TEST_F(DaemonTest, ARuntimeWithoutAPieceIsRefusedByName) {
  const std::pair<const char*, void (*)(runtime::Runtime&)> cases[] = {
      {"file system", [](runtime::Runtime& r) { r.env = nullptr; }},
      {"clock", [](runtime::Runtime& r) { r.clock = nullptr; }},
      {"executor", [](runtime::Runtime& r) { r.executor = nullptr; }},
  };
  for (const auto& [name, drop] : cases) {
    // A fresh copy for each case, so that a piece dropped in one is back in the next.
    Services s = services_;
    drop(s.rt);
    auto d = NewDaemon(startup_, s, {}, options_);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error().Message(), std::string("qorsad.init: the runtime has no ") + name);
  }
}

// The manual proxy's password is sealed with it: services without it are refused by its name.
TEST_F(DaemonTest, ServicesWithoutTheirRequiredPartsAreRefused) {
  Services s = services_;
  s.PasswordKey = nullptr;
  auto d = NewDaemon(startup_, s, {}, options_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "qorsad.init: no PasswordKey");
  // Starts again from the complete set. Otherwise the missing key would be reported a second time
  // and hide the check under test.
  s = services_;
  s.ReachService = nullptr;
  d = NewDaemon(startup_, s, {}, options_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "qorsad.init: no ReachService");
}

// Nothing left out is made up in its place: a service or module missing from a whole set is
// refused by its name.
TEST_F(DaemonTest, AServiceOrModuleLeftOutIsRefusedByName) {
  const std::pair<const char*, std::function<void(Services&, Modules&)>> cases[] = {
      {"Hooks", [](Services& s, Modules&) { s.Hooks = nullptr; }},
      {"Proxies", [](Services& s, Modules&) { s.Proxies = nullptr; }},
      {"Cache", [](Services& s, Modules&) { s.Cache = nullptr; }},
      {"Session.Account", [](Services& s, Modules&) { s.Session.Account = nullptr; }},
      {"TransferLoops", [](Services& s, Modules&) { s.TransferLoops = nullptr; }},
      {"Gate", [](Services&, Modules& m) { m.Gate = nullptr; }},
      {"SettingsStore", [](Services&, Modules& m) { m.SettingsStore = nullptr; }},
      {"AppState", [](Services&, Modules& m) { m.AppState = nullptr; }},
  };
  for (const auto& [name, drop] : cases) {
    Services s = services_;
    Modules m;
    testparts::FillRest(s, m, startup_);
    ASSERT_FALSE(BuildLoopModules(s, m, startup_, testparts::NoPlatform(), options_)) << name;
    ASSERT_TRUE(NewDaemon(startup_, s, m, options_)) << name;
    drop(s, m);
    auto d = NewDaemon(startup_, std::move(s), std::move(m), options_);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error().Message(), std::string("qorsad.init: no ") + name);
  }
}

// The loop's modules are not built without a part they require: the refusal names it.
TEST_F(DaemonTest, TheLoopModulesRefuseAMissingPartByName) {
  using Drop = std::function<void(Services&, Modules&, LoopModuleParts&)>;
  // Parts of three kinds are dropped: services, modules made earlier and the pieces passed in for
  // the platform. All are refused with the same form of message.
  const std::vector<std::pair<std::string, Drop>> cases = {
      {"Proxy", [](Services&, Modules&, LoopModuleParts& p) { p.Proxy = nullptr; }},
      {"Diagnostics", [](Services&, Modules&, LoopModuleParts& p) { p.Support.Diagnostics = nullptr; }},
      {"Gate", [](Services&, Modules& m, LoopModuleParts&) { m.Gate = nullptr; }},
      {"Screenshots", [](Services&, Modules& m, LoopModuleParts&) { m.Screenshots = nullptr; }},
      {"CheckFeature", [](Services&, Modules&, LoopModuleParts& p) { p.Support.CheckFeature = nullptr; }},
      {"SendFeedback", [](Services&, Modules&, LoopModuleParts& p) { p.Support.SendFeedback = nullptr; }},
      {"ImportOutcome", [](Services&, Modules& m, LoopModuleParts&) { m.ImportOutcome = nullptr; }},
      {"Listings.Files", [](Services& s, Modules&, LoopModuleParts&) { s.Listings.Files = nullptr; }},
      {"Events", [](Services&, Modules& m, LoopModuleParts&) { m.Events = nullptr; }},
      // Services the modules are built on are named before any module dereferences them.
      {"Backup", [](Services& s, Modules&, LoopModuleParts&) { s.Backup = nullptr; }},
      {"Sync", [](Services& s, Modules&, LoopModuleParts&) { s.Sync = nullptr; }},
      {"SyncRemoteTop", [](Services& s, Modules&, LoopModuleParts&) { s.SyncRemoteTop = nullptr; }},
      {"Session.Cache", [](Services& s, Modules&, LoopModuleParts&) { s.Session.Cache = nullptr; }},
  };
  for (const auto& [name, drop] : cases) {
    Services s = services_;
    Modules m;
    testparts::FillRest(s, m, startup_);
    LoopModuleParts parts = testparts::NoPlatform();
    drop(s, m, parts);
    Error err = BuildLoopModules(s, m, startup_, std::move(parts), options_);
    EXPECT_EQ(err.Message(), "qorsad.init: no " + name);
    // Still empty, so the refusal came before this module was stored in the set.
    EXPECT_FALSE(m.SettingsStore) << name;
  }
}

TEST_F(DaemonTest, GuardRefusesBeforeTheLoopStarts) {
  // Built but not started, so the gate has no loop to pass a call to. Each guarded operation must
  // be refused with the same advice, which names the host.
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
  EXPECT_EQ(Current(d).user().maxuploads(), 6);
  auto cfg = d.GetConfig({});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->config().user().maxuploads(), 6);
  // A refused pause or hook must not have posted anything on its way.
  EXPECT_TRUE(hooks_->Texts().empty());
}

// While an authentication error is stored, all guarded operations answer with it. Three kinds are
// tried: a network failure, a coded error and the maintenance answer.
TEST_F(DaemonTest, GuardReportsAStoredAuthenticationError) {
  auth_->loggedIn = true;
  Daemon& d = Started();
  // The daemon's parts must have registered their callback by now; calling an empty function would
  // throw instead of failing the test clearly.
  ASSERT_TRUE(auth_->onError);
  struct Case {
    const char* name;
    Error stored;
    std::string want;
    int code;
  };
  // The first row expects the request and its address to be cut away and the advice about the
  // connection added. A code of -1 means that no code is compared.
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
      if (c.code >= 0) {
        EXPECT_EQ(CodeOf(err), c.code);
      }
    }
    // An empty error clears the stored one, so each row begins without the error of the row
    // before.
    auth_->onError({});
  }
  // Once cleared, the loop answers again.
  auto st = d.DaemonStatus({});
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

// The same error arriving twice is posted once. Clearing it posts the text again with RESOLVED,
// and the text leaves out the "auth.refresh" the error was wrapped in.
TEST_F(DaemonTest, AuthenticationErrorsArePostedOnceAndTheirResolution) {
  auth_->loggedIn = true;
  Daemon& d = Started();
  auth_->onError(errors::Wrap(errors::New("token expired"), "auth.refresh"));
  auth_->onError(errors::Wrap(errors::New("token expired"), "auth.refresh"));
  auth_->onError({});
  ASSERT_TRUE(Hello(d));  // the reports have been handled
  auto texts = hooks_->Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Qorsacli authentication error: token expired"), 1);
  EXPECT_TRUE(hooks_->Has("Qorsacli authentication error: token expired => RESOLVED"));
  // The resolution fires the logged-in work, whose greeting names the user and the host.
  EXPECT_TRUE(hooks_->Has("qorsad started for alice on testhost"));
}

// A start with a user logged in posts its greeting exactly once and starts the backups and sync
// from the same login work.
TEST_F(DaemonTest, StartingLoggedInGreetsTheHooksOnce) {
  struct Sync final : syncapp::Unavailable {
    Error Start() override {
      ++starts;
      // Refuses on purpose. The backups, registered later for the same event, must start
      // nevertheless.
      return errors::New("syncapp: not setup");
    }
    std::atomic<int> starts{0};
  };
  auto sync = std::make_shared<Sync>();
  services_.Sync = sync;
  const std::string greeting = "qorsad started for alice on testhost";
  auth_->loggedIn = true;
  Daemon& d = Started();
  ASSERT_TRUE(Eventually([&] { return hooks_->Has(greeting); }));
  // Gives a second greeting that might already be on its way the time to arrive before they are
  // counted.
  ASSERT_TRUE(Hello(d));
  auto texts = hooks_->Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), greeting), 1);
  // The same firing starts the backups, and sync where it was running (a refusal is only logged).
  EXPECT_TRUE(Eventually([&] { return backup_->starts > 0; }));
  EXPECT_TRUE(Eventually([&] { return sync->starts == 1; }));
}

// Follows a pause of 30 minutes from the request to its end: the stored time, the message, the
// call to the backup manager, the file, and the resume by the minute tick.
TEST_F(DaemonTest, PauseForSetsTheResumeTimeAndTheTickResumes) {
  auth_->loggedIn = true;
  CapturedLog logs;
  Daemon& d = Started();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // 1800 seconds, so the resume time is now + 1800 and the message reads 30m0s.
  ASSERT_FALSE(PauseFor(d, 1800s));
  EXPECT_TRUE(Current(d).user().paused());
  EXPECT_EQ(Current(d).user().resumeatunix(), now + 1800);
  EXPECT_TRUE(hooks_->Has("qorsad is pausing for 30m0s on testhost"));
  EXPECT_EQ(backup_->pauses, 1);
  EXPECT_NE(ReadSettingsFile().find("\"Paused\": true"), std::string::npos);
  EXPECT_NE(logs.lines().find("Pausing for 30m0s. Resume @ "), std::string::npos);

  // A second pause is refused and must not shorten the first: the resume time stays where it was.
  Error again = PauseFor(d, 60s);
  EXPECT_EQ(CodeOf(again), qerror::Error::AlreadyPaused);
  EXPECT_EQ(coded::MessageOf(again), "already paused");
  EXPECT_EQ(Current(d).user().resumeatunix(), now + 1800);

  auto st = d.DaemonStatus({});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(st->state().paused());
  // The record keeps seconds and the answer gives milliseconds, hence the factor 1000.
  EXPECT_EQ(st->state().resumeatms(), (now + 1800) * 1000);

  // Minute by minute, with a Hello after each step, so the loop takes each tick. The 31st minute
  // lies past the resume time.
  for (int minute = 1; minute <= 31; ++minute) {
    clock_.Advance(60s);
    ASSERT_TRUE(Hello(d));  // the tick has been handled
  }
  ASSERT_TRUE(Eventually([&] { return !Current(d).user().paused(); }));
  EXPECT_EQ(Current(d).user().resumeatunix(), 0);
  EXPECT_TRUE(hooks_->Has("qorsad is resuming on testhost"));
  // The tick has already resumed the daemon, so a resume by hand finds nothing to do and says so.
  EXPECT_EQ(CodeOf(Resume(d)), qerror::Error::AlreadyResumed);
}

// A pause of zero seconds has no resume time. A read lock on the account then refuses the resume
// and leaves the pause in place, until a snapshot without the lock arrives.
TEST_F(DaemonTest, IndefinitePauseAndLockedAccount) {
  auth_->loggedIn = true;
  Daemon& d = Started();
  ASSERT_FALSE(PauseFor(d, 0s));
  EXPECT_TRUE(hooks_->Has("qorsad is pausing indefinitely on testhost"));
  EXPECT_EQ(Current(d).user().resumeatunix(), 0);

  account::Account locked;
  locked.ReadLock = coded::Errorf(qerror::Error::AccountReadLockedPayment, "account is readlocked: payment");
  accounts_->Publish(locked);
  EXPECT_EQ(CodeOf(Resume(d)), qerror::Error::AccountReadLockedPayment);
  EXPECT_TRUE(Current(d).user().paused());
  // An empty snapshot carries no lock.
  accounts_->Publish({});
  ASSERT_FALSE(Resume(d));
  EXPECT_FALSE(Current(d).user().paused());
}

TEST_F(DaemonTest, PauseAndResumeOfOneFolder) {
  auth_->loggedIn = true;
  // The fake answers with its folder for paths that begin with this one, and with nothing
  // elsewhere.
  backup_->folderRoot = path_ + "/docs";
  Daemon& d = Started();
  auto pause = [&](const std::string& p) { return ErrOf(d.PauseBackup(WithPath<api::PauseBackupRequest>(p))); };
  auto resume = [&](const std::string& p) { return ErrOf(d.ResumeBackup(WithPath<api::ResumeBackupRequest>(p))); };
  Error missing = pause(path_ + "/elsewhere");
  EXPECT_EQ(CodeOf(missing), qerror::Error::BackupDoesNotExist);
  EXPECT_EQ(coded::MessageOf(missing), "can't find backup at path " + path_ + "/elsewhere");

  ASSERT_FALSE(pause(path_ + "/docs/inner"));  // inside the folder
  EXPECT_TRUE(backup_->folder->paused);
  // While the whole daemon is paused, resuming the folder only clears its mark.
  ASSERT_FALSE(PauseFor(d, 0s));
  ASSERT_FALSE(resume(path_ + "/docs"));
  ASSERT_FALSE(Resume(d));
  ASSERT_FALSE(pause(path_ + "/docs"));
  ASSERT_FALSE(resume(path_ + "/docs"));
  // The first resume came while the whole daemon was paused and so did not start the folder; the
  // second came with the daemon running and did.
  EXPECT_EQ(backup_->folder->resumes, (std::vector<bool>{false, true}));
}

// First without a login, where three of the status calls are refused and the sync status answers,
// then with one.
TEST_F(DaemonTest, StatusNeedsALoginAndReportsADeletedDevice) {
  Daemon& d = Started();
  EXPECT_EQ(ErrOf(d.Status({})).Message(), "Not logged in");
  EXPECT_EQ(ErrOf(d.UserStatus({})).Message(), "Not logged in");
  EXPECT_EQ(ErrOf(d.DaemonStatus({})).Message(), "Not logged in");
  EXPECT_TRUE(d.SyncStatus({}).has_value());  // answered without any check
  // The first daemon ends before the second is built on the same data directory.
  daemon_.reset();

  auth_->loggedIn = true;
  Daemon& in = Started();
  auto st = in.Status({});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->status().user().hostname(), "testhost");
  in.SetDeviceDeleted(coded::Errorf(qerror::Error::DeviceDeletedError, "device was deleted remotely"));
  // A deleted device turns the general status into an error with its code, while the user and
  // daemon status below still answer.
  EXPECT_EQ(CodeOf(ErrOf(in.Status({}))), qerror::Error::DeviceDeletedError);
  EXPECT_TRUE(in.UserStatus({}).has_value());
  EXPECT_TRUE(in.DaemonStatus({}).has_value());
}

// A status call refreshes the account if somebody is logged in and the last refresh is old enough:
// none while logged out, one at the first call after the login, none a second later, another after
// 61 minutes.
TEST_F(DaemonTest, ApiUseRefreshesTheAccountAtMostHourly) {
  Daemon& d = Started();
  (void)d.Status({});  // logged out: no refresh
  EXPECT_EQ(accounts_->updates, 0);
  auth_->loggedIn = true;
  (void)d.Status({});
  clock_.Advance(1s);
  (void)d.UserStatus({});
  EXPECT_EQ(accounts_->updates, 1);
  clock_.Advance(61min);
  (void)d.DaemonStatus({});
  EXPECT_EQ(accounts_->updates, 2);
}

// A start with a user logged in waits for the service's web address to answer, every 5 s, before
// the logged-in work (the backups among it) begins.
TEST_F(DaemonTest, ALoggedInStartWaitsForTheNetwork) {
  std::atomic<int> probes{0};
  // Fails for the first and second probe and succeeds at the third, so two pauses of five seconds
  // lie between start and work.
  services_.ReachService = [&] { return ++probes < 3 ? errors::New("dial tcp: no route to host") : Error(); };
  auth_->loggedIn = true;
  CapturedLog logs;
  Daemon& d = Make();
  ASSERT_FALSE(d.Start());
  ASSERT_TRUE(Eventually([&] { return logs.Count("waiting for internet connection") == 1; }, 10s));
  for (int i = 0; i < 2; ++i) {
    // Six waiters instead of the usual five: the pause between the probes is on the clock as well.
    // Advancing before it is armed would lose the step.
    ASSERT_TRUE(clock_.BlockUntil(6, 10s));
    EXPECT_EQ(backup_->starts, 0);
    clock_.Advance(5s);
  }
  ASSERT_TRUE(Eventually([&] { return backup_->starts.load() >= 1; }, 10s)) << logs.lines();
  EXPECT_EQ(probes, 3);
  // Exactly two lines, one per failed probe; the successful third writes none.
  EXPECT_EQ(logs.Count("waiting for internet connection. current error => dial tcp: no route to host"), 2)
      << logs.lines();
}

// A user logged in when the daemon is built counts as a use of the API once the loop runs, and
// the start logs who it is and the settings it goes on with.
TEST_F(DaemonTest, ADaemonStartedLoggedInCountsAUseWhenReadyAndSaysWhoItIs) {
  config::UserConfig cfg = config::DefaultUserConfig();
  // Rates are logged in decimal units: 1500000 bytes a second read as 1.5MB/s, and zero as 0B/s.
  cfg.mutable_user()->set_downloadrate(1500000);
  cfg.mutable_user()->set_uploadrate(0);
  cfg.mutable_user()->set_paused(true);
  // A time in the far future, so that the pause is still in force when the daemon starts.
  cfg.mutable_user()->set_resumeatunix(4102444800);
  WriteSettings(cfg);
  auth_->loggedIn = true;
  CapturedLog logs;
  Daemon& d = Make();
  EXPECT_NE(logs.lines().find("qorsad.init.cfg.downloadrate => 1.5MB/s\n"), std::string::npos) << logs.lines();
  EXPECT_NE(logs.lines().find("qorsad.init.cfg.uploadrate => 0B/s\n"), std::string::npos) << logs.lines();
  EXPECT_NE(logs.lines().find("qorsad.init paused: resuming at " +
                              datetime::LocalTimeString(std::chrono::system_clock::time_point(std::chrono::seconds(4102444800)))),
            std::string::npos)
      << logs.lines();
  EXPECT_NE(logs.lines().find("qorsad.init.user => [alice] on ["), std::string::npos) << logs.lines();
  // The use is queued on onReady_ while the daemon is built, so nothing is counted before Start.
  EXPECT_EQ(accounts_->updates, 0);
  ASSERT_FALSE(d.Start());
  EXPECT_TRUE(Eventually([&] { return accounts_->updates.load() >= 1; }, 10s));
}

// The ignore-pattern calls reach the manager without the guard, but still refresh an old
// account snapshot; the history does not.
TEST_F(DaemonTest, IgnoreRuleChangesAreAUseOfTheApi) {
  Daemon& d = Started();
  localapi::BackupManagerApi& manager = *d.Faces().backupManager;
  // Set after the start, so the use that a logged-in start counts by itself does not disturb the
  // numbers below.
  auth_->loggedIn = true;
  (void)manager.BackupHistory({});
  EXPECT_EQ(accounts_->updates, 0);
  (void)manager.ListIgnorePattern({});
  EXPECT_EQ(accounts_->updates, 1);
  // Past the hour, so the next use is allowed to refresh again. Without this step the following
  // calls would count nothing, whether they are a use or not.
  clock_.Advance(61min);
  (void)manager.AddIgnorePattern({});
  EXPECT_EQ(accounts_->updates, 2);
  clock_.Advance(61min);
  (void)manager.RemoveIgnorePattern({});
  EXPECT_EQ(accounts_->updates, 3);
  (void)manager.AddIgnorePattern({});  // within the hour
  EXPECT_EQ(accounts_->updates, 3);

  // So is a switch of the hidden-files rule; other settings are not.
  clock_.Advance(61min);
  config::UserConfig cfg = Current(d);
  cfg.mutable_user()->set_maxuploads(3);
  ASSERT_FALSE(Commit(d, cfg));
  // Enough time has passed for a refresh, so the unchanged count shows that this commit was not
  // taken as a use.
  EXPECT_EQ(accounts_->updates, 3);
  cfg.mutable_user()->set_ignorehiddenfiles(!cfg.user().ignorehiddenfiles());
  ASSERT_FALSE(Commit(d, cfg));
  EXPECT_EQ(accounts_->updates, 4);
}

// Blank addresses and schemes other than http and https are refused. Accepted hooks get a message
// at once, are listed in the order in which they were added, and one that is not in the list
// cannot be removed.
TEST_F(DaemonTest, HooksAddListRemove) {
  Daemon& d = Started();
  localapi::HookApi& hooks = *d.Faces().hooks;
  auto add = [&](const std::string& url) {
    api::WebhookAddRequest r;
    r.set_url(url);
    r.set_method("POST");
    return ErrOf(hooks.WebhookAdd(r));
  };
  auto remove = [&](const std::string& url) {
    api::WebhookRemoveRequest r;
    r.set_url(url);
    return ErrOf(hooks.WebhookRemove(r));
  };
  EXPECT_EQ(add("   ").Message(), "Invalid hook");
  EXPECT_EQ(add("ftp://files.example/x").Message(), "Invalid hook");
  ASSERT_FALSE(add("https://hooks.example/a"));
  ASSERT_FALSE(add("http://127.0.0.1:9/b"));
  EXPECT_TRUE(hooks_->Has("Hello from qorsad on testhost!\nYour webhook is working!"));
  auto list = hooks.WebhookList({});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->result(), "Listing 2 webhooks:\nhttps://hooks.example/a\nhttp://127.0.0.1:9/b");
  EXPECT_EQ(remove("https://nowhere.example").Message(), "Not found");
  ASSERT_FALSE(remove("https://hooks.example/a"));
  EXPECT_EQ(hooks.WebhookList({})->result(), "Listing 1 webhooks:\nhttp://127.0.0.1:9/b");
  // The file with the hooks may be read and written by its owner and nobody else. The mask limits
  // the comparison to the ordinary permission bits.
  EXPECT_EQ(fs::status(path_ + "/hooks").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
// The backup and the sync streams share one counter, so a number identifies a stream across both:
// two backup streams get 1 and 2, the sync stream after them 3. The daemon is not started, as
// these calls do not wait for the loop.
TEST_F(DaemonTest, StateStreamsDrawNumbersFromOneCounter) {
  struct Streams final : backupapp::Unavailable {
    std::vector<int64_t> ids;
    Error StreamBackupState(const concurrent::Context&, int64_t id, const backupapp::BackupStateSender&) override {
      ids.push_back(id);
      return errors::New("replaced");
    }
  };
  struct SyncStreams final : syncapp::Unavailable {
    std::vector<int64_t> ids;
    Error StreamSyncState(const concurrent::Context&, int64_t id, const syncapp::SyncStateSender&) override {
      ids.push_back(id);
      return errors::New("close me please");
    }
  };
  auto backups = std::make_shared<Streams>();
  auto syncs = std::make_shared<SyncStreams>();
  services_.Backup = backups;
  services_.Sync = syncs;
  Daemon& d = Make();
  // A sender that accepts any message; the fakes return before they use it.
  auto none = [](const auto&) { return Error(); };
  const concurrent::Context ctx = concurrent::Background();
  EXPECT_EQ(d.StreamBackupState(ctx, {}, none).Message(), "replaced");
  EXPECT_EQ(d.StreamBackupState(ctx, {}, none).Message(), "replaced");
  EXPECT_EQ(d.StreamSyncState(ctx, {}, none).Message(), "close me please");
  EXPECT_EQ(backups->ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(syncs->ids, (std::vector<int64_t>{3}));
}

// Switching the setting on in a running daemon starts the capture, and a reported shot is
// uploaded. Switched off again, a further report uploads nothing.
TEST_F(DaemonTest, ScreenshotCaptureFollowsTheSetting) {
  std::atomic<int> uploads{0};
  // Assigned before Started, because Make passes it to the screenshot flow when the daemon is
  // built.
  priorityUpload_ = [&](const localpath::LPath&, const remotepath::RPath&) {
    ++uploads;
    return Error();
  };
  Daemon& d = Started();
  config::UserConfig cfg = Current(d);
  cfg.mutable_user()->set_capturescreenshots(true);
  ASSERT_FALSE(Commit(d, cfg));
  ASSERT_TRUE(Eventually([&] { return capture_->Started(); }));
  capture_->Report(localpath::NewFromAbsolute("/tmp/shot.png"));
  EXPECT_EQ(uploads, 1);
  cfg.mutable_user()->set_capturescreenshots(false);
  ASSERT_FALSE(Commit(d, cfg));
  EXPECT_FALSE(capture_->Started());
  capture_->Report(localpath::NewFromAbsolute("/tmp/shot2.png"));
  EXPECT_EQ(uploads, 1);
}

// The priority upload fails here as busy. The shot is then queued with the transfer manager and
// waited for, and just the first failure is logged, since the second way succeeds.
TEST_F(DaemonTest, AScreenshotThePriorityUploadMissesGoesThroughTheTransferManager) {
  struct Transfers final : transfer::Unavailable {
    std::pair<std::string, Error> BeginUpload(const transfer::UploadBatchRequest& req,
                                              const transfer::ProgressFunc&) override {
      std::lock_guard lock(mu);
      begun.push_back(req.LocalPath.String() + " -> " + req.RemotePath.String() + " [" + req.OverrideUploadHost + "]");
      // The id returned here has to come back in WaitForUpload, which the test checks through the
      // waited list.
      return {"up-1", Error()};
    }
    Error WaitForUpload(const std::string& id) override {
      std::lock_guard lock(mu);
      waited.push_back(id);
      return {};
    }
    std::mutex mu;
    std::vector<std::string> begun, waited;
  };
  auto transfers = std::make_shared<Transfers>();
  services_.Transfers = transfers;
  priorityUpload_ = [](const localpath::LPath&, const remotepath::RPath&) { return errors::New("busy"); };
  auth_->loggedIn = true;
  Daemon& d = Started();
  config::UserConfig cfg = Current(d);
  cfg.mutable_user()->set_capturescreenshots(true);
  ASSERT_FALSE(Commit(d, cfg));
  ASSERT_TRUE(Eventually([&] { return capture_->Started(); }));
  log::CapturedLog logs;
  capture_->Report(localpath::NewFromAbsolute("/tmp/shot.png"));
  // The fake fills these lists under the same lock.
  std::lock_guard lock(transfers->mu);
  EXPECT_EQ(transfers->begun, std::vector<std::string>{"/tmp/shot.png -> /archive/Screenshots/shot.png []"});
  EXPECT_EQ(transfers->waited, std::vector<std::string>{"up-1"});
  EXPECT_TRUE(logs.Has("unable to priority upload screenshot busy")) << logs.lines();
  EXPECT_FALSE(logs.Has("unable to upload screenshot")) << logs.lines();
}

// Paths are brought into their plain form before the manager sees them: double and trailing
// slashes go, "." is dropped and ".." is resolved, so "/b/../c" arrives as "/c".
TEST_F(DaemonTest, RequestPathsAreCleanedBeforeTheyReachTheBackupManager) {
  auth_->loggedIn = true;
  Daemon& d = Started();
  api::AddBackupRequest add;
  add.set_path("/data//Photos/");
  add.set_override("x");
  add.set_confirmexistingfilesystemid(true);
  ASSERT_TRUE(d.AddBackup(add));
  ASSERT_TRUE(d.RemoveBackup(WithPath<api::RemoveBackupRequest>("/data/./Old/")));
  api::ScanRequest scan;
  scan.add_paths("/a/");
  scan.add_paths("/b/../c");
  ASSERT_TRUE(d.Scan(scan));
  api::RepairRequest repair;
  repair.add_paths("/d//e");
  ASSERT_TRUE(d.Repair(repair));
  EXPECT_EQ(backup_->added, std::vector<std::string>{"/data/Photos x true false"});
  EXPECT_EQ(backup_->removed, std::vector<std::string>{"/data/Old"});
  EXPECT_EQ(backup_->scanned, (std::vector<std::string>{"/a", "/c"}));
  EXPECT_EQ(backup_->repaired, std::vector<std::string>{"/d/e"});
}

// Makes the working directory vanish, so that a relative path cannot be made absolute.
class VanishedWorkingDirectory {
 public:
  // Enters a new directory and then removes it, so the process stands in a place that has no path
  // any more. The process id in the name keeps tests running side by side apart.
  VanishedWorkingDirectory() : old_(fs::current_path()) {
    auto dir = fs::temp_directory_path() / ("daemon-cwd-" + std::to_string(::getpid()));
    fs::create_directory(dir);
    fs::current_path(dir);
    fs::remove(dir);
  }
  // The working directory belongs to the whole process, so it has to be put back for the tests
  // that follow, also when an assertion leaves the block early.
  ~VanishedWorkingDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(DaemonTest, ScanConvertsEveryPathFirstAndLogsARefusal) {
  auth_->loggedIn = true;
  Daemon& d = Started();
  CapturedLog logs;
  {
    VanishedWorkingDirectory gone;
    api::ScanRequest scan;
    // The first path is fine and the second cannot be made absolute. All are converted before
    // anything is passed on, so the good one must not be scanned either.
    scan.add_paths("/home/ann/Docs");
    scan.add_paths("Relative/Folder");
    Error err = ErrOf(d.Scan(scan));
    EXPECT_NE(err.Message().find("getwd"), std::string::npos) << err.Message();
    api::RepairRequest repair;
    repair.add_paths("also/relative");
    EXPECT_TRUE(ErrOf(d.Repair(repair)));
    EXPECT_TRUE(ErrOf(d.AddBackup(WithPath<api::AddBackupRequest>("relative"))));
  }
  EXPECT_TRUE(backup_->scanned.empty());
  EXPECT_TRUE(backup_->repaired.empty());
  EXPECT_TRUE(backup_->added.empty());
  // A path that cannot be converted fails before the scheduling, so it leaves no line about it,
  // unlike the refusals below.
  EXPECT_FALSE(logs.Has("Error scheduling"));

  // A refused scan or repair is logged and fails with the refusal.
  account::Account locked;
  // A write lock makes the daemon refuse the scan and the repair with the lock's own message.
  locked.WriteLock = coded::Errorf(30, "account is writelocked: unknown");
  accounts_->Publish(locked);
  ASSERT_TRUE(Hello(d));  // the snapshot has arrived
  api::ScanRequest scan;
  scan.add_paths("/home/ann/Docs/");
  EXPECT_EQ(coded::MessageOf(ErrOf(d.Scan(scan))), "account is writelocked: unknown");
  api::RepairRequest repair;
  repair.add_paths("/home/ann/Docs/");
  EXPECT_EQ(coded::MessageOf(ErrOf(d.Repair(repair))), "account is writelocked: unknown");
  EXPECT_TRUE(backup_->scanned.empty());
  EXPECT_TRUE(logs.Has("Error scheduling scan: "));
  EXPECT_TRUE(logs.Has("Error scheduling repair "));
}

// The request gives seconds, while spans and times are held as 64-bit nanoseconds. The rows lie on
// both sides of each limit, so a value one too large is refused and does not wrap around.
TEST_F(DaemonTest, PauseAllTurnsSecondsIntoATimeAndRefusesAnOverflow) {
  auth_->loggedIn = true;
  Daemon& d = Started();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // With now at 1,700,000,000 the longest pause is 9,223,372,036 - 1,700,000,000 = 7,523,372,036
  // seconds; one more and the resume time no longer fits. The fake clock starts on a whole second,
  // so the bound is exact.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  struct Case {
    int64_t seconds;
    bool refused;
  } cases[] = {
      {90, false},
      {-5, false},  // resumes at the next tick
      {kMin / 1'000'000'000, false},
      {(kMax - now * 1'000'000'000) / 1'000'000'000, false},
      // Resume times a time cannot hold.
      {(kMax - now * 1'000'000'000) / 1'000'000'000 + 1, true},
      {kMax / 1'000'000'000, true},
      // Spans a duration cannot hold.
      {kMax / 1'000'000'000 + 1, true},
      {kMin / 1'000'000'000 - 1, true},
      {kMax, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    api::PauseAllRequest r;
    r.set_durationseconds(c.seconds);
    Error err = ErrOf(d.PauseAll(r));
    if (c.refused) {
      EXPECT_EQ(err.Message(), "durationSeconds out of range");
      // A refused length must leave the daemon running, not paused without an end.
      EXPECT_FALSE(Current(d).user().paused());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(Current(d).user().paused());
    EXPECT_EQ(Current(d).user().resumeatunix(), now + c.seconds);
    // Resumed at the end of each row, as the next pause would otherwise be refused as a repeated
    // one.
    ASSERT_FALSE(Resume(d));
  }
}

// The warning about a mountable filesystem comes back in the response, not as a failure, so that
// the caller can confirm and ask again. It is recognised by the error itself: another error with
// the same text stays an error.
TEST_F(DaemonTest, AddBackupAnswersTheMountableWarningWithoutAnError) {
  auth_->loggedIn = true;
  Daemon& d = Started();
  struct Case {
    const char* name;
    api::AddBackupWarning ignore;
    Error answer;
    api::AddBackupWarning wantWarning;
    std::string wantError;
    std::string wantAdded;
  } cases[] = {
      {"added", api::NoWarning, {}, api::NoWarning, "", "/data/Photos  false false"},
      {"warned", api::NoWarning, errors::Wrap(backupapp::ErrMountableFilesystem(), "backup.add"),
       api::MountableFilesystemWarning, "", "/data/Photos  false false"},
      {"warning ignored", api::MountableFilesystemWarning, {}, api::NoWarning, "", "/data/Photos  false true"},
      {"same text is no warning", api::NoWarning, errors::New("Warning: Mountable filesystem"), api::NoWarning,
       "Warning: Mountable filesystem", "/data/Photos  false false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backup_->added.clear();
    backup_->addAnswer = c.answer;
    api::AddBackupRequest r;
    r.set_path("/data/Photos/");
    // In the third row the request says the warning is to be ignored, which reaches the manager as
    // the last of its flags, true.
    r.set_ignore_warning(c.ignore);
    auto got = d.AddBackup(r);
    EXPECT_EQ(ErrOf(got).Message(), c.wantError);
    if (got) {
      EXPECT_EQ(got->warning(), c.wantWarning);
    }
    EXPECT_EQ(backup_->added, std::vector<std::string>{c.wantAdded});
  }
}

// The state follows from token and error together: no token means never logged in, even with an
// error; a token alone means logged in; a token with an error means logged out.
TEST_F(DaemonTest, GetAuthInfoStatesAndExpiryText) {
  Daemon& d = Make();
  using namespace std::chrono;
  // Twelve o'clock and 700 milliseconds: the text must drop the fraction. Seen two hours east, the
  // same moment reads 14:00:00+02:00, so the offset of the stored time is kept.
  const datetime::Time expiry(datetime::SysTime(sys_days(2024y / 5 / 1) + 12h + 700ms));
  struct Case {
    const char* name;
    auth::AuthInfo info;
    Error err;
    api::GetAuthInfoResponse::AuthState want;
    std::string wantExpires;
  } cases[] = {
      {"never logged in", {}, {}, api::GetAuthInfoResponse::NeverLoggedIn, "0001-01-01T00:00:00Z"},
      {"no token but an error", {}, errors::New("auth.session.revoked"), api::GetAuthInfoResponse::NeverLoggedIn,
       "0001-01-01T00:00:00Z"},
      {"logged in", {"refresh", "access", expiry}, {}, api::GetAuthInfoResponse::LoggedIn, "2024-05-01T12:00:00Z"},
      {"logged out", {"refresh", "access", expiry.In(2 * 3600)}, errors::New("auth.session.revoked"),
       api::GetAuthInfoResponse::LoggedOut, "2024-05-01T14:00:00+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth_->info = c.info;
    auth_->infoError = c.err;
    auto got = d.Faces().account->GetAuthInfo({});
    // An error of the session is part of the state and does not fail the call.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->state(), c.want);
    EXPECT_EQ(got->expires(), c.wantExpires);
    EXPECT_EQ(got->refreshtoken(), c.info.RefreshToken);
    EXPECT_EQ(got->accesstoken(), c.info.AccessToken);
  }
  // A facade that is not there answers so.
  auth_->infoError = errors::ErrNotImplemented();
  EXPECT_TRUE(errors::Is(ErrOf(d.Faces().account->GetAuthInfo({})), errors::ErrNotImplemented()));
}

}  // namespace daemon_test
}  // namespace
}  // namespace qorsa::daemon
