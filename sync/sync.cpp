#include "sync/sync.h"

#include <condition_variable>

#include <nlohmann/json.hpp>

#include "pkg/datetime/datetime.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/workingtree/workingtree.h"
#include "pkg/system/system.h"
#include "sync/guard.h"
#include "sync/model/diff.h"
#include "sync/model/reconcile.h"

namespace qorsa::sync {

using model::ActionType;

namespace {

using namespace std::chrono_literals;

constexpr auto kChecksumProgressEvery = 20s;
// Listings a round makes when its plans keep meeting items changed after the listing.
constexpr int kListingsPerRound = 3;

std::string DurString(concurrent::Duration d) {
  return datetime::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

std::string Dur(concurrent::Clock& clock, concurrent::Time start) { return DurString(clock.Now() - start); }

// The remote listing of a round. It waits on the network and on another process, so it runs on
// a task of its own while the round reads the stored and local trees; the round takes its
// result when it needs it. Whichever way the round ends, it cancels a listing still running and
// waits for its end: no task of the round outlives it.
class Listing {
 public:
  // onFailure runs on the listing's task when the listing fails, before the round can take the
  // failure. An executor that refuses the task (it has stopped) leaves the listing to run at
  // once on the caller's task.
  Listing(concurrent::Executor& executor, source::Source& remote, const concurrent::Context& round,
          concurrent::Clock& clock, concurrent::CancelFunc onFailure)
      : s_(std::make_shared<State>()) {
    auto [ctx, cancel] = concurrent::WithCancel(round);
    cancel_ = cancel;
    auto run = [s = s_, &remote, ctx, cancel, &clock, onFailure = std::move(onFailure)](std::stop_token stop) {
      std::stop_callback<concurrent::CancelFunc> onStop(stop, cancel);
      const concurrent::Time start = clock.Now();
      Result<source::TreeResult> r = remote.Tree(ctx);
      const concurrent::Duration took = clock.Now() - start;
      if (!r) {
        {
          std::lock_guard lock(s->mu);
          s->failed = true;
        }
        onFailure();
      }
      {
        std::lock_guard lock(s->mu);
        s->result.emplace(std::move(r));
        s->took = took;
      }
      s->cv.notify_all();
    };
    if (!executor.Post(run)) run(std::stop_token());
  }
  ~Listing() {
    Cancel();
    wait();
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // Ends a listing still running; its failure then stands for the cancellation only.
  void Cancel() {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->result && !s_->failed) s_->cancelled = true;
    }
    cancel_();
  }
  // Waits for the end. The result can be taken once.
  Result<source::TreeResult> Take() {
    wait();
    std::lock_guard lock(s_->mu);
    return std::move(*s_->result);
  }
  // Whether Cancel came while the listing still ran and had not failed.
  bool Cancelled() {
    std::lock_guard lock(s_->mu);
    return s_->cancelled;
  }
  concurrent::Duration Took() {
    wait();
    std::lock_guard lock(s_->mu);
    return s_->took;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<source::TreeResult>> result;
    concurrent::Duration took{};
    bool failed = false;     // set before onFailure runs
    bool cancelled = false;  // Cancel came while the listing ran and had not failed
  };
  void wait() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->result.has_value(); });
  }

  std::shared_ptr<State> s_;
  concurrent::CancelFunc cancel_;
};

}  // namespace

const Error& ErrBeingHandled() {
  static const Error e = errors::NewSentinel("Error is being handled elsewhere");
  return e;
}
const Error& ErrNoEvents() {
  static const Error e = errors::NewSentinel("NoEvents");
  return e;
}
const Error& ErrMinimalDiffRound2() {
  static const Error e = errors::NewSentinel("MinimalDiff round 2 required more metadata... do full restart");
  return e;
}
const Error& ErrMissingEvents() {
  static const Error e = errors::NewSentinel("Missing events. Restart sync please");
  return e;
}
const Error& ErrPlanIncomplete() {
  static const Error e =
      errors::NewSentinel("the account refused new remote folders: the plan stopped before its end");
  return e;
}
const Error& ErrFullCheckDue() {
  static const Error e = errors::NewSentinel("full check due");
  return e;
}

