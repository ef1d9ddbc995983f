#include "exe/qorsad/daemon/session/session.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exe/qorsad/daemon/session/errors.h"
#include "pkg/concurrent/chan.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/cache/cache.h"
#include "pkg/log/capturedlog.h"
#include "tools/testsupport/eventually.h"
#include "tools/testsupport/openfiles.h"
#include "pkg/concurrent/executors.h"

namespace qorsa::session {
namespace {
namespace session_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Eventually;

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// The owner's loop as the daemon serves it.
class Owner {
 public:
  // Returns only once the loop is bound to its thread, so a test cannot hand it work earlier.
  Owner() {
    std::promise<void> bound;
    auto serving = bound.get_future();
    task_ = std::jthread([this, &bound] {
      loop.Bind();
      bound.set_value();
      while (!quit_) concurrent::Select().Recv(loop.Pending(), [&] { loop.RunOne(); }).Wait();
      loop.End();
    });
    serving.wait();
  }
  ~Owner() {
    // quit_ is changed by work on the loop itself, so it needs no lock, and the post also wakes
    // the Select that would otherwise wait on.
    loop.Post([this] { quit_ = true; });
    task_.join();
  }
  loop::Loop loop;

 private:
  bool quit_ = false;  // loop-owned
  std::jthread task_;
};

// A facade whose login waits until the test lets it finish.
struct GatedAuth final : auth::Unavailable {
  std::atomic<bool> loggedIn{false};
  std::atomic<int> logouts{0};
  std::promise<void> entered;
  std::shared_future<void> release;
  Error loginErr;
  bool LoggedIn() override { return loggedIn; }
  Error Login(const auth::LoginObject&) override {
    // A promise can be fulfilled once: a second login in the same test throws here unless the test
    // has put a new promise into entered.
    entered.set_value();
    if (release.valid()) release.wait();
    if (loginErr) return loginErr;
    loggedIn = true;
    return {};
  }
  Error Logout() override {
    ++logouts;
    loggedIn = false;
    return {};
  }
};

// Answers the queued fetches in order, then the last one again.
struct ScriptedAccounts final : account::Unavailable {
  std::mutex mu;
  std::vector<Result<account::Account>> answers;
  int fetches = 0;
  Result<account::Account> UpdateAndGet() override {
    std::lock_guard lock(mu);
    // The index stops at the last answer: with two answers the third fetch reads index 1 again. An
    // empty list has no last answer, so a test sets answers before it logs in.
    Result<account::Account> r = answers[std::min<size_t>(fetches, answers.size() - 1)];
    ++fetches;
    return r;
  }
};

account::Account User(const std::string& name) {
  account::Account a;
  a.Info.set_username(name);
  a.Info.set_email(name + "@example.com");
  return a;
}

struct Devices final : qftp::UnavailableDevices {
  std::vector<qftp::Device> list;
  Result<std::vector<qftp::Device>> ListDevices() override { return list; }
};

struct NamedDevice final : device::Unavailable {
  std::mutex mu;
  device::DeviceConfigData data;
  device::DeviceConfigData Get() override {
    std::lock_guard lock(mu);
    return data;
  }
  std::string Name() override { return Get().DeviceName; }
  // Takes over only the name and the remote ID; the rest of data stays as the test set it.
  void Update(const device::DeviceConfigData& d) override {
    std::lock_guard lock(mu);
    data.DeviceName = d.DeviceName;
    data.DeviceRemoteID = d.DeviceRemoteID;
  }
};

struct RecordingDeviceCalls final : DeviceCalls {
  std::vector<std::string> created;
  Result<std::string> CreateDevice(const std::string&, const std::string& name, const std::string&) override {
    created.push_back(name);
    return std::string("dev-" + std::to_string(created.size()));
  }
  Error ModifyDevice(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  Error RenameSession(const std::string&) override { return {}; }
  Error PushVersionUpdate(const std::string&, const std::string&, const std::string&) override { return {}; }
};

struct NoReports final : crash::CrashReporter {
  void Breadcrumb(std::string_view, std::string_view, std::string_view) override {}
  void Capture(std::string_view, std::string_view) override {}
  bool Flush(std::chrono::milliseconds) override { return true; }
};

// Start has to succeed because a login ends with its error, apart from ErrNotImplemented; the
// other calls keep the base's answers.
struct StartedTransfers final : transfer::Unavailable {
  Error Start(bool) override { return {}; }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "session.XXXXXX").string();
    dir_ = mkdtemp(t.data());
    settings_ = std::make_shared<config::UserConfig>(config::DefaultUserConfig());
  }
  void TearDown() override {
    // The session goes first, as its destructor waits for tasks that need the executor; then the
    // threads stop, and only then is the directory they may write to removed.
    session_.reset();
    executor_.Stop();
    fs::remove_all(dir_);
  }

