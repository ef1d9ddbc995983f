/*
 * Drives SettingsImporter through whole imports against recording fakes and checks what reached
 * each of them. A FakeImport source is registered, the importer hands it a set of callbacks, and
 * the test's script calls those in the order it wants, so one script plays the part of one old
 * installation. Session, settings, sync set-up and crash reports are recorded in the fixture,
 * which the tests read once the import has ended. The importer's process state and the fake clock
 * also live in the fixture, so consecutive imports within a test influence each other unless a
 * test makes its own. Error converts to true when it holds a failure, so EXPECT_FALSE on a call
 * means that it succeeded.
 */
#include "exe/qorsad/daemon/settingsimport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/capturedlog.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {
namespace {
namespace settingsimport_test {

using settingsimport::Overrides;

using log::CapturedLog;

// Only the login state is answered here. It is atomic, so a test may flip it while an import runs
// on another thread.
class FakeAuth final : public auth::Unavailable {
 public:
  bool LoggedIn() override { return loggedIn.load(); }
  std::atomic<bool> loggedIn{false};
};

// The counter goes up before match is called, so the first call sees 1. A test replaces match to
// script failures, recoveries or device lists by call number.
class FakeDevices final : public qftp::UnavailableDevices {
 public:
  Result<std::vector<qftp::Device>> MatchDevice(const std::string& installationID, const std::string& name) override {
    ++matchCalls;
    lastMatch = {installationID, name};
    return match(matchCalls);
  }
  Result<qftp::AutoSetupData> GetAutoSetupData(const std::string& code) override {
    // Only knownCode yields setupData; any other code fails with a fixed message that the
    // auto-installer test looks for in both the returned error and the log.
    if (code != knownCode) return errors::Fail(errors::New("unknown auto-installer code"));
    return setupData;
  }
  // Answer of the n-th MatchDevice call, from 1.
  std::function<Result<std::vector<qftp::Device>>(int n)> match = [](int) {
    // The default is a successful answer with no devices, which the device step treats differently
    // from a failed call: it does not retry.
    return Result<std::vector<qftp::Device>>(std::vector<qftp::Device>{});
  };
  std::atomic<int> matchCalls{0};
  // Holds the arguments of the latest call only and is not atomic, so read it after the import has
  // ended or its thread has been joined.
  std::pair<std::string, std::string> lastMatch;
  std::string knownCode = "GOOD";
  qftp::AutoSetupData setupData;
};

struct BackupImport {
  std::string name;
  localpath::LPath folder;
  // Only the number of folder records is kept, so tests can pass default-constructed records.
  size_t folders = 0;
  std::vector<std::string> excludes;
  bool ignoreHidden = false;
  // The paused flag as it stood at the moment of the call. This is the only way a test can see
  // that backups were paused during the step, because the flag is put back afterwards.
  bool pausedDuring = false;
};

// Shares the fixture's paused flag by pointer and does not own it, so the flag has to outlive this
// object.
class FakeBackup final : public backupapp::Unavailable {
 public:
  explicit FakeBackup(std::atomic<bool>* paused) : paused_(paused) {}
  Error ImportBackup(const std::string& name, const localpath::LPath& folder,
                     const std::vector<backupapp::FolderRecord>& folders, const std::vector<std::string>& excludes,
                     bool ignoreHiddenFiles) override {
    // The record is stored before the possible throw, so a test can still inspect the call that
    // blew up.
    imports.push_back({name, folder, folders.size(), excludes, ignoreHiddenFiles, paused_->load()});
    if (throwOnImport) throw std::runtime_error("backup engine fell over");
    return {};
  }
  Error FinishSettingsImport() override {
    ++finishCalls;
    return finishErr;
  }
  std::vector<BackupImport> imports;
  bool throwOnImport = false;
  Error finishErr;
  int finishCalls = 0;

