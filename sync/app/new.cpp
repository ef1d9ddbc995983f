#include "pkg/changelist/changelist.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/network/download/cache.h"
#include "pkg/report/crash/crash.h"
#include "pkg/report/workingtree/workingtree.h"
#include "sync/app/app.h"
#include "sync/app/assemble.h"
#include "sync/app/filter.h"
#include "sync/app/tracer.h"
#include "sync/db/db.h"

namespace qorsa::sync::app {

namespace {

// A first sync records thousands of files a second: items wait this long for others so that the
// change log commits a few times a second, not per file.
constexpr concurrent::Duration kChangeLogGather = std::chrono::milliseconds(200);

// The change log of the root wherever it is now, so that a moved root keeps one log.
class RootChangeList final : public changelist::IChangeList {
 public:
  RootChangeList(std::shared_ptr<changelist::CLDB> db, std::shared_ptr<CurrentRoot> root)
      : db_(std::move(db)), root_(std::move(root)) {}
  // The root is read at the time of the call, not kept from construction, so the items go to the
  // log that ForPath gives for the root of that moment.
  void Add(std::vector<changelist::Item> items) override { db_->ForPath(root_->Get()).Add(std::move(items)); }
  Error Query(const changelist::QuerySettings& q, const changelist::ItemCallback& cb) override {
    return db_->ForPath(root_->Get()).Query(q, cb);
  }
  // The watch is set on the database itself and names no root, so it is not bound to the root that
  // was current when it began.
  Error Watch(const std::vector<changelist::Type>& types, changelist::ItemCallback cb) override {
    return db_->Watch(types, std::move(cb));
  }

 private:
  std::shared_ptr<changelist::CLDB> db_;
  std::shared_ptr<CurrentRoot> root_;
};

}  // namespace

Result<std::unique_ptr<App>> App::New(app::Config cfg, Process process) {
  const runtime::Runtime& rt = process.rt;
  if (!rt.env || !rt.clock || !rt.executor) {
    return errors::Fail(errors::New("sync.app.new: the runtime lacks its disk, clock or executor"));
  }
  for (auto [missing, name] :
       {std::pair{!cfg.Api.connection, "cloud connection"}, std::pair{!cfg.Api.files, "files client"},
        std::pair{!cfg.LocalFileDB, "local-file index"}, std::pair{!cfg.Downloader, "downloader"},
        std::pair{!cfg.Uploader, "uploader"}, std::pair{!cfg.LocalEventProvider, "local event provider"},
        std::pair{!cfg.RemoteEventProvider, "remote event provider"}, std::pair{!cfg.WorkWatcher, "busy-path registry"},
        std::pair{!cfg.EventTracer, "event tracer"}, std::pair{!cfg.SourceTracer, "source tracer"}}) {
    if (missing) return errors::Fail(errors::Errorf("sync.app.new: the record lacks its {}", name));
  }
  for (auto [missing, name] : {std::pair{!process.newEngine, "engine factory"}, std::pair{!process.reports, "reports"},
                               std::pair{!process.crashHub, "crash hub"}, std::pair{!process.log, "log"}}) {
    if (missing) return errors::Fail(errors::Errorf("sync.app.new: the process lacks its {}", name));
  }
  fsenv::Env& env = *rt.env;
  const LPath root = cfg.LocalRoot;
  const LPath data = cfg.Appdata;
  if (Error e = EnsureDataFolder(env, data)) return errors::Fail(e);

  auto store = NewErrorStore(env, root, trace::NewDiscardTracer());
  std::weak_ptr<syncerrors::ErrorStore> weakStore = store;
  const LPath selectiveFile = data.Join("selective.dat");
  auto filter = std::make_shared<sync::app::Filter>(
      sync::app::FilterConfig{.tracer = trace::NewDiscardTracer(),
                              .downloadroot = DownloadStaging(),
                              .errHandler =
                                  [weakStore](const Error& err, bool remote) {
                                    if (auto s = weakStore.lock()) s->Add(err, remote);
                                  },
                              .selectiveSyncPath = selectiveFile,
                              .localRoot = root,
                              .env = &env},
      sync::app::LoadSelectiveSyncData(env, selectiveFile));
  if (!cfg.SelectivelyIgnoredPaths.empty()) (void)filter->SetSelectiveSyncPaths(cfg.SelectivelyIgnoredPaths);

  auto database = db::Database::New(db::Dependencies{.env = env}, data.Join("database"));
  if (!database) return errors::Fail(database.error());
  auto cldb = changelist::CLDB::New(data.Join("cl"), env, *rt.clock, kChangeLogGather);
  if (!cldb) return errors::Fail(errors::Wrap(cldb.error(), "could not setup changelist"));
  std::shared_ptr<changelist::CLDB> changeLog = std::move(*cldb);

  auto current = std::make_shared<CurrentRoot>(root);
  // The performer's step lines are dropped; its failures reach the process log.
  auto parts = BuildParts(PartsDeps{.rt = rt,
                                    .root = root,
                                    .appdata = data,
                                    .api = cfg.Api,
                                    .localFiles = cfg.LocalFileDB,
                                    .downloader = cfg.Downloader,
                                    .uploader = cfg.Uploader,
                                    .observer = cfg.Observer,
                                    .database = *database,
                                    .changes = std::make_shared<RootChangeList>(changeLog, current),
                                    .filter = filter->ToPathFilter(),
                                    .sharedFolderIcon = cfg.SharedFolderIconPath,
                                    .sourceTracer = cfg.SourceTracer,
                                    .performerLog = trace::NewDiscardTracer(),
                                    .performerErrors = trace::NewStdlogTracer(),
                                    .current = current});
  if (!parts) return errors::Fail(parts.error());

  Dependencies d;
  d.rt = rt;
  d.localRoot = root;
  d.appdata = data;
  d.userFullName = cfg.UserFullName;
  d.debugMetadataUpload = cfg.DebugMetadataUpload;
  d.database = *database;
  d.sources = parts->sources;
  d.performer = parts->performer;
  d.errorStore = store;
  d.workingTree = cfg.WorkWatcher->New(root);
  d.workWatcher = cfg.WorkWatcher;
  d.filter = filter;
  d.localEvents = cfg.LocalEventProvider;
  d.remoteEvents = cfg.RemoteEventProvider;
  d.sharedFolders = parts->shares;
  d.checksummer = ChecksummerOf(parts->fs);
  d.observer = cfg.Observer;
  d.username = [c = cfg.Api.connection] { return c->Username(); };
  d.reports = process.reports;
  std::shared_ptr<crash::Hub> hub = process.crashHub->Clone();
  hub->SetTag("component", "sync");
  d.crash = std::make_shared<crash::HubReporter>(std::move(hub));
  d.newEngine = process.newEngine;
  d.log = process.log;
  d.engineLog = cfg.EventTracer;
  d.changeLog = changeLog;
  // The index keeps what it knew of the old root, so that no file is fetched again for the move.
  d.rootMoved = [moved = std::make_shared<Parts>(*parts), index = cfg.LocalFileDB](const LPath& from, const LPath& to) {
    moved->MoveRoot(to);
    return index->MoveRoot(from, to);
  };
  d.owned = {parts->fs, parts->cursors, parts->downloads, parts->remote, parts->tracer};
  // The root file is written here, before the local-file index learns of the root.
  auto made = New(std::move(d));
  if (!made) return made;
  if (Error e = cfg.LocalFileDB->AddRoot(root)) (*made)->log_->Println("sync.app.new: local file index:", e.Message());
  return made;
}

}  // namespace qorsa::sync::app
