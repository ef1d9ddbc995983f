// What the performer needs of the world beyond the local disk: the account's sync area, the
// change log, and the records of the last sync.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/network/download/download.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/network/qftp/upload_request.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "sync/model/action.h"
#include "sync/model/folder.h"

namespace qorsa::perform {

// One stored revision of a remote file.
struct Revision {
  std::string Id;
  std::string Checksum;
  std::int64_t Size = 0;
  std::int64_t CreatedAt = 0, ModifiedAt = 0;  // ms since the epoch
};

// The account's files, as the performer reaches them.
class RemoteAPI {
 public:
  virtual ~RemoteAPI() = default;
  // The item at the path; with children, every page of them.
  virtual Result<qftp::PathItem> GetPath(const remotepath::RPath& path, const std::string& sort, std::int64_t limit,
                                         bool includeChildren, bool includeDeleted, const std::string& cursor,
                                         bool includeThumb) = 0;
  // Returns once the destination holds the content, or with the error.
  virtual Error Download(const download::DownloadRequest& req) = 0;
  // Writes the checksum it used into the request.
  virtual Error Upload(qftp::UploadFileRequest& req) = 0;
  // Upload with no task waiting for it: done gets what Upload returns, on the task that ends the
  // upload, and must not block. req must stay alive until then.
  virtual void StartUpload(qftp::UploadFileRequest& req, std::function<void(const Error&)> done) { done(Upload(req)); }
  virtual Error CreateFolder(const remotepath::RPath& path, const std::string& conflict) = 0;
  virtual Error Rename(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) = 0;
  virtual Error Delete(const concurrent::Context& ctx, const remotepath::RPath& path) = 0;
  // The stored revisions of a file in the service's order, the current one last.
  virtual Result<std::vector<Revision>> ListRevisions(const remotepath::RPath& path) = 0;
  // Brings a trashed item back to its path, a folder with what was trashed with it.
  virtual Error Restore(const remotepath::RPath& path) = 0;
  virtual std::string Username() = 0;
};

// Told of every action the performer completed.
class ActionTracer {
 public:
  virtual ~ActionTracer() = default;
  virtual void Trace(const model::Action& action) = 0;
};

// The last-synced record of a folder; a null record when the last sync does not know it.
using SyncedFolderFunc = std::function<Result<model::FolderRef>(const relativepath::Path& path)>;

}  // namespace qorsa::perform
