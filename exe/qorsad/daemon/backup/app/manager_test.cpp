#include "exe/qorsad/daemon/backup/app/manager.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exe/qorsad/daemon/backup/enginetest_test.h"
#include "exe/qorsad/daemon/backup/schedulerfakes_test.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/log/capturedlog.h"
#include "exe/qorsad/daemon/backup/app/cloud.h"
#include "exe/qorsad/daemon/backup/qftpremote.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/testauth_test.h"
#include "pkg/network/qftp/uploader.h"
#include "pkg/concurrent/executors.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa::backupapp {
namespace {
namespace manager_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using backup::BackupUpdateHint;

// Gives -1 when the cause carries no coded record. That value alone does not tell which plain
// error came back, so tests that expect -1 also look at the message or check that an error is set
// at all.
int32_t CodeOf(const Error& err) {
  auto rec = coded::ToQerror(errors::Cause(err));
  return rec ? rec->code() : -1;
}

// The daemon as the manager sees it; every remote-job call is recorded and answered as told.
class FakeExternal final : public External {
 public:
  std::atomic<bool> paused{false}, loggedIn{true};
  // The three answers below are called with mu held, so a replacement must not call Removed,
  // Renamed or Queried, which would lock the same mutex again. Assigning one takes no lock, so do
  // it while no task or poll can be calling it. An empty string means the work was done at once
  // without a job; any other string is the job's identifier.
  std::function<Result<std::string>(const remotepath::RPath&)> remove = [](const remotepath::RPath&) {
    return Result<std::string>("");
  };
  std::function<Result<std::string>(const remotepath::RPath&, const remotepath::RPath&)> rename =
      [](const remotepath::RPath&, const remotepath::RPath&) { return Result<std::string>(""); };
  // A job stays in progress until a test says otherwise, so a removal or rename that returned an
  // identifier stays open across polls and restarts.
  std::function<Result<JobStatus>(const std::string&)> job = [](const std::string&) {
    return Result<JobStatus>(JobStatus::InProgress);
  };

  bool AllBackupsPaused() override { return paused; }
  // Exists is filled in before the error is chosen: a plain file gives Exists true with an error,
  // a missing path gives Exists false with one. Adding a backup tells these two apart with codes
  // 103 and 104.
  std::pair<StatResult, Error> BackupStat(const localpath::LPath& path, bool) override {
    std::error_code ec;
    StatResult r;
    r.Exists = fs::exists(path.String(), ec);
    if (!r.Exists) return {r, errors::New("path does not exist")};
    if (!fs::is_directory(path.String(), ec)) return {r, errors::New("not a folder")};
    auto info = filesysteminfo::GetFilesystem(fsenv::Default(), path);
    if (!info) return {r, info.error()};
    r.Info = *info;
    return {r, {}};
  }
  backup::WatchFactory Events() override { return {}; }
  bool LoggedIn() override { return loggedIn; }
  bool OutOfSpace() override { return false; }
  // The identifier is recorded before the answer is worked out, here and in the two calls below,
  // so a call that is told to fail still counts as made.
  Result<JobStatus> QueryBackgroundJobStatus(const std::string& id) override {
    std::lock_guard lock(mu);
    queried.push_back(id);
    return job(id);
  }
  Result<std::string> RemoveRemoteBackup(const remotepath::RPath& path) override {
    std::lock_guard lock(mu);
    removed.push_back(path.String());
    return remove(path);
  }
  Result<std::string> RenameRemoteBackup(const concurrent::Context&, const remotepath::RPath& from,
                                         const remotepath::RPath& to) override {
    std::lock_guard lock(mu);
    renamed.push_back(from.String() + " -> " + to.String());
    return rename(from, to);
  }
  void ScheduleRevertedToInterval() override { ++reverted; }
  std::string Username() override { return "user@example"; }
  void WatchForChange(AppStateFilter, AppStateCallback) override {}
  // The tree is kept along with its root, so it stays alive as long as this fake does, even after
  // the manager has dropped its own reference.
  void AddBackupRootToWatchers(const LPath& root, std::shared_ptr<workingtree::WorkingTree> tree) override {
    std::lock_guard lock(mu);
    rootsInPlace.emplace_back(root, std::move(tree));
  }

  std::vector<std::string> Removed() {
    std::lock_guard lock(mu);
    return removed;
  }
  std::vector<std::string> Renamed() {
    std::lock_guard lock(mu);
    return renamed;
  }
  std::vector<std::string> Queried() {
    std::lock_guard lock(mu);
    return queried;
  }
  std::vector<std::string> RootsInPlace() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [root, tree] : rootsInPlace) out.push_back(root.String());
    return out;
  }

  std::mutex mu;
  std::vector<std::string> removed, renamed, queried;
  std::vector<std::pair<LPath, std::shared_ptr<workingtree::WorkingTree>>> rootsInPlace;
  std::atomic<int> reverted{0};
};

// Keeps the faults the backups report.
class RecordingCrash final : public crash::CrashReporter {
 public:
  void Breadcrumb(std::string_view, std::string_view, std::string_view) override {}
  void Capture(std::string_view failure, std::string_view) override {
    std::lock_guard lock(mu);
    captured.emplace_back(failure);
  }
  bool Flush(std::chrono::milliseconds) override { return true; }
  std::mutex mu;
  std::vector<std::string> captured;
};

// Stands in for a scan: records what a folder's scheduler would start and gives the slot back.
struct Scans final : backup::ScanStarter {
  std::optional<backup::RunningScan> Start(const backup::ScanDeps& d, const backup::scanRequest& r) override {
    d.scanThrottler->Release();
    std::lock_guard lock(mu);
    started.push_back({r.Operation, r.Paths});
    cv.notify_all();
    return std::nullopt;
  }
  // Waits until a scan of op over exactly paths has been started.
  bool WaitFor(backupmodel::ScanOperation op, const std::vector<LPath>& paths) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] {
      for (const auto& [o, p] : started) {
        if (o == op && p == paths) return true;
      }
      return false;
    });
  }
  size_t Count(backupmodel::ScanOperation op) {
    std::lock_guard lock(mu);
    return std::count_if(started.begin(), started.end(), [&](const auto& s) { return s.first == op; });
  }
  void Clear() {
    std::lock_guard lock(mu);
    started.clear();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<backupmodel::ScanOperation, std::vector<LPath>>> started;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorsa-backupapp-XXXXXX";
    base_ = mkdtemp(tmpl);
    fs::create_directories(base_ + "/data");
    OpenDB();
    remote_ = std::make_shared<backup::enginetest::FakeRemote>();
  }
  void TearDown() override {
    m_.reset();
    executor_.Stop();
    if (db_) (void)db_->Close();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void OpenDB() {
    auto db = database::Database::Open(fsenv::Default(), Data().Join("db"), database::Options{std::chrono::seconds(5), true});
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auto dev = device::Device::NewDevice(std::make_shared<device::DeviceDatabase>(db_, deviceid::Host{.env = &fsenv::Default()}));
    ASSERT_TRUE(dev) << dev.error().Message();
    device_ = *dev;
    device_->Update({"pc", "", "dev1"});
  }
  LPath Data() const { return localpath::NewFromAbsolute(base_ + "/data"); }
  // A folder below the test's directory, made on disk.
  LPath Dir(const std::string& rel) {
    fs::create_directories(base_ + "/" + rel);
    return localpath::NewFromAbsolute(base_ + "/" + rel);
  }
  void Make(bool poller = false) { Make(poller, [](BackupConfig&) {}); }
  // Every piece the set-up requires.
  BackupConfig Config() {
    BackupConfig c;
    c.Database = db_;
    c.External = ext_;
    c.Appdata = Data();
    c.Remote = remote_;
    c.Device = device_;
    c.Missing = missing_;
    c.Settings.Mode = settings::Manual;
    c.rt = runtime::Runtime{&fsenv::Default(), &clock_, &executor_};
    c.IOStats = &stats_;
    c.Crash = crash_;
    c.Identity = identity_;
    c.StartScan = scans_;
    return c;
  }
  void Make(bool poller, const std::function<void(BackupConfig&)>& adjust) {
    BackupConfig c = Config();
    c.RunPoller = poller;
    adjust(c);
    auto m = SetupBackup(std::move(c));
    ASSERT_TRUE(m) << m.error().Message();
    m_ = *m;
  }
  // The manager gone and made again over the same database, as after a restart.
  void Restart() {
    m_.reset();
    (void)db_->Close();
    OpenDB();
    Make();
    ASSERT_FALSE(m_->Load());
  }
  Error Add(const LPath& p, std::string override = "") {
    AddBackupPathRequest r;
    r.Path = p;
    r.Override = std::move(override);
    return m_->AddBackup(r);
  }
  std::vector<backupmodel::Root> Roots() {
    auto r = db_->GetRoots();
    EXPECT_TRUE(r);
    return r ? *r : std::vector<backupmodel::Root>{};
  }
  std::optional<backupmodel::Root> StoredRoot(const LPath& p) {
    for (auto& r : Roots()) {
      if (r.Path.Equal(p)) return r;
    }
    return std::nullopt;
  }
  std::vector<std::string> StatusPaths() {
    std::vector<std::string> out;
    const status::BackupStatus st = m_->Status(false);
    for (const auto& b : st.enabled().backups()) out.push_back(b.path());
    return out;
  }
  status::Backup StatusOf(const LPath& p) {
    const status::BackupStatus st = m_->Status(false);
    for (const auto& b : st.enabled().backups()) {
      if (b.path() == p.String()) return b;
    }
    ADD_FAILURE() << "no status for " << p.String();
    return {};
  }

  std::string base_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<device::Device> device_;
  std::shared_ptr<FakeExternal> ext_ = std::make_shared<FakeExternal>();
  std::shared_ptr<backup::enginetest::FakeRemote> remote_;
  concurrent::FakeClock clock_;
  iostats::IOStats stats_{clock_};
  std::shared_ptr<RecordingCrash> crash_ = std::make_shared<RecordingCrash>();
  std::shared_ptr<qftp::Identity> identity_ = std::make_shared<qftp::Identity>("1.0.0", false);
  concurrent::ThreadExecutor executor_;
  std::shared_ptr<Scans> scans_ = std::make_shared<Scans>();
  std::shared_ptr<backup::FakeMissing> missing_ = std::make_shared<backup::FakeMissing>();
  std::shared_ptr<Manager> m_;
};

