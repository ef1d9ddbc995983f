/*
 * Finds, checks and stores the folder to be synced, and builds the sync application for it. A
 * stored root is read from the root file, corrected for letter case and then judged by Stat, with
 * the sync database as the fallback for failures that are neither a missing path nor a permission
 * problem. Setup takes a requested folder through the data folder check, the comparison with the
 * stored root and a write probe before it replaces the application. mergeNext_ carries the need
 * for a merging first round from Setup to setupSyncApp. Setup, SetupWithNonExistingRoot and
 * SyncRoot hold lockBetweenRounds throughout; the helpers here do not take it.
 */
#include <algorithm>
#include <cctype>

#include "exe/qorsad/daemon/syncapp/internal.h"
#include "exe/qorsad/daemon/syncapp/service.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/report/workingtree/workingtree.h"
#include "sync/db/db.h"

namespace qorsa::syncapp {

using localpath::LPath;

namespace {

// Folds byte by byte, so a multi-byte UTF-8 letter is not folded as one character. The lambda
// takes unsigned char because std::tolower is undefined for negative char values other than EOF.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool IsNotExist(const Error& err) {
  // 53 is the other system's number for a path that is not there.
  return errors::Is(err, errors::ErrNotExist()) || errors::ErrnoOf(err) == 53;
}
bool IsPermission(const Error& err) { return errors::Is(err, errors::ErrPermission()); }

}  // namespace

