#include "exe/qorsad/daemon/modules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "exe/qorsad/daemon/areas.h"
#include "exe/qorsad/daemon/testparts_test.h"
#include "pkg/concurrent/executors.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::daemon {
namespace {
namespace modules_test {

using namespace std::chrono_literals;
using testsupport::Eventually;

struct ReportingAuth final : auth::Unavailable {
  void AddErrorCallback(std::function<void(const Error&)> cb) override { report = std::move(cb); }
  bool LoggedIn() override { return true; }
  std::function<void(const Error&)> report;
};

struct StoppingSync final : syncapp::Unavailable {
  Error Stop() override { return {}; }
  Error Suspend() override {
    ++suspends;
    return {};
  }
  std::atomic<int> suspends{0};
};

struct ChangingAccounts final : account::Unavailable {
  void SubscribeChanges(std::function<bool(const account::Account&, account::AccountUpdate)> s) override {
    subscriber = std::move(s);
  }
  std::function<bool(const account::Account&, account::AccountUpdate)> subscriber;
};

struct ScanningBackup final : backupapp::Unavailable {
  Error Resume() override { return {}; }
  Error Scan(const std::vector<localpath::LPath>& paths) override {
    if (paths.empty()) ++scansOfAll;
    return {};
  }
  std::atomic<int> scansOfAll{0};
};

struct OnlineState final : connectionstate::Offline {
  bool Connected() override { return true; }
};

// The services as the service run has them when it builds the modules, over a disk in memory.
class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startup_.AppdataPath = localpath::NewFromAbsolute("/data");
    startup_.Hostname = "testhost";
    s_.rt = {&disk_, &clock_, &executor_};
    s_.Auth = auth_;
    s_.Sync = sync_;
    s_.AccountManager = accounts_;
    s_.Backup = backup_;
    testparts::FillRest(s_, m_, startup_);
  }
  void TearDown() override { m_.Gate->Loop().End(); }
  void Serve() { m_.Gate->Loop().Serve(executor_, {}); }
  // The modules under the session, in the service run's order.
  void BuildSession() {
    m_.SettingsStore = NewSettingsStore(s_.rt, s_.Settings, s_.PasswordKey, m_.Gate, m_.Screenshots, *s_.Backup,
                                        *s_.Sync, *s_.AccountManager, *s_.Uploader, *s_.Downloader,
                                        {*s_.DownloadThrottler, *s_.UploadThrottler, *s_.ChecksumThrottler},
                                        *s_.Sentry, startup_, std::make_shared<testing::FakeProxy>(), 0ms);
    LoopModuleParts parts = testparts::NoPlatform();
    m_.SyncAreas = NewSyncAreas(*s_.Sync, m_.Gate, m_.SettingsStore, m_.ImportOutcome, s_.Auth, *s_.Device,
                                *s_.Sentry, clock_, *s_.SyncRemoteTop, startup_, std::move(parts.Proxy),
                                std::move(parts.Support));
    m_.AuthErrors = NewAuthErrors(m_.Gate, m_.Events, *s_.Auth, *s_.Hooks, s_.Sync, s_.Backup, *s_.Device,
                                  s_.Transfers, m_.Screenshots, s_.Session.Connections, false);
    m_.LoginSession = NewSession(
        s_.rt, m_.Gate, m_.Events, *s_.Auth, *s_.AccountManager, *s_.Device, *s_.Database, *s_.Backup, *s_.Sync,
        *s_.Hooks, *s_.Transfers, *s_.Cloud, *s_.Sentry, *s_.Identity, s_.Session.Devices, s_.Session.Cache,
        s_.Session.Connections, s_.Session.Log, s_.Session.Activity, s_.Session.LoggedIn,
        s_.Session.Account, s_.LocalFiles, s_.Cache, s_.Translator, s_.Work, s_.Listings, m_.SyncAreas,
        m_.AuthErrors, m_.SettingsStore, m_.Screenshots,
        NewStatusSources(*s_.Auth, *s_.AccountManager, s_.Session.Account, *s_.Device, *s_.Backup, *s_.Sync,
                         *s_.Transfers, *s_.Work, s_.Settings, startup_),
        startup_, Options{});
  }
  // Runs on the gate's loop once what was posted before has run.
  void OnLoop(const std::function<void()>& f) {
    ASSERT_FALSE(m_.Gate->Loop().Run([&] {
      f();
      return Error();
    }));
  }

