// Counting a local tree with the scanner's walk, and loading the stored roots.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "exe/qorsad/daemon/backup/db.h"
#include "exe/qorsad/daemon/backup/seams.h"
#include "exe/qorsad/daemon/backup/scanner.h"
#include "exe/qorsad/daemon/ignores/ignores.h"
#include "pkg/measure/measure.h"

namespace qorsa::backup {

// Receives running totals; false once it wants no more.
using CountReceiver = std::function<bool(const measure::Count&)>;

// The counting executor: adds each folder's entries and sizes and reports the totals.
class MockExecutor final : public Executor {
 public:
  explicit MockExecutor(CountReceiver cb) : callback_(std::move(cb)) {}
  void Add(backupmodel::Folder folder, folderdiff::FolderDiff diff, bool saved) override;
  void AddRemoteCount(const measure::Diff&) override {}
  void Cancel(const Error&) override {}
  void Close() override {}
  measure::Diff Count() override { return {}; }
  std::chrono::nanoseconds Duration() override { return {}; }
  root::Root Root() override { return {}; }
  backupmodel::ScanOperation ScanOperation() override { return backupmodel::ScanOperation::FullScan; }
  void WaitForStart() override {}

 private:
  CountReceiver callback_;
  measure::Count count_;
  bool cancelled_ = false;
};

// Ignores nothing.
class MockIgnorer final : public ignores::Ignorer {
 public:
  bool CheckIgnoreFile() override { return false; }
  std::pair<bool, std::string> Ignore(const LPath&, const LPath&, const fsenv::FileInfo&) override { return {false, ""}; }
};

struct CountTreeDeps {
  std::shared_ptr<DB> db;
  std::shared_ptr<RemoteTree> remote;
  runtime::Runtime rt;  // the listings through rt.env
  std::shared_ptr<config::SchedulerRuntimeSettings> settings;  // required
  bool isDesktop = false;
  concurrent::Clock* clock = nullptr;  // required
  std::shared_ptr<crash::CrashReporter> crash;  // required
};
// Counts files and bytes below path on the caller's task; takes no scan slot.
Error CountTree(const CountTreeDeps& d, const LPath& path, const CountReceiver& receiver);

// Clears the Remote flag of every stored root that has it.
Error ensureBackupRootRemoteStatus(DB& db);
// The stored roots, Remote flags cleared, sorted by Name in descending byte order. The backup
// object of each is made from its record by the caller.
Result<std::vector<backupmodel::Root>> GetBackupRootsFromDB(DB& db);

}  // namespace qorsa::backup
