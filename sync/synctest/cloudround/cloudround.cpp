#include "sync/synctest/cloudround/cloudround.h"

#include <stdlib.h>

#include <fmt/format.h>

#include "pkg/concurrent/throttler/throttler.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/network/download/cache.h"
#include "pkg/network/download/download.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/testauth_test.h"
#include "pkg/network/qftp/uploader.h"
#include "pkg/network/timeout/timeout.h"
#include "pkg/report/workingtree/workingtree.h"
#include "pkg/strings/strings.h"
#include "sync/app/assemble.h"
#include "sync/app/context.h"
#include "sync/app/remoteapi.h"
#include "sync/app/tracer.h"
#include "sync/filesystem/filesystem.h"
#include "sync/pathfilter/names.h"
#include "sync/pathfilter/pathfilter.h"
#include "sync/perform/real.h"
#include "sync/shared/shared.h"
#include "sync/source/realsource.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/files.h"

namespace qorsa::cloudround {

namespace {

using relativepath::Path;

// WalkLocal, LocalCopies and the path filter all take the staging folder from here, so the
// comparison and the engine agree on what to leave out.
const Path& kStaging = sync::app::DownloadStaging();

Path Rel(const std::string& rel) { return relativepath::FromText(rel); }
// The account keeps the synced tree under "/sync"; Differences cuts the same five characters off
// again to get back to root-relative paths.
std::string RemoteText(const std::string& rel) { return "/sync" + Rel(rel).String(); }

// What a tree holds at one path: "folder" or "file <md5>"; "<a> and <b>" when two names meet
// in NFC.
using Listing = std::map<std::string, std::string>;

// Only the key is normalised. When a composed and a decomposed spelling of one name lie side by
// side, the second lands on the first's key and the value becomes, say, "folder and folder", which
// Differences looks for.
void Put(Listing& out, const std::string& path, const std::string& what) {
  std::string key = strings::ToNFC(path);
  auto [it, fresh] = out.emplace(key, what);
  if (!fresh) it->second += " and " + what;
}

// Walks depth first. rel is empty at the root, so every path starts with "/", as the remote and
// stored listings have it. The first failed read ends the walk and leaves out partly filled, so a
// caller must not use the listing after an error.
Error WalkLocal(fsenv::Env& env, const localpath::LPath& dir, const std::string& rel, Listing& out) {
  auto entries = env.ReadDir(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string path = rel + "/" + e.name;
    // The test for an empty rel limits the skip to the top level; a folder of the same name deeper
    // down is listed like any other.
    if (rel.empty() && e.name == kStaging.Base()) continue;
    localpath::LPath full = dir.Join(e.name);
    if (e.IsDir()) {
      Put(out, path, "folder");
      if (Error err = WalkLocal(env, full, path, out)) return err;
      continue;
    }
    // The whole content is hashed so that the text can be compared directly with the checksums
    // that the fake cloud and the database hold.
    auto bytes = fsenv::ReadFile(env, full);
    if (!bytes) return bytes.error();
    Put(out, path, "file " + md5::Checksum(*bytes));
  }
  return {};
}

// A missing path gets a word of its own, so presence and content are compared in one string
// comparison.
std::string Show(const Listing& l, const std::string& path) {
  auto it = l.find(path);
  return it == l.end() ? "none" : it->second;
}

// The last-synced tree of the real sources, whose reads fail while a fault is set.
class StoredSource final : public source::Source {
 public:
  StoredSource(source::Source& real, std::function<Error()> fault) : real_(real), fault_(std::move(fault)) {}
  Result<model::FolderRef> Folder(const Path& path) override {
    // The fault is asked once per read, before the real source is touched. All four methods do
    // this, so they draw on one shared count of reads that still work.
    if (Error e = fault_()) return errors::Fail(e);
    return real_.Folder(path);
  }
  Result<model::Tree> MinimalTree(const std::vector<Path>& paths) override {
    if (Error e = fault_()) return errors::Fail(e);
    return real_.MinimalTree(paths);
  }
  Result<std::vector<model::FolderRef>> SubTree(const Path& path) override {
    if (Error e = fault_()) return errors::Fail(e);
    return real_.SubTree(path);
  }
  Result<source::TreeResult> Tree(const concurrent::Context& ctx) override {
    if (Error e = fault_()) return errors::Fail(e);
    return real_.Tree(ctx);
  }

