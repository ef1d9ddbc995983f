#include "sync/db/db.h"

#include <unordered_map>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "sync/model/dumpreader.h"

namespace qorsa::db {
namespace {

using model::Folder;
using model::FolderRef;

Result<FolderRef> Parse(std::string_view bytes) { return model::json::ReadFolderRecord(bytes); }

FolderRef EmptyRecord(const Path& path) { return model::NewFolder(path); }

Error Put(kv::Bucket& b, Folder& f) { return b.Put(f.Key(), f.Value()); }

// The record under key: "Missing root" without the bucket, "No data for key" for an absent or
// empty value, else the parsed record or the parser's error.
Result<FolderRef> GetRecord(const kv::ReadTx& tx, const Root& root, std::string_view key) {
  auto b = tx.GetBucket(root);
  if (!b) return errors::Fail(ErrMissingRoot());
  auto v = b->Get(key);
  if (!v || v->empty()) return errors::Fail(ErrNoDataForKey());
  return Parse(*v);
}

Result<kv::Bucket> RootBucket(kv::WriteTx& tx, const Root& root) {
  auto b = tx.GetBucket(root);
  if (!b) return errors::Fail(ErrMissingRoot());
  return *b;
}

// The records a batch changes, read once and written once when the batch is done; each read
// sees what the batch did to the record before. File actions go through a name index of the
// record, so that a batch of n files into one folder costs O(n): the record's own replace moves
// the entry to the end of its list and rebuilds its index each time, and the stored form is
// sorted by name anyway.
class Batch {
 public:
  Batch(kv::WriteTx& tx, const Root& root) : tx_(tx), root_(root) {}

  Error Apply(const Path& path, const model::Action& a) {
    auto r = Record(path);
    if (!r) return r.error();
    Entry& e = **r;
    e.dirty = true;
    switch (a.ActionType) {
      case model::ActionType::Download:
      case model::ActionType::Upload:
      case model::ActionType::PersistBothKnownFile:
        e.Put(a.File);
        return {};
      case model::ActionType::Conflict:
        e.Put(a.File);
        e.Put(a.Conflict);
        return {};
      case model::ActionType::DeleteRemoteFile:
      case model::ActionType::DeleteLocalFile:
      case model::ActionType::BothDeletedFile:
        if (a.File) e.Take(a.File->Name);
        return {};
      default:
        // Folder actions leave the file list alone.
        return e.folder->ApplyAction(a);
    }
  }

  // A file rename; the records of both folders must exist. On an error nothing changed.
  Error Rename(const Path& from, const Path& to) {
    const Path fromParentPath = from.DirOrRoot(), toParentPath = to.DirOrRoot();
    const bool same = fromParentPath.Equal(toParentPath);
    auto fromParent = Existing(fromParentPath);
    if (!fromParent) return fromParent.error();
    if (!*fromParent) {
      return errors::Errorf("Cannot find {} for file rename {} => {}", same ? "parent" : "fromparent", from.String(),
                            to.String());
    }
    Entry* toParent = *fromParent;
    if (!same) {
      auto t = Existing(toParentPath);
      if (!t) return t.error();
      if (!*t) return errors::Errorf("Cannot find toparent for file rename {} => {}", from.String(), to.String());
      toParent = *t;
    }
    const model::File* src = (*fromParent)->Find(from.Base());
    if (!src) return errors::Errorf("cannot find src for file-{}: {}", same ? "rename" : "move", from.String());
    model::FileRef moved = model::Copy(*src);
    moved->Name = to.Base();
    (*fromParent)->Take(from.Base());
    toParent->Put(moved);
    (*fromParent)->dirty = toParent->dirty = true;
    return {};
  }

  Error Flush() {
    auto b = tx_.CreateBucketIfNotExists(root_);
    if (!b) return errors::Wrap(b.error(), "save");
    for (const Path& p : order_) {
      Entry& e = *index_.at(p);
      if (!e.dirty) continue;
      e.Compact();
      if (Error err = Put(*b, *e.folder)) return errors::Wrap(err, "save");
    }
    return {};
  }

