/*
 * Runs Pause against fake services that write their steps into one shared journal, so tests can
 * compare the order across services. Settings and account lock are published through real feeds,
 * and the fake effects apply each change at once, so Pause reads back what it has just written. A
 * fake clock drives the timed resume. Tests clear the journal after their setup, so that it holds
 * just the steps under check.
 */
#include "exe/qorsad/daemon/pause.h"

#include <gtest/gtest.h>

#include "pkg/log/capturedlog.h"
#include "pkg/proto/usersettings/usersettings.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::daemon {
namespace {
namespace pause_test {

using namespace std::chrono_literals;

// Every service the pause reaches writes its step into one journal, so the order shows.
struct Journal {
  // The fakes hold a reference to the same journal, so one vector shows the order between
  // different services.
  std::vector<std::string> steps;
  void Add(std::string s) { steps.push_back(std::move(s)); }
};

struct Hooks final : hook::Manager {
  explicit Hooks(Journal& j) : j(j) {}
  void Post(const std::string& text) override { j.Add("hook: " + text); }
  Journal& j;
};

// Overrides just the two calls that Pause makes on the transfer manager; the rest comes from the
// base class.
struct Transfers final : transfer::Unavailable {
  explicit Transfers(Journal& j) : j(j) {}
  Error Pause() override {
    j.Add("transfers pause");
    return Error();
  }
  Error Resume() override {
    j.Add("transfers resume");
    // Fails on purpose, so a resume has to show that the error is logged and that backup and sync
    // still follow.
    return errors::New("nothing to resume");
  }
  Journal& j;
};

struct Folder final : backupapp::BackupFolder {
  explicit Folder(Journal& j) : j(j) {}
  Error Pause() override {
    j.Add("folder pause");
    return Error();
  }
  Error Resume(bool start) override {
    // Records the flag that RequestFolder derives from the daemon's paused state: true starts the
    // folder, false only clears its mark.
    j.Add(start ? "folder resume, started" : "folder resume, marked");
    return Error();
  }
  Journal& j;
};

struct Backups final : backupapp::Unavailable {
  explicit Backups(Journal& j) : j(j), folder(std::make_shared<Folder>(j)) {}
  Error Pause() override {
    j.Add("backup pause");
    return Error();
  }
  Error Resume() override {
    j.Add("backup resume");
    return Error();
  }
  std::shared_ptr<backupapp::BackupFolder> GetBackupForPath(const localpath::LPath& path) override {
    // Matching by prefix lets a path inside the folder, such as /docs/inner, find the same backup.
    // Other paths give null, which RequestFolder must turn into an error.
    return path.String().starts_with("/docs") ? folder : nullptr;
  }
  Journal& j;
  std::shared_ptr<Folder> folder;
};

struct Sync final : syncapp::Unavailable {
  explicit Sync(Journal& j) : j(j) {}
  Error Stop() override {
    j.Add("sync stop");
    return Error();
  }
  Error StartIfNotDisabled() override {
    j.Add("sync start");
    return Error();
  }
  Journal& j;
};

// The settings store's part: a change is applied to the published record and saved.
struct Effects final : PauseEffects {
  Effects(Journal& j, loop::Published<config::UserConfig>& settings) : j(j), settings(settings) {}
  void ChangeSettings(const std::function<void(config::UserConfig*)>& change) override {
    // The published record is read-only, so the change goes to a copy that then replaces it.
    config::UserConfig next = usersettings::Copy(*settings.Get());
    change(&next);
    settings.Set(std::move(next));
    // Noted after the new record is out, so the journal shows that the settings changed before the
    // services were called.
    j.Add("settings saved");
  }
  void ClearIOStatsTag(std::string_view tag) override { j.Add("clear stats " + std::string(tag)); }
  Journal& j;
  loop::Published<config::UserConfig>& settings;
};

class PauseTest : public ::testing::Test {
 protected:
  PauseTest() {
    SetSettings(config::DefaultUserConfig());
    // Pause keeps references to these members. pause_ is declared last and so destroyed first,
    // while they still exist.
    pause_ = std::make_unique<Pause>(PauseDeps{.Clock = clock_,
                                               .Hooks = hooks_,
                                               .Transfers = transfers_,
                                               .Backup = backups_,
                                               .Sync = sync_,
                                               .Hostname = "testhost",
                                               .Settings = *settingsFeed_,
                                               .Account = *accountFeed_,
                                               .Effects = effects_});
  }
  void EnableSync() {
    // Starts from the current record, so the other settings keep their values.
    config::UserConfig next = usersettings::Copy(*Settings());
    next.mutable_sync()->set_enabled(true);
    SetSettings(std::move(next));
  }
  void SetSettings(config::UserConfig cfg) { settings_.Set(std::move(cfg)); }
  std::shared_ptr<const config::UserConfig> Settings() { return settings_.Get(); }
  // The account's lock as the session publishes it; none: not locked.
  void SetLock(Error lock) {
    account::Account a;
    // The error goes into ReadLock whatever its code is, since Pause asks only whether the account
    // is locked.
    a.ReadLock = std::move(lock);
    account_.Set(std::move(a));
  }
  // Cut to whole seconds just as DoPause stores the resume time, so the two can be compared
  // exactly.
  int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count(); }