 private:
  source::Source& real_;
  std::function<Error()> fault_;
};

// The real remote source, with a hook that runs once after a whole listing.
class ListedSource final : public source::Source {
 public:
  explicit ListedSource(source::Source& real) : real_(real) {}
  Result<model::FolderRef> Folder(const Path& path) override { return real_.Folder(path); }
  Result<model::Tree> MinimalTree(const std::vector<Path>& paths) override { return real_.MinimalTree(paths); }
  Result<std::vector<model::FolderRef>> SubTree(const Path& path) override { return real_.SubTree(path); }
  // Only a whole-tree listing fires the hook; the other reads pass straight through. The result is
  // taken before the hook runs, so a change the hook makes to the account is missing from the tree
  // this round plans with. The hook also fires when the listing failed.
  Result<source::TreeResult> Tree(const concurrent::Context& ctx) override {
    auto tree = real_.Tree(ctx);
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // Taking the hook out under the lock makes it run once. It is called after the lock is
      // released, so it may itself call AfterNext without a deadlock.
      hook = std::exchange(after_, nullptr);
    }
    if (hook) hook();
    return tree;
  }
  void AfterNext(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    after_ = std::move(hook);
  }

 private:
  source::Source& real_;
  std::mutex mu_;
  std::function<void()> after_;
};

}  // namespace

// The real performer, with a hook before every action.
class HookedPerformer final : public perform::Performer {
 public:
  explicit HookedPerformer(std::shared_ptr<perform::Performer> real) : real_(std::move(real)) {}
  // The hook is copied under the lock and called outside it, so it can replace itself through
  // Before, and a slow hook does not block other actions. Calls on several threads can run it at
  // the same time, so a hook must guard what it shares.
  Error Perform(const std::shared_ptr<observe::TransferGroup>& uploads,
                const std::shared_ptr<observe::TransferGroup>& downloads, model::Action& action) override {
    std::function<void(const model::Action&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = before_;
    }
    if (hook) hook(action);
    return real_->Perform(uploads, downloads, action);
  }
  Result<std::int64_t> GetFreeSpaceForPath(const localpath::LPath& path) override {
    return real_->GetFreeSpaceForPath(path);
  }
  std::optional<perform::SharedFolder> HasSharedFolderParent(const Path& path) override {
    return real_->HasSharedFolderParent(path);
  }
  std::optional<perform::SharedFolder> IsSharedFolder(const Path& path) override { return real_->IsSharedFolder(path); }
  void StopEverything() override { real_->StopEverything(); }
  void Reset() override { real_->Reset(); }
  void SetLocalRoot(const localpath::LPath& root) override { real_->SetLocalRoot(root); }
  // Unlike the listing hook, this one stays in place for later actions until it is replaced; an
  // empty function turns it off.
  void Before(std::function<void(const model::Action&)> hook) {
    std::lock_guard lock(mu_);
    before_ = std::move(hook);
  }

 private:
  std::shared_ptr<perform::Performer> real_;
  std::mutex mu_;
  std::function<void(const model::Action&)> before_;
};