// --- adding -------------------------------------------------------------------------------------

// The backups' faults must reach the crash reporter, a device reset the identity (the name the
// cloud clients send), a folder's scan the engine and the cloud, the schedulers the daemon core
// and the missing-file check: a set-up without any of them is refused by its name.
TEST_F(ManagerTest, ASetUpWithoutARequiredPieceIsRefusedByItsName) {
  const std::pair<const char*, std::function<void(BackupConfig&)>> cases[] = {
      {"file system", [](BackupConfig& c) { c.rt.env = nullptr; }},
      {"clock", [](BackupConfig& c) { c.rt.clock = nullptr; }},
      {"executor", [](BackupConfig& c) { c.rt.executor = nullptr; }},
      {"input/output statistics", [](BackupConfig& c) { c.IOStats = nullptr; }},
      {"crash reporter", [](BackupConfig& c) { c.Crash = nullptr; }},
      {"identity", [](BackupConfig& c) { c.Identity = nullptr; }},
      {"scan starter", [](BackupConfig& c) { c.StartScan = nullptr; }},
      {"daemon core", [](BackupConfig& c) { c.External = nullptr; }},
      {"database", [](BackupConfig& c) { c.Database = nullptr; }},
      {"device", [](BackupConfig& c) { c.Device = nullptr; }},
      {"remote tree", [](BackupConfig& c) { c.Remote = nullptr; }},
      {"missing-file manager", [](BackupConfig& c) { c.Missing = nullptr; }},
  };
  for (const auto& [name, drop] : cases) {
    BackupConfig c = Config();
    drop(c);
    auto m = SetupBackup(std::move(c));
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().Message(), std::string("backup set-up: no ") + name);
  }
  // With every piece the set-up goes through.
  BackupConfig full = Config();
  full.RunPoller = false;
  EXPECT_TRUE(SetupBackup(std::move(full)));
}

TEST_F(ManagerTest, ResettingTheLocalDeviceClearsTheNameTheCloudClientsSend) {
  Make();
  identity_->SetDeviceName("Office");
  ASSERT_FALSE(m_->HandleResetLocalDevice());
  EXPECT_EQ(identity_->DeviceName(), "");
}

TEST_F(ManagerTest, AddingRefusesPathsThatCollideWithExistingBackups) {
  Make();
  const LPath docs = Dir("home/a/docs");
  // Sits beside docs and shares its first two letters. The last check adds it to show that paths
  // are compared by whole components: docs is not inside do, though its string begins with do.
  Dir("home/a/do");
  fs::create_directories(base_ + "/home/a/docs/x");
  std::ofstream(base_ + "/home/file") << "x";
  ASSERT_FALSE(Add(docs));
  struct Case {
    std::string path;
    int32_t code;
    std::string message;
  };
  const std::string a = base_ + "/home/a";
  // One row for each refusal, each with its own code: the same folder, a parent of a backup, a
  // child of a backup, a plain file and a missing path. The first row ends in a slash, which
  // parsing must drop for the path to equal the stored one.
  const std::vector<Case> cases = {
      {docs.String() + "/", 100, "[" + docs.String() + "] is already added to backup"},
      {a, 101, "a subfolder of [" + a + "] is already added to backup"},
      {docs.String() + "/x", 102, "is child of existing backup [" + docs.String() + "]"},
      {base_ + "/home/file", 103, "Cannot add " + base_ + "/home/file to backup: not a folder"},
      {base_ + "/home/missing", 104, "Path " + base_ + "/home/missing does not exist"},
  };
  for (const auto& c : cases) {
    auto p = localpath::NewFromPublicString(c.path);
    ASSERT_TRUE(p);
    Error err = Add(*p);
    EXPECT_EQ(CodeOf(err), c.code) << c.path;
    EXPECT_EQ(coded::MessageOf(err), c.message) << c.path;
  }
  EXPECT_FALSE(Add(localpath::NewFromAbsolute(a + "/do"))) << "a name that only begins alike is no conflict";
  // The docs folder and do; none of the five refused paths left a root behind.
  EXPECT_EQ(Roots().size(), 2u);
}

TEST_F(ManagerTest, AddedBackupIsStoredWithTheDeviceAndScannedAtOnce) {
  Make();
  const LPath p = Dir("home/Pics");
  ASSERT_FALSE(Add(p, "Pictures"));
  auto r = StoredRoot(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "Pictures");
  EXPECT_EQ(r->Device, "dev1");
  EXPECT_EQ(r->DeviceID, "dev1");
  EXPECT_EQ(r->Username, "user@example");
  EXPECT_EQ(r->AutoRepairVersion, 1);
  EXPECT_FALSE(r->FilesystemID.empty());
  EXPECT_TRUE(scans_->WaitFor(backupmodel::ScanOperation::FullScan, {p}));
  EXPECT_EQ(StatusPaths(), std::vector<std::string>{p.String()});
}

TEST_F(ManagerTest, AddingWithoutADeviceIdentifierFailsAsAnInternalError) {
  // Comes before Make, so the manager starts with a device that has no identifier. The folder
  // itself is fine, which leaves the missing identifier as the reason for the refusal, and no
  // half-made root may stay in the database.
  device_->Reset();
  Make();
  Error err = Add(Dir("home/docs"));
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), -1);
  EXPECT_NE(err.Message().find("Error adding"), std::string::npos) << err.Message();
  EXPECT_TRUE(Roots().empty());
}

TEST_F(ManagerTest, TwoFoldersWithTheSameNameGetDistinctRemoteFolders) {
  Make();
  // The third folder differs from the first by case. Docs and Docs (2) are taken by then, so docs
  // and docs (2) both clash when case is ignored, and docs (3) is the first free name. The
  // folder's own spelling is kept.
  const LPath a = Dir("a/Docs"), b = Dir("b/Docs"), c = Dir("c/docs");
  ASSERT_FALSE(Add(a));
  ASSERT_FALSE(Add(b));
  ASSERT_FALSE(Add(c));
  EXPECT_EQ(StoredRoot(a)->Name, "Docs");
  EXPECT_EQ(StoredRoot(b)->Name, "Docs (2)");
  EXPECT_EQ(StoredRoot(c)->Name, "docs (3)") << "remote names do not differ by case alone";
  auto ra = m_->BackupForPath(a)->RemotePath(), rb = m_->BackupForPath(b)->RemotePath();
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(ra->String(), rb->String());

  // Removing one leaves the other's remote folder alone.
  ASSERT_FALSE(m_->RemoveBackup(b));
  m_->WaitTasks();
  // The path was taken before the removal and must be the sole one passed on. If b had been given
  // the plain name Docs, removing it would delete the remote copy of a.
  EXPECT_EQ(ext_->Removed(), std::vector<std::string>{rb->String()});
  EXPECT_TRUE(StoredRoot(a));
}

TEST_F(ManagerTest, RemoteFoldersKnownAreTheRootsAndTheFoldersTheirRecordsHold) {
  Make();
  const LPath docs = Dir("home/Docs");
  ASSERT_FALSE(Add(docs));
  auto remote = m_->BackupForPath(docs)->RemotePath();
  ASSERT_TRUE(remote);
  // Saves a record for sub without any scan or upload. This is what makes the second row known,
  // while other and sub/deeper, which have no record, stay unknown.
  ASSERT_FALSE(db_->SaveFolder(m_->BackupForPath(docs)->DatabaseID(), backupmodel::Folder(docs.Join("sub"))));
  struct {
    remotepath::RPath path;
    bool known;
  } cases[] = {
      {*remote, true},
      {remote->Join("sub"), true},
      {remote->Join("other"), false},
      {remote->Join("sub", "deeper"), false},
      {remotepath::RPath(remote->Module(), remote->Path() + "x"), false},  // a sibling sharing the prefix
      {remotepath::RPath(remotepath::Sync, remote->Path()), false},
      {remotepath::RPath(remote->Module(), "/dev1"), false},  // the device folder above the roots
  };
  for (const auto& c : cases) EXPECT_EQ(m_->KnowsRemoteFolder(c.path), c.known) << c.path.String();
  ASSERT_FALSE(m_->RemoveBackup(docs));
  m_->WaitTasks();
  EXPECT_FALSE(m_->KnowsRemoteFolder(*remote)) << "a removed backup knows nothing";
}