 private:
  struct Entry {
    FolderRef folder;
    std::unordered_map<std::string, std::size_t> pos;
    bool indexed = false, holes = false, plain = false;
    bool dirty = false;  // changed by the batch: written when it is done

    // Records with two entries of one name keep the record's own rules.
    bool Index() {
      if (indexed) return !plain;
      indexed = true;
      const model::FileSlice& files = folder->Files();
      pos.reserve(files.size());
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (!pos.emplace(files[i]->Name, i).second) plain = true;
      }
      if (plain) pos.clear();
      return !plain;
    }
    void Put(const model::FileRef& f) {
      if (!f) return;
      if (!Index()) return folder->AddFile(f);
      model::FileSlice& files = folder->MutableFiles();
      auto [it, fresh] = pos.emplace(f->Name, files.size());
      if (fresh) {
        files.push_back(f);
      } else {
        files[it->second] = f;
      }
    }
    const model::File* Find(const std::string& name) {
      if (!Index()) return folder->Find(name);
      auto it = pos.find(name);
      return it == pos.end() ? nullptr : folder->Files()[it->second].get();
    }
    void Take(const std::string& name) {
      if (!Index()) return folder->RemoveFile(name);
      auto it = pos.find(name);
      if (it == pos.end()) return;
      folder->MutableFiles()[it->second] = model::FileRef();
      pos.erase(it);
      holes = true;
    }
    void Compact() {
      if (!holes) return;
      std::erase_if(folder->MutableFiles(), [](const model::FileRef& f) { return !f; });
      holes = false;
      indexed = false;
      pos.clear();
    }
  };

  Result<Entry*> Record(const Path& path) {
    if (auto it = index_.find(path); it != index_.end()) return it->second.get();
    auto r = GetRecord(tx_, root_, path.String());
    FolderRef f;
    if (r) {
      f = std::move(*r);
    } else if (errors::Is(r.error(), ErrNoDataForKey())) {
      f = EmptyRecord(path);
    } else {
      return errors::Fail(errors::Wrapf(r.error(), "root: {} folder: {}", root_, path.String()));
    }
    return Hold(path, std::move(f));
  }

  // The stored record of path, null when there is none. One that does not parse goes on with
  // what was read of it.
  Result<Entry*> Existing(const Path& path) {
    if (auto it = index_.find(path); it != index_.end()) return it->second.get();
    auto b = tx_.GetBucket(root_);
    if (!b) return errors::Fail(ErrMissingRoot());
    auto v = b->Get(path.String());
    if (!v) return nullptr;
    auto r = Parse(*v);
    if (r) return Hold(path, std::move(*r));
    FolderRef f = model::NewFolder(path);
    if (Error e = f->Load(*v)) log::Printf("rename file: record {} does not parse: {}", path.String(), e);
    return Hold(path, std::move(f));
  }

  Entry* Hold(const Path& path, FolderRef f) {
    // A record keeps the key it was asked for, whatever its stored path member says.
    f->Path = path;
    auto e = std::make_unique<Entry>();
    e->folder = std::move(f);
    Entry* raw = e.get();
    index_.emplace(path, std::move(e));
    order_.push_back(path);
    return raw;
  }

