/*
 * Keeps the state of backups in one key-value store: root records, one bucket of folder records
 * for each root, device identity, backup history and exclude data. Callers go through View or
 * Update, which hold mu_ for the whole transaction and fail with kv::ErrDatabaseNotOpen once the
 * store is closed. A root's ID is both its key in kBackupBucket and the name of the bucket that
 * holds its folders, so adding, removing or moving a root has to change both in one transaction.
 * Folder records are keyed by path bytes, and trees are walked by joining the child names stored
 * in each record.
 */
#include "exe/qorsad/daemon/db/db.h"

#include <cerrno>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/encode/bytejson/bytejson.h"
#include "pkg/log/log.h"
#include "pkg/strings/strings.h"

namespace qorsa::database {
namespace {

using Json = bytejson::Json;

// A stored key as a path. Keys are absolute paths; a damaged file may hold others, which must
// not abort the process.
LPath KeyPath(std::string_view key) {
  if (key.starts_with('/')) return localpath::NewFromAbsolute(key);
  return localpath::FromBytes(key);
}

Error NoBucketForID(std::string_view id) { return errors::Errorf("No bucket for id {}", id); }

// The path comes from the key and is set before Load fills in the stored value. A value that does
// not load gives an error, never a half-filled folder.
Result<backupmodel::Folder> DecodeFolder(std::string_view key, std::string_view value) {
  backupmodel::Folder f = backupmodel::NewFolder(KeyPath(key));
  if (Error e = f.Load(value)) return errors::Fail(e);
  return f;
}

// Big-endian, high byte first: 258 becomes the bytes 00 00 01 02. GetExcludeVersion reassembles
// them in the same order, so the two must change together.
std::string VersionBytes(uint32_t v) {
  std::string b(4, '\0');
  b[0] = static_cast<char>(v >> 24);
  b[1] = static_cast<char>(v >> 16);
  b[2] = static_cast<char>(v >> 8);
  b[3] = static_cast<char>(v);
  return b;
}

// An existing bucket is left as it is, so calling this again does not put a stored version back to
// 0.
Error CreateExcludesIfMissing(kv::WriteTx& tx) {
  if (tx.GetBucket(kExcludesBucket)) return {};
  auto b = tx.CreateBucket(kExcludesBucket);
  if (!b) return b.error();
  return b->Put(kExcludesVersionKey, VersionBytes(0));
}

// A missing bucket means no roots and is not an error. A single record that does not parse fails
// the whole read, with its key in the message, so callers never work on a partial list.
Result<std::vector<backupmodel::Root>> ReadRoots(kv::ReadTx& tx) {
  std::vector<backupmodel::Root> roots;
  auto b = tx.GetBucket(kBackupBucket);
  if (!b) return roots;
  Error err = b->ForEach([&](const kv::Entry& e) -> Error {
    if (e.is_bucket) return {};
    auto j = bytejson::Parse(e.value);
    backupmodel::Root r;
    Error de = j ? r.FromJSON(*j) : j.error();
    if (de) return errors::Wrapf(de, "json.Unmarshal {}", e.key);
    roots.push_back(std::move(r));
    return {};
  });
  if (err) return errors::Fail(err);
  return roots;
}

// Every record of the tree at path gets Dirty entries; a missing record skips its subtree.
Error MarkTreeDirty(kv::Bucket& b, const LPath& path) {
  // An explicit stack takes the place of recursion, so a deep tree cannot exhaust the call stack.
  // With path /a and a stored child name b, the record of /a is rewritten first, then /a/b is
  // pushed and looked up.
  std::vector<LPath> stack{path};
  while (!stack.empty()) {
    LPath p = std::move(stack.back());
    stack.pop_back();
    auto v = b.Get(p.ToBytes());
    if (!v) {
      log::Printf("No data for folder??? {}", p);
      continue;
    }
    auto f = DecodeFolder(p.ToBytes(), *v);
    if (!f) return f.error();
    for (auto& e : f->Files) e->Dirty = true;
    // The flags were set on a decoded copy, so they count only once the record is written back
    // under the same key.
    if (Error e = b.Put(p.ToBytes(), f->JSON())) return e;
    for (const auto& n : f->Folders) stack.push_back(p.Join(n));
  }
  return {};
}

}  // namespace

// The function-local static is built on first use and the same object is returned from then on, so
// it is ready even for a caller that runs during static initialisation.
const Error& ErrNoSuchBucket() {
  static const Error e = errors::NewSentinel("No such bucket");
  return e;
}

const Error& ErrNoValueForKey() {
  static const Error e = errors::NewSentinel("No value for key");
  return e;
}

// Two lower-case hex digits per byte, high half first: the ID "/a" becomes "2f61". The loop
// variable is unsigned because a negative char would index outside kHex for bytes from 0x80 up.
std::string BucketIDString(std::string_view id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (unsigned char c : id) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool IsBadFileDescriptor(const Error& err) { return kv::IsBadFileDescriptor(err); }

std::string DeviceConfigJSON(const config::DeviceConfigData& d) {
  Json j = Json::object();
  j["DeviceName"] = d.DeviceName;
  j["DeviceID"] = d.DeviceID;
  j["DeviceRemoteID"] = d.DeviceRemoteID;
  return bytejson::Marshal(j);
}

// --- opening and the transaction wrappers ----------------------------------------------------

Result<std::shared_ptr<Database>> Database::Open(fsenv::Env& env, const LPath& path, const Options& options) {
  // env is kept as a plain pointer and used again whenever updateLocked reopens the store, so it
  // must outlive the Database. The lock is taken because openLocked expects mu_ to be held.
  std::shared_ptr<Database> d(new Database());
  d->env_ = &env;
  d->path_ = path;
  d->options_ = options;
  std::lock_guard lock(d->mu_);
  if (Error e = d->openLocked()) return errors::Fail(e);
  return d;
}

Database::~Database() {
  // Close resets db_, so a store that was already closed is not closed a second time here.
  if (db_) (void)db_->Close();
}

// Call with mu_ held. It runs for the first open and again for each reopen from updateLocked, so
// options_ and path_ have to stay valid for the life of the object.
Error Database::openLocked() {
  kv::Options o;
  o.lock_timeout = options_.lock_timeout;
  o.no_sync = options_.no_sync;
  // Read and write for the owner only.
  o.mode = 0600;
  auto db = env_->OpenStore(path_, o);
  if (!db) {
    log::Printf("Error opening database {}", db.error());
    return db.error();
  }
  db_ = std::move(*db);
  // Patching runs before any caller can use the store. If it fails, the store is closed and db_
  // cleared, so later calls get ErrDatabaseNotOpen and do not work on an unpatched file.
  if (Error e = patchToNewVersion()) {
    (void)db_->Close();
    db_.reset();
    return e;
  }
  return {};
}

Error Database::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return kv::ErrDatabaseNotOpen();
  Error e = db_->Close();
  // Dropped even when closing failed, so a second Close reports ErrDatabaseNotOpen.
  db_.reset();
  return e;
}

// mu_ stays locked while step runs. A step must therefore work through the tx it is given; calling
// a public method of the same Database would try to lock mu_ again.
Error Database::View(const std::function<Error(kv::ReadTx&)>& step) {
  std::lock_guard lock(mu_);
  return viewLocked(step);
}

Error Database::Update(const std::function<Error(kv::WriteTx&)>& step) {
  std::lock_guard lock(mu_);
  return updateLocked(step);
}

Error Database::viewLocked(const std::function<Error(kv::ReadTx&)>& step) {
  if (!db_) return kv::ErrDatabaseNotOpen();
  return db_->View(step);
}

// The first callback is the attempt, the second drops the handle and opens the file afresh,
// patching included. A step can therefore run more than once, and one that fills captured
// variables must reset them at its start, as RemoveFolder does with count. viewLocked has no such
// retry.
Error Database::updateLocked(const std::function<Error(kv::WriteTx&)>& step) {
  return kv::UpdateWithReopen(
      [&]() -> Error {
        // Checked on each attempt, because a failed reopen leaves db_ empty.
        if (!db_) return kv::ErrDatabaseNotOpen();
        return db_->Update(step);
      },
      [&]() -> Error {
        (void)db_->Close();
        db_.reset();
        return openLocked();
      });
}

// --- roots ---------------------------------------------------------------------------------

std::pair<BucketID, Error> Database::AddRoot(const backupmodel::Root& root) {
  // The ID is worked out before validation because it is returned in every case, also beside an
  // error. Callers must look at the error before they use it.
  BucketID id = root.DatabaseID();
  if (root.Device.empty() || root.Name.empty()) {
    return {id, errors::Errorf("Cannot save a root without device[{}] or mountpoint[{}]", root.Device, root.Name)};
  }
  Error err = Update([&](kv::WriteTx& tx) -> Error {
    auto roots = tx.CreateBucketIfNotExists(kBackupBucket);
    if (!roots) return roots.error();
    // The record goes in under the same ID that names the folder bucket below. Dump and
    // FindChecksums rely on this: they open each root's bucket by its record key.
    if (Error e = roots->Put(id, root.CompactJSON())) return e;
    auto b = tx.CreateBucket(id);
    if (b) return {};
    // An existing bucket is recognised by the sentinel or, failing that, by the message text. Any
    // other error ends the step before the bucket is deleted.
    if (!errors::Is(b.error(), kv::ErrBucketExists()) &&
        b.error().Message().find("bucket already exists") == std::string::npos) {
      return b.error();
    }
    // A bucket left by an earlier root of this path: start empty.
    if (Error e = tx.DeleteBucket(id)) return e;
    auto again = tx.CreateBucket(id);
    return again ? Error() : again.error();
  });
  return {id, err};
}

// Unlike AddRoot, this also demands a DeviceID, expects kBackupBucket to exist and leaves the
// root's folder bucket alone, so it suits updates to a root that already has records.
Error Database::SaveRoot(const backupmodel::Root& root) {
  if (root.Device.empty() || root.DeviceID.empty() || root.Name.empty()) {
    return errors::Errorf("Cannot save a root without device[{}|{}] or mountpoint[{}]", root.Device, root.DeviceID,
                          root.Name);
  }
  return Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.GetBucket(kBackupBucket);
    if (!b) return ErrNoSuchBucket();
    return b->Put(root.DatabaseID(), root.JSON());
  });
}