// The root's real tree sources, with reads of the stored tree that can be made to fail and a
// hook after the remote listing.
class StoredTreeFaults final : public source::Root {
 public:
  // The order of the members matters: real_ is declared first, so it is set before stored_ and
  // remote_ take references to its sources, and it keeps those sources alive. The lambda captures
  // this but is not called during construction, when mu_ and working_ do not exist yet.
  explicit StoredTreeFaults(std::shared_ptr<source::Root> real)
      : real_(std::move(real)), stored_(real_->Database(), [this] { return next(); }), remote_(real_->Remote()) {}
  source::Cursor Cursor() override { return real_->Cursor(); }
  source::Source& Database() override { return stored_; }
  source::Source& Local() override { return real_->Local(); }
  source::Source& Remote() override { return remote_; }
  void AfterNextListing(std::function<void()> hook) { remote_.AfterNext(std::move(hook)); }
  void SetLocalRoot(const localpath::LPath& root) override { real_->SetLocalRoot(root); }
  void SetPathfilter(std::shared_ptr<pathfilter::Filter> filter) override { real_->SetPathfilter(std::move(filter)); }

  // FailAfter(2) lets two reads through and fails the third and those after it; FailAfter(0) fails
  // the very next one. A new call replaces what is left of the old count.
  void FailAfter(int after) {
    std::lock_guard lock(mu_);
    working_ = after;
  }
  void Heal() {
    std::lock_guard lock(mu_);
    working_.reset();
  }

 private:
  // Counts down to zero and stays there, so the fault persists until Heal empties working_. An
  // empty value and zero are therefore opposites: no fault against failing now.
  Error next() {
    std::lock_guard lock(mu_);
    if (!working_) return {};
    if (*working_ > 0) {
      --*working_;
      return {};
    }
    return errors::New("the stored tree cannot be read (injected)");
  }

  std::shared_ptr<source::Root> real_;
  StoredSource stored_;
  ListedSource remote_;
  std::mutex mu_;
  // Reads that still work before they fail; none: no fault.
  std::optional<int> working_;
};

void RecordedChangeList::Add(std::vector<changelist::Item> items) {
  std::lock_guard lock(mu_);
  for (auto& i : items) items_.push_back(std::move(i));
}

// Goes through the copy from Items, so the callback runs without the lock and may add or clear
// entries. The settings are ignored: every item is offered until the callback returns an error,
// which ends the query and is passed on.
Error RecordedChangeList::Query(const changelist::QuerySettings&, const changelist::ItemCallback& cb) {
  for (const auto& i : Items()) {
    if (Error e = cb(i)) return e;
  }
  return {};
}

Error RecordedChangeList::Watch(const std::vector<changelist::Type>&, changelist::ItemCallback) {
  return errors::New("the recorded change log has no watchers");
}

std::vector<changelist::Item> RecordedChangeList::Items() {
  std::lock_guard lock(mu_);
  return items_;
}

void RecordedChangeList::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

// Each part is built after those it points to: the client, the index and the timeouts before the
// download loop, the statistics before the uploader. If the index cannot be opened, the later
// members stay null, which Stop accepts.
Error Transfers::Start(fakecloud::FakeCloud& cloud, fsenv::Env& env, concurrent::Clock& clock,
                       const localpath::LPath& indexFile) {
  api = qftp::NewClients(std::make_shared<qftp::TestAuth>(cloudtest::kToken), cloud.Endpoints(), clock);
  auto opened = localfiles::NewDB(env, indexFile);
  if (!opened.db) return opened.err;
  localFiles = std::move(opened.db);
  timeouts = std::make_unique<timeout::TimeoutLoop>(clock, trace::NewDiscardTracer());
  // The loop gets plain pointers to the download client, the index and the timeouts and owns none
  // of them, which is why Stop resets it before all three.
  loop = download::NewLoop(nullptr, throttler::NewSimpleThrottler(4), throttler::NewThrottler(30), api.downloads.get(),
                           localFiles.get(), nullptr,
                           download::Options{.Fs = &env, .Clock = &clock, .Timeouts = timeouts.get()});
  stats = std::make_unique<iostats::IOStats>(clock);
  uploader = qftp::NewUploader(api.uploads, throttler::NewThrottler(30), throttler::NewSimpleThrottler(4),
                               throttler::NewSimpleThrottler(4), nullptr, env, clock, *stats);
  return {};
}

