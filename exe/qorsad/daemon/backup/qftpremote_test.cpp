// One folder backed up through the real cloud client and uploader into the fake cloud.
#include "exe/qorsad/daemon/backup/qftpremote.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "exe/qorsad/daemon/backup/enginetest_test.h"
#include "exe/qorsad/daemon/backup/history/historyfakes_test.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/log/capturedlog.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/uploader.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa::backup::enginetest {
namespace {
namespace qftpremote_test {

class tokenAuth final : public qftp::Auth {
 public:
  Error Authorize(httputil::Request& req) override {
    req.Header.Set("Authorization", "Bearer tok-1");
    return {};
  }
  std::string Token() override { return "tok-1"; }
  std::string Username() override { return "alice"; }
};

// The small tree both tests back up, by path below the root; "empty" is a folder beside them.
const std::map<std::string, std::string> kTree = {
    {"top.txt", "top level"}, {"a/one.txt", std::string(100000, 'x')}, {"a/b/two.bin", "\x01\x02\x03"}};

// The real uploader on the cloud client, over env and clock.
std::shared_ptr<qftp::Uploader> CloudUploader(const qftp::Clients& api, fakecloud::FakeCloud& cloud,
                                              fsenv::Env& env, concurrent::Clock& clock, iostats::IOStats& stats) {
  qftp::UploaderDeps ud;
  ud.visible = throttler::NewThrottler(30);
  ud.upload = throttler::NewSimpleThrottler(4);
  ud.checksum = throttler::NewSimpleThrottler(4);
  ud.transport = api.connection->transport();
  ud.allocate = [up = api.uploads](const qftp::AllocateFileRequest& r) { return up->Allocate(r); };
  ud.reuploadBase = cloud.Endpoints().Reupload;
  ud.clock = &clock;
  ud.env = &env;
  ud.stats = &stats;
  return qftp::newUploader(ud);
}

// Every file of kTree is in the cloud with its checksum and size, and the record of its folder
// (stored: by the folder's path below the root, "" for the root) holds it as completed with
// that checksum; "empty" is a folder in the cloud.
void ExpectTheTreeBackedUp(fakecloud::FakeCloud& cloud,
                           const std::function<std::optional<backupmodel::Folder>(const std::string&)>& stored) {
  for (const auto& [rel, content] : kTree) {
    SCOPED_TRACE(rel);
    auto e = cloud.files().Get("alice", "/backup/dev1/docs/" + rel);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->Folder);
    EXPECT_EQ(e->Md5, md5::Checksum(content));
    EXPECT_EQ(e->Size, int64_t(content.size()));
    auto dir = stored(fs::path(rel).parent_path().string());
    ASSERT_TRUE(dir);
    auto* f = dir->Get(fs::path(rel).filename().string());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Checksum, md5::Checksum(content));
    EXPECT_EQ(f->State, "Completed");
  }
  auto empty = cloud.files().Get("alice", "/backup/dev1/docs/empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Folder);
}

TEST_F(Engine, AFolderIsBackedUpIntoTheCloudWithItsChecksums) {
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud));
  auto api = qftp::NewClients(std::make_shared<tokenAuth>(), cloud->Endpoints(), concurrent::RealClock());
  auto uploader = CloudUploader(api, *cloud, fsenv::Default(), concurrent::RealClock(), stats_);
  remote_.reset();
  auto remote = std::make_shared<QftpRemote>(api.files, uploader, concurrent::RealClock());

  for (const auto& [rel, content] : kTree) Write(rel, content);
  Mkdir("empty");

  ScanDeps d = Deps();
  d.remote = remote;
  auto req = CheckScan(d, backupmodel::ScanOperation::FullScan, {});
  ASSERT_TRUE(req);
  auto started = startScan(d, *req);
  ASSERT_TRUE(started);
  ends_.Recv();
  started->cancel();

  ExpectTheTreeBackedUp(*cloud, [this](const std::string& rel) { return Stored(rel); });
  EXPECT_TRUE(backup_->UploadErrors().empty());

  // A local delete reaches the cloud, and the listing and count see what is left.
  Remove("a/one.txt");
  auto req2 = CheckScan(d, backupmodel::ScanOperation::FullScan, {});
  ASSERT_TRUE(req2);
  auto again = startScan(d, *req2);
  ASSERT_TRUE(again);
  ends_.Recv();
  again->cancel();
  auto gone = cloud->files().Get("alice", "/backup/dev1/docs/a/one.txt");
  EXPECT_TRUE(!gone || gone->DeletedMs != 0);
  auto listing = remote->SimpleFolderListing(remotepath::NewFromModulePath(remotepath::Backup, "dev1", "docs", "a"));
  ASSERT_TRUE(listing) << listing.error().Message();
  std::set<std::string> names;
  for (const auto& ch : listing->children()) {
    if (ch.deleted_at_millis() == 0) names.insert(ch.name());
  }
  EXPECT_EQ(names, (std::set<std::string>{"b"}));
  auto count = remote->CountTree(remotepath::NewFromModulePath(remotepath::Backup, "dev1", "docs"));
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(count->Files, 2);
  // A tree that is not there counts nothing, and says so once.
  {
    log::CapturedLog captured;
    auto missing = remote->CountTree(remotepath::NewFromModulePath(remotepath::Backup, "dev1", "gone"));
    ASSERT_TRUE(missing) << missing.error().Message();
    EXPECT_EQ(missing->Files + missing->Bytes + missing->Folders, 0);
    EXPECT_EQ(captured.Count("warning: CountTree could not find pathItem for /backup/dev1/gone"), 1) << captured.lines();
  }
  uploader.reset();
  httputil::SetExtraRootsPem("");
}


