#include "exe/qorsad/daemon/debugcalls/debugcalls.h"

#include "pkg/log/log.h"

namespace qorsa::debugcalls {
namespace {

// The service refuses a move or copy onto an existing item.
constexpr const char* kRejectConflicts = "REJECT_CONFLICTS";

class DebugCalls final : public localapi::DebugApi {
 public:
  explicit DebugCalls(Deps d) : d_(std::move(d)) {}

  Result<api::DeletePathResponse> DeletePath(const api::DeletePathRequest& r) override {
    auto p = Translate(r.remotepath(), "could not create remotePath from");
    if (!p) return errors::Fail(p.error());
    // The caller's leaving does not stop a delete half-way.
    if (Error err = d_.Delete(concurrent::Background(), *p)) return errors::Fail(err);
    return api::DeletePathResponse();
  }

  Result<api::MovePathResponse> MovePath(const api::MovePathRequest& r) override {
    if (Error err = Transfer(r.remotepath(), r.targetpath(), d_.Move)) return errors::Fail(err);
    return api::MovePathResponse();
  }

  Result<api::CopyPathResponse> CopyPath(const api::CopyPathRequest& r) override {
    if (Error err = Transfer(r.remotepath(), r.targetpath(), d_.Copy)) return errors::Fail(err);
    return api::CopyPathResponse();
  }

  Result<api::WorkWatcherDebugDumpResponse> WorkWatcherDebugDump(const api::WorkWatcherDebugDumpRequest&) override {
    auto paths = d_.Why();
    if (!paths) return errors::Fail(paths.error());
    api::WorkWatcherDebugDumpResponse out;
    for (const std::string& p : *paths) out.add_active_paths(p);
    return out;
  }

  Result<api::DebugResponse> Debug(const api::DebugRequest& r) override {
    if (r.triggermissingfsevent()) {
      log::Print("DEBUG TriggerMissingFsEvent");
      d_.TriggerMissingFsEvents();
    } else if (r.triggermissingqnoteevent()) {
      log::Print("DEBUG TriggerMissingQNoteEvent");
      d_.TriggerMissingPushEvents();
    }
    return api::DebugResponse();
  }

  Result<api::NetworkDebugResponse> StartNetworkDebug(const concurrent::Context& ctx,
                                                      const api::NetworkDebugRequest&) override {
    if (!d_.GetDebugInfo || !d_.AllocateDebug) return errors::Fail(errors::ErrNotImplemented());
    auto json = network_debugger::RunNetworkDiagnostics(ctx, d_.GetDebugInfo(), d_.AllocateDebug, d_.NetworkDebug);
    if (!json) return errors::Fail(json.error());
    api::NetworkDebugResponse out;
    out.set_ok(true);
    out.set_data(*json);
    return out;
  }

 private:
  Result<remotepath::RPath> Translate(const std::string& text, std::string_view what) {
    auto p = d_.NewRemotePath(text);
    if (!p) log::Printf("{} {}: {}", what, text, p.error().Message());
    return p;
  }

  Error Transfer(const std::string& from, const std::string& to,
                 const std::function<Error(const remotepath::RPath&, const remotepath::RPath&, const std::string&)>& op) {
    auto src = Translate(from, "could not create remotePath from");
    if (!src) return src.error();
    auto dst = Translate(to, "could not create targetPath from");
    if (!dst) return dst.error();
    return op(*src, *dst, kRejectConflicts);
  }

  Deps d_;
};

}  // namespace

Result<std::unique_ptr<localapi::DebugApi>> New(Deps deps) {
  for (auto [missing, name] : {std::pair{!deps.NewRemotePath, "NewRemotePath"}, std::pair{!deps.Delete, "Delete"},
                               std::pair{!deps.Move, "Move"}, std::pair{!deps.Copy, "Copy"}, std::pair{!deps.Why, "Why"},
                               std::pair{!deps.TriggerMissingFsEvents, "TriggerMissingFsEvents"},
                               std::pair{!deps.TriggerMissingPushEvents, "TriggerMissingPushEvents"}}) {
    if (missing) return errors::Fail(errors::Errorf("debug calls: no {}", name));
  }
  return std::unique_ptr<localapi::DebugApi>(std::make_unique<DebugCalls>(std::move(deps)));
}

}  // namespace qorsa::debugcalls