 private:
  std::atomic<bool>* paused_;
};

// Counts the starts even when startErr makes them fail, so a test can tell a failed start from one
// that was not tried.
class FakeSync final : public syncapp::Unavailable {
 public:
  Error StartIfNotDisabled() override {
    ++starts;
    return startErr;
  }
  Error startErr;
  int starts = 0;
};

// The callbacks an import source is handed, for a script to drive.
struct Callbacks {
  Overrides overrides;
  auth::Auth* auth = nullptr;
  settingsimport::OnLoggedInFunc onLoggedIn;
  settingsimport::ImportUserSettingsFunc userSettings;
  settingsimport::ImportDeviceFunc device;
  settingsimport::ImportBackupFunc backup;
  settingsimport::ImportSyncFunc sync;
  // A list, since the importer may hand over more than one progress function; a script has to call
  // each of them for the one given to StartSettingsImport to be reached.
  std::vector<settingsimport::ProgressFunc> progress;
};

// Stands in for one source of old settings. Its consent type decides how the importer ranks it,
// and its script, if there is one, does the import by calling the callbacks; without a script the
// import succeeds at once.
class FakeImport final : public settingsimport::RegisteredImport {
 public:
  explicit FakeImport(status::SettingsImportConsentType type, std::function<Error(Callbacks&)> script = nullptr)
      : type_(type), script_(std::move(script)) {}
  status::SettingsImportConsentType ConsentType() const override { return type_; }
  bool HasImportableSettings(const std::any& argument) override {
    // Stored before the decision, so it shows the last argument offered even when accepts turns it
    // down.
    lastArgument = argument;
    // An empty accepts means the source has something to import whatever the argument is.
    return !accepts || accepts(argument);
  }
  Error Start(const Overrides& overrides, auth::Auth* auth, settingsimport::OnLoggedInFunc onLoggedIn,
              settingsimport::ImportUserSettingsFunc userSettings, settingsimport::ImportDeviceFunc device,
              settingsimport::ImportBackupFunc backup, settingsimport::ImportSyncFunc sync,
              const std::vector<settingsimport::ProgressFunc>& progress) override {
    // Counted before the script runs, so failing and throwing imports are included.
    ++starts;
    // Filled by position, so the order has to match the fields of Callbacks. The object lives only
    // as long as this call; a script must not keep the reference.
    Callbacks cb{overrides, auth, onLoggedIn, userSettings, device, backup, sync, progress};
    return script_ ? script_(cb) : Error();
  }
  std::string String() const override { return "fake " + status::SettingsImportConsentType_Name(type_); }

  std::function<bool(const std::any&)> accepts;
  std::any lastArgument;
  std::atomic<int> starts{0};

 private:
  status::SettingsImportConsentType type_;
  std::function<Error(Callbacks&)> script_;
};

api::StartSettingsImportRequest Consent(bool accepted) {
  api::StartSettingsImportRequest req;
  req.set_consentaccepted(accepted);
  return req;
}

// Owns the fakes, the registry and the process state for one test. The nested fakes keep a
// reference to the fixture and write straight into its vectors, so an importer built from Deps()
// must not outlive it.
class SettingsImportTest : public ::testing::Test {
 protected:
  // Sync is enabled and the scan interval is one hour, values that the whole-import test can tell
  // from the imported ones: the interval has to become six hours while sync stays enabled.
  SettingsImportTest() : backup(&paused) {
    config::UserConfig cfg = config::DefaultUserConfig();
    cfg.mutable_sync()->set_enabled(true);
    cfg.mutable_user()->set_scaninterval("1h0m0s");
    current = cfg;
  }

  // The session, the settings store, the sync set-up and the crash reporter as the importer
  // reaches them, recording into the fixture.
  class Session final : public ImportSession {
   public:
    explicit Session(SettingsImportTest& t) : t_(t) {}
    void SetLoggedIn(bool v) override { t_.loggedInRecords.push_back(v); }
    std::pair<bool, Error> DoLogin(bool reuse) override {
      t_.doLoginReuse.push_back(reuse);
      // Reports a successful login, which the importer logs as "d.doLogin => true".
      return {true, Error()};
    }
    Error CreateDevice(const std::string& name) override {
      t_.created.push_back(name);
      return Error();
    }
    Error LinkToDevice(const qftp::Device& dev) override {
      // The ID is recorded before linkErr is asked, so the number passed on counts this attempt
      // too: the first link gets 1.
      t_.linked.push_back(dev.ID);
      return t_.linkErr ? t_.linkErr(static_cast<int>(t_.linked.size())) : Error();
    }

   private:
    SettingsImportTest& t_;
  };
  class Settings final : public ImportSettings {
   public:
    explicit Settings(SettingsImportTest& t) : t_(t) {}
    config::UserConfig Current() override { return t_.current; }
    Error Commit(config::UserConfig cfg) override {
      // Besides being recorded, the committed config becomes the current one, so later steps of
      // the same import see it. The backup step is expected to ignore hidden files because the
      // user settings step ran before it.
      t_.committed.push_back(cfg);
      t_.current = cfg;
      return Error();
    }
    // The exchange returns the previous value, which the caller needs to put the flag back after
    // the backup step.
    bool SetPausedInMemory(bool v) override { return t_.paused.exchange(v); }

   private:
    SettingsImportTest& t_;
  };
  class SyncSetup final : public ImportSyncSetup {
   public:
    explicit SyncSetup(SettingsImportTest& t) : t_(t) {}
    Error Setup(const localpath::LPath& root) override {
      // Both kinds of set-up go into one list under different prefixes, so a single comparison
      // checks which was chosen and in what order.
      t_.syncSetups.push_back("setup " + root.String());
      return Error();
    }
    Error SetupWithNonExistingRoot(const localpath::LPath& root) override {
      t_.syncSetups.push_back("new root " + root.String());
      return Error();
    }

