// Performing a plan: batches in order, each by the kind of its first action; the database is
// written after every performed action (after every batch for folder creations and for items
// known on both sides, in groups for transfers and file renames), so an interrupted plan leaves
// the stored tree describing what was done, bar the last group: a transfer of it is noted as
// pending, a rename of it reads as the same rename on both sides next round.
#include <chrono>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "pkg/datetime/datetime.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/path/files/files.h"
#include "pkg/report/observe/observe.h"
#include "sync/actiongroup.h"
#include "sync/errors/classify/classify.h"
#include "sync/model/reconcile.h"
#include "sync/sync.h"

namespace qorsa::sync {

using model::Action;
using model::ActionSlice;
using model::ActionType;

namespace {

std::string Since(concurrent::Clock& clock, concurrent::Time start) {
  return datetime::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start));
}

bool WritesLocally(ActionType t) {
  switch (t) {
    case ActionType::CreateLocalFolder:
    case ActionType::Download:
    case ActionType::RenameLocalFolder:
    case ActionType::RenameLocalFile:
    case ActionType::DeleteLocalFolder:
    case ActionType::DeleteLocalFile:
    case ActionType::BothRenamedFolder:
      return true;
    default:
      return false;
  }
}

// The rename's two paths for the four rename types, else the action's path ("" for none).
std::string PathText(const Action& a) {
  switch (a.ActionType) {
    case ActionType::RenameRemoteFolder:
    case ActionType::RenameLocalFolder:
    case ActionType::RenameLocalFile:
    case ActionType::RenameRemoteFile:
      return a.Rename->String();
    default:
      return a.Path().String();
  }
}

bool IsNotEnoughSpace(const Error& err) {
  auto rec = coded::ToQerror(errors::Cause(err));
  return rec && rec->code() == ::qerror::Error::DownloadNotEnoughSpace;
}

}  // namespace

// The paths a plan could not act on. Every later action that touches one of them, or a path
// above or below one, is left for the next round: it would act on a state the plan did not
// reach.
class FailedPaths {
 public:
  bool Meets(const Action& a) const {
    if (exact_.empty() || a.ActionType == ActionType::SyncComplete) return false;
    for (const Path& p : PathsOf(a)) {
      if (p.IsEmpty()) continue;
      if (below_.count(p)) return true;
      for (Path q = p;; q = q.DirOrRoot()) {
        if (exact_.count(q)) return true;
        if (q.String() == "/") break;
      }
    }
    return false;
  }
  void Add(const Action& a) {
    for (const Path& p : PathsOf(a)) {
      if (p.IsEmpty() || !exact_.insert(p).second) continue;
      for (Path q = p; q.String() != "/";) {
        q = q.DirOrRoot();
        if (!below_.insert(q).second) break;
      }
    }
  }

 private:
  static std::vector<Path> PathsOf(const Action& a) {
    std::vector<Path> out{a.Path()};
    if (a.IsRenameFolder() || a.IsRenameFile() || !a.Rename->To.IsEmpty()) {
      out.push_back(a.Rename->From);
      out.push_back(a.Rename->To);
    }
    return out;
  }
  std::unordered_set<Path> exact_;
  std::unordered_set<Path> below_;  // every ancestor of a failed path
};

// Finished transfers are recorded in one write once this many have gathered, or once this long
// has passed since the last write.
constexpr std::size_t kRecordsPerWrite = 200;
constexpr concurrent::Duration kRecordsDelay = std::chrono::milliseconds(200);

class Plan {
 public:
  Plan(Sync& s, concurrent::Context ctx) : s_(s), ctx_(std::move(ctx)), clock_(*s.cfg_.rt.clock) {}

  // Each batch is given up once performed.
  Error Run(ActionSlice actions);

 private:
  Error groupBatch(ActionSlice batch);
  Error oneAtATime(const ActionSlice& batch);
  Error persistBatch(ActionSlice batch);
  void takeLocalTimes(ActionSlice& batch);
  Error notePending(const ActionSlice& batch);
  Error record(const Action& a);
  Error onFailure(const Action& a, const Error& err, bool& goOn);
  Result<model::FolderRef> getOrCreateFolder(const Path& path);
  ActionGroupDeps groupDeps();
  void dropBlocked(ActionSlice& batch);
  bool dropStale(const Error& err);

