// The realtime loop: small plans made from the settled paths of both sides' events, diffed as
// minimal trees against the stored state, completed where an action needs metadata, checked
// against the other side's present state, and performed like a round's plan.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "pkg/report/workingtree/workingtree.h"
#include "sync/guard.h"
#include "sync/model/reconcile.h"
#include "sync/sync.h"

namespace qorsa::sync {

using model::Action;
using model::ActionSlice;
using model::ActionType;

namespace {

using namespace std::chrono_literals;

constexpr auto kRediffPause = 1s;
// Events can be missed (a watch added late, a push lost on a reconnect) without the event
// sources knowing; a periodic full check catches what they missed.
constexpr auto kFullCheckEvery = 1h;

// The subtree below path, depth first, one record per folder; the first error ends it.
Result<FolderMap> WalkTree(source::Source& from, const Path& path, const std::function<void(const Path&)>& onRead) {
  FolderMap out;
  std::vector<Path> stack{path};
  while (!stack.empty()) {
    Path p = std::move(stack.back());
    stack.pop_back();
    if (onRead) onRead(p);
    auto f = from.Folder(p);
    if (!f) return errors::Fail(f.error());
    for (const std::string& name : (*f)->Folders()) stack.push_back(p.Join(name));
    out[p] = std::move(*f);
  }
  return out;
}

EventsDiff FailedDiff(Error err, bool events = false) {
  EventsDiff d;
  d.err = std::move(err);
  d.events = events;
  return d;
}

std::vector<Path> Distinct(std::vector<Path> paths) {
  std::unordered_set<Path> seen;
  std::vector<Path> out;
  for (Path& p : paths) {
    if (seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

// What one folder record adds to the stored tree's count; a name listed twice counts once.
measure::Count RecordCount(const model::Folder* f) {
  measure::Count c;
  if (!f) return c;
  c.Folders = 1;
  for (const auto& file : f->Files()) {
    if (f->Get(file->Name) == file) c.AddFile(file->Size);
  }
  return c;
}

void Add(measure::Count& into, const measure::Count& c, int sign = 1) {
  into.Files += sign * c.Files;
  into.Bytes += sign * c.Bytes;
  into.Folders += sign * c.Folders;
}

Result<measure::Count> SubtreeCount(source::Source& stored, const Path& top) {
  auto sub = stored.SubTree(top);
  if (!sub) return errors::Fail(sub.error());
  measure::Count c;
  for (const auto& f : *sub) Add(c, RecordCount(f.get()));
  return c;
}

std::set<std::string> FolderNamesOf(const model::Folder* f) {
  if (!f) return {};
  return std::set<std::string>(f->Folders().begin(), f->Folders().end());
}

// How a pass changes the stored tree's count, read from the records of its settled folders and
// of the subtrees that came or went below them, so that a pass costs by what it changed and not
// by the size of the tree. Whatever it did not foresee makes it give up, and the caller counts
// the whole tree instead.
class PassCount {
 public:
  // Before the actions run: the subtrees the current side no longer has below a settled folder
  // are counted while the stored tree still holds them.
  PassCount(const EventsDiff& got, source::Source& stored) : paths_(got.paths), before_(got.dump.Left.Initial) {
    for (const Path& f : paths_) {
      const model::Folder* was = before_.TryGet(f);
      if (!was) continue;
      const model::Folder* now = got.dump.Right.Initial.TryGet(f);
      const std::set<std::string> kept = FolderNamesOf(now);
      for (const std::string& name : was->Folders()) {
        if (kept.contains(name)) continue;
        const Path child = f.Join(name);
        auto c = SubtreeCount(stored, child);
        if (!c) {
          ok_ = false;
          return;
        }
        gone_.emplace(child, *c);
      }
    }
  }

  // After the actions ran; nothing when the change cannot be told from what was read.
  std::optional<measure::Count> Delta(source::Source& stored) {
    if (!ok_) return std::nullopt;
    auto after = stored.MinimalTree(paths_);
    if (!after) return std::nullopt;
    std::vector<Path> went, came;
    for (const Path& f : paths_) {
      const std::set<std::string> was = FolderNamesOf(before_.TryGet(f));
      const std::set<std::string> is = FolderNamesOf(after->TryGet(f));
      for (const auto& n : was)
        if (!is.contains(n)) went.push_back(f.Join(n));
      for (const auto& n : is)
        if (!was.contains(n)) came.push_back(f.Join(n));
    }
    went = Outermost(Distinct(std::move(went)));
    came = Outermost(Distinct(std::move(came)));
    auto inside = [&](const Path& p) {
      for (const auto* roots : {&went, &came}) {
        for (const Path& r : *roots)
          if (p == r || r.IsParentOf(p)) return true;
      }
      return false;
    };
    measure::Count delta;
    // A settled folder inside a subtree that came or went is counted with that subtree.
    for (const Path& f : Distinct(paths_)) {
      if (inside(f)) continue;
      Add(delta, RecordCount(after->TryGet(f)));
      Add(delta, RecordCount(before_.TryGet(f)), -1);
    }
    for (const Path& r : went) {
      auto it = gone_.find(r);
      if (it == gone_.end()) return std::nullopt;
      Add(delta, it->second, -1);
    }
    for (const Path& r : came) {
      auto c = SubtreeCount(stored, r);
      if (!c) return std::nullopt;
      Add(delta, *c);
    }
    return delta;
  }

 private:
  static std::vector<Path> Outermost(std::vector<Path> roots) {
    std::vector<Path> out;
    for (const Path& p : roots) {
      if (std::none_of(roots.begin(), roots.end(), [&](const Path& q) { return q.IsParentOf(p); })) out.push_back(p);
    }
    return out;
  }

  std::vector<Path> paths_;
  const model::Tree& before_;
  std::map<Path, measure::Count> gone_;
  bool ok_ = true;
};


}  // namespace

void RealtimeTreeDump::Dump(fsenv::Env& env, const LPath& folder) const {
  (void)Left.Initial.Save(env, folder.Join("left.initial.tree"));
  (void)Left.Final.Save(env, folder.Join("left.final.tree"));
  (void)Right.Initial.Save(env, folder.Join("right.initial.tree"));
  (void)Right.Final.Save(env, folder.Join("right.final.tree"));
}

std::pair<bool, Error> CompareTrees(const model::Context& dctx, const Path& src, const Path& dst,
                                    const FolderMap& dstTree, const FolderMap& srcTree, trace::Tracer& log) {
  for (const auto& [path, record] : dstTree) {
    auto rel = path.RelativeTo(dst);
    const Path translated = rel ? src.JoinRel(*rel) : path;
    auto it = srcTree.find(translated);
    if (!rel || it == srcTree.end()) {
      log.Printf("no such folder for tree comparison [{}] => [{}]", path.String(), translated.String());
      return {false, {}};
    }
    auto d = it->second->Diff(dctx, *record);
    if (d->HasChanges()) {
      log.Println("diff unequal", d->String());
      return {false, {}};
    }
  }
  return {true, {}};
}

// --- the loop -------------------------------------------------------------------------------

void Sync::BeginRealtime(const concurrent::Context& parent) {
  // The loop writes the database: a stored tree kept for the next round would only hold memory.
  dropStored();
  if (realtime_) realtime_->second();
  realtime_ = concurrent::WithCancel(parent);
  setCancel(realtime_->second);
  realtimeStarted_ = cfg_.rt.clock->Now();
  Println("* sync event loop started");
}

Error Sync::endRealtime(Error err) {
  if (realtime_) realtime_->second();
  realtime_.reset();
  Println("* sync event loop stopped", err.Message());
  return err;
}

std::optional<Error> Sync::Tick() {
  if (!realtime_) return ErrActionCancelled();
  const concurrent::Context& ctx = realtime_->first;
  wait_.Add(1);
  struct DoneAtEnd {
    concurrent::WaitGroup& w;
    ~DoneAtEnd() { w.Done(); }
  } doneAtEnd{wait_};
  if (ctx.Err()) return endRealtime(ErrActionCancelled());
  if (cfg_.rt.clock->Now() - realtimeStarted_ >= kFullCheckEvery) return endRealtime(ErrFullCheckDue());
  Error err = ProcessEvents(ctx, kSettle);
  // A pass cut short by Stop ends the loop at the cancelled context, not as a failure.
  if (ctx.Err()) return endRealtime(ErrActionCancelled());
  if (!err || err.SameAs(ErrActionCancelled())) return std::nullopt;
  Printf("sync.event.processing.err: {}", err.Message());
  return endRealtime(err);
}

// --- one pass -------------------------------------------------------------------------------

Error Sync::ProcessEvents(const concurrent::Context& ctx, std::chrono::nanoseconds settle) {
  if (!cfg_.EventSourceFactory) return errors::New("ProcessEvents: the engine has no event sources");
  auto localEvents = cfg_.EventSourceFactory->Local();
  auto remoteEvents = cfg_.EventSourceFactory->Remote();
  if (!localEvents || !remoteEvents) return errors::New("ProcessEvents: the engine has no event sources");
  if (Error e = localEvents->Error()) return errors::Wrap(e, "ProcessEvents");
  if (Error e = remoteEvents->Error()) return errors::Wrap(e, "ProcessEvents");
  // A root removed while its watch was made again leaves no event behind: without this look the
  // loop would report up to date on a root that is gone until the next full check.
  if (cfg_.RootDeletedFunc && cfg_.RootDeletedFunc()) {
    return errors::Wrap(syncerrors::NewBlockingError(::qerror::RootDeleted, "the sync root has been deleted"),
                        "ProcessEvents");
  }

  auto wt = workingTree();
  bool localHadEvents = false;
  struct AtEnd {
    Sync& s;
    std::shared_ptr<workingtree::WorkingTree> wt;
    bool& localHadEvents;
    ~AtEnd() {
      s.cfg_.Context->UpdateState(::status::Idle);
      if (wt) wt->SetScanning(false);
      if (localHadEvents) s.cfg_.ErrorStore->ValidateChildErrors(relativepath::Root());
    }
  } atEnd{*this, wt, localHadEvents};

  std::size_t made = 0;
  // The count follows each side's actions; only what could not be followed counts the tree.
  bool recount = false;
  struct Recount {
    Sync& s;
    bool& needed;
    ~Recount() {
      if (!needed) return;
      s.Println("sync.count: a pass's changes could not be followed, counting the stored tree");
      s.refreshLocalCount();
    }
  } recountAtEnd{*this, recount};
  auto side = [&](EventSource& events, source::Source& current, bool local) -> Error {
    auto dctx = NewDiffContext();
    EventsDiff got = GetDiffForEvents(ctx, dctx, settle, events, cfg_.Sources->Database(), current);
    if (local && got.events) localHadEvents = true;
    if (got.err) {
      if (got.err.SameAs(ErrNoEvents())) return {};
      return errors::Wrap(got.err, "GetDiffForEvents");
    }
    if (cfg_.RootDeletedFunc && cfg_.RootDeletedFunc()) {
      return syncerrors::NewBlockingError(::qerror::RootDeleted, "the sync root has been deleted");
    }
    if (wt) wt->SetScanning(true);
    cfg_.Context->UpdateState(::status::Working);
    if (!cfg_.DumpTreeLocation.IsEmpty()) got.dump.Dump(*cfg_.rt.env, cfg_.DumpTreeLocation);
    ActionSlice actions =
        local ? model::LocalActions(*got.diff, got.dump.Right.Final) : model::RemoteActions(*got.diff, got.dump.Right.Final);
    made += actions.size();
    if (Error guard = guardEventDeletions(actions, got.dump.Left.Final)) return guard;
    PassCount count(got, cfg_.Sources->Database());
    Error err = local ? ProcessLocalActions(ctx, dctx, actions) : ProcessRemoteActions(ctx, dctx, actions);
    if (err) Printf("sync.{}action.failed => {}", local ? "local" : "remote", err.Message());
    if (actions.empty()) return err;
    if (auto delta = count.Delta(cfg_.Sources->Database())) {
      setCounts([&](Counted& c) {
        Add(c.local, *delta);
        if (c.local.Files < 0 || c.local.Bytes < 0 || c.local.Folders < 0) recount = true;
      });
    } else {
      recount = true;
    }
    return err;
  };
  if (Error e = side(*localEvents, cfg_.Sources->Local(), true)) return e;
  if (Error e = side(*remoteEvents, cfg_.Sources->Remote(), false)) return e;
  if (made > 0) (void)performCompletion(ctx);
  return {};
}

EventsDiff Sync::GetDiffForEvents(const concurrent::Context& ctx, std::shared_ptr<model::Context> dctx,
                                  std::chrono::nanoseconds settle, EventSource& events, source::Source& left,
                                  source::Source& right) {
  std::vector<Path> carried;
  for (;;) {
    auto [paths, index] = events.GetEvents(settle);
    if (carried.empty()) {
      if (paths.empty()) return FailedDiff(ErrNoEvents(), false);
      carried = std::move(paths);
    } else {
      carried.insert(carried.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
      carried = Distinct(std::move(carried));
    }
    cfg_.Context->UpdateState(::status::Evaluating);
    EventsDiff d = getDiffForPaths(dctx, carried, left, right);
    d.events = true;
    d.paths = carried;
    if (d.err) return d;
    const EventIndex now = events.Index();
    if (now == index) return d;
    // The diff may already be stale: newer events on the same side could undo or extend what it
    // saw. Build it again once the side has been quiet through one diff.
    Printf("WARNING: event index has updated since determining diff: {} => {}", index, now);
    if (cfg_.rt.clock->Sleep(ctx, kRediffPause)) return FailedDiff(ErrActionCancelled(), true);
  }
}

EventsDiff Sync::getDiffForPaths(std::shared_ptr<model::Context> dctx, const std::vector<Path>& paths,
                                 source::Source& left, source::Source& right) {
  EventsDiff out;
  auto r = right.MinimalTree(paths);
  if (!r) return FailedDiff(errors::Wrap(r.error(), "processEvents"));
  auto l = left.MinimalTree(paths);
  if (!l) return FailedDiff(errors::Wrap(l.error(), "processEvents"));
  out.dump.Left.Initial = l->Copy();
  out.dump.Right.Initial = r->Copy();
  out.dump.Left.Final = std::move(*l);
  out.dump.Right.Final = std::move(*r);
  model::Tree& lt = out.dump.Left.Final;
  model::Tree& rt = out.dump.Right.Final;

  auto md = model::minimalDiff(dctx, lt, rt);
  if (!md) return FailedDiff(md.error());
  if (md->needMetadata.empty()) {
    out.diff = std::move(md->diff);
    return out;
  }
  for (const Path& p : Distinct(md->needMetadata)) {
    for (auto [src, tree] : {std::pair{&left, &lt}, std::pair{&right, &rt}}) {
      auto sub = src->SubTree(p);
      if (!sub) return FailedDiff(errors::Wrap(sub.error(), "processEvents.SubTree"));
      for (model::FolderRef& f : *sub) tree->Add(std::move(f));
    }
  }
  auto again = model::minimalDiff(dctx, lt, rt);
  if (!again) return FailedDiff(again.error());
  if (!again->needMetadata.empty()) return FailedDiff(ErrMinimalDiffRound2());
  out.diff = std::move(again->diff);
  return out;
}

// Deletions that arrive as events meet the full check's rule. The pass knows only part of the
// stored tree: the folders it deletes are read whole for their files, and a side whose every
// synced file goes reads as empty.
Error Sync::guardEventDeletions(const ActionSlice& actions, const model::Tree& storedPart) {
  bool deletes = false;
  model::Tree synced = storedPart.Copy();
  for (const Action& a : actions) {
    switch (a.ActionType) {
      case ActionType::DeleteLocalFolder:
      case ActionType::DeleteRemoteFolder: {
        auto sub = cfg_.Sources->Database().SubTree(a.Path());
        if (!sub) return errors::Wrap(sub.error(), "mass deletion guard");
        for (model::FolderRef& f : *sub) synced.Add(std::move(f));
        deletes = true;
        break;
      }
      case ActionType::DeleteLocalFile:
      case ActionType::DeleteRemoteFile: deletes = true; break;
      default: break;
    }
  }
  if (!deletes) return {};
  const Deletions d = CountDeletions(actions, synced);
  const std::int64_t files = localCount().Files;
  return MassDeletionRule(d, files, d.remote >= files, d.local >= files);
}

// --- one side's actions ---------------------------------------------------------------------

Error Sync::ProcessLocalActions(const concurrent::Context& ctx, std::shared_ptr<model::Context> dctx,
                                const ActionSlice& actions) {
  return processActions(ctx, std::move(dctx), actions, true);
}

Error Sync::ProcessRemoteActions(const concurrent::Context& ctx, std::shared_ptr<model::Context> dctx,
                                 const ActionSlice& actions) {
  return processActions(ctx, std::move(dctx), actions, false);
}

Error Sync::processActions(const concurrent::Context& ctx, std::shared_ptr<model::Context> dctx,
                           const ActionSlice& actions, bool local) {
  const char* side = local ? "local" : "remote";
  if (actions.empty()) return {};
  for (const Action& a : actions) {
    if (a.ActionType == ActionType::AnErrorOccurred) {
      return errors::Wrap(errors::New("event-translate.error"), local ? "process.local" : "process.remote");
    }
  }
  auto batches = model::Group(actions);
  if (!batches) return batches.error();
  for (ActionSlice& batch : *batches) {
    if (Error e = ensureMetadata(*dctx, batch, local)) {
      Println(fmt::format("unable to ensureMetadata for {} actions", side), e.Message());
      return e;
    }
    if (Error e = confirmOtherSide(*dctx, batch, local)) return e;
    if (Error e = PerformActions(ctx, batch)) {
      Println(fmt::format("unable to perform {} actions", side), e.Message());
      return e;
    }
  }
  Printf("sync.{}actions {} ok", side, actions.size());
  return {};
}

Error Sync::ensureMetadata(model::Context& dctx, ActionSlice& batch, bool) {
  if (batch.empty() || !batch.front().NeedsMetadata) return {};
  const Action& first = batch.front();
  if (batch.size() > 1) {
    return errors::Errorf("only single actions should require metadata: {} => {}", model::String(first.ActionType),
                          first.String());
  }
  auto [completed, resolved] = GetMetatadataForAction(dctx, first);
  if (!resolved) return {};
  Printf("resolved metadata for {} to {} actions", model::String(first.ActionType), completed.size());
  batch = std::move(completed);
  return {};
}

std::pair<ActionSlice, bool> Sync::GetMetatadataForAction(model::Context& dctx, const Action& action) {
  const std::pair<ActionSlice, bool> unresolved{{action}, false};
  switch (action.ActionType) {
    case ActionType::Download: {
      if (!action.File) return unresolved;
      auto listed = cfg_.Sources->Remote().Folder(action.Parent);
      if (!listed) {
        Printf("could not get metadata for resolved error [{}] => {}", action.Parent.Join(action.File->Name).String(),
               listed.error().Message());
        return unresolved;
      }
      const model::File* found = (*listed)->Find(action.File->Name);
      if (!found) return unresolved;
      Action a = action;
      a.File = model::Copy(*action.File);
      a.File->Mod = found->Mod;
      a.File->SetCre(found->Cre());
      a.File->Size = found->Size;
      a.File->SetChecksum(found->Checksum());
      a.NeedsMetadata = false;
      return {{a}, true};
    }
    case ActionType::RestoreTree: {
      const Path path = action.Parent.Join(*action.FolderName);
      auto tree = GetRemoteTree(path);
      if (!tree) {
        Printf("unable to get tree for restore_tree:{} => {}", path.String(), tree.error().Message());
        return unresolved;
      }
      ActionSlice restored = model::ActionsFromRestoreData(*tree);
      Printf("Got {} actions after restore of {}", restored.size(), path.String());
      return {std::move(restored), true};
    }
    case ActionType::RenameRemoteFolder: {
      const Path& from = action.Rename->From;
      const Path& to = action.Rename->To;
      auto moved = GetTree(to, cfg_.Sources->Local());
      if (!moved) {
        Printf("Unable to get local tree for possible move => {}", moved.error().Message());
        return unresolved;
      }
      auto stored = GetTree(from, cfg_.Sources->Database());
      if (!stored) {
        Printf("Unable to get stored tree for possible move => {}", stored.error().Message());
        return unresolved;
      }
      if (!CompareTrees(dctx, from, to, *moved, *stored, *log_).first) {
        Printf("trees were not equal {} => {}", from.String(), to.String());
        Println("restarting sync...");
        return unresolved;
      }
      Action a = action;
      a.NeedsMetadata = false;
      return {{a}, true};
    }
    case ActionType::RenameRemoteFile: {
      const Path& from = action.Rename->From;
      const Path& to = action.Rename->To;
      auto folder = cfg_.Sources->Database().Folder(from.DirOrRoot());
      if (!folder) {
        Printf("No such file-folder: {}", from.String());
        return unresolved;
      }
      const model::File* stored = (*folder)->Find(from.Base());
      if (!stored) {
        Printf("No such file: {}", from.String());
        return unresolved;
      }
      model::FileRef probe = model::NewFile(to.Base(), stored->Mod, stored->Size);
      if (Error e = dctx.Checksum(to.DirOrRoot(), *probe)) {
        Printf("could not checksum file: {} => {}", to.String(), e.Message());
        return unresolved;
      }
      Printf("checksum of: {} => {} == {} ??", to.String(), probe->Checksum(), stored->Checksum());
      if (probe->Checksum() != stored->Checksum()) {
        Println("restarting sync...");
        return unresolved;
      }
      Action a = action;
      a.NeedsMetadata = false;
      return {{a}, true};
    }
    default:
      return unresolved;
  }
}

Result<FolderMap> Sync::GetRemoteTree(const Path& path) {
  Printf("Getting remote tree: {}", path.String());
  return WalkTree(cfg_.Sources->Remote(), path, {});
}

Result<FolderMap> Sync::GetTree(const Path& path, source::Source& from) {
  return WalkTree(from, path, [this](const Path& p) { Printf("Getting tree.folder: {}", p.String()); });
}

// A side's plan is made from that side's events only; the other side may have changed since its
// last sync without its events having arrived (or settled) yet. Acting then would overwrite or
// delete a version nobody has seen, so each action's target must still be what the stored
// record says; otherwise the pass ends and the full check that follows sees both changes and
// keeps both versions.
Error Sync::confirmOtherSide(model::Context& dctx, const ActionSlice& batch, bool local) {
  source::Source& other = local ? cfg_.Sources->Remote() : cfg_.Sources->Local();
  source::Source& stored = cfg_.Sources->Database();
  const char* otherName = local ? "remote" : "local";
  std::unordered_map<Path, model::FolderRef> storedSeen;
  std::unordered_map<Path, Result<model::FolderRef>> otherSeen;

  // A missing record reads as null.
  auto storedAt = [&](const Path& p) -> model::Folder* {
    auto it = storedSeen.find(p);
    if (it == storedSeen.end()) {
      auto got = stored.Folder(p);
      it = storedSeen.emplace(p, got ? *got : model::FolderRef()).first;
    }
    return it->second.get();
  };
  // A folder the other side cannot list counts as absent where nothing was stored, else as a
  // failed confirmation.
  auto otherAt = [&](const Path& p) -> Result<model::Folder*> {
    auto it = otherSeen.find(p);
    if (it == otherSeen.end()) it = otherSeen.emplace(p, other.Folder(p)).first;
    if (it->second) return it->second->get();
    if (!storedAt(p)) return nullptr;
    return errors::Fail(errors::Wrapf(it->second.error(), "confirm {}", p.String()));
  };
  auto sameFile = [&](const Path& file) -> Result<bool> {
    const Path parent = file.DirOrRoot();
    const std::string name = file.Base();
    auto o = otherAt(parent);
    if (!o) return errors::Fail(o.error());
    model::Folder* s = storedAt(parent);
    const model::File* sf = s ? s->Find(name) : nullptr;
    const model::File* of = *o ? (*o)->Find(name) : nullptr;
    if (!sf || !of) return !sf && !of;
    return dctx.FileDiff(*sf, *of);
  };
  auto sameFolder = [&](const Path& path) -> Result<bool> {
    auto o = otherAt(path);
    if (!o) return errors::Fail(o.error());
    model::Folder* s = storedAt(path);
    if (!s || !*o) return !s && !*o;
    return !s->Diff(dctx, **o)->HasChanges();
  };
  auto freeAt = [&](const Path& path) -> Result<bool> {
    auto o = otherAt(path.DirOrRoot());
    if (!o) return errors::Fail(o.error());
    const std::string name = path.Base();
    return !*o || (!(*o)->ContainsFile(name) && !(*o)->ContainsFolder(name));
  };

  for (const Action& a : batch) {
    std::vector<std::pair<Path, Result<bool>>> checks;
    switch (a.ActionType) {
      case ActionType::Upload:
      case ActionType::Download:
      case ActionType::DeleteRemoteFile:
      case ActionType::DeleteLocalFile:
        if (a.File) checks.emplace_back(a.Path(), sameFile(a.Path()));
        break;
      case ActionType::RenameRemoteFile:
      case ActionType::RenameLocalFile:
        checks.emplace_back(a.Rename->From, sameFile(a.Rename->From));
        checks.emplace_back(a.Rename->To, freeAt(a.Rename->To));
        break;
      case ActionType::DeleteRemoteFolder:
      case ActionType::DeleteLocalFolder:
        checks.emplace_back(a.Path(), sameFolder(a.Path()));
        break;
      case ActionType::RenameRemoteFolder:
      case ActionType::RenameLocalFolder:
        checks.emplace_back(a.Rename->From, sameFolder(a.Rename->From));
        checks.emplace_back(a.Rename->To, freeAt(a.Rename->To));
        break;
      default:
        break;
    }
    for (auto& [path, same] : checks) {
      if (same && *same) continue;
      // A folder the stored state knows and the other side cannot list has most likely gone
      // there; either way only a full check can tell.
      std::string why = same ? fmt::format("{} changed on the {} side since the last sync", path.String(), otherName)
                             : fmt::format("{} could not be confirmed on the {} side: {}", path.String(), otherName,
                                           same.error().Message());
      Printf("sync.realtime.stale: {} ({})", why, model::String(a.ActionType));
      return errors::Wrap(ErrFullCheckDue(), why);
    }
  }
  return {};
}

}  // namespace qorsa::sync