   private:
    SettingsImportTest& t_;
  };
  class Reporter final : public crash::CrashReporter {
   public:
    explicit Reporter(SettingsImportTest& t) : t_(t) {}
    void Breadcrumb(std::string_view category, std::string_view message, std::string_view) override {
      t_.breadcrumbs.push_back(std::string(category) + "|" + std::string(message));
    }
    // Keeps the failure text and drops the second argument, so tests compare messages only.
    void Capture(std::string_view failure, std::string_view) override { t_.reported.emplace_back(failure); }
    bool Flush(std::chrono::milliseconds limit) override {
      // Records the time limit instead of waiting for it.
      t_.flushes.push_back(limit);
      return true;
    }

   private:
    SettingsImportTest& t_;
  };

  SettingsImportDeps Deps() { return Deps(cloud); }
  // Takes the device service separately, so the retry table can give each row a fresh one whose
  // call count starts at zero.
  SettingsImportDeps Deps(qftp::Devices& devices) {
    // The fakes are handed over by reference, so the importer works on the fixture's own objects.
    // Each call makes a new Outcome, so importers do not share their result even when they share a
    // process state.
    return SettingsImportDeps{.Auth = authFake,
                              .Cloud = devices,
                              .Backup = backup,
                              .Sync = sync,
                              .Clock = clock,
                              .Session = sessionFake,
                              .Settings = settingsFake,
                              .SyncSetup = syncSetupFake,
                              .Reporter = reporterFake,
                              .Hostname = "host-7",
                              .DevDiscoveryURL = "https://id.dev.example/.well-known/openid-configuration",
                              .Outcome = std::make_shared<ImportOutcome>()};
  }

  std::shared_ptr<FakeImport> Add(const std::string& name, status::SettingsImportConsentType type,
                                  std::function<Error(Callbacks&)> script = nullptr) {
    // The registry and the caller share the source, so a test can read starts and lastArgument
    // after the import.
    auto imp = std::make_shared<FakeImport>(type, std::move(script));
    registry.Register(name, imp);
    return imp;
  }

  // Runs a whole import whose source only calls the device step, on its own task, advancing the
  // fake clock by 2 s each time the step starts waiting, until it ends.
  Error RunDeviceStep(SettingsImporter& importer, std::string name, int* waits) {
    // The name is captured by value. The source stays registered after the run, so a caller that
    // loops has to unregister "device" before the next round.
    Add("device", status::ImportFromOldDesktopApp,
        [name](Callbacks& cb) { return cb.device(name, "install-1", false); });
    // Only done is atomic. The result is a plain variable written before done is set and read
    // after the join, which is what makes reading it here correct.
    std::atomic<bool> done{false};
    Error result;
    std::thread t([&] {
      result = importer.StartSettingsImport(Consent(true), SettingsImportProgress());
      done = true;
    });
    *waits = 0;
    while (!done) {
      // Waits up to 20 ms of real time for one sleeper on the fake clock. The limit matters when
      // the step ends without sleeping again: the wait then gives up and the loop sees done.
      if (clock.BlockUntil(1, std::chrono::milliseconds(20))) {
        // One advance of 2 s releases one wait, so the number of waits times two is the fake time
        // that the step took.
        clock.Advance(std::chrono::seconds(2));
        ++*waits;
      }
    }
    t.join();
    return result;
  }

  // Declared before the other members, so it captures from the start and is destroyed after them.
  CapturedLog logs;
  settingsimport::Registry registry;
  // Remembers, across importers, whether an import is running or has succeeded, so a test that
  // needs a second success has to use another one.
  settingsimport::ProcessState state;
  FakeAuth authFake;
  FakeDevices cloud;
  // Written through Settings::SetPausedInMemory and read by FakeBackup, which links the importer's
  // pausing to what the backup sees.
  std::atomic<bool> paused{false};
  FakeBackup backup;
  FakeSync sync;
  concurrent::FakeClock clock;

  config::UserConfig current;
  std::vector<bool> loggedInRecords;
  std::vector<bool> doLoginReuse;
  std::vector<config::UserConfig> committed;
  std::vector<std::string> created;
  std::vector<std::string> linked;
  // Gets the number of the link attempt, counted by the size of linked. Clear linked to start
  // again from 1; leave this empty for links that succeed.
  std::function<Error(int n)> linkErr;
  std::vector<std::string> syncSetups;
  std::vector<std::string> breadcrumbs;
  std::vector<std::string> reported;
  std::vector<std::chrono::milliseconds> flushes;
  Session sessionFake{*this};
  Settings settingsFake{*this};
  SyncSetup syncSetupFake{*this};
  Reporter reporterFake{*this};
};

// Runs twice because a failure must release the busy state. If it did not, the second round would
// be refused with a different message.
TEST_F(SettingsImportTest, EmptyRegistryFailsAlikeEveryTime) {
  SettingsImporter importer(Deps(), &registry, &state);
  for (int i = 0; i < 2; ++i) {
    Error err = importer.StartSettingsImport(Consent(true), SettingsImportProgress());
    EXPECT_EQ(err.Message(), "ErrInvalidNumberOfSettingsImportsAvailable") << i;
    EXPECT_FALSE(state.Busy());
  }
  EXPECT_EQ(importer.LastError().Message(), "ErrInvalidNumberOfSettingsImportsAvailable");
  EXPECT_TRUE(logs.Has("Settingsimport failed with error => ErrInvalidNumberOfSettingsImportsAvailable"));
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), "ErrInvalidNumberOfSettingsImportsAvailable");
  // The report is flushed with a limit of two seconds.
  EXPECT_EQ(flushes.front(), std::chrono::milliseconds(2000));
}

