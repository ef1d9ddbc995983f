// Bringing a file written in an older format to the current one. Runs at every read-write open
// (and reopen) with the database lock held, so its transactions go straight to the store.
//
// Versions: 0 (nothing stored) and 2, 4 need nothing; 1 gets the parent fix, 3 the pattern
// normalisation. Only the one step that leads from the stored version runs, then the file is
// stamped with the current version.
#include <set>

#include <nlohmann/json.hpp>

#include "exe/qorsad/daemon/db/db.h"
#include "exe/qorsad/daemon/exclude/e2/exclude.h"
#include "pkg/log/log.h"

namespace qorsa::database {
namespace {

LPath BucketRoot(std::string_view name, Error& err) {
  // Stored root paths are absolute; taken byte for byte so that names keep their exact form.
  if (name.starts_with('/')) return localpath::NewFromAbsolute(name);
  auto p = localpath::NewFromPublicString(name);
  if (!p) {
    err = p.error();
    return {};
  }
  return *p;
}

Result<backupmodel::Folder> Decode(const kv::Bucket& b, const LPath& path) {
  auto v = b.Get(path.ToBytes());
  backupmodel::Folder f = backupmodel::NewFolder(path);
  if (Error e = f.Load(v.value_or(""))) return errors::Fail(e);
  return f;
}

Error AddToParent(kv::Bucket& b, const LPath& path) {
  auto parent = path.Dir();
  if (!parent) return errors::Errorf("{} has no parent", path);
  auto f = Decode(b, *parent);
  if (!f) return f.error();
  f->AddFolder(path.Base());
  return b.Put(parent->ToBytes(), f->JSON());
}

// Gives every missing ancestor of folder (inside root) a record and a place in its parent.
Error FixMissingParentsOf(kv::Bucket& b, const LPath& root, const LPath& folder) {
  auto rel = folder.RelativeTo(root);
  if (!rel) return rel.error();
  // Bytewise below the root: the relative form is normalised, the stored keys are not.
  std::vector<LPath> chain;
  for (LPath p = folder; !p.Equal(root);) {
    chain.push_back(p);
    auto d = p.Dir();
    if (!d) break;
    p = *d;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const LPath& s = *it;
    if (!b.Get(s.ToBytes())) {
      if (Error e = AddToParent(b, s)) return e;
      if (Error e = b.Put(s.ToBytes(), backupmodel::NewFolder(s).JSON())) return e;
    } else if (s == folder) {
      if (Error e = AddToParent(b, s)) return e;
    }
  }
  return {};
}

}  // namespace

Error Database::patchToNewVersion() {
  if (Error e = db_->Update([](kv::WriteTx& tx) -> Error {
        if (tx.GetBucket(kExcludesBucket)) return {};
        auto b = tx.CreateBucket(kExcludesBucket);
        if (!b) return b.error();
        return b->Put(kExcludesVersionKey, std::string(4, '\0'));
      })) {
    return errors::Wrap(e, "setupexcludes");
  }
  int version = 0;
  if (Error e = db_->View([&](kv::ReadTx& tx) -> Error {
        auto b = tx.GetBucket(kConfigBucket);
        if (!b) return {};
        auto v = b->Get(kVersionKey);
        if (v && !v->empty()) version = static_cast<unsigned char>((*v)[0]);
        return {};
      })) {
    return errors::Wrap(e, "read");
  }
  if (version >= kCurrentVersion) return {};
  if (version == 1) {
    if (Error e = fixMissingParents()) return e;
  } else if (version == 3) {
    if (Error e = normalizePatterns()) return e;
  }
  return updateVersion();
}

Error Database::updateVersion() {
  if (!db_) return kv::ErrDatabaseNotOpen();
  Error err = db_->Update([](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kConfigBucket);
    if (!b) return b.error();
    auto v = b->Get(kVersionKey);
    int old = v && !v->empty() ? static_cast<unsigned char>((*v)[0]) : 0;
    log::Printf("db:updating version from {} to {}", old, kCurrentVersion);
    return b->Put(kVersionKey, std::string(1, static_cast<char>(kCurrentVersion)));
  });
  return errors::Wrap(err, "updateVersion");
}

