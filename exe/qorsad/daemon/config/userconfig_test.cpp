/*
 * Tests loading, converting, validating and saving the settings record, and the settings shared by
 * the schedulers. The file tests run against the real file system, each in a temporary directory
 * of its own: they plant a "settings.dat" or "userconfig.json", or let Save write one, then load
 * and compare the record and what is left on disk. CapturedLog collects the log text where a log
 * line is the thing to prove. The last two tests need no files and run tables of cases.
 */
#include "exe/qorsad/daemon/config/userconfig.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"

namespace qorsa::config {
namespace {
namespace userconfig_test {

namespace fs = std::filesystem;

// Collects everything logged during its lifetime. The sink holds this object's address, so it must
// stay where it was built. The destructor sets the output to null and does not bring back an
// earlier sink, so of two live captures only the newer one receives lines.
class CapturedLog {
 public:
  CapturedLog() {
    log::SetOutput([this](std::string_view l) { lines_ += l; });
  }
  ~CapturedLog() { log::SetOutput(nullptr); }
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
};

class UserConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qorsa-userconfig-XXXXXX";
    path_ = mkdtemp(tmpl);
    dir_ = localpath::NewFromAbsolute(path_);
  }
  void TearDown() override { fs::remove_all(path_); }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a following load. It bypasses the code's own writer and therefore leaves no backup
  // behind.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) { return fs::exists(path_ + "/" + name); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    // Directory iteration has no set order; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string path_;
  localpath::LPath dir_;
};

// The same 32 bytes on each call, so what Save seals with it a later load can open.
const KeySource kKey = [] { return Result<std::vector<uint8_t>>(std::vector<uint8_t>(32, 7)); };
// A source that exists but fails, which is a different path through KeyOrEmpty than an empty
// function.
const KeySource kNoKey = [] { return Result<std::vector<uint8_t>>(errors::Fail(errors::New("no key store"))); };

// The start names the scan interval it goes on with; one that does not parse becomes the
// default's, in the record and in the saved file, and a failed save is only logged.
TEST_F(UserConfigTest, TheStartsScanIntervalCheck) {
  {
    CapturedLog log;
    UserConfig cfg = DefaultUserConfig();
    cfg.mutable_user()->set_scaninterval("90m");
    int saves = 0;
    // The comma expression counts the call and then returns an empty Error, which means success.
    CheckScanInterval(&cfg, [&](const UserConfig&) { return ++saves, Error(); });
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(cfg.user().scaninterval(), "90m");
    EXPECT_NE(log.lines().find("qorsad.init.cfg.scaninterval => 1h30m0s\n"), std::string::npos) << log.lines();
  }
  // The same repair is run with a save that works and one that fails; the record must end up the
  // same in both.
  for (Error saveErr : {Error(), errors::New("disk full")}) {
    CapturedLog log;
    UserConfig cfg = DefaultUserConfig();
    cfg.mutable_user()->set_scaninterval("every now and then");
    std::vector<std::string> saved;
    CheckScanInterval(&cfg, [&](const UserConfig& c) {
      saved.push_back(c.user().scaninterval());
      return saveErr;
    });
    const std::string want = DefaultUserConfig().user().scaninterval();
    EXPECT_EQ(cfg.user().scaninterval(), want);
    // Exactly one save, and it already sees the default: the record is changed before save is
    // called.
    EXPECT_EQ(saved, std::vector<std::string>{want});
    EXPECT_NE(log.lines().find("qorsad.init.cfg.scaninterval.error => every now and then (reverting to defaults)"),
              std::string::npos) << log.lines();
    // The trailing " => " tells the success line from the error line, which goes on with ".error"
    // at that place.
    EXPECT_EQ(log.lines().find("qorsad.init.cfg.scaninterval => "), std::string::npos) << log.lines();
    // Both sides are booleans, so the failure line must be there with "disk full" and must be
    // missing when the save went through.
    EXPECT_EQ(log.lines().find("qorsad.init.cfg.save => disk full") != std::string::npos, bool(saveErr)) << log.lines();
  }
}

TEST_F(UserConfigTest, NoFilesGiveDefaultsAndWriteNothing) {
  auto [cfg, err] = LoadUserConfig(fsenv::Default(), concurrent::RealClock(), dir_, kKey);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg.user().scaninterval(), "1h0m0s");
  EXPECT_EQ(cfg.user().maxuploads(), 6);
  // Falling back to the defaults must not create a file, nor the initial backup.
  EXPECT_TRUE(Names().empty());
}