Result<std::vector<backupmodel::Root>> Database::GetRoots() {
  std::vector<backupmodel::Root> roots;
  Error err = View([&](kv::ReadTx& tx) -> Error {
    auto r = ReadRoots(tx);
    if (!r) return r.error();
    roots = std::move(*r);
    return {};
  });
  if (err) return errors::Fail(err);
  return roots;
}

Error Database::RemoveRoot(const backupmodel::Root& root) {
  return Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.GetBucket(kBackupBucket);
    if (!b) return ErrNoSuchBucket();
    // The root record goes first and its failure is returned. The result of deleting the folder
    // bucket is ignored, so a root that has no bucket can still be removed.
    if (Error e = b->Delete(root.DatabaseID())) return e;
    (void)tx.DeleteBucket(root.DatabaseID());
    return {};
  });
}

// --- folders -------------------------------------------------------------------------------

Result<std::optional<backupmodel::Folder>> Database::GetFolder(std::string_view id, const LPath& path) {
  std::optional<backupmodel::Folder> out;
  Error err = View([&](kv::ReadTx& tx) -> Error {
    auto b = tx.GetBucket(id);
    if (!b) return NoBucketForID(id);
    auto v = b->Get(path.ToBytes());
    if (!v) return {};
    backupmodel::Folder f = backupmodel::NewFolder(path);
    if (Error e = f.Load(*v)) return e;
    out = std::move(f);
    return {};
  });
  if (err) return errors::Fail(err);
  return out;
}

