/*
 * Answers local API requests about folders by turning the public path string into a local path,
 * handing the work to the tree counter or the file system helper, and copying the outcome into a
 * response message. A path that does not convert ends the call before either is used.
 */
#include "exe/qorsad/daemon/localcalls/localcalls.h"

#include "pkg/file/fsutil/fsutil.h"

namespace qorsa::localcalls {

Error LocalCalls::CountTree(const concurrent::Context& ctx, const api::CountTreeRequest& r,
                            const localapi::Sender<api::CountTreeResponse>& send) {
  auto path = localpath::NewFromPublicString(r.path());
  if (!path) return path.error();
  Error sendErr;
  Error err = counter_->CountTree(*path, [&](const measure::Count& c) {
    // Once a failure is recorded, a further callback answers false again without another send.
    if (sendErr) return false;
    if (Error done = ctx.Err()) {
      sendErr = done;
      return false;
    }
    api::CountTreeResponse m;
    m.mutable_found()->set_files(c.Files);
    m.mutable_found()->set_bytes(c.Bytes);
    sendErr = send(m);
    return !sendErr;
  });
  // The recorded send or context error wins, because a counter told to stop may itself return no
  // error.
  return sendErr ? sendErr : err;
}

Result<api::GetDefaultBackupFoldersResponse> LocalCalls::GetDefaultBackupFolders(
    const api::GetDefaultBackupFoldersRequest&) {
  // No folders are suggested.
  return api::GetDefaultBackupFoldersResponse();
}

Result<api::GetFreeSpaceForPathResponse> LocalCalls::GetFreeSpaceForPath(const api::GetFreeSpaceForPathRequest& r) {
  auto path = localpath::NewFromPublicString(r.path());
  if (!path) return errors::Fail(path.error());
  auto free = fsutil::GetFreeSpaceForPath(env_, *path);
  if (!free) return errors::Fail(free.error());
  api::GetFreeSpaceForPathResponse out;
  out.set_freespace(*free);
  return out;
}

}  // namespace qorsa::localcalls