  kv::WriteTx& tx_;
  const Root& root_;
  std::unordered_map<Path, std::unique_ptr<Entry>> index_;
  std::vector<Path> order_;
};

// The record of path, creating the missing folders on the way down from the root, each listed
// in its parent.
Result<FolderRef> EnsureParentExists(kv::Bucket& b, const Path& path) {
  std::vector<std::string> names = path.Split();
  if (names.empty()) names.emplace_back();
  Path cur = relativepath::Root();
  for (const std::string& name : names) {
    cur = cur.Join(name);
    auto v = b.Get(cur.String());
    if (v && !v->empty()) {
      if (cur.Equal(path)) return Parse(*v);
      continue;
    }
    Path parentPath = cur.DirOrRoot();
    auto pv = b.Get(parentPath.String());
    if (!pv || pv->empty() || parentPath == cur) {
      return errors::Fail(errors::Errorf("parent should always exist at this point: {}", parentPath.String()));
    }
    auto parent = Parse(*pv);
    if (!parent) return errors::Fail(errors::Wrapf(parent.error(), "unable to unmarshal presumable sane data :( {}", *pv));
    (*parent)->AddFolder(name);
    std::string parentText = (*parent)->Value();
    if (Error e = b.Put(parentPath.String(), parentText)) {
      return errors::Fail(errors::Wrapf(e, "unable to save parent :( {} = {}", parentPath.String(), parentText));
    }
    FolderRef fresh = EmptyRecord(cur);
    std::string text = fresh->Value();
    if (Error e = b.Put(cur.String(), text)) {
      return errors::Fail(errors::Wrapf(e, "unable to save f :( {} = {}", cur.String(), text));
    }
    if (cur.Equal(path)) return fresh;
  }
  return errors::Fail(errors::New("could not find it???"));
}

// Removes the folder's record, every record below it and its name in the parent's record.
Error RecursiveDelete(kv::WriteTx& tx, const Root& root, const Path& path) {
  auto b = tx.CreateBucketIfNotExists(root);
  if (!b) return b.error();
  std::vector<Path> stack{path};
  while (!stack.empty()) {
    Path p = std::move(stack.back());
    stack.pop_back();
    auto v = b->Get(p.String());
    if (!v) continue;
    auto f = Parse(*v);
    if (!f) {
      log::Printf("unable to unmarshal data in recursive delete {} {}", p.String(), f.error());
      continue;
    }
    for (const std::string& name : (*f)->Folders()) stack.push_back(p.Join(name));
    if (Error e = b->Delete(p.String())) return e;
  }
  if (path.Equal(relativepath::Root())) return {};
  Path parentPath = path.DirOrRoot();
  auto pv = b->Get(parentPath.String());
  if (!pv || pv->empty()) return {};
  auto parent = Parse(*pv);
  if (!parent) return {};
  (*parent)->RemoveFolder(path.Base());
  if (Error e = Put(*b, **parent)) log::Printf("db.delete.error clearing from parent {}", e);
  return {};
}


}  // namespace

const Error& ErrMissingRoot() {
  static const Error e = errors::NewSentinel("Missing root");
  return e;
}
const Error& ErrNoDataForKey() {
  static const Error e = errors::NewSentinel("No data for key");
  return e;
}
const Error& ErrNoSuchBucket() {
  static const Error e = errors::NewSentinel("No such bucket");
  return e;
}
const Error& ErrNewerVersion() {
  static const Error e = errors::NewSentinel("sync database of a newer version");
  return e;
}

bool IsNotExistError(const Error& err) { return err && err.Message().find("No data for key") != std::string::npos; }

// --- opening and the transaction wrappers ----------------------------------------------------

Result<std::shared_ptr<Database>> Database::New(const Dependencies& deps, const LPath& path) {
  std::shared_ptr<Database> d(new Database(deps, path));
  std::lock_guard lock(d->mu_);
  if (Error e = d->openLocked()) return errors::Fail(e);
  return d;
}

Database::~Database() {
  if (store_) (void)store_->Close();
}

Error Database::openLocked() {
  // Set again only once the file is open and current, so that Open can try again after a failure.
  isopen_ = false;
  if (auto dir = path_.Dir()) {
    auto there = fsenv::Exists(deps_.env, *dir);
    if (there && !*there) {
      if (Error e = fsenv::MakeDirAll(deps_.env, *dir, 0700)) {
        log::Printf("Error opening database {}", e);
        return e;
      }
    }
  }
  kv::Options o;
  o.lock_timeout = deps_.lockTimeout;
  o.no_sync = deps_.noSync;
  o.mode = 0600;
  auto store = deps_.env.OpenStore(path_, o);
  if (!store) {
    log::Printf("Error opening database {}", store.error());
    return store.error();
  }
  store_ = std::move(*store);
  if (Error e = updateVersion()) {
    (void)store_->Close();
    store_.reset();
    return e;
  }
  isopen_ = true;
  return {};
}

Error Database::updateVersion() { return store_->Update([](kv::WriteTx& tx) { return UpgradeInTx(tx); }); }

Error Database::Open() {
  std::lock_guard lock(mu_);
  if (isopen_) return {};
  Error e = openLocked();
  ++changes_;
  return e;
}