// A refusal is an ordinary outcome: the call succeeds, nothing is started or reported, and only
// the consent type that the check had found is reset.
TEST_F(SettingsImportTest, RefusedConsentResetsTheConsentType) {
  auto imp = Add("old", status::ImportFromOldDesktopApp);
  SettingsImporter importer(Deps(), &registry, &state);
  EXPECT_FALSE(importer.checkSettingsImports());
  ASSERT_EQ(importer.ConsentType(), status::ImportFromOldDesktopApp);

  EXPECT_FALSE(importer.StartSettingsImport(Consent(false), SettingsImportProgress()));
  EXPECT_EQ(importer.ConsentType(), status::NoImportConsentRequired);
  EXPECT_EQ(imp->starts.load(), 0);
  EXPECT_TRUE(logs.Has("Settingsimport rejected by client"));
  EXPECT_TRUE(reported.empty());
  EXPECT_FALSE(importer.LastError());
}

// Each row lists the sources found, the consent type that must win and the log line that shows
// which branch was taken. The desktop app and the auto-installer app both beat an old app that was
// not logged in, although in the second row the loser is registered first. Sources of the
// auto-installer code type alone count as nothing found, even two of them.
TEST_F(SettingsImportTest, CheckChoosesByRank) {
  using T = status::SettingsImportConsentType;
  struct Case {
    std::vector<T> found;
    T consent;
    const char* line;
  };
  const Case cases[] = {
      {{status::ImportFromOldDesktopApp, status::OldAppWasInstalledButNotLoggedIn}, status::ImportFromOldDesktopApp,
       "Selecting preferred import: ImportFromOldDesktopApp"},
      {{status::OldAppWasInstalledButNotLoggedIn, status::ImportFromAutoInstallerApp},
       status::ImportFromAutoInstallerApp, "Desktop auto-installer-data detected. Starting import directly.."},
      {{status::OldAppWasInstalledButNotLoggedIn}, status::OldAppWasInstalledButNotLoggedIn,
       "Settings import found installed app"},
      {{status::NoImportConsentRequired}, status::NoImportConsentRequired, "no consent required. Starting import"},
      {{status::ImportFromAutoInstallerCode, status::ImportFromAutoInstallerCode}, status::NoImportConsentRequired,
       "No settings imports found"},
      {{}, status::NoImportConsentRequired, "No settings imports found"},
  };
  for (const auto& c : cases) {
    // A capture for each row, so that a line logged by an earlier row cannot satisfy a later one.
    CapturedLog caseLogs;
    settingsimport::Registry r;
    // Registers each source under its own name, which the row with two equal types needs to have
    // two entries.
    for (size_t i = 0; i < c.found.size(); ++i) {
      r.Register("source" + std::to_string(i), std::make_shared<FakeImport>(c.found[i]));
    }
    SettingsImporter importer(Deps(), &r, &state);
    EXPECT_FALSE(importer.checkSettingsImports());
    EXPECT_EQ(importer.ConsentType(), c.consent) << c.line;
    EXPECT_TRUE(caseLogs.Has(c.line)) << caseLogs.lines();
  }
}

// An importable source is present, so only the login state can explain the missing "Found
// importable settings" line.
TEST_F(SettingsImportTest, CheckDoesNothingWhenLoggedIn) {
  Add("old", status::ImportFromOldDesktopApp);
  authFake.loggedIn = true;
  SettingsImporter importer(Deps(), &registry, &state);
  EXPECT_FALSE(importer.checkSettingsImports());
  EXPECT_EQ(importer.ConsentType(), status::NoImportConsentRequired);
  EXPECT_FALSE(logs.Has("Found importable settings"));
}

// The source claims to have settings, yet its type ranks too low, so the result is the same error
// as for an empty registry and the source is not touched.
TEST_F(SettingsImportTest, ImportsRankedTooLowAreNotStarted) {
  auto imp = Add("code", status::ImportFromAutoInstallerCode);
  SettingsImporter importer(Deps(), &registry, &state);
  EXPECT_EQ(importer.StartSettingsImport(Consent(true), SettingsImportProgress()).Message(),
            "ErrInvalidNumberOfSettingsImportsAvailable");
  EXPECT_EQ(imp->starts.load(), 0);
}

