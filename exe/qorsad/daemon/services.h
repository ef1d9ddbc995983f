// What the Daemon is built from: the services of other subsystems as ports, the modules built on
// them, and its own settings. NewDaemon refuses, by its name, any of them left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/appstate.h"
#include "exe/qorsad/daemon/backup/app/external.h"
#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/backup/device/port.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/db/port.h"
#include "exe/qorsad/daemon/eventsubscriber/eventsubscriber.h"
#include "exe/qorsad/daemon/filebrowser/filebrowser.h"
#include "exe/qorsad/daemon/gate.h"
#include "exe/qorsad/daemon/sharing/sharecache.h"
#include "exe/qorsad/daemon/remote/listing.h"
#include "exe/qorsad/daemon/session/session.h"
#include "exe/qorsad/daemon/hook/hook.h"
#include "exe/qorsad/daemon/notifications.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "exe/qorsad/daemon/update.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/concurrent/throttler/port.h"
#include "pkg/errors/errors.h"
#include "pkg/io/io.h"
#include "pkg/events/fswatch/fswatch.h"
#include "pkg/iconcache/iconcache.h"
#include "pkg/localfiles/port.h"
#include "pkg/network/connectionstate/port.h"
#include "pkg/network/qftp/identity.h"
#include "pkg/network/qftp/photos.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/transfer/port.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/report/crash/crash.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/trace/trace.h"
#include "pkg/report/workingtree/port.h"
#include "pkg/report/workingtree/workingtree.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::observecalls {
class ObserveCalls;
}
namespace qorsa::synccalls {
class RemoteTop;  // syncapp/calls/synccalls.h
}

namespace qorsa::daemon {

struct CloudAreas;  // areas.h
class Screenshots;  // screenshots.h
class SettingsStore;  // settingsstore.h
class Pause;  // pause.h
struct SyncAreas;  // areas.h
class ImportOutcome;  // settingsimport.h
class HookOps;  // hookops.h
class AuthErrors;  // autherrors.h
class AccountState;  // accountstate.h
class SettingsImporter;  // settingsimport.h
struct ReadyEvents;  // modules.h

// A backup root and the tree whose changes the file manager's watches follow.
using BackupRoot = std::pair<localpath::LPath, std::shared_ptr<workingtree::WorkingTree>>;

// The remote listings and the cache database of their fallbacks; none until wired.
struct RemoteListings {
  std::shared_ptr<remote::RemoteFiles> Files;
  std::shared_ptr<remote::Store> Cache;
};

// The cache file's closing, and its opening anew after a close or after a logout deleted it.
class CacheFile {
 public:
  virtual ~CacheFile() = default;
  virtual Error Close() = 0;
  virtual Error Reopen() = 0;
};

// No cache file could be opened at start: a stop and a logout say so.
class NoCacheFile final : public CacheFile {
 public:
  Error Close() override { return errors::New("cache not available"); }
  Error Reopen() override { return errors::New("cache not available"); }
};

// What services built before the Daemon send to its loop: a request to confirm that this device
// still exists (a push event said some device went); from the backup manager, a change of the
// settings record (answering whether it changed anything), committed on the loop, and a backup
// root whose tree the file manager's watches follow. And who hears of the application state's
// changes, where those services add theirs.
struct DaemonInbox {
  std::shared_ptr<AppStateWatchers> StateWatchers;
  std::shared_ptr<loop::Mailbox<concurrent::Unit>> DeviceChecks;
  std::shared_ptr<loop::Mailbox<std::function<bool(config::UserConfig*)>>> SettingsEdits;
  std::shared_ptr<loop::Mailbox<BackupRoot>> BackupRoots;
};

// The services the Daemon's modules are built on and the Daemon drives, made by the service run
// before them. NewDaemon refuses a missing member by its name.
struct Services {
  // The process's file system, clock and executor, made by the composition root.
  runtime::Runtime rt;
  std::shared_ptr<auth::Auth> Auth;
  std::shared_ptr<backupapp::Backup> Backup;
  std::shared_ptr<syncapp::Sync> Sync;
  std::shared_ptr<transfer::TransferBatchManager> Transfers;
  std::shared_ptr<qftp::Uploader> Uploader;
  std::shared_ptr<qftp::Downloader> Downloader;
  std::shared_ptr<throttler::SimpleThrottler> DownloadThrottler;
  std::shared_ptr<throttler::SimpleThrottler> UploadThrottler;
  std::shared_ptr<throttler::SimpleThrottler> ChecksumThrottler;
  std::shared_ptr<localfiles::LocalFileDB> LocalFiles;
  std::shared_ptr<database::Database> Database;
  std::shared_ptr<CacheFile> Cache;
  std::shared_ptr<hook::Manager> Hooks;
  // Which proxy the update check and the hooks go through.
  std::shared_ptr<const httputil::ProxyChoice> Proxies;
  std::shared_ptr<account::AccountManager> AccountManager;
  std::shared_ptr<device::Device> Device;
  std::shared_ptr<workingtree::WorkWatcher> Work;
  // The one transfer observer and the file-system watcher that the transfer and backup sides
  // share; none until those sides are built.
  std::shared_ptr<observe::Observer> Observer;
  std::shared_ptr<fswatch::FSWatch> Watcher;
  std::shared_ptr<connectionstate::State> Connection;
  std::shared_ptr<qftp::Devices> Cloud;
  std::shared_ptr<crash::CrashReporter> Sentry;
  // The token store's key, which seals the manual proxy's password in the settings; required.
  config::KeySource PasswordKey;
  // Probes the service's public web address; the logged-in work of a start waits until it
  // answers. Required.
  std::function<Error()> ReachService;