bool Database::IsOpen() const {
  std::lock_guard lock(mu_);
  return isopen_;
}

Error Database::Close() {
  std::lock_guard lock(mu_);
  if (!store_) return kv::ErrDatabaseNotOpen();
  ++changes_;
  if (Error e = store_->Close()) return e;
  store_.reset();
  isopen_ = false;
  return {};
}

void Database::ReleaseMappedPages() {
  std::lock_guard lock(mu_);
  // The records held for a round's actions go with it, rather than staying resident until a write.
  held_.clear();
  if (store_) store_->ReleaseMappedPages();
}

void Database::releaseMap() {
  std::lock_guard lock(mu_);
  if (store_) store_->ReleaseMappedPages();
}

Error Database::view(const std::function<Error(kv::ReadTx&)>& step) {
  std::lock_guard lock(mu_);
  if (!store_) return kv::ErrDatabaseNotOpen();
  return store_->View(step);
}

Error Database::update(const std::function<Error(kv::WriteTx&)>& step) {
  std::lock_guard lock(mu_);
  struct CountAtEnd {
    std::atomic<std::uint64_t>& n;
    ~CountAtEnd() { ++n; }
  } counted{changes_};
  return kv::UpdateWithReopen(
      [&]() -> Error {
        if (!store_) return kv::ErrDatabaseNotOpen();
        return updateHook_ ? updateHook_(*store_, step) : store_->Update(step);
      },
      [&]() -> Error {
        (void)store_->Close();
        store_.reset();
        return openLocked();
      });
}

// --- roots and records -----------------------------------------------------------------------

Result<LPath> Database::AttemptGetRoot() {
  LPath found;
  Error err = view([&](kv::ReadTx& tx) -> Error {
    return tx.ForEach([&](std::string_view name, kv::Bucket&) -> Error {
      if (name == kSettingsBucket || name == kSharedFoldersBucket) return {};
      auto p = localpath::NewFromPublicString(name);
      if (!p) return {};
      auto there = fsenv::Exists(deps_.env, *p);
      if (there && *there) found = *p;
      return {};
    });
  });
  if (err) return errors::Fail(err);
  if (found.IsEmpty()) return errors::Fail(ErrMissingRoot());
  return found;
}

Error Database::EnsureRoot(const Root& root) {
  // Every round ensures its root: one that stands as it should is only read, so that a round with
  // nothing to do writes nothing and a tree read before it stays current.
  bool ready = false;
  if (Error e = view([&](kv::ReadTx& tx) -> Error {
        auto b = tx.GetBucket(root);
        ready = b && !b->Get("./");
        return {};
      })) {
    return e;
  }
  if (ready) return {};
  return update([&](kv::WriteTx& tx) -> Error {
    if (auto b = tx.GetBucket(root)) {
      if (b->Get("./")) return b->Delete("./");
      return {};
    }
    auto b = tx.CreateBucket(root);
    if (!b) return b.error();
    return Put(*b, *EmptyRecord(relativepath::Root()));
  });
}

namespace {

constexpr std::size_t kHeldRecords = 64;

std::string HeldKey(const Root& root, std::string_view path) { return root + '\n' + std::string(path); }

// Its lookup indexes are built on first use: built here, a shared record is only ever read.
void ReadyToShare(Folder& f) {
  (void)f.Find("");
  (void)f.ContainsFolder("");
}

}  // namespace

Result<FolderRef> Database::GetShared(const Root& root, const Path& path) {
  const std::string key = path.String();
  Result<FolderRef> out = errors::Fail(ErrNoDataForKey());
  Error err = view([&](kv::ReadTx& tx) -> Error {
    if (heldAt_ != changes_) {
      held_.clear();
      heldAt_ = changes_;
    }
    const std::string k = HeldKey(root, key);
    if (auto it = held_.find(k); it != held_.end()) {
      out = it->second;
      return {};
    }
    out = GetRecord(tx, root, key);
    if (out) {
      ReadyToShare(**out);
      if (held_.size() >= kHeldRecords) held_.clear();
      held_.emplace(k, *out);
    }
    return {};
  });
  if (err) return errors::Fail(err);
  return out;
}