TEST_F(ManagerTest, SixtyFifthBackupInEventsModeSwitchesToInterval) {
  BackupConfig c;
  Make();
  // The mode is changed through the running manager, after set-up in manual mode, as a settings
  // change would do.
  m_->SchedulerModeChanged(config::BackupSettings{false, 0, settings::Events, 1h, {}});
  // Paused, so the Events mode starts no watch; the count rule looks only at the mode.
  ext_->paused = true;
  // Indexes 0 to 63 make 64 backups, which is still allowed. Folder 64 is the sixty-fifth and
  // triggers the one switch.
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(Add(Dir("f/" + std::to_string(i))));
  EXPECT_EQ(ext_->reverted.load(), 0);
  ASSERT_FALSE(Add(Dir("f/64")));
  EXPECT_EQ(ext_->reverted.load(), 1);
}

TEST_F(ManagerTest, LoginOfAnotherUserForgetsEveryBackupAndItsRecords) {
  Make();
  const LPath p = Dir("home/docs");
  ASSERT_FALSE(Add(p));
  m_->Login();
  EXPECT_TRUE(Roots().empty());
  EXPECT_TRUE(m_->GetAllBackupPaths().empty());
  EXPECT_TRUE(m_->Status(false).has_disabled()) << "the device is forgotten too";
  // The folder still exists on disk but is no longer a backup, so removing it reports an error.
  EXPECT_TRUE(m_->RemoveBackup(p));
}

