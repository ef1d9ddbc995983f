/*
 * Provides the folder trees of one sync area from three sides: the database, the local disk and
 * the remote service. Getter holds the walks they share, and each side supplies Folder for a
 * single folder and Tree for the whole. The database side filters what it loads through
 * FilterFolder and FilterTree, the local side leaves that to the scanner, and the remote side
 * filters in both its scanner and its own Folder. RealSource builds the three getters and replaces
 * them together, under its mutex, when the local root or the filter changes.
 */
#include "sync/source/realsource.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/strings/strings.h"
#include "sync/source/scanner.h"

namespace qorsa::source {

namespace {

// Fills the second path of the filter checks here, which judge one path at a time.
const relativepath::Path kNoPath;

model::Time FromMillis(int64_t ms) { return model::Time::FromUnixMilli(ms); }

// The walk and the minimal tree that every side shares; a side says how it gets one folder.
class Getter : public Source {
 public:
  // Held as bare pointers, so the texts must outlive the getter, as literals do. filteredRoot is
  // also a format string whose {} takes the path.
  struct Labels {
    const char* minimalWrap;
    const char* minimalTrace;
    const char* subtreeStart;
    const char* subtreeEach;
    const char* filteredRoot;  // null: the side filters every popped path instead
  };
  Getter(Labels labels, std::shared_ptr<trace::Tracer> trace, std::shared_ptr<pathfilter::Filter> filter, bool remote)
      : labels_(labels), trace_(std::move(trace)), filter_(std::move(filter)), remote_(remote) {}

  // An absent folder is left out, so the tree may hold fewer folders than paths were asked for.
  // Any other failure discards the whole tree.
  Result<model::Tree> MinimalTree(const std::vector<relativepath::Path>& paths) override {
    model::Tree tree(relativepath::Root());
    for (const auto& p : paths) {
      auto f = Folder(p);
      trace_->Println(labels_.minimalTrace, p.String(), f.has_value());
      if (f) {
        tree.Add(std::move(*f));
        continue;
      }
      if (IsAbsent(f.error())) continue;
      BeforeFailure(f.error());
      return errors::Fail(errors::Wrap(f.error(), labels_.minimalWrap));
    }
    FinishMinimal(tree);
    return tree;
  }

  // Walks depth first with its own stack, so a folder comes before its subfolders in the result.
  // If A lists B and then C, the order is A, A/C, A/B, since the last pushed is popped first. A
  // start folder that is absent gives an empty list and no error.
  Result<std::vector<model::FolderRef>> SubTree(const relativepath::Path& path) override {
    trace_->Println(labels_.subtreeStart, path.String());
    std::vector<model::FolderRef> out;
    // Checking the start alone is enough for a side whose Folder has already dropped the filtered
    // subfolder names, because only the names left are pushed.
    if (labels_.filteredRoot && filter_->Check(path, kNoPath, remote_).filtered) {
      trace_->Println(fmt::format(fmt::runtime(labels_.filteredRoot), path.String()));
      return out;
    }
    std::vector<relativepath::Path> stack{path};
    while (!stack.empty()) {
      relativepath::Path p = std::move(stack.back());
      stack.pop_back();
      if (!labels_.filteredRoot && filter_->Check(p, kNoPath, remote_).filtered) continue;
      auto f = Folder(p);
      trace_->Println(labels_.subtreeEach, p.String(), f.has_value());
      if (!f) {
        if (IsAbsent(f.error())) continue;
        return errors::Fail(WrapSubTree(f.error()));
      }
      // Must come before the move below, which empties f.
      for (const auto& name : (*f)->Folders()) stack.push_back(p.Join(name));
      out.push_back(std::move(*f));
    }
    return out;
  }

 protected:
  virtual bool IsAbsent(const Error& err) const = 0;
  virtual void BeforeFailure(const Error&) {}
  // Folder has filtered the names inside each folder but not the folder's own path, so the tree is
  // filtered once more as a whole.
  virtual void FinishMinimal(model::Tree& tree) {
    if (!FilterTree(*filter_, tree, remote_).changed.empty()) tree.ReloadStats();
  }
  virtual Error WrapSubTree(const Error& err) const { return err; }

