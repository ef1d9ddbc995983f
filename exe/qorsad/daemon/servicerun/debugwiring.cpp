#include "exe/qorsad/daemon/servicerun/debugwiring.h"

#include "exe/qorsad/daemon/config/sysconfig.h"
#include "exe/qorsad/daemon/debugcalls/debugcalls.h"
#include "pkg/auth/auth.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/transport.h"
#include "pkg/log/log.h"

namespace qorsa::servicerun {

namespace {

// Shares ownership of its three parts, so they live at least as long as the debug calls that hold
// this adapter.
class LocalSide final : public debugcalls::LocalSide {
 public:
  LocalSide(std::shared_ptr<workingtree::WorkWatcherImpl> work, std::shared_ptr<fswatch::FSWatch> watcher,
            std::shared_ptr<daemon::PushEvents> push)
      : work_(std::move(work)), watcher_(std::move(watcher)), push_(std::move(push)) {}

  // Three outcomes: "not implemented" without a registry, the registry's own error, or the paths
  // as text. An idle registry that returns no paths gives an empty list, which is a success.
  Result<std::vector<std::string>> Why() override {
    if (!work_) return errors::Fail(errors::ErrNotImplemented());
    auto paths = work_->Why();
    if (!paths) return errors::Fail(paths.error());
    std::vector<std::string> out;
    for (const auto& p : *paths) out.push_back(p.String());
    return out;
  }
  void TriggerMissingFsEvents() override { watcher_->TriggerMissingEvents(); }
  void TriggerMissingPushEvents() override {
    // The event text is deliberately not a valid ID. This method returns nothing, so a delivery
    // error can only be logged: with no user logged in the log reads "Not logged in" and the debug
    // request itself still succeeds.
    if (Error err = push_->DeliverMissed("not a uuid")) log::Printf("DEBUG TriggerMissingQNoteEvent: {}", err.Message());
  }

 private:
  std::shared_ptr<workingtree::WorkWatcherImpl> work_;  // none: the busy paths are not implemented
  std::shared_ptr<fswatch::FSWatch> watcher_;
  std::shared_ptr<daemon::PushEvents> push_;
};

// Supplies what a network diagnostics run needs to know about this daemon, and passes its debug
// allocation to the uploads client.
class Diagnostics final : public debugcalls::Diagnostics {
 public:
  Diagnostics(std::shared_ptr<auth::Auth> auth, std::string shareID, std::shared_ptr<const qftp::Identity> identity,
              std::shared_ptr<qftp::UploadsClient> uploads)
      : auth_(std::move(auth)), shareID_(std::move(shareID)), identity_(std::move(identity)),
        uploads_(std::move(uploads)) {}

  // Built anew on each call: the user name is read at that moment and the XID is freshly
  // generated, whereas the share ID was fixed when the adapter was made.
  Result<network_debugger::DebugInfo> Info() override {
    return network_debugger::DebugInfo{.Username = auth_->Username(), .ShareID = shareID_,
                                       .Xid = httputil::GenerateXID(), .UserAgent = identity_->UserAgent(),
                                       .Authorize = [a = auth_](httputil::Request& req) { return a->Authorize(req); }};
  }
  Result<std::string> AllocateDebug(const concurrent::Context& ctx, const remotepath::RPath& p, const std::string& md5,
                                    int64_t size) override {
    return uploads_->AllocateDebug(ctx, p, md5, size);
  }

 private:
  std::shared_ptr<auth::Auth> auth_;
  std::string shareID_;
  std::shared_ptr<const qftp::Identity> identity_;
  std::shared_ptr<qftp::UploadsClient> uploads_;
};

}  // namespace

Result<std::shared_ptr<localapi::DebugApi>> WireDebug(const runtime::Runtime& rt, remote::PathTranslator& translator,
                                                      std::shared_ptr<workingtree::WorkWatcherImpl> work,
                                                      std::shared_ptr<fswatch::FSWatch> watcher,
                                                      std::shared_ptr<auth::Auth> auth,
                                                      std::shared_ptr<const qftp::Identity> identity,
                                                      std::shared_ptr<qftp::FilesClient> files,
                                                      std::shared_ptr<qftp::UploadsClient> uploads,
                                                      std::shared_ptr<daemon::PushEvents> push) {
  std::string shareID;
  if (auto share = config::GetDiagnosticsShareID(*rt.env)) {
    shareID = *share;
  } else {
    log::Printf("qorsad.init.diagnostics => {}", share.error().Message());
  }
  // Both triggers are required: without the watcher or the push events the calls are refused.
  if (!watcher) return errors::Fail(errors::New("debug calls: no TriggerMissingFsEvents"));
  if (!push) return errors::Fail(errors::New("debug calls: no TriggerMissingPushEvents"));
  network_debugger::RunOptions networkDebug;
  networkDebug.Clock = rt.clock;
  auto calls = debugcalls::New(
      translator, debugcalls::NewRemotePaths(std::move(files)),
      std::make_shared<LocalSide>(std::move(work), std::move(watcher),
                                  std::move(push)),
      std::make_shared<Diagnostics>(std::move(auth), std::move(shareID), std::move(identity), std::move(uploads)),
      std::move(networkDebug));
  if (!calls) return errors::Fail(calls.error());
  return std::shared_ptr<localapi::DebugApi>(std::move(*calls));
}

}  // namespace qorsa::servicerun