// The backup store held in memory, as the store keeps it: one encoded record per folder path.
class MemoryDB final : public DB {
 public:
  Result<measure::Count> CountRoot(std::string_view id) override {
    measure::Count c;
    for (auto& f : Folders(id)) {
      for (const auto& e : f.Files) c.AddFile(e->Size);
    }
    return c;
  }
  Result<std::optional<backupmodel::Folder>> GetFolder(std::string_view id, const LPath& path) override {
    std::lock_guard lock(mu_);
    auto b = records_.find(std::string(id));
    if (b == records_.end()) return std::optional<backupmodel::Folder>();
    auto r = b->second.find(path.String());
    if (r == b->second.end()) return std::optional<backupmodel::Folder>();
    backupmodel::Folder f = backupmodel::NewFolder(path);
    if (Error e = f.Load(r->second)) return errors::Fail(e);
    return std::optional(std::move(f));
  }
  Result<database::HistoryMap> LoadBackupHistory() override {
    std::lock_guard lock(mu_);
    return history_;
  }
  Error MarkDirty(std::string_view, const LPath& path) override {
    return errors::Errorf("memory store keeps no dirty marks: {}", path.String());
  }
  Result<backupmodel::Count> RemoveFolder(std::string_view id, const LPath& path) override {
    backupmodel::Count count;
    std::lock_guard lock(mu_);
    auto& b = records_[std::string(id)];
    for (auto it = b.begin(); it != b.end();) {
      if (it->first != path.String() && !it->first.starts_with(path.String() + "/")) {
        ++it;
        continue;
      }
      backupmodel::Folder f = backupmodel::NewFolder(localpath::NewFromAbsolute(it->first));
      if (!f.Load(it->second)) {
        for (const auto& e : f.Files) {
          ++count.Files;
          count.Bytes += e->Size;
        }
      }
      it = b.erase(it);
    }
    return count;
  }
  Error SaveBackupHistory(const database::HistoryMap& history) override {
    std::lock_guard lock(mu_);
    history_ = history;
    return {};
  }
  Error SaveFolder(std::string_view id, const backupmodel::Folder& folder) override {
    std::lock_guard lock(mu_);
    records_[std::string(id)][folder.Path.String()] = folder.JSON();
    return {};
  }
  Error SaveRoot(const backupmodel::Root& root) override {
    std::lock_guard lock(mu_);
    roots_[root.DatabaseID()] = root;
    return {};
  }
  Result<std::vector<backupmodel::Root>> GetRoots() override {
    std::lock_guard lock(mu_);
    std::vector<backupmodel::Root> out;
    for (const auto& [id, r] : roots_) out.push_back(r);
    return out;
  }