  // On the owner's loop, which serves already: the session publishes its first values there.
  Session& Make() {
    EXPECT_FALSE(owner_.loop.Run([this] {
      make();
      return Error();
    }));
    return *session_;
  }
  void make() {
    session_ = std::make_unique<Session>(Deps{
        .rt = runtime::Runtime{&fsenv::Default(), &clock_, &executor_},
        .Loop = owner_.loop,
        .Auth = auth_,
        .Accounts = accounts_,
        .Device = device_,
        .Database = db_,
        .Backup = backup_,
        .Sync = sync_,
        .Hooks = hooks_,
        .Transfers = transfers_,
        .Cloud = cloud_,
        .Sentry = sentry_,
        .Identity = identity_,
        .Devices = *deviceCalls_,
        .Listed = *listed_,
        .Stores = stores_,
        .Connections = connections_,
        .Owner = ownerEvents_,
        .AuthError = authError_,
        .Settings = settingsRecord_,
        .Capture = capture_,
        .UserStatus = status_,
        .Activity = activity_,
        .LoggedIn = loggedInFeed_,
        .Account = accountFeed_,
        .Appdata = localpath::NewFromAbsolute(dir_),
        .Hostname = "testhost",
        .Version = "0.17.200",
        .FetchRetryPause = 1s,
    });
  }

  api::TokenLoginRequest Login() {
    api::TokenLoginRequest r;
    r.set_username("alice");
    r.set_password("token");
    return r;
  }