TEST_F(UserConfigTest, DefaultSettingsFileIsGoldenAndPrivate) {
  ASSERT_FALSE(Save(fsenv::Default(), concurrent::RealClock(), DefaultUserConfig(), dir_, kKey));
  // Compares the whole text, so a change of key order, indentation, number format or default value
  // shows up here. An empty Sync is still written out as {}.
  EXPECT_EQ(Read("settings.dat"),
            "{\n"
            " \"User\": {\n"
            "  \"ScanInterval\": \"1h0m0s\",\n"
            "  \"WebhookPostInterval\": \"6h0m0s\",\n"
            "  \"ChecksumRate\": 52428800,\n"
            "  \"MaxDownloads\": 6,\n"
            "  \"MaxUploads\": 6,\n"
            "  \"MaxChecksumThreads\": 2,\n"
            "  \"BackupScheduleMode\": 3,\n"
            "  \"OverrideAutoProxy\": true,\n"
            "  \"TimeFormat\": \"2006-01-02 15:04:05\"\n"
            " },\n"
            " \"Sync\": {},\n"
            " \"DiagnosticUpload\": 1\n"
            "}");
  // A second save makes the ".bak" copies; every one of them is the owner's alone.
  ASSERT_FALSE(Save(fsenv::Default(), concurrent::RealClock(), DefaultUserConfig(), dir_, kKey));
  int files = 0;
  for (auto& e : fs::directory_iterator(path_)) {
    struct stat st {};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permission bits to compare with 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    ++files;
  }
  // Without this the loop would also pass with "settings.dat" alone, and the mode of the backups
  // would go untested.
  EXPECT_GE(files, 2);
}

TEST_F(UserConfigTest, RejectedFileWithoutBackupGivesDefaultsAndTheError) {
  // One minute is under the two-minute floor, so validation refuses the record instead of
  // repairing it, and no backup exists to try next.
  Write("settings.dat", R"({"User":{"ScanInterval":"1m","MaxUploads":3}})");
  auto [cfg, err] = LoadUserConfig(fsenv::Default(), concurrent::RealClock(), dir_, kKey);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Scan interval cannot be negative or below 2m. Set to 0 to use file system "
                               "events instead of regular scan intervals"),
            std::string::npos)
      << err.Message();
  // 6 is the default. The file's 3 must not leak out, though it was parsed before the interval was
  // refused.
  EXPECT_EQ(cfg.user().maxuploads(), 6);
}

TEST_F(UserConfigTest, CorruptFileFallsBackToBackupCopy) {
  UserConfig cfg = DefaultUserConfig();
  cfg.mutable_user()->set_maxuploads(9);
  ASSERT_FALSE(Save(fsenv::Default(), concurrent::RealClock(), cfg, dir_, kKey));
  // The second save turns the first one's content into a backup, so a good copy with 9 uploads
  // exists when the main file is overwritten below.
  ASSERT_FALSE(Save(fsenv::Default(), concurrent::RealClock(), cfg, dir_, kKey));
  Write("settings.dat", "{not json");
  auto [loaded, err] = LoadUserConfig(fsenv::Default(), concurrent::RealClock(), dir_, kKey);
  // A load rescued by a backup counts as a success: no error, and 9 rather than the default 6.
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(loaded.user().maxuploads(), 9);
}

// The file is planted by hand and has no backup, so the load itself must make one, and just one.
TEST_F(UserConfigTest, FirstLoadMakesInitialBackup) {
  Write("settings.dat", R"({"User":{"MaxUploads":4}})");
  auto [cfg, err] = LoadUserConfig(fsenv::Default(), concurrent::RealClock(), dir_, kKey);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg.user().maxuploads(), 4);
  auto backups = fsutil::ListBackups(dir_.Join("settings.dat"), fsenv::Default());
  ASSERT_TRUE(backups);
  EXPECT_EQ(backups->size(), 1u);
}

