#include "exe/qorsad/daemon/servicerun/syncwiring.h"

#include <optional>
#include <string>
#include <utility>

#include "exe/qorsad/daemon/appstate.h"
#include "exe/qorsad/daemon/syncapp/calls/synccalls.h"
#include "pkg/report/trace/trace.h"
#include "sync/app/app.h"
#include "sync/app/report.h"

namespace qorsa::servicerun {

namespace {

class pushConnection final : public syncevents::PushConnection {
 public:
  explicit pushConnection(std::shared_ptr<daemon::PushEvents> push) : push_(std::move(push)) {}
  // The subscriber is rebuilt field by field because the two sides have their own types. Id passes
  // through unchanged, so RemoveSubscriber can use the same number.
  void AddSubscriber(syncevents::Subscriber s) override {
    push_->AddSubscriber(
        {.Id = s.Id, .Accept = std::move(s.Accept), .Callback = std::move(s.Callback), .Quick = s.Quick});
  }
  void RemoveSubscriber(int id) override { push_->RemoveSubscriber(id); }

 private:
  std::shared_ptr<daemon::PushEvents> push_;
};

class appStateFeed final : public syncapp::External {
 public:
  explicit appStateFeed(std::shared_ptr<daemon::AppStateWatchers> watchers) : watchers_(std::move(watchers)) {}
  // The daemon's watchers pass four arguments and sync takes the two states, so the text and the
  // error are dropped here. The callback's own result is handed back, and that is how a watch
  // ends: once it returns an error, it is not called again. The result of Add is not kept, so this
  // class offers no other way to end a watch.
  void WatchForChange(syncapp::AppStateFilter filter, syncapp::AppStateCallback callback) override {
    (void)watchers_->Add(std::move(filter),
                         [callback = std::move(callback)](syncapp::AppState old, syncapp::AppState now,
                                                          const std::string&, const std::optional<qerror::Error>&) {
                           return callback(old, now);
                         });
  }

 private:
  std::shared_ptr<daemon::AppStateWatchers> watchers_;
};

class remoteTop final : public synccalls::RemoteTop {
 public:
  explicit remoteTop(std::shared_ptr<qftp::FilesClient> files) : files_(std::move(files)) {}
  // The files client is used without a check, so it must be set in SyncParts before this is
  // called.
  std::pair<int64_t, Error> SelectiveMetadata(bool sizes, const synccalls::RemoteEntry& entry) override {
    return files_->GetRemoteSyncSelectiveMetadata(sizes, entry);
  }

 private:
  std::shared_ptr<qftp::FilesClient> files_;
};

}  // namespace

std::shared_ptr<syncapp::External> AppStateFeed(std::shared_ptr<daemon::AppStateWatchers> watchers) {
  return std::make_shared<appStateFeed>(std::move(watchers));
}

std::shared_ptr<syncevents::PushConnection> PushConnectionOf(std::shared_ptr<daemon::PushEvents> push) {
  return std::make_shared<pushConnection>(std::move(push));
}

std::shared_ptr<syncevents::Providers> SyncEventProviders(std::shared_ptr<fswatch::FSWatch> watcher,
                                                          std::shared_ptr<daemon::PushEvents> push) {
  return syncevents::NewProviders(syncevents::WatcherOf(std::move(watcher)), PushConnectionOf(std::move(push)),
                                  trace::NewStdlogTracer());
}

Result<SyncWiring> WireSync(const config::RunTimeConfig& cfg, const runtime::Runtime& rt,
                            std::shared_ptr<config::SettingsFeed> settings,
                            std::shared_ptr<daemon::AppStateWatchers> stateWatchers,
                            std::shared_ptr<loop::Feed<account::Account>> account, std::shared_ptr<auth::Auth> auth,
                            observe::Observer* observer, std::shared_ptr<qftp::Uploader> uploader,
                            localfiles::LocalFileDB* localFiles, std::shared_ptr<workingtree::WorkWatcherImpl> work,
                            std::shared_ptr<fswatch::FSWatch> watcher, SyncParts parts) {
  if (!settings || !stateWatchers || !account || !auth) {
    return errors::Fail(errors::New(
        "sync wiring needs the settings feed, the application-state watchers, the account feed and the "
        "authentication facade first"));
  }
  for (auto [missing, name] :
       {std::pair{!parts.Api.connection, "cloud connection"}, std::pair{!parts.Api.files, "files client"},
        std::pair{!parts.Api.sharing, "sharing client"}, std::pair{!parts.Api.push, "push client"},
        std::pair{!parts.Downloads, "downloader"}, std::pair{!uploader, "uploader"},
        std::pair{!localFiles, "local-file index"}, std::pair{!watcher, "file watcher"},
        std::pair{!parts.Push, "push events"}, std::pair{!parts.CrashHub, "crash hub"}, std::pair{!parts.ReportClients, "report clients"}}) {
    if (missing) return errors::Fail(errors::Errorf("sync: no {}", name));
  }
  syncapp::Config c;
  c.Appdata = cfg.AppdataPath.Join("sync");
  c.Obs = observer;
  c.Api = parts.Api;
  c.Downloader = parts.Downloads;
  c.Uploader = std::move(uploader);
  c.LocalFiles = localFiles;
  c.WorkWatcher = std::move(work);
  c.Settings = std::move(settings);
  c.Auth = std::move(auth);
  c.Account = std::move(account);
  if (cfg.IsDesktopApp) {
    c.SharedFolderIconPath = synccalls::SharedFolderIconPathOf(synccalls::ExecutableOf(cfg.Executable));
  }
  c.Events = SyncEventProviders(std::move(watcher), parts.Push);
  c.Cache = parts.Cache;
  c.External = AppStateFeed(std::move(stateWatchers));
  c.rt = rt;
  c.Log = trace::NewStdlogTracer();
  // One memory of what was reported for all the applications the service builds in turn.
  auto reports = std::make_shared<sync::app::Reports>(
      sync::app::ReportsDeps{.rt = rt, .newClient = parts.ReportClients, .log = trace::NewStdlogTracer()});
  c.NewApp = [rt, hub = parts.CrashHub, reports](sync::app::Config config) {
    sync::app::Process p;
    p.rt = rt;
    p.crashHub = hub;
    p.reports = reports;
    p.log = trace::NewStdlogTracer();
    p.newEngine = sync::app::EngineOf;
    return sync::app::App::New(std::move(config), std::move(p));
  };
  SyncWiring w{.RemoteTop = std::make_shared<remoteTop>(parts.Api.files)};
  auto service = syncapp::Service::New(std::move(c));
  if (!service) return errors::Fail(service.error());
  w.Sync = std::move(*service);
  return w;
}

}  // namespace qorsa::servicerun