  Sync& s_;
  concurrent::Context ctx_;
  concurrent::Clock& clock_;
  FailedPaths failed_;
  // The first download refused for lack of disk space: the plan performs the rest, then ends
  // with it, so that the round does not read as up to date while files wait to come down.
  Error refusedForSpace_;
  int refusedCount_ = 0;
  // The first action dropped because what it would act on changed after the listing.
  Error stale_;
};

// An action whose item changed after the round listed it is dropped with what depends on it;
// the rest of the plan goes on and the round lists again once it ends.
bool Plan::dropStale(const Error& err) {
  if (!perform::IsKept(err)) return false;
  s_.Println("left for the next listing:", err.Message());
  if (!stale_) stale_ = err;
  return true;
}

// In place: a copy of a large batch would hold it twice.
void Plan::dropBlocked(ActionSlice& batch) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Action& a = batch[i];
    if (failed_.Meets(a)) {
      s_.Printf("skipping {} {}: an earlier action on its path failed", model::String(a.ActionType), PathText(a));
      failed_.Add(a);
      continue;
    }
    if (kept != i) batch[kept] = std::move(a);
    ++kept;
  }
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
}

ActionGroupDeps Plan::groupDeps() {
  return ActionGroupDeps{.errorStore = s_.cfg_.ErrorStore,
                         .performer = s_.cfg_.Performer,
                         .executor = s_.cfg_.rt.executor,
                         .workingTree = s_.workingTree(),
                         .up = s_.up_,
                         .down = s_.down_,
                         .username = s_.cfg_.Username,
                         .localRoot = s_.localRoot(),
                         .canWriteFolder = s_.cfg_.CanWriteFolder,
                         .log = s_.log_};
}

Result<model::FolderRef> Plan::getOrCreateFolder(const Path& path) {
  auto f = s_.cfg_.Database->Get(s_.rootKey(), path);
  if (f) return f;
  if (db::IsNotExistError(f.error())) return model::NewFolder(path);
  return errors::Fail(errors::Wrap(f.error(), "sync.getOrCreateFolder"));
}

Error Plan::Run(ActionSlice actions) {
  auto batches = model::Group(std::move(actions));
  if (!batches) return batches.error();
  measure::Count upTotal, downTotal;
  for (const ActionSlice& b : *batches) {
    if (b.empty()) continue;
    measure::Count* c = b.front().ActionType == ActionType::Download ? &downTotal
                        : b.front().ActionType == ActionType::Upload ? &upTotal
                                                                     : nullptr;
    if (!c) continue;
    for (const Action& a : b) c->AddFile(a.File ? a.File->Size : 0);
  }
  if (upTotal.Files > 0) s_.up_->Add(upTotal);
  if (downTotal.Files > 0) s_.down_->Add(downTotal);
  if (s_.cfg_.Observer) {
    if (upTotal.Files > 0) s_.cfg_.Observer->AddGroup(s_.up_);
    if (downTotal.Files > 0) s_.cfg_.Observer->AddGroup(s_.down_);
  }
  for (ActionSlice& batch : *batches) {
    if (batch.empty()) continue;
    if (ctx_.Err()) {
      s_.Println("sync perform cancelled");
      return ErrActionCancelled();
    }
    Error err;
    switch (batch.front().ActionType) {
      case ActionType::CreateLocalFolder:
      case ActionType::Download:
      case ActionType::Upload:
      case ActionType::CreateRemoteFolder:
        err = groupBatch(std::move(batch));
        break;
      case ActionType::PersistBothKnownFolder:
      case ActionType::PersistBothKnownFile:
        err = persistBatch(std::move(batch));
        break;
      default:
        err = oneAtATime(batch);
        ActionSlice().swap(batch);
        break;
    }
    if (err) return err;
  }
  if (refusedForSpace_) {
    return errors::WithInner(fmt::format("{} downloads need more room on the local disk: {}", refusedCount_,
                                         coded::MessageOf(refusedForSpace_)),
                             refusedForSpace_);
  }
  return stale_;
}

Error Plan::persistBatch(ActionSlice batch) {
  const auto start = clock_.Now();
  const ActionType t = batch.front().ActionType;
  dropBlocked(batch);
  if (t == ActionType::PersistBothKnownFile) takeLocalTimes(batch);
  if (!batch.empty()) {
    if (t == ActionType::PersistBothKnownFolder) {
      if (Error e = s_.cfg_.Database->PersistBothKnownFolders(s_.rootKey(), batch)) {
        return errors::Wrap(e, "db.PersistBothKnownFolders");
      }
    } else if (Error e = s_.cfg_.Database->PersistBothKnownFiles(s_.rootKey(), batch)) {
      return errors::Wrap(e, "db.PersistBothKnownFiles");
    }
  }
  s_.Printf("{} n:{} in {}", model::String(t), batch.size(), Since(clock_, start));
  return {};
}