Error Database::fixMissingParents() {
  int fixed = 0;
  Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
    fixed = 0;
    std::vector<std::string> names;
    Error e = tx.ForEach([&](std::string_view name, kv::Bucket&) -> Error {
      // The history bucket holds no folder records either; treating it as a root would make
      // such a file impossible to open.
      if (name != kBackupBucket && name != kConfigBucket && name != kExcludesBucket && name != kHistoryBucket) {
        names.emplace_back(name);
      }
      return {};
    });
    if (e) return e;
    for (const auto& name : names) {
      Error rootErr;
      LPath root = BucketRoot(name, rootErr);
      if (rootErr) return rootErr;
      auto b = tx.GetBucket(name);
      if (!b) continue;
      // Only the records present before the repair are visited.
      std::vector<std::string> keys;
      Error ke = b->ForEach([&](const kv::Entry& entry) -> Error {
        if (!entry.is_bucket) keys.push_back(entry.key);
        return {};
      });
      if (ke) return ke;
      std::set<std::string> seen;
      for (const auto& key : keys) {
        LPath keyPath = key.starts_with('/') ? localpath::NewFromAbsolute(key) : localpath::FromBytes(key);
        auto f = Decode(*b, keyPath);
        if (!f) return f.error();
        auto parent = f->Path.Dir();
        if (parent && !seen.contains(parent->String()) && root.IsParentOf(*parent)) {
          ++fixed;
          if (Error fe = FixMissingParentsOf(*b, root, f->Path)) {
            return errors::Wrapf(fe, "could not fix missing parents for [{}]", f->Path);
          }
        }
        seen.insert(f->Path.String());
      }
    }
    return {};
  });
  if (fixed > 0) {
    log::Printf("{} {} missing parent folders for database patch to v2", err ? "Could not fix" : "Fixed", fixed);
  }
  return err;
}

Error Database::normalizePatterns() {
  std::vector<backupmodel::Root> roots;
  Error err = db_->View([&](kv::ReadTx& tx) -> Error {
    auto r = [&]() -> Result<std::vector<backupmodel::Root>> {
      std::vector<backupmodel::Root> out;
      auto b = tx.GetBucket(kBackupBucket);
      if (!b) return out;
      Error fe = b->ForEach([&](const kv::Entry& e) -> Error {
        if (e.is_bucket) return {};
        auto j = bytejson::Parse(e.value);
        backupmodel::Root root;
        Error de = j ? root.FromJSON(*j) : j.error();
        if (de) return errors::Wrapf(de, "json.Unmarshal {}", e.key);
        out.push_back(std::move(root));
        return {};
      });
      if (fe) return errors::Fail(fe);
      return out;
    }();
    if (!r) return r.error();
    roots = std::move(*r);
    return {};
  });
  if (err) {
    log::Printf("Error getting root buckets:  {}", err);
    return err;
  }
  for (const auto& root : roots) {
    std::string data;
    Error ge = db_->View([&](kv::ReadTx& tx) -> Error {
      if (auto b = tx.GetBucket(kExcludesBucket)) data = b->Get(root.Path.ToBytes()).value_or("");
      return {};
    });
    if (ge) {
      log::Printf("Unable to get excludes for  {} {}", root.Path, ge);
      return ge;
    }
    auto patched = exclude::PatchNFCData(data);
    if (!patched) {
      log::Printf("Unable to patch nfc data for  {} {}", root.Path, patched.error());
      return patched.error();
    }
    Error se = db_->Update([&](kv::WriteTx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists(kExcludesBucket);
      if (!b) return b.error();
      return b->Put(root.Path.ToBytes(), *patched);
    });
    if (se) {
      log::Printf("Unable to save excludes for  {} {}", root.Path, se);
      return se;
    }
  }
  return {};
}

}  // namespace qorsa::database