Error UnwrapCancelError(const Error& err) {
  if (!err) return err;
  if (errors::Is(err, concurrent::Canceled()) || errors::Is(err, ErrActionCancelled())) return ErrActionCancelled();
  Error inner = err;
  for (Error e = err; e; e = errors::Unwrap(e)) inner = e;
  if (apierror::GrpcCode(inner) == 1 || apierror::GrpcCode(err) == 1) return ErrActionCancelled();
  return err;
}

model::ActionSlice SyncCompletePlan() {
  model::Action a;
  a.ActionType = ActionType::SyncComplete;
  return {a};
}

// --- Status ---------------------------------------------------------------------------------

std::string Status::Save() const {
  nlohmann::ordered_json j;
  j["Paused"] = Paused;
  j["LocalCount"] = LocalCount.ToJSON();
  j["TotalCount"] = TotalCount.ToJSON();
  auto sys = std::chrono::time_point_cast<std::chrono::nanoseconds>(LastUpdated);
  j["LastUpdated"] = datetime::FormatRFC3339Nano(datetime::Time(datetime::SysTime(sys.time_since_epoch())).Local());
  j["SyncState"] = static_cast<int>(SyncState);
  return j.dump();
}

Error Status::Load(std::string_view text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::New("status: not a JSON object");
  if (auto it = j.find("Paused"); it != j.end() && it->is_boolean()) Paused = it->get<bool>();
  if (auto it = j.find("LocalCount"); it != j.end()) {
    if (Error e = LocalCount.FromJSON(*it)) return e;
  }
  if (auto it = j.find("TotalCount"); it != j.end()) {
    if (Error e = TotalCount.FromJSON(*it)) return e;
  }
  if (auto it = j.find("LastUpdated"); it != j.end()) {
    if (!it->is_string()) return errors::New("status: LastUpdated is not a text");
    auto t = datetime::ParseRFC3339(it->get<std::string>());
    if (!t) return t.error();
    LastUpdated = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(t->ToSysTime().time_since_epoch()));
  }
  if (auto it = j.find("SyncState"); it != j.end()) {
    if (!it->is_number_integer()) return errors::New("status: SyncState is not a number");
    SyncState = static_cast<sync::SyncState>(it->get<int>());
  }
  return {};
}

// --- Sync -----------------------------------------------------------------------------------

Result<std::unique_ptr<Sync>> Sync::New(Config config) {
  const char* missing = !config.Database        ? "database"
                        : !config.Sources       ? "tree sources"
                        : !config.Performer     ? "performer"
                        : !config.Context       ? "context"
                        : !config.ErrorStore    ? "error store"
                        : !config.WorkingTree   ? "working tree"
                        : !config.rt.clock ? "clock"
                        : !config.rt.env   ? "file system"
                        : !config.rt.executor ? "executor"
                        : !config.CanWriteFolder ? "writable-folder check"
                                                   : nullptr;
  if (missing) return errors::Fail(errors::Errorf("sync engine: no {}", missing));
  std::unique_ptr<Sync> s(new Sync(std::move(config)));
  if (Error e = s->countStoredAndKeep()) s->Printf("error fetching tree: {}", e.Message());
  return s;
}

Error Sync::countStoredAndKeep() {
  // Read before the tree: a write that the read could miss changes it.
  const std::optional<std::uint64_t> stamp = cfg_.Database->ChangeStamp();
  source::Source& from = cfg_.Sources->Database();
  auto stored = from.Tree(concurrent::Background());
  if (!stored) return stored.error();
  setCounts([&](Counted& c) { c.local = stored->count; });
  if (stamp) keepStored(Preloaded{.stored = std::move(*stored), .from = &from, .stamp = *stamp});
  return {};
}

std::optional<Sync::Preloaded> Sync::takePreloaded() {
  std::shared_ptr<Preloaded> p = preloaded_.exchange(nullptr);
  if (!p || p->from != &cfg_.Sources->Database() || cfg_.Database->ChangeStamp() != p->stamp) return std::nullopt;
  return std::move(*p);
}