Transfers::~Transfers() { Stop(); }

// Releases users before what they use. It may run twice, once from the harness and again from the
// destructor, since resetting an empty pointer does nothing and Close is guarded. The uploader is
// shared, so this drops one reference only; the harness must let go of the engine and the
// assembled parts first.
void Transfers::Stop() {
  uploader.reset();
  loop.reset();
  timeouts.reset();
  if (localFiles) (void)localFiles->Close();
  localFiles.reset();
  api = {};
}

// A constructor cannot return an error, so the first failure is kept here and Round hands it back.
// The members after the failed step stay null, so tests must check SetupError before using
// accessors or hooks that dereference them.
Harness::Harness(Options options) { setupError_ = setUp(options); }

Error Harness::setUp(const Options& options) {
  if (options.faultEnv) {
    faultEnv_ = std::make_unique<faultenv::FaultEnv>(mem_);
    env_ = faultEnv_.get();
  }
  if (Error e = fsenv::MakeDirAll(*env_, root_, 0755)) return e;
  if (Error e = fsenv::MakeDirAll(*env_, data_, 0700)) return e;

  auto cloud = cloudtest::Started();
  if (!cloud) return cloud.error();
  cloud_ = std::move(*cloud);
  cloud_->files().AddFolder(kUser, "/sync");
  // The stores live in the memory disk too: a round reaches no real file.
  if (Error e = t_.Start(*cloud_, *env_, clock_, data_.Join("localfiles.db"))) return e;
  if (Error e = t_.localFiles->AddRoot(root_)) return e;

  auto database = db::Database::New(db::Dependencies{.env = *env_, .noSync = true}, data_.Join("database"));
  if (!database) return database.error();
  database_ = *database;
  if (Error e = database_->EnsureRoot(root_.String())) return e;

  log_ = std::make_shared<synctest::LineLog>();
  store_ = sync::app::NewErrorStore(*env_, root_, trace::NewDiscardTracer());
  std::weak_ptr<syncerrors::ErrorStore> weakStore = store_;
  filter_ = pathfilter::New(
      trace::NewDiscardTracer(), kStaging,
      [weakStore](const Error& err, bool remote) {
        if (auto s = weakStore.lock()) s->Add(err, remote);
      },
      pathfilter::SelectiveEntriesFromPaths(options.excluded));

  // The daemon's assembly of the root, over this harness's disk, database and change log.
  observer_ = observe::New(clock_, stats_);
  auto parts = sync::app::BuildParts(sync::app::PartsDeps{.rt = runtime::Runtime{.env = env_, .clock = &clock_,
                                                                          .executor = &executor_},
                                              .root = root_,
                                              .appdata = data_,
                                              .api = t_.api,
                                              .localFiles = t_.localFiles.get(),
                                              .downloader = t_.loop.get(),
                                              .uploader = t_.uploader,
                                              .observer = observer_.get(),
                                              .database = database_,
                                              .changes = changes_,
                                              .filter = filter_,
                                              .sharedFolderIcon = {},
                                              .sourceTracer = trace::NewDiscardTracer(),
                                              .performerLog = log_,
                                              .performerErrors = log_,
                                              .current = std::make_shared<sync::app::CurrentRoot>(root_)});
  if (!parts) return parts.error();
  parts_ = std::make_unique<sync::app::Parts>(std::move(*parts));
  remote_ = parts_->remote;
  shares_ = parts_->shares;

  workingTree_ = std::make_shared<workingtree::WorkingTree>(root_, std::weak_ptr<workingtree::WorkWatcherImpl>());
  sync::Config c;
  c.ErrorStore = store_;
  c.Local = root_;
  c.Database = database_;
  performer_ = std::make_shared<HookedPerformer>(parts_->performer);
  c.Performer = performer_;
  stored_ = std::make_shared<StoredTreeFaults>(parts_->sources);
  c.Sources = stored_;
  c.Context = sync::app::NewContext(
      sync::app::ContextDeps{.observer = observer_.get(), .checksummer = sync::app::ChecksummerOf(parts_->fs), .clock = clock_,
                       .log = *log_},
      root_);
  c.Username = kUser;
  c.Realname = "Alice";
  c.RootDeletedFunc = [] { return false; };
  c.WorkingTree = workingTree_;
  c.Observer = observer_.get();
  c.rt = runtime::Runtime{.env = env_, .clock = &clock_, .executor = &executor_};
  c.CanWriteFolder = [this](const localpath::LPath& p) {
    std::lock_guard lock(writableMu_);
    return !readOnly_.count(p.String());
  };
  c.Log = log_;
  auto engine = sync::Sync::New(std::move(c));
  if (!engine) return engine.error();
  engine_ = std::move(*engine);
  return {};
}

