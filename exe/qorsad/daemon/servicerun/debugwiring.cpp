#include "exe/qorsad/daemon/servicerun/debugwiring.h"

#include "exe/qorsad/daemon/config/sysconfig.h"
#include "exe/qorsad/daemon/debugcalls/debugcalls.h"
#include "pkg/auth/auth.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/transport.h"
#include "pkg/log/log.h"
#include "pkg/report/workingtree/workingtree.h"

namespace qorsa::servicerun {

Result<std::shared_ptr<localapi::DebugApi>> WireDebug(const daemon::Services& s, std::shared_ptr<qftp::FilesClient> files,
                                                      std::shared_ptr<qftp::UploadsClient> uploads,
                                                      std::shared_ptr<daemon::PushEvents> push) {
  debugcalls::Deps d;
  d.NewRemotePath = [t = s.Translator](std::string_view text) { return t->NewRemotePath(text); };
  d.Delete = [files](const concurrent::Context& ctx, const remotepath::RPath& p) { return files->Delete(ctx, p); };
  d.Move = [files](const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) {
    auto moved = files->Move(from, to, conflict);
    return moved ? Error() : moved.error();
  };
  d.Copy = [files](const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) {
    auto copied = files->Copy(from, to, conflict);
    return copied ? Error() : copied.error();
  };
  d.Why = []() -> Result<std::vector<std::string>> { return errors::Fail(errors::ErrNotImplemented()); };
  if (auto work = std::dynamic_pointer_cast<workingtree::WorkWatcherImpl>(s.Work)) {
    d.Why = [work]() -> Result<std::vector<std::string>> {
      auto paths = work->Why();
      if (!paths) return errors::Fail(paths.error());
      std::vector<std::string> out;
      for (const auto& p : *paths) out.push_back(p.String());
      return out;
    };
  }
  if (s.Watcher) d.TriggerMissingFsEvents = [w = s.Watcher] { w->TriggerMissingEvents(); };
  if (push) {
    d.TriggerMissingPushEvents = [push] {
      if (Error err = push->DeliverMissed("not a uuid")) log::Printf("DEBUG TriggerMissingQNoteEvent: {}", err.Message());
    };
  }
  std::string shareID;
  if (auto share = config::GetDiagnosticsShareID(*s.rt.env)) {
    shareID = *share;
  } else {
    log::Printf("qorsad.init.diagnostics => {}", share.error().Message());
  }
  d.AllocateDebug = [uploads](const concurrent::Context& ctx, const remotepath::RPath& p, const std::string& md5,
                              int64_t size) { return uploads->AllocateDebug(ctx, p, md5, size); };
  d.GetDebugInfo = [a = s.Auth, shareID, identity = s.Identity] {
    return network_debugger::DebugInfo{.Username = a->Username(), .ShareID = shareID, .Xid = httputil::GenerateXID(),
                                       .UserAgent = identity->UserAgent(),
                                       .Authorize = [a](httputil::Request& req) { return a->Authorize(req); }};
  };
  d.NetworkDebug.Clock = s.rt.clock;
  auto calls = debugcalls::New(std::move(d));
  if (!calls) return errors::Fail(calls.error());
  return std::shared_ptr<localapi::DebugApi>(std::move(*calls));
}

}  // namespace qorsa::servicerun