void Sync::keepStored(Preloaded p) { preloaded_.store(std::make_shared<Preloaded>(std::move(p))); }

void Sync::dropStored() { preloaded_.store(nullptr); }

Sync::Sync(Config config) : cfg_(std::move(config)) {
  log_ = cfg_.Log ? cfg_.Log : trace::NewStdlogTracer();
  root_.store(std::make_shared<const RootAt>(RootAt{.local = cfg_.Local, .tree = cfg_.WorkingTree}));
  setCancel([] {});
}

void Sync::setCancel(concurrent::CancelFunc cancel) {
  cancelContexts_.store(std::make_shared<const concurrent::CancelFunc>(std::move(cancel)));
}

void Sync::setCounts(const std::function<void(Counted&)>& change) {
  auto next = std::make_shared<Counted>(*counted_.load());
  change(*next);
  counted_.store(std::move(next));
}

Sync::~Sync() = default;

db::Root Sync::rootKey() { return db::Root(localRoot().ToBytes()); }

LPath Sync::localRoot() { return root_.load()->local; }

std::shared_ptr<workingtree::WorkingTree> Sync::workingTree() { return root_.load()->tree; }

void Sync::MoveLocalRoot(const LPath& path, std::shared_ptr<workingtree::WorkingTree> tree) {
  root_.store(std::make_shared<const RootAt>(RootAt{.local = path, .tree = std::move(tree)}));
}

sync::Status Sync::Status() {
  sync::Status st;
  const auto counted = counted_.load();
  st.LocalCount = counted->local;
  st.TotalCount = counted->remote;
  st.LastUpdated = counted->lastCompleted;
  st.SyncState = cfg_.Context->State();
  return st;
}

std::pair<measure::Count, measure::Count> Sync::Counts() {
  const auto counted = counted_.load();
  return {counted->local, counted->remote};
}

void Sync::ConfirmMassDeletion() { massDeletionConfirmed_ = true; }

bool Sync::TakeBackConfirmation() { return massDeletionConfirmed_.exchange(false); }

void Sync::Stop() {
  Println("Stopping");
  dropStored();
  (*cancelContexts_.load())();
  cfg_.Performer->StopEverything();
  wait_.Wait();
  if (auto wt = workingTree()) wt->ForceNotify();
}

void Sync::refreshLocalCount() {
  auto stored = cfg_.Sources->Database().Tree(concurrent::Background());
  if (!stored) return;
  setCounts([&](Counted& c) { c.local = stored->count; });
}

bool Sync::ReportNameClashes(const model::Tree& local, const model::Tree& remote) {
  bool any = false;
  for (const model::Tree* t : {&local, &remote}) {
    for (const auto& [path, message] : t->NameErrors()) {
      cfg_.ErrorStore->Report(syncerrors::NewNonBlocking(path, ::qerror::IllegalPathComponent, message, {}, true));
      any = true;
    }
  }
  return any;
}

Error Sync::performCompletion(const concurrent::Context& ctx) { return PerformActions(ctx, SyncCompletePlan()); }

std::shared_ptr<model::Context> Sync::NewDiffContext() {
  auto& clock = *cfg_.rt.clock;
  auto dctx = model::DefaultContext();
  dctx->SetTracer(trace::NewDiscardTracer());
  dctx->SetUsername(cfg_.Realname.empty() ? cfg_.Username : cfg_.Realname);
  dctx->SetDate(model::DateOf(clock.Now()));
  const LPath root = localRoot();
  auto lastProgress = std::make_shared<concurrent::Time>(clock.Now());
  // The callback lives in the context it fills: a plain pointer keeps the two from owning each
  // other.
  model::Context* raw = dctx.get();
  dctx->Checksum = [this, raw, root, lastProgress, &clock](const Path& folder, model::File& f) -> Error {
    const Path p = folder.Join(f.Name);
    if (auto [sum, ok] = raw->Get(p.String()); ok) {
      f.SetChecksum(sum);
      return {};
    }
    auto got = cfg_.Context->Checksum(root.JoinRel(p));
    if (!got) return errors::Wrap(got.error(), "ctx.Checksum");
    raw->Add(p.String(), got->Checksum, got->Size);
    raw->Checksummed.AddFile(got->Size);
    f.SetChecksum(got->Checksum);
    if (clock.Now() - *lastProgress > kChecksumProgressEvery) {
      Println(" > checksumming", raw->Checksummed.Files, "files", measure::SizeCalc(raw->Checksummed.Bytes));
      *lastProgress = clock.Now();
    }
    return {};
  };
  return dctx;
}

