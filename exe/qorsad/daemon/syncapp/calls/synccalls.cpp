/*
 * Turns the local API's sync requests into calls on two layers: SyncOps where the settings must
 * change along with the service, and the sync service itself for the rest. Root and folder texts
 * become local paths before anything runs, so a bad one is answered without side effects. Plain
 * calls answer a Result; streaming calls push messages through the caller's sender and answer an
 * Error. Start and stop meet in the shared settings record, whose triggered flag start clears and
 * stop sets.
 */
#include <algorithm>
#include <limits>

#include "exe/qorsad/daemon/syncapp/calls/synccalls.h"
#include "pkg/log/log.h"

namespace qorsa::synccalls {
namespace {

class SyncCalls final : public localapi::SyncApi {
 public:
  // ops must outlive this object: d_ refers to the Deps stored inside ops, and sync_ to the
  // service those Deps name.
  explicit SyncCalls(SyncOps& ops) : ops_(ops), sync_(ops.service()), d_(ops.deps()) {}

  Result<api::SetupSyncResponse> SyncSetup(const api::SetupSyncRequest& r) override {
    auto root = localpath::NewFromPublicString(r.root());
    if (!root) return errors::Fail(root.error());
    // Unlike the root, the ignored paths are passed on as the client wrote them, with or without a
    // leading slash.
    std::vector<std::string> excluded(r.selectivelyignoredpaths().begin(), r.selectivelyignoredpaths().end());
    if (Error err = ops_.Setup(*root, excluded)) return errors::Fail(err);
    return api::SetupSyncResponse();
  }

  Result<api::StartSyncResponse> SyncStart(const api::StartSyncRequest& r) override {
    // Checked before anything else, so a refused start leaves both the service and the triggered
    // flag as they were.
    if (d_.Settings.Get()->user().paused()) return errors::Fail(errors::New("cannot start sync while paused"));
    if (Error err = ops_.Start(r.force())) return errors::Fail(err);
    // Sync has started already; a failed save is still the caller's to know.
    Error saved = d_.Settings.Edit([](config::UserConfig* cfg) { cfg->mutable_sync()->set_triggered(false); }, true);
    if (saved) return errors::Fail(saved);
    return api::StartSyncResponse();
  }

  Result<api::StopSyncResponse> SyncStop(const api::StopSyncRequest&) override {
    // Triggered before the stop: a start that comes meanwhile (the logged-in start, an unlock)
    // then leaves sync stopped instead of running it again behind the user's back.
    Error saved;
    // Edits only while the flag is still clear, so a repeated stop costs no save but still reaches
    // the service.
    if (!d_.Settings.Get()->sync().triggered()) {
      saved = d_.Settings.Edit([](config::UserConfig* cfg) { cfg->mutable_sync()->set_triggered(true); }, true);
    }
    (void)sync_.Stop();
    // Answered only after the stop was asked for, so a failed save does not hold the stop back.
    if (saved) return errors::Fail(saved);
    return api::StopSyncResponse();
  }

  Result<api::ResetSyncResponse> SyncReset(const api::ResetSyncRequest&) override {
    if (Error err = ops_.Reset()) {
      log::Printf("sync.reset.err => {}", err.Message());
      return errors::Fail(err);
    }
    return api::ResetSyncResponse();
  }

  Result<api::MoveSyncResponse> SyncMove(const api::MoveSyncRequest& r) override {
    auto root = localpath::NewFromPublicString(r.newroot());
    if (!root) return errors::Fail(root.error());
    if (Error err = sync_.Move(*root)) return errors::Fail(err);
    return api::MoveSyncResponse();
  }

  Result<api::LogSyncResponse> SyncLog(const api::LogSyncRequest& r) override {
    // The count is handled as 64 bits, and a bare cast to int would wrap: 1 << 40 would become 0.
    // Clamped, it becomes 2147483647, and -5 becomes 0.
    const int n = static_cast<int>(std::clamp<int64_t>(r.n(), 0, std::numeric_limits<int>::max()));
    auto lines = sync_.GetLog(n);
    if (!lines) return errors::Fail(lines.error());
    api::LogSyncResponse out;
    for (auto& l : *lines) out.add_lines(std::move(l));
    return out;
  }

  Error SyncWatch(const concurrent::Context& ctx, const api::WatchSyncRequest&,
                  const localapi::Sender<api::WatchSyncResponse>& send) override {
    // The first, empty message tells the client that the stream is connected.
    if (Error err = send(api::WatchSyncResponse())) return err;
    // A failed first send has returned already, so no watch begins for a client that is gone.
    // Later the callback hands each send's error back to WatchLog, which is how the service learns
    // that the client was lost.
    return sync_.WatchLog(ctx, [&](const std::string& line) {
      api::WatchSyncResponse m;
      m.set_line(line);
      return send(m);
    });
  }