TEST_F(ManagerTest, BackupsAreSortedByNameAndNumberedInLoadOrder) {
  Make();
  // The last folder, a, clashes with A when case is ignored and becomes a (2). Sorting also puts A
  // before a (2) and both before b, although b was added first.
  for (const char* n : {"b", "A", "a"}) ASSERT_FALSE(Add(Dir(std::string("x/") + n)));
  std::vector<std::string> names;
  for (const auto& b : m_->BackupsSorted()) names.push_back(b->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a (2)", "b"}));
  Restart();
  std::vector<std::pair<std::string, int64_t>> ids;
  for (const auto& b : m_->BackupsSorted()) ids.emplace_back(b->Name(), b->BackupID.load());
  // After the restart b is 1, a (2) is 2 and A is 3. That is neither the order of adding, which
  // was b, A, a, nor the sorted order, so the numbers come from the order in which the roots are
  // loaded. The next folder added goes on from there with 4.
  EXPECT_EQ(ids, (std::vector<std::pair<std::string, int64_t>>{{"A", 3}, {"a (2)", 2}, {"b", 1}}));
  ASSERT_FALSE(Add(Dir("x/c")));
  EXPECT_EQ(m_->BackupForPath(localpath::NewFromAbsolute(base_ + "/x/c"))->BackupID.load(), 4);
}

// --- scans and repairs --------------------------------------------------------------------------

TEST_F(ManagerTest, ScansAndRepairsFindBackupsOnlyThroughTheirRoots) {
  Make();
  const LPath photos = Dir("home/u/Photos");
  const LPath sub = Dir("home/u/Photos/2024");
  Dir("x/Photos");
  ASSERT_FALSE(Add(photos));
  ASSERT_TRUE(scans_->WaitFor(backupmodel::ScanOperation::FullScan, {photos}));

  ASSERT_FALSE(m_->Scan({sub}));
  EXPECT_TRUE(scans_->WaitFor(backupmodel::ScanOperation::PartialScan, {sub}));

  // Another folder of the same last name is not that backup.
  const LPath other = localpath::NewFromAbsolute(base_ + "/x/Photos");
  Error err = m_->Scan({photos, other});
  EXPECT_EQ(CodeOf(err), 110);
  EXPECT_EQ(coded::MessageOf(err), "cannot find backup for " + other.String());
  EXPECT_EQ(CodeOf(m_->Repair({other})), 110);
  EXPECT_EQ(CodeOf(m_->RemoveBackup(other)), -1);
  EXPECT_TRUE(m_->RemoveBackup(other));
  EXPECT_TRUE(ext_->Removed().empty());

  ASSERT_FALSE(m_->Repair({sub}));
  EXPECT_TRUE(scans_->WaitFor(backupmodel::ScanOperation::Repair, {photos})) << "a repair covers the whole backup";

  ext_->paused = true;
  err = m_->Scan({});
  EXPECT_EQ(CodeOf(err), 130);
  EXPECT_EQ(coded::MessageOf(err), "can't queue scan while paused");
  err = m_->Repair({other});
  EXPECT_EQ(CodeOf(err), 130) << "the pause is checked before the path";
  EXPECT_EQ(coded::MessageOf(err), "can't queue repair while paused");
}

// --- removal ------------------------------------------------------------------------------------

TEST_F(ManagerTest, RemovalWithoutAJobFinishesAtOnceAndLeavesTheLocalFiles) {
  Make();
  const LPath p = Dir("home/docs");
  std::ofstream(base_ + "/home/docs/a.txt") << "keep";
  ASSERT_FALSE(Add(p));
  // Names a file inside the folder. Removal looks up the backup that contains the path and removes
  // that whole backup, which is why the remote call below is for docs and not for a.txt.
  ASSERT_FALSE(m_->RemoveBackup(localpath::NewFromAbsolute(p.String() + "/a.txt")));
  m_->WaitTasks();
  // The fake answers with an empty job identifier, so the removal is complete when its task ends:
  // no poll and no clock step is needed before the root is gone.
  EXPECT_EQ(ext_->Removed(), std::vector<std::string>{"/backup/dev1/docs"});
  EXPECT_TRUE(Roots().empty());
  EXPECT_TRUE(StatusPaths().empty());
  EXPECT_TRUE(fs::exists(base_ + "/home/docs/a.txt"));
  auto f = db_->GetFolder(p.String(), p);
  EXPECT_FALSE(f && *f) << "the folder records went with the root";
}

TEST_F(ManagerTest, RemovalFinishesOnlyWhenItsOwnJobIsDone) {
  struct Case {
    std::string name;
    JobStatus status;
    bool finished;
  };
  // A job the server no longer knows counts as finished, just like a successful one. If it did
  // not, a backup whose job had expired there would stay in the deleting state for good.
  for (const Case& c : std::vector<Case>{{"success", JobStatus::Success, true},
                                         {"not found", JobStatus::NotFound, true},
                                         {"in progress", JobStatus::InProgress, false}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a new manager over the same database, and the folder's name carries the
    // status number, so a root left by one case cannot clash with the next.
    m_.reset();
    Make();
    const LPath p = Dir("docs-" + std::to_string(int(c.status)));
    ASSERT_FALSE(Add(p));
    ext_->remove = [](const remotepath::RPath&) { return Result<std::string>("job-7"); };
    // Puts back the in-progress answer, since the previous turn left its own final status in this
    // shared fake.
    ext_->job = [](const std::string&) { return Result<JobStatus>(JobStatus::InProgress); };
    ASSERT_FALSE(m_->RemoveBackup(p));
    m_->WaitTasks();
    EXPECT_EQ(StoredRoot(p)->BackgroundDeleteJobID, "job-7");
    EXPECT_TRUE(StatusOf(p).deleting());
    // The status is copied into the lambda because the function object outlives this turn of the
    // loop, and with it the reference c.
    ext_->job = [s = c.status](const std::string&) { return Result<JobStatus>(s); };
    m_->PollBackgroundJobs();
    EXPECT_EQ(!StoredRoot(p).has_value(), c.finished);
    EXPECT_EQ(ext_->Queried().back(), "job-7");
  }
}

TEST_F(ManagerTest, DeleteWithoutJobBesideARenameJobIsNotTakenAsDone) {
  Make();
  const LPath p = Dir("docs");
  ASSERT_FALSE(Add(p));
  auto b = m_->BackupForPath(p);
  // Deleting with a recorded failure (no delete job) while a rename job runs.
  b->UpdateRoot([](backupmodel::Root& r) {
    r.BackupDeleteError = "failed";
    r.BackgroundRenameJobID = "rename-1";
  });
  ASSERT_FALSE(db_->SaveRoot(b->GetRoot()));
  ext_->job = [](const std::string&) { return Result<JobStatus>(JobStatus::InProgress); };
  m_->PollBackgroundJobs();
  clock_.Advance(2s);
  m_->PollBackgroundJobs();
  EXPECT_TRUE(StoredRoot(p)) << "the folder's records stay while its remote data may";
  // An empty identifier here would mean that the missing delete job was asked about. Its answer
  // could be taken for a finished removal and drop the records while the remote data is still
  // there.
  for (const auto& id : ext_->Queried()) EXPECT_EQ(id, "rename-1");
}

TEST_F(ManagerTest, FailedRemovalIsRetriedBehindTheGateAndTheThirdFailureRecorded) {
  Make();
  const LPath p = Dir("docs");
  ASSERT_FALSE(Add(p));
  // Gives the fake remote a copy of the folder, so a failed try leaves something to delete and the
  // removal cannot be settled by finding the copy gone.
  ASSERT_FALSE(remote_->Mkdir(remotepath::NewFromModulePath(remotepath::Backup, "dev1", "docs")));
  int hints = 0;
  // Registered after Add, so updates sent while adding are not counted. The comparison binds
  // tighter than the addition, so each matching update adds one and any other adds zero.
  m_->Observer()->OnUpdate([&](backup::Backup&, BackupUpdateHint h) {
    hints += h == BackupUpdateHint::BackupNoHint;
    return true;
  });
  ext_->remove = [](const remotepath::RPath&) { return Result<std::string>(errors::Fail(errors::New("boom"))); };
  ASSERT_FALSE(m_->RemoveBackup(p));
  m_->WaitTasks();
  EXPECT_EQ(ext_->Removed().size(), 1u);
  // With no job from the server, this fixed marker stands in the identifier field. It keeps the
  // root in the deleting state, so a restart knows that the removal still has to be requested.
  EXPECT_EQ(StoredRoot(p)->BackgroundDeleteJobID, "PendingBackgroundJob");

  // Nothing within 120 s of the request.
  clock_.Advance(119s);
  m_->PollBackgroundJobs();
  EXPECT_EQ(ext_->Removed().size(), 1u);
  clock_.Advance(1s);
  m_->PollBackgroundJobs();
  EXPECT_EQ(ext_->Removed().size(), 2u);
  EXPECT_TRUE(StoredRoot(p)->BackupDeleteError.empty()) << "two failures show only in the log";
  m_->PollBackgroundJobs();
  EXPECT_EQ(ext_->Removed().size(), 2u) << "and not again for 120 s";
  clock_.Advance(120s);
  m_->PollBackgroundJobs();
  ASSERT_EQ(ext_->Removed().size(), 3u);
  auto r = StoredRoot(p);
  EXPECT_EQ(r->BackupDeleteError, "boom");
  // The marker is cleared together with recording the error, which is what ends the retries: the
  // 240 s below are two full gates and bring no fourth call.
  EXPECT_TRUE(r->BackgroundDeleteJobID.empty());
  EXPECT_EQ(StatusOf(p).deleteerror(), "boom");
  // One update from the removal request itself and one for each of the three failures.
  EXPECT_EQ(hints, 4) << "every failure is announced, the first also by the removal itself";
  clock_.Advance(240s);
  m_->PollBackgroundJobs();
  EXPECT_EQ(ext_->Removed().size(), 3u) << "a recorded failure waits for the user";

  // Asking again clears the error and starts over.
  ext_->remove = [](const remotepath::RPath&) { return Result<std::string>(""); };
  // A new request is enough to leave the failed state; it runs at once without waiting for the
  // gate, although the last try was a failure.
  ASSERT_FALSE(m_->RemoveBackup(p));
  m_->WaitTasks();
  EXPECT_FALSE(StoredRoot(p));
}

TEST_F(ManagerTest, FailedJobKeepsItsIdentifierAndIsStillAskedAbout) {
  Make();
  const LPath p = Dir("docs");
  ASSERT_FALSE(Add(p));
  ext_->remove = [](const remotepath::RPath&) { return Result<std::string>("job-9"); };
  ext_->job = [](const std::string&) { return Result<JobStatus>(JobStatus::Failed); };
  ASSERT_FALSE(m_->RemoveBackup(p));
  m_->WaitTasks();
  // The clock never moves, yet each of the four polls asks about the job: the 120 s gate holds
  // back repeated removal requests, not questions about a job that exists.
  for (int i = 0; i < 4; ++i) m_->PollBackgroundJobs();
  auto r = StoredRoot(p);
  ASSERT_TRUE(r);
  // Unlike a request that failed without a job, the identifier stays beside the error, so later
  // polls can still learn that the job came to an end.
  EXPECT_EQ(r->BackgroundDeleteJobID, "job-9");
  EXPECT_EQ(r->BackupDeleteError, "background job job-9 failed");
  EXPECT_EQ(ext_->Queried().size(), 4u);
}

TEST_F(ManagerTest, PendingRemovalCompletesAfterARestart) {
  Make();
  const LPath p = Dir("docs");
  ASSERT_FALSE(Add(p));
  ASSERT_FALSE(remote_->Mkdir(remotepath::NewFromModulePath(remotepath::Backup, "dev1", "docs")));
  ext_->remove = [](const remotepath::RPath&) { return Result<std::string>(errors::Fail(errors::New("offline"))); };
  ASSERT_FALSE(m_->RemoveBackup(p));
  m_->WaitTasks();
  ASSERT_TRUE(StoredRoot(p));

  ext_->remove = [](const remotepath::RPath&) { return Result<std::string>(""); };
  Restart();
  m_->WaitTasks();
  // One call before the restart and one after it. The clock has not moved, so loading does not
  // wait for the 120 s gate as the poller does.
  EXPECT_EQ(ext_->Removed().size(), 2u) << "retried at once on start-up";
  EXPECT_FALSE(StoredRoot(p));
  EXPECT_TRUE(StatusPaths().empty());
}

TEST_F(ManagerTest, RunningRemovalJobIsFollowedAfterARestartAndNotScheduled) {
  Make();
  const LPath p = Dir("docs");
  ASSERT_FALSE(Add(p));
  ext_->remove = [](const remotepath::RPath&) { return Result<std::string>("job-3"); };
  ASSERT_FALSE(m_->RemoveBackup(p));
  m_->WaitTasks();

  Restart();
  ASSERT_FALSE(m_->Start());
  // A scan or upload here would put files back into the remote folder that the job is deleting.
  // Start must therefore pass over the folder, although it is loaded and shown in the status.
  EXPECT_FALSE(m_->BackupForPath(p)->GetScheduler()) << "a deleting folder gets no scheduler";
  EXPECT_TRUE(StatusOf(p).deleting());
  ext_->job = [](const std::string&) { return Result<JobStatus>(JobStatus::Success); };
  m_->PollBackgroundJobs();
  EXPECT_FALSE(StoredRoot(p));
}

TEST_F(ManagerTest, PendingRemovalWaitsForALoginAfterRestart) {
  Make();
  const LPath p = Dir("docs");
  ASSERT_FALSE(Add(p));
  ext_->remove = [](const remotepath::RPath&) { return Result<std::string>(errors::Fail(errors::New("offline"))); };
  ASSERT_FALSE(m_->RemoveBackup(p));
  m_->WaitTasks();
  ext_->loggedIn = false;
  ext_->remove = [](const remotepath::RPath&) { return Result<std::string>(""); };
  Restart();
  m_->WaitTasks();
  // Still the one call from before the restart: loading would normally retry at once, but without
  // a login it makes no remote request.
  EXPECT_EQ(ext_->Removed().size(), 1u);
  ext_->loggedIn = true;
  m_->PollBackgroundJobs();
  EXPECT_TRUE(StoredRoot(p)) << "the poller waits 120 s after loading";
  clock_.Advance(120s);
  m_->PollBackgroundJobs();
  EXPECT_FALSE(StoredRoot(p)) << "the remote copy is gone, so nothing is left to delete";
}

TEST_F(ManagerTest, ThePollerRunsEveryThreeSeconds) {
  Make(true);
  const LPath p = Dir("docs");
  ASSERT_FALSE(Add(p));
  ext_->remove = [](const remotepath::RPath&) { return Result<std::string>("job-1"); };
  ext_->job = [](const std::string&) { return Result<JobStatus>(JobStatus::Success); };
  ASSERT_FALSE(m_->RemoveBackup(p));
  m_->WaitTasks();
  // The job is already a success, yet the root is still there: the poller waits on the fake clock,
  // which has not been moved so far.
  ASSERT_TRUE(StoredRoot(p));
  // Each turn waits until the poller has armed its next wait, so that every advance is a poll.
  for (int i = 0; i < 100 && StoredRoot(p); ++i) {
    // The first argument is the wait on the fake clock, the second a limit in real time. The
    // second call, after the advance, returns once the poller is waiting again, so the poll is
    // over before StoredRoot is read in the loop condition.
    ASSERT_TRUE(clock_.BlockUntilArmed(3s, 5s)) << "turn " << i;
    clock_.Advance(3s);
    ASSERT_TRUE(clock_.BlockUntilArmed(3s, 5s)) << "turn " << i << " did not end";
  }
  EXPECT_FALSE(StoredRoot(p));
}

// --- relocation ---------------------------------------------------------------------------------

TEST_F(ManagerTest, RelocationKeepingTheNameNeedsNoRemoteCall) {
  Make();
  // Both folders end in Photos, so the remote name stays the same and just the local side changes:
  // the root and its folder records move to the new path.
  const LPath from = Dir("a/Photos"), to = Dir("b/Photos");
  ASSERT_FALSE(Add(from));
  backupmodel::Folder f(from);
  // A folder record is saved under the old root's path, which also serves as its key in the
  // database. Finding it later under the new path for both arguments shows that the records were
  // moved over.
  ASSERT_FALSE(db_->SaveFolder(from.String(), f));
  api::RelocateBackupRequest r;
  r.set_from(from.String());
  r.set_to(to.String());
  ASSERT_TRUE(m_->RelocateBackup(r));
  EXPECT_TRUE(ext_->Renamed().empty());
  auto root = StoredRoot(to);
  ASSERT_TRUE(root);
  EXPECT_FALSE(StoredRoot(from));
  // With no remote step to wait for, the root must not be left in the renaming state, as such a
  // folder gets no scheduler.
  EXPECT_FALSE(root->IsRenaming());
  EXPECT_EQ(root->Name, "Photos");
  auto moved = db_->GetFolder(to.String(), to);
  EXPECT_TRUE(moved && *moved);
  EXPECT_TRUE(m_->BackupForPath(to)->GetScheduler()) << "scheduled again under the new path";
}

TEST_F(ManagerTest, RelocationRenamesTheRemoteCopy) {
  Make();
  const LPath from = Dir("a/Photos"), to = Dir("a/Pictures");
  ASSERT_FALSE(Add(from));
  ASSERT_FALSE(m_->Relocate(from, to));
  // The local root is moved by Relocate itself, while the remote rename runs as a task, so the
  // renaming state is settled only after this wait.
  m_->WaitTasks();
  EXPECT_EQ(ext_->Renamed(), std::vector<std::string>{"/backup/dev1/Photos -> /backup/dev1/Pictures"});
  auto root = StoredRoot(to);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->IsRenaming());
  EXPECT_TRUE(root->PendingRenameFrom.empty());
}

TEST_F(ManagerTest, EveryRootPutInPlaceIsToldToTheDaemon) {
  Make();
  const LPath from = Dir("a/Photos"), to = Dir("a/Pictures");
  ASSERT_FALSE(Add(from));
  EXPECT_EQ(ext_->RootsInPlace(), std::vector<std::string>{from.String()});
  ASSERT_FALSE(m_->Relocate(from, to));
  m_->WaitTasks();
  // The relocation adds one report with the new path. The old one stays in the list because the
  // fake keeps a history and not the current set.
  EXPECT_EQ(ext_->RootsInPlace(), (std::vector<std::string>{from.String(), to.String()}));
}

TEST_F(ManagerTest, RelocationIsRefusedBeforeAnythingChanges) {
  Make();
  const LPath a = Dir("a/Photos"), other = Dir("b/Docs");
  Dir("b/Docs/inner");
  ASSERT_FALSE(Add(a));
  ASSERT_FALSE(Add(other));
  struct Case {
    std::string from, to;
    int32_t code;
    std::string message;
  };
  // The order of checks shows in the third row: its destination is itself a backup, which would
  // give 100, but the unknown source is reported first. The first row again relies on parsing to
  // drop the trailing slash.
  const std::vector<Case> cases = {
      {a.String(), a.String() + "/", -1, "cannot relocate. Destination and Source are equal"},
      {a.String(), base_ + "/nowhere", -1, "the new path does not exist: " + base_ + "/nowhere"},
      {base_ + "/c/none", other.String(), -1, "no such backup: " + base_ + "/c/none"},
      {a.String(), other.String() + "/inner", 102, "is child of existing backup [" + other.String() + "]"},
      {a.String(), other.String(), 100, "[" + other.String() + "] is already added to backup"},
  };
  for (const auto& c : cases) {
    Error err = m_->Relocate(*localpath::NewFromPublicString(c.from), *localpath::NewFromPublicString(c.to));
    ASSERT_TRUE(err) << c.to;
    EXPECT_EQ(CodeOf(err), c.code) << c.to;
    EXPECT_EQ(coded::MessageOf(err), c.message) << c.to;
  }
  // A partly applied relocation would show here as a root in the renaming state, or as one no
  // longer stored under its old path.
  EXPECT_FALSE(StoredRoot(a)->IsRenaming());
  EXPECT_TRUE(ext_->Renamed().empty());
}

TEST_F(ManagerTest, FailedRemoteRenameKeepsTheOldCopyAndRollsBackAtTheThirdFailure) {
  Make();
  const LPath from = Dir("a/Photos"), to = Dir("a/Pictures");
  ASSERT_FALSE(Add(from));
  const auto oldRemote = remotepath::NewFromModulePath(remotepath::Backup, "dev1", "Photos");
  // The old copy has to exist on the remote. Without it a failed rename is taken to mean that
  // there is nothing to rename, and the folder is uploaded afresh instead of being retried.
  ASSERT_FALSE(remote_->Mkdir(oldRemote));
  ext_->rename = [](const remotepath::RPath&, const remotepath::RPath&) {
    return Result<std::string>(errors::Fail(errors::New("busy")));
  };
  ASSERT_FALSE(m_->Relocate(from, to));
  m_->WaitTasks();
  EXPECT_TRUE(remote_->Deletes().empty()) << "the uploaded copy stays";
  // The root is already stored under the new local path while the remote copy still has its old
  // name; the renaming mark records that gap, and the status shows where the folder came from.
  EXPECT_TRUE(StoredRoot(to)->IsRenaming());
  EXPECT_EQ(StatusOf(to).renamedfrompath(), from.String());

  clock_.Advance(119s);
  // The same 120 s gate as for removals: nothing at 119 s, the second try at 120 s, the third
  // after another 120 s.
  m_->PollBackgroundJobs();
  EXPECT_EQ(ext_->Renamed().size(), 1u);
  clock_.Advance(1s);
  m_->PollBackgroundJobs();
  EXPECT_EQ(ext_->Renamed().size(), 2u);
  clock_.Advance(120s);
  m_->PollBackgroundJobs();
  ASSERT_EQ(ext_->Renamed().size(), 3u);

  // Back where it was, with the failure to show.
  EXPECT_FALSE(StoredRoot(to));
  auto root = StoredRoot(from);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->IsRenaming());
  EXPECT_EQ(root->Name, "Photos");
  EXPECT_EQ(root->BackupRenameError, "busy");
  // Once rolled back, the folder is an ordinary backup again and gets its scheduler back, so scans
  // go on under the old path while the error is shown.
  EXPECT_TRUE(m_->BackupForPath(from)->GetScheduler());
  EXPECT_TRUE(remote_->Deletes().empty());
  EXPECT_TRUE(remote_->Items().contains(oldRemote.Path()));
}