Error Database::SaveFolder(std::string_view id, const backupmodel::Folder& folder) {
  // Encoded before Update, so mu_ is not held during the encoding and a repeated step writes the
  // same bytes.
  std::string data = folder.JSON();
  return Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.GetBucket(id);
    if (!b) return ErrNoSuchBucket();
    return b->Put(folder.Path.ToBytes(), data);
  });
}

// Writes a batch of already encoded records in one transaction. Values are stored as given, so
// each must be in the form that DecodeFolder reads. An empty batch returns without starting a
// write.
Error Database::SaveFolderRecords(std::string_view id, const std::vector<KeyValuePair>& records) {
  if (records.empty()) return {};
  return Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.GetBucket(id);
    if (!b) return ErrNoSuchBucket();
    for (const auto& r : records) {
      if (Error e = b->Put(r.Key, r.Value)) return e;
    }
    return {};
  });
}

Result<backupmodel::Count> Database::RemoveFolder(std::string_view id, const LPath& path) {
  backupmodel::Count count;
  Error err = Update([&](kv::WriteTx& tx) -> Error {
    // The step may run again after a reopen; without this reset the files of the first attempt
    // would be counted twice.
    count = {};
    auto b = tx.GetBucket(id);
    if (!b) return NoBucketForID(id);
    std::vector<LPath> stack{path};
    while (!stack.empty()) {
      LPath p = std::move(stack.back());
      stack.pop_back();
      auto v = b->Get(p.ToBytes());
      std::string stored = v.value_or("");
      // A missing record is turned into an error here so that it shares the branch for undecodable
      // ones: it is logged, adds nothing to the count and yields no children, and the walk goes
      // on.
      auto f = v ? DecodeFolder(p.ToBytes(), *v) : errors::Fail(ErrNoValueForKey());
      if (!f) {
        log::Printf("Unable to serialize data for {} {} {}", p, f.error(), stored);
      } else {
        // Child names exist only inside this record, so they are pushed before it is deleted. If
        // /a holds files of 10 and 20 bytes and /a/b one of 5, the result is 3 files and 35 bytes.
        for (const auto& n : f->Folders) stack.push_back(p.Join(n));
        for (const auto& e : f->Files) {
          ++count.Files;
          count.Bytes += e->Size;
        }
      }
      if (Error e = b->Delete(p.ToBytes())) return e;
    }
    return {};
  });
  if (err) return errors::Fail(err);
  return count;
}