// Both-known files whose local time must first become the remote one (Conflict set); one that
// could not is not recorded, so the next round plans it again rather than a transfer.
void Plan::takeLocalTimes(ActionSlice& batch) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Action& first = batch[i];
    if (first.Conflict) {
      if (ctx_.Err()) continue;
      Action a = first;
      if (Error err = s_.cfg_.Performer->Perform(s_.up_, s_.down_, a)) {
        s_.Printf("perform.error: {}", err.Message());
        failed_.Add(first);
        continue;
      }
    }
    if (kept != i) batch[kept] = std::move(first);
    ++kept;
  }
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
}

Error Plan::groupBatch(ActionSlice batch) {
  const ActionType t = batch.front().ActionType;
  dropBlocked(batch);
  if (batch.empty()) return {};
  const auto start = clock_.Now();
  const std::size_t n = batch.size();
  auto dbRoot = s_.rootKey();
  auto& database = *s_.cfg_.Database;
  auto& store = *s_.cfg_.ErrorStore;
  const bool transfer = t == ActionType::Download || t == ActionType::Upload;
  if (transfer) {
    if (Error e = notePending(batch)) return errors::Wrap(e, "db.NotePending");
  }
  // The group holds the batch from here on.
  ActionGroup group(groupDeps(), ctx_, std::move(batch),
                    t == ActionType::CreateLocalFolder    ? kLocalMkdirSlots
                    : t == ActionType::CreateRemoteFolder ? kRemoteMkdirSlots
                                                          : kTransferSlots);
  // Forgotten only when every result of the batch is recorded; else the next round's start
  // looks at them.
  auto clearPending = [&]() -> Error {
    if (Error e = database.ClearPending(dbRoot)) return errors::Wrap(e, "db.ClearPending");
    return {};
  };
  // A transfer's record goes into its parent folder's. Results are written together, each
  // folder read once for them, once enough have gathered or enough time has passed, and whatever
  // is left when the batch ends: a read and a commit per file would cost more than the transfer
  // of a small file. Until they are written the noted pending transfers stand for them.
  std::map<Path, model::FolderRef> touched;
  std::size_t unwritten = 0;
  auto lastWrite = clock_.Now();
  auto apply = [&](const Action& a) -> Error {
    auto it = touched.find(a.Parent);
    if (it == touched.end()) {
      auto parent = getOrCreateFolder(a.Parent);
      if (!parent) return parent.error();
      it = touched.emplace(a.Parent, std::move(*parent)).first;
    }
    ++unwritten;
    return it->second->ApplyAction(a);
  };
  auto write = [&]() -> Error {
    lastWrite = clock_.Now();
    unwritten = 0;
    if (touched.empty()) return {};
    model::FolderSlice folders;
    folders.reserve(touched.size());
    for (auto& [path, folder] : touched) folders.push_back(std::move(folder));
    touched.clear();
    return database.SaveAll(dbRoot, folders);
  };
  // The group's error, or else that of writing what is left.
  auto finish = [&](Error groupErr) -> Error {
    Error wrote = write();
    return groupErr ? groupErr : wrote;
  };
  if (transfer) {
    group.SetFlush([&]() -> Error {
      if (unwritten < kRecordsPerWrite && clock_.Now() - lastWrite < kRecordsDelay) return {};
      return write();
    });
  }

  switch (t) {
    case ActionType::CreateLocalFolder:
    case ActionType::CreateRemoteFolder: {
      const bool local = t == ActionType::CreateLocalFolder;
      s_.Printf("Starting mkdir of {} {} folders", n, local ? "local" : "remote");
      // Only the folders that now exist on both sides are recorded: a failed one recorded as
      // known would read as deleted on its side next round.
      ActionSlice created;
      bool refused = false;
      auto cb = [&](const Error& err, const Action& a) -> Error {
        if (!err) {
          created.push_back(a);
          return {};
        }
        failed_.Add(a);
        if (err.SameAs(ErrBeingHandled())) {
          // A refused remote folder stops its batch: the account refuses the others as well.
          refused = true;
          return local ? Error() : err;
        }
        if (local) s_.Println("Error mkdir", a.Parent.Join(*a.FolderName).String(), "=>", err.Message());
        return err;
      };
      Error groupErr = local ? group.LocalMkdir(cb) : group.RemoteMkdir(cb);
      Error dbErr;
      if (!created.empty()) dbErr = database.PersistBothKnownFolders(dbRoot, created);
      if (local) {
        s_.Printf("Finished mkdir of {} == {} local folders in {}", n, created.size(), Since(clock_, start));
        if (groupErr) return errors::Wrap(groupErr, " local.mkdir.group");
        if (dbErr) return errors::Wrap(dbErr, "db.PersistBothKnownFolders.local.mkdir");
        return {};
      }
      if (!groupErr && refused) groupErr = ErrBeingHandled();
      if (groupErr && errors::Is(groupErr, ErrBeingHandled())) {
        // The account refuses new folders now (the refusal is stored): what follows would act
        // on folders that do not exist, and the round must not end as up to date.
        s_.Printf("error creating {} remote folders in {}", n, Since(clock_, start));
        if (dbErr) return errors::Wrap(dbErr, "db.PersistBothKnownFolders.remote.mkdir");
        return ErrPlanIncomplete();
      }
      s_.Printf("Finished mkdir of {} remote folders in {}", n, Since(clock_, start));
      if (groupErr) return errors::Wrap(groupErr, " remote.mkdir.group");
      if (dbErr) return errors::Wrap(dbErr, "db.PersistBothKnownFolders.remote.mkdir");
      return {};
    }
    case ActionType::Download: {
      s_.Printf("Starting download of {} files", n);
      Error err = group.Download([&](const Error& err, const Action& a) -> Error {
        if (err) {
          failed_.Add(a);
          if (errors::Is(err, ErrBeingHandled()) || dropStale(err)) return {};
          if (IsNotEnoughSpace(err)) {
            store.Report(syncerrors::NewNotEnoughSpaceError(a.Path(), a.File ? a.File->Checksum() : "",
                                                            a.File ? a.File->Size : 0));
            if (!refusedForSpace_) refusedForSpace_ = err;
            ++refusedCount_;
          }
          return err;
        }
        if (Error e = apply(a)) return e;
        store.Clear(a.Path());
        return {};
      });
      err = finish(err);
      s_.Printf("Finished download of {} files in {}", n, Since(clock_, start));
      if (err) return errors::Wrap(err, "download group failed");
      return clearPending();
    }
    case ActionType::Upload: {
      s_.Printf("Starting upload of {} files", n);
      Error err = group.Upload([&](const Error& err, const Action& a) -> Error {
        if (err) {
          failed_.Add(a);
          if (errors::Is(err, ErrBeingHandled()) || dropStale(err)) return {};
          return err;
        }
        store.Clear(a.Path());
        return apply(a);
      });
      err = finish(err);
      s_.Printf("Finished upload of {} files in {}", n, Since(clock_, start));
      if (err) return errors::Wrap(err, "upload group failed");
      return clearPending();
    }
    default:
      return errors::Errorf("no group for {}", model::String(t));
  }
}

