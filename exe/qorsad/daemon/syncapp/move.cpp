/*
 * Moves the sync root to another local folder and, separately, repairs a remote item's name by
 * cutting a recorded ending off it. A move checks the target, hands the application a copy
 * function that can be rolled back, then points the busy-path registry at the new root. It holds
 * the service lock from start to end, so no triggered round can overlap it. An application blocked
 * by an invalid filesystem takes a shorter path than one that is set up normally. The rename takes
 * no service lock and relies on the application's stored errors and a fresh remote lookup instead.
 */
#include "exe/qorsad/daemon/syncapp/internal.h"
#include "exe/qorsad/daemon/syncapp/service.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/file/fsutil/copywithrollback.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/report/workingtree/workingtree.h"

namespace qorsa::syncapp {

using localpath::LPath;

namespace {

// Bytes that must be free on top of the synced bytes: 200 * 1024 * 1024, or 200 MiB.
constexpr int64_t kMoveMargin = 209'715'200;

// Shared by the copy filter, the predicate handed out with each copy and the emptiness check, so
// that all three agree on which names do not count. The match is exact and case-sensitive.
bool IsMoveIgnored(std::string_view name) { return name == ".DS_Store" || name == "desktop.ini"; }

class MoveFilter final : public fsutil::CopyFilter {
 public:
  bool Filter(const relativepath::Path& path) override { return IsMoveIgnored(path.Base()); }
};

}  // namespace

// The returned function captures the environment pointer and not the service. Each call builds its
// own copier, so one copy's rollback state never mixes with another's.
sync::app::CopyFunction Service::copier() {
  fsenv::Env* e = cfg_.rt.env;
  return [e](const LPath& from, const LPath& to) -> sync::app::Copied {
    auto copy = std::make_shared<fsutil::CopyWithRollback>(fsutil::NewCopyWithRollback(*e));
    copy->WithFilter(std::make_shared<MoveFilter>()).WithTracer(trace::NewDiscardTracer());
    auto [rollbacker, err] = copy->Copy(from, to);
    (void)rollbacker;
    // The rollback closure shares ownership of the copier, which therefore outlives this call. It
    // is handed over together with err, so a copy that failed halfway can still be undone.
    return {err, [copy](const Error& cause) { return copy->Rollback(cause); },
            [](const relativepath::Path& path) { return IsMoveIgnored(path.Base()); }};
  };
}

// Only non-folders with an ignored name are tolerated: a target holding just a desktop.ini file
// passes, while a subfolder called desktop.ini makes it count as not empty.
Error Service::considerSyncDestinationEmpty(const LPath& target) {
  auto listing = env().ReadDir(target);
  if (!listing) return listing.error();
  for (const auto& e : *listing) {
    if (e.IsDir() || !IsMoveIgnored(e.name))
      return coded::Errorf(::qerror::Error::SyncMoveFolderNotEmpty, "sync move destination {} must be empty",
                           target.String());
  }
  return {};
}

// Not a pure check: a missing target is created here, so it exists by the time free space is
// measured. The data folder is refused first, before anything is created.
Error Service::syncMoveSanity(const LPath& target) {
  if (Error e = refuseDataFolder(target)) return e;
  auto st = env().Stat(target);
  // Only a not-found error leads to creation; any other Stat failure is returned below.
  if (!st && errors::Is(st.error(), errors::ErrNotExist())) {
    log_->Printf("sync-move: creating new sync root {}", target.String());
    return env().MakeDir(target, 0777);
  }
  if (!st) return st.error();
  if (!st->IsDir())
    return coded::Errorf(::qerror::Error::SyncMoveNotAFolder, "sync move destination {} must be a folder",
                         target.String());
  if (Error e = considerSyncDestinationEmpty(target)) return e;
  log_->Printf("sync-move: using empty folder {}", target.String());
  return {};
}

void Service::replaceWorkingTree(const LPath& root) {
  if (workingTree_) {
    cfg_.WorkWatcher->Remove(workingTree_);
  } else {
    log_->Printf("warning: working tree is nil when moving sync root. Creating new one for new root {}", root.String());
  }
  workingTree_ = cfg_.WorkWatcher->New(root);
}

Error Service::Move(const LPath& newRoot) {
  auto lock = lockBetweenRounds();
  // This tests the recorded critical error, while syncRoot() below looks again. If the two no
  // longer agree, control falls through to the ordinary path, whose second sanity check accepts
  // the folder just created because it is empty.
  if (invalidFileSystem()) {
    log_->Println("sync-move: start move to", newRoot.String());
    if (Error e = syncMoveSanity(newRoot)) return e;
    auto [root, why] = syncRoot();
    if (IsBlockingCode(why, ::qerror::SyncRootIsOnInvalidFilesystem) && !root.IsEmpty()) {
      auto a = currentApp();
      if (!a) {
        auto made = setupSyncApp(root, {});
        if (!made) {
          log_->Println("failed to setup sync app:", made.error().Message());
          return made.error();
        }
        a = *made;
        setApp(a);
      }
      Error kept = a->MoveNotStarted(newRoot, copier());
      // Entries kept in the old root count as a completed move, so the working tree is still
      // replaced and the notice goes back to the caller. Any other error leaves the working tree
      // as it was.
      if (kept && !sync::app::IsKeptInOldRoot(kept)) {
        log_->Println("failed to move local root", kept.Message());
        return kept;
      }
      replaceWorkingTree(newRoot);
      return kept;
    }
  }
  auto a = currentApp();
  if (!a) return ErrNotSetup();
  auto [root, why] = syncRoot();
  if (why) return why;
  // Must come before syncMoveSanity, which would otherwise create the target inside the synced
  // tree. With root /a/Sync, both /a/Sync/ and /a/Sync/new are refused.
  if (InsideRoot(root, newRoot))
    return coded::Errorf(::qerror::Error::SyncMoveEqualOrChild,
                         "sync move destination {} cannot be equal or a child of source", newRoot.String());
  if (Error e = syncMoveSanity(newRoot)) return e;

  const int64_t need = syncAppStatus(a).LocalCount.Bytes;
  auto freeSpace = fsutil::GetFreeSpaceForPath(env(), newRoot);
  // A failed query becomes -1, which is below any requirement, so unknown free space refuses the
  // move. With 1,000,000,000 bytes synced, 1,209,715,200 free is just enough and one byte less is
  // not.
  const int64_t have = freeSpace ? *freeSpace : -1;
  if (have < need + kMoveMargin)
    return coded::Errorf(::qerror::Error::SyncMoveNotEnoughSpace, "not enough space in sync dest: needs {}, have {}",
                         need, have);

  if (Error e = a->Stop()) log_->Printf("failed to stop app for move: {}", e.Message());
  // Entries left in the old root do not undo the move: sync goes on at the new root, and the
  // caller is told what stayed behind.
  Error kept = a->MoveLocalRoot(newRoot, copier());
  const bool failed = kept && !sync::app::IsKeptInOldRoot(kept);
  if (failed) log_->Printf("error moving sync: {}", kept.Message());
  // A failed move may still have left the files at the new root; the working tree follows them.
  if (a->Config().first.LocalRoot == newRoot) replaceWorkingTree(newRoot);
  // Sync goes on where the files are, as it ran before the move, also after a move that failed.
  if (!Triggered() && !Paused()) {
    // A copy of the pointer, because the application may report an error after Move has returned;
    // the callback keeps the logger alive without holding the service.
    std::shared_ptr<trace::Tracer> log = log_;
    Error started = a->Start(
        [log](const Error& err) {
          if (IsBlockingCode(err, ::qerror::RootDeleted)) log->Println("warning: sync root has been deleted");
        },
        true);
    // A start error is returned only if the move went through, and then it takes precedence over a
    // notice of kept entries. After a failed move the caller gets the move's error and the start
    // error is just logged.
    if (started && !failed) return started;
    if (started) log_->Printf("sync-move: sync did not start again after the failed move: {}", started.Message());
  }
  return kept;
}

Result<api::ResolveSyncErrorResponse> Service::ResolveSyncError(const concurrent::Context&,
                                                                const api::ResolveSyncErrorRequest& r) {
  if (!r.has_nonblockingerror()) return errors::Fail(errors::New("TODO"));
  const qerror::SyncNonBlockingError& rec = r.nonblockingerror();
  std::string info;
  for (const auto& i : rec.info()) info += (info.empty() ? "" : " ") + i;
  log_->Println("Fix: ", rec.path(), static_cast<int>(rec.code()), "[" + info + "]");
  if (rec.code() != ::qerror::InvalidTrailingCharacter || rec.info_size() == 0)
    return errors::Fail(errors::New("TODO"));

  auto a = currentApp();
  if (!a) return errors::Fail(ErrNotSetup());
  const relativepath::Path rel = relativepath::FromText(rec.path());
  // Only a name seen in the remote listing is the remote item's; a local name is the user's to fix.
  auto stored = a->Errors()->Find(rel);
  // The request must match the stored record in code and in first info entry, so the ending cut
  // off below is the one sync recorded and not merely one the caller named.
  if (!stored || !stored->Remote() || stored->Proto().code() != ::qerror::InvalidTrailingCharacter ||
      stored->Proto().info_size() == 0 || stored->Proto().info(0) != rec.info(0))
    return errors::Fail(errors::Errorf("no remote name error is recorded for {}", rec.path()));

  const std::string& trailing = rec.info(0);
  std::string fixed = rec.path();
  // For "/docs/report." with "." recorded, 13 characters shrink to 12, giving "/docs/report". A
  // path without that ending stays unchanged and is refused by the equality test below.
  if (fixed.size() >= trailing.size() && fixed.ends_with(trailing)) fixed.resize(fixed.size() - trailing.size());
  const remotepath::RPath from(remotepath::Sync, rec.path()), to(remotepath::Sync, fixed);
  if (from.String() == to.String()) return errors::Fail(errors::New("no possible fix for equal paths"));
  log_->Printf("sync: resolving error by renaming path: '{}' => '{}'", from.String(), to.String());
  if (!cfg_.Api.files) return errors::Fail(errors::New("cloud service not available"));
  // The item must still carry the reported name: another item may have taken the path since.
  auto item = cfg_.Api.files->GrpcGetPath(from, 1);
  if (!item) return errors::Fail(item.error());
  if (item->Name != rel.Base())
    return errors::Fail(errors::Errorf("the remote item at {} no longer has the reported name", from.String()));
  if (auto moved = cfg_.Api.files->Move(from, to, "REJECT_CONFLICTS"); !moved) return errors::Fail(moved.error());
  // Cleared only after the remote move succeeded; a failure leaves the record in place, so the
  // same request can be made again.
  a->Errors()->Clear(rel);
  return api::ResolveSyncErrorResponse{};
}

}  // namespace qorsa::syncapp
