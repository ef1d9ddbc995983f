// Areas of the local API and modules that stand on the services and the modules before them, so
// the service run builds them before the Daemon and hands them over finished.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/completioncalls.h"
#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/filebrowser/filebrowser.h"
#include "exe/qorsad/daemon/remotecalls.h"
#include "exe/qorsad/daemon/hookops.h"
#include "exe/qorsad/daemon/pause.h"
#include "exe/qorsad/daemon/screenshots.h"
#include "exe/qorsad/daemon/settingsstore.h"
#include "exe/qorsad/daemon/supportcalls.h"
#include "exe/qorsad/daemon/syncapp/calls/synccalls.h"
#include "exe/qorsad/daemon/services.h"
#include "exe/qorsad/daemon/sharing/sharecalls.h"
#include "exe/qorsad/daemon/transfercalls.h"
#include "exe/qorsad/daemon/trashcalls/trashcalls.h"
#include "pkg/report/iostats/iostats.h"
#include "pkg/report/trace/trace.h"

namespace qorsa::qftp {
class FilesClient;
class SharingClient;
}  // namespace qorsa::qftp

namespace qorsa::daemon {

// The file manager's calls over the disk, the sync service, backups, the settings and the tracer
// that trace chooses (never null).
std::shared_ptr<filebrowser::FileBrowser> NewFileBrowser(fsenv::Env& env, syncapp::Sync& sync,
                                                         std::shared_ptr<config::SettingsFeed> settings,
                                                         std::shared_ptr<filebrowser::BackupSide> backups,
                                                         std::shared_ptr<filebrowser::TraceChoice> trace);

// The thumbnail call over the translator; cache is none outside the desktop edition.
std::shared_ptr<localapi::ThumbnailApi> NewThumbnails(remote::PathTranslator& translator,
                                                      std::shared_ptr<iconcache::Cache> cache);

// The areas of the local API over the cloud, all guarded by the gate: the remote listings, the
// completion, sharing, trash and transfer calls.
struct CloudAreas {
  std::unique_ptr<RemoteCalls> remote;
  std::unique_ptr<CompletionCalls> completion;
  std::unique_ptr<sharing::ShareCalls> sharing;
  std::unique_ptr<trashcalls::TrashCalls> trash;
  std::unique_ptr<TransferCalls> transfers;
};

// Built on the gate, the session's feeds, the settings feed, the translator, the listings, the
// cloud's shares and trash, the transfer, backup, share and database services and the download
// loop's stream of one file (pipe, which outlives the areas); observer is none outside a
// transfer side.
std::shared_ptr<CloudAreas> NewCloudAreas(const runtime::Runtime& rt, std::shared_ptr<Gate> gate,
                                          std::shared_ptr<loop::Feed<bool>> loggedIn,
                                          std::shared_ptr<loop::Feed<account::Account>> account,
                                          std::shared_ptr<config::SettingsFeed> settings,
                                          std::shared_ptr<remote::PathTranslator> translator,
                                          const RemoteListings& listings, std::shared_ptr<backupapp::Backup> backup,
                                          sharing::ShareCache& shares, std::shared_ptr<sharing::ShareService> cloudShares,
                                          std::shared_ptr<trashcalls::RemoteTrash> trash,
                                          std::shared_ptr<database::Database> db,
                                          std::shared_ptr<transfer::TransferBatchManager> transfers,
                                          observe::Observer* observer, qftp::Uploader& uploader, bool desktop,
                                          transfer::FilePipe& pipe);

// The screenshot flow's cloud side: the cloud areas' transfers and the shares.
std::shared_ptr<ScreenshotCloud> NewScreenshotCloud(std::shared_ptr<CloudAreas> areas,
                                                    std::shared_ptr<sharing::ShareCache> shares);

// Built on the platform's capture and clipboard, the cloud side and the settings.
std::shared_ptr<Screenshots> NewScreenshots(std::shared_ptr<ScreenPlatform> platform,
                                            std::shared_ptr<ScreenshotCloud> cloud,
                                            std::shared_ptr<config::SettingsFeed> settings);

// The transfer slots that the settings size.
struct TransferThrottlers {
  throttler::SimpleThrottler& Download;
  throttler::SimpleThrottler& Upload;
  throttler::SimpleThrottler& Checksum;
};

// The settings store on the gate's loop over the record of the settings feed, which it applies as
// it starts: the proxy choice of proxy (unless the start's proxy word made one), the transfer
// rates, and on a first start the file (sealed with passwordKey). The services and slots given are
// those its changes reach.
std::shared_ptr<SettingsStore> NewSettingsStore(const runtime::Runtime& rt,
                                                std::shared_ptr<config::SettingsFeed> settings,
                                                config::KeySource passwordKey, std::shared_ptr<Gate> gate,
                                                std::shared_ptr<Screenshots> shots, backupapp::Backup& backup,
                                                syncapp::Sync& sync, account::AccountManager& accounts,
                                                qftp::Uploader& uploader, qftp::Downloader& downloader,
                                                TransferThrottlers throttlers, crash::CrashReporter& sentry,
                                                const config::RunTimeConfig& startup,
                                                std::shared_ptr<ProxyOwner> proxy, std::chrono::milliseconds crashFlush);

// Built on the settings store and its feed, the session's account feed and the transfer, backup,
// sync and hook services; a pause clears the tag groups of stats.
std::shared_ptr<Pause> NewPause(concurrent::Clock& clock, hook::Manager& hooks,
                                transfer::TransferBatchManager& transfers, backupapp::Backup& backup,
                                syncapp::Sync& sync, std::shared_ptr<SettingsStore> store,
                                std::shared_ptr<config::SettingsFeed> settings,
                                std::shared_ptr<loop::Feed<account::Account>> account, const std::string& hostname,
                                iostats::IOStats& stats);

// The diagnostic reports of the log calls: the sync calls' own interface, which the daemon's
// collector implements.
using DiagnosticReports = synccalls::DiagnosticReports;

// What the support and sync calls take beyond the services, all required: the cloud client's
// feature switches, the feedback post and the diagnostic reports of the log calls.
struct SupportParts {
  FeatureCheckFunc CheckFeature;
  FeedbackSender SendFeedback;
  std::shared_ptr<DiagnosticReports> Diagnostics;
};

struct SyncAreas {
  // The settings store on the gate's loop and the import outcome, as the sync operations see them.
  std::unique_ptr<synccalls::Settings> settings;
  std::unique_ptr<synccalls::ImportState> imported;
  std::shared_ptr<DiagnosticReports> reports;
  std::unique_ptr<synccalls::SyncOps> ops;
  std::unique_ptr<localapi::SyncApi> calls;
  std::unique_ptr<localapi::SupportApi> support;
};

// Built on the gate, the settings store, the import outcome and the sync, authentication, device
// and crash-report services; remoteTop lists the top level of the remote sync area; the support
// calls test a proxy through proxy.
std::shared_ptr<SyncAreas> NewSyncAreas(syncapp::Sync& sync, std::shared_ptr<Gate> gate,
                                        std::shared_ptr<SettingsStore> store, std::shared_ptr<ImportOutcome> outcome,
                                        std::shared_ptr<auth::Auth> auth, device::Device& device,
                                        crash::CrashReporter& sentry, concurrent::Clock& clock,
                                        synccalls::RemoteTop& remoteTop, const config::RunTimeConfig& startup,
                                        std::shared_ptr<ProxyOwner> proxy, SupportParts parts);

// The web-hook calls over the hook manager guarded by the gate, with the hooks file of the data
// directory loaded through env.
std::shared_ptr<HookOps> NewHookOps(hook::Manager& hooks, fsenv::Env& env, std::shared_ptr<Gate> gate,
                                    const config::RunTimeConfig& startup);

}  // namespace qorsa::daemon
