// Fixtures of the engine tests: an in-process cloud, a backed-up folder, a temporary tree and a
// database, and a way to run one scan to its end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/backup/scan.h"
#include "exe/qorsad/daemon/backup/treecount.h"
#include "pkg/concurrent/executors.h"
#include "pkg/concurrent/go.h"
#include "pkg/concurrent/signal/signal.h"
#include "pkg/concurrent/throttler/throttler.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/runtime/runtime.h"
#include "pkg/network/aborterror/aborterror.h"

namespace qorsa::backup::enginetest {

namespace fs = std::filesystem;

// The remote side of a backup: files and folders by path text, every call counted.
class FakeRemote final : public RemoteTree {
 public:
  struct Item {
    bool folder = false;
    int64_t size = 0;
    std::string checksum;
  };
  // Decides the outcome of one upload attempt; none lets it succeed.
  std::function<Error(qftp::UploadFileRequest&)> uploadFault;
  // Runs inside Delete with mu_ held, so it must not call back into this object; uploadFault runs
  // without the lock and may. Neither hook is guarded by mu_, so set them before a scan starts.
  std::function<Error(const RPath&)> deleteFault;

  // Counts what lies strictly below path, not path itself. The "/" added to the prefix keeps
  // siblings out: for "x/a" the item "x/a/f" counts and "x/ab" does not.
  Result<measure::Count> CountTree(const RPath& path) override {
    std::lock_guard lock(mu_);
    ++calls_;
    measure::Count c;
    for (const auto& [p, it] : items_) {
      if (p.rfind(path.Path() + "/", 0) != 0) continue;
      if (it.folder) {
        ++c.Folders;
      } else {
        c.AddFile(it.size);
      }
    }
    return c;
  }
  // As the uploader does, a started upload goes on without the starting task.
  void StartUpload(qftp::UploadFileRequest& req, std::function<void(const Error&)> done) override {
    // The request is captured by reference, so the caller keeps it alive until done has run. When
    // Go returns false, done runs right here on the caller's thread with ErrAborted.
    if (!uploaders_.Go([this, &req, done] { done(Upload(req)); })) done(aborterror::ErrAborted());
  }
  // The path is recorded before deleteFault is asked, so Deletes() lists failed attempts too; a
  // fault leaves the items untouched. Deleting a path that is not there succeeds.
  Error Delete(const concurrent::Context&, const RPath& path) override {
    std::lock_guard lock(mu_);
    ++calls_;
    deletes_.push_back(path.Path());
    if (deleteFault) {
      if (Error e = deleteFault(path)) return e;
    }
    const std::string p = path.Path();
    for (auto it = items_.begin(); it != items_.end();) {
      // Takes the entry itself and everything below it; erase returns the next iterator, so the
      // loop must not also advance.
      if (it->first == p || it->first.rfind(p + "/", 0) == 0) {
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
    return {};
  }
  Result<bool> FileExists(const RPath& path) override {
    std::lock_guard lock(mu_);
    ++calls_;
    return items_.contains(path.Path());
  }
  Error Mkdir(const RPath& path) override {
    std::lock_guard lock(mu_);
    ++calls_;
    mkdirs_.push_back(path.Path());
    items_[path.Path()] = Item{true, 0, ""};
    return {};
  }
  // An existing target entry is replaced; a missing source is an error and changes nothing but the
  // call count.
  Error Move(const RPath& source, const RPath& target) override {
    std::lock_guard lock(mu_);
    ++calls_;
    auto it = items_.find(source.Path());
    if (it == items_.end()) return errors::New("not found");
    items_[target.Path()] = it->second;
    items_.erase(it);
    return {};
  }
  Result<pathitem::PathItem> SimpleFolderListing(const RPath&) override {
    std::lock_guard lock(mu_);
    ++calls_;
    return errors::Fail(errors::New("listing not used by these tests"));
  }
  // Works in two locked steps with uploadFault between them, so a hook may block or query this
  // fake while other uploads go on. Attempts count at the start, uploads_ on success: a file that
  // fails twice and then succeeds gives 3 attempts and one upload.
  Error Upload(qftp::UploadFileRequest& req) override {
    {
      std::lock_guard lock(mu_);
      ++calls_;
      ++attempts_[req.LocalPath.String()];
    }
    if (uploadFault) {
      if (Error e = uploadFault(req)) return e;
    }
    std::lock_guard lock(mu_);
    // The checksum goes back to the caller in the request. It comes from the file name, not the
    // content: "/t/a.txt" gives "md5:a.txt", and rewriting the file does not change it.
    req.Checksum = "md5:" + req.LocalPath.Base();
    items_[req.RemotePath.Path()] = Item{false, req.Size, req.Checksum};
    uploads_.push_back(req.RemotePath.Path());
    return {};
  }

  int64_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Clears the counters and records but keeps items_, so the next scan meets the same remote
  // content and its calls are counted from zero.
  void ResetCalls() {
    std::lock_guard lock(mu_);
    calls_ = 0;
    deletes_.clear();
    uploads_.clear();
    mkdirs_.clear();
    attempts_.clear();
  }
  std::vector<std::string> Deletes() {
    std::lock_guard lock(mu_);
    return deletes_;
  }
  std::vector<std::string> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  std::vector<std::string> Mkdirs() {
    std::lock_guard lock(mu_);
    return mkdirs_;
  }
  // Keyed by the local path, whereas Uploads() lists remote ones. A file that was never tried
  // gives 0.
  int Attempts(const std::string& local) {
    std::lock_guard lock(mu_);
    return attempts_[local];
  }
  std::map<std::string, Item> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  // Guards the counters, records and items below, which upload tasks and the test thread both
  // reach.
  std::mutex mu_;
  int64_t calls_ = 0;
  std::map<std::string, Item> items_;
  std::vector<std::string> deletes_, uploads_, mkdirs_;
  std::map<std::string, int> attempts_;
  // Last: the started uploads end before what they use goes.
  concurrent::TaskGroup uploaders_;
};

// The folder's scheduler as the tests' scans see it: the state the test gives, and the root as
// the given file system has it. The scheduler's tests follow the hints.
class FakeOwner final : public ScanOwner {
 public:
  FakeOwner(std::function<int32_t()> state, LPath root, fsenv::Env& env)
      : state_(std::move(state)), root_(std::move(root)), env_(env) {}
  int32_t State() override { return state_(); }
  void Hint(int) override {}
  bool RootExists() override { return fsutil::PathExists(root_, env_); }

 private:
  std::function<int32_t()> state_;
  LPath root_;
  fsenv::Env& env_;
};

// A backed-up folder that records what the scan reports about it.
class FakeBackup final : public ScanBackup {
 public:
  explicit FakeBackup(const LPath& path) : counter_(path) {
    root_.Path = path;
    root_.Name = "docs";
    root_.Device = "dev1";
    root_.DeviceID = "dev1";
  }
  LPath Path() override { return root_.Path; }
  std::string Name() override { return root_.Name; }
  std::string DatabaseID() override { return root_.DatabaseID(); }
  Result<remotepath::RPath> RemotePath() override {
    return remotepath::NewFromModulePath(remotepath::Backup, "dev1", root_.Name);
  }
  backupmodel::Root GetRoot() override {
    std::lock_guard lock(mu_);
    return root_;
  }
  // change runs with mu_ held, so it must not call GetRoot or another locking method of this
  // object.
  void UpdateRoot(const std::function<void(backupmodel::Root&)>& change) override {
    std::lock_guard lock(mu_);
    change(root_);
  }
  rootCounter& Counter() override { return counter_; }
  std::shared_ptr<workingtree::WorkingTree> WorkingTree() override { return nullptr; }
  bool IsBusy() override { return busy; }
  bool IsPaused() override { return paused; }
  void ResetInvalids() override {}
  void IgnoredScanPath(const LPath& path, const Error&) override {
    std::lock_guard lock(mu_);
    ignoredPaths.insert(path.String());
  }
  void ReportRootEmpty() override { ++rootEmpty; }
  void ReportRootError(const Error& err) override {
    std::lock_guard lock(mu_);
    rootErrors.push_back(err.Message());
  }
  void ClearRootError() override {}
  void ReportRootDeleted() override { ++rootDeleted; }
  void ReportRootPermissionDenied(const Error&) override {}
  // One error is held per path: a later one for the same path replaces the earlier.
  void AddUploadError(const LPath& path, const backupmodel::File&, const Error& err) override {
    std::lock_guard lock(mu_);
    uploadErrors[path.String()] = backupFileError(path, err);
  }
  void ClearUploadError(const LPath& path) override {
    std::lock_guard lock(mu_);
    uploadErrors.erase(path.String());
  }
  // Does nothing, so recorded errors stay until ClearUploadError or a new twin report for the
  // folder removes them.
  void ClearUploadErrors(const LPath&) override {}
  // Each report replaces the folder's previous one. If the first names "A.txt" and the second is
  // empty, the error for "A.txt" goes away; twins of other folders stay.
  void ReportCaseTwins(const LPath& folder, std::vector<CaseTwin> twins) override {
    std::lock_guard lock(mu_);
    auto& held = caseTwins[folder.String()];
    // Erases by path, so an upload error that had replaced the twin error goes with it.
    for (const auto& p : held) uploadErrors.erase(p);
    held.clear();
    for (const auto& t : twins) {
      held.push_back(t.Path.String());
      uploadErrors[t.Path.String()] = backupFileError(t.Path, CaseTwinError(t));
    }
  }

  std::map<std::string, qerror::BackupError> UploadErrors() {
    std::lock_guard lock(mu_);
    return uploadErrors;
  }
  std::set<std::string> IgnoredPaths() {
    std::lock_guard lock(mu_);
    return ignoredPaths;
  }

  // Atomic, so a test may flip them while scan threads are asking.
  std::atomic<bool> busy{false}, paused{false};
  std::atomic<int> rootEmpty{0}, rootDeleted{0};
  std::vector<std::string> rootErrors;

 private:
  std::mutex mu_;
  backupmodel::Root root_;
  rootCounter counter_;
  std::map<std::string, qerror::BackupError> uploadErrors;
  std::map<std::string, std::vector<std::string>> caseTwins;  // folder -> twin paths
  std::set<std::string> ignoredPaths;
};

// Ignores nothing.
class NoIgnores final : public ignores::Ignorer {
 public:
  bool CheckIgnoreFile() override { return false; }
  std::pair<bool, std::string> Ignore(const LPath&, const LPath&, const fsenv::FileInfo&) override {
    return {false, ""};
  }
};

// The real disk, except that the listing of the named folders, or the Info of the named
// entries, fails with an errno; and a test may put a hook of its own before every listing.
class ListingFaults final : public fsenv::WrapEnv {
 public:
  ListingFaults() : WrapEnv(fsenv::Default()) {}
  // An entry here still appears in its folder's listing with its name and type; asking for its
  // Info is what fails. The key must equal the full path's text exactly.
  std::map<std::string, int> info;     // full path -> errno
  std::map<std::string, int> listing;  // full path -> errno
  // Called instead of the listing below; inner lists as this Env would without the hook.
  std::function<Result<std::unique_ptr<DirListing>>(const LPath& dir, fsenv::Env& inner)> hook;

  void Clear() {
    info.clear();
    listing.clear();
    hook = nullptr;
  }
  // The hook gets faultsOnly_ rather than this object: if it lists through inner, it reaches the
  // disk and the configured faults without calling itself again.
  Result<std::unique_ptr<DirListing>> List(const LPath& dir) override {
    if (hook) return hook(dir, faultsOnly_);
    return faultsOnly_.List(dir);
  }

 private:
  // Passes a real listing through and replaces the Info of chosen entries. It holds a bare pointer
  // to the ListingFaults, which must outlive it.
  class faulty final : public DirListing {
   public:
    faulty(std::unique_ptr<DirListing> in, LPath dir, ListingFaults* f) : in_(std::move(in)), dir_(dir), f_(f) {}
    size_t Size() const override { return in_->Size(); }
    const std::string& Name(size_t i) const override { return in_->Name(i); }
    mode_t Type(size_t i) const override { return in_->Type(i); }
    Result<fsenv::FileInfo> Info(size_t i) override {
      LPath p = dir_.Join(in_->Name(i));
      // Looked up at the time of the call, so a fault added after the folder was listed still
      // takes effect.
      if (auto it = f_->info.find(p.String()); it != f_->info.end()) {
        return errors::Fail(errors::PathError("lstat", p.String(), it->second));
      }
      return in_->Info(i);
    }

   private:
    std::unique_ptr<DirListing> in_;
    LPath dir_;
    ListingFaults* f_;
  };

  class FaultsOnly final : public fsenv::WrapEnv {
   public:
    explicit FaultsOnly(ListingFaults* f) : WrapEnv(fsenv::Default()), f_(f) {}
    Result<std::unique_ptr<DirListing>> List(const LPath& dir) override {
      // Checked before the disk is touched, so the folder fails with the chosen errno whether or
      // not it exists.
      if (auto it = f_->listing.find(dir.String()); it != f_->listing.end()) {
        return errors::Fail(errors::PathError("open", dir.String(), it->second));
      }
      auto l = base().List(dir);
      if (!l) return l;
      return std::unique_ptr<DirListing>(new faulty(std::move(*l), dir, f_));
    }

   private:
    ListingFaults* f_;
  };
  // The constructor merely stores the pointer, so it does no harm that the outer object is still
  // being built.
  FaultsOnly faultsOnly_{this};
};

// Keeps what reaches it.
struct RecordingReporter final : crash::CrashReporter {
  struct Report {
    std::string failure, tag, value;
  };
  void Breadcrumb(std::string_view, std::string_view, std::string_view) override {}
  void Capture(std::string_view failure, std::string_view) override {
    std::lock_guard lock(mu);
    reports.push_back({std::string(failure), "", ""});
  }
  void CaptureTagged(std::string_view key, std::string_view value, std::string_view failure,
                     std::string_view) override {
    std::lock_guard lock(mu);
    reports.push_back({std::string(failure), std::string(key), std::string(value)});
  }
  bool Flush(std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu);
    flushes.push_back(limit);
    return true;
  }
  std::mutex mu;
  std::vector<Report> reports;
  std::vector<std::chrono::milliseconds> flushes;
};

// The one scan slot, claimed as a folder's scheduler claims it before a scan.
inline std::shared_ptr<throttler::Throttler> ClaimedSlot() {
  auto slot = throttler::NewThrottler(1);
  EXPECT_TRUE(slot->TryClaim(signal::NewSignal(), false));
  return slot;
}

// A queue's end as a test waits for it.
inline QueueDone SendsTo(const concurrent::Chan<std::shared_ptr<ScanBackup>>& ends) {
  // The callback keeps its own copy of the channel, so it does not depend on the reference passed
  // in.
  return [ends](std::shared_ptr<ScanBackup> b) { ends.Send(std::move(b)); };
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorsa-backup-XXXXXX";
    base_ = mkdtemp(tmpl);
    fs::create_directories(base_ + "/tree");
    fs::create_directories(base_ + "/data");
    root_ = localpath::NewFromAbsolute(base_ + "/tree");
    datadir_ = localpath::NewFromAbsolute(base_ + "/data");
    auto db = database::Database::Open(fsenv::Default(), datadir_.Join("db"), database::Options{std::chrono::seconds(5), true});
    ASSERT_TRUE(db) << db.error().Message();
    rawdb_ = *db;
    db_ = FromDatabase(rawdb_);
    backup_ = std::make_shared<FakeBackup>(root_);
    ASSERT_FALSE(rawdb_->AddRoot(backup_->GetRoot()).second);
    remote_ = std::make_shared<FakeRemote>();
    // A fresh executor each time: a test may tear down and set up again.
    executor_ = std::make_unique<concurrent::ThreadExecutor>();
    rt_ = runtime::Runtime{&fsenv::Default(), &concurrent::RealClock(), executor_.get()};
    factory_ = std::make_shared<QueueFactory>(datadir_, nullptr, rt_);
    history_ = backuphistory::StoryStore::Setup(backuphistory::FromBackupDatabase(rawdb_), concurrent::RealClock()).first;
  }
  void TearDown() override {
    if (executor_) executor_->Stop();
    if (rawdb_) (void)rawdb_->Close();
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  LPath Path(const std::string& rel) const { return root_.Join(rel); }
  // Creates missing parents and replaces an existing file's content. rel must not start with "/":
  // joining an absolute path would drop the root and write outside the tree. The temporary stream
  // closes at the end of its statement, so the content is written out on return.
  void Write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_.String()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  void Mkdir(const std::string& rel) { fs::create_directories(fs::path(root_.String()) / rel); }
  void Remove(const std::string& rel) { fs::remove_all(fs::path(root_.String()) / rel); }

  ScanDeps Deps() {
    ScanDeps d;
    d.backup = backup_;
    d.db = db_;
    d.excluder = std::make_shared<NoIgnores>();
    d.remote = remote_;
    d.queueFactory = factory_;
    d.rt = rt_;
    d.rt.env = &faults_;
    d.stats = &stats_;
    d.store = history_;
    d.settings = std::make_shared<config::SchedulerRuntimeSettings>();
    d.crash = crash_;
    d.scanThrottler = ClaimedSlot();
    d.queueDone = SendsTo(ends_);
    d.owner = Owner(faults_);
    d.isDesktop = desktop_;
    return d;
  }

  // The scheduler's state as the test sets it, the root as env has it.
  std::shared_ptr<FakeOwner> Owner(fsenv::Env& env) {
    return std::make_shared<FakeOwner>([this] { return state_.load(); }, root_, env);
  }

  // Runs one scan to the end of its queue; false when it did not start.
  bool RunScan(backupmodel::ScanOperation op = backupmodel::ScanOperation::FullScan, std::vector<LPath> paths = {}) {
    // A request refused by CheckScan leaves its message in lastError_; a failure of startScan
    // returns false without setting it. lastError_ is not cleared by a later successful run.
    ScanDeps d = Deps();
    auto req = CheckScan(d, op, std::move(paths));
    if (!req) {
      lastError_ = req.error().Message();
      return false;
    }
    auto started = startScan(d, *req);
    if (!started) return false;
    lastQueue_ = started->queue;
    // Blocks until the queue reports its end and takes exactly one report. A test that starts a
    // scan by itself must receive that end too, or the next RunScan would return on the old one.
    ends_.Recv();
    started->cancel();
    return true;
  }

  // An empty rel means the root. A database error fails the test; a folder that is simply not
  // stored gives nullopt without a failure.
  std::optional<backupmodel::Folder> Stored(const std::string& rel) {
    auto f = rawdb_->GetFolder(backup_->DatabaseID(), rel.empty() ? root_ : Path(rel));
    EXPECT_TRUE(f);
    return f ? *f : std::nullopt;
  }

  std::unique_ptr<concurrent::ThreadExecutor> executor_;
  // The ends of the scans' queues, in the order they came.
  const concurrent::Chan<std::shared_ptr<ScanBackup>> ends_ = concurrent::Chan<std::shared_ptr<ScanBackup>>::Make(16);
  runtime::Runtime rt_;
  iostats::IOStats stats_{concurrent::RealClock()};
  std::string base_;
  LPath root_, datadir_;
  std::shared_ptr<database::Database> rawdb_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<FakeBackup> backup_;
  std::shared_ptr<FakeRemote> remote_;
  std::shared_ptr<QueueFactory> factory_;
  std::shared_ptr<backuphistory::StoryStore> history_;
  std::shared_ptr<RecordingReporter> crash_ = std::make_shared<RecordingReporter>();
  ListingFaults faults_;
  std::atomic<int32_t> state_{kStateRunning};
  bool desktop_ = true;
  std::string lastError_;
  std::shared_ptr<Queue> lastQueue_;
};

}  // namespace qorsa::backup::enginetest