  Labels labels_;
  std::shared_ptr<trace::Tracer> trace_;
  std::shared_ptr<pathfilter::Filter> filter_;
  bool remote_;
};

class DatabaseGetter final : public Getter {
 public:
  DatabaseGetter(std::shared_ptr<db::DB> d, localpath::LPath root, std::shared_ptr<trace::Tracer> trace,
                 std::shared_ptr<pathfilter::Filter> filter)
      : Getter({"db.minimaltree", "Getting db", "SubTree", "Get", "pf.db-subtree => filtered root {}"},
               std::move(trace), std::move(filter), false),
        db_(std::move(d)),
        root_(std::move(root)) {}

  // Filters only the folder it returns. Nothing is written back to the database here; Tree does
  // that.
  Result<model::FolderRef> Folder(const relativepath::Path& path) override {
    auto f = db_->Get(root_.String(), path);
    if (!f) return f;
    FilterFolder(*filter_, **f, false);
    return f;
  }

  // Brings the stored tree in line with the current filter: what the filter takes out of the
  // loaded tree is also written to the database. If that write fails, the call fails and the
  // filtered tree is not handed out.
  Result<TreeResult> Tree(const concurrent::Context&) override {
    auto [tree, err] = db_->LoadTree(root_.String());
    if (err) return errors::Fail(err);
    FilteredTree ft = FilterTree(*filter_, tree, false);
    Error txErr;
    if (!ft.removed.empty() || !ft.changed.empty()) {
      txErr = db_->ApplyFilter(root_.String(), ft.removed, ft.changed);
      tree.ReloadStats();
    }
    if (txErr) return errors::Fail(txErr);
    // Read after ReloadStats, so it covers only what the filter left, and before the tree is moved
    // into the result.
    measure::Count c = tree.Stats().Count();
    return TreeResult{.tree = std::move(tree), .count = c};
  }

 private:
  bool IsAbsent(const Error& err) const override { return db::IsNotExistError(err); }
  std::shared_ptr<db::DB> db_;
  localpath::LPath root_;
};

class FilesystemGetter final : public Getter {
 public:
  FilesystemGetter(std::shared_ptr<filesystem::FileSystem> fs, localpath::LPath root,
                   std::shared_ptr<trace::Tracer> trace, std::shared_ptr<pathfilter::Filter> filter,
                   std::shared_ptr<namechange::NameChange> changer, pathfilter::ErrorHandler onError)
      : Getter({"fs.minimaltree", "Getting fs", "SubTree", "Get fs", "pf.fs-subtree => filtered root {}"},
               std::move(trace), std::move(filter), false),
        fs_(std::move(fs)),
        root_(std::move(root)),
        changer_(std::move(changer)),
        onError_(std::move(onError)) {}

  Result<model::FolderRef> Folder(const relativepath::Path& path) override {
    return scanner()->scanFolder(root_, root_.JoinRel(path));
  }

  Result<TreeResult> Tree(const concurrent::Context& ctx) override {
    auto s = scanner();
    // Lets a cancelled context stop the scan. ctx is captured by reference, which holds because
    // the scanner does not outlive this call.
    s->abort = [&ctx] { return !ctx.Err().IsNil(); };
    ScanResult r = s->Scan(root_);
    if (r.err) return errors::Fail(r.err);
    return TreeResult{.tree = std::move(r.tree), .count = r.count};
  }

 private:
  // Every call gets a new scanner, so an abort check set by Tree cannot linger into a later Folder
  // call.
  std::unique_ptr<Scanner> scanner() { return NewScanner(fs_, filter_, changer_, onError_); }
  bool IsAbsent(const Error& err) const override { return errors::Is(err, errors::ErrNotExist()); }
  void BeforeFailure(const Error& err) override {
    Error cause = errors::Cause(err);
    trace_->Println("Error cause: ", err.Message(), "=>", cause.Message(), IsAbsent(err));
  }
  // The scan has filtered already.
  void FinishMinimal(model::Tree&) override {}