// IsLegacy looks at top-level keys, and "User" alone decides for the current format, whatever the
// strings below it say.
TEST_F(UserConfigTest, CurrentFormatIsNotTakenForLegacyByValueText) {
  // Values that mention the old key names must not switch the reader to the old format.
  Write("settings.dat",
        R"({"User":{"Language":"log-scan-ignores CaptureAndShareScreenshots","MaxUploads":5},"Sync":{"Error":"log-scan-ignores"}})");
  auto [cfg, err] = LoadUserConfig(fsenv::Default(), concurrent::RealClock(), dir_, kKey);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg.user().language(), "log-scan-ignores CaptureAndShareScreenshots");
  EXPECT_EQ(cfg.sync().error(), "log-scan-ignores");
  EXPECT_EQ(cfg.user().maxuploads(), 5);
}

// The longer key name must still fill the field that is now called capturescreenshots.
TEST_F(UserConfigTest, FormerScreenshotKeyLoads) {
  Write("settings.dat", R"({"User":{"CaptureAndShareScreenshots":true}})");
  auto [cfg, err] = LoadUserConfig(fsenv::Default(), concurrent::RealClock(), dir_, kKey);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(cfg.user().capturescreenshots());
}

TEST_F(UserConfigTest, LegacyFileIsConvertedSavedAndThenRemoved) {
  // "checksum-read-rate", "paused" and "resume-at-unix" are left out, so the conversion has to
  // cope with missing keys.
  Write("userconfig.json", R"({"log-scan-ignores":true,"log-transfers":true,"scan-interval":"0",
    "webhook-post-status-interval":"12h0m0s","download-rate":100,"upload-rate":200,"max-uploads":3,
    "max-downloads":4,"max-checksum-threads":1,"sync-enabled":true,"syncmode-triggered":true,
    "sync-debug-upload-metadata":"x","capture-share-screenshots":true,"slowmo-mode":2,
    "photos-month-as-text":true})");
  CapturedLog logs;
  auto [cfg, err] = LoadUserConfig(fsenv::Default(), concurrent::RealClock(), dir_, kKey);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(logs.lines().find("patching to proto settings"), std::string::npos);
  const auto& u = cfg.user();
  EXPECT_TRUE(u.logignores());
  EXPECT_TRUE(u.logtransfers());
  EXPECT_EQ(u.scaninterval(), "0");
  // The interval "0" gives no time span to wait for, so the converted mode is Events.
  EXPECT_EQ(u.backupschedulemode(), settings::Events);
  EXPECT_EQ(u.webhookpostinterval(), "12h0m0s");
  EXPECT_EQ(u.downloadrate(), 100);
  EXPECT_EQ(u.uploadrate(), 200);
  EXPECT_EQ(u.maxuploads(), 3);
  EXPECT_EQ(u.maxdownloads(), 4);
  EXPECT_EQ(u.maxchecksumthreads(), 1);
  EXPECT_TRUE(u.capturescreenshots());
  EXPECT_EQ(u.slowmomode(), 2);
  EXPECT_TRUE(u.photosmonthastext());
  EXPECT_EQ(u.checksumrate(), 52428800);  // key absent
  // The defaults have true here; false shows that the conversion starts from an empty record and
  // that its result is not filled up from the defaults.
  EXPECT_FALSE(u.overrideautoproxy());
  EXPECT_TRUE(cfg.sync().enabled());
  // The file says true, but the conversion does not carry this value over.
  EXPECT_FALSE(cfg.sync().triggered());
  EXPECT_EQ(cfg.diagnosticupload(), settings::Full);
  // Together the two checks show the finished hand-over: the new file is there and the old one is
  // gone.
  EXPECT_FALSE(Exists("userconfig.json"));
  EXPECT_TRUE(Exists("settings.dat"));
}