// Plays a complete import with one script: login, user settings, three device steps, one backup,
// two sync set-ups and a progress report. A failing callback ends the script early and shows up as
// the result of StartSettingsImport, so the checks further down can assume that each step ran.
TEST_F(SettingsImportTest, WholeImportThroughTheCallbacks) {
  authFake.loggedIn = true;  // the source logs in before it reports back
  std::vector<double> progressSeen;
  Add("old", status::ImportFromOldDesktopApp, [&](Callbacks& cb) -> Error {
    EXPECT_EQ(cb.auth, &authFake);
    // The request says "/srv/sync/"; the source gets the path without its trailing slash.
    EXPECT_EQ(cb.overrides.SyncFolderLocation.String(), "/srv/sync");
    EXPECT_TRUE(cb.overrides.DisableSync);
    if (Error err = cb.onLoggedIn(Error())) return err;

    settings::UserSettings user;
    user.set_scaninterval("6h0m0s");
    user.set_ignorehiddenfiles(true);
    user.set_logignores(false);
    if (Error err = cb.userSettings(user)) return err;

    // With the last argument true a new device is created. The name is empty, so the importer
    // falls back on the Hostname from Deps(), "host-7".
    if (Error err = cb.device("", "install-1", true)) return err;
    cloud.match = [](int) {
      return Result<std::vector<qftp::Device>>(std::vector<qftp::Device>{
          {.ID = "d-other", .DisplayName = "Laptop"}, {.ID = "d-exact", .DisplayName = "Office"}});
    };
    // The exact name wins although it is second in the list, so d-exact is linked and not d-other.
    if (Error err = cb.device("Office", "install-1", false)) return err;
    cloud.match = [](int) {
      return Result<std::vector<qftp::Device>>(std::vector<qftp::Device>{
          {.ID = "d-first", .DisplayName = "Laptop"}, {.ID = "d-second", .DisplayName = "office"}});
    };
    // The comparison heeds case: "office" does not match "Office". With no exact match the first
    // device is taken, so d-first is linked.
    if (Error err = cb.device("Office", "install-1", false)) return err;

    std::vector<backupapp::FolderRecord> records(3);
    if (Error err = cb.backup("Office backup", localpath::NewFromAbsolute("/home/u"), records, {"*.tmp", "cache"}))
      return err;
    // The last argument tells whether the root is missing: false leads to Setup, and true, in the
    // next call, to SetupWithNonExistingRoot.
    if (Error err = cb.sync(localpath::NewFromAbsolute("/home/u/Sync"), {"a", "b"}, false)) return err;
    if (Error err = cb.sync(localpath::NewFromAbsolute("/home/u/NewSync"), {}, true)) return err;

    for (const auto& p : cb.progress) p(0.5, user, {localpath::NewFromAbsolute("/home/u")});
    return {};
  });

  SettingsImporter importer(Deps(), &registry, &state);
  ASSERT_FALSE(importer.checkSettingsImports());  // logged in: no consent is asked for
  auto req = Consent(true);
  req.set_syncfolderlocation("/srv/sync/");
  req.set_disablesync(true);
  Error err = importer.StartSettingsImport(
      req, [&](double p, const settings::UserSettings& user, const std::vector<localpath::LPath>& folders) {
        EXPECT_EQ(user.scaninterval(), "6h0m0s");
        EXPECT_EQ(folders.size(), 1u);
        progressSeen.push_back(p);
      });
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(loggedInRecords, std::vector<bool>{true});
  // DoLogin is asked once, with reuse false.
  EXPECT_EQ(doLoginReuse, std::vector<bool>{false});
  EXPECT_TRUE(logs.Has("d.doLogin => true"));

  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].user().scaninterval(), "6h0m0s");
  // The source sent false here, so the importer does not take this setting over as it was given.
  EXPECT_TRUE(committed[0].user().logignores());
  EXPECT_TRUE(committed[0].sync().enabled()) << "only the user part is replaced";

  EXPECT_EQ(created, std::vector<std::string>{"host-7"});
  EXPECT_EQ(linked, (std::vector<std::string>{"d-exact", "d-first"}));
  // Shows the argument order: the installation ID goes first, although the device callback takes
  // the name first.
  EXPECT_EQ(cloud.lastMatch, (std::pair<std::string, std::string>{"install-1", "Office"}));
  EXPECT_TRUE(logs.Has("Attempting to link to device Office install-1 " + md5::Checksum("install-1")));

  ASSERT_EQ(backup.imports.size(), 1u);
  const auto& b = backup.imports[0];
  EXPECT_EQ(b.name, "Office backup");
  EXPECT_EQ(b.folder.String(), "/home/u");
  EXPECT_EQ(b.folders, 3u);
  EXPECT_EQ(b.excludes, (std::vector<std::string>{"*.tmp", "cache"}));
  // Follows from the user settings committed earlier in the script, since the backup callback has
  // no parameter for hidden files.
  EXPECT_TRUE(b.ignoreHidden);
  EXPECT_TRUE(b.pausedDuring);
  EXPECT_FALSE(paused.load()) << "Paused must be put back";
  // The numbers are the three folder records and the two excludes.
  EXPECT_TRUE(logs.Has("backupimport: /home/u Office backup 3 folders 2"));

  EXPECT_EQ(syncSetups, (std::vector<std::string>{"setup /home/u/Sync", "new root /home/u/NewSync"}));
  EXPECT_TRUE(logs.Has("syncimport(root not present): /home/u/NewSync"));
  EXPECT_EQ(progressSeen, std::vector<double>{0.5});

  EXPECT_TRUE(logs.Has("settings import done"));
  // One breadcrumb for the whole import, joined as category|message by the Reporter; the blank at
  // the end is part of the message.
  EXPECT_EQ(breadcrumbs, std::vector<std::string>{"settingsimport|import ok "});
  EXPECT_EQ(importer.ConsentType(), status::NoImportConsentRequired);
  EXPECT_FALSE(importer.LastError());
  EXPECT_FALSE(state.Busy());
  EXPECT_TRUE(reported.empty());
}