  std::shared_ptr<filesystem::FileSystem> fs_;
  localpath::LPath root_;
  std::shared_ptr<namechange::NameChange> changer_;
  pathfilter::ErrorHandler onError_;
};

class RemoteGetter final : public Getter {
 public:
  RemoteGetter(std::shared_ptr<RemoteAPI> api, remotepath::RPath root, std::shared_ptr<trace::Tracer> trace,
               std::shared_ptr<Cache> cache, std::shared_ptr<pathfilter::Filter> filter, concurrent::Clock& clock)
      : Getter({"remote.minimaltree", "Getting remote", "SubTree remote", "Get remote", nullptr}, std::move(trace),
               std::move(filter), true),
        api_(std::move(api)),
        root_(std::move(root)),
        cache_(std::move(cache)),
        clock_(clock) {}

  // The order matters: settleTwins changes the listing, and the folder must be built from the
  // names that remain after it.
  Result<model::FolderRef> Folder(const relativepath::Path& path) override {
    auto item = list(path);
    if (!item) return errors::Fail(item.error());
    settleTwins(path, *item);
    model::FolderRef f = FolderFromListing(path, *item);
    FilterFolder(*filter_, *f, true);
    return f;
  }

  Result<TreeResult> Tree(const concurrent::Context& ctx) override {
    // Every whole tree is listed, also when the cursor says the area did not change: the
    // listing is where the path filter meets every remote name, and the errors it reports
    // (names that cannot be synced) must stand through every round.
    std::string cursor;
    // Fetched before the listing, so a change made during the listing is newer than the stored
    // cursor. If the call fails, the listing still goes ahead with an empty cursor.
    if (auto c = api_->Cursor(cache_->Cursor())) {
      cursor = c->Cursor;
    } else {
      log::Printf("remote.cursor.get => {}", c.error().Message());
    }
    RemoteScanner scanner(api_, filter_);
    Result<TreeResult> r = scanner.GetRemoteTree(ctx);
    // Only authentication failures are retried. The first attempt counts, so a limit of 3 would
    // mean at most two waits and two further listings.
    for (int tries = 1; !r && IsAuthenticationFailed(r.error()) && tries < kRemoteTreeTries; ++tries) {
      log::Printf("authentication error during remote source load. retry in {}s",
                  std::chrono::duration_cast<std::chrono::seconds>(kAuthRetryWait).count());
      // A stop ends the wait: the round must end soon after it.
      if (Error e = clock_.Sleep(ctx, kAuthRetryWait)) return errors::Fail(e);
      r = scanner.GetRemoteTree(ctx);
    }
    if (!r) return r;
    // One serialisation serves the cache and the engine's dump of the same tree.
    if (auto file = cache_->Set(cursor, r->tree, r->count)) {
      r->textFile = std::move(*file);
    } else {
      trace_->Errorf("remote.cache.cursor.set => {}", file.error().Message());
    }
    return r;
  }

 private:
  bool IsAbsent(const Error& err) const override { return qftp::ErrorIsNotFound(err); }
  Error WrapSubTree(const Error& err) const override { return errors::Wrap(err, "remote.subtree"); }

  // Has SettleNameTwins resolve names that clash, then repeats its result in the listing in hand,
  // so that no second listing is needed. A pure ASCII name has a single Unicode form, so a listing
  // with only such names is left alone.
  void settleTwins(const relativepath::Path& path, qftp::PathItem& item) {
    if (std::ranges::all_of(item.Children, [](const qftp::PathItem& c) { return strings::IsASCII(c.Name); })) return;
    std::vector<ListedName> files;
    std::vector<std::string> subfolders;
    for (const auto& c : item.Children) {
      if (c.IsFolder()) {
        subfolders.push_back(c.Name);
      } else {
        files.push_back({.name = c.Name, .checksum = c.Checksum, .size = c.Size});
      }
    }
    // list may have reached the folder under another spelling, so the path the service reported is
    // preferred to one built from the NFC path.
    const remotepath::RPath at = item.Path.IsEmpty() ? root_.JoinRel(path) : item.Path;
    SettledTwins settled = SettleNameTwins(*api_, concurrent::Background(), at, path, files, subfolders, *filter_);
    // Removals come before renames. If one file was trashed under a name that another was then
    // moved to, the other order would erase the moved one as well. Folders are skipped in both
    // loops, since only files were trashed or moved.
    for (const std::string& name : settled.trashed) {
      std::erase_if(item.Children, [&](const qftp::PathItem& c) { return !c.IsFolder() && c.Name == name; });
    }
    for (const auto& [from, to] : settled.moved) {
      for (auto& c : item.Children) {
        if (!c.IsFolder() && c.Name == from) c.Name = to;
      }
    }
  }