TEST_F(ManagerTest, RelocationOntoATakenRemoteNamePicksAFreeOne) {
  Make();
  const LPath from = Dir("a/Photos"), to = Dir("a/Pictures");
  ASSERT_FALSE(Add(from));
  ASSERT_FALSE(remote_->Mkdir(remotepath::NewFromModulePath(remotepath::Backup, "dev1", "Photos")));
  // Both names exist remotely, though no local backup uses Pictures. The clash therefore cannot be
  // seen from the roots and comes to light when the rename fails.
  ASSERT_FALSE(remote_->Mkdir(remotepath::NewFromModulePath(remotepath::Backup, "dev1", "Pictures")));
  ext_->rename = [](const remotepath::RPath&, const remotepath::RPath& to) {
    // Refuses the plain name and accepts any other, so the retry with Pictures (2) succeeds. It
    // happens within the same task: the clock is not moved, so a name clash does not wait for the
    // 120 s gate.
    if (to.Base() == "Pictures") return Result<std::string>(errors::Fail(errors::New("exists")));
    return Result<std::string>("");
  };
  ASSERT_FALSE(m_->Relocate(from, to));
  m_->WaitTasks();
  EXPECT_EQ(ext_->Renamed().back(), "/backup/dev1/Photos -> /backup/dev1/Pictures (2)");
  auto root = StoredRoot(to);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "Pictures (2)");
  EXPECT_FALSE(root->IsRenaming());
}

TEST_F(ManagerTest, RelocationWhoseOldCopyIsGoneUploadsAfresh) {
  Make();
  const LPath from = Dir("a/Photos"), to = Dir("a/Pictures");
  ASSERT_FALSE(Add(from));
  // A file record as a past upload would have left it, with nothing on the fake remote to match.
  // Kept as it is after the move, it would make later scans believe that the file is already
  // backed up.
  backupmodel::Folder f(from);
  backupmodel::File file;
  file.Name = "x.jpg";
  file.Size = 3;
  f.Add(file);
  ASSERT_FALSE(db_->SaveFolder(from.String(), f));
  ext_->rename = [](const remotepath::RPath&, const remotepath::RPath&) {
    return Result<std::string>(errors::Fail(errors::New("gone")));
  };
  ASSERT_FALSE(m_->Relocate(from, to));
  m_->WaitTasks();
  auto root = StoredRoot(to);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->IsRenaming());
  auto moved = db_->GetFolder(to.String(), to);
  ASSERT_TRUE(moved && *moved);
  ASSERT_EQ((*moved)->Files.size(), 1u);
  // Marking the file dirty is how the upload is forced, without dropping the record itself.
  EXPECT_TRUE((*moved)->Files[0]->Dirty) << "the next scan uploads it under the new name";
}

