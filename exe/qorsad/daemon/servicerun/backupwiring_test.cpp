#include "exe/qorsad/daemon/servicerun/backupwiring.h"

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/backup/device/device.h"
#include "exe/qorsad/daemon/db/db.h"
#include "pkg/concurrent/clock.h"
#include "pkg/events/fswatch/fswatch.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/trace/trace.h"
#include "pkg/report/workingtree/workingtree.h"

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
  std::shared_ptr<qftp::FilesClient> files;
  std::shared_ptr<workingtree::WorkWatcherImpl> work;
  auto refused = [&] {
    auto wired = WireBackup(startup, rt, stats, src, files, work, nullptr);
    return wired ? std::string("wired") : wired.error().Message();
  };
  EXPECT_EQ(refused(), "backup wiring needs the transfer services first");
  src.Uploader = std::make_shared<qftp::UnavailableUploader>();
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
  ASSERT_FALSE(fsenv::MakeDirAll(disk, startup.AppdataPath));
  auto db = database::Database::Open(disk, localpath::NewFromAbsolute("/data/db"));
  ASSERT_TRUE(db) << db.error().Message();
  src.Database = *db;
  EXPECT_EQ(refused(), "backup wiring needs the device first");
  auto device = device::Device::NewDevice(std::make_shared<device::DeviceDatabase>(*db, deviceid::Host{.env = &disk}));
  ASSERT_TRUE(device) << device.error().Message();
  src.Device = *device;
  EXPECT_EQ(refused(), "backup wiring needs the local-file index first");
  auto opened = localfiles::NewDB(disk, localpath::NewFromAbsolute("/data/localfiles"));
  ASSERT_FALSE(opened.err) << opened.err.Message();
  std::shared_ptr<localfiles::LocalFileDB> localFiles = std::move(opened.db);
  src.LocalFiles = localFiles;
  EXPECT_EQ(refused(), "backup wiring needs the observer first");
  src.Observer = observe::New(clock, stats);
  EXPECT_EQ(refused(), "backup wiring needs the file-system watcher first");
  auto watcher = fswatch::FSWatch::New(trace::NewDevnullTracer(), disk);
  ASSERT_TRUE(watcher) << watcher.error().Message();
  src.Watcher = std::move(*watcher);
  EXPECT_EQ(refused(), "backup wiring needs the busy-path registry first");
  work = workingtree::NewWorkWatcher(trace::NewDevnullTracer(), disk, clock);
  EXPECT_EQ(refused(), "backup wiring needs the files client first");
  files = std::make_shared<qftp::FilesClient>(nullptr, nullptr);
  // The set-up itself names what it lacks beyond the sources.
  EXPECT_EQ(refused(), "backup set-up: no executor");
  work->Stop();
  (void)localFiles->Close();
  (void)(*db)->Close();
}

}  // namespace backupwiring_test
}  // namespace
}  // namespace qorsa::servicerun