// The engine stops first, as it calls into everything else. The executor and the wrappers follow,
// then the parts with their plain pointers, and only then the transfers and the observer they
// point to. The database closes once its users are released, and the fake cloud goes after the
// client whose connections it waits for. The null checks cover a set-up that ended early.
Harness::~Harness() {
  if (engine_) engine_->Stop();
  engine_.reset();
  executor_.Stop();
  stored_.reset();
  performer_.reset();
  parts_.reset();
  shares_.reset();
  remote_.reset();
  t_.Stop();
  observer_.reset();
  if (database_) (void)database_->Close();
  cloud_.reset();
  httputil::SetExtraRootsPem("");
}

// --- local ----------------------------------------------------------------------------------

void Harness::WriteLocal(const std::string& rel, const std::string& content, std::int64_t modMs) {
  localpath::LPath p = root_.JoinRel(Rel(rel));
  (void)fsenv::MakeDirAll(mem_, *p.Dir(), 0755);
  (void)fsenv::WriteFile(mem_, p, content, 0644);
  // Splits milliseconds into seconds and nanoseconds: 1'700'000'000'123 becomes 1'700'000'000 s
  // and 123'000'000 ns.
  timespec t{modMs / 1000, (modMs % 1000) * 1'000'000};
  (void)mem_.SetTimes(p, t, t);
}

void Harness::MkdirLocal(const std::string& rel) { (void)fsenv::MakeDirAll(mem_, root_.JoinRel(Rel(rel)), 0755); }

void Harness::RemoveLocal(const std::string& rel) { (void)fsenv::RemoveAll(mem_, root_.JoinRel(Rel(rel))); }

// Works on the memory disk itself, so folders can be renamed even when the engine runs on the
// fault-injecting Env, which cannot do that.
void Harness::RenameLocal(const std::string& from, const std::string& to) {
  (void)mem_.Rename(root_.JoinRel(Rel(from)), root_.JoinRel(Rel(to)));
}

// No value stands for any failed read, so a missing file is not told apart from one that cannot be
// read.
std::optional<std::string> Harness::ReadLocal(const std::string& rel) {
  auto b = fsenv::ReadFile(mem_, root_.JoinRel(Rel(rel)));
  if (!b) return std::nullopt;
  return *b;
}

// Adds up matches recursively: with the same content in "/a.txt" and "/b/c.txt", a call on "/"
// finds one file directly and one through "/b", and returns 2. A folder that cannot be listed
// counts as 0.
int Harness::LocalCopies(const std::string& folder, const std::string& content) {
  int n = 0;
  auto entries = mem_.ReadDir(root_.JoinRel(Rel(folder)));
  if (!entries) return 0;
  for (const auto& e : *entries) {
    // The root is turned into an empty prefix so that its entries become "/a" rather than "//a";
    // otherwise the comparison with the staging path would not match.
    std::string rel = (folder == "/" ? "" : folder) + "/" + e.name;
    if (!e.IsDir()) {
      // An unreadable file yields no value, which is unequal to any content and so adds 0.
      n += ReadLocal(rel) == content;
    } else if (rel != kStaging.String()) {
      n += LocalCopies(rel, content);
    }
  }
  return n;
}

