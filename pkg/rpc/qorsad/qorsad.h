// The client's handle on the daemon's local API: dialling over TLS, the API token on every call,
// the deadlines per operation and the two forms in which failed calls come back.
//
// Mapped methods pass a failed call through rpcerror::FromError, so the caller sees the daemon's
// message and no status code; raw methods (marked below) give the call's own error, whose
// StatusError still tells "unreachable" (14) and "deadline exceeded" (4) apart.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/measure/measure.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/proto/settings/settings.pb.h"
#include "pkg/proto/status/status.pb.h"
#include "pkg/rpcerror/rpcerror.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace qorsa::qorsadclient {

// Time limits of the calls that have one.
struct Deadlines {
  std::chrono::milliseconds ping{500};
  std::chrono::milliseconds hello{2000};
  std::chrono::milliseconds restoreLocalDevice{10000};
  std::chrono::milliseconds syncSetup{10000};
  // The debug-upload flags and the selective list.
  std::chrono::milliseconds syncSettings{2000};
  std::chrono::milliseconds syncStart{30000};
  std::chrono::milliseconds syncStop{60000};
  std::chrono::milliseconds syncReset{60000};
  std::chrono::milliseconds sendLogs{60000};
  // A move copies the whole sync root.
  std::chrono::milliseconds syncMove{600000};
  std::chrono::milliseconds syncLog{10000};
};

struct DialOptions {
  // TLS with rootPem as the only trusted root and the fixed server name; plain text when off.
  bool tls = true;
  std::string rootPem;
  std::string serverName = "qorsad";
  // Sent with every call as request metadata.
  std::string apiToken;
  Deadlines deadlines;
};

// The daemon's reading of a personal login token.
struct LoginObject {
  std::string Username, Token, Realm, WellKnownConfigUrl;
  bool Complete() const {
    return !Username.empty() && !Token.empty() && !Realm.empty() && !WellKnownConfigUrl.empty();
  }
};

struct AuthToken {
  std::string username;
  std::string token;
};

struct AddRequest {
  std::string Path;
  std::string OverrideName;
  bool ConfirmExistingFilesystemID = false;
  api::AddBackupWarning IgnoreWarning = api::NoWarning;
};

// The failed files of one transfer job. The misspelt name is the key its JSON form shows.
struct TransferWithError {
  std::string Remote;
  std::string Local;
  std::optional<qerror::TransferError> CrititalError;
  std::vector<qerror::TransferError> Errors;
};

// What the preparation of a transfer found, and the job's identifier.
struct TransferResult {
  measure::Count Transferred;
  measure::Count Total;
  std::string TransferID;
};

// A started transfer: the result so far, beside the error of the step that failed.
struct TransferStart {
  TransferResult result;
  Error err;
};

// What a transfer start meets outside the call: the interrupt it catches, the process end and
// the clock of its "found in" line. Tests replace them.
struct TransferHooks {
  // Runs the handler once, on a task of its own, after the first interrupt.
  std::function<void(std::function<void()>)> catchCtrlC;
  // Ends the process with the code.
  std::function<void(int)> exit;
  // Where the retry methods say "Aborted...", whatever the progress writer.
  std::ostream* stdoutStream = nullptr;
  concurrent::Clock* clock = nullptr;  // required by Download and Upload
  // The progress writer is a terminal: the cursor is hidden while the list is gathered. A pipe
  // gets no cursor escapes.
  bool cursorEscapes = true;
};

class Cli {
 public:
  // Dials target ("host:port") without waiting for the connection, so a daemon that is not
  // running shows at the first call (status 14). Fails when the root certificate holds no
  // usable certificate or the RPC layer refuses the target.
  static Result<std::unique_ptr<Cli>> NewCli(const std::string& target, std::string version,
                                             DialOptions options);
  ~Cli();

  Error Close();
  const std::string& version() const { return version_; }
  const Deadlines& deadlines() const;

