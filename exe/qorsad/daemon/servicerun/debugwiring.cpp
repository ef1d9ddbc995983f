#include "exe/qorsad/daemon/servicerun/debugwiring.h"

#include "exe/qorsad/daemon/config/sysconfig.h"
#include "pkg/log/log.h"
#include "pkg/report/workingtree/workingtree.h"

namespace qorsa::servicerun {

void WireDebug(daemon::Services& s, std::shared_ptr<qftp::QorsaApi> api) {
  s.DeleteRemote = [api](const concurrent::Context& ctx, const remotepath::RPath& p) { return api->Delete(ctx, p); };
  s.MoveRemote = [api](const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) {
    auto moved = api->Move(from, to, conflict);
    return moved ? Error() : moved.error();
  };
  s.CopyRemote = [api](const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) {
    auto copied = api->Copy(from, to, conflict);
    return copied ? Error() : copied.error();
  };
  s.AllocateDebug = [api](const concurrent::Context& ctx, const remotepath::RPath& p, const std::string& md5,
                          int64_t size) { return api->AllocateDebug(ctx, p, md5, size); };
  if (auto work = std::dynamic_pointer_cast<workingtree::WorkWatcherImpl>(s.Work)) {
    s.BusyPaths = [work]() -> Result<std::vector<std::string>> {
      auto paths = work->Why();
      if (!paths) return errors::Fail(paths.error());
      std::vector<std::string> out;
      for (const auto& p : *paths) out.push_back(p.String());
      return out;
    };
  }
  if (auto share = config::GetDiagnosticsShareID(*s.rt.env)) {
    s.DiagnosticsShareID = *share;
  } else {
    log::Printf("qorsad.init.diagnostics => {}", share.error().Message());
  }
}

}  // namespace qorsa::servicerun