Result<FolderRef> Database::Get(const Root& root, const Path& path) {
  auto f = GetShared(root, path);
  if (!f) return f;
  return model::ExactCopy(**f);
}

Error Database::Save(const Root& root, Folder& folder) {
  std::uint64_t before = 0;
  Error err = update([&](kv::WriteTx& tx) -> Error {
    before = changes_;
    auto b = tx.CreateBucketIfNotExists(root);
    if (!b) return b.error();
    return Put(*b, folder);
  });
  if (err) return err;
  // This write changed one record: the others held stay true, unless another write came
  // between its end and here.
  std::lock_guard lock(mu_);
  if (changes_ != before + 1) return {};
  if (heldAt_ != before) held_.clear();
  heldAt_ = changes_;
  FolderRef stored = model::AsStored(folder);
  ReadyToShare(*stored);
  if (held_.size() >= kHeldRecords) held_.clear();
  held_.insert_or_assign(HeldKey(root, folder.Key()), std::move(stored));
  return {};
}

// The records written together were read from all over the file first, and each read maps the
// cached pages around it as well: the pages go with the write, so that a plan writing its
// results as it goes never holds the whole file resident.
Error Database::SaveAll(const Root& root, const model::FolderSlice& folders) {
  if (folders.empty()) return {};
  Error err = update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(root);
    if (!b) return b.error();
    for (const FolderRef& f : folders) {
      if (Error e = Put(*b, *f)) return e;
    }
    return {};
  });
  releaseMap();
  return err;
}

Error Database::Insert(const Root& root, Folder& folder) { return Save(root, folder); }

Error Database::removeDuplicate(const Root& root, const std::string& key, const model::ErrDuplicateCaseErr& dup,
                                bool& repaired) {
  repaired = false;
  if (!dup.Left) {
    // Keep the spelling that is on disk; when the test cannot tell, keep the earlier one.
    LPath onDisk = localpath::FromBytes(root).JoinRel(dup.RightFolder);
    auto there = fsenv::Exists(deps_.env, onDisk);
    const Path& drop = (!there || *there) ? dup.LeftFolder : dup.RightFolder;
    Error e = update([&](kv::WriteTx& tx) { return RecursiveDelete(tx, root, drop); });
    if (e) {
      log::Printf("Unable to remove duplicate case {} <> {}", dup.LeftFolder.String(), dup.RightFolder.String());
      return e;
    }
    repaired = true;
    return {};
  }
  FolderRef f = dup.Folder;
  std::string left = model::String(*dup.Left), right = model::String(*dup.Right);
  f->RemoveFile(dup.Left->Name);
  f->RemoveFile(dup.Right->Name);
  Error e = update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(root);
    if (!b) return b.error();
    // Under the key it was read from, which a damaged record's path member may not name.
    return b->Put(key, f->Value());
  });
  if (e) {
    log::Printf("unable to update folder: {}", e);
    return e;
  }
  log::Printf("Removed duplicate case {} <> {} from folder: {}", left, right, f->Path.String());
  repaired = true;
  return {};
}