  memenv::MemEnv disk_;
  concurrent::FakeClock clock_;
  concurrent::ThreadExecutor executor_;
  config::RunTimeConfig startup_;
  std::shared_ptr<ReportingAuth> auth_ = std::make_shared<ReportingAuth>();
  std::shared_ptr<StoppingSync> sync_ = std::make_shared<StoppingSync>();
  std::shared_ptr<ChangingAccounts> accounts_ = std::make_shared<ChangingAccounts>();
  std::shared_ptr<ScanningBackup> backup_ = std::make_shared<ScanningBackup>();
  Services s_;
  Modules m_;
};

// The facade's reports reach the stored error through the gate, which publishes it, and fire the
// ready events that the logged-in work and the application state wait on; a revoked session stops
// the services' logged-in work without a session to ask.
TEST_F(ModulesTest, TheFacadesReportsReachTheGateAndFireTheReadyEvents) {
  std::shared_ptr<AuthErrors> stored =
      NewAuthErrors(m_.Gate, m_.Events, *s_.Auth, *s_.Hooks, s_.Sync, s_.Backup, *s_.Device, s_.Transfers,
                    m_.Screenshots, s_.Session.Connections, false);
  std::atomic<int> loggedIn = 0, maintenance = 0;
  m_.Events->LoggedIn.Do([&] { ++loggedIn; });
  m_.Events->Maintenance.Do([&] { return ++maintenance, true; });
  Serve();
  ASSERT_TRUE(auth_->report);

  auth_->report(errors::Wrap(auth::ErrMaintenance(), "auth.refresh"));
  // The guard waits for a report on its way, so the refusal is the reported error.
  EXPECT_TRUE(errors::Is(m_.Gate->Check(), auth::ErrMaintenance()));
  EXPECT_TRUE(errors::Is(*m_.Gate->AuthError()->Get(), auth::ErrMaintenance()));
  EXPECT_EQ(maintenance, 1);
  EXPECT_EQ(loggedIn, 0);
  auth_->report({});
  EXPECT_FALSE(m_.Gate->Check());
  EXPECT_EQ(maintenance, 2);
  EXPECT_EQ(loggedIn, 1);

  auth_->report(auth::ErrSessionRevoked());
  EXPECT_TRUE(errors::Is(m_.Gate->Check(), auth::ErrSessionRevoked()));
  EXPECT_EQ(sync_->suspends, 1);
  EXPECT_TRUE(errors::Is(stored->Current(), auth::ErrSessionRevoked()));
}

// The session's login and a deleted device reach the work that waits on them through the ready
// events: the login on the gate's loop and only without a stored authentication error.
TEST_F(ModulesTest, TheSessionFiresTheReadyEvents) {
  BuildSession();
  std::shared_ptr<session::Session> session = std::move(m_.LoginSession);
  std::atomic<int> loggedIn = 0, loggedInOffLoop = 0, deleted = 0;
  m_.Events->LoggedIn.Do([&] {
    ++loggedIn;
    if (!m_.Gate->Loop().OnLoop()) ++loggedInOffLoop;
  });
  m_.Events->DeviceDeleted.Do([&] { return ++deleted, true; });
  Serve();

  session->StartLoggedIn();
  EXPECT_TRUE(Eventually([&] { return loggedIn == 1; }));
  EXPECT_EQ(loggedInOffLoop, 0);

  OnLoop([&] { m_.AuthErrors->Set(errors::New("token expired")); });
  session->StartLoggedIn();
  OnLoop([&] { session->SetDeviceDeleted(errors::New("device gone")); });
  EXPECT_EQ(deleted, 1);
  // Its end waits for the start under way; the loop then has run anything it posted.
  session.reset();
  OnLoop([] {});
  EXPECT_EQ(loggedIn, 1);
}

// A backup's observe stream finds its folder through the gate, as the backup status call does: a
// stored authentication error refuses it, and once it clears the stream goes on to its observer.
TEST_F(ModulesTest, TheObserveAreaReadsTheBackupsThroughTheGate) {
  BuildSession();
  std::shared_ptr<observecalls::ObserveCalls> observe = NewObserveCalls(
      s_.Observer.get(), s_.Transfers, s_.Backup, *s_.RemotePathEvents, clock_, m_.Gate, m_.LoginSession);
  Serve();
  api::ObserveRequest r;
  r.set_toobserve(api::ObserveRequest::Backup);
  r.set_name("/home/a");
  auto observeBackup = [&] {
    return observe->Observe(concurrent::Background(), r, [](const api::ObserveResponse&) { return Error(); });
  };
  auth_->report(errors::New("token expired"));
  EXPECT_EQ(observeBackup().Message(), "getbackuplist: token expired");
  auth_->report({});
  // No transfer side in these services: past the matcher, the stream has no observer to watch.
  EXPECT_EQ(observeBackup().Message(), "transfer observer not available");
}