// An upload is noted with the checksum of what is about to go up, so that a finished upload can
// be recognised in the cloud later; without one it is never taken as finished. The action keeps
// that checksum for its upload, which checks the bytes it sends against it.
// The database notes the transfers with a record and leaves out the rest, so that only the
// few without a checksum need a list of their own.
Error Plan::notePending(const ActionSlice& batch) {
  std::vector<std::size_t> unnoted;
  std::size_t withRecord = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Action& a = batch[i];
    if (!a.File) continue;
    if (a.ActionType == ActionType::Upload && !a.File->HasChecksum() && s_.cfg_.Context) {
      auto sum = s_.cfg_.Context->Checksum(s_.localRoot().JoinRel(a.Path()));
      if (!sum) {
        unnoted.push_back(i);
        continue;
      }
      a.File->SetChecksum(sum->Checksum);
    }
    ++withRecord;
  }
  if (withRecord == 0) return {};
  if (unnoted.empty()) return s_.cfg_.Database->NotePending(s_.rootKey(), batch);
  ActionSlice noted;
  noted.reserve(withRecord);
  for (std::size_t i = 0, u = 0; i < batch.size(); ++i) {
    if (u < unnoted.size() && unnoted[u] == i) {
      ++u;
      continue;
    }
    if (!batch[i].File) continue;
    Action n = batch[i];
    n.Next.reset();
    noted.push_back(std::move(n));
  }
  return s_.cfg_.Database->NotePending(s_.rootKey(), noted);
}