TEST_F(UserConfigTest, LegacyConversionSurvivesKillRightAfterwards) {
  Write("userconfig.json", R"({"log-scan-ignores":false,"scan-interval":"30m0s","max-uploads":7,
    "webhook-post-status-interval":"6h0m0s","checksum-read-rate":1000})");
  // The child does the conversion and dies at once, so the parent can see only what had reached
  // the file system by the time the load returned.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto [cfg, err] = LoadUserConfig(fsenv::Default(), concurrent::RealClock(), dir_, kKey);
    // Exit code 3 reports a bad load and 4 a kill that did not work. _exit leaves without running
    // TearDown, which would delete the directory that the parent still needs.
    if (err || cfg.user().maxuploads() != 7) _exit(3);
    // SIGKILL cannot be caught, so no destructor or exit handler gets a chance to finish a write
    // late.
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Must hold before the signal number is read; when it fails, the message shows the child's exit
  // code, 3 or 4.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  auto [cfg, err] = LoadUserConfig(fsenv::Default(), concurrent::RealClock(), dir_, kKey);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg.user().maxuploads(), 7);
  // The key is present this time, so its 1000 must win over the built-in legacy rate.
  EXPECT_EQ(cfg.user().checksumrate(), 1000);
  EXPECT_EQ(cfg.user().scaninterval(), "30m0s");
  // "30m0s" is a non-zero span, so the mode came out as Interval and was saved that way.
  EXPECT_EQ(cfg.user().backupschedulemode(), settings::Interval);
  // Validated on this second load.
  EXPECT_EQ(cfg.user().timeformat(), "2006-01-02 15:04:05");
}

TEST_F(UserConfigTest, UnreadableLegacyFileIsKept) {
  // A string where a boolean belongs makes the conversion throw and refuse the whole file.
  Write("userconfig.json", R"({"log-scan-ignores":"yes"})");
  CapturedLog logs;
  auto [cfg, err] = LoadUserConfig(fsenv::Default(), concurrent::RealClock(), dir_, kKey);
  EXPECT_TRUE(err);
  EXPECT_NE(logs.lines().find("Failed to parse old user config?!?!?"), std::string::npos);
  EXPECT_EQ(cfg.user().maxuploads(), 6);
  // The load returns before its save and remove steps, so the user's only copy survives and no
  // file with defaults takes its place.
  EXPECT_TRUE(Exists("userconfig.json"));
  EXPECT_FALSE(Exists("settings.dat"));
}

