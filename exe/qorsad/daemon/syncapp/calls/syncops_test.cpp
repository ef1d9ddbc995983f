/*
 * Checks SyncOps against a fixture whose fake service records its calls as strings and whose
 * settings sit in memory. A test plants errors in the fixture, by method name for the service and
 * through saveFails for the settings, then runs an operation and compares the answer, the recorded
 * calls, the flags and the number of saves. Errors may be planted after MakeDeps, as several tests
 * do, but the desktop flag and the executable are set before it.
 */
#include "exe/qorsad/daemon/syncapp/calls/synccalls.h"

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/syncapp/calls/fixture_test.h"
#include "pkg/log/capturedlog.h"

namespace qorsa::synccalls {
namespace {

using testing::Fixture;
using Calls = std::vector<std::string>;

TEST(SyncOps, SetUpLeavesSyncEnabledAndTriggeredAndARefusalTouchesNothing) {
  // marked stands for both flags and also for a save having been tried. It says nothing of the
  // save's success: the "save fails" row is marked and has saveLogged as well.
  struct Case {
    std::string name;
    bool withRecord;
    bool nonExisting;
    Error refusal;
    Error saveFails;
    bool warned, marked, saveLogged;
  };
  const std::vector<Case> cases = {
      {"no sync record", false, false, {}, {}, true, true, false},
      {"with a record", true, false, {}, {}, false, true, false},
      {"missing root, no record", false, true, {}, {}, false, true, false},
      {"refused", true, false, syncapp::ErrAlreadySetup(), {}, false, false, false},
      {"refused, missing root", false, true, syncapp::ErrAlreadySetup(), {}, false, false, false},
      {"save fails", true, false, {}, errors::New("disk full"), false, true, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    // An empty record is enough to silence the warning.
    if (c.withRecord) f.settings.mutable_sync();
    f.saveFails = c.saveFails;
    const char* op = c.nonExisting ? "SetupWithNonExistingRoot" : "Setup";
    // Planting an empty Error lets the call succeed.
    f.sync.fail[op] = c.refusal;
    SyncOps ops(f.MakeDeps());
    log::CapturedLog logs;
    Error err = c.nonExisting ? ops.SetupWithNonExistingRoot(localpath::NewFromAbsolute("/home/ann/Sync"))
                              : ops.Setup(localpath::NewFromAbsolute("/home/ann/Sync"), {"Photos"});
    EXPECT_EQ(err.Message(), c.refusal.Message()) << c.name;
    // The fake notes an excluded folder with a minus, so a plain set-up reads "Setup
    // /home/ann/Sync -Photos"; the variant for a missing root takes no exclusions.
    EXPECT_EQ(f.sync.calls, Calls{std::string(op) + " /home/ann/Sync" + (c.nonExisting ? "" : " -Photos")})
        << c.name;
    EXPECT_EQ(f.settings.sync().enabled(), c.marked) << c.name;
    EXPECT_EQ(f.settings.sync().triggered(), c.marked) << c.name;
    // In the "refused, missing root" row both sides are false: a refusal must not even create the
    // record.
    EXPECT_EQ(f.settings.has_sync(), c.withRecord || c.marked) << c.name;
    // Attempts are counted, not successes, so the "save fails" row expects 1 too.
    EXPECT_EQ(f.saves, c.marked ? 1 : 0) << c.name;
    EXPECT_EQ(logs.Has("WARNING: sync settings were nil on setup"), c.warned) << c.name;
    EXPECT_EQ(logs.Has("error saving sync-enabled setting :S disk full"), c.saveLogged) << c.name;
  }
}

TEST(SyncOps, StartClearsTriggeredBeforeTheServiceStarts) {
  Fixture f;
  f.settings.mutable_sync()->set_enabled(true);
  f.settings.mutable_sync()->set_triggered(true);
  SyncOps ops(f.MakeDeps());
  // A service that does not start because sync is paused answers no error. A forced start
  // confirms held-back deletions first, so that the round it starts carries them out.
  EXPECT_FALSE(ops.Start(true));
  EXPECT_FALSE(f.settings.sync().triggered());
  EXPECT_TRUE(f.settings.sync().enabled());
  EXPECT_EQ(f.sync.calls, (Calls{"ConfirmMassDeletion", "Start"}));
  f.sync.calls.clear();
  // Triggered is clear by now and the settings need no change, yet the service must still be
  // started.
  EXPECT_FALSE(ops.Start(false));
  EXPECT_EQ(f.sync.calls, Calls{"Start"}) << "only a forced start confirms";

  // A failed commit keeps the service stopped and is the answer.
  Fixture g;
  g.settings.mutable_sync()->set_triggered(true);
  g.saveFails = errors::New("read-only file system");
  SyncOps failing(g.MakeDeps());
  EXPECT_EQ(failing.Start(false).Message(), "read-only file system");
  EXPECT_TRUE(g.sync.calls.empty());
  // A failed Update must leave the old flag in memory, unlike the set-up edit, whose flags stay
  // changed when the save fails.
  EXPECT_TRUE(g.settings.sync().triggered());
}

TEST(SyncOps, ResetClearsBothFlagsOnlyOnceTheServiceDeactivated) {
  for (bool refused : {false, true}) {
    Fixture f;
    f.settings.mutable_sync()->set_enabled(true);
    f.settings.mutable_sync()->set_triggered(true);
    if (refused) f.sync.fail["Deactivate"] = errors::New("cannot remove sync folder");
    SyncOps ops(f.MakeDeps());
    EXPECT_EQ(ops.Reset().Message(), refused ? "cannot remove sync folder" : "");
    // Both flags begin as true, so each must equal refused: still true after a refusal, false
    // after a reset.
    EXPECT_EQ(f.settings.sync().enabled(), refused);
    EXPECT_EQ(f.settings.sync().triggered(), refused);
    EXPECT_EQ(f.saves, refused ? 0 : 1);
  }
  // Without a record nothing is added, and a failed save is only logged.
  Fixture f;
  f.saveFails = errors::New("disk full");
  SyncOps ops(f.MakeDeps());
  log::CapturedLog logs;
  EXPECT_FALSE(ops.Reset());
  EXPECT_FALSE(f.settings.has_sync());
  EXPECT_TRUE(logs.Has("error saving sync-enabled setting :S disk full"));
}

TEST(SyncOps, DebugUploadLevelStaysSavedWithoutAnApplicationAndGoesBackWhenTheSaveFails) {
  Fixture f;
  f.settings.set_diagnosticupload(settings::Off);
  f.sync.fail["SetSyncDebugUploadFlags"] = syncapp::ErrNotSetup();
  SyncOps ops(f.MakeDeps());
  // The level is saved and reaches the next application: a change made is answered as made.
  Error saved = ops.SetDebugUploadFlags(settings::Full);
  EXPECT_FALSE(saved) << saved.Message();
  EXPECT_EQ(f.settings.diagnosticupload(), settings::Full);
  EXPECT_EQ(f.saves, 1);
  EXPECT_EQ(f.sync.calls, Calls{"SetSyncDebugUploadFlags Full"});

  // Any other failure of the running sync is still the answer.
  f.sync.fail["SetSyncDebugUploadFlags"] = errors::New("engine gone");
  // The level was saved before the service was asked, and this error does not roll it back.
  EXPECT_EQ(ops.SetDebugUploadFlags(settings::Full).Message(), "engine gone");
  // This answer counts as success, so the error expected below can only come from the save.
  f.sync.fail["SetSyncDebugUploadFlags"] = syncapp::ErrNotSetup();

  f.saveFails = errors::New("disk full");
  f.sync.calls.clear();
  EXPECT_EQ(ops.SetDebugUploadFlags(settings::StackOnly).Message(), "disk full");
  // The failed edit tried StackOnly; Full is the level saved earlier and put back.
  EXPECT_EQ(f.settings.diagnosticupload(), settings::Full);
  EXPECT_TRUE(f.sync.calls.empty()) << "the service never heard of a level that was not saved";

  f.saveFails = {};
  f.sync.fail.clear();
  EXPECT_FALSE(ops.SetDebugUploadFlags(settings::StackOnly));
  EXPECT_EQ(f.sync.calls, Calls{"SetSyncDebugUploadFlags StackOnly"});
}

TEST(SyncOps, OnlyADesktopDaemonFoundEnabledAndTriggeredIsReportedAndRunsAgain) {
  struct Case {
    bool desktop, enabled, triggered, mended;
  };
  // The first row meets all three conditions and each other row drops one, which shows that each
  // is needed by itself.
  for (const Case& c : std::vector<Case>{{true, true, true, true},
                                         {false, true, true, false},
                                         {true, true, false, false},
                                         {true, false, true, false}}) {
    Fixture f;
    f.desktop = c.desktop;
    f.settings.mutable_sync()->set_enabled(c.enabled);
    f.settings.mutable_sync()->set_triggered(c.triggered);
    SyncOps ops(f.MakeDeps());
    ops.EnsureDesktopSyncIsRunning();
    const std::string name = fmt::format("desktop {} enabled {} triggered {}", c.desktop, c.enabled, c.triggered);
    EXPECT_EQ(f.reported, c.mended ? Calls{"Sync suddenly not enabled"} : Calls{}) << name;
    // The first row gives true && !true, so the flag must be cleared; the second gives true &&
    // !false, so it must stay set.
    EXPECT_EQ(f.settings.sync().triggered(), c.triggered && !c.mended) << name;
    EXPECT_EQ(f.settings.sync().enabled(), c.enabled) << name;
  }
}

TEST(SyncOps, UploadLogsReportsUnderTheUserOrThePendingImportError) {
  Fixture f;
  SyncOps ops(f.MakeDeps());
  EXPECT_FALSE(ops.UploadLogs());
  ASSERT_EQ(f.uploads.size(), 1u);
  EXPECT_EQ(f.uploads[0].user, "ann@example.com");
  EXPECT_EQ(f.uploads[0].dir, "/var/lib/qorsad");
  const std::string& reason = f.uploads[0].reason;
  // Only the fixed ends of the text are compared; the local time between them is left open.
  EXPECT_TRUE(reason.starts_with("user initiated upload of diagnostic data @ 20")) << reason;
  EXPECT_TRUE(reason.ends_with(" Uploading logs")) << reason;

  // From here an import error is pending, so the upload goes under the device id instead of the
  // user name and carries that error as its reason.
  f.importError = errors::New("import: no such folder /Volumes/Old");
  EXPECT_FALSE(ops.UploadLogs());
  ASSERT_EQ(f.uploads.size(), 2u);
  EXPECT_EQ(f.uploads[1].user, "NOTLOGGEDIN_dev-42");
  EXPECT_EQ(f.uploads[1].reason, "import: no such folder /Volumes/Old");

  // The user waits for the answer: a failed post is not success.
  f.uploadError = errors::New("diagnostics collector unreachable");
  Error err = ops.UploadLogs();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "diagnostics collector unreachable");
}

TEST(SyncOps, ExportLogsWritesTheArchiveAtTheUsersPathWithItsReason) {
  Fixture f;
  SyncOps ops(f.MakeDeps());
  // The trailing slash is dropped when the path is parsed: the archive is expected at
  // /tmp/out/logs.zip.
  ASSERT_FALSE(ops.ExportLogsZip("/tmp/out/logs.zip/"));
  f.importError = errors::New("import failed");
  ASSERT_FALSE(ops.ExportLogsZip("/tmp/logs.zip"));
  ASSERT_EQ(f.archives.size(), 2u);
  EXPECT_EQ(f.archives[0].path, "/tmp/out/logs.zip");
  EXPECT_EQ(f.archives[0].dir, "/var/lib/qorsad");
  EXPECT_EQ(f.archives[0].reason, "User requested exporting logs");
  EXPECT_EQ(f.archives[1].reason, "import failed");
}

TEST(SyncOps, SharedFolderIconLiesInTheResourcesBesideTheExecutablesFolder) {
  Fixture f;
  f.desktop = true;
  // The icon needs both the desktop flag and a known executable; the two checks that follow take
  // away one each.
  EXPECT_EQ(SyncOps(f.MakeDeps()).SharedFolderIconPath().String(),
            "/opt/Qorsa.app/Contents/Resources/SharedFolderIcon.icns");
  f.executable = errors::Fail(errors::New("no /proc"));
  EXPECT_EQ(SyncOps(f.MakeDeps()).SharedFolderIconPath().String(), "");
  Fixture cli;
  EXPECT_EQ(SyncOps(cli.MakeDeps()).SharedFolderIconPath().String(), "");
}

TEST(SyncOps, TheProgramPathHandedDownIsUsedOnlyWhenTheEntryCouldReadIt) {
  EXPECT_EQ(SharedFolderIconPathOf(ExecutableOf("/opt/Qorsa.app/Contents/MacOS/qorsad")).String(),
            "/opt/Qorsa.app/Contents/Resources/SharedFolderIcon.icns");
  // Neither the empty path nor the bare name begins with a slash, so ExecutableOf fails and the
  // failed result is passed on, giving an empty icon path.
  for (const char* unknown : {"", "qorsad"}) {
    EXPECT_FALSE(ExecutableOf(unknown)) << unknown;
    EXPECT_EQ(SharedFolderIconPathOf(ExecutableOf(unknown)).String(), "") << unknown;
  }
}

TEST(SyncOps, MoreSpaceStartsSyncIfItMayRun) {
  Fixture f;
  // The planted error has nowhere to go, since AccountSpaceIncreased returns nothing; the test
  // asks only that the one call is made.
  f.sync.fail["StartIfNotDisabled"] = errors::New("sync is disabled");
  SyncOps(f.MakeDeps()).AccountSpaceIncreased();
  EXPECT_EQ(f.sync.calls, Calls{"StartIfNotDisabled"});
}

}  // namespace
}  // namespace qorsa::synccalls