  // A context for a call of one's own: carries the API token, and the deadline when given (and
  // the handle's own end, whichever comes first).
  std::unique_ptr<grpc::ClientContext> NewContext(
      std::chrono::milliseconds deadline = std::chrono::milliseconds::zero()) const;
  // A handle over the same connection whose every call ends by the deadline at the latest, a
  // shorter limit of the call's own still holding. Nothing of it runs on once a call returns,
  // so it may go at once.
  std::unique_ptr<Cli> Until(std::chrono::system_clock::time_point deadline) const;
  std::shared_ptr<grpc::Channel> channel() const;
  // A new connection made as this one was: it dials at once, where this one, after failures,
  // waits ever longer between its attempts and may miss a daemon that is back.
  std::shared_ptr<grpc::Channel> Redialed() const;

  bool Ping();
  // Hello. Raw.
  Result<api::HelloResponse> Initialize();
  Result<status::Status> GetStatus(bool backupVerbose);
  // StreamBackupErrors, every message up to the end of the stream. Raw.
  Result<std::vector<api::BackupErrorsResponse>> GetBackupErrorsFor(
      const api::BackupErrorsRequest& request);
  Result<status::User> GetUserStatus();
  Result<LoginObject> ParseLoginObject(const std::string& data);
  // TokenLogin. Raw, because the caller tells an unreachable daemon apart.
  Error Login(const LoginObject& login, bool tryUseLocalConfig);
  // Raw.
  Error Logout(bool keepLocalConfig);
  Result<std::vector<std::string>> GetRemoteDeviceNames(bool matchingLocalDeviceID);
  Error CreateDevice(const std::string& name, api::CreateDeviceRequest::Type type);
  // Raw.
  Error RestoreLocalDevice();
  Result<AuthToken> GetAuthToken();

  // --- settings, backups, ignore rules and web hooks (backupcalls.cpp) ---
  Error SetUserConfig(const settings::Settings& settings);
  // Refuses "" and the root before any call; the path goes through toQorsadLocalpath. A warning
  // in the answer comes back beside the error "Warning: <name>", so the caller can ask and
  // repeat the request with that warning ignored.
  struct AddBackupResult {
    Error err;
    api::AddBackupWarning warning = api::NoWarning;
  };
  AddBackupResult AddBackup(const AddRequest& request);
  Error RemoveBackup(const std::string& path);
  // The backups ordered by path (bytewise); empty when backup is disabled.
  Result<std::vector<status::Backup>> GetBackupStatus(bool verbose);
  Error Scan(const std::vector<std::string>& paths);
  Error Repair(const std::vector<std::string>& paths);
  // A duration text ("" pauses until resumed); sends whole seconds, fractions dropped.
  Error PauseAll(const std::string& duration);
  Error ResumeAll();
  Error PauseBackup(const std::string& path);
  Error ResumeBackup(const std::string& path);
  Error AddIgnorePattern(const api::AddIgnorePatternRequest& request);
  Error RemoveIgnorePattern(const api::RemoveIgnorePatternRequest& request);
  Result<std::vector<::ignores::Root>> ListIgnorePatterns(const api::ListIgnorePatternRequest& request);
  Error WebhookAdd(const std::string& url);
  Error WebhookRemove(const std::string& url);
  Result<std::string> WebhookList();
  // Raw.
  Result<api::BackupHistoryResponse> BackupHistory(const std::string& backup);
  // Plain calls for the backup-item commands: raw errors, the change calls with a 10 s limit.
  Result<status::Status> RawStatus();
  Result<api::ListRemoteResponse> RawListRemote(const std::string& path);
  Error DeletePath(const std::string& remotePath);
  Error MovePath(const std::string& remotePath, const std::string& targetPath);
  Error CopyPath(const std::string& remotePath, const std::string& targetPath);
  // --- support and test calls (debugcalls.cpp) ---
  // Raw errors, as every call of this group gives them: the status code stays.
  Result<api::DebugSettings> GetDebugSettings();
  Error SetDebugSettings(const api::DebugSettings& settings);
  // Without a time limit: a network diagnostics run takes minutes.
  Result<api::NetworkDebugResponse> StartNetworkDebug();
  Result<api::WorkWatcherDebugDumpResponse> WorkWatcherDebugDump();
  Result<api::MemoryDumpResponse> MemoryDump(const std::string& path);
  Error SendFeedback(const api::SendFeedbackRequest& request);
  // --- the daemon's records and log (logcalls.cpp) ---
  // Each chunk of the backup database's dump, then a line end, until the one marked last; what
  // arrived before a failure stays written.
  Error Dump(const std::vector<std::string>& flags, std::ostream& out);
  // The daemon's log text as it is written, until the stream ends.
  Error Tailf(std::ostream& out);
  // Shell completion: the candidates the daemon offers. The path queries send the text up to and
  // including its last "/" (nothing when that is its first character or there is none).
  Result<std::vector<std::string>> CompleteBackup();
  Result<std::vector<std::string>> CompleteDownloads();
  Result<std::vector<std::string>> CompleteUploads();
  Result<std::vector<std::string>> CompletePath(const std::string& text, bool listTrash);
  Result<std::vector<std::string>> CompleteTrashPath(const std::string& text);