std::pair<model::Tree, Error> Database::LoadTree(const Root& root) {
  // Damaged records can make repairs undo each other; a repair is never made twice.
  std::set<std::string> repairs;
  for (;;) {
    model::Tree tree(relativepath::Root());
    Error walkErr;
    std::string dupKey;
    Error err = view([&](kv::ReadTx& tx) -> Error {
      auto b = tx.GetBucket(root);
      if (!b) {
        walkErr = errors::Wrapf(ErrMissingRoot(), "can't load tree: {}", root);
        return {};
      }
      return b->ForEach([&](const kv::Entry& e) -> Error {
        if (e.is_bucket || e.key.empty() || e.key[0] != '/') return {};
        auto f = Parse(e.value);
        if (!f) return walkErr = errors::Wrap(f.error(), "json.unmarshall");
        FolderRef folder = std::move(*f);
        tree.Add(folder);
        if (Error s = model::Sanity(folder)) {
          dupKey = e.key;
          return walkErr = s;
        }
        return {};
      });
    });
    if (err && !walkErr) walkErr = err;
    // The read mapped a whole tree's worth of the file, which nothing reads again soon.
    ReleaseMappedPages();

    if (walkErr) {
      log::Printf("database.Load error: {}", walkErr);
      if (auto* dup = errors::As<model::ErrDuplicateCaseErr>(walkErr)) {
        bool repaired = false;
        if (repairs.insert(dupKey + "\n" + walkErr.Message()).second && !removeDuplicate(root, dupKey, *dup, repaired) &&
            repaired) {
          continue;
        }
      }
    }

    for (auto& [path, folder] : tree.Folders()) {
      for (const std::string& name : folder->Folders()) {
        if (!tree.Contains(path.Join(name))) log::Printf("Found missing folder {} in {}", name, path.String());
      }
      if (path.Equal(relativepath::Root())) continue;
      Path parentPath = path.DirOrRoot();
      Folder* parent = tree.TryGet(parentPath);
      if (!parent) {
        log::Printf("Found missing parent {} for folder {}", parentPath.String(), path.String());
        continue;
      }
      std::string name = path.Base();
      if (parent->ContainsFolder(name)) continue;
      log::Printf("Found missing parent > child link for {} in parent {}", path.String(), parentPath.String());
      parent->AddFolder(name);
      Error e = update([&](kv::WriteTx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists(root);
        if (!b) return b.error();
        return Put(*b, *parent);
      });
      if (e) return {std::move(tree), errors::Wrap(e, "fix missing")};
    }
    return {std::move(tree), errors::Wrap(walkErr, "db.loadTree")};
  }
}

Error Database::Delete(const Root& root, const Path& path) {
  return update([&](kv::WriteTx& tx) { return RecursiveDelete(tx, root, path); });
}

Error Database::DropRoot(const Root& root) {
  return update([&](kv::WriteTx& tx) -> Error {
    if (!tx.GetBucket(root)) return {};
    return tx.DeleteBucket(root);
  });
}

Error Database::RenameFolder(const Root& root, const Path& from, const Path& to) {
  if (from.IsParentOf(to)) return errors::Errorf("cannot move folder {} into itself at {}", from.String(), to.String());
  return update([&](kv::WriteTx& tx) -> Error {
    auto b = RootBucket(tx, root);
    if (!b) return b.error();
    Path fromParentPath = from.DirOrRoot();
    auto fromParent = GetRecord(tx, root, fromParentPath.String());
    if (!fromParent) return errors::Wrapf(fromParent.error(), "unmarshal of fromparent for rename {}", from.String());
    (*fromParent)->RemoveFolder(from.Base());
    if (Error e = Put(*b, **fromParent)) return errors::Wrapf(e, "update fromparent for move: {}", fromParentPath.String());

    Path toParentPath = to.DirOrRoot();
    auto toParent = EnsureParentExists(*b, toParentPath);
    if (!toParent) return toParent.error();
    (*toParent)->AddFolder(to.Base());
    if (Error e = Put(*b, **toParent)) return errors::Wrapf(e, "update toparent for move: {}", toParentPath.String());

    std::vector<Path> stack{from};
    while (!stack.empty()) {
      Path p = std::move(stack.back());
      stack.pop_back();
      auto v = b->Get(p.String());
      Result<FolderRef> f = v ? Parse(*v) : errors::Fail(ErrNoDataForKey());
      if (!f) return errors::Wrapf(f.error(), "Could not unmarshal for rename: {} [{}]", p.String(), v.value_or(""));
      auto rel = p.RelativeTo(from);
      if (!rel) return rel.error();
      (*f)->Path = to.JoinRel(*rel);
      if (Error e = b->Delete(p.String())) return e;
      if (Error e = Put(*b, **f)) return e;
      for (const std::string& name : (*f)->Folders()) stack.push_back(p.Join(name));
    }
    return {};
  });
}

Error Database::RenameFile(const Root& root, const Path& from, const Path& to) {
  auto each = RenameFiles(root, {{from, to}});
  return each ? each->front() : each.error();
}