  Result<api::UploadDumpTreesResponse> SyncDumpTrees(const api::UploadDumpTreesRequest& r) override {
    auto folder = localpath::NewFromPublicString(r.path());
    if (!folder) return errors::Fail(folder.error());
    if (Error err = sync_.SyncDumpTrees(*folder)) return errors::Fail(err);
    return api::UploadDumpTreesResponse();
  }

  Error SyncTrigger(const concurrent::Context& ctx, const api::TriggerSyncRequest&,
                    const localapi::Sender<api::TriggerSyncResponse>& send) override {
    // ctx goes along so that cancelling the request can end the round it started.
    return sync_.Trigger(ctx, [&](const std::string& line) {
      api::TriggerSyncResponse m;
      m.set_value(line);
      return send(m);
    });
  }

  Result<api::SetSyncDebugUploadFlagsResponse> SetSyncDebugUploadFlags(
      const api::SetSyncDebugUploadFlagsRequest& r) override {
    // Goes through SyncOps and not straight to the service, because the level is also saved in the
    // settings.
    if (Error err = ops_.SetDebugUploadFlags(r.flags())) return errors::Fail(err);
    return api::SetSyncDebugUploadFlagsResponse();
  }

  Result<api::SetSyncSelectiveResponse> SetSyncSelective(const api::SetSyncSelectiveRequest& r) override {
    if (Error err = sync_.SetSyncSelective({r.selective().begin(), r.selective().end()})) return errors::Fail(err);
    return api::SetSyncSelectiveResponse();
  }

  Result<api::GetSyncSelectiveResponse> GetSyncSelective(const api::GetSyncSelectiveRequest&) override {
    auto paths = sync_.GetSyncSelective();
    if (!paths) return errors::Fail(paths.error());
    api::GetSyncSelectiveResponse out;
    for (auto& p : *paths) out.add_selective(std::move(p));
    return out;
  }

  Result<api::SyncChangeListResponse> SyncChangeList(const api::SyncChangeListRequest& r) override {
    api::SyncChangeListResponse out;
    const int count = static_cast<int>(std::clamp<int64_t>(r.count(), 0, std::numeric_limits<int>::max()));
    Error err = sync_.GetChangeListSync(count, r.startat(), [&](const ::changelist::Item& item) {
      *out.add_items() = item;
      return Error();
    });
    // Items gathered before a failure are dropped with out: the caller gets the list or only the
    // error.
    if (err) return errors::Fail(err);
    return out;
  }

  Error StreamSyncChangeList(const concurrent::Context& ctx, const api::SyncChangeListRequest&,
                             const localapi::Sender<api::SyncChangeListResponse>& send) override {
    // Each item travels in a message of its own, where SyncChangeList gathers them into one
    // answer.
    return sync_.StreamSyncChangeList(ctx, [&](const ::changelist::Item& item) {
      api::SyncChangeListResponse m;
      *m.add_items() = item;
      return send(m);
    });
  }

  // The order on the stream is fixed: remote entries, local entries, then the remote total if
  // sizes were asked for.
  Error SyncSelectiveMetadata(const concurrent::Context&, const api::SyncSelectiveMetadataRequest& r,
                              const localapi::Sender<api::SyncSelectiveMetadataResponse>& send) override {
    const bool sizes = r.includebytecounts();
    auto folder = [](const std::string& name, bool isFolder, int64_t bytes) {
      api::SyncSelectiveMetadataResponse_Folder f;
      f.set_name(name);
      f.set_isfolder(isFolder);
      f.set_size(bytes);
      return f;
    };
    auto [total, err] = d_.Remote.SelectiveMetadata(sizes, [&](const std::string& name, bool isFolder, int64_t bytes) {
      api::SyncSelectiveMetadataResponse m;
      *m.mutable_remote() = folder(name, isFolder, bytes);
      return send(m);
    });
    // Remote entries already sent stay sent; the error ends the call before the local part and the
    // total.
    if (err) return err;
    // Without a sync folder, or when its walk fails, the local part is simply shorter.
    (void)sync_.SyncLocalSelectiveMetadata(sizes, [&](const std::string& name, bool isFolder, int64_t bytes) {
      api::SyncSelectiveMetadataResponse m;
      *m.mutable_local() = folder(name, isFolder, bytes);
      return send(m);
    });
    if (!sizes) return {};
    api::SyncSelectiveMetadataResponse last;
    // The total is what the remote listing answered, so local bytes are not in it.
    last.set_totalremotesize(total);
    return send(last);
  }

  Result<api::ResolveSyncErrorResponse> ResolveSyncError(const concurrent::Context& ctx,
                                                         const api::ResolveSyncErrorRequest& r) override {
    return sync_.ResolveSyncError(ctx, r);
  }

 private:
  SyncOps& ops_;
  syncapp::Sync& sync_;
  const Deps& d_;
};

}  // namespace

std::unique_ptr<localapi::SyncApi> NewSyncCalls(SyncOps& ops) { return std::make_unique<SyncCalls>(ops); }

}  // namespace qorsa::synccalls