  // --- listings and transfers (transfercalls.cpp) ---
  // ListRemote; folders by lower-cased name, files by lower-cased name, or by modification time
  // (oldest first) when the lower-cased path holds "photos/timeline".
  Result<api::ListRemoteResponse> Ls(const std::string& path, bool listTrash);
  // Raw.
  Result<api::ListRevisionsResponse> ListRevisions(const std::string& path);
  // The running download (when it has an Id), the queued ones, the finished ones newest first.
  Result<std::vector<api::Transfer>> ListDownloads();
  // The queued uploads, the running one (when it has an Id), the finished ones newest first.
  Result<std::vector<api::Transfer>> ListUploads();
  // The remaining and total bytes of the current download with the id, else of the newest
  // finished one; Finished tells which.
  struct DownloadStatus {
    int64_t Remaining = 0, Total = 0;
    bool Finished = false;
  };
  Result<DownloadStatus> ListDownloadStatusForTransfer(const std::string& id);
  Result<TransferWithError> ListDownloadErrors(const std::string& id);
  // CrititalError stays empty.
  Result<TransferWithError> ListUploadErrors(const std::string& id);
  Error AbortDownload(const std::string& id);
  Error AbortUpload(const std::string& id);
  Error ClearDownloadHistory(const std::string& id);
  Error ClearAllDownloadHistory();
  Error ClearUploadHistory(const std::string& id);
  Error ClearAllUploadHistory();
  // Return when the job has ended.
  Error WaitForDownload(const std::string& id);
  Error WaitForUpload(const std::string& id);
  // After a job has ended: an error with the number of its files that failed and the first
  // one's reason, none when every file arrived.
  Error DownloadFailures(const std::string& id);
  Error UploadFailures(const std::string& id);
  Result<std::string> SharePath(const std::string& path, const std::string& password, bool isDir);

  // --- public links and the trash (sharecalls.cpp) ---
  Error DisableSharePath(const std::string& path);
  Result<std::vector<api::ListSharedResponse::File>> ListShared();
  Result<bool> IsShared(const std::string& path);
  Error RestoreTrash(const std::string& path);
  struct PurgeCounts {
    int64_t Files = 0, Folders = 0;
  };
  // purged hears each purged path as it comes; one ending in "/" is a folder.
  Result<PurgeCounts> PurgeTrash(const std::string& path, const std::function<void(const std::string&)>& purged);
  // The file's bytes, as they arrive; the end of the stream is success.
  Error DownloadToStdout(const std::string& remotePath, std::ostream& out);
  // Every progress message goes to progress; its error stops the upload and is returned.
  Error UploadFileToArchive(const std::string& localPath, const std::string& remotePath,
                            const std::string& overrideUploadHost,
                            const std::function<Error(const api::UploadFileResponse&)>& progress);

  // The staged starts. Progress lines go to writer when it is given; without one nothing is
  // printed and the cursor is left alone. From the opening of the preparation on, the first
  // interrupt ends the process with code 0; the daemon carries on.
  // Prepare, then begin; the identifier comes back even when the begin call failed.
  TransferStart Download(const std::string& remotePath, const std::string& localPath, std::ostream* writer,
                         const std::string& mergeMode);
  TransferStart RetryDownload(const std::string& id, std::ostream* writer);
  // The daemon starts the upload itself once the preparation has ended.
  TransferStart Upload(const std::string& localPath, const std::string& remotePath,
                       const std::string& overrideUploadHost, std::ostream* writer);
  TransferStart RetryUpload(const std::string& id, std::ostream* writer);
  void SetTransferHooks(TransferHooks hooks);
  const TransferHooks& transferHooks() const { return hooks_; }