Error Sync::Start(const concurrent::Context& parent) {
  // Taken (and judged) first: it goes whatever this round does, and the creation of the root's
  // storage below writes without changing a tree that loaded.
  std::optional<Preloaded> preloaded = takePreloaded();
  if (cfg_.RootDeletedFunc && cfg_.RootDeletedFunc()) {
    return syncerrors::NewBlockingError(::qerror::RootDeleted, "the sync root has been deleted");
  }
  cfg_.ErrorStore->ClearAll();
  auto [ctx, cancel] = concurrent::WithCancel(parent);
  struct CancelAtEnd {
    concurrent::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } cancelAtEnd{cancel};
  setCancel(cancel);
  if (Error e = cfg_.Database->EnsureRoot(rootKey())) return errors::Wrap(e, "ensureroot");
  wait_.Add(1);
  struct DoneAtEnd {
    concurrent::WaitGroup& w;
    ~DoneAtEnd() { w.Done(); }
  } doneAtEnd{wait_};
  auto& clock = *cfg_.rt.clock;
  const auto start = clock.Now();
  Println("* sync full-check started as", cfg_.Username, cfg_.Realname);
  // A plan that dropped actions because their items changed after the listing lists again, a
  // few times at most: changes that keep coming are the next round's.
  // A confirmation holds for the round after it only, whatever that round finds, through every
  // listing it makes, unless that round is stopped before its plan is carried out.
  const bool deletionConfirmed = massDeletionConfirmed_.exchange(false);
  Error err;
  bool decided = false;
  for (int pass = 1;; ++pass) {
    err = roundBody(ctx, std::exchange(preloaded, std::nullopt), deletionConfirmed, decided);
    if (!perform::IsKept(err) || pass == kListingsPerRound || ctx.Err()) break;
    Println("* listing again:", err.Message());
  }
  if (deletionConfirmed && (!decided || ctx.Err())) {
    // Stopped or failed before it saw what it would delete, or stopped while deleting: the user's
    // confirmation still waits for a round that carries the deletions out.
    massDeletionConfirmed_ = true;
  }
  // The round's three trees are gone; what they took is handed back rather than kept resident,
  // and so are the database's pages that reading the stored tree mapped.
  cfg_.Database->ReleaseMappedPages();
  system::ReleaseFreeMemory();
  if (err) {
    Println("Error syncing", err.Message(), "in", Dur(clock, start));
    return err;
  }
  Println("* sync full-check completed in", Dur(clock, start));
  if (ctx.Err()) return ErrActionCancelled();
  return {};
}