// fn runs inside the read transaction with mu_ held, so it must not call back into this Database.
// It gets a decoded temporary; changes to it are not stored.
Error Database::ForEachFolder(std::string_view id, const std::function<Error(backupmodel::Folder&)>& fn) {
  return View([&](kv::ReadTx& tx) -> Error {
    auto b = tx.GetBucket(id);
    if (!b) return errors::Wrap(ErrNoSuchBucket(), id);
    return b->ForEach([&](const kv::Entry& e) -> Error {
      if (e.is_bucket) return {};
      auto f = DecodeFolder(e.key, e.value);
      if (!f) return f.error();
      return fn(*f);
    });
  });
}

Result<measure::Count> Database::CountRoot(std::string_view id) {
  measure::Count c;
  // One record that does not decode makes the whole count fail, so a returned total covers all
  // folder records in the bucket.
  Error err = ForEachFolder(id, [&](backupmodel::Folder& f) -> Error {
    for (const auto& e : f.Files) c.AddFile(e->Size);
    return {};
  });
  if (err) return errors::Fail(err);
  return c;
}

Error Database::MarkDirty(std::string_view id, const LPath& path) {
  return Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.GetBucket(id);
    if (!b) return ErrNoSuchBucket();
    // A record under path itself means a folder, and its whole tree is marked. Otherwise path is
    // taken as a file: for /a/b.txt the record of /a is loaded and only its entry b.txt is marked.
    // If neither is found, the result is ErrNoValueForKey.
    if (b->Get(path.ToBytes())) return MarkTreeDirty(*b, path);
    if (auto parent = path.Dir()) {
      if (auto v = b->Get(parent->ToBytes())) {
        auto f = DecodeFolder(parent->ToBytes(), *v);
        if (!f) return f.error();
        if (backupmodel::File* entry = f->Get(path.Base())) {
          entry->Dirty = true;
          return b->Put(parent->ToBytes(), f->JSON());
        }
      }
    }
    return ErrNoValueForKey();
  });
}

