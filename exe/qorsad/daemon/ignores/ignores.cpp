/*
 * Decides which entries a backup leaves out and keeps the exclude records in step with the stored
 * backup roots. DB adapts the backup database to what the exclude registry reads and writes.
 * Service builds a registry from it, first in New and again on Reload, and Ignore checks the data
 * folder before asking the registry for the rules of the entry's root. The registry pointer is
 * shared between threads, so it is read and replaced under mu_.
 */
#include "exe/qorsad/daemon/ignores/ignores.h"

#include "pkg/log/log.h"

namespace qorsa::ignores {
namespace {

// Stored keys byte for byte: a normalised form would no longer match its backup root.
Result<std::string> KeyRoot(const std::string& key) {
  // An absolute key is returned as it is; any other goes through the public path form, and one
  // that cannot be parsed fails the whole listing.
  if (key.starts_with('/')) return key;
  auto p = localpath::NewFromPublicString(key);
  if (!p) return errors::Fail(p.error());
  return p->String();
}

}  // namespace

Result<std::string> DB::Get(std::string_view key) {
  auto v = db_->GetExcludes(key);
  if (!v) return errors::Fail(v.error());
  // A missing record reads as empty text, not as an error.
  return v->value_or("");
}

Result<std::vector<std::string>> DB::List() {
  auto all = db_->GetAllExcludes();
  if (!all) return errors::Fail(all.error());
  std::vector<std::string> keys;
  for (auto& kv : *all) keys.push_back(std::move(kv.Key));
  return keys;
}

Error DB::Remove(std::string_view key) { return db_->RemoveExcludes(key); }
Error DB::Save(std::string_view key, std::string_view data) { return db_->SaveExcludes(key, data); }

Result<std::set<std::string>> DB::ListRoots() {
  auto roots = db_->GetRoots();
  if (!roots) return errors::Fail(roots.error());
  std::set<std::string> out;
  for (const auto& r : *roots) out.insert(r.Path.String());
  return out;
}

Result<std::set<std::string>> DB::ListExcludeRoots() {
  auto keys = List();
  if (!keys) return errors::Fail(keys.error());
  std::set<std::string> out;
  for (const auto& k : *keys) {
    auto r = KeyRoot(k);
    if (!r) return errors::Fail(r.error());
    out.insert(*r);
  }
  return out;
}

// config_ is declared before db_ and so is ready when db_ takes the database from it; the
// parameter has been moved from by then. If Stat fails, the identity stays unset and Ignore relies
// on the path alone.
Service::Service(Config config) : config_(std::move(config)), db_(std::make_shared<DB>(config_.Database)) {
  fsenv::Env& env = *config_.Env;
  // Followed through links: the folder the data actually lives in.
  if (auto st = env.Stat(config_.Appdata); st && st->IsDir()) {
    haveAppdataID_ = true;
    appdataDev_ = st->dev;
    appdataIno_ = st->ino;
  }
}

Result<std::shared_ptr<Service>> Service::New(Config config) {
  if (config.Appdata.IsEmpty()) return errors::Fail(errors::New("Appdata not set"));
  // Checked before construction, because the constructor dereferences Env.
  if (!config.Env) return errors::Fail(errors::New("ignores: no file system given"));
  // make_shared cannot reach the private constructor.
  std::shared_ptr<Service> s(new Service(std::move(config)));
  if (Error e = s->load()) return errors::Fail(e);
  return s;
}

// Hands out a shared pointer, so callers work without holding mu_ and a Reload cannot destroy the
// registry they are using.
std::shared_ptr<exclude::Root> Service::Registry() {
  std::lock_guard lock(mu_);
  return registry_;
}

Error Service::load() {
  // Built before the lock is taken; if this fails, the registry in use stays in place.
  auto fresh = exclude::Root::New(db_, config_.IgnoreHiddenFiles);
  if (!fresh) return errors::Wrap(fresh.error(), "loadNewExcluder");
  std::shared_ptr<exclude::Root> registry = std::move(*fresh);
  {
    std::lock_guard lock(mu_);
    registry_ = registry;
  }
  auto roots = db_->ListRoots();
  if (!roots) return roots.error();
  auto excludeRoots = db_->ListExcludeRoots();
  if (!excludeRoots) return excludeRoots.error();
  // With roots /a and /b and records for /b and /c, this loop adds /a and the next removes /c. A
  // root that cannot be added fails the load, while a record that cannot be removed is only
  // logged.
  for (const auto& r : *roots) {
    if (excludeRoots->contains(r)) continue;
    log::Printf("Missing exclude root [{}]", r);
    if (Error e = registry->AddRoot(localpath::NewFromAbsolute(r))) return errors::Wrap(e, "add-missing-root");
  }
  for (const auto& r : *excludeRoots) {
    if (roots->contains(r)) continue;
    log::Printf("Redundant exclude root [{}]", r);
    if (registry->RemoveRoot(localpath::NewFromAbsolute(r))) log::Printf("WARNING: unable to remove exclude root: {}", r);
  }
  return {};
}

Error Service::Reload() { return load(); }

std::pair<bool, std::string> Service::Ignore(const LPath& path, const LPath& root, const fsenv::FileInfo& info) {
  if (config_.Appdata.IsParentOf(path)) return {true, "appdata"};
  // Inode numbers are unique only within one device, so both must match. An inode of 0 is taken as
  // unknown and matches nothing.
  if (haveAppdataID_ && info.ino != 0 && info.ino == appdataIno_ && info.dev == appdataDev_) return {true, "appdata"};
  auto registry = Registry();
  auto ex = registry ? registry->Get(root) : nullptr;
  // Without rules for the root the entry is kept, so a missing record means more is backed up, not
  // less.
  if (!ex) {
    log::Printf("WARNING: NO Root for backup {}", root);
    return {false, ""};
  }
  return info.IsDir() ? ex->IgnoreFolder(path, info) : ex->IgnoreFile(path, info);
}

std::vector<::ignores::Root> Service::List(const std::vector<LPath>& roots) {
  std::vector<::ignores::Root> out;
  auto registry = Registry();
  if (!registry) return out;
  for (const auto& r : roots) {
    // Roots the registry lacks are skipped, so the result can be shorter than the input.
    if (!registry->Contains(r)) continue;
    if (auto ex = registry->Get(r)) out.push_back(ex->Export());
  }
  return out;
}

Error Service::AddRoot(const LPath& root) {
  auto r = Registry();
  // An empty Error means success, so having no registry is not reported as a failure.
  return r ? r->AddRoot(root) : Error();
}

Error Service::RemoveRoot(const LPath& root) {
  auto r = Registry();
  return r ? r->RemoveRoot(root) : Error();
}

Error Service::AddPattern(std::string_view pattern, const LPath& root) {
  auto r = Registry();
  return r ? r->AddPattern(pattern, root) : Error();
}

Error Service::RemovePattern(std::string_view pattern, const LPath& root) {
  auto r = Registry();
  return r ? r->RemovePattern(pattern, root) : Error();
}

Error Service::IgnoreHiddenFiles(bool on) {
  auto r = Registry();
  return r ? r->IgnoreHiddenFiles(on) : Error();
}

Service& Service::SetIgnoreHiddenFiles(bool on) {
  // Stored so that the next load builds its registry with it; IgnoreHiddenFiles alone leaves
  // config_ as it was.
  config_.IgnoreHiddenFiles = on;
  if (Error e = IgnoreHiddenFiles(on)) log::Printf("excludes: could not set ignoreHiddenFiles={} => {}", on, e);
  return *this;
}

}  // namespace qorsa::ignores