// Covers both ways a login can fail to happen. An error from the source comes back as the same
// error, not as a copy with new text. Without an error but with nobody logged in, the callback
// succeeds. Together the two calls leave a single false record and no DoLogin.
TEST_F(SettingsImportTest, LoginCallback) {
  SettingsImporter importer(Deps(), &registry, &state);
  Error fromSource = errors::New("wrong password");
  Error seenWithError, seenWithout;
  Add("old", status::ImportFromOldDesktopApp, [&](Callbacks& cb) -> Error {
    seenWithError = cb.onLoggedIn(fromSource);
    seenWithout = cb.onLoggedIn(Error());  // nobody logged in after all
    return {};
  });
  ASSERT_FALSE(importer.StartSettingsImport(Consent(true), SettingsImportProgress()));
  EXPECT_TRUE(seenWithError.SameAs(fromSource));
  EXPECT_FALSE(seenWithout);
  EXPECT_EQ(loggedInRecords, std::vector<bool>{false});
  EXPECT_TRUE(doLoginReuse.empty());
}

TEST_F(SettingsImportTest, PausedIsPutBackWhenTheBackupStepThrows) {
  paused = true;
  backup.throwOnImport = true;
  SettingsImporter importer(Deps(), &registry, &state);
  Add("old", status::ImportFromOldDesktopApp, [&](Callbacks& cb) -> Error {
    // The flag was true when the import began and is lowered just before the step. Finding it
    // false at the end proves that the step restores the value it found on entry, not true and not
    // the value from the start of the import.
    paused = false;
    return cb.backup("b", localpath::NewFromAbsolute("/x"), {}, {});
  });
  EXPECT_EQ(importer.StartSettingsImport(Consent(true), SettingsImportProgress()).Message(), "backup engine fell over");
  EXPECT_FALSE(paused.load());
  ASSERT_EQ(backup.imports.size(), 1u);
  // The flag was raised for the call although the script had just lowered it.
  EXPECT_TRUE(backup.imports[0].pausedDuring);
}

// The limit applies to success, not to starting: the second import runs its source and is turned
// down afterwards. The refusal counts as a failure, so the consent type and the last error stay
// set, and the busy state is released.
TEST_F(SettingsImportTest, OnlyOneSuccessfulImportPerProcess) {
  auto imp = Add("old", status::ImportFromOldDesktopApp);
  SettingsImporter importer(Deps(), &registry, &state);
  ASSERT_FALSE(importer.StartSettingsImport(Consent(true), SettingsImportProgress()));
  // The success cleared the consent type, so the check runs again to show that the refused import
  // leaves it alone.
  ASSERT_FALSE(importer.checkSettingsImports());
  ASSERT_EQ(importer.ConsentType(), status::ImportFromOldDesktopApp);

  Error err = importer.StartSettingsImport(Consent(true), SettingsImportProgress());
  EXPECT_EQ(err.Message(), "Nope. Computer says no");
  EXPECT_EQ(imp->starts.load(), 2) << "the second import still ran";
  EXPECT_EQ(importer.ConsentType(), status::ImportFromOldDesktopApp);
  EXPECT_EQ(importer.LastError().Message(), "Nope. Computer says no");
  EXPECT_FALSE(state.Busy());

  // Another process state allows its own one.
  settingsimport::ProcessState fresh;
  SettingsImporter other(Deps(), &registry, &fresh);
  EXPECT_FALSE(other.StartSettingsImport(Consent(true), SettingsImportProgress()));
}