TEST_F(UserConfigTest, ProxyPasswordIsNeverStoredInTheClear) {
  UserConfig cfg = DefaultUserConfig();
  auto* proxy = cfg.mutable_user()->mutable_manualproxysettings();
  proxy->set_host("proxy.example");
  proxy->set_port(3128);
  proxy->set_password("hunter2-secret");

  ASSERT_FALSE(Save(fsenv::Default(), concurrent::RealClock(), cfg, dir_, kKey));
  EXPECT_EQ(Read("settings.dat").find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(cfg.user().manualproxysettings().password(), "hunter2-secret");  // memory keeps it plain
  auto [loaded, err] = LoadUserConfig(fsenv::Default(), concurrent::RealClock(), dir_, kKey);
  ASSERT_FALSE(err) << err.Message();
  // The same key opens what was sealed, so the round trip gives back the plain text.
  EXPECT_EQ(loaded.user().manualproxysettings().password(), "hunter2-secret");

  // Without the key the password is left out rather than written plain.
  ASSERT_FALSE(Save(fsenv::Default(), concurrent::RealClock(), cfg, dir_, kNoKey));
  std::string text = Read("settings.dat");
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
  // Not even an empty password entry may remain, while the host below shows that the rest of the
  // proxy settings is still saved.
  EXPECT_EQ(text.find("Password"), std::string::npos);
  EXPECT_NE(text.find("proxy.example"), std::string::npos);
}

// Each case breaks one thing in a default record and expects the repair to be logged without an
// error.
TEST(UserConfigValidateTest, RepairsAreLogged) {
  struct Case {
    const char* name;
    std::function<void(settings::UserSettings*)> change;
    const char* line;
  };
  const Case cases[] = {
      {"uploads above", [](auto* u) { u->set_maxuploads(20); }, "Setting max uploads to the max value of 12 from invalid 20"},
      {"downloads below", [](auto* u) { u->set_maxdownloads(0); }, "Setting max downloads to the min value of 1 from invalid 0"},
      {"checksum threads", [](auto* u) { u->set_maxchecksumthreads(8); },
       "Setting max checksum threads to the max value of 3 from invalid 8"},
      {"bad scan text", [](auto* u) { u->set_scaninterval("soon"); u->set_backupschedulemode(settings::Events); },
       "Error parsing scan interval [soon] from user defined config. Reverting to default [1h0m0s]"},
      {"unknown mode", [](auto* u) { u->set_scaninterval("0s"); u->set_backupschedulemode(settings::Unknown); },
       "Setting backup schedule mode to Events"},
      {"pause over", [](auto* u) { u->set_paused(true); u->set_resumeatunix(1000); }, "Resuming paused client (resume time: "},
  };
  for (const auto& c : cases) {
    UserConfig cfg = DefaultUserConfig();
    c.change(cfg.mutable_user());
    CapturedLog logs;
    // A fixed clock and processor count keep the expected bounds the same on every machine.
    EXPECT_FALSE(config::Validate(&cfg, usersettings::Environment{.now_unix = 2000, .processors = 4})) << c.name;
    // Searches for a part of the log, since the resume line ends in a local time that depends on
    // the time zone.
    EXPECT_NE(logs.lines().find(c.line), std::string::npos) << c.name << ": " << logs.lines();
  }
}

// Checks when a new mode asks for an immediate scan, that the getters give back what was passed
// in, and that the schedule comes out sorted.
TEST(SchedulerRuntimeSettingsTest, UpdateResultAndSorting) {
  struct Case {
    settings::ScheduleMode from, to;
    bool want;
  };
  // One case for each outcome: a changed mode, a change to Scheduled, which waits for its set
  // times, and no change at all.
  const Case cases[] = {
      {settings::Interval, settings::Events, true},
      {settings::Events, settings::Scheduled, false},
      {settings::Interval, settings::Interval, false},
  };
  for (const auto& c : cases) {
    SchedulerRuntimeSettings s(BackupSettings{.Mode = c.from});
    BackupSettings next{.LogScanIgnores = true, .SlowMoMode = 3, .Mode = c.to};
    EXPECT_EQ(s.Update(next), c.want) << c.from << "->" << c.to;
    EXPECT_TRUE(s.GetLogScanIgnores());
    EXPECT_EQ(s.GetSlowMoMode(), 3);
    EXPECT_EQ(s.GetScheduleMode(), c.to);
  }

  auto scan = [](int d, int h, int m) {
    settings::ScheduledScan s;
    s.set_weekday(d);
    s.set_hour(h);
    s.set_minute(m);
    return s;
  };
  SchedulerRuntimeSettings s;
  CapturedLog logs;
  // The order is wrong on purpose, and two scans share weekday and hour so that the minute has to
  // decide between them.
  s.Update(BackupSettings{.Mode = settings::Scheduled, .Scheduled = {scan(5, 10, 0), scan(1, 8, 30), scan(1, 8, 15)}});
  auto got = s.GetSchedule();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::tuple(got[0].weekday(), got[0].hour(), got[0].minute()), std::tuple(1, 8, 15));
  EXPECT_EQ(std::tuple(got[1].weekday(), got[1].hour(), got[1].minute()), std::tuple(1, 8, 30));
  EXPECT_EQ(std::tuple(got[2].weekday(), got[2].hour(), got[2].minute()), std::tuple(5, 10, 0));
  // A default-constructed object starts in mode Unknown, which is the old mode named in the line.
  EXPECT_NE(logs.lines().find("ScheduleMode Unknown => Scheduled"), std::string::npos);
  EXPECT_NE(logs.lines().find(" scan day:5 hour:10 minute:0"), std::string::npos);

  // Takes over the log from here on, so the search below cannot match a line from the first
  // update.
  CapturedLog logs2;
  s.Update(BackupSettings{.Mode = settings::Interval});
  // No interval was given, so the zero from BackupSettings is logged.
  EXPECT_NE(logs2.lines().find(" interval 0s"), std::string::npos);
}

}  // namespace userconfig_test
}  // namespace
}  // namespace qorsa::config