  // --- sync (synccalls.cpp) ---
  // The folders sync leaves out, relative to the sync area.
  Result<std::vector<std::string>> GetSyncSelective();
  // Replaces the whole list.
  Error SetSyncSelective(const std::vector<std::string>& selective);
  // SyncSetup.
  Error SetupSync(const std::string& root, const std::vector<std::string>& ignored);
  Error SetSyncDebugUploadFlags(settings::DebugUploadFlags flags);
  Error SyncStart(bool force);
  Error SyncStop();
  Error SyncReset();
  Error SyncMove(const std::string& newRoot);
  // UploadLogs: the sync diagnostics go to the service.
  Error SendLogs();
  // Each text of the triggered round as it arrives; the end of the stream is success. Raw.
  Error SyncTrigger(const std::function<void(const std::string&)>& line);
  struct SyncMetadata {
    std::vector<api::SyncSelectiveMetadataResponse::Folder> local, remote;
    int64_t totalRemoteSize = 0;
  };
  // The top-level entries of the sync root and of the remote sync area.
  Result<SyncMetadata> GetSyncMetadata(bool includeByteCounts);
  // The last count changes of the sync change log as text lines, newest last.
  Result<std::vector<std::string>> SyncLog(int64_t count);
  // Opens one sync watch and writes each line to out, made printable by clean. An empty
  // message while *reconnecting says the stream is back: "Reconnected" with the time of now,
  // and *reconnecting is cleared; while reconnecting, the watch dials anew. Gives the error that
  // ended the stream, raw.
  Error SyncWatchOnce(bool* reconnecting, std::ostream& out, const std::function<std::string(std::string_view)>& clean,
                      const std::function<std::string()>& now);

  // --- support (debugcalls.cpp) ---
  // The daemon's report on whether it can back the paths up; each goes through toQorsadLocalpath.
  Result<std::string> Stat(const std::vector<std::string>& paths);
  // Starts the import of another application's settings, consent given, and draws its progress
  // on out. Raw.
  Error ImportSettings(std::ostream& out);

 private:
  struct Impl;
  Cli(std::string version, std::unique_ptr<Impl> impl);
  std::string version_;
  std::unique_ptr<Impl> impl_;
  TransferHooks hooks_;
};

// "metadata" selects confirmation by metadata; any other text by checksum.
api::PrepareDownloadRequest::MergeMode MergeModeOf(const std::string& lowered);
// A public-share destination with its password replaced by kPasswordMask.
std::string MaskSharePassword(const std::string& remotePath);

// The call's status when err is still the raw error of a call (not mapped); null otherwise.
const rpcerror::StatusError* StatusOf(const Error& err);
// True when err is still a call's status with code 14 (unavailable); false for mapped errors.
bool IsUnavailable(const Error& err);
// True when err is still a call's status with code 1 (cancelled): for a call the client never
// cancels, the daemon ended it as it stopped.
bool IsCancelled(const Error& err);

// The daemon's form of a user's local path: trailing "/" dropped, made absolute against the
// current folder and cleaned, logging "Interpreting [a] as [b]" when that changed it. A text of
// slashes only is the root "/".
std::string toQorsadLocalpath(const std::string& path);

// "[user[:password]@]host:port" to a proxy record.
Result<settings::ProxySettings> ParseProxySettings(std::string_view text);
// The proxy choice of the user settings as text: the manual proxy (its password masked), "" for
// no proxy, or "system".
std::string StringifyProxySettings(const settings::UserSettings& user);
inline constexpr std::string_view kPasswordMask = "********";

// "off", "full" or "stackonly" (exactly, lower case).
Result<settings::DebugUploadFlags> StringToSyncDebugUploadFlags(std::string_view text);

}  // namespace qorsa::qorsadclient