  std::vector<backupmodel::Folder> Folders(std::string_view id) {
    std::lock_guard lock(mu_);
    std::vector<backupmodel::Folder> out;
    for (const auto& [path, bytes] : records_[std::string(id)]) {
      backupmodel::Folder f = backupmodel::NewFolder(localpath::NewFromAbsolute(path));
      if (!f.Load(bytes)) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> records_;  // root id -> path -> record
  std::map<std::string, backupmodel::Root> roots_;
  database::HistoryMap history_;
};

// Points HOME and TMPDIR at a fresh folder for the scope, and restores them after.
class WatchedHome {
 public:
  WatchedHome() {
    char tmpl[] = "/tmp/qorsa-watched-XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (const char* name : {"HOME", "TMPDIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::setenv(name, dir_.c_str(), 1);
    }
  }
  ~WatchedHome() {
    for (const auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }
  // Every entry below the folder, in the real file system.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec)) out.push_back(e.path().string());
    return out;
  }

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The engine's services over a tree, a data folder and a store all held in memory, on a clock
// that never moves by itself: the scan, the real uploader and the cloud client back the tree up
// into the in-process cloud, and the real file system sees nothing of it. (The overflow queue's
// key/value file opens itself outside the Env: with the data folder only in memory it cannot
// be made, and the queue keeps its overflow in memory.)
TEST(InMemoryBackup, ASmallTreeReachesTheCloudWithItsChecksumsAndNothingReachesTheDisk) {
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud));
  WatchedHome home;
  const LPath root = localpath::NewFromAbsolute(home.Dir() + "/docs");
  const LPath data = localpath::NewFromAbsolute(home.Dir() + "/.qorsa");

  memenv::MemEnv mem;
  concurrent::FakeClock clock;
  concurrent::ThreadExecutor executor;
  iostats::IOStats stats{clock};
  const runtime::Runtime rt{&mem, &clock, &executor};
  ASSERT_FALSE(fsenv::MakeDirAll(mem, root.Join("a").Join("b")));
  ASSERT_FALSE(fsenv::MakeDirAll(mem, root.Join("empty")));
  ASSERT_FALSE(fsenv::MakeDirAll(mem, data));
  for (const auto& [rel, content] : kTree) ASSERT_FALSE(fsenv::WriteFile(mem, root.Join(rel), content));

  auto api = qftp::NewClients(std::make_shared<tokenAuth>(), cloud->Endpoints(), clock);
  auto uploader = CloudUploader(api, *cloud, mem, clock, stats);
  auto store = std::make_shared<MemoryDB>();
  auto backup = std::make_shared<FakeBackup>(root);
  ASSERT_FALSE(store->SaveRoot(backup->GetRoot()));

  ScanDeps d;
  d.backup = backup;
  d.db = store;
  d.excluder = std::make_shared<NoIgnores>();
  d.remote = std::make_shared<QftpRemote>(api.files, uploader, clock);
  d.queueFactory = std::make_shared<QueueFactory>(data, nullptr, rt);
  d.rt = rt;
  d.stats = &stats;
  d.store = backuphistory::historytest::MemoryStore(clock);
  d.settings = std::make_shared<config::SchedulerRuntimeSettings>();
  d.crash = std::make_shared<RecordingReporter>();
  d.scanThrottler = ClaimedSlot();
  const auto ends = concurrent::Chan<std::shared_ptr<ScanBackup>>::Make(1);
  d.queueDone = SendsTo(ends);
  d.owner = std::make_shared<FakeOwner>([] { return kStateRunning; }, root, mem);
  d.isDesktop = true;
  auto req = CheckScan(d, backupmodel::ScanOperation::FullScan, {});
  ASSERT_TRUE(req) << req.error().Message();
  auto started = startScan(d, *req);
  ASSERT_TRUE(started);
  bool finished = false;
  concurrent::Select()
      .Recv(ends, [&](std::shared_ptr<ScanBackup>) { finished = true; })
      .Recv(concurrent::RealClock().After(std::chrono::seconds(60)))
      .Wait();
  started->cancel();
  ASSERT_TRUE(finished) << "the scan's queue did not finish";

  ExpectTheTreeBackedUp(*cloud, [&](const std::string& rel) -> std::optional<backupmodel::Folder> {
    auto f = store->GetFolder(backup->DatabaseID(), rel.empty() ? root : root.Join(rel));
    return f ? *f : std::nullopt;
  });
  EXPECT_TRUE(backup->UploadErrors().empty());
  EXPECT_EQ(backup->Counter().Files().Files, 3);
  EXPECT_EQ(home.Entries(), std::vector<std::string>{});

  uploader.reset();
  executor.Stop();
  httputil::SetExtraRootsPem("");
}

}  // namespace qftpremote_test
}  // namespace
}  // namespace qorsa::backup::enginetest