// The root's bucket must already exist. Records with the same path are replaced and others stay,
// so this merges into the bucket.
Error Database::ImportBackupFolders(const backupmodel::Root& root, const std::vector<backupmodel::Folder>& folders) {
  return Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.GetBucket(root.DatabaseID());
    if (!b) return NoBucketForID(root.DatabaseID());
    for (const auto& f : folders) {
      if (Error e = b->Put(f.Path.ToBytes(), f.JSON())) return e;
    }
    return {};
  });
}

// Copies each folder record under its new path into a new bucket, then swaps the root record and
// moves the exclude data, all in one transaction. id names the bucket to read, while oldPath picks
// the root record and is the prefix to replace. progress is called for each record while mu_ is
// held, so it should return quickly and not use this Database.
Result<backupmodel::Root> Database::RelocateBackup(std::string_view id, const LPath& oldPath, const LPath& newPath,
                                             const std::function<void(int64_t, int64_t)>& progress) {
  // Onto itself, the removal of the old bucket would delete the moved records.
  if (oldPath.Equal(newPath)) return errors::Fail(errors::Errorf("relocate: {} is the same path", newPath));
  backupmodel::Root moved;
  Error err = Update([&](kv::WriteTx& tx) -> Error {
    auto old = tx.GetBucket(id);
    if (!old) return ErrNoSuchBucket();
    // Read before the walk so that progress has a fixed total from its first call.
    const int64_t total = old->Stats().KeyN;

    auto roots = ReadRoots(tx);
    if (!roots) return errors::Wrap(roots.error(), "getRoot");
    const backupmodel::Root* found = nullptr;
    for (const auto& r : *roots) {
      if (r.Path == oldPath) {
        found = &r;
        break;
      }
    }
    if (!found) return errors::Wrap(ErrNoValueForKey(), "getRoot");
    // A copy, because found points into the list and the fields are changed further down.
    backupmodel::Root root = *found;

    auto target = tx.CreateBucketIfNotExists(newPath.ToBytes());
    if (!target) return errors::Wrap(target.error(), "CreateBucketIfNotExists");

    int64_t done = 0;
    Error walk = old->ForEach([&](const kv::Entry& e) -> Error {
      if (e.is_bucket) return {};
      auto f = DecodeFolder(e.key, e.value);
      if (!f) return f.error();
      // Bytewise, so that names keep their exact form (no normalisation on the way).
      if (!f->Path.Equal(oldPath) && !oldPath.IsParentOf(f->Path)) {
        return errors::Errorf("{} is not a child of {}", f->Path, oldPath);
      }
      // Only the prefix is swapped. With /old moved to /new, the record /old/x/y leaves "/x/y" and
      // becomes /new/x/y; the record of /old itself leaves an empty rest and becomes /new. The
      // parent check above ensures that the path really starts with the old one.
      std::string_view rest = std::string_view(f->Path.String()).substr(oldPath.String().size());
      f->Path = localpath::FromBytes(newPath.String() + std::string(rest));
      if (f->Path.IsEmpty()) f->Path = newPath;
      if (Error pe = target->Put(f->Path.ToBytes(), f->JSON())) return pe;
      progress(++done, total);
      return {};
    });
    if (walk) return walk;

    auto backup = tx.GetBucket(kBackupBucket);
    if (!backup) return errors::Wrap(ErrNoSuchBucket(), "removeRoot");
    if (Error e = backup->Delete(oldPath.ToBytes())) return errors::Wrap(e, "removeRoot");
    (void)tx.DeleteBucket(id);

    root.Path = newPath;
    root.Name = newPath.Base();
    // Path and Name are set before DatabaseID is called, so the record is filed under the ID of
    // the moved root.
    if (Error e = backup->Put(root.DatabaseID(), root.JSON())) return errors::Wrap(e, "saveRoot");

    // Exclude data is keyed by root path, so it has to move too. Failing to delete the old entry
    // is only logged, but failing to write the new one fails the move, since the patterns would be
    // lost.
    if (auto ex = tx.GetBucket(kExcludesBucket)) {
      auto data = ex->Get(oldPath.ToBytes());
      if (data && !data->empty()) {
        if (Error e = ex->Delete(oldPath.ToBytes())) log::Printf("unable to relocate exclude data {}", e);
        if (Error e = ex->Put(newPath.ToBytes(), *data)) return e;
      } else {
        log::Print("relocate: no exclude data");
      }
    } else {
      log::Print("relocate: no exclude data");
    }
    moved = std::move(root);
    return {};
  });
  if (err) return errors::Fail(err);
  return moved;
}