Error Plan::oneAtATime(const ActionSlice& all) {
  // File renames are recorded together, each folder record read and written once for them
  // (a record per rename would rewrite the folder as often as it holds files renamed): once
  // enough have gathered or enough time has passed, before any other action acts or is recorded,
  // before a rename of a file a gathered one made, and when the batch ends.
  std::vector<Action> renamed;
  std::unordered_set<Path> renamedTo;
  auto lastWrite = clock_.Now();
  auto writeRenames = [&]() -> Error {
    lastWrite = clock_.Now();
    if (renamed.empty()) return {};
    std::vector<std::pair<Path, Path>> paths;
    paths.reserve(renamed.size());
    for (const Action& a : renamed) paths.emplace_back(a.Rename->From, a.Rename->To);
    auto each = s_.cfg_.Database->RenameFiles(s_.rootKey(), paths);
    Error first;
    for (std::size_t i = 0; i < renamed.size() && !first; ++i) {
      Error e = each ? (*each)[i] : each.error();
      if (!renamed[i].IgnoreSaveError) first = e;
    }
    renamed.clear();
    renamedTo.clear();
    return first;
  };
  Error err = [&]() -> Error {
    for (const Action& first : all) {
      if (ctx_.Err()) {
        s_.Println("sync perform cancelled");
        return ErrActionCancelled();
      }
      if (failed_.Meets(first)) {
        s_.Printf("skipping {} {}: an earlier action on its path failed", model::String(first.ActionType),
                  PathText(first));
        failed_.Add(first);
        continue;
      }
      s_.Printf("Starting {} {}", model::String(first.ActionType), PathText(first));
      Action a = first;
      for (;;) {
        if (!a.IsRenameFile() || renamedTo.contains(a.Rename->From)) {
          if (Error e = writeRenames()) return e;
        }
        Error err = s_.cfg_.Performer->Perform(s_.up_, s_.down_, a);
        if (err) {
          if (Error e = writeRenames()) return e;
          bool goOn = false;
          if (Error stop = onFailure(a, err, goOn)) return stop;
          if (!goOn) failed_.Add(a);
          break;
        }
        if (a.IsRenameFile()) {
          renamed.push_back(a);
          renamedTo.insert(a.Rename->To);
          if (renamed.size() >= kRecordsPerWrite || clock_.Now() - lastWrite >= kRecordsDelay) {
            if (Error e = writeRenames()) return e;
          }
        } else if (Error e = record(a)) {
          return e;
        }
        if (!a.Next) break;
        Action next = *a.Next;
        a = std::move(next);
      }
    }
    return {};
  }();
  Error wrote = writeRenames();
  return err ? err : wrote;
}

// Any performed action but a file rename (oneAtATime records those together).
Error Plan::record(const Action& a) {
  auto& database = *s_.cfg_.Database;
  auto& store = *s_.cfg_.ErrorStore;
  const auto root = s_.rootKey();
  auto applyAt = [&](const Path& p) -> Error {
    auto f = getOrCreateFolder(p);
    if (!f) return f.error();
    if (Error e = (*f)->ApplyAction(a)) return e;
    return database.Save(root, **f);
  };
  switch (a.ActionType) {
    case ActionType::CreateLocalFolder:
    case ActionType::CreateRemoteFolder:
      return applyAt(a.Parent.Join(*a.FolderName));
    case ActionType::DeleteRemoteFolder:
    case ActionType::DeleteLocalFolder:
    case ActionType::PersistBothDeletedKnownFolder: {
      const Path p = a.Parent.Join(*a.FolderName);
      if (Error e = database.Delete(root, p)) return e;
      store.ClearChildren(p);
      return {};
    }
    case ActionType::RenameRemoteFolder:
    case ActionType::RenameLocalFolder:
    case ActionType::BothRenamedFolder: {
      Error e = database.RenameFolder(root, a.Rename->From, a.Rename->To);
      return a.IgnoreSaveError ? Error() : e;
    }
    case ActionType::AddToParent:
    case ActionType::RemoveFromParent:
      return applyAt(a.Parent);
    case ActionType::SyncComplete: {
      s_.setCounts([&](Sync::Counted& c) { c.lastCompleted = clock_.Now(); });
      return {};
    }
    default: {
      if (Error e = applyAt(a.FolderName->empty() ? a.Parent : a.Parent.Join(*a.FolderName))) return e;
      if (a.ActionType == ActionType::DeleteRemoteFile || a.ActionType == ActionType::DeleteLocalFile ||
          a.ActionType == ActionType::BothDeletedFile) {
        store.Clear(a.Path());
      }
      return {};
    }
  }
}

