// What a scan needs of the backed-up folder it runs for. The run-time backup object implements
// it; tests give a small fake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/backup/counter.h"
#include "exe/qorsad/daemon/model/model.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/report/workingtree/workingtree.h"

namespace qorsa::backup {

// A file of a folder that is not backed up because another file of that folder has the same
// name apart from case, and the service keeps one item per name whatever its case.
struct CaseTwin {
  LPath Path;
  backupmodel::File File;
  std::string HeldBy;  // the name of the file that is backed up
};

// The error that a case twin's file shows.
Error CaseTwinError(const CaseTwin& twin);

class ScanBackup {
 public:
  virtual ~ScanBackup() = default;
  virtual LPath Path() = 0;
  virtual std::string Name() = 0;
  // The name of the bucket of its folder records.
  virtual std::string DatabaseID() = 0;
  // The remote folder of the backup, built from checked components only.
  virtual Result<remotepath::RPath> RemotePath() = 0;
  // A copy of the root record, and a change of it under the backup's lock.
  virtual backupmodel::Root GetRoot() = 0;
  virtual void UpdateRoot(const std::function<void(backupmodel::Root&)>& change) = 0;
  virtual rootCounter& Counter() = 0;
  // Null when the backup keeps no busy-path tree.
  virtual std::shared_ptr<workingtree::WorkingTree> WorkingTree() = 0;

  // Being deleted or relocated.
  virtual bool IsBusy() = 0;
  virtual bool IsPaused() = 0;

  virtual void ResetInvalids() = 0;
  // A folder that could not be read, or a root that could not be examined.
  virtual void IgnoredScanPath(const LPath& path, const Error& err) = 0;
  virtual void ReportRootEmpty() = 0;
  // A root the scan refused to act on for a reason of its own (its file system changed).
  virtual void ReportRootError(const Error& err) = 0;
  virtual void ClearRootError() = 0;
  virtual void ReportRootDeleted() = 0;
  virtual void ReportRootPermissionDenied(const Error& err) = 0;
  virtual void AddUploadError(const LPath& path, const backupmodel::File& file, const Error& err) = 0;
  virtual void ClearUploadError(const LPath& path) = 0;
  // Every record at or below the folder.
  virtual void ClearUploadErrors(const LPath& folder) = 0;
  // The case twins of one folder as its scan found them now: each is an error of its file, and
  // the records of earlier twins of the folder that are no longer among them go.
  virtual void ReportCaseTwins(const LPath& folder, std::vector<CaseTwin> twins) = 0;
};

}  // namespace qorsa::backup
