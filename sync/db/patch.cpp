// Schema versions of the sync database:
//   0  no version stored: keys may differ from the records' paths
//   1  every record lies under its own path, in the current JSON form
//   2  no record has a path holding a DOS 8.3 short name
// Opening runs, in one transaction, the patches the stored version lacks. A version above the
// program's is refused and the file left as it is: an older program cannot know what a newer
// one changed, and writing its own version over it would hide that.
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/path/path.h"
#include "sync/db/db.h"
#include "sync/model/dumpreader.h"

namespace qorsa::db {
namespace {

// The buckets that hold sync roots' records.
std::vector<std::string> RootBuckets(kv::WriteTx& tx) {
  std::vector<std::string> names;
  (void)tx.ForEach([&](std::string_view name, kv::Bucket&) -> Error {
    if (name != kSettingsBucket && name != kSharedFoldersBucket) names.emplace_back(name);
    return {};
  });
  return names;
}

}  // namespace

Error PatchToV1(kv::WriteTx& tx) {
  for (const std::string& name : RootBuckets(tx)) {
    auto b = tx.GetBucket(name);
    if (!b) continue;
    std::vector<std::string> keys;
    std::vector<model::FolderRef> folders;
    Error err = b->ForEach([&](const kv::Entry& e) -> Error {
      if (e.is_bucket) return {};
      model::FolderRef f = model::NewFolder(relativepath::New(e.key));
      if (f->Path.IsEmpty()) f->Path = relativepath::Root();
      if (Error pe = f->Load(e.value)) return pe;
      keys.push_back(e.key);
      folders.push_back(std::move(f));
      return {};
    });
    if (err) return err;
    for (const std::string& k : keys) {
      if (Error e = b->Delete(k)) return e;
    }
    for (const model::FolderRef& f : folders) {
      if (f->Path.IsEmpty()) f->Path = relativepath::Root();
      if (Error e = b->Put(f->Key(), f->Value())) return e;
    }
  }
  return {};
}

Error PatchToV2(kv::WriteTx& tx) {
  for (const std::string& name : RootBuckets(tx)) {
    auto b = tx.GetBucket(name);
    if (!b) continue;
    std::vector<std::string> purge;
    Error err = b->ForEach([&](const kv::Entry& e) -> Error {
      if (e.is_bucket) return {};
      auto f = model::json::ReadFolderRecord(e.value);
      if (!f) return errors::Wrap(f.error(), "folder.Load");
      if (path::ContainsDOS83Filename((*f)->Path)) {
        log::Printf("syncdb.patch.v2: Purging folder matching dos83 filename from database {}", (*f)->Path.String());
        purge.push_back(e.key);
      }
      return {};
    });
    if (err) return err;
    for (const std::string& k : purge) {
      if (Error e = b->Delete(k)) return errors::Wrap(e, "bucket.Delete");
    }
  }
  return {};
}

Error UpgradeInTx(kv::WriteTx& tx) {
  auto settings = tx.CreateBucketIfNotExists(kSettingsBucket);
  if (!settings) return settings.error();
  auto stored = settings->Get(kVersionKey);
  unsigned v = stored && !stored->empty() ? static_cast<unsigned char>((*stored)[0]) : 0;
  if (v > kCurrentVersion) {
    return errors::WithInner(fmt::format("the sync database is at version {}, newer than version {} of this program; "
                                         "it was written by a newer program and is left as it is",
                                         v, kCurrentVersion),
                             ErrNewerVersion());
  }
  if (kCurrentVersion >= 1 && v == 0) {
    log::Printf("updating sync DB from version {} to 1", v);
    if (Error e = PatchToV1(tx)) return e;
  }
  if (kCurrentVersion >= 2 && v < 2) {
    log::Printf("updating sync DB from version {} to 2", v);
    if (Error e = PatchToV2(tx)) return e;
  }
  return settings->Put(kVersionKey, std::string(1, static_cast<char>(kCurrentVersion)));
}

}  // namespace qorsa::db