  // The session's own ports (the device calls, the account's cache record, the push-event
  // connection, the log file).
  session::Ports Session;
  // Who the cloud clients say they are; NewDaemon names this device and the customer in it.
  std::shared_ptr<qftp::Identity> Identity;
  // The top level of the remote sync area, with the total byte count when sizes are asked for.
  std::shared_ptr<synccalls::RemoteTop> SyncRemoteTop;
  RemoteListings Listings;
  // The shared remote paths and the remote-path subscriptions, both fed by the push events.
  std::shared_ptr<sharing::ShareCache> Shares;
  std::shared_ptr<eventsubscriber::EventManager> RemotePathEvents;

  // The settings record as it stands: loaded by the service run before the services above were
  // built, then written by the Daemon's settings store; required.
  std::shared_ptr<config::SettingsFeed> Settings;
  // The user notifications of the front ends, which services built before the Daemon send too.
  std::shared_ptr<Notifications> UserNotifications;
  // The device names of remote paths, shared by the Daemon's calls and the services built before it.
  std::shared_ptr<remote::PathTranslator> Translator;
  // The upload pipeline's and the download loop's tasks, ended at stop once the transfer manager,
  // backup and sync have stopped.
  std::shared_ptr<transfer::TransferLoops> TransferLoops;
  DaemonInbox Inbox;
};

// The first service the Daemon and its loop modules drive that is left out, by its name; none
// when all are set.
const char* MissingService(const Services& s);

// The Daemon's modules and areas of the local API, built on the services (and the modules before
// them) by the service run and handed to the Daemon finished; every one is required.
struct Modules {
  // Areas that the service run builds whole: the photo library, the support and test operations,
  // the local folder calls.
  std::shared_ptr<localapi::PhotosApi> Photos;
  std::shared_ptr<localapi::DebugApi> Debug;
  std::shared_ptr<localapi::LocalFilesApi> LocalTree;
  // The areas built on the translator and the sync and backup sides (areas.h): the photo and
  // album thumbnails, the file manager's calls.
  std::shared_ptr<localapi::ThumbnailApi> Thumbnails;
  std::shared_ptr<filebrowser::FileBrowser> FileBrowser;
  // The Daemon's request loop and the local API's guard.
  std::shared_ptr<daemon::Gate> Gate;
  // The areas over the cloud, guarded by the gate (areas.h).
  std::shared_ptr<daemon::CloudAreas> CloudAreas;
  // The screenshot flow over the cloud areas' transfers and the shares (areas.h).
  std::shared_ptr<daemon::Screenshots> Screenshots;
  // The settings record's one writer, on the gate's loop (areas.h).
  std::shared_ptr<daemon::SettingsStore> SettingsStore;
  // The pauses of everything and of single backed-up folders, on the gate's loop (areas.h).
  std::shared_ptr<daemon::Pause> Pause;
  // The sync and support calls over the settings store (areas.h), and the outcome of the settings
  // import they report, which the importer writes.
  std::shared_ptr<daemon::SyncAreas> SyncAreas;
  std::shared_ptr<daemon::ImportOutcome> ImportOutcome;
  // The web-hook calls over the hooks file of the data directory, loaded (areas.h).
  std::shared_ptr<daemon::HookOps> HookOps;
  // The logged-in, device-deleted and maintenance events that the modules fire, and the stored
  // authentication error that fires the first and the last (modules.h).
  std::shared_ptr<daemon::ReadyEvents> Events;
  std::shared_ptr<daemon::AuthErrors> AuthErrors;
  // The session of the account, on the gate's loop (modules.h).
  std::shared_ptr<session::Session> LoginSession;
  // The observe streams over the session and the backup service (modules.h).
  std::shared_ptr<observecalls::ObserveCalls> Observe;
  // The reactions to the account manager's snapshots (modules.h).
  std::shared_ptr<daemon::AccountState> AccountState;
  // The settings import, which writes the import outcome above (modules.h).
  std::shared_ptr<daemon::SettingsImporter> Importer;
  // The application state, telling the state watchers of the services (modules.h).
  std::shared_ptr<ApplicationState> AppState;
};

// Settings of the daemon itself; tests shorten the waits.
struct Options {
  UpdateOptions Update;
  std::chrono::nanoseconds UpdateTickPeriod = std::chrono::hours(2);
  std::chrono::milliseconds CrashFlush = std::chrono::seconds(2);
  std::chrono::nanoseconds CrashPause = std::chrono::seconds(1);
  int CrashExitCode = 333;
  // Runs inside the loop before each input is handled; lets tests provoke a crash there.
  std::function<void()> BeforeHandle;
  // Runs in place of the web hooks' periodic status post; lets tests count the posts.
  std::function<void()> PostStatus;
  std::chrono::nanoseconds HookFlush = std::chrono::seconds(10);
  // The discovery address of the development identity provider.
  std::string DevDiscoveryURL = "https://id.dev.qorsa.invalid/.well-known/openid-configuration";
  // The identity provider's discovery address for a browser login from the front end; empty:
  // the one of the configured identity provider.
  std::string DiscoveryURL;
  // How long a front end waits for a browser login's result, and between account fetches of a login.
  std::chrono::nanoseconds LoginWaitLimit = std::chrono::minutes(15);
  std::chrono::nanoseconds FetchRetryPause = std::chrono::seconds(1);
};

}  // namespace qorsa::daemon