TEST_F(ManagerTest, RelocationJobIsFollowedAcrossARestart) {
  Make();
  const LPath from = Dir("a/Photos"), to = Dir("a/Pictures");
  ASSERT_FALSE(Add(from));
  ext_->rename = [](const remotepath::RPath&, const remotepath::RPath&) { return Result<std::string>("mv-1"); };
  ASSERT_FALSE(m_->Relocate(from, to));
  m_->WaitTasks();
  EXPECT_EQ(StoredRoot(to)->BackgroundRenameJobID, "mv-1");

  Restart();
  ASSERT_FALSE(m_->Start());
  EXPECT_FALSE(m_->BackupForPath(to)->GetScheduler());
  EXPECT_TRUE(StatusOf(to).renaming());
  // For a rename too, a job the server does not know counts as finished. The poll then clears the
  // renaming state and gives the folder the scheduler that Start withheld.
  ext_->job = [](const std::string&) { return Result<JobStatus>(JobStatus::NotFound); };
  m_->PollBackgroundJobs();
  auto root = StoredRoot(to);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->IsRenaming());
  EXPECT_TRUE(m_->BackupForPath(to)->GetScheduler());
}

// --- status and streams -------------------------------------------------------------------------

TEST_F(ManagerTest, StatusIsDisabledWithoutADeviceName) {
  // Reset before Make, so the manager never sees a device name. With no name there is no list of
  // backups to give, whatever the argument asks for.
  device_->Reset();
  Make();
  EXPECT_TRUE(m_->Status(true).has_disabled());
}

// Receives the responses of one state stream on a task of its own.
struct Stream {
  explicit Stream(Manager& m, int64_t id) {
    auto [c, cancel] = concurrent::WithCancel(concurrent::Background());
    ctx = c;
    stop = cancel;
    task = std::thread([&m, id, this] {
      Error err = m.StreamBackupState(ctx, id, [this](const api::StreamBackupStateResponse& r) {
        std::lock_guard lock(mu);
        got.push_back(r);
        cv.notify_all();
        // An empty Error tells the manager that the response was taken and the stream may go on.
        return Error();
      });
      std::lock_guard lock(mu);
      result = err;
      ended = true;
      cv.notify_all();
    });
  }
  ~Stream() {
    stop();
    task.join();
  }
  // Satisfied by n or more responses, so it cannot prove that there were no extra ones; tests that
  // need an exact number follow it with Count.
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
  bool WaitEnd() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return ended; });
  }
  size_t Count(const std::string& path) {
    std::lock_guard lock(mu);
    return std::count_if(got.begin(), got.end(), [&](const auto& r) { return r.backup().path() == path; });
  }
  concurrent::Context ctx;
  concurrent::CancelFunc stop;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<api::StreamBackupStateResponse> got;
  Error result;
  bool ended = false;
  std::thread task;
};

TEST_F(ManagerTest, StateStreamSendsAtMostTenUpdatesASecondPerBackup) {
  Make();
  const LPath a = Dir("a"), b = Dir("b");
  ASSERT_FALSE(m_->ImportBackup("a", a, {}, {}, false));
  ASSERT_FALSE(m_->ImportBackup("b", b, {}, {}, false));
  Stream s(*m_, 1);
  ASSERT_TRUE(s.WaitCount(2)) << "the whole list first";
  auto ba = m_->BackupForPath(a), bb = m_->BackupForPath(b);
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 30; ++i) {
      m_->Observer()->pushUpdate(*ba, BackupUpdateHint::BackupUpload);
      m_->Observer()->pushUpdate(*bb, BackupUpdateHint::BackupUpload);
    }
    ASSERT_TRUE(clock_.BlockUntil(2, 5000ms)) << "both pacers wait for their interval";
    clock_.Advance(100ms);
    ASSERT_TRUE(s.WaitCount(2 + 2 * round));
    // Each pacer has run its one job of the interval once it waits for the next.
    ASSERT_TRUE(clock_.BlockUntil(2, 5000ms)) << "both pacers wait again";
    EXPECT_EQ(s.Count(a.String()), size_t(1 + round));
    EXPECT_EQ(s.Count(b.String()), size_t(1 + round));
  }
  // A removal goes out at once, marked so.
  m_->Observer()->pushUpdate(*ba, BackupUpdateHint::BackupDeleted);
  ASSERT_TRUE(s.WaitCount(9));
  std::lock_guard lock(s.mu);
  EXPECT_TRUE(s.got.back().removed());
  EXPECT_EQ(s.got.back().backup().path(), a.String());
}

TEST_F(ManagerTest, NewerStateStreamReplacesTheOlderAtTheNextUpdate) {
  Make();
  const LPath a = Dir("a");
  ASSERT_FALSE(m_->ImportBackup("a", a, {}, {}, false));
  auto first = std::make_unique<Stream>(*m_, 1);
  ASSERT_TRUE(first->WaitCount(1));
  Stream second(*m_, 2);
  ASSERT_TRUE(second.WaitCount(1));
  EXPECT_FALSE(first->ended) << "only an update tells it";
  // The older stream is idle and learns of its successor when this update wakes it. It then ends
  // with an error instead of sending the update.
  m_->Observer()->pushUpdate(*m_->BackupForPath(a), BackupUpdateHint::BackupScan);
  ASSERT_TRUE(first->WaitEnd());
  EXPECT_EQ(first->result.Message(), "replaced");
  EXPECT_FALSE(second.ended);
  second.stop();
  ASSERT_TRUE(second.WaitEnd());
  // Cancelling ends the stream with an error too, not with an empty result.
  EXPECT_TRUE(second.result);
}

TEST_F(ManagerTest, BackupErrorsAreStreamedInChunksOfFiveHundred) {
  Make();
  const LPath a = Dir("a");
  ASSERT_FALSE(m_->ImportBackup("a", a, {}, {}, false));
  auto b = m_->BackupForPath(a);
  // 1234 files make chunks of 500, 500 and 234. The ten folders come after the files and fit into
  // the room left in the last chunk, so no fourth response is sent.
  for (int i = 0; i < 1234; ++i) {
    backupmodel::File f;
    f.Name = "f" + std::to_string(i);
    b->AddUploadError(a.Join(f.Name), f, errors::New("nope"));
  }
  for (int i = 0; i < 10; ++i) b->IgnoredScanPath(a.Join("d" + std::to_string(i)), errors::New("nope"));
  std::vector<std::pair<int, int>> sizes;
  api::BackupErrorsRequest r;
  r.set_path(a.String());
  ASSERT_FALSE(m_->StreamBackupErrors(concurrent::Background(), r, [&](const api::BackupErrorsResponse& resp) {
    sizes.emplace_back(resp.errorfiles_size(), resp.errorfolders_size());
    return Error();
  }));
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{500, 0}, {500, 0}, {234, 10}}));
  r.set_path(base_ + "/nothing");
  Error err = m_->StreamBackupErrors(concurrent::Background(), r, [](const api::BackupErrorsResponse&) { return Error(); });
  EXPECT_EQ(err.Message(), "No such backup: " + base_ + "/nothing");
}