Result<std::vector<Error>> Database::RenameFiles(const Root& root, const std::vector<std::pair<Path, Path>>& renames) {
  std::vector<Error> each;
  Error err = update([&](kv::WriteTx& tx) -> Error {
    each.assign(renames.size(), Error());
    if (!tx.GetBucket(root)) return ErrMissingRoot();
    Batch batch(tx, root);
    for (std::size_t i = 0; i < renames.size(); ++i) each[i] = batch.Rename(renames[i].first, renames[i].second);
    return batch.Flush();
  });
  if (err) return errors::Fail(err);
  return each;
}

Error Database::PersistBothKnownFiles(const Root& root, const model::ActionSlice& actions) {
  return update([&](kv::WriteTx& tx) -> Error {
    Batch batch(tx, root);
    for (const model::Action& a : actions) {
      if (Error e = batch.Apply(a.Parent.Join(*a.FolderName), a)) return e;
    }
    return batch.Flush();
  });
}

Error Database::PersistBothKnownFolders(const Root& root, const model::ActionSlice& actions) {
  return update([&](kv::WriteTx& tx) -> Error {
    Batch batch(tx, root);
    for (const model::Action& first : actions) {
      for (const model::Action* a = &first; a; a = a->Next.get()) {
        Path p = a->ActionType == model::ActionType::AddToParent ? a->Parent : a->Parent.Join(*a->FolderName);
        if (Error e = batch.Apply(p, *a)) return e;
      }
    }
    return batch.Flush();
  });
}

Error Database::ApplyFilter(const Root& root, const model::FolderSlice& removed, const model::FolderSlice& updated) {
  return update([&](kv::WriteTx& tx) -> Error {
    auto b = RootBucket(tx, root);
    if (!b) return b.error();
    for (const FolderRef& f : removed) {
      if (Error e = b->Delete(f->Key())) return e;
    }
    for (const FolderRef& f : updated) {
      if (Error e = Put(*b, *f)) return e;
    }
    return {};
  });
}

Error Database::MoveRoot(const Root& oldRoot, const Root& newRoot) {
  return update([&](kv::WriteTx& tx) -> Error {
    auto from = tx.GetBucket(oldRoot);
    if (!from) return errors::Wrapf(ErrNoSuchBucket(), "bucket {}", oldRoot);
    auto to = tx.CreateBucket(newRoot);
    if (!to) return to.error();
    Error e = from->ForEach([&](const kv::Entry& en) -> Error {
      if (en.is_bucket) return {};
      return to->Put(en.key, en.value);
    });
    if (e) return e;
    return tx.DeleteBucket(oldRoot);
  });
}

Error Database::FindChecksums(const Root& root, std::set<std::string>& wanted,
                              const std::function<void(const std::string&, const Path&)>& found) {
  static const Error done = errors::NewSentinel("every checksum found");
  Error err = view([&](kv::ReadTx& tx) -> Error {
    auto b = tx.GetBucket(root);
    if (!b) return {};
    return b->ForEach([&](const kv::Entry& e) -> Error {
      if (wanted.empty()) return done;
      if (e.is_bucket) return {};
      auto f = Parse(e.value);
      if (!f) return errors::Wrap(f.error(), "json.unmarshall");
      for (const model::FileRef& file : (*f)->Files()) {
        if (!file->HasChecksum()) continue;
        auto it = wanted.find(file->Checksum());
        if (it == wanted.end()) continue;
        std::string sum = *it;
        wanted.erase(it);
        found(sum, (*f)->Path.Join(file->Name));
      }
      return {};
    });
  });
  if (errors::Is(err, done)) return {};
  return err;
}

namespace {
constexpr std::string_view kPendingBucket = "pending";
}  // namespace

// Noted a part at a time: the store keeps the pages that its largest write took for the writes
// after it, so noting a whole first sync at once would hold that much for as long as it runs.
// A stop between two parts leaves transfers noted that have not started, which the next
// round's start takes as not done, as it takes any noted transfer the cloud does not hold.
constexpr std::size_t kPendingPerWrite = 2000;
// The bytes of records cleared between two releases of the map's pages: the leaves they are on
// are about half full, so this is a few megabytes of pages.
constexpr std::size_t kClearedPerRelease = std::size_t{1} << 20;