// A transfer noted before a stop and never recorded counts as done when its destination holds
// exactly what was sent and the record is still missing. Recording it first lets a rename made
// since then read as a rename rather than as two new files. Anything less certain is left to
// the round as new files: a duplicate at worst, never a deletion.
Result<int> Sync::recordFinishedTransfers(const model::Tree& stored, const model::Tree& remote,
                                          const model::Tree& local) {
  auto pending = cfg_.Database->Pending(rootKey());
  if (!pending) return errors::Fail(pending.error());
  if (pending->empty()) return 0;
  model::ActionSlice done;
  for (const db::PendingTransfer& p : *pending) {
    const model::FileRef& file = p.folder->Files().front();
    const Path path = p.folder->Path.Join(file->Name);
    if (!file->HasChecksum() || stored.ContainsFile(path)) continue;
    const model::Tree& dest = p.upload ? remote : local;
    auto holds = [&](const Path& at, const model::File& f) {
      if (f.Size != file->Size) return false;
      if (p.upload) return f.HasChecksum() && f.Checksum() == file->Checksum();
      auto sum = cfg_.Context->Checksum(localRoot().JoinRel(at));
      return sum && sum->Checksum == file->Checksum();
    };
    bool landed = false;
    if (model::FileRef there = dest.GetFile(path)) {
      landed = holds(path, *there);
    } else {
      // Renamed on the destination since: the content is there under a name the stored tree
      // does not know.
      for (const auto& [folderPath, folder] : dest.Folders()) {
        for (const model::FileRef& f : folder->Files()) {
          const Path at = folderPath.Join(f->Name);
          if (!stored.ContainsFile(at) && holds(at, *f)) {
            landed = true;
            break;
          }
        }
        if (landed) break;
      }
    }
    if (!landed) continue;
    model::Action a;
    a.ActionType = ActionType::PersistBothKnownFile;
    a.Parent = p.folder->Path;
    a.File = file;
    done.push_back(std::move(a));
  }
  if (!done.empty()) {
    if (Error e = cfg_.Database->PersistBothKnownFiles(rootKey(), done)) {
      return errors::Fail(errors::Wrap(e, "db.PersistBothKnownFiles"));
    }
  }
  if (Error e = cfg_.Database->ClearPending(rootKey())) return errors::Fail(errors::Wrap(e, "db.ClearPending"));
  return static_cast<int>(done.size());
}

std::string Sync::storedVersion(const model::Tree& tree, std::optional<std::uint64_t> at, const void* from) {
  if (!at) return tree.TextDigest();
  // One state of the database from one source is one tree: a kept tree keeps its digest.
  std::string state = fmt::format("{}@{}", *at, from);
  if (storedDigest_.first != state) storedDigest_ = {std::move(state), tree.TextDigest()};
  return storedDigest_.second;
}