TEST_F(ManagerTest, PathStatusTellsRecordedErrorIgnoredAndNewPaths) {
  Make();
  const LPath docs = Dir("home/docs");
  const LPath sub = Dir("home/docs/sub");
  for (const char* f : {"home/docs/kept.txt", "home/docs/sub/bad.txt", "home/docs/new.txt", "home/docs/x.tmp"}) {
    std::ofstream(base_ + "/" + f) << "x";
  }
  ASSERT_FALSE(Add(docs));
  // Stands in for a finished upload: kept.txt and sub are recorded as backed up, while new.txt and
  // x.tmp exist on disk without a record.
  backupmodel::Folder rec(docs);
  backupmodel::File kept;
  kept.Name = "kept.txt";
  rec.Add(kept);
  rec.AddFolder("sub");
  ASSERT_FALSE(db_->SaveFolder(docs.String(), rec));
  api::AddIgnorePatternRequest ig;
  ig.mutable_pattern()->set_data("*.tmp");
  ig.set_allbackups(true);
  ASSERT_TRUE(m_->AddIgnorePattern(ig));

  auto status = [&](const LPath& p, bool folder) {
    auto st = m_->QueryPathBackupStatus(p, folder);
    EXPECT_TRUE(st) << p.String();
    return st ? *st : PathBackupStatus{};
  };
  EXPECT_EQ(status(docs.Join("kept.txt"), false).Status, api::NodeUpdated);
  auto root = status(docs, true);
  EXPECT_TRUE(root.IsRoot);
  EXPECT_EQ(root.Status, api::NodeUpdated);
  // Neither x.tmp nor new.txt has a record, so it is the pattern that makes one excluded and the
  // other merely not in the backup.
  EXPECT_EQ(status(docs.Join("x.tmp"), false).Status, api::NodeExcluded);
  auto fresh = status(docs.Join("new.txt"), false);
  EXPECT_TRUE(fresh.NotInBackup);
  EXPECT_EQ(fresh.Status, api::NoNodeStatus);
  EXPECT_TRUE(status(localpath::NewFromAbsolute(base_ + "/home"), true).NotInBackup);

  // The file has no record in the database; the upload error alone decides its status and then
  // carries up to sub and to the root, both of which would otherwise count as updated.
  backupmodel::File bad;
  bad.Name = "bad.txt";
  m_->BackupForPath(docs)->AddUploadError(sub.Join("bad.txt"), bad, errors::New("nope"));
  EXPECT_EQ(status(sub.Join("bad.txt"), false).Status, api::NodeError);
  EXPECT_EQ(status(sub, true).Status, api::NodeError) << "a folder holding an error";
  EXPECT_EQ(status(docs, true).Status, api::NodeError) << "the root while the backup has errors";

  // A paused backup marks its answers paused, except those in error.
  ASSERT_FALSE(m_->GetBackupForPath(docs)->Pause());
  // Recorded again after the pause, so the checks below do not depend on earlier errors outliving
  // it.
  m_->BackupForPath(docs)->AddUploadError(sub.Join("bad.txt"), bad, errors::New("nope"));
  EXPECT_TRUE(status(docs.Join("kept.txt"), false).Paused);
  for (const LPath& p : {sub.Join("bad.txt"), sub, docs}) {
    // The second argument says whether the path is a folder, which is true for all but bad.txt.
    auto st = status(p, p != sub.Join("bad.txt"));
    EXPECT_EQ(st.Status, api::NodeError) << p.String();
    EXPECT_FALSE(st.Paused) << p.String();
  }
}

// The daemon stops the backups while the connection state may still change: a reconnect
// reported after the stop must not bring a scheduler back, or the stop waits on it for ever.
TEST_F(ManagerTest, AReconnectAfterStopStartsNoScheduler) {
  Make();
  const LPath docs = Dir("home/docs");
  ASSERT_FALSE(Add(docs));
  // Held on to through the test, so the checks after Stop look at this same scheduler and not at
  // whatever the backup has by then.
  auto scheduler = m_->BackupForPath(docs)->GetScheduler();
  ASSERT_TRUE(scheduler->IsRunning());
  const auto connected = api::StreamAppStateResponse::Updated;
  const auto disconnected = api::StreamAppStateResponse::Disconnected;

  // Before a stop, a reconnect resumes what was stopped by the disconnect.
  ASSERT_FALSE(m_->AppStateChanged(connected, disconnected, "", nullptr));
  EXPECT_FALSE(scheduler->IsRunning());
  ASSERT_FALSE(m_->AppStateChanged(disconnected, connected, "", nullptr));
  EXPECT_TRUE(scheduler->IsRunning());

  ASSERT_FALSE(m_->Stop());
  EXPECT_FALSE(scheduler->IsRunning());
  ASSERT_FALSE(m_->AppStateChanged(disconnected, connected, "", nullptr));
  EXPECT_FALSE(scheduler->IsRunning()) << "a reconnect after the stop started the scheduler again";
}

TEST_F(ManagerTest, ALogoutTakesTheSchedulersOutAndTheNextStartGivesThemNewOnes) {
  Make();
  const LPath docs = Dir("home/docs");
  ASSERT_FALSE(Add(docs));
  ASSERT_FALSE(m_->Start());
  auto before = m_->BackupForPath(docs)->GetScheduler();
  ASSERT_TRUE(before && before->IsRunning());

  m_->Logout();
  EXPECT_FALSE(before->IsRunning());
  // A logout differs from a disconnect, which only stops the scheduler, and from Login, which
  // forgets the backups: here the backup stays and loses its scheduler object.
  EXPECT_FALSE(m_->BackupForPath(docs)->GetScheduler());
  ASSERT_FALSE(m_->Start());
  auto after = m_->BackupForPath(docs)->GetScheduler();
  ASSERT_TRUE(after);
  // The old pointer is still held, so its address cannot be reused, and a difference proves that a
  // new object was made.
  EXPECT_NE(after, before);
  EXPECT_TRUE(after->IsRunning());
  // A start while every backup has its scheduler leaves them as they are.
  ASSERT_FALSE(m_->Start());
  EXPECT_EQ(m_->BackupForPath(docs)->GetScheduler(), after);
}

// --- ignore patterns ----------------------------------------------------------------------------

TEST_F(ManagerTest, IgnorePatternsAreCheckedStoredAndStartAFullScan) {
  Make();
  const LPath docs = Dir("home/docs");
  ASSERT_FALSE(Add(docs));
  ASSERT_TRUE(scans_->WaitFor(backupmodel::ScanOperation::FullScan, {docs}));
  for (const char* bad : {"**", "*"}) {
    api::AddIgnorePatternRequest r;
    r.mutable_pattern()->set_data(bad);
    r.set_allbackups(true);
    auto got = m_->AddIgnorePattern(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), 500);
    EXPECT_EQ(coded::MessageOf(got.error()), "** or * are invalid patterns. They both would ignore everything");
  }
  // The folder's scheduler was stopped (a running scan is cut off); the change brings it back.
  ASSERT_FALSE(m_->BackupForPath(docs)->GetScheduler()->Stop());
  scans_->Clear();
  api::AddIgnorePatternRequest r;
  r.mutable_pattern()->set_data("docs\\tmp");
  r.set_backup(docs.String() + "/");
  ASSERT_TRUE(m_->AddIgnorePattern(r));
  EXPECT_TRUE(scans_->WaitFor(backupmodel::ScanOperation::FullScan, {docs}));
  EXPECT_TRUE(m_->BackupForPath(docs)->GetScheduler()->IsRunning());

  api::ListIgnorePatternRequest l;
  l.set_backup("docs");
  auto list = m_->ListIgnorePattern(l);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->backups_size(), 1);
  ASSERT_EQ(list->backups(0).patterns_size(), 1);
  EXPECT_EQ(list->backups(0).patterns(0).data(), "docs/tmp");

  api::RemoveIgnorePatternRequest rm;
  rm.mutable_pattern()->set_data("not-there");
  rm.set_backup("docs");
  EXPECT_TRUE(m_->RemoveIgnorePattern(rm));
  l.set_backup("nothing-named-so");
  list = m_->ListIgnorePattern(l);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->backups_size(), 0);
}

// Another user who backs up a folder of the same path starts without the last user's rules.
TEST_F(ManagerTest, ALoginOfAnotherUserForgetsTheIgnorePatterns) {
  Make();
  const LPath docs = Dir("home/docs");
  ASSERT_FALSE(Add(docs));
  api::AddIgnorePatternRequest r;
  r.mutable_pattern()->set_data("docs\\tmp");
  r.set_backup(docs.String() + "/");
  ASSERT_TRUE(m_->AddIgnorePattern(r));

  m_->Login();
  // Login forgot the device as well, and adding fails without an identifier, so the second user's
  // device has to be set before the same path is added again.
  device_->Update({"other-pc", "", "dev2"});
  ASSERT_FALSE(Add(docs));
  api::ListIgnorePatternRequest l;
  l.set_backup("docs");
  auto list = m_->ListIgnorePattern(l);
  ASSERT_TRUE(list);
  // Passes with no entry for the folder as well as with one that holds no patterns; either way
  // nothing of the first user's rule is left.
  for (const auto& b : list->backups()) EXPECT_EQ(b.patterns_size(), 0) << b.DebugString();
}

// --- settings import ----------------------------------------------------------------------------

TEST_F(ManagerTest, ImportSkipsRefusedRootsAndRecordsOutsideTheRoot) {
  Make();
  const LPath docs = Dir("home/docs");
  Dir("home/docs/sub");
  auto record = [](const LPath& p) {
    backupmodel::Folder f(p);
    return FolderRecord{p, f.JSON()};
  };
  const LPath outside = Dir("elsewhere");
  // Neither the record from outside the root nor the catch-all pattern makes the import fail; it
  // succeeds with what can be used.
  ASSERT_FALSE(m_->ImportBackup("docs", docs, {record(docs), record(docs.Join("sub")), record(outside)},
                                {"*.tmp", "**"}, false));
  auto root = StoredRoot(docs);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Device, "dev1");
  EXPECT_EQ(root->DeviceID, "dev1");
  // An import stores this fixed text instead of the identifier that adding a folder reads from the
  // file system.
  EXPECT_EQ(root->FilesystemID, "only-linux-cares-about-this");
  EXPECT_EQ(root->AutoRepairVersion, 1);
  auto in = db_->GetFolder(docs.String(), docs.Join("sub"));
  EXPECT_TRUE(in && *in);
  auto out = db_->GetFolder(docs.String(), outside);
  // The lookup must succeed and find nothing, so a database failure cannot pass for a skipped
  // record.
  EXPECT_TRUE(out && !*out) << "a record outside its root is not stored";
  EXPECT_FALSE(m_->BackupForPath(docs)->GetScheduler()) << "no scheduler before the import is finished";

  Error err = m_->ImportBackup("gone", localpath::NewFromAbsolute(base_ + "/gone"), {}, {}, false);
  EXPECT_EQ(CodeOf(err), 104);
  err = m_->ImportBackup("inner", docs.Join("sub"), {}, {}, false);
  EXPECT_EQ(CodeOf(err), 102);
  EXPECT_EQ(Roots().size(), 1u);

  // Even while paused, finishing the import gives the folder a scheduler, so there is one to
  // resume later.
  ext_->paused = true;
  ASSERT_FALSE(m_->FinishSettingsImport());
  auto s = m_->BackupForPath(docs)->GetScheduler();
  ASSERT_TRUE(s);
}