// The account manager's snapshot reaches the session's account feed on the gate's loop, and the
// end of a lock asks the backups for a scan of every folder through the gate.
TEST_F(ModulesTest, TheAccountManagersSnapshotsReachTheSessionAndTheBackups) {
  BuildSession();
  std::shared_ptr<AccountState> state =
      NewAccountState(*s_.AccountManager, m_.Gate, m_.LoginSession, s_.Session.Account, s_.Settings, *s_.Hooks,
                      *s_.Sync, s_.Backup, *s_.Uploader,
                      s_.Session.Cache, s_.Identity, s_.Database, s_.Device, executor_);
  ASSERT_TRUE(accounts_->subscriber);
  Serve();
  account::Account locked;
  locked.Info.set_quota_bytes(7);
  locked.Info.mutable_account_lock()->set_is_write_locked(true);
  locked.WriteLock = errors::New("account is writelocked");
  EXPECT_TRUE(accounts_->subscriber(locked, account::AccountLockChanged));
  OnLoop([] {});  // the snapshot's report has run
  EXPECT_EQ(m_.LoginSession->Account()->Info.quota_bytes(), 7);
  EXPECT_EQ(s_.Session.Account->Get()->Info.quota_bytes(), 7);
  // A locked account refuses the scan, as the scan call does.
  EXPECT_EQ(ScanBackups(*m_.Gate, *m_.LoginSession->Account(), *backup_, {}).Message(), "account is writelocked");
  EXPECT_EQ(backup_->scansOfAll, 0);

  account::Account unlocked;
  unlocked.Info.set_quota_bytes(8);
  EXPECT_TRUE(accounts_->subscriber(unlocked, account::AccountLockChanged));
  EXPECT_TRUE(Eventually([&] { return backup_->scansOfAll == 1; }));
  EXPECT_EQ(s_.Session.Account->Get()->Info.quota_bytes(), 8);
  // Once the module is gone, the manager's subscription ends.
  state.reset();
  EXPECT_FALSE(accounts_->subscriber(unlocked, account::AccountNoChange));
}

// The ready events reach the application state: maintenance as the stored authentication error
// begins and ends, and the device found deleted, each without waiting for the state's poll.
TEST_F(ModulesTest, TheReadyEventsReachTheApplicationState) {
  s_.Connection = std::make_shared<OnlineState>();
  BuildSession();
  std::shared_ptr<ApplicationState> state =
      NewAppState(NewStatusSources(*s_.Auth, *s_.AccountManager, s_.Session.Account, *s_.Device, *s_.Backup, *s_.Sync,
                                   *s_.Transfers, *s_.Work, s_.Settings, startup_),
                  s_.Settings, m_.AuthErrors, m_.LoginSession, s_.Sync, s_.Device, s_.Auth, s_.AccountManager,
                  s_.Work, s_.Connection, s_.Inbox.StateWatchers);
  Serve();
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  AppStateEvents events = NewAppStateEvents(*m_.Events, *s_.Backup, *s_.AccountManager, *s_.Work, *s_.Transfers);
  std::jthread run([&, ctx = ctx] { state->Run(events, clock_, ctx); });
  // The clock never moves, so only the events change the state; the first report may come
  // before the run has subscribed, and is made again until it is heard.
  EXPECT_TRUE(Eventually([&] {
    auth_->report(errors::Wrap(auth::ErrMaintenance(), "auth.refresh"));
    (void)m_.Gate->Check();
    return state->Current() == api::StreamAppStateResponse::Maintenance;
  }));
  auth_->report({});
  (void)m_.Gate->Check();
  EXPECT_EQ(state->Current(), api::StreamAppStateResponse::Updated);
  OnLoop([&] { m_.LoginSession->SetDeviceDeleted(errors::New("device gone")); });
  EXPECT_EQ(state->Current(), api::StreamAppStateResponse::Error);
  cancel();
  run.join();
  // A pause the settings store commits is what the state reads next, and it goes before errors.
  OnLoop([&] { m_.SettingsStore->Change([](config::UserConfig* c) { c->mutable_user()->set_paused(true); }, false); });
  state->Poke("paused");
  EXPECT_EQ(state->Current(), api::StreamAppStateResponse::Paused);
  state->Shutdown();
}

}  // namespace modules_test
}  // namespace
}  // namespace qorsa::daemon