  std::string dir_;
  Owner owner_;
  concurrent::FakeClock clock_;
  concurrent::ThreadExecutor executor_;
  GatedAuth auth_;
  ScriptedAccounts accounts_;
  NamedDevice device_;
  database::Unavailable db_;
  // Records what the session asks of the backup manager.
  struct RecordingBackup final : backupapp::Unavailable {
    std::mutex mu;
    std::vector<std::string> calls;
    void Login() override { note("Login"); }
    void Logout() override { note("Logout"); }
    void Reset() override { note("Reset"); }
    Error Stop() override {
      note("Stop");
      return {};
    }
    void StopAll() override { note("StopAll"); }
    void note(const char* op) {
      std::lock_guard lock(mu);
      calls.push_back(op);
    }
    // Hands over the calls and empties the list, so each check sees only what came since the last
    // one.
    std::vector<std::string> Take() {
      std::lock_guard lock(mu);
      return std::exchange(calls, {});
    }
  } backup_;
  // Records what the session asks of sync.
  struct RecordingSync final : syncapp::Unavailable {
    std::mutex mu;
    std::vector<std::string> calls;
    Error Stop() override { return note("Stop"); }
    Error Deactivate() override { return note("Deactivate"); }
    Error Suspend() override { return note("Suspend"); }
    Error note(const char* op) {
      std::lock_guard lock(mu);
      calls.push_back(op);
      return {};
    }
  } sync_;
  hook::Manager hooks_{std::make_shared<httputil::DirectProxyChoice>(), hook::ClientOptions{}};
  StartedTransfers transfers_;
  Devices cloud_;
  NoReports sentry_;
  qftp::Identity identity_{"1.2.3", false};
  std::shared_ptr<RecordingDeviceCalls> deviceCalls_ = std::make_shared<RecordingDeviceCalls>();
  std::shared_ptr<const config::UserConfig> settings_;
  std::atomic<int> settingsResets_{0}, loggedInWork_{0}, deviceGone_{0}, nameResets_{0}, busyResets_{0};
  // The remote listing's devices, which the patches read.
  struct ListedDevices final : DeviceList {
    std::vector<qftp::Device> list;
    Result<std::vector<qftp::Device>> ListRemoteDevices() override { return list; }
  };
  std::shared_ptr<ListedDevices> listed_ = std::make_shared<ListedDevices>();
  // The stores and tables that logins and logouts close, reopen and reset, counted.
  struct CountedStores final : LoginStores {
    SessionTest& t;
    explicit CountedStores(SessionTest& test) : t(test) {}
    Error StoreAccount(const account::Account&) override { return {}; }
    Error ResetCache() override { return {}; }
    Error ResetLogfile() override { return {}; }
    Error CloseStores() override { return t.store_ ? t.store_->Close() : Error(); }
    Error ReopenStores() override { return t.store_ ? t.store_->Reopen() : Error(); }
    void ResetDeviceNames() override { ++t.nameResets_; }
    void ResetBusyPaths() override { ++t.busyResets_; }
    Error ResetSync() override { return t.sync_.note("SyncReset"); }
  } stores_{*this};
  // The guard lets every call pass; the events the owner hears are counted.
  struct CountedOwner final : SessionOwner {
    SessionTest& t;
    explicit CountedOwner(SessionTest& test) : t(test) {}
    Error Guard() override { return {}; }
    void LoggedIn() override { ++t.loggedInWork_; }
    void DeviceGone() override { ++t.deviceGone_; }
  } ownerEvents_{*this};
  struct NoConnections final : LoginConnections {
    void StartPushEvents() override {}
    void StopPushEvents() override {}
    void LoggedOut() override {}
  } connections_;
  struct NoAuthError final : StoredAuthError {
    Error Current() override { return {}; }
    void Set(Error) override {}
    void LoggedIn() override {}
  } authError_;
  struct CountedSettings final : SettingsRecord {
    SessionTest& t;
    explicit CountedSettings(SessionTest& test) : t(test) {}
    std::shared_ptr<const config::UserConfig> Get() override { return t.settings_; }
    void ResetToDefault() override { ++t.settingsResets_; }
  } settingsRecord_{*this};
  struct NoCapture final : ScreenCapture {
    void Stop() override {}
  } capture_;
  struct EmptyStatus final : UserStatusSource {
    status::User Get() override { return status::User(); }
  } status_;
  struct CountedActivity final : ActivityReport {
    std::atomic<int> pushes{0};
    void Push() override { ++pushes; }
  } activity_;
  // What the services built before the session read of it.
  loop::Feed<bool> loggedInFeed_;
  loop::Feed<account::Account> accountFeed_;
  // A store of the data directory, as the local-file index and the cache are.
  std::unique_ptr<cache::Cache> store_;
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, ALoginWaitsOnTheExecutorWhileTheOwnersLoopServes) {
  accounts_.answers = {User("alice")};
  std::promise<void> release;
  auth_.release = release.get_future().share();
  auto entered = auth_.entered.get_future();
  Session& s = Make();
  auto login = std::async(std::launch::async, [&] { return s.TokenLogin(Login()); });
  entered.wait();
  // The identity provider has not answered: the owner's loop still runs what it is given.
  EXPECT_FALSE(owner_.loop.Run([] { return Error(); }));
  EXPECT_FALSE(s.LoggedIn());
  EXPECT_EQ(login.wait_for(0s), std::future_status::timeout);
  release.set_value();
  auto got = login.get();
  ASSERT_TRUE(got) << got.error().Message();
  // The loop recorded the outcome; the logged-in work started on a task of its own.
  EXPECT_TRUE(s.LoggedIn());
  EXPECT_EQ(s.Account()->Info.username(), "alice");
  // The services built before the session see the same through its feeds.
  EXPECT_TRUE(*loggedInFeed_.Get());
  EXPECT_EQ(accountFeed_.Get()->Info.username(), "alice");
  EXPECT_TRUE(Eventually([&] { return loggedInWork_ == 1; }));
  // A new user's login resets what the last one left.
  EXPECT_EQ(settingsResets_, 1);
  EXPECT_EQ(ErrOf(s.TokenLogin(Login())).Message(), "Already logged in");
}

TEST_F(SessionTest, AFailedFetchIsRetriedAfterAPauseAndTheFourthEndsTheLogin) {
  struct Case {
    std::string name;
    int failures;
    bool ok;
  } cases[] = {{"ok after three failures", 3, true}, {"four failures", 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.reset();
    auth_.loggedIn = false;
    auth_.entered = {};
    accounts_.fetches = 0;
    activity_.pushes = 0;
    accounts_.answers.assign(c.failures, errors::Fail(errors::New("fetch failed")));
    accounts_.answers.push_back(User("alice"));
    Session& s = Make();
    auto login = std::async(std::launch::async, [&] { return s.TokenLogin(Login()); });
    // Each pause waits on the clock, not on the loop.
    for (int i = 0; i < std::min(c.failures, 3); ++i) {
      ASSERT_TRUE(clock_.BlockUntil(1, 10s));
      EXPECT_FALSE(owner_.loop.Run([] { return Error(); }));
      clock_.Advance(1s);
    }
    auto got = login.get();
    EXPECT_EQ(bool(got), c.ok);
    EXPECT_EQ(s.LoggedIn(), c.ok);
    EXPECT_EQ(auth_.logouts, c.ok ? 0 : 1);
    // Only a fetched account is reported as active: a new user's is fetched again after the reset.
    EXPECT_EQ(activity_.pushes, c.ok ? 2 : 0);
  }
}

TEST_F(SessionTest, ClearedStateStopsSyncDropsItsDataButItsSetupAndTakesTheSchedulersOut) {
  Session& s = Make();
  s.ClearInMemoryState();
  {
    std::lock_guard lock(sync_.mu);
    EXPECT_EQ(sync_.calls, (std::vector<std::string>{"Stop", "Suspend"}));
  }
  EXPECT_EQ(backup_.Take(), (std::vector<std::string>{"Logout"}));
}

TEST_F(SessionTest, LogoutNeedsALoginAndClearsTheRecordedState) {
  accounts_.answers = {User("alice")};
  Session& s = Make();
  EXPECT_TRUE(errors::Is(ErrOf(s.Logout({})), ErrNotLoggedIn()));
  ASSERT_TRUE(s.TokenLogin(Login()));
  fs::create_directories(dir_ + "/sync/a");
  std::ofstream(dir_ + "/api.token") << "t";
  (void)owner_.loop.Run([&] {
    // SetDeviceDeleted belongs to the loop's thread. Run waits for it, so the count of DeviceGone
    // can be read below without Eventually.
    s.SetDeviceDeleted(errors::New("gone"));
    return Error();
  });
  EXPECT_EQ(deviceGone_, 1);
  ASSERT_TRUE(s.Logout({}));
  EXPECT_FALSE(s.LoggedIn());
  EXPECT_FALSE(s.DeviceDeleted());
  EXPECT_EQ(s.Account()->Info.username(), "");
  // A full logout keeps only what the running daemon needs.
  EXPECT_FALSE(fs::exists(dir_ + "/sync"));
  EXPECT_TRUE(fs::exists(dir_ + "/api.token"));
}

TEST_F(SessionTest, LogoutAndLoginLeaveNoStoreWritingToADeletedFile) {
  // The cache's file, cache.bolt, is not on the full logout's kept list, so the logout deletes it.
  auto opened = cache::Cache::New(fsenv::Default(), localpath::NewFromAbsolute(dir_));
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  store_ = std::move(*opened);
  accounts_.answers = {User("alice"), User("alice")};
  Session& s = Make();
  ASSERT_TRUE(s.TokenLogin(Login()));
  ASSERT_TRUE(s.Logout({}));
  // The logout deleted the store's file, and closed it first.
  EXPECT_FALSE(fs::exists(dir_ + "/cache.bolt"));
  // A file deleted while still open would show up here: that is what closing the stores after
  // cleanAppdata would leave behind.
  EXPECT_THAT(testsupport::DeletedOpenFilesUnder(dir_), ::testing::IsEmpty());

  auth_.entered = {};
  // The logout set storesClosed_, so this login opens the store again before it fetches the
  // account.
  ASSERT_TRUE(s.TokenLogin(Login()));
  // The second login opened a new file, and the writes of the new session land in it.
  EXPECT_THAT(testsupport::DeletedOpenFilesUnder(dir_), ::testing::IsEmpty());
  EXPECT_THAT(testsupport::OpenFilesUnder(dir_), ::testing::Contains(dir_ + "/cache.bolt"));
  struct Text : cache::Cacheable {
    std::string Save() const override { return "v"; }
    Error Load(std::string_view) override { return {}; }
  } rec;
  EXPECT_FALSE(store_->Save("k", rec));
}

// What each login and logout resets: a login of another user forgets the last one's backups,
// device and device names and resets sync; a logout that keeps the configuration keeps the
// backups' busy paths, which only a full logout removes.
TEST_F(SessionTest, LoginsAndLogoutsResetWhatTheNextUserMustNotInherit) {
  // Sync must be enabled, or a new user's login leaves it alone and the sync expectations below
  // find nothing.
  settings_ = [] {
    auto cfg = std::make_shared<config::UserConfig>(config::DefaultUserConfig());
    cfg->mutable_sync()->set_enabled(true);
    return cfg;
  }();
  accounts_.answers = {User("alice")};
  device_.data = {"alice-laptop", "local-1", "dev-alice"};
  Session& s = Make();
  auto syncCalls = [&] {
    std::lock_guard lock(sync_.mu);
    return std::exchange(sync_.calls, {});
  };
  // Puts one answer for this user in place and counts the fetches from zero again. An ASSERT in a
  // lambda ends only the lambda, so the callers wrap it in ASSERT_NO_FATAL_FAILURE.
  auto loginAs = [&](const std::string& user, bool reuse) {
    accounts_.answers = {User(user)};
    accounts_.fetches = 0;
    auth_.entered = {};
    api::TokenLoginRequest r = Login();
    r.set_tryuselocalconfig(reuse);
    auto got = s.TokenLogin(r);
    ASSERT_TRUE(got) << got.error().Message();
  };
  auto keepLogout = [&] {
    api::LogoutRequest r;
    r.set_keeplocalconfig(true);
    ASSERT_TRUE(s.Logout(r));
  };

  ASSERT_NO_FATAL_FAILURE(loginAs("alice", false));
  EXPECT_EQ(backup_.Take(), (std::vector<std::string>{"Login"}));
  // The first login reuses nothing, so it goes through the reset: sync is stopped, then its data
  // reset.
  EXPECT_EQ(syncCalls(), (std::vector<std::string>{"Stop", "SyncReset"}));
  EXPECT_EQ(nameResets_, 1);

  ASSERT_NO_FATAL_FAILURE(keepLogout());
  EXPECT_EQ(backup_.Take(), (std::vector<std::string>{"Logout"}));
  EXPECT_EQ(busyResets_, 0);
  EXPECT_EQ(nameResets_, 1);
  (void)syncCalls();
  // The same user again: everything kept is used.
  ASSERT_NO_FATAL_FAILURE(loginAs("alice", true));
  EXPECT_TRUE(backup_.Take().empty());
  // The kept snapshot still names alice, the wish is given and no full logout came between, so
  // doLogin skips the whole reset.
  EXPECT_TRUE(syncCalls().empty());
  EXPECT_EQ(nameResets_, 1);

  ASSERT_NO_FATAL_FAILURE(keepLogout());
  (void)backup_.Take();
  (void)syncCalls();
  // Reuse is asked for, but the kept snapshot names alice, so bob gets the reset all the same.
  ASSERT_NO_FATAL_FAILURE(loginAs("bob", true));
  EXPECT_EQ(backup_.Take(), (std::vector<std::string>{"Login"}));
  EXPECT_EQ(syncCalls(), (std::vector<std::string>{"Stop", "SyncReset"}));
  EXPECT_EQ(nameResets_, 2);
  EXPECT_EQ(busyResets_, 0);

  ASSERT_TRUE(s.Logout({}));
  // Logout comes from ClearInMemoryState, Stop and the first Reset before the remote logout, the
  // second Reset after the files are cleared.
  EXPECT_EQ(backup_.Take(), (std::vector<std::string>{"Logout", "Stop", "Reset", "Reset"}));
  EXPECT_EQ(nameResets_, 3);
  EXPECT_EQ(busyResets_, 1);
}

TEST_F(SessionTest, AStoppedExecutorRefusesTheWork) {
  Session& s = Make();
  // With no task accepted offLoop answers by itself, and the facade's Login is not reached.
  executor_.Stop();
  EXPECT_TRUE(errors::Is(ErrOf(s.TokenLogin(Login())), loop::ErrStopped()));
}

TEST_F(SessionTest, DeviceCreationCleansTheNameAndAMissingDeviceIsRecorded) {
  Session& s = Make();
  auto named = s.CreateDeviceNamed(std::string("lap\x01top\n"));
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(*named, "laptop\n");
  auto host = s.CreateDeviceNamed("");
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, "testhost");
  // This was the second creation: the fake gave dev-1 to the first device and dev-2 to this one.
  EXPECT_EQ(device_.Get().DeviceRemoteID, "dev-2");

  // The service lists the device: nothing changes.
  cloud_.list = {qftp::Device{}};
  cloud_.list[0].ID = "dev-2";
  // Differs from the created name only in case, and the check below still records no deletion.
  cloud_.list[0].DisplayName = "TESTHOST";
  s.ConfirmDevice(true);
  EXPECT_FALSE(s.DeviceDeleted());
  // It no longer does: the loop records the deletion and tells the owner.
  cloud_.list.clear();
  s.ConfirmDevice(true);
  EXPECT_TRUE(Eventually([&] { return bool(s.DeviceDeleted()); }));
  // The owner hears of it just after the deletion is recorded, on the same task.
  EXPECT_TRUE(Eventually([&] { return deviceGone_ == 1; }));
}

TEST(CleanDeviceName, KeepsCharactersDropsControlsAndMendsBytes) {
  // Bytes that are not valid UTF-8 come out as U+FFFD, written here as ef bf bd, one for each bad
  // byte: the overlong pair c0 af gives two. Tab and DEL are dropped, while the line feed stays.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"tab\there", "tabhere"},
      {"line\nfeed", "line\nfeed"},
      {"del\x7f", "del"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"over\xc0\xaflong", "over\xef\xbf\xbd\xef\xbf\xbdlong"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanDeviceName(c.in), c.want) << c.in;
}

}  // namespace session_test
}  // namespace
}  // namespace qorsa::session