// --- against the fake cloud ---------------------------------------------------------------------

// The manager with real scans, the real uploader and the cloud client's job calls, and an
// External whose remote-job calls go to that client.
class CloudTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    api_ = qftp::NewClients(std::make_shared<qftp::TestAuth>(cloudtest::kToken), cloud_->Endpoints(), concurrent::RealClock());
    qftp::UploaderDeps ud;
    ud.visible = throttler::NewThrottler(30);
    ud.upload = throttler::NewSimpleThrottler(4);
    ud.checksum = throttler::NewSimpleThrottler(4);
    ud.transport = api_.connection->transport();
    ud.allocate = [up = api_.uploads](const qftp::AllocateFileRequest& r) { return up->Allocate(r); };
    ud.reuploadBase = cloud_->Endpoints().Reupload;
    ud.clock = &concurrent::RealClock();
    ud.env = &fsenv::Default();
    ud.stats = &stats_;
    uploader_ = qftp::newUploader(ud);
    auto jobs = std::make_shared<QftpBackupCloud>(api_.files);
    ext_->remove = [jobs](const remotepath::RPath& p) { return jobs->RemoveRemoteBackup(p); };
    ext_->rename = [jobs](const remotepath::RPath& f, const remotepath::RPath& t) {
      return jobs->RenameRemoteBackup(concurrent::Background(), f, t);
    };
    ext_->job = [jobs](const std::string& id) { return jobs->QueryBackgroundJobStatus(id); };
    Make(false, [this](BackupConfig& c) {
      c.Remote = std::make_shared<backup::QftpRemote>(api_.files, uploader_, concurrent::RealClock());
      c.StartScan = backup::EngineScanStarter();
      c.rt.clock = &concurrent::RealClock();
    });
    m_->Observer()->OnUpdate([hints = hints_](backup::Backup& b, BackupUpdateHint h) {
      std::lock_guard lock(hints->mu);
      if (h == BackupUpdateHint::BackupQueueFinished) {
        ++hints->queuesEnded;
        if (const measure::Count failed = b.Counter().Errors(); failed.Files > 0)
          hints->errors.push_back(fmt::format("{}: a queue ended with {} failed uploads", b.Path().String(), failed.Files));
      } else if (h == BackupUpdateHint::BackupScanError) {
        hints->errors.push_back(b.Path().String() + ": the scan failed");
      }
      hints->cv.notify_all();
      return true;
    });
  }
  void TearDown() override {
    m_.reset();
    // Whatever holds the client holds its connections open, and the fake waits for them.
    ext_->remove = nullptr;
    ext_->rename = nullptr;
    ext_->job = nullptr;
    uploader_.reset();
    api_ = {};
    cloud_.reset();
    ManagerTest::TearDown();
  }
  // The live entry at path; a deleted one is none.
  std::optional<fakecloud::Entry> Remote(const std::string& path) {
    auto e = cloud_->files().Get("alice", path);
    if (e && e->DeletedMs) return std::nullopt;
    return e;
  }
  // Waits until the fake holds path with that content; fails at once when a folder reports an
  // error instead, and only after minutes of neither.
  ::testing::AssertionResult WaitRemote(const std::string& path, const std::string& content) {
    const auto limit = std::chrono::steady_clock::now() + 3min;
    std::unique_lock lock(hints_->mu);
    for (;;) {
      lock.unlock();
      if (auto e = Remote(path); e && e->Md5 == md5::Checksum(content)) return ::testing::AssertionSuccess();
      lock.lock();
      if (!hints_->errors.empty()) {
        auto failure = ::testing::AssertionFailure() << path << " not uploaded:";
        for (const std::string& e : hints_->errors) failure << "\n  " << e;
        return failure;
      }
      if (std::chrono::steady_clock::now() > limit) return ::testing::AssertionFailure() << path << " never uploaded";
      // A hint wakes the wait at once; the fake's tree tells of nothing, so it is asked again meanwhile.
      hints_->cv.wait_for(lock, 20ms);
    }
  }
  // Waits until more than n queues have ended.
  bool WaitQueuesEnded(size_t n) {
    std::unique_lock lock(hints_->mu);
    return hints_->cv.wait_for(lock, 3min, [&] { return hints_->queuesEnded > n; });
  }
  size_t QueuesEnded() {
    std::lock_guard lock(hints_->mu);
    return hints_->queuesEnded;
  }
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(base_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  // What the folders announced, shared with the observer's callback.
  struct Hints {
    std::mutex mu;
    std::condition_variable cv;
    size_t queuesEnded = 0;
    std::vector<std::string> errors;
  };

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  qftp::Clients api_;
  std::shared_ptr<qftp::Uploader> uploader_;
  const std::shared_ptr<Hints> hints_ = std::make_shared<Hints>();
};

TEST_F(CloudTest, AddedFolderIsUploadedAndItsRemovalDeletesTheRemoteCopyThroughAJob) {
  Write("home/docs/a.txt", "alpha");
  Write("home/docs/sub/b.txt", "beta");
  const LPath docs = Dir("home/docs");
  ASSERT_FALSE(Add(docs));
  // Both files are awaited, so the remote copy is complete before the removal starts and the later
  // check that the folder is gone has something to disprove.
  ASSERT_TRUE(WaitRemote("/backup/dev1/docs/sub/b.txt", "beta"));
  ASSERT_TRUE(WaitRemote("/backup/dev1/docs/a.txt", "alpha"));

  // With this script the job is still running at the first poll and done at the second, which is
  // why two polls with opposite expectations follow.
  cloud_->files().ScriptJobs({fakecloud::JobScript{1, false, false}});
  ASSERT_FALSE(m_->RemoveBackup(docs));
  m_->WaitTasks();
  auto r = StoredRoot(docs);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->BackgroundDeleteJobID.empty());
  // A real job identifier and not the marker for a request still to be made, so the server did
  // accept the removal.
  EXPECT_NE(r->BackgroundDeleteJobID, "PendingBackgroundJob");
  m_->PollBackgroundJobs();
  EXPECT_TRUE(StoredRoot(docs)) << "the job is still running";
  m_->PollBackgroundJobs();
  EXPECT_FALSE(StoredRoot(docs));
  EXPECT_FALSE(Remote("/backup/dev1/docs"));
  EXPECT_TRUE(fs::exists(base_ + "/home/docs/a.txt"));
}

TEST_F(CloudTest, RelocatedFolderKeepsItsUploadedCopyUnderTheNewName) {
  Write("a/Photos/p.jpg", "pixels");
  const LPath from = Dir("a/Photos");
  ASSERT_FALSE(Add(from));
  ASSERT_TRUE(WaitRemote("/backup/dev1/Photos/p.jpg", "pixels"));
  const size_t revisions = Remote("/backup/dev1/Photos/p.jpg")->Revisions.size();
  // The folder is moved on disk first, because a relocation is refused when its new path does not
  // exist.
  fs::rename(base_ + "/a/Photos", base_ + "/a/Pictures");
  const LPath to = localpath::NewFromAbsolute(base_ + "/a/Pictures");
  ASSERT_FALSE(m_->Relocate(from, to));
  m_->WaitTasks();
  ASSERT_TRUE(WaitRemote("/backup/dev1/Pictures/p.jpg", "pixels"));
  EXPECT_FALSE(Remote("/backup/dev1/Photos"));
  auto root = StoredRoot(to);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->IsRenaming());
  // Read before the scan is asked for, so the wait below needs a queue that ends after this point.
  const size_t ended = QueuesEnded();
  ASSERT_FALSE(m_->Scan({to}));
  ASSERT_TRUE(WaitQueuesEnded(ended));
  // An upload under the new name would have added a revision. An equal number shows that the
  // renamed copy and the moved records still match the local file.
  EXPECT_EQ(Remote("/backup/dev1/Pictures/p.jpg")->Revisions.size(), revisions) << "nothing is uploaded again";
}

}  // namespace manager_test
}  // namespace
}  // namespace qorsa::backupapp