TEST_F(SettingsImportTest, SourceFailureIsKeptUntilASuccess) {
  bool fail = true;
  // The source reads fail by reference on every start, so the same registration fails first and
  // succeeds later.
  Add("old", status::ImportFromOldDesktopApp,
      [&](Callbacks&) { return fail ? errors::New("old install unreadable") : Error(); });
  SettingsImporter importer(Deps(), &registry, &state);
  ASSERT_FALSE(importer.checkSettingsImports());

  EXPECT_EQ(importer.StartSettingsImport(Consent(true), SettingsImportProgress()).Message(), "old install unreadable");
  EXPECT_TRUE(logs.Has("StartSettingsImport completed with error => old install unreadable"));
  EXPECT_EQ(importer.ConsentType(), status::ImportFromOldDesktopApp);
  EXPECT_EQ(importer.LastError().Message(), "old install unreadable");
  // One failure returned by a source is reported twice with the same text, unlike a thrown one,
  // which is reported once.
  EXPECT_EQ(reported, (std::vector<std::string>(2, "old install unreadable")));

  fail = false;
  EXPECT_FALSE(importer.StartSettingsImport(Consent(true), SettingsImportProgress()));
  // The success clears the error kept from the failed try.
  EXPECT_FALSE(importer.LastError());
}

TEST_F(SettingsImportTest, ABusyImportRefusesASecond) {
  SettingsImporter importer(Deps(), &registry, &state);
  Error inner;
  Add("old", status::ImportFromOldDesktopApp, [&](Callbacks&) {
    // Called from inside the running import, which makes the overlap certain without a second
    // thread. The inner call has to return at once; if it waited for the outer one, the test would
    // hang.
    inner = importer.StartSettingsImport(Consent(true), SettingsImportProgress());
    return Error();
  });
  EXPECT_FALSE(importer.StartSettingsImport(Consent(true), SettingsImportProgress()));
  EXPECT_EQ(inner.Message(), "Already importing/imported settings");
}

// An exception from a source must not escape StartSettingsImport. Its text becomes the returned
// error, the last error and the single crash report, and the busy state is released.
TEST_F(SettingsImportTest, ThrowingImportBecomesItsError) {
  bool boom = true;
  Add("old", status::ImportFromOldDesktopApp, [&](Callbacks&) -> Error {
    if (boom) throw std::runtime_error("index out of range");
    return {};
  });
  SettingsImporter importer(Deps(), &registry, &state);
  Error err = importer.StartSettingsImport(Consent(true), SettingsImportProgress());
  EXPECT_EQ(err.Message(), "index out of range");
  EXPECT_EQ(importer.LastError().Message(), "index out of range");
  EXPECT_FALSE(state.Busy());
  EXPECT_TRUE(logs.Has("SettingsImportPanic: index out of range"));
  EXPECT_TRUE(logs.Has("thread ")) << "the stack is logged";
  EXPECT_EQ(reported, std::vector<std::string>{"index out of range"});

  boom = false;
  // A thrown import does not use up the one success that the process state allows.
  EXPECT_FALSE(importer.StartSettingsImport(Consent(true), SettingsImportProgress()));
}

// The device step tries up to five times and waits 2 s between tries, not after the last. Five
// failures therefore mean four waits and 8 s of fake time. In "recovers" calls 1 and 2 fail and
// call 3 answers, which makes two waits and 4 s. An empty device list is a final answer and is not
// retried.
TEST_F(SettingsImportTest, DeviceStepRetriesAndReturnsTheLastError) {
  struct Case {
    const char* name;
    std::function<Result<std::vector<qftp::Device>>(int)> match;
    std::function<Error(int)> link;
    const char* error;  // "" for success
    int matchCalls;
    int waits;
  };
  auto devices = [](int) {
    return Result<std::vector<qftp::Device>>(std::vector<qftp::Device>{{.ID = "d1", .DisplayName = "Box"}});
  };
  const Case cases[] = {
      {"service down",
       [](int n) -> Result<std::vector<qftp::Device>> { return errors::Fail(errors::Errorf("service down {}", n)); },
       nullptr, "service down 5", 5, 4},
      {"link fails", devices, [](int n) { return errors::Errorf("link refused {}", n); }, "link refused 5", 5, 4},
      {"recovers",
       [](int n) -> Result<std::vector<qftp::Device>> {
         if (n < 3) return errors::Fail(errors::New("service down"));
         return std::vector<qftp::Device>{{.ID = "d1", .DisplayName = "Box"}};
       },
       nullptr, "", 3, 2},
      {"no devices", [](int) { return Result<std::vector<qftp::Device>>(std::vector<qftp::Device>{}); }, nullptr,
       "Could not match device with remote device list: Box", 1, 0},
  };
  for (const auto& c : cases) {
    // A state for each row, because a success in one row would bar any later row from succeeding.
    settingsimport::ProcessState s;
    FakeDevices devs;
    devs.match = c.match;
    linkErr = c.link;
    // The link attempts are numbered by the size of this vector, so it has to be empty for the row
    // to count from 1.
    linked.clear();
    SettingsImportDeps d = Deps(devs);
    // The clock carries on from row to row, so the time is measured as a difference.
    auto start = clock.Now();
    SettingsImporter importer(std::move(d), &registry, &s);
    int waits = 0;
    Error err = RunDeviceStep(importer, "Box", &waits);
    EXPECT_EQ(err.Message(), c.error) << c.name;
    EXPECT_EQ(devs.matchCalls.load(), c.matchCalls) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
    EXPECT_EQ(clock.Now() - start, std::chrono::seconds(2 * c.waits)) << c.name;
    // No sleeper may be left on the shared clock, or it would disturb the count of waits in the
    // next row.
    EXPECT_EQ(clock.Pending(), 0u) << c.name;
    // RunDeviceStep registers under the same name each time, so the old source has to go first.
    registry.Unregister("device");
  }
  EXPECT_TRUE(logs.Has("Could not match device. attempt: 5 error: service down 5"));
  EXPECT_TRUE(logs.Has("Could not link device. attempt: 5 error: link refused 5"));
}