// Reports each checksum in set once, at the first file that has it, and removes it. Both walks
// stop when set is empty, so whatever remains afterwards was not found. The set belongs to the
// caller and is changed in place.
Error Database::FindChecksums(stringset::StringSet& set,
                              const std::function<void(const std::string&, const LPath&, const LPath&)>& fn) {
  return View([&](kv::ReadTx& tx) -> Error {
    auto roots = tx.GetBucket(kBackupBucket);
    if (!roots) return {};
    auto cursor = roots->NewCursor();
    for (auto r = cursor.First(); r && set.Len() > 0; r = cursor.Next()) {
      if (r->is_bucket) continue;
      LPath rootPath = localpath::FromBytes(r->key);
      auto b = tx.GetBucket(r->key);
      if (!b) return errors::Wrapf(ErrNoSuchBucket(), "no bucket matching [{}]", r->key);
      auto fc = b->NewCursor();
      for (auto e = fc.First(); e && set.Len() > 0; e = fc.Next()) {
        if (e->is_bucket) continue;
        auto f = DecodeFolder(e->key, e->value);
        if (!f) {
          log::Printf("Error unmarshalling {}", f.error());
          // Ends the walk of this root's bucket only; the search goes on with the next root.
          break;
        }
        for (const auto& file : f->Files) {
          if (!set.Contains(file->Checksum)) continue;
          std::string sum = file->Checksum;
          fn(sum, f->Path.Join(file->Name), rootPath);
          set.Remove(sum);
          if (set.Len() == 0) break;
        }
      }
    }
    return {};
  });
}

// Calls fn with one JSON object per folder record. Only completed files are listed, but a folder
// without them is still reported, with an empty files array. A root without a bucket or a record
// that does not decode ends the dump with an error.
Error Database::Dump(const std::function<Error(std::string_view)>& fn) {
  return View([&](kv::ReadTx& tx) -> Error {
    auto roots = tx.GetBucket(kBackupBucket);
    if (!roots) return ErrNoSuchBucket();
    return roots->ForEach([&](const kv::Entry& r) -> Error {
      if (r.is_bucket) return {};
      auto b = tx.GetBucket(r.key);
      if (!b) return ErrNoSuchBucket();
      LPath rootPath = localpath::FromBytes(r.key);
      return b->ForEach([&](const kv::Entry& e) -> Error {
        if (e.is_bucket) return {};
        auto f = DecodeFolder(e.key, e.value);
        if (!f) return f.error();
        auto rel = f->Path.RelativeTo(rootPath);
        if (!rel) return rel.error();
        Json files = Json::array();
        for (const auto& file : f->Files) {
          if (file->State != backupmodel::kStateCompleted) continue;
          files.push_back(Json{{"name", file->Name}, {"md5", file->Checksum}, {"size", file->Size}});
        }
        Json d = Json::object();
        d["backuproot"] = rootPath.String();
        d["folder"] = rel->String();
        d["files"] = std::move(files);
        return fn(bytejson::Marshal(d));
      });
    });
  });
}

// --- device identity -----------------------------------------------------------------------

