// Public links and the remote trash.
#include "pkg/rpc/qorsad/unary.h"

namespace qorsa::qorsadclient {

using internal::Call;
using internal::Mapped;

Error Cli::DisableSharePath(const std::string& path) {
  api::DisableSharePathRequest req;
  req.set_path(path);
  api::DisableSharePathResponse resp;
  return Call(*this, &api::Qorsa::Stub::DisableSharePath, req, &resp);
}

// The files are copied out of the response, so the caller's vector outlives it.
Result<std::vector<api::ListSharedResponse::File>> Cli::ListShared() {
  api::ListSharedResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListShared, api::ListSharedRequest(), &resp)) {
    return errors::Fail(err);
  }
  return std::vector<api::ListSharedResponse::File>(resp.files().begin(), resp.files().end());
}

// A failed call comes back as an error, never as false, so callers must test the Result before the
// bool inside it.
Result<bool> Cli::IsShared(const std::string& path) {
  api::IsSharedRequest req;
  req.set_path(path);
  api::IsSharedResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::IsShared, req, &resp)) return errors::Fail(err);
  return resp.shared();
}

Error Cli::RestoreTrash(const std::string& path) {
  api::RestoreTrashRequest req;
  req.set_path(path);
  api::RestoreTrashResponse resp;
  return Call(*this, &api::Qorsa::Stub::RestoreTrash, req, &resp);
}

Result<Cli::PurgeCounts> Cli::PurgeTrash(const std::string& path, const std::function<void(const std::string&)>& purged) {
  api::PurgeTrashRequest req;
  req.set_pathtopurge(path);
  PurgeCounts n;
  grpc::Status s = internal::ReadStream(*this, &api::Qorsa::Stub::PurgeTrash, req, [&](const api::PurgeTrashResponse& m) {
    // The trailing slash tells folders from files: "/a/b/" adds to Folders, "/a/b.txt" to Files.
    // An empty path counts as a file; it is tested first because back() on an empty string is
    // undefined.
    const std::string& p = m.pathpurged();
    (!p.empty() && p.back() == '/' ? n.Folders : n.Files)++;
    if (purged) purged(p);
  });
  // A stream that breaks midway loses its counts, though purged has already been told of the paths
  // that came before.
  if (!s.ok()) return errors::Fail(Mapped(s));
  return n;
}

}  // namespace qorsa::qorsadclient
