/*
 * Carries out the debug API by handing each request to one of three collaborators: the remote path
 * operations, the daemon's local side or the network diagnostics. Path text from a request is
 * first translated into a remote path, and only then does a delete, move or copy reach the service
 * client. Errors from the collaborators go back to the caller as they came. The factory at the end
 * checks that the shared collaborators are present before it builds the object, so the calls use
 * them without null checks.
 */
#include "exe/qorsad/daemon/debugcalls/debugcalls.h"

#include "pkg/log/log.h"
#include "pkg/network/qftp/files.h"

namespace qorsa::debugcalls {
namespace {

// The service refuses a move or copy onto an existing item.
constexpr const char* kRejectConflicts = "REJECT_CONFLICTS";

// Fits the file client to the narrower interface: Delete passes straight through, while Move and
// Copy reduce a result to its error.
class CloudPaths final : public RemotePaths {
 public:
  explicit CloudPaths(std::shared_ptr<qftp::FilesClient> files) : files_(std::move(files)) {}
  Error Delete(const concurrent::Context& ctx, const remotepath::RPath& p) override { return files_->Delete(ctx, p); }
  Error Move(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) override {
    auto moved = files_->Move(from, to, conflict);
    // An empty Error means success, so a successful move becomes one and the item in the result is
    // dropped.
    return moved ? Error() : moved.error();
  }
  Error Copy(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) override {
    auto copied = files_->Copy(from, to, conflict);
    return copied ? Error() : copied.error();
  }

 private:
  std::shared_ptr<qftp::FilesClient> files_;
};

class DebugCalls final : public localapi::DebugApi {
 public:
  DebugCalls(remote::PublicPaths& paths, std::shared_ptr<RemotePaths> remote, std::shared_ptr<LocalSide> local,
             std::shared_ptr<Diagnostics> diagnostics, network_debugger::RunOptions networkDebug)
      : paths_(paths),
        remote_(std::move(remote)),
        local_(std::move(local)),
        diagnostics_(std::move(diagnostics)),
        networkDebug_(std::move(networkDebug)) {}

  Result<api::DeletePathResponse> DeletePath(const api::DeletePathRequest& r) override {
    auto p = Translate(r.remotepath(), "could not create remotePath from");
    if (!p) return errors::Fail(p.error());
    // The caller's leaving does not stop a delete half-way.
    if (Error err = remote_->Delete(concurrent::Background(), *p)) return errors::Fail(err);
    return api::DeletePathResponse();
  }

  Result<api::MovePathResponse> MovePath(const api::MovePathRequest& r) override {
    if (Error err = Transfer(r.remotepath(), r.targetpath(), &RemotePaths::Move)) return errors::Fail(err);
    return api::MovePathResponse();
  }

  Result<api::CopyPathResponse> CopyPath(const api::CopyPathRequest& r) override {
    if (Error err = Transfer(r.remotepath(), r.targetpath(), &RemotePaths::Copy)) return errors::Fail(err);
    return api::CopyPathResponse();
  }

  Result<api::WorkWatcherDebugDumpResponse> WorkWatcherDebugDump(const api::WorkWatcherDebugDumpRequest&) override {
    auto paths = local_->Why();
    if (!paths) return errors::Fail(paths.error());
    api::WorkWatcherDebugDumpResponse out;
    // Keeps the order in which the local side lists the paths; nothing is sorted or merged.
    for (const std::string& p : *paths) out.add_active_paths(p);
    return out;
  }

  Result<api::DebugResponse> Debug(const api::DebugRequest& r) override {
    // At most one trigger fires per call: with both flags set the file-system one wins, and with
    // neither the call still succeeds.
    if (r.triggermissingfsevent()) {
      log::Print("DEBUG TriggerMissingFsEvent");
      local_->TriggerMissingFsEvents();
    } else if (r.triggermissingqnoteevent()) {
      log::Print("DEBUG TriggerMissingQNoteEvent");
      local_->TriggerMissingPushEvents();
    }
    return api::DebugResponse();
  }

  Result<api::NetworkDebugResponse> StartNetworkDebug(const concurrent::Context& ctx,
                                                      const api::NetworkDebugRequest&) override {
    auto info = diagnostics_->Info();
    if (!info) return errors::Fail(info.error());
    // The callback reaches diagnostics_ through this, so it must not be called once this object is
    // gone.
    auto allocate = [this](const concurrent::Context& c, const remotepath::RPath& p, const std::string& md5,
                           int64_t size) { return diagnostics_->AllocateDebug(c, p, md5, size); };
    // Takes the caller's ctx, where DeletePath uses a background one.
    auto json = network_debugger::RunNetworkDiagnostics(ctx, *info, allocate, networkDebug_);
    if (!json) return errors::Fail(json.error());
    api::NetworkDebugResponse out;
    out.set_ok(true);
    out.set_data(*json);
    return out;
  }

 private:
  // Logs the text that failed together with the reason. The prefix in what tells a bad source from
  // a bad target; the returned error does not.
  Result<remotepath::RPath> Translate(const std::string& text, std::string_view what) {
    auto p = paths_.NewRemotePath(text);
    if (!p) log::Printf("{} {}: {}", what, text, p.error().Message());
    return p;
  }

  using PathOp = Error (RemotePaths::*)(const remotepath::RPath&, const remotepath::RPath&, const std::string&);
  // Translates both paths before calling op, so a bad target means nothing is sent even when the
  // source is good. op points to a virtual member, so the call lands in the override of the object
  // that remote_ holds.
  Error Transfer(const std::string& from, const std::string& to, PathOp op) {
    auto src = Translate(from, "could not create remotePath from");
    if (!src) return src.error();
    auto dst = Translate(to, "could not create targetPath from");
    if (!dst) return dst.error();
    return ((*remote_).*op)(*src, *dst, kRejectConflicts);
  }

  // A plain reference: the translator must outlive this object, while the shared pointers below
  // keep their targets alive.
  remote::PublicPaths& paths_;
  std::shared_ptr<RemotePaths> remote_;
  std::shared_ptr<LocalSide> local_;
  std::shared_ptr<Diagnostics> diagnostics_;
  network_debugger::RunOptions networkDebug_;
};

}  // namespace

std::shared_ptr<RemotePaths> NewRemotePaths(std::shared_ptr<qftp::FilesClient> files) {
  return std::make_shared<CloudPaths>(std::move(files));
}

Result<std::unique_ptr<localapi::DebugApi>> New(remote::PublicPaths& paths, std::shared_ptr<RemotePaths> remote,
                                                std::shared_ptr<LocalSide> local,
                                                std::shared_ptr<Diagnostics> diagnostics,
                                                network_debugger::RunOptions networkDebug) {
  // The order of this list decides which name is reported: with local and diagnostics both null
  // the error is "debug calls: no LocalSide".
  for (auto [missing, name] : {std::pair{!remote, "RemotePaths"}, std::pair{!local, "LocalSide"},
                               std::pair{!diagnostics, "Diagnostics"}}) {
    if (missing) return errors::Fail(errors::Errorf("debug calls: no {}", name));
  }
  return std::unique_ptr<localapi::DebugApi>(std::make_unique<DebugCalls>(
      paths, std::move(remote), std::move(local), std::move(diagnostics), std::move(networkDebug)));
}

}  // namespace qorsa::debugcalls
