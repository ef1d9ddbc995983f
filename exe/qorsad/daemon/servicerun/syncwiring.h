// The event providers the service run hands each sync application: file events from the
// daemon's file watcher, push events from the daemon's push-event wiring.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/pushevents.h"
#include "exe/qorsad/daemon/servicerun/diagwiring.h"
#include "exe/qorsad/daemon/services.h"
#include "exe/qorsad/daemon/syncapp/service.h"
#include "pkg/report/crash/crash.h"
#include "exe/qorsad/daemon/syncapp/events/syncevents.h"
#include "pkg/events/fswatch/fswatch.h"
#include "sync/app/cloud.h"

namespace qorsa::servicerun {

// The push-event wiring as the sync applications subscribe to it.
std::shared_ptr<syncevents::PushConnection> PushConnectionOf(std::shared_ptr<daemon::PushEvents> push);

// Fresh providers on every call of Local and Remote, over the daemon's one file watcher and its
// push events; both are required.
std::shared_ptr<syncevents::Providers> SyncEventProviders(std::shared_ptr<fswatch::FSWatch> watcher,
                                                          std::shared_ptr<daemon::PushEvents> push);

// The daemon's application-state changes as the sync service watches them; a watch asked for
// before the daemon exists hears of every change once it runs.
std::shared_ptr<syncapp::External> AppStateFeed(std::shared_ptr<daemon::AppStateWatchers> watchers);

// What the sync service is built from besides the daemon's services; all but Cache are required.
struct SyncParts {
  // Every one of them.
  sync::app::CloudClients Api;
  download::ILoop* Downloads = nullptr;
  // The account's push events, which the applications' remote providers subscribe to.
  std::shared_ptr<daemon::PushEvents> Push;
  // Keeps the last runner status for when no application exists; none when the daemon could not
  // open its cache file, and the status then starts empty.
  cache::Cache* Cache = nullptr;
  // The process's crash-report hub, cloned for each application.
  std::shared_ptr<crash::Hub> CrashHub;
  // The diagnostics collector's client, through which each application sends the reports of
  // its failed rounds.
  ReportClientFactory ReportClients;
};

// What the wiring builds: the sync service and the remote sync area's top level.
struct SyncWiring {
  std::shared_ptr<syncapp::Sync> Sync;
  std::shared_ptr<synccalls::RemoteTop> RemoteTop;
};

// Builds the daemon's sync service; its applications are built with App::New over the process's
// runtime. The settings feed, the application-state watchers, the account feed, the
// authentication facade, the uploader, the local-file index, the file watcher and the parts are
// required, and a missing one is named ("sync: no crash hub"); the observer (none outside a
// transfer side) may be missing.
Result<SyncWiring> WireSync(const config::RunTimeConfig& cfg, const runtime::Runtime& rt,
                            std::shared_ptr<config::SettingsFeed> settings,
                            std::shared_ptr<daemon::AppStateWatchers> stateWatchers,
                            std::shared_ptr<loop::Feed<account::Account>> account, std::shared_ptr<auth::Auth> auth,
                            observe::Observer* observer, std::shared_ptr<qftp::Uploader> uploader,
                            localfiles::LocalFileDB* localFiles, std::shared_ptr<workingtree::WorkWatcherImpl> work,
                            std::shared_ptr<fswatch::FSWatch> watcher, SyncParts parts);

}  // namespace qorsa::servicerun
