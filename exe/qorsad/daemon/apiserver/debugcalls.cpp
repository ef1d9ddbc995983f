// The support and test calls: each goes to the debug face of the backends; the remote path
// operations only in the builds that offer them.
#include "exe/qorsad/daemon/apiserver/adapter.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/system/heapprofile/heapprofile.h"

namespace qorsa::apiserver {

namespace {

using localapi::DebugApi;

// The whole channel name must match, letter case included: "internal" passes, while "Internal" or
// an empty channel does not. The options are read on each call, so the answer is not cached here.
bool PathOperations(const Options& o) { return o.releaseChannel == "internal" || o.releaseChannel == "developer"; }

// The name is copied into a std::string because a string literal cannot be joined to a string_view
// with +. For DeletePath the text becomes "unknown method: DeletePath".
grpc::Status UnknownMethod(std::string_view name) {
  return Answer(errors::New("unknown method: " + std::string(name)));
}

}  // namespace

// The channel gate runs before the debug face is used at all, so on other channels the client gets
// the unknown-method answer whether or not a backend is set, and no request for a deletion gets
// through. The move and copy handlers keep the same order.
grpc::Status Adapter::HandleDeletePath(grpc::ServerContext*, const api::DeletePathRequest* request,
                                       api::DeletePathResponse* response) {
  if (!PathOperations(options())) return UnknownMethod("DeletePath");
  return Call("DeletePath", backends().debug, &DebugApi::DeletePath, request, response);
}

grpc::Status Adapter::HandleMovePath(grpc::ServerContext*, const api::MovePathRequest* request,
                                     api::MovePathResponse* response) {
  if (!PathOperations(options())) return UnknownMethod("MovePath");
  return Call("MovePath", backends().debug, &DebugApi::MovePath, request, response);
}

grpc::Status Adapter::HandleCopyPath(grpc::ServerContext*, const api::CopyPathRequest* request,
                                     api::CopyPathResponse* response) {
  if (!PathOperations(options())) return UnknownMethod("CopyPath");
  return Call("CopyPath", backends().debug, &DebugApi::CopyPath, request, response);
}

grpc::Status Adapter::HandleWorkWatcherDebugDump(grpc::ServerContext*, const api::WorkWatcherDebugDumpRequest* request,
                                                 api::WorkWatcherDebugDumpResponse* response) {
  return Call("WorkWatcherDebugDump", backends().debug, &DebugApi::WorkWatcherDebugDump, request, response);
}

grpc::Status Adapter::HandleDebug(grpc::ServerContext*, const api::DebugRequest* request, api::DebugResponse* response) {
  return Call("Debug", backends().debug, &DebugApi::Debug, request, response);
}

// This handler passes its server context along, where the other handlers here leave theirs unnamed
// and unused. An operation that has to follow the life of the client's call needs this route.
grpc::Status Adapter::HandleStartNetworkDebug(grpc::ServerContext* context, const api::NetworkDebugRequest* request,
                                              api::NetworkDebugResponse* response) {
  return CallWithContext(*this, "StartNetworkDebug", context, backends().debug, &DebugApi::StartNetworkDebug, request,
                         response);
}

// Only an absolute path is taken: a relative one would land wherever the daemon happens to run.
// Missing folders are made private to the user.
grpc::Status Adapter::HandleMemoryDump(grpc::ServerContext*, const api::MemoryDumpRequest* request,
                                       api::MemoryDumpResponse* response) {
  const std::string& text = request->path();
  if (text.empty()) return Answer(errors::New("path is required"));
  // The empty check above must stay first, since front() on an empty string is undefined.
  if (text.front() != '/') return Answer(errors::Errorf("the memory dump path must be absolute: {}", text));
  // Tested after the path text, so a missing or relative path gets its own message even when no
  // environment is set. The dereference below relies on this check.
  if (options().env == nullptr) return NotImplemented("MemoryDump");
  fsenv::Env& env = *options().env;
  auto path = localpath::NewFromPublicString(text);
  if (!path) return Answer(path.error());
  // For "/tmp/a/heap" only "/tmp/a" is looked at. A parent that exists is left as it is, and a
  // path for which Dir() yields nothing skips the step.
  if (auto parent = path->Dir(); parent && !fsutil::PathExists(*parent, env)) {
    if (Error err = fsutil::EnsureExists(*parent, env)) return Answer(err);
  }
  auto file = env.Create(*path, {.perm = 0666});
  if (!file) return Answer(errors::WithInner(fmt::format("create dump file \"{}\": {}", path->String(), file.error().Message()), file.error()));
  auto profile = heapprofile::Encode(heapprofile::Current());
  // A failed encoding and a failed append end up in the same err, so one branch closes the file
  // and reports either of them.
  Error err = profile ? (*file)->Append(*profile) : profile.error();
  if (err) {
    (void)(*file)->Close();
    return Answer(errors::WithInner(fmt::format("write heap profile to \"{}\": {}", path->String(), err.Message()), err));
  }
  // Syncing comes before closing so that a failure to flush is reported while the file is still
  // open. The result of the Close on this branch is dropped in favour of the sync error.
  if (Error synced = (*file)->Sync()) {
    (void)(*file)->Close();
    return Answer(errors::WithInner(fmt::format("sync heap profile \"{}\": {}", path->String(), synced.Message()), synced));
  }
  // The message is set only once the close has succeeded, so a client that reads "Wrote memory
  // heap pprof to" knows that each earlier step passed.
  if (Error closed = (*file)->Close()) return Answer(closed);
  response->set_message("Wrote memory heap pprof to: " + path->String());
  return grpc::Status::OK;
}

}  // namespace qorsa::apiserver