Result<LPath> Service::loadSyncRoot() {
  auto text = fsenv::ReadFile(env(), rootFile());
  if (!text) return errors::Fail(text.error());
  std::string_view root = *text;
  // Cuts a single trailing slash: "/home/a/" becomes "/home/a", while the size check keeps a bare
  // "/" from turning into an empty path.
  if (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return ensureCaseForSyncRoot(localpath::FromBytes(root), true);
}

// Compares just the last component with the names on disk; the parent part is kept as given. With
// /home/a/qorsa asked for and an entry Qorsa in /home/a, the result is /home/a/Qorsa. A filesystem
// root, an unreadable parent or a name with no match comes back unchanged, so this step cannot
// fail.
LPath Service::ensureCaseForSyncRoot(const LPath& root, bool rewrite) {
  auto parent = root.Dir();
  if (!parent || root.IsRoot()) return root;
  auto listing = env().ReadDir(*parent);
  if (!listing) return root;
  const std::string want = root.Base(), wantLower = Lower(want);
  for (const auto& entry : *listing) {
    if (Lower(entry.name) != wantLower) continue;
    if (entry.name == want) return root;
    log_->Println("WARNING: sync root with incorrect casing:", entry.name, "not", want, "in", parent->String());
    LPath corrected = parent->Join(entry.name);
    if (rewrite) (void)writeRootFile(corrected);
    return corrected;
  }
  return root;
}

// A not-exist failure counts as success and leaves no log line. Other failures are logged and
// returned, and since the calls in this file discard the result, the log is where they show.
Error Service::writeRootFile(const LPath& root) {
  Error e = fsenv::ReplaceFile(env(), rootFile(), root.String());
  if (e && !IsNotExist(e)) {
    log_->Println("ERROR: unable to update sync root folder location:", e.Message());
    return e;
  }
  if (!e) log_->Println("sync root location updated");
  return {};
}

// An empty path with no error means that no root could be loaded, which isSetup turns into a
// failure. With an error set, the path is still filled in, so a caller can name the folder
// concerned.
std::pair<LPath, Error> Service::syncIsSetup() {
  log_->Printf("qorsad.sync.setup-check: {}", rootFile().String());
  auto root = loadSyncRoot();
  if (!root) return {LPath(), Error()};
  auto st = env().Stat(*root);
  if (st) return {*root, Error()};
  const Error& err = st.error();
  if (IsNotExist(err)) {
    log_->Printf("non-existing sync root: {}", err.Message());
    return {*root, ErrRootDeleted()};
  }
  if (IsPermission(err)) {
    log_->Printf("sync root permission fail: {}", err.Message());
    return {*root, syncerrors::NewBlockingError(::qerror::SyncRootPermissionError, err.Message())};
  }
  // Reached when Stat failed for some other reason, so the stored text itself is in doubt and the
  // database is asked for its own record of the root. The database is closed again before
  // returning, as an application may need to open it next. The recovered path is returned without
  // a second Stat and is not written to the root file here.
  auto database = db::Database::New(db::Dependencies{.env = env()}, cfg_.Appdata.Join("database"));
  if (database) {
    auto recovered = (*database)->AttemptGetRoot();
    (void)(*database)->Close();
    if (recovered) {
      log_->Printf("recovered sync root from db: {}", recovered->String());
      return {*recovered, Error()};
    }
  }
  log_->Printf("invalid sync root: {}", err.Message());
  return {*root, syncerrors::NewBlockingError(
                     ::qerror::InvalidRoot,
                     fmt::format("sync folder location information has become corrupt:[{}]", root->String()))};
}

Result<LPath> Service::isSetup() {
  auto [root, err] = syncIsSetup();
  if (err) return errors::Fail(err);
  if (root.IsEmpty()) return errors::Fail(errors::New("invalid sync root"));
  return root;
}

// These two recorded errors win over a running application, and the stored path is returned beside
// them. Otherwise a live application's configured root is used before the root file. Status calls
// this directly, without the lock that SyncRoot takes.
std::pair<LPath, Error> Service::syncRoot() {
  if (Error recorded = CriticalError();
      IsBlockingCode(recorded, ::qerror::SyncRootIsOnInvalidFilesystem) ||
      IsBlockingCode(recorded, ::qerror::RootDeleted)) {
    auto root = loadSyncRoot();
    return {root ? *root : LPath(), recorded};
  }
  auto a = currentApp();
  if (!a) {
    auto root = loadSyncRoot();
    if (!root) return {LPath(), root.error()};
    return {*root, Error()};
  }
  auto [config, why] = a->Config();
  return {config.LocalRoot, why};
}

Result<LPath> Service::SyncRoot() {
  auto lock = lockBetweenRounds();
  auto [root, why] = syncRoot();
  if (why) return errors::Fail(why);
  return root;
}

namespace {

// The path with its links resolved as far as it exists; the part that does not exist yet is
// joined as given.
LPath Resolved(fsenv::Env& env, const LPath& path) {
  auto [existing, err] = fsutil::FirstExistingParent(path, env);
  if (err) return path;
  // When the path itself exists it is the part to resolve, so a link in its last component is
  // followed too. Otherwise, with /a/link pointing to /b, /a/link/new has /a/link as its existing
  // part and comes out as /b/new. A failed lookup yields the path as given.
  if (auto there = fsenv::Exists(env, path); there && *there) existing = path;
  auto real = env.RealPath(existing);
  if (!real) return path;
  if (existing.Equal(path)) return *real;
  auto rest = path.RelativeTo(existing);
  return rest ? real->JoinRel(*rest) : path;
}

}  // namespace

// The data folder is the parent of Appdata. Both paths are resolved before comparing, otherwise a
// link on one side could hide that they overlap. Equal, inside and around are separate cases so
// that the message can tell the user what to change.
Error Service::refuseDataFolder(const LPath& root) {
  auto data = cfg_.Appdata.Dir();
  if (!data) return {};
  const LPath r = Resolved(env(), root), d = Resolved(env(), *data);
  if (r.Equal(d))
    return errors::Errorf("cannot sync {}: it is the data folder of qorsad; choose another folder", root.String());
  if (d.IsParentOf(r))
    return errors::Errorf("cannot sync {}: it is inside the data folder of qorsad ({}); choose another folder",
                          root.String(), data->String());
  if (r.IsParentOf(d))
    return errors::Errorf("cannot sync {}: it holds the data folder of qorsad ({}); choose a folder that does not",
                          root.String(), data->String());
  return {};
}

// The data folder check comes first because the probe below writes into the path. Stat then
// reports a missing folder as a not-exist error, which Setup turns into ErrRootDeleted. Making,
// removing and listing are tried in turn, and the wrap text tells which of them failed.
Error Service::syncLocationIsSane(const LPath& path) {
  if (Error e = refuseDataFolder(path)) return e;
  auto st = env().Stat(path);
  if (!st) return st.error();
  if (!st->IsDir()) return errors::Errorf("sync-root is not a folder: {}", path.String());
  const LPath probe = path.Join(".qorsadpermissiontest");
  if (Error e = fsenv::MakeDirAll(env(), probe, 0777)) {
    return errors::Wrap(e, IsPermission(e) ? "sync-location-permission-error-test"
                                           : "sync-location-permission-error-test-unknown-failure");
  }
  if (Error e = fsenv::RemoveAll(env(), probe)) return errors::Wrap(e, "sync-location-permission-error-test-cleanup-fail");
  auto listing = env().ReadDir(path);
  if (!listing) {
    return errors::Wrap(listing.error(), IsPermission(listing.error())
                                             ? "sync-location-permission-error-test-list-fail-permission"
                                             : "sync-location-permission-error-test-list-unknown-fail");
  }
  return {};
}

// Builds the application but does not install it; the callers that want it current pass it to
// setApp. Local events are bound to this root, so another root needs a new application.
Result<std::shared_ptr<sync::app::App>> Service::setupSyncApp(const LPath& root, const std::vector<std::string>& excluded) {
  sync::app::Config c;
  c.SelectivelyIgnoredPaths = excluded;
  c.DebugMetadataUpload = static_cast<sync::app::DebugUploadFlags>(cfg_.Settings->Get()->diagnosticupload());
  c.LocalRoot = root;
  c.Appdata = cfg_.Appdata;
  c.EventTracer = trace::NewDiscardTracer();
  c.SourceTracer = trace::NewDiscardTracer();
  c.Observer = cfg_.Obs;
  c.Api = cfg_.Api;
  c.LocalFileDB = cfg_.LocalFiles;
  c.Downloader = cfg_.Downloader;
  c.Uploader = cfg_.Uploader;
  c.WorkWatcher = cfg_.WorkWatcher;
  c.UserFullName = cfg_.Account->Get()->Info.full_name();
  c.SharedFolderIconPath = cfg_.SharedFolderIconPath;
  c.SyncFolderIconPath = cfg_.SyncFolderIconPath;
  c.LocalEventProvider = cfg_.Events->Local(root);
  c.RemoteEventProvider = cfg_.Events->Remote();
  auto made = cfg_.NewApp(std::move(c));
  if (!made) return errors::Fail(made.error());
  std::shared_ptr<sync::app::App> a = std::move(*made);
  if (mergeNext_) {
    // Refused rather than run: with the old records the first round could delete everything.
    if (Error e = a->ForgetSyncedState()) return errors::Fail(errors::Wrap(e, "sync.forget-synced-state"));
    log_->Printf("sync: the first round at {} merges both sides", root.String());
    // Cleared only after the old records are gone. If creation or forgetting fails, the flag stays
    // set and the next attempt merges as well.
    mergeNext_ = false;
  }
  return a;
}

Result<std::shared_ptr<sync::app::App>> Service::createSyncApp() {
  auto root = isSetup();
  if (!root) return errors::Fail(root.error());
  if (Error e = syncLocationIsSane(*root)) return errors::Fail(e);
  auto a = setupSyncApp(*root, {});
  if (!a) return a;
  log_->Printf("qorsad.sync.initalized => [{}]", root->String());
  return a;
}

// A recorded critical error stops set-up unless it says that the root was deleted, in which case
// it is cleared and set-up runs again. With a root already stored, asking for the same one
// succeeds without doing anything, and a different one is refused.
Error Service::Setup(const LPath& requested, const std::vector<std::string>& selective) {
  auto lock = lockBetweenRounds();
  bool rootWasDeleted = false;
  if (Error recorded = CriticalError()) {
    if (!IsBlockingCode(recorded, ::qerror::RootDeleted)) return recorded;
    log_->Println("setup after sync root delete");
    rootWasDeleted = true;
    setCriticalError({});
  }
  // Before anything is made there.
  if (Error e = refuseDataFolder(requested)) return e;
  // The stored root is rewritten only once set-up has succeeded.
  const LPath target = ensureCaseForSyncRoot(requested, false);
  auto current = isSetup();
  if (current) {
    log_->Printf("warning: sync root already set to {}", current->String());
    if (!SameRoot(*current, target)) return ErrAlreadySetup();
    if (!rootWasDeleted) return {};
  }
  if (!current || rootWasDeleted) {
    // Covers a stored root that isSetup has just found gone, even though no critical error was
    // recorded for it.
    const bool missing = IsBlockingCode(current ? Error() : current.error(), ::qerror::RootDeleted);
    auto st = env().Stat(target);
    bool created = false;
    if (!st && IsNotExist(st.error())) {
      if (Error e = fsenv::MakeDirAll(env(), target, 0777)) return errors::Wrapf(e, "sync.MkdirAll root [{}]", target.String());
      created = true;
    } else if (!st && IsPermission(st.error())) {
      return errors::Wrapf(st.error(), "sync.Stat root.permission [{}]", target.String());
    }
    if (Error e = syncLocationIsSane(target)) {
      if (IsNotExist(e)) return ErrRootDeleted();
      return e;
    }
    // The root came back or is new, maybe empty: the old records would make the first round
    // delete the remote area.
    if (rootWasDeleted || missing || created) mergeNext_ = true;
    // Only one application may hold the sync database.
    dropApp();
    auto a = setupSyncApp(target, selective);
    if (!a) return a.error();
    setApp(*a);
    if (!SameRoot(target, requested)) (void)writeRootFile(target);
    log_->Printf("qorsad.sync.created => [{}]", target.String());
  }
  return {};
}

// Skips the existence check and the write probe, so the application can be built for a folder that
// is not there. The data folder check still works, because Resolved handles paths that exist only
// in part.
Error Service::SetupWithNonExistingRoot(const LPath& root) {
  auto lock = lockBetweenRounds();
  if (Error e = refuseDataFolder(root)) return e;
  dropApp();
  auto a = setupSyncApp(root, {});
  if (!a) return a.error();
  setApp(*a);
  return {};
}

// Walks with its own stack, so deep trees do not use up the call stack. Lstat does not follow
// links, so a link counts with its own size and cannot lead into a loop. A failed Lstat or ReadDir
// ends the whole count with an error. The filter is asked about non-folders, by their path from
// root rather than from top; folders are entered regardless and add nothing themselves.
Result<int64_t> TreeSize(fsenv::Env& env, const LPath& root, const LPath& top,
                         const std::function<bool(const relativepath::Path&)>& filtered, trace::Tracer& log) {
  int64_t total = 0;
  std::vector<LPath> stack{top};
  while (!stack.empty()) {
    LPath p = std::move(stack.back());
    stack.pop_back();
    auto info = env.Lstat(p);
    if (!info) return errors::Fail(info.error());
    if (info->IsDir()) {
      auto listing = env.ReadDir(p);
      if (!listing) return errors::Fail(listing.error());
      for (const auto& e : *listing) stack.push_back(p.Join(e.name));
      continue;
    }
    auto rel = p.RelativeTo(root);
    if (!rel) {
      log.Printf("could not get relative path for {}: {}", p.String(), rel.error().Message());
      continue;
    }
    if (!filtered(*rel)) total += info->size;
  }
  return total;
}

}  // namespace qorsa::syncapp
