#include "exe/qorsad/daemon/backup/treecount.h"

#include <algorithm>

#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"

namespace qorsa::backup {

namespace {

// The folder being counted, stored nowhere; errors of the walk are only logged.
class countBackup final : public ScanBackup {
 public:
  explicit countBackup(LPath path) : path_(path), counter_(path) {
    root_.Path = path;
    root_.Name = path.Base();
  }
  LPath Path() override { return path_; }
  std::string Name() override { return root_.Name; }
  std::string DatabaseID() override { return path_.String(); }
  Result<remotepath::RPath> RemotePath() override { return errors::Fail(errors::New("a count has no remote folder")); }
  backupmodel::Root GetRoot() override { return root_; }
  // The change lands on the in-memory record, so what the scan writes to its root is gone when the
  // count ends.
  void UpdateRoot(const std::function<void(backupmodel::Root&)>& change) override { change(root_); }
  rootCounter& Counter() override { return counter_; }
  std::shared_ptr<workingtree::WorkingTree> WorkingTree() override { return nullptr; }
  bool IsBusy() override { return false; }
  bool IsPaused() override { return false; }
  void ResetInvalids() override {}
  void IgnoredScanPath(const LPath&, const Error&) override {}
  void ReportRootEmpty() override {}
  void ReportRootError(const Error&) override {}
  void ClearRootError() override {}
  void ReportRootDeleted() override {}
  void ReportRootPermissionDenied(const Error&) override {}
  void AddUploadError(const LPath&, const backupmodel::File&, const Error&) override {}
  void ClearUploadError(const LPath&) override {}
  void ClearUploadErrors(const LPath&) override {}
  void ReportCaseTwins(const LPath&, std::vector<CaseTwin>) override {}

 private:
  LPath path_;
  backupmodel::Root root_;
  rootCounter counter_;
};

// A count has no scheduler: nothing stops it but its receiver, and it pushes no hints.
class countOwner final : public ScanOwner {
 public:
  countOwner(LPath root, fsenv::Env& env) : root_(std::move(root)), env_(env) {}
  int32_t State() override { return kStateRunning; }
  void Hint(int) override {}
  bool RootExists() override { return fsutil::PathExists(root_, env_); }

 private:
  LPath root_;
  fsenv::Env& env_;
};

}  // namespace

void MockExecutor::Add(backupmodel::Folder folder, folderdiff::FolderDiff, bool) {
  // Once the receiver has answered false, later folders are dropped here. Add returns nothing, so
  // the walk is not told.
  if (cancelled_) return;
  count_.Add(folder.Count());
  // The total is cumulative: folders of 2 and then 5 files report 2 and then 7. With an empty
  // receiver the count runs on unreported.
  if (callback_ && !callback_(count_)) cancelled_ = true;
}

Error CountTree(const CountTreeDeps& d, const LPath& path, const CountReceiver& receiver) {
  log::Printf("Started CountTree {}", path);
  concurrent::Clock& clock = *d.clock;
  auto started = clock.Now();
  ScannerDeps sd;
  sd.backup = std::make_shared<countBackup>(path);
  sd.queue = std::make_shared<MockExecutor>(receiver);
  sd.remote = d.remote;
  sd.db = d.db;
  sd.owner = std::make_shared<countOwner>(path, *d.rt.env);
  sd.excluder = std::make_shared<MockIgnorer>();
  sd.settings = d.settings;
  sd.rt = d.rt;
  sd.isDesktop = d.isDesktop;
  sd.clock = &clock;
  sd.crash = d.crash;
  Scanner scanner(std::move(sd));
  Error err = scanner.scanLoop(backupmodel::ScanOperation::Count, {path});
  log::Printf("Completed CountTree in {} err: {}", datetime::DurationString(clock.Since(started)),
              err ? err.Message() : std::string("<nil>"));
  return err;
}

Error ensureBackupRootRemoteStatus(DB& db) {
  auto roots = db.GetRoots();
  if (!roots) return roots.error();
  for (auto& r : *roots) {
    if (!r.Remote) continue;
    r.Remote = false;
    // A failed save is logged and the loop goes on to the next root; the one error returned is a
    // failure to read the roots.
    if (Error e = db.SaveRoot(r)) {
      log::Printf("Unable to save updated root ({} ) after IsRemote.changed ({})", r.Path, r.Remote);
    } else {
      log::Printf("Root ({}) updated IsRemote => {}", r.Path, r.Remote);
    }
  }
  return {};
}

Result<std::vector<backupmodel::Root>> GetBackupRootsFromDB(DB& db) {
  (void)ensureBackupRootRemoteStatus(db);  // the roots are read again below either way
  auto roots = db.GetRoots();
  if (!roots) return errors::Fail(roots.error());
  // The greater-than comparison puts Pictures before Music before Documents. Roots with equal
  // names come in no fixed order.
  std::sort(roots->begin(), roots->end(), [](const backupmodel::Root& a, const backupmodel::Root& b) { return a.Name > b.Name; });
  return std::move(*roots);
}

}  // namespace qorsa::backup
