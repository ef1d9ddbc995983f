/*
 * Maps a path below the backed-up folder to its place in the remote mirror and fills an upload
 * request from a file record; the request builder does the mapping first, so a path outside the
 * folder gives an error and no request.
 */
#include "exe/qorsad/daemon/backup/root/root.h"

namespace qorsa::root {

Result<RPath> Root::RemotePath(const LPath& path) const {
  auto rel = path.RelativeTo(Local);
  if (!rel) return errors::Fail(rel.error());
  // The root itself is the remote folder as it is, without a trailing "/".
  if (rel->Split().empty()) return Remote;
  return Remote.JoinRel(*rel);
}

Result<std::unique_ptr<qftp::UploadFileRequest>> Root::CreateUploadRequest(const backupmodel::File& file,
                                                                         const LPath& path) const {
  auto remote = RemotePath(path);
  if (!remote) return errors::Fail(remote.error());
  auto req = std::make_unique<qftp::UploadFileRequest>();
  req->RemotePath = *remote;
  req->Size = file.Size;
  req->ModifiedAt = backupmodel::Millis(file.Modified);
  req->CreatedAt = backupmodel::Millis(file.Created);
  req->ConflictHandler = std::string(kConflictHandler);
  req->LocalPath = path;
  return req;
}

}  // namespace qorsa::root