Error Plan::onFailure(const Action& a, const Error& err, bool& goOn) {
  s_.Printf("perform.error: {}", err.Message());
  if (dropStale(err)) return {};
  auto shareOntoShare = [&]() {
    return syncerrors::NewBlockingError(::qerror::MoveShareOntoShare, "Cannot move a share into another share",
                                        a.Rename->From, a.Rename->To);
  };
  const bool ontoShare = apierror::IsMoveShareOntoShare(err);
  if (ontoShare && s_.cfg_.Performer->IsSharedFolder(a.Rename->From)) return shareOntoShare();
  if (apierror::IsMoveBetweenUsers(err) || ontoShare) {
    auto stored = s_.cfg_.Sources->Database().Tree(concurrent::Background());
    if (stored) {
      ActionSlice replacement = model::TransformMoveToUploadAndDelete(stored->tree, a);
      Plan nested(s_, ctx_);
      if (Error e = nested.Run(std::move(replacement))) {
        s_.Println("unable to perform transformed move..", e.Message());
        return errors::Wrap(e, "TransformMoveToUploadAndDelete");
      }
      goOn = true;
      return {};
    }
    s_.Printf("unable to get tree for transformMove => {}", stored.error().Message());
  }
  if (ontoShare) return shareOntoShare();
  if (const auto* link = syncerrors::IsLinkInTheWay(err)) {
    s_.cfg_.ErrorStore->Report(syncerrors::NewLinkInTheWayError(link->Path));
    return {};
  }
  Error cause = errors::Cause(err);
  for (Error e = err; e; e = errors::Unwrap(e)) cause = e;
  if (files::IsStorageCrcError(cause)) {
    s_.cfg_.ErrorStore->Report(classify::NewUploadError(a.Path(), cause));
    return {};
  }
  if (WritesLocally(a.ActionType)) {
    const LPath parent = s_.localRoot().JoinRel(a.Parent);
    if (files::IsPermissionDeniedError(err) && !s_.cfg_.CanWriteFolder(parent)) {
      return syncerrors::NewBlockingError(
          ::qerror::PermissionDeniedFolder,
          fmt::format("{} [{}] could not occur due to the folders permissions", model::String(a.ActionType), PathText(a)),
          a.Parent);
    }
    if (files::IsWriteProtectError(err)) {
      return syncerrors::NewBlockingError(::qerror::PermissionDeniedFolder, "The Media is write protected", a.Parent);
    }
  }
  if (a.ActionType == ActionType::Conflict && files::IsPermissionDeniedError(err)) {
    return syncerrors::NewBlockingError(::qerror::PermissionDeniedReplace, err.Message(), a.Path());
  }
  return err;
}

Error Sync::PerformActions(const concurrent::Context& ctx, ActionSlice actions) {
  auto [planCtx, cancel] = concurrent::WithCancel(ctx);
  // The groups belong to the outermost plan: it makes them and takes them away again.
  bool madeGroups = false;
  if (!up_ || !down_) {
    madeGroups = true;
    const LPath root = localRoot();
    auto make = [&](observe::GroupType type, const char* name, bool upload) {
      return observe::NewGroup(observe::TransferGroupInfo{.Type = type,
                                                          .Id = observe::NextGroupID(),
                                                          .Name = name,
                                                          .LocalRoot = root,
                                                          .RemoteRoot = cfg_.Remote,
                                                          .IsUpload = upload,
                                                          .DontAddToBatchTotals = false},
                               *cfg_.rt.clock);
    };
    up_ = make(observe::GroupType::SyncUpload, "sync-uploads", true);
    down_ = make(observe::GroupType::SyncDownload, "sync-downloads", false);
  }
  Error err = Plan(*this, planCtx).Run(std::move(actions));
  cancel();
  cfg_.ErrorStore->ValidateChildErrors(relativepath::Root());
  if (madeGroups) {
    if (cfg_.Observer) {
      cfg_.Observer->RemoveGroup(up_);
      cfg_.Observer->RemoveGroup(down_);
    }
    up_.reset();
    down_.reset();
  }
  return err;
}

}  // namespace qorsa::sync
