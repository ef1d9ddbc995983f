// The backup engine's two seams: the backups' folder tree in the cloud as a scan uses it
// (RemoteTree) and a scan's executor as the scanner hands it folders (Executor).
#pragma once


#include <chrono>
#include <functional>
#include <memory>

#include "exe/qorsad/daemon/backup/root/root.h"
#include "exe/qorsad/daemon/model/folderdiff/folderdiff.h"
#include "exe/qorsad/daemon/model/model.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/measure/measure.h"
#include "pkg/network/qftp/upload_request.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/pathitem/pathitem.pb.h"

namespace qorsa::backup {

using remotepath::RPath;

class RemoteTree {
 public:
  virtual ~RemoteTree() = default;
  // Files, bytes and folders below the path; folders not found count as empty.
  virtual Result<measure::Count> CountTree(const RPath& path) = 0;
  // Any error means the item is still there; a not-found answer comes back as such.
  virtual Error Delete(const concurrent::Context& ctx, const RPath& path) = 0;
  virtual Result<bool> FileExists(const RPath& path) = 0;
  // An existing folder is reused without error.
  virtual Error Mkdir(const RPath& path) = 0;
  // Fails, changing nothing, when something is in the way at target.
  virtual Error Move(const RPath& source, const RPath& target) = 0;
  // The folder's item with its direct children.
  virtual Result<pathitem::PathItem> SimpleFolderListing(const RPath& path) = 0;
  // Returns once the upload has succeeded or failed; writes the computed MD5 into the request.
  virtual Error Upload(qftp::UploadFileRequest& req) = 0;
  // Upload with no task waiting for it: done gets what Upload returns, on the task that ends the
  // upload, and must not block. req must stay alive until then.
  virtual void StartUpload(qftp::UploadFileRequest& req, std::function<void(const Error&)> done) { done(Upload(req)); }
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Blocks until the executor has taken the folder.
  virtual void Add(backupmodel::Folder folder, folderdiff::FolderDiff diff, bool saved) = 0;
  virtual void AddRemoteCount(const measure::Diff& d) = 0;
  virtual void Cancel(const Error& reason) = 0;
  // Everything has been added.
  virtual void Close() = 0;
  virtual measure::Diff Count() = 0;
  virtual std::chrono::nanoseconds Duration() = 0;
  virtual root::Root Root() = 0;
  virtual backupmodel::ScanOperation ScanOperation() = 0;
  virtual void WaitForStart() = 0;
};

}  // namespace qorsa::backup