Error Database::NotePending(const Root& root, const model::ActionSlice& transfers) {
  std::size_t from = 0;
  do {
    const std::size_t to = std::min(transfers.size(), from + kPendingPerWrite);
    Error err = update([&](kv::WriteTx& tx) -> Error {
      auto b = RootBucket(tx, root);
      if (!b) return b.error();
      auto pending = b->CreateBucketIfNotExists(kPendingBucket);
      if (!pending) return pending.error();
      for (std::size_t i = from; i < to; ++i) {
        const model::Action& a = transfers[i];
        if (!a.File) continue;
        FolderRef f = model::NewFolder(a.Parent);
        f->AddFile(a.File);
        const char* side = a.ActionType == model::ActionType::Upload ? "up:" : "down:";
        if (Error e = pending->Put(side + a.Path().String(), f->Value())) return e;
      }
      return {};
    });
    if (err) return err;
    from = to;
  } while (from < transfers.size());
  return {};
}

Result<std::vector<PendingTransfer>> Database::Pending(const Root& root) {
  std::vector<PendingTransfer> out;
  Error err = view([&](kv::ReadTx& tx) -> Error {
    auto b = tx.GetBucket(root);
    if (!b) return {};
    auto pending = b->GetBucket(kPendingBucket);
    if (!pending) return {};
    return pending->ForEach([&](const kv::Entry& e) -> Error {
      if (e.is_bucket) return {};
      auto f = Parse(e.value);
      if (!f) return errors::Wrap(f.error(), "json.unmarshall");
      if ((*f)->Files().size() != 1) return {};
      out.push_back(PendingTransfer{.upload = e.key.starts_with("up:"), .folder = std::move(*f)});
      return {};
    });
  });
  if (err) return errors::Fail(errors::Wrap(err, "db.pending"));
  return out;
}

// Emptied a part at a time, as it was noted, and dropped with the last part. A stop in between
// leaves transfers noted whose records are written, which the next round's start passes over.
// Every record cleared is read from the map first: the pages those reads faulted in are given
// back every few megabytes and at the end, so that clearing a first sync's transfers never
// holds the whole bucket's pages, while the upper levels that every part reads are faulted in
// again only that often.
Error Database::ClearPending(const Root& root) {
  std::size_t readSinceRelease = 0;
  for (bool more = true; more;) {
    more = false;
    std::size_t read = 0;
    Error err = update([&](kv::WriteTx& tx) -> Error {
      read = 0;
      auto b = tx.GetBucket(root);
      if (!b) return {};
      auto pending = b->GetBucket(kPendingBucket);
      if (!pending) return {};
      kv::Cursor c = pending->NewCursor();
      std::size_t taken = 0;
      for (auto e = c.First(); e; e = c.Next()) {
        if (taken == kPendingPerWrite) {
          more = true;
          break;
        }
        read += e->key.size() + e->value.size();
        if (Error d = c.Delete()) return d;
        ++taken;
      }
      if (more) return {};
      return b->DeleteBucket(kPendingBucket);
    });
    if (err) return err;
    readSinceRelease += read;
    if (readSinceRelease >= kClearedPerRelease || (!more && readSinceRelease > 0)) {
      releaseMap();
      readSinceRelease = 0;
    }
  }
  return {};
}

Error Database::ImportTree(const Root& root, const model::Tree& tree) {
  if (Error e = EnsureRoot(root)) return e;
  return update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(root);
    if (!b) return b.error();
    for (const auto& [path, f] : tree.Folders()) {
      if (Error e = Put(*b, *f)) return e;
    }
    return {};
  });
}

// --- shared folders ------------------------------------------------------------------------

Result<model::SharedFolders> Database::GetSharedFolders() {
  model::SharedFolders out;
  Error err = view([&](kv::ReadTx& tx) -> Error {
    auto b = tx.GetBucket(kSharedFoldersBucket);
    if (!b) return {};
    return out.Load(b->Get(kSharedFoldersKey).value_or(""));
  });
  if (err) return errors::Fail(err);
  return out;
}

Error Database::SetSharedFolders(const model::SharedFolders& folders) {
  std::string text = folders.Save();
  return update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kSharedFoldersBucket);
    if (!b) return b.error();
    return b->Put(kSharedFoldersKey, text);
  });
}

}  // namespace qorsa::db