Result<config::DeviceConfigData> DecodeDeviceConfig(std::string_view value) {
  config::DeviceConfigData data;
  // An empty value counts as a config that was never filled in, not as broken JSON.
  if (value.empty()) return data;
  auto j = bytejson::Parse(value);
  if (!j) return errors::Fail(errors::Wrap(j.error(), "LoadConfig.json unmarshalling"));
  // find on a JSON value that is not an object just returns end(), so without this check an array
  // would pass as an empty config.
  if (!j->is_object()) return errors::Fail(errors::Wrap(errors::New("not an object"), "LoadConfig.json unmarshalling"));
  auto text = [&](const char* key, std::string& out) -> Error {
    auto it = j->find(key);
    // An absent or null field keeps its default empty string; a field of another type is an error.
    if (it == j->end() || it->is_null()) return {};
    if (!it->is_string()) return errors::Wrap(errors::Errorf("{} is not a string", key), "LoadConfig.json unmarshalling");
    out = it->get<std::string>();
    return {};
  };
  if (Error e = text("DeviceName", data.DeviceName)) return errors::Fail(e);
  if (Error e = text("DeviceID", data.DeviceID)) return errors::Fail(e);
  if (Error e = text("DeviceRemoteID", data.DeviceRemoteID)) return errors::Fail(e);
  return data;
}

Result<config::DeviceConfigData> Database::LoadConfig() {
  config::DeviceConfigData data;
  Error err = View([&](kv::ReadTx& tx) -> Error {
    auto b = tx.GetBucket(kConfigBucket);
    if (!b) return {};
    // The same constant serves as bucket name and as key, matching SaveConfig. A missing bucket or
    // key gives default data without an error.
    auto v = b->Get(kConfigBucket);
    if (!v) return {};
    auto decoded = DecodeDeviceConfig(*v);
    if (!decoded) return decoded.error();
    data = std::move(*decoded);
    return {};
  });
  if (err) return errors::Fail(err);
  return data;
}

Error Database::SaveConfig(const config::DeviceConfigData& data) {
  std::string value = DeviceConfigJSON(data);
  return Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kConfigBucket);
    if (!b) return b.error();
    return b->Put(kConfigBucket, value);
  });
}

// --- backup history ------------------------------------------------------------------------

Result<HistoryMap> DecodeBackupHistory(std::string_view value) {
  ::backuphistory::Storage storage;
  if (!storage.ParseFromArray(value.data(), int(value.size()))) {
    return errors::Fail(errors::New("backup history: stored record does not decode"));
  }
  HistoryMap out;
  for (const auto& [path, list] : storage.history()) {
    auto& entries = out[path];
    for (const auto& h : list.histories()) {
      entries.push_back(h);
      auto& last = entries.back();
      // Finished is derived from the file counts: 12 started and 12 completed sets it, and so does
      // 0 and 0. With 12 and 9 the stored flag is kept, so this can set the flag but not clear it.
      if (last.upload().started().files() == last.upload().completed().files()) last.set_finished(true);
    }
  }
  return out;
}

Result<HistoryMap> Database::LoadBackupHistory() {
  HistoryMap out;
  Error err = View([&](kv::ReadTx& tx) -> Error {
    auto b = tx.GetBucket(kHistoryBucket);
    if (!b) return {};
    auto v = b->Get(kHistoryKey);
    if (!v) return {};
    auto decoded = DecodeBackupHistory(*v);
    if (!decoded) return decoded.error();
    out = std::move(*decoded);
    return {};
  });
  if (err) return errors::Fail(err);
  return out;
}

Result<std::string> EncodeBackupHistory(const HistoryMap& history) {
  ::backuphistory::Storage storage;
  for (const auto& [path, list] : history) {
    // The record's text fields must be UTF-8, or the whole history would fail to read back.
    if (!strings::IsValidUTF8(path)) {
      log::Printf("backup history of {} not stored: the path is not UTF-8", strings::ToValidUTF8(path));
      continue;
    }
    // The path gets its entry before its items are checked, so one whose items are all skipped
    // below reads back with an empty list.
    auto& h = (*storage.mutable_history())[path];
    for (const auto& e : list) {
      if (!strings::IsValidUTF8(e.path())) continue;
      *h.add_histories() = e;
    }
  }
  std::string bytes;
  if (!storage.SerializeToString(&bytes)) return errors::Fail(errors::New("backup history: could not encode"));
  return bytes;
}