// Follows a code from the device service to the source: the fetched data becomes the argument in
// the process state, and the source then decides by that argument whether it has anything to
// import.
TEST_F(SettingsImportTest, AutoInstallerCode) {
  auto imp = Add("installer", status::ImportFromAutoInstallerApp);
  imp->accepts = [](const std::any& a) {
    // The pointer form of any_cast gives null for an empty or differently typed argument, so the
    // source declines before the code has been fetched.
    const auto* data = std::any_cast<qftp::AutoSetupData>(&a);
    return data && data->GroupCode == "G1";
  };
  cloud.setupData.GroupCode = "G1";
  cloud.setupData.WellKnownConfigUrlOverride = "https://id.example/.well-known";
  SettingsImporter importer(Deps(), &registry, &state);

  ASSERT_FALSE(importer.checkSettingsImports());
  ASSERT_EQ(importer.ConsentType(), status::NoImportConsentRequired) << "nothing to import before the code";

  // A code that cannot be fetched leaves neither an argument nor a consent type behind.
  Error err = importer.StartAutoInstallerImport("BAD", false);
  EXPECT_EQ(err.Message(), "unknown auto-installer code");
  EXPECT_TRUE(logs.Has("Could not get GetAutoSetupData unknown auto-installer code"));
  EXPECT_EQ(importer.ConsentType(), status::NoImportConsentRequired);
  EXPECT_FALSE(state.Argument().has_value());

  ASSERT_FALSE(importer.StartAutoInstallerImport("GOOD", false));
  EXPECT_EQ(importer.ConsentType(), status::ImportFromAutoInstallerApp);
  EXPECT_EQ(std::any_cast<qftp::AutoSetupData>(state.Argument()).WellKnownConfigUrlOverride,
            "https://id.example/.well-known");

  // With true the discovery URL from Deps() replaces the one in the fetched data, and the source
  // is offered the changed data.
  ASSERT_FALSE(importer.StartAutoInstallerImport("GOOD", true));
  EXPECT_EQ(std::any_cast<qftp::AutoSetupData>(imp->lastArgument).WellKnownConfigUrlOverride,
            "https://id.dev.example/.well-known/openid-configuration");

  // A failed fetch leaves a waiting import's consent type alone.
  EXPECT_TRUE(importer.StartAutoInstallerImport("BAD", true));
  EXPECT_EQ(importer.ConsentType(), status::ImportFromAutoInstallerApp);
}

// Backups and sync are started independently: the errors are only logged, and a failed backup does
// not keep sync from starting.
TEST_F(SettingsImportTest, FinishLogsFailuresAndGoesOn) {
  SettingsImporter importer(Deps(), &registry, &state);
  importer.FinishSettingsImport();
  EXPECT_EQ(backup.finishCalls, 1);
  EXPECT_EQ(sync.starts, 1);
  EXPECT_FALSE(logs.Has("Unable to start"));

  backup.finishErr = errors::New("no device");
  sync.startErr = errors::New("sync not set up");
  importer.FinishSettingsImport();
  EXPECT_EQ(backup.finishCalls, 2);
  EXPECT_EQ(sync.starts, 2) << "sync starts although the backups did not";
  EXPECT_TRUE(logs.Has("Unable to start backup after settings import no device"));
  EXPECT_TRUE(logs.Has("Unable to start sync after settingsImport => sync not set up"));
}

}  // namespace settingsimport_test
}  // namespace
}  // namespace qorsa::daemon
