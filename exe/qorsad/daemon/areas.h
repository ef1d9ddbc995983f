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
#include "pkg/report/trace/trace.h"

namespace qorsa::daemon {

// The file manager's calls over the sync service, backups and the settings feed of s (which
// must be set); tracer: the discarding one when empty.
std::shared_ptr<filebrowser::FileBrowser> NewFileBrowser(const Services& s,
                                                         std::shared_ptr<filebrowser::BackupSide> backups,
                                                         std::function<std::shared_ptr<trace::Tracer>()> tracer);

// The thumbnail call over the translator of s (which must be set); cache is none outside the
// desktop edition.
std::shared_ptr<localapi::ThumbnailApi> NewThumbnails(const Services& s, std::shared_ptr<iconcache::Cache> cache);

// What the cloud areas call beyond the listings: the cloud client's share information, trash
// and recent files, and the download loop's stream of one file. Unset: "not available".
struct CloudParts {
  std::function<Result<qftp::ShareInfo>(const remotepath::RPath&)> ShareInfo;
  std::function<Error(const remotepath::RPath&)> RestoreFromTrash, PermanentlyDelete;
  std::function<Result<std::vector<net::qorsa::openapi::file::v2::PathItem>>()> RecentFiles;
  std::function<Error(const concurrent::Context& ctx, const remotepath::RPath&, io::Writer& out)> PipeFile;
};

// The areas of the local API over the cloud, all guarded by the gate: the remote listings, the
// completion, sharing, trash and transfer calls.
struct CloudAreas {
  std::unique_ptr<RemoteCalls> remote;
  std::unique_ptr<CompletionCalls> completion;
  std::unique_ptr<sharing::ShareCalls> sharing;
  std::unique_ptr<trashcalls::TrashCalls> trash;
  std::unique_ptr<TransferCalls> transfers;
};

// Built on the gate of m and the session's feeds, the settings feed, the translator, the listings
// and the transfer, backup, share and database services of s; every one must be set.
std::shared_ptr<CloudAreas> NewCloudAreas(const Services& s, const Modules& m, bool desktop, CloudParts parts);

// What the screenshot flow takes beyond the services: the platform's capture source (none: one
// that never reports), the priority upload (none: the transfer calls') and the clipboard (none:
// "not implemented").
struct ScreenshotParts {
  std::shared_ptr<screencapture::ScreenShowCapture> Capture;
  std::function<Error(const localpath::LPath&, const remotepath::RPath&)> Upload;
  std::function<Error(const std::string& text)> CopyToClipboard;
};

// Built on the cloud areas of m and the shares and the settings feed of s, which must be set.
std::shared_ptr<Screenshots> NewScreenshots(const Services& s, const Modules& m, ScreenshotParts parts);

// The process-wide proxy choice: the manual proxy (none clears it) and the system-proxy switch.
struct ProxyChoice {
  std::function<Error(const settings::ProxySettings*)> SetManual;
  std::function<void(bool)> SetUseSystem;
};

// The settings store on the gate's loop over the record of the settings feed, which it applies as
// it starts: the proxy choice (unless the start's proxy word made one), the transfer rates, and on
// a first start the file. Every service it changes must be set in s, the screenshots and gate in m.
std::shared_ptr<SettingsStore> NewSettingsStore(const Services& s, const Modules& m,
                                                const config::RunTimeConfig& startup, ProxyChoice proxy,
                                                std::chrono::milliseconds crashFlush);

// Built on the settings store of m and the session's account feed and the transfer, backup, sync
// and hook services of s (all set); clearStats clears the input/output statistics kept under a tag.
std::shared_ptr<Pause> NewPause(const Services& s, const Modules& m, const std::string& hostname,
                                std::function<void(std::string_view tag)> clearStats);

// What the support and sync calls take beyond the services: the cloud client's feature switches
// and proxy test (none: "not available"), the feedback post (none: "not implemented"), and the
// diagnostic report of reason at the full level, uploaded to the diagnostics log collector under
// user (the post's failure is the answer) or written as a zip archive (none: the log calls answer
// that they are not implemented).
struct SupportParts {
  FeatureCheckFunc CheckFeature;
  std::function<Error(const settings::ProxySettings&)> TestProxy;
  FeedbackSender SendFeedback;
  std::function<Error(const Error& reason, const std::string& user, const localpath::LPath& dataDir)> UploadDiagnostics;
  std::function<Error(const localpath::LPath& zip, const localpath::LPath& dataDir, const Error& reason)>
      WriteDiagnostics;
};

struct SyncAreas {
  std::unique_ptr<synccalls::SyncOps> ops;
  std::unique_ptr<localapi::SyncApi> calls;
  std::unique_ptr<localapi::SupportApi> support;
};

// Built on the gate, the settings store and the import outcome of m and the sync, authentication,
// device and crash-report services of s (all set).
std::shared_ptr<SyncAreas> NewSyncAreas(const Services& s, const Modules& m, const config::RunTimeConfig& startup,
                                        SupportParts parts);

// The web-hook calls guarded by the gate of m, with the hooks file loaded.
std::shared_ptr<HookOps> NewHookOps(const Services& s, const Modules& m, const config::RunTimeConfig& startup);

}  // namespace qorsa::daemon
