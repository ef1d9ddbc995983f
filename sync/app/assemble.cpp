#include "sync/app/assemble.h"

#include "pkg/file/fsenv/fsenv.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/network/download/cache.h"
#include "sync/app/remoteapi.h"
#include "sync/app/tracer.h"
#include "sync/db/db.h"
#include "sync/errors/errors.h"
#include "sync/filesystem/filesystem.h"
#include "sync/pathfilter/names.h"
#include "sync/perform/real.h"
#include "sync/shared/shared.h"
#include "sync/source/realsource.h"

namespace qorsa::sync::app {

// Made once on first use, and the reference stays valid afterwards. The download cache and the
// performer both take the folder from here, so they agree on it.
const relativepath::Path& DownloadStaging() {
  static const relativepath::Path p = relativepath::New(".qorsaclouddownload");
  return p;
}

Error EnsureDataFolder(fsenv::Env& env, const localpath::LPath& appdata) {
  auto exists = fsenv::Exists(env, appdata);
  // The lookup gives an answer or an error, and only a definite "no" creates the folder, open to
  // its owner alone.
  if (exists && !*exists) {
    if (Error e = fsenv::MakeDirAll(env, appdata, 0700)) {
      return errors::Wrapf(e, "sync.app.new appdata[{}]", appdata.String());
    }
  } else if (!exists && errors::Is(exists.error(), errors::ErrPermission())) {
    return exists.error();
  }
  return {};
}

std::shared_ptr<syncerrors::ErrorStore> NewErrorStore(fsenv::Env& env, const localpath::LPath& root,
                                                      std::shared_ptr<trace::Tracer> log) {
  return std::make_shared<syncerrors::ErrorStore>(
      syncerrors::Dependencies{.env = env, .syncRoot = root, .log = std::move(log), .nameRules = pathfilter::NameRuleOf});
}

Result<Parts> BuildParts(const PartsDeps& d) {
  if (!d.rt.env || !d.rt.clock || !d.rt.executor || !d.api.files || !d.localFiles || !d.downloader ||
      !d.uploader || !d.database || !d.changes || !d.filter || !d.sourceTracer || !d.performerLog ||
      !d.performerErrors || !d.current) {
    return errors::Fail(errors::New("sync.app.parts: a dependency is missing"));
  }
  fsenv::Env& env = *d.rt.env;
  concurrent::Clock& clock = *d.rt.clock;
  Parts p;
  p.current = d.current;
  auto fs = filesystem::NewFilesystem(
      filesystem::Options{.tracer = trace::NewDiscardTracer(), .kind = filesystem::FileSystemType::OsFS, .env = &env});
  if (!fs) return errors::Fail(fs.error());
  p.fs = *fs;
  auto cursors = source::NewCursorCache(env, d.appdata);
  if (cursors.err) return errors::Fail(cursors.err);
  p.cursors = cursors.cache;

  p.downloads = std::make_shared<download::DownloadCache>(d.root.JoinRel(DownloadStaging()), &env, *d.localFiles,
                                                          d.observer, trace::NewDiscardTracer(), *d.downloader, &clock);
  p.remote = std::make_shared<RemoteApi>(d.uploader, p.downloads, d.api);

  auto shares = shared::Folders(shared::Dependencies{.api = p.remote,
                                                     .root = d.root,
                                                     .icon = d.sharedFolderIcon,
                                                     .store = d.database.get(),
                                                     .env = &env,
                                                     .clock = &clock,
                                                     .executor = d.rt.executor});
  if (!shares) return errors::Fail(shares.error());
  p.shares = *shares;
  p.tracer = std::make_shared<Tracer>(d.changes, clock);
  // The tracer lives in the performer, which the shares must not keep alive in turn.
  std::weak_ptr<shared::SharedFolders> weakShares = p.shares;
  p.tracer->On(model::ActionType::SyncComplete, [weakShares](const model::Action&) {
    if (auto s = weakShares.lock()) s->Check();
  });

  perform::Dependencies pd;
  pd.localRoot = d.root;
  pd.remote = p.remote;
  pd.local = p.fs;
  pd.actionTracer = p.tracer;
  pd.log = d.performerLog;
  pd.errlog = d.performerErrors;
  pd.sfm = p.shares;
  pd.synced = [database = d.database, current = p.current](const relativepath::Path& path) -> Result<model::FolderRef> {
    auto f = database->GetShared(current->Get().String(), path);
    if (!f && db::IsNotExistError(f.error())) return model::FolderRef();
    return f;
  };
  pd.staging = DownloadStaging();
  auto performer = perform::NewRealPerformer(std::move(pd));
  if (!performer) return errors::Fail(performer.error());
  p.performer = *performer;

  auto sources = source::NewRealSource(source::Dependencies{.localRoot = d.root,
                                                            .remote = source::NewRemoteAPI(d.api.files, d.api.push),
                                                            .db = d.database,
                                                            .trace = d.sourceTracer,
                                                            .cache = p.cursors,
                                                            .fs = p.fs,
                                                            .filter = d.filter,
                                                            .clock = &clock,
                                                            .onScanError = {}});
  if (!sources) return errors::Fail(sources.error());
  p.sources = std::shared_ptr<source::Root>(std::move(*sources));
  return p;
}

// Lookups of synced folders use the new root from their next call. The staging path is joined
// again because the cache holds it in absolute form.
void Parts::MoveRoot(const localpath::LPath& root) {
  current->Set(root);
  downloads->MoveRoot(root.JoinRel(DownloadStaging()));
}

}  // namespace qorsa::sync::app
