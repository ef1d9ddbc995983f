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
  // What the copy leaves out on purpose; it goes with the old root.
  std::function<bool(const Path&)> skipped;
  // The old root as it was before the copy.
  model::Tree before;
};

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
    moved.skipped = c.skipped;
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
      "the sync root moved to {}, but {} {} in the old root {}, written or changed there while it was copied: move "
      "what you want to keep into the new root",
      NewRoot.String(), Kept.size(), Kept.size() == 1 ? "entry stayed" : "entries stayed", OldRoot.String());
  for (const LPath& p : Kept) out += "\n  kept " + p.String();
  return out;
}

const KeptInOldRootError* IsKeptInOldRoot(const Error& err) { return errors::As<KeptInOldRootError>(err); }

namespace {

// The original still is what the copy holds at its place: a regular file (a link followed, as the
// copy follows it) of the copy's size and time, which the copy keeps.
bool sameAsCopy(fsenv::Env& env, const LPath& original, const LPath& copy) {
  auto from = env.Stat(original);
  auto to = env.Lstat(copy);
  if (!from || !to || !from->IsRegular() || !to->IsRegular()) return false;
  auto ms = [](const timespec& t) { return model::Time::FromUnixParts(t.tv_sec, t.tv_nsec).UnixMilli(); };
  return from->size == to->size && ms(from->mtime) == ms(to->mtime);
}

// Removes below from what the copy holds at the same place below to, and what it left out on
// purpose, deepest first; every entry that stays is added to kept.
void removeCopied(fsenv::Env& env, const LPath& from, const LPath& to, const Path& rel,
                  const std::function<bool(const Path&)>& skipped, trace::Tracer& log, std::vector<LPath>& kept) {
  auto remove = [&](const LPath& path) {
    if (Error e = env.Remove(path)) {
      log.Printf("Unable to remove old root after sync move: {}", e.Message());
      kept.push_back(path);
    }
  };
  auto entries = fsenv::ListInfo(env, from);
  if (!entries) {
    log.Printf("Unable to remove old root after sync move: {}", entries.error().Message());
    kept.push_back(from);
    return;
  }
  for (const auto& e : *entries) {
    const LPath original = from.Join(e.name), copy = to.Join(e.name);
    const Path below = rel.Join(e.name);
    if (e.info.IsDir()) {
      removeCopied(env, original, copy, below, skipped, log, kept);
    } else if ((skipped && skipped(below)) || sameAsCopy(env, original, copy)) {
      remove(original);
    } else {
      kept.push_back(original);
    }
  }
  auto left = env.ReadDir(from);
  if (!left || !left->empty()) return;
  // An empty folder the copy does not hold came during the copy.
  auto made = env.Lstat(to);
  if (made && made->IsDir()) {
    remove(from);
  } else {
    kept.push_back(from);
  }
}

}  // namespace

std::vector<LPath> App::removeCopiedOriginals(const Moved& moved, const LPath& oldRoot, const LPath& newRoot) {
  std::vector<LPath> kept;
  removeCopied(*d_.rt.env, oldRoot, newRoot, Path(), moved.skipped, *log_, kept);
  if (!kept.empty()) {
    log_->Printf("sync-move: kept in the old root {}, written or changed there during the copy:", oldRoot.String());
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
  if (d_.workWatcher) {
    // The old root's tree leaves the registry, whose check would find that root missing.
    if (d_.workingTree) d_.workWatcher->Remove(d_.workingTree);
    d_.workingTree = d_.workWatcher->New(newRoot);
  }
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
  if (moved->copied) kept = removeCopiedOriginals(*moved, oldRoot, newRoot);
  log_->Println("sync-move: completed in", std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count(),
                "ms");
  if (!kept.empty()) return Error(std::make_shared<KeptInOldRootError>(newRoot, oldRoot, std::move(kept)));
  return {};
}

}  // namespace qorsa::sync::app