  // The path is NFC; the service may spell a component otherwise. When the NFC spelling is not
  // found, the components are looked up one by one under their service spelling.
  Result<qftp::PathItem> list(const relativepath::Path& path) {
    // The direct call is the usual case. The slow walk is worth it only for a non-ASCII path that
    // was not found; ASCII cannot be spelled otherwise, and other errors say nothing about
    // spelling.
    auto item = api_->SimpleFolderListing(root_.JoinRel(path));
    if (item || strings::IsASCII(path.String()) || !qftp::ErrorIsNotFound(item.error())) return item;
    remotepath::RPath at = root_;
    // Lists each parent to learn how the service spells the next component. A path of two
    // components costs two parent listings and then the listing of the folder itself.
    for (const std::string& want : path.Split()) {
      if (want.empty()) continue;
      auto parent = api_->SimpleFolderListing(at);
      if (!parent) return parent;
      const qftp::PathItem* found = nullptr;
      for (const auto& c : parent->Children) {
        if (c.IsFolder() && strings::ToNFC(c.Name) == want) found = &c;
      }
      // Returns the first not-found error, which IsAbsent recognises, so the callers treat the
      // folder as absent.
      if (!found) return item;
      at = at.Join(found->Name);
    }
    return api_->SimpleFolderListing(at);
  }

  std::shared_ptr<RemoteAPI> api_;
  remotepath::RPath root_;
  std::shared_ptr<Cache> cache_;
  concurrent::Clock& clock_;
};

class RealSource final : public Root {
 public:
  // changer_ must exist before rebuild, which passes it to the local getter. No lock is needed
  // yet, as no other thread can know the object. The default handler captures the tracer by value
  // and so does not depend on this object.
  explicit RealSource(Dependencies d) : d_(std::move(d)) {
    changer_ = namechange::New(namechange::Deps{.fs = d_.fs, .log = d_.trace});
    if (!d_.onScanError) {
      auto t = d_.trace;
      d_.onScanError = [t](const Error& err, bool) { t->Errorf("scan => {}", err.Message()); };
    }
    rebuild();
  }

  // A failed lookup is reported as changed, so that it is never mistaken for a quiet remote side.
  // No lock is taken, because the setters replace neither the remote client nor the cache.
  source::Cursor Cursor() override {
    auto c = d_.remote->Cursor(d_.cache->Cursor());
    if (!c) {
      log::Printf("remote.cursor.get => {}", c.error().Message());
      return {.Value = {}, .Changed = true};
    }
    return {.Value = c->Cursor, .Changed = c->Changed};
  }
  // current returns a temporary copy, yet the reference outlives it: the getter is also held by
  // g_, and by old_ once it has been replaced.
  Source& Database() override { return *current().db; }
  Source& Local() override { return *current().local; }
  Source& Remote() override { return *current().remote; }

  void SetLocalRoot(const localpath::LPath& root) override {
    std::lock_guard lock(mu_);
    d_.localRoot = root;
    rebuild();
  }
  void SetPathfilter(std::shared_ptr<pathfilter::Filter> filter) override {
    {
      // The inner block ends the lock before the log line is written.
      std::lock_guard lock(mu_);
      d_.filter = std::move(filter);
      rebuild();
    }
    log::Print("Updated path filters for all ...");
  }

 private:
  struct Getters {
    std::shared_ptr<Source> db, local, remote;
  };
  // A getter handed out keeps the settings it was made with: setters make new ones and keep
  // the old ones alive for whoever still holds them.
  void rebuild() {
    // Expects mu_ to be held, except in the constructor. All three getters are made anew, so they
    // always agree on root and filter. Entries in old_ are never dropped, which keeps references
    // handed out earlier valid for the life of this object.
    Getters g;
    g.db = std::make_shared<DatabaseGetter>(d_.db, d_.localRoot, d_.trace, d_.filter);
    g.local = std::make_shared<FilesystemGetter>(d_.fs, d_.localRoot, d_.trace, d_.filter, changer_, d_.onScanError);
    g.remote = std::make_shared<RemoteGetter>(d_.remote, remotepath::RPath(remotepath::Sync, ""), d_.trace, d_.cache,
                                              d_.filter, *d_.clock);
    old_.push_back(g_);
    g_ = std::move(g);
  }
  Getters current() {
    std::lock_guard lock(mu_);
    return g_;
  }