Error Database::SaveBackupHistory(const HistoryMap& history) {
  // The new record replaces the whole stored history, so callers must pass the full map. Encoding
  // comes first, so a failure there leaves the stored one untouched.
  auto bytes = EncodeBackupHistory(history);
  if (!bytes) return bytes.error();
  return Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kHistoryBucket);
    if (!b) return b.error();
    return b->Put(kHistoryKey, *bytes);
  });
}

// --- ignore-pattern data -------------------------------------------------------------------

Error Database::SetupExcludes() {
  return Update([](kv::WriteTx& tx) { return CreateExcludesIfMissing(tx); });
}

Result<uint32_t> Database::GetExcludeVersion() {
  uint32_t v = 0;
  // Update is used for a read because the bucket is created when missing. A fresh bucket has no
  // version key, so the result is then 0.
  Error err = Update([&](kv::WriteTx& tx) -> Error {
    v = 0;
    auto b = tx.CreateBucketIfNotExists(kExcludesBucket);
    if (!b) return b.error();
    auto data = b->Get(kExcludesVersionKey);
    // A value that is not exactly four bytes long counts as version 0.
    if (data && data->size() == 4) {
      // The detour through unsigned char stops bytes from 0x80 up from being sign-extended, which
      // would fill the higher bits. The bytes 00 00 01 02 give 1 << 8 | 2, which is 258.
      auto u = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>((*data)[i])); };
      v = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
    }
    return {};
  });
  if (err) return errors::Fail(err);
  return v;
}

Error Database::SetExcludeVersion(uint32_t v) {
  return Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kExcludesBucket);
    if (!b) return b.error();
    return b->Put(kExcludesVersionKey, VersionBytes(v));
  });
}

// Patterns share the bucket with the version, so key must differ from kExcludesVersionKey or the
// version is overwritten.
Error Database::SaveExcludes(std::string_view key, std::string_view data) {
  return Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kExcludesBucket);
    if (!b) return b.error();
    return b->Put(key, data);
  });
}

Error Database::RemoveExcludes(std::string_view key) {
  return Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kExcludesBucket);
    if (!b) return b.error();
    return b->Delete(key);
  });
}

Result<std::optional<std::string>> Database::GetExcludes(std::string_view key) {
  std::optional<std::string> out;
  Error err = View([&](kv::ReadTx& tx) -> Error {
    // A missing bucket and a missing key both leave the optional empty.
    if (auto b = tx.GetBucket(kExcludesBucket)) out = b->Get(key);
    return {};
  });
  if (err) return errors::Fail(err);
  return out;
}

Result<std::vector<KeyValuePair>> Database::GetAllExcludes() {
  std::vector<KeyValuePair> out;
  Error err = View([&](kv::ReadTx& tx) -> Error {
    auto b = tx.GetBucket(kExcludesBucket);
    if (!b) return {};
    return b->ForEach([&](const kv::Entry& e) -> Error {
      // The version lives in the same bucket and is not pattern data, so it is left out.
      if (!e.is_bucket && e.key != kExcludesVersionKey) out.push_back({e.key, e.value});
      return {};
    });
  });
  if (err) return errors::Fail(err);
  return out;
}

// --- whole file ----------------------------------------------------------------------------

Error Database::Reset() {
  // mu_ is held for both the wipe and updateVersion, so no other call can see the emptied store in
  // between. That is why updateLocked is used here and not Update, which would lock again.
  std::lock_guard lock(mu_);
  Error err = updateLocked([](kv::WriteTx& tx) -> Error {
    // Names are copied out first and the buckets deleted afterwards, so the set of buckets does
    // not change while ForEach is walking it. The list is local to the step, so a repeated attempt
    // starts empty.
    std::vector<std::string> names;
    Error e = tx.ForEach([&](std::string_view name, kv::Bucket&) -> Error {
      names.emplace_back(name);
      return {};
    });
    if (e) return e;
    for (const auto& n : names) {
      if (Error de = tx.DeleteBucket(n)) return de;
    }
    return {};
  });
  if (err) return err;
  return updateVersion();
}

}  // namespace qorsa::database