  Journal journal_;
  concurrent::FakeClock clock_;
  Hooks hooks_{journal_};
  Transfers transfers_{journal_};
  Backups backups_{journal_};
  Sync sync_{journal_};
  loop::Loop loop_;  // never served: the test is its only task
  // Feed and loop come before the publisher built from them, and effects_ follows settings_
  // because it writes through it.
  std::shared_ptr<config::SettingsFeed> settingsFeed_ = std::make_shared<config::SettingsFeed>();
  loop::Published<config::UserConfig> settings_{loop_, settingsFeed_};
  std::shared_ptr<loop::Feed<account::Account>> accountFeed_ = std::make_shared<loop::Feed<account::Account>>();
  loop::Published<account::Account> account_{loop_, accountFeed_};
  Effects effects_{journal_, settings_};
  std::unique_ptr<Pause> pause_;
};

TEST_F(PauseTest, PauseAndResumeRunTheirStepsInOrder) {
  struct Case {
    const char* name;
    // Decides whether "sync stop" belongs to the expected steps, because DoPause reads this
    // setting first.
    bool syncEnabled;
    std::chrono::seconds duration;
    std::vector<std::string> pauseSteps;
  };
  const Case cases[] = {
      {"timed, sync off", false, 1800s,
       {"hook: qorsad is pausing for 30m0s on testhost", "settings saved", "transfers pause", "backup pause",
        "clear stats backup"}},
      {"indefinite, sync on", true, 0s,
       {"hook: qorsad is pausing indefinitely on testhost", "settings saved", "transfers pause", "backup pause",
        "sync stop", "clear stats backup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each begins from default settings. Clearing the journal
    // afterwards also drops the resume steps of the case before.
    SetSettings(config::DefaultUserConfig());
    if (c.syncEnabled) EnableSync();
    journal_.steps.clear();
    log::CapturedLog logs;
    ASSERT_FALSE(pause_->Request(c.duration, false));
    EXPECT_EQ(journal_.steps, c.pauseSteps);
    EXPECT_TRUE(Settings()->user().paused());
    // The clock stands still during the request, so the value is exact: 1800 seconds from now for
    // the timed case, 0 for the one without end.
    EXPECT_EQ(Settings()->user().resumeatunix(), c.duration.count() ? Now() + c.duration.count() : 0);
    EXPECT_TRUE(logs.Has("Paused\n"));

    journal_.steps.clear();
    // A resume ignores the duration. "sync start" is expected with sync off as well, because
    // DoResume calls StartIfNotDisabled without reading the setting itself.
    ASSERT_FALSE(pause_->Request(0s, true));
    // A failing step is logged and the resume goes on.
    EXPECT_EQ(journal_.steps, (std::vector<std::string>{"hook: qorsad is resuming on testhost", "settings saved",
                                                        "transfers resume", "backup resume", "sync start"}));
    EXPECT_TRUE(logs.Has("Error resuming batch transfer manager after resume: nothing to resume\n"));
    EXPECT_FALSE(Settings()->user().paused());
    EXPECT_EQ(Settings()->user().resumeatunix(), 0);
  }
}

TEST_F(PauseTest, RefusalsTouchNothing) {
  struct Case {
    const char* name;
    bool paused;
    bool locked;
    bool resume;
    int code;
  };
  // In the locked row the daemon is paused and a resume is asked for, which would otherwise
  // succeed, so the refusal can only come from the lock.
  const Case cases[] = {
      {"second pause", true, false, false, qerror::Error::AlreadyPaused},
      {"resume while running", false, false, true, qerror::Error::AlreadyResumed},
      {"locked account", true, true, true, qerror::Error::AccountReadLockedPayment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::UserConfig cfg = config::DefaultUserConfig();
    cfg.mutable_user()->set_paused(c.paused);
    SetSettings(cfg);
    SetLock(c.locked ? coded::Errorf(qerror::Error::AccountReadLockedPayment, "account is readlocked: x") : Error());
    journal_.steps.clear();
    Error err = pause_->Request(60s, c.resume);
    auto rec = coded::ToQerror(err);
    // Stops here if the error carries no code, since the next line reads through rec.
    ASSERT_TRUE(rec) << err.Message();
    EXPECT_EQ(rec->code(), c.code);
    // Hook messages and settings changes are journaled too, so an empty journal means neither took
    // place.
    EXPECT_TRUE(journal_.steps.empty());
    EXPECT_EQ(Settings()->user().paused(), c.paused);
  }
}

TEST_F(PauseTest, TickResumesOnceTheTimeHasPassed) {
  log::CapturedLog logs;
  ASSERT_FALSE(pause_->Request(90s, false));
  journal_.steps.clear();
  // 30 of the 90 seconds are left, which is 0.5 minutes and below the ten-minute limit, so the
  // tick logs and does nothing else.
  clock_.Advance(60s);
  pause_->Tick();
  EXPECT_TRUE(logs.Has("paused: resuming in ~30s\n"));
  EXPECT_TRUE(journal_.steps.empty());
  // Now 91 seconds have passed. One second beyond the limit is needed because Tick compares
  // strictly.
  clock_.Advance(31s);
  pause_->Tick();
  EXPECT_FALSE(Settings()->user().paused());
  // Asserted because front() on an empty vector is undefined.
  ASSERT_FALSE(journal_.steps.empty());
  EXPECT_EQ(journal_.steps.front(), "hook: qorsad is resuming on testhost");
  // A pause without resume time never ends on a tick.
  ASSERT_FALSE(pause_->Request(0s, false));
  // The resume above reset the stored time to 0, so even a day later Tick returns before it
  // compares times.
  clock_.Advance(24h);
  pause_->Tick();
  EXPECT_TRUE(Settings()->user().paused());
}

TEST_F(PauseTest, FolderPauseAndResumeFollowTheWholeDaemon) {
  Error missing = pause_->RequestFolder(localpath::NewFromAbsolute("/elsewhere"), false);
  auto rec = coded::ToQerror(missing);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->code(), qerror::Error::BackupDoesNotExist);
  EXPECT_EQ(rec->message(), "can't find backup at path /elsewhere");

  ASSERT_FALSE(pause_->RequestFolder(localpath::NewFromAbsolute("/docs/inner"), false));
  // Pausing the whole daemon makes the next folder resume pass false, which the fake records as
  // "marked".
  ASSERT_FALSE(pause_->Request(0s, false));
  journal_.steps.clear();
  ASSERT_FALSE(pause_->RequestFolder(localpath::NewFromAbsolute("/docs"), true));
  ASSERT_FALSE(pause_->Request(0s, true));
  // The daemon runs again at this point, so the same request now passes true and starts the
  // folder.
  ASSERT_FALSE(pause_->RequestFolder(localpath::NewFromAbsolute("/docs"), true));
  std::vector<std::string> folderSteps;
  // The journal also holds the steps of the daemon's own resume between the two folder calls, so
  // those are filtered out.
  for (const auto& s : journal_.steps) {
    if (s.starts_with("folder")) folderSteps.push_back(s);
  }
  // While the daemon is paused the folder is only marked; the next resume starts it.
  EXPECT_EQ(folderSteps, (std::vector<std::string>{"folder resume, marked", "folder resume, started"}));

  SetLock(coded::Errorf(qerror::Error::AccountWriteLockedPayment, "account is writelocked: x"));
  // A backup does exist at /docs, so the error must come from the lock, which also blocks requests
  // for single folders.
  EXPECT_TRUE(pause_->RequestFolder(localpath::NewFromAbsolute("/docs"), false));
}

}  // namespace pause_test
}  // namespace
}  // namespace qorsa::daemon
