// Moving the sync root: the files (rename, else copy and check), the database records, the root
// file, then every part of the application. Files and configuration never part: a failure after
// the files moved puts them back, and when they cannot go back the new root is taken and the
// failure reported.
#include <algorithm>

#include <fmt/core.h>

#include "pkg/file/fsenv/fsenv.h"
#include "pkg/report/workingtree/workingtree.h"
#include "sync/app/app.h"
#include "sync/app/filter.h"
#include "sync/model/diff.h"

namespace qorsa::sync::app {

struct App::Moved {
  bool copied = false;
  std::function<Error(const Error&)> rollback;
  // The old root as it was before the copy.
  model::Tree before;
  // The new root as the copy left it: only the files of the old root that equal these may be
  // removed from it, also one written there while the copy ran and taken along.
  model::Tree copiedTree;
};

namespace {

bool sameAsRecord(fsenv::Env& env, const LPath& path, const model::File& record) {
  auto info = env.Lstat(path);
  if (!info || !info->IsRegular()) return false;
  return info->size == record.Size &&
         model::Time::FromUnixParts(info->mtime.tv_sec, info->mtime.tv_nsec).UnixMilli() == record.Mod.UnixMilli();
}

}  // namespace

Error App::MoveLocalRoot(const LPath& newRoot, const CopyFunction& copy) { return move(newRoot, copy, true); }

Error App::MoveNotStarted(const LPath& newRoot, const CopyFunction& copy) { return move(newRoot, copy, false); }

Result<App::Moved> App::moveFiles(const LPath& oldRoot, const LPath& newRoot, const CopyFunction& copy,
                                  bool* stayedMoved) {
  auto& env = *d_.rt.env;
  auto before = d_.sources->Local().Tree(concurrent::Background());
  if (!before) return errors::Fail(errors::Wrap(before.error(), "local.tree.before.move"));
  Moved moved;
  moved.before = std::move(before->tree);
  if (Error renamed = env.Rename(oldRoot, newRoot)) {
    log_->Printf("sync-move: rename failed: {}", renamed.Message());
    log_->Println("sync-move: attempting copy + delete");
    if (!copy) return errors::Fail(renamed);
    Copied c = copy(oldRoot, newRoot);
    moved.copied = true;
    moved.rollback = c.rollback;
    if (c.err) {
      log_->Printf("sync-move: copy failed: {}", c.err.Message());
      if (c.rollback) {
        if (Error r = c.rollback(c.err)) log_->Printf("sync-move: rollback failed: {}", r.Message());
      }
      return errors::Fail(c.err);
    }
  }
  auto fail = [&](const Error& err) -> Result<Moved> {
    if (!undoFiles(moved, oldRoot, newRoot, err)) {
      *stayedMoved = true;
      return errors::Fail(errors::Wrapf(err, "sync-move: the files stay at {}", newRoot.String()));
    }
    return errors::Fail(err);
  };
  d_.sources->SetLocalRoot(newRoot);
  auto after = d_.sources->Local().Tree(concurrent::Background());
  if (!after) return fail(errors::Wrap(after.error(), "local.tree.after.move"));

  auto ctx = model::DefaultContext();
  ctx->Trace = trace::NewDiscardTracer();
  std::shared_ptr<app::Context> checksums = context_;
  std::shared_ptr<Checksummer> checksummer = d_.checksummer;
  ctx->Checksum = [checksums, checksummer, newRoot](const Path& folder, model::File& f) -> Error {
    LPath path = newRoot.JoinRel(folder).Join(f.Name);
    Result<sync::Checksummed> sum = checksums ? checksums->Checksum(path)
                                    : checksummer ? checksummer->ChecksumFilepathWithReporter(path, {})
                                                  : Result<sync::Checksummed>(errors::Fail(errors::New("no checksummer")));
    if (!sum) return errors::Wrap(sum.error(), "ctx.Checksum");
    f.SetChecksum(sum->Checksum);
    return {};
  };
  auto diff = model::Diff(ctx, moved.before, after->tree);
  if (!diff) return fail(diff.error());
  if (diff->Equal()) {
    log_->Println("sync-move: localdiff say ok");
  } else if (diff->IsAllAdds()) {
    log_->Println("sync-move: localdiff found added files:", diff->String());
  } else {
    log_->Println("sync-move: localdiff says no:", diff->String());
    return fail(errors::New("the moved folder is not equal to the original folder"));
  }
  moved.copiedTree = std::move(after->tree);
  return moved;
}

bool App::undoFiles(Moved& moved, const LPath& oldRoot, const LPath& newRoot, const Error& cause) {
  if (moved.copied) {
    // The old root was never touched: removing the copy is all there is to undo.
    if (moved.rollback) {
      if (Error r = moved.rollback(cause)) log_->Printf("sync-move: rollback failed: {}", r.Message());
    }
    d_.sources->SetLocalRoot(oldRoot);
    return true;
  }
  if (Error back = d_.rt.env->Rename(newRoot, oldRoot)) {
    log_->Printf("sync-move: could not rename {} back to {}: {}", newRoot.String(), oldRoot.String(), back.Message());
    return false;
  }
  log_->Printf("sync-move: renamed {} back to {}", newRoot.String(), oldRoot.String());
  d_.sources->SetLocalRoot(oldRoot);
  return true;
}

Error App::moveDatabase(const LPath& oldRoot, const LPath& newRoot) {
  if (!d_.database->IsOpen()) {
    if (Error e = d_.database->Open()) return e;
  }
  Error moved = d_.database->MoveRoot(db::Root(std::string(oldRoot.ToBytes())), db::Root(std::string(newRoot.ToBytes())));
  if (moved && errors::Is(moved, db::ErrNoSuchBucket())) {
    log_->Println("sync-move: warning database move root:", moved.Message());
  } else if (moved) {
    return moved;
  }
  return d_.database->Close();
}

std::string KeptInOldRootError::Message() const {
  std::string out = fmt::format(
      "the sync root moved to {}, but {} {} in the old root {}, not part of the copy and not synced: move what you "
      "want to keep into the new root",
      NewRoot.String(), Kept.size(), Kept.size() == 1 ? "entry stayed" : "entries stayed", OldRoot.String());
  for (const LPath& p : Kept) out += "\n  kept " + p.String();
  return out;
}

const KeptInOldRootError* IsKeptInOldRoot(const Error& err) { return errors::As<KeptInOldRootError>(err); }

namespace {

// Every file, link and empty folder below dir, depth first.
void Leftovers(fsenv::Env& env, const LPath& dir, std::vector<LPath>& out) {
  auto entries = fsenv::ListInfo(env, dir);
  if (!entries) {
    out.push_back(dir);
    return;
  }
  for (const auto& e : *entries) {
    const LPath p = dir.Join(e.name);
    if (!e.info.IsDir()) {
      out.push_back(p);
      continue;
    }
    const std::size_t before = out.size();
    Leftovers(env, p, out);
    if (out.size() == before) out.push_back(p);
  }
}

}  // namespace

std::vector<LPath> App::removeCopiedOriginals(const Moved& moved, const LPath& oldRoot) {
  auto& env = *d_.rt.env;
  // Deepest first, so that a folder is looked at once its children have gone.
  model::PathSlice folders = moved.copiedTree.FolderNames();
  std::sort(folders.begin(), folders.end(),
            [](const Path& a, const Path& b) { return a.String().size() > b.String().size(); });
  for (const Path& folder : folders) {
    const model::Folder* record = moved.copiedTree.TryGet(folder);
    if (!record) continue;
    LPath dir = oldRoot.JoinRel(folder);
    for (const auto& f : record->Files()) {
      LPath path = dir.Join(f->Name);
      // Only what was copied and still equals what was copied: a change made meanwhile stays.
      if (!sameAsRecord(env, path, *f)) continue;
      if (Error e = env.Remove(path)) log_->Printf("Unable to remove old root after sync move: {}", e.Message());
    }
    auto left = env.ReadDir(dir);
    if (left && left->empty()) {
      if (Error e = env.Remove(dir)) log_->Printf("Unable to remove old root after sync move: {}", e.Message());
    }
  }
  std::vector<LPath> kept;
  auto there = fsenv::Exists(env, oldRoot);
  if (there && *there) {
    Leftovers(env, oldRoot, kept);
    log_->Printf("sync-move: kept in the old root {}, not part of the copy:", oldRoot.String());
    for (const LPath& p : kept) log_->Println("sync-move: kept", p.String());
  }
  return kept;
}

Error App::move(const LPath& newRoot, const CopyFunction& copy, bool started) {
  if (running_) return errors::New("cannot move local root while sync is running");
  auto& clock = *d_.rt.clock;
  const auto start = clock.Now();
  const LPath oldRoot = d_.localRoot;
  log_->Printf("sync-move: from {} => {}", oldRoot.String(), newRoot.String());
  d_.localEvents->Stop();
  if (!started) {
    if (auto next = d_.localEvents->New(newRoot)) d_.localEvents = next;
  }

  Error failure;
  bool stayedMoved = false;
  auto moved = moveFiles(oldRoot, newRoot, copy, &stayedMoved);
  if (!moved) {
    // Unless the files could not go back, nothing changed.
    if (!stayedMoved) {
      // The files stay where they were: so does the watch that a later start sets up.
      if (!started) {
        if (auto back = d_.localEvents->New(oldRoot)) d_.localEvents = back;
      }
      return moved.error();
    }
    failure = moved.error();
    if (Error e = moveDatabase(oldRoot, newRoot)) log_->Println("sync-move: database move root:", e.Message());
  } else if (Error e = moveDatabase(oldRoot, newRoot)) {
    if (undoFiles(*moved, oldRoot, newRoot, e)) return e;
    failure = errors::Wrapf(e, "sync-move: the files stay at {}", newRoot.String());
  }
  if (Error e = fsenv::ReplaceFile(*d_.rt.env, d_.appdata.Join("root"), newRoot.ToBytes(), 0600)) {
    if (!failure) failure = e;
  }

  d_.localRoot = newRoot;
  d_.sources->SetLocalRoot(newRoot);
  d_.performer->SetLocalRoot(newRoot);
  if (d_.rootMoved) {
    if (Error e = d_.rootMoved(oldRoot, newRoot)) log_->Println("sync-move: local file index:", e.Message());
  }
  d_.filter->SetLocalRoot(newRoot);
  d_.sources->SetPathfilter(d_.filter->ToPathFilter());
  if (d_.workingTreeFor) d_.workingTree = d_.workingTreeFor(newRoot);
  if (started) {
    if (engine_) engine_->MoveLocalRoot(newRoot, d_.workingTree);
    if (context_) context_->MoveLocalRoot(newRoot);
    if (auto next = d_.localEvents->New(newRoot)) d_.localEvents = next;
    (void)d_.localEvents->Start();
  }
  if (failure) {
    log_->Println("sync-move: the new root is kept after a failure:", failure.Message());
    return failure;
  }
  std::vector<LPath> kept;
  if (moved->copied) kept = removeCopiedOriginals(*moved, oldRoot);
  log_->Println("sync-move: completed in", std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count(),
                "ms");
  if (!kept.empty()) return Error(std::make_shared<KeptInOldRootError>(newRoot, oldRoot, std::move(kept)));
  return {};
}

}  // namespace qorsa::sync::app