  std::mutex mu_;
  Dependencies d_;
  std::shared_ptr<namechange::NameChange> changer_;
  Getters g_;
  std::vector<Getters> old_;
};

}  // namespace

// A child whose Type is not exactly "FOLDER" is added as a file. The results of the add calls are
// ignored, so one child that cannot be added does not fail the whole folder.
model::FolderRef FolderFromListing(const relativepath::Path& path, const qftp::PathItem& item) {
  model::FolderRef f = model::NewFolder(path);
  for (const auto& c : item.Children) {
    if (c.Type == "FOLDER") {
      (void)f->AddRemoteFolder(c.Name);
      continue;
    }
    (void)f->AddRemoteFile(NewRemoteFile(c.Size, FromMillis(c.ModifiedAt), FromMillis(c.CreatedAt), c.Checksum), c.Name);
  }
  return f;
}

// Judges the names inside the folder but not the folder's own path; callers see to that. Names are
// collected first and removed afterwards, so the lists are not changed while they are walked.
// Returns true if at least one name went.
bool FilterFolder(pathfilter::Filter& filter, model::Folder& folder, bool remote) {
  bool removed = false;
  std::vector<std::string> gone;
  for (const auto& name : folder.Folders()) {
    if (filter.Check(folder.Path.Join(name), kNoPath, remote).filtered) gone.push_back(name);
  }
  for (const auto& name : gone) folder.RemoveFolder(name);
  // Recorded now, because gone is cleared and used again for the files.
  removed = removed || !gone.empty();
  gone.clear();
  for (const auto& file : folder.Files()) {
    if (filter.Check(folder.Path.Join(file->Name), kNoPath, remote).filtered) gone.push_back(file->Name);
  }
  for (const auto& name : gone) folder.RemoveFile(name);
  return removed || !gone.empty();
}

// Drops the folders whose own path is filtered, then the filtered names inside the others. If only
// "A/B" is filtered, "A/B" ends up in removed and "A" in changed. The statistics are not refreshed
// here; that is left to the caller.
FilteredTree FilterTree(pathfilter::Filter& filter, model::Tree& tree, bool remote) {
  FilteredTree out;
  std::vector<model::FolderRef> all;
  all.reserve(tree.Folders().size());
  // Copied out first, since RemoveFolder changes the map behind tree.Folders().
  for (const auto& [p, f] : tree.Folders()) all.push_back(f);
  std::unordered_set<relativepath::Path> lostSubfolder;
  std::vector<model::FolderRef> kept;
  for (const auto& f : all) {
    if (filter.Check(f->Path, kNoPath, remote).filtered) {
      tree.RemoveFolder(f->Path);
      out.removed.push_back(f);
      if (auto parent = f->Path.Dir(); parent && !f->Path.Equal(relativepath::Root())) lostSubfolder.insert(*parent);
      continue;
    }
    kept.push_back(f);
  }
  // A parent that lost a subfolder name to the removal above changed too, whichever came first.
  for (const auto& f : kept) {
    // FilterFolder must stand on the left: the other way round, a folder that had lost a subfolder
    // would skip the filtering of its remaining names.
    if (FilterFolder(filter, *f, remote) || lostSubfolder.contains(f->Path)) out.changed.push_back(f);
  }
  return out;
}

// Checks the required dependencies once, so that the getters can use them without further tests.
// onScanError may be left empty, as the constructor supplies a handler that logs.
Result<std::unique_ptr<Root>> NewRealSource(Dependencies deps) {
  if (!deps.remote || !deps.db || !deps.trace || !deps.cache || !deps.fs || !deps.filter || !deps.clock) {
    return errors::Fail(errors::New("tree sources need a cloud client, database, tracer, cache, file system, "
                                    "filter and clock"));
  }
  return std::unique_ptr<Root>(std::make_unique<RealSource>(std::move(deps)));
}

}  // namespace qorsa::source