Error Sync::roundBody(const concurrent::Context& ctx, std::optional<Preloaded> preloaded,
                      bool deletionConfirmed, bool& decided) {
  wait_.Add(1);
  auto& clock = *cfg_.rt.clock;
  auto wt = workingTree();
  cfg_.Context->UpdateState(::status::Evaluating);
  if (wt) wt->SetScanning(true);
  int performedPasses = 0;
  struct AtEnd {
    Sync& s;
    std::shared_ptr<workingtree::WorkingTree> wt;
    int& passes;
    ~AtEnd() {
      for (int i = 0; i < passes; ++i) s.Println(" * performed updates");
      s.cfg_.Context->UpdateState(::status::Idle);
      if (wt) wt->SetScanning(false);
      s.wait_.Done();
    }
  } atEnd{*this, wt, performedPasses};

  // A dump whose text is the one written last stays as it is: an up-to-date round writes none.
  // version names the tree's text (its digest); a dump of the same version is not even
  // serialised again.
  auto dump = [&](const source::TreeResult& r, const char* name, const char* what,
                  const std::function<std::string()>& version) {
    if (cfg_.DumpTreeLocation.IsEmpty()) return;
    const LPath file = cfg_.DumpTreeLocation.Join(name);
    fsenv::Env& env = *cfg_.rt.env;
    Error e = fsutil::EnsureExists(cfg_.DumpTreeLocation, env);
    bool copied = false;
    if (!e && r.textFile) {
      // The text a source wrote already is what Save would write.
      copied = dumps_.ReplaceWithCopy(file, *r.textFile, env).has_value();
    }
    if (!e && !copied) {
      auto wrote = dumps_.ReplaceVersion(file, env, version(),
                                         [&](const fsutil::PieceSink& sink) { return r.tree.WriteText(sink); });
      if (!wrote) e = wrote.error();
    }
    if (e) Println("could not save", what, e.Message());
  };
  auto treeLine = [&](const char* label, concurrent::Duration took, model::Tree& t) {
    Printf("{} {} ({} folders {} files) {}", label, DurString(took), t.Stats().Folders, t.Stats().Files, t.Checksum());
  };

  Println("* loading sources");
  // The three trees are read at once: the remote listing on its own task, the stored and local
  // trees here. What the round reports stays in the order database, remote, local, and so does
  // the first failure that it returns. A failed listing ends the local scan.
  auto [localCtx, cancelLocal] = concurrent::WithCancel(ctx);
  Listing listing(*cfg_.rt.executor, cfg_.Sources->Remote(), ctx, clock, cancelLocal);

  auto t0 = clock.Now();
  // Read before the tree, as in New: a write that the read could miss changes it. A tree taken
  // from before holds what the database holds now (the root's creation changes no tree).
  const std::optional<std::uint64_t> storedStamp = cfg_.Database->ChangeStamp();
  source::Source& storedFrom = cfg_.Sources->Database();
  // The database's state the tree holds exactly, when known: a kept tree's, or that of a read
  // that no write ended during.
  std::optional<std::uint64_t> storedAt = preloaded ? std::optional(preloaded->stamp) : storedStamp;
  const void* storedSource = preloaded ? preloaded->from : &storedFrom;
  Result<source::TreeResult> stored = [&]() -> Result<source::TreeResult> {
    if (preloaded) return std::move(preloaded->stored);
    return storedFrom.Tree(concurrent::Background());
  }();
  if (!stored) return UnwrapCancelError(stored.error());
  if (!preloaded && cfg_.Database->ChangeStamp() != storedStamp) storedAt.reset();
  treeLine(" database", clock.Now() - t0, stored->tree);
  if (ctx.Err()) return ErrActionCancelled();
  dump(*stored, "database.tree", "database", [&] { return storedVersion(stored->tree, storedAt, storedSource); });

  t0 = clock.Now();
  auto local = cfg_.Sources->Local().Tree(localCtx);
  const concurrent::Duration localTook = clock.Now() - t0;
  if (!local) listing.Cancel();

  auto remote = listing.Take();
  if (!remote) {
    // A listing that the failed scan cancelled did not fail of its own.
    return UnwrapCancelError(!local && listing.Cancelled() ? local.error() : remote.error());
  }
  treeLine(" remote  ", listing.Took(), remote->tree);
  if (ctx.Err()) return ErrActionCancelled();
  dump(*remote, "remote.tree", "remote", [] { return std::string(); });
  setCounts([&](Counted& c) { c.remote = remote->count; });

  if (!local) return UnwrapCancelError(local.error());
  treeLine(" local   ", localTook, local->tree);
  if (ctx.Err()) return ErrActionCancelled();
  dump(*local, "local.tree", "local", [&] { return local->tree.TextDigest(); });
  if (ctx.Err()) return ErrActionCancelled();

  auto finished = recordFinishedTransfers(stored->tree, remote->tree, local->tree);
  if (!finished) return finished.error();
  if (*finished > 0) {
    Printf("* recorded {} transfers that had finished before a stop", *finished);
    stored = cfg_.Sources->Database().Tree(concurrent::Background());
    if (!stored) return UnwrapCancelError(stored.error());
  }

  Println("* diffing");
  auto dctx = NewDiffContext();
  auto saveChecksums = [&] {
    if (!cfg_.DumpTreeLocation.IsEmpty()) (void)dctx->Save(*cfg_.rt.env, cfg_.DumpTreeLocation.Join("checksums"));
  };
  auto diffLine = [&](const char* label, concurrent::Time since, model::TreeDiff& d) {
    std::string counts = fmt::format("{} added {} deleted {} changed {} renamed", d.Added.size(), d.Deleted.size(),
                                     d.Changed.size(), d.Renamed.size());
    Printf("{} in {} ({}) => {}", label, Dur(clock, since), d.Checksum(), counts);
  };

  bool noRename = false;
  for (;;) {
    t0 = clock.Now();
    auto ldiff = model::simpleDiff(dctx, stored->tree, local->tree, noRename);
    if (!ldiff) return UnwrapCancelError(ldiff.error());
    if (!cfg_.DumpTreeLocation.IsEmpty()) (void)ldiff->Save(*cfg_.rt.env, cfg_.DumpTreeLocation.Join("local.diff"));
    diffLine(" local  vs database", t0, *ldiff);
    t0 = clock.Now();
    auto rdiff = model::simpleDiff(dctx, stored->tree, remote->tree, noRename);
    if (!rdiff) return UnwrapCancelError(rdiff.error());
    if (!cfg_.DumpTreeLocation.IsEmpty()) (void)rdiff->Save(*cfg_.rt.env, cfg_.DumpTreeLocation.Join("remote.diff"));
    diffLine(" remote vs database", t0, *rdiff);

    if (ldiff->Equal() && rdiff->Equal()) {
      decided = true;
      Println("* sync is up to date!");
      // Nothing was done since the stored tree was read: its count stands.
      setCounts([&](Counted& c) { c.local = stored->count; });
      Error done = UnwrapCancelError(performCompletion(ctx));
      // The next round starts from this tree while nothing writes the database in between.
      if (!done && storedStamp && cfg_.Database->ChangeStamp() == storedStamp) {
        keepStored(Preloaded{.stored = std::move(*stored), .from = &storedFrom, .stamp = *storedStamp});
      }
      return done;
    }
    if (ctx.Err()) return ErrActionCancelled();
    auto actions = model::GetActionsRecovered(*ldiff, *rdiff, local->tree, remote->tree);
    if (!actions) {
      saveChecksums();
      return actions.error();
    }
    // A folder that holds one name twice (two Unicode spellings the cloud would not settle) waits
    // with its clash shown; what differs elsewhere goes on.
    const bool clashes = ReportNameClashes(local->tree, remote->tree);
    if (actions->empty() && clashes) {
      decided = true;
      Println("* what differs lies in folders whose names clash");
      return UnwrapCancelError(performCompletion(ctx));
    }
    if (actions->empty()) {
      Println("----- ldiff ------");
      Println(ldiff->String());
      Println("----- rdiff ------");
      Println(rdiff->String());
      Println("------------------");
      return errors::New("Expecting actions after non-equal diffs. TODO: Fix missing action");
    }
    if (dctx->Checksummed.Files > 0) {
      Println(" > checksummed", dctx->Checksummed.Files, "files", measure::SizeCalc(dctx->Checksummed.Bytes));
    }
    saveChecksums();
    Println("* sync needs to update");
    Printf("* performing {} updates", actions->size());
    ++performedPasses;

    if (Error twins = CheckCaseTwins(*actions, local->tree, remote->tree)) return twins;
    decided = true;
    if (Error guard = CheckMassDeletion(*actions, stored->tree, local->tree, remote->tree)) {
      if (!deletionConfirmed) return guard;
      Println("mass deletion confirmed:", guard.Message());
    }

    // The differences hold a copy of every changed folder, and only the plan made from them is
    // carried out: they go before the plan runs rather than lasting through its transfers. A
    // plan that must be made again diffs again.
    *ldiff = model::TreeDiff();
    *rdiff = model::TreeDiff();
    cfg_.Context->UpdateState(::status::Working);
    Error err = PerformActions(ctx, std::move(*actions));
    if (!err) {
      Error done = performCompletion(ctx);
      if (done.SameAs(model::ErrCircularDependency())) {
        noRename = true;
        continue;
      }
      // The tree read again for the count is what the next round starts from while nothing
      // writes the database in between: a round that acted loads the stored tree once. One that
      // cannot be read leaves the count as it was, and the next round reads the tree itself.
      // The round's trees go first, so that it does not come in beside them.
      stored->tree = model::Tree();
      local->tree = model::Tree();
      remote->tree = model::Tree();
      (void)countStoredAndKeep();
      return {};
    }
    if (errors::Is(err, model::ErrCircularDependency())) {
      if (!noRename) {
        noRename = true;
        continue;
      }
      Println("Could not resolve dependency cycle after no-rename-diff");
      return err;
    }
    return UnwrapCancelError(err);
  }
}

}  // namespace qorsa::sync
