/*
 * Calls WireBackup repeatedly on one BackupSources that gains members between calls, and compares
 * the refusal text after each step. The texts pin the order of the checks, from the transfer
 * services to the database, so reordering them in WireBackup changes what is expected here.
 */
#include "exe/qorsad/daemon/servicerun/backupwiring.h"

#include <gtest/gtest.h>

#include "pkg/concurrent/clock.h"
#include "pkg/file/fsenv/memenv/memenv.h"

namespace qorsa::servicerun {
namespace {
namespace backupwiring_test {

// Nothing the backup side stands on is made up in its place: the first source left out is named.
TEST(BackupWiringTest, ASourceLeftOutIsRefusedByName) {
  memenv::MemEnv disk;
  concurrent::FakeClock clock;
  iostats::IOStats stats(clock);
  const runtime::Runtime rt{&disk, &clock, nullptr};
  config::RunTimeConfig startup;
  startup.AppdataPath = localpath::NewFromAbsolute("/data");

  BackupSources src;
  // Takes src by reference, so each call sees the sources filled in so far. The files, work and
  // missing arguments stay null throughout, and a success would return "wired", which matches none
  // of the expected texts.
  auto refused = [&] {
    auto wired = WireBackup(startup, rt, stats, src, nullptr, nullptr, nullptr);
    return wired ? std::string("wired") : wired.error().Message();
  };
  EXPECT_EQ(refused(), "backup wiring needs the transfer services first");
  src.Uploader = std::make_shared<qftp::UnavailableUploader>();
  // Settings alone does not satisfy the next check: one message covers the whole group, filled in
  // below.
  src.Settings = std::make_shared<config::SettingsFeed>(config::DefaultUserConfig());
  EXPECT_EQ(refused(), "backup wiring needs the session feeds, the state watchers and the daemon's mailboxes first");
  src.SettingsEdits = std::make_shared<daemon::SettingsEditBox>();
  src.BackupRoots = std::make_shared<daemon::BackupRootBox>();
  src.StateWatchers = std::make_shared<daemon::AppStateWatchers>();
  src.LoggedIn = std::make_shared<loop::Feed<bool>>(false);
  src.Account = std::make_shared<loop::Feed<account::Account>>();
  EXPECT_EQ(refused(), "backup wiring needs the account manager first");
  src.Accounts = std::make_shared<account::Unavailable>();
  EXPECT_EQ(refused(), "backup wiring needs the authentication first");
  src.Auth = std::make_shared<auth::Unavailable>();
  EXPECT_EQ(refused(), "backup wiring needs the database first");
}

}  // namespace backupwiring_test
}  // namespace
}  // namespace qorsa::servicerun