// Changes only the answer the engine gets from CanWriteFolder; the permissions on the memory disk
// stay as they are.
void Harness::SetWritable(const std::string& rel, bool writable) {
  std::string p = root_.JoinRel(Rel(rel)).String();
  std::lock_guard lock(writableMu_);
  if (writable) {
    readOnly_.erase(p);
  } else {
    readOnly_.insert(p);
  }
}

// --- remote ---------------------------------------------------------------------------------

void Harness::WriteRemote(const std::string& rel, const std::string& content, std::int64_t modMs) {
  files().AddFile(kUser, RemoteText(rel), content, modMs);
}

void Harness::WriteBoth(const std::string& rel, const std::string& content, std::int64_t modMs) {
  WriteLocal(rel, content, modMs);
  WriteRemote(rel, content, modMs);
}

void Harness::MkdirRemote(const std::string& rel) { files().AddFolder(kUser, RemoteText(rel)); }

// The entries are erased outright, not marked with a deletion time. The slash added to the prefix
// keeps siblings apart: removing "/a" takes "/sync/a" and "/sync/a/x" but leaves "/sync/ab".
void Harness::RemoveRemote(const std::string& rel) {
  const std::string top = RemoteText(rel);
  files().WithTree(kUser, [&](std::map<std::string, fakecloud::Entry>& tree) {
    std::erase_if(tree, [&](const auto& kv) { return kv.first == top || kv.first.starts_with(top + "/"); });
  });
}

void Harness::RenameRemote(const std::string& from, const std::string& to) {
  const std::string a = RemoteText(from), b = RemoteText(to);
  files().WithTree(kUser, [&](std::map<std::string, fakecloud::Entry>& tree) {
    // Moved entries wait here until the loop is done. Inserted at once, they could sort after the
    // iterator and be visited again, for instance when "/a" is renamed to "/a/b".
    std::map<std::string, fakecloud::Entry> moved;
    for (auto it = tree.begin(); it != tree.end();) {
      if (it->first == a || it->first.starts_with(a + "/")) {
        fakecloud::Entry e = std::move(it->second);
        // Swaps the prefix and keeps the rest: with "/a" renamed to "/b", "/sync/a/x" becomes
        // "/sync/b" plus "/x".
        e.Path = b + it->first.substr(a.size());
        e.Name.clear();
        moved.emplace(e.Path, std::move(e));
        it = tree.erase(it);
      } else {
        ++it;
      }
    }
    // An entry already at a target path is overwritten; others below the target folder stay, so
    // the two folders merge.
    for (auto& [p, e] : moved) tree[p] = std::move(e);
  });
}

std::optional<std::string> Harness::ReadRemote(const std::string& rel) {
  auto e = files().Get(kUser, RemoteText(rel));
  // An entry can remain in the account's tree with a deletion time set, so finding one does not
  // mean that the file exists.
  if (!e || e->DeletedMs || e->Folder) return std::nullopt;
  return e->Content;
}

void Harness::AccountRecovered() {
  // The account is unlocked before the uploader forgets its errors, so an upload that starts in
  // between does not run into the old state and bring the error back.
  files().SetWriteLocked(kUser, false);
  files().SetQuotaLocked(kUser, false);
  files().SetFull(kUser, false);
  t_.uploader->ClearLockError();
  t_.uploader->ClearAccountFullError();
}

void Harness::AfterNextRemoteListing(std::function<void()> hook) { stored_->AfterNextListing(std::move(hook)); }

void Harness::BeforeEachAction(std::function<void(const model::Action&)> hook) { performer_->Before(std::move(hook)); }

void Harness::FailStoredTreeReads(int after) { stored_->FailAfter(after); }

void Harness::StoredTreeReadsWork() { stored_->Heal(); }

// --- rounds ---------------------------------------------------------------------------------

RoundResult Harness::Round() {
  RoundResult r;
  if (setupError_) {
    r.err = setupError_;
    return r;
  }
  // The log keeps growing over the harness's life, so the round's own lines are those after this
  // count: with 12 lines before and 20 after, the last 8 are returned.
  size_t before = log_->Lines().size();
  r.err = engine_->Start(concurrent::Background());
  auto lines = log_->Lines();
  r.lines.assign(lines.begin() + std::ptrdiff_t(before), lines.end());
  // Whether there was work is read from the engine's log text. If that wording changes, upToDate
  // stays false and Converge reports work to do.
  for (const auto& l : r.lines) r.upToDate = r.upToDate || l.find("* sync is up to date!") != std::string::npos;
  return r;
}

std::string Harness::Differences() {
  Listing local, remote, stored;
  if (Error e = WalkLocal(mem_, root_, "", local)) return "the local tree cannot be read: " + e.Message();
  files().WithTree(kUser, [&](std::map<std::string, fakecloud::Entry>& tree) {
    for (const auto& [p, e] : tree) {
      // The trailing slash leaves out the "/sync" folder itself, which has no counterpart in the
      // other two listings, along with the rest of the account.
      if (!p.starts_with("/sync/") || e.DeletedMs) continue;
      // Drops "/sync" but keeps the slash after it: "/sync/a.txt" becomes "/a.txt".
      Put(remote, p.substr(5), e.Folder ? "folder" : "file " + e.Md5);
    }
  });
  // Reads the database directly rather than through stored_, so injected read faults neither
  // disturb the comparison nor are used up by it.
  auto [tree, err] = database_->LoadTree(root_.String());
  if (err) return "the database cannot be read: " + err.Message();
  for (const auto& [p, f] : tree.Folders()) {
    // Each folder and file is listed through its parent, so the root gets no line of its own, just
    // as in the other two listings.
    for (const auto& name : f->Folders()) Put(stored, p.Join(name).String(), "folder");
    for (const auto& file : f->Files()) Put(stored, p.Join(file->Name).String(), "file " + file->Checksum());
  }
  // The union of all three key sets, so a path that exists on one side only is still compared; the
  // set also keeps the report in a stable order.
  std::set<std::string> paths;
  for (const Listing* l : {&local, &remote, &stored}) {
    for (const auto& [p, what] : *l) paths.insert(p);
  }
  std::string out;
  for (const auto& p : paths) {
    // What sync leaves alone on either side is no difference.
    Path rel = relativepath::FromText(p);
    if (filter_->Check(rel, {}, false).filtered || filter_->Check(rel, {}, true).filtered) continue;
    std::string a = Show(local, p), b = Show(remote, p), c = Show(stored, p);
    // Equal text is not enough when two spellings share a key: such a path is reported even if all
    // three sides show the same pair.
    if (a == b && b == c && a.find(" and ") == std::string::npos) continue;
    out += fmt::format("{}: local {}, remote {}, database {}\n", p, a, b, c);
  }
  return out;
}

// The trees are compared before the extra round, because that round could repair a difference and
// hide it. The second comparison catches a round that claims to be up to date but leaves the trees
// apart. A tree that cannot be read also counts as a failure, since Differences then returns a
// message.
std::string Harness::Converge() {
  if (std::string d = Differences(); !d.empty()) return "the trees differ:\n" + d;
  RoundResult again = Round();
  if (again.err) return "another round failed: " + again.err.Message();
  if (!again.upToDate) return "another round found work to do";
  if (std::string d = Differences(); !d.empty()) return "the trees differ after another round:\n" + d;
  return "";
}

}  // namespace qorsa::cloudround
