// The local API adapter: one object serving api.Qorsa and photos.Photos.
//
// Every call passes one hook first: the caller must present the API token; a unary call is held
// back by its debug delay and logged while call logging is on; a failure that wraps a known
// error leaves as its coded API error; and a handler that crashes is logged with its stack,
// reported and flushed before the process ends.
//
// This header stays free of generated service code so that the service run does not pay for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/debugstate/debugstate.h"
#include "pkg/errors/errors.h"

namespace grpc {
class Service;
class ServerContext;
}  // namespace grpc
namespace api {
class HelloResponse;
class WaitForLoginAttemptResponse;
class BackupHistoryRequest;
class BackupHistoryResponse;
class BackupErrorsResponse;
class ListIgnorePatternResponse;
class CreateDeviceRequest;
class CreateDeviceResponse;
class LinkDeviceRequest;
class LinkDeviceResponse;
class StartSettingsImportRequest;
class StreamAppStateResponse;
class StreamBackupStateResponse;
class StreamSyncStateResponse;
class Notification;
}  // namespace api
namespace status {
class Status;
class User;
class BackupStatus;
class Sync;
class State;
}  // namespace status
namespace settings {
class Settings;
class UserSettings;
class ProxySettings;
}  // namespace settings
namespace photos {
class ListYearSegmentsRequest;
class ListYearSegmentsResponse;
class ListMonthSegmentsRequest;
class ListMonthSegmentsResponse;
class ListCollectionsRequest;
class ListCollectionsResponse;
class ListCollectionPhotosRequest;
class ListCollectionPhotosResponse;
class GetThumbRequest;
class GetThumbResponse;
class GetPhotoRequest;
class GetPhotoResponse;
}  // namespace photos
namespace qorsa::auth {
struct AuthInfo;
}
namespace qorsa::localpath {
class LPath;
}

namespace qorsa::apiserver {

// Answered by a core that does not serve a call yet; the call then answers "not implemented".
Error ErrNotImplemented();

// The photo library as the cloud service client serves it. ctx is the local call's context, so
// its deadline and cancellation reach the cloud call.
class PhotosService {
 public:
  virtual ~PhotosService() = default;
  virtual Error GetYears(grpc::ServerContext* ctx, const photos::ListYearSegmentsRequest& req,
                         photos::ListYearSegmentsResponse* out) = 0;
  virtual Error GetMonthsForYear(grpc::ServerContext* ctx, const photos::ListMonthSegmentsRequest& req,
                                 photos::ListMonthSegmentsResponse* out) = 0;
  virtual Error ListCollections(grpc::ServerContext* ctx, const photos::ListCollectionsRequest& req,
                                photos::ListCollectionsResponse* out) = 0;
  virtual Error ListCollectionPhotos(grpc::ServerContext* ctx, const photos::ListCollectionPhotosRequest& req,
                                     photos::ListCollectionPhotosResponse* out) = 0;
  virtual Error GetThumb(grpc::ServerContext* ctx, const photos::GetThumbRequest& req,
                         photos::GetThumbResponse* out) = 0;
  virtual Error GetPhoto(grpc::ServerContext* ctx, const photos::GetPhotoRequest& req,
                         photos::GetPhotoResponse* out) = 0;
};

// What the adapter needs of the daemon core. Every operation but Stop answers
// ErrNotImplemented() until the core serves it, and its call then answers "not implemented".
// Out-parameters may be filled even when an error is returned; the call then drops them.
class Daemon {
 public:
  virtual ~Daemon() = default;
  // Stops every service of the daemon and waits for them.
  virtual Error Stop() = 0;
  // The start-up information; on error out may still hold what was known.
  virtual Error Hello(api::HelloResponse* out);
  virtual Error GetConfig(settings::Settings* out);
  virtual Error SetConfig(const settings::Settings& cfg);

  // login and authentication
  virtual Error Login(const std::string& username, const std::string& password, const std::string& realm,
                      const std::string& wellKnownConfigUrl, bool tryUseLocalConfig);
  virtual Error Logout(bool keepLocalConfig);
  virtual Error StartLogin(const std::string& wellKnownConfigURL, bool alternateLogin, std::string* url);
  virtual Error CreateOpenIDURL(const std::string& callbackURL, bool alternateLogin, std::string* url);
  virtual Error ProcessOpenIDCode(const std::string& code, std::string* username, std::string* email);
  // Waits for the pending browser login; the attempt's own error is returned.
  virtual Error WaitForLoginAttempt(api::WaitForLoginAttemptResponse* out);
  // An error other than ErrNotImplemented() means a session that has ended.
  virtual Error GetAuthInfo(auth::AuthInfo* out);
  virtual Error GetToken(std::string* username, std::string* token);
  virtual Error GetAccessToken(std::string* token);

  // status
  virtual Error Status(bool verbose, status::Status* out);
  virtual Error UserStatus(bool forceRefresh, status::User* out);
  virtual Error BackupStatus(bool verbose, status::BackupStatus* out);
  virtual Error SyncStatus(status::Sync* out);
  virtual Error DaemonStatus(status::State* out);

  // pause
  virtual Error PauseFor(int64_t nanoseconds);
  virtual Error Resume();
  virtual Error PauseBackup(const localpath::LPath& path);
  virtual Error ResumeBackup(const localpath::LPath& path);

  // backups
  // Fails with (or with a wrap of) backupapp::ErrMountableFilesystem() when the folder needs
  // the user's confirmation.
  virtual Error AddBackup(const localpath::LPath& path, const std::string& override,
                          bool confirmExistingFilesystemID, bool ignoreMountableWarning);
  virtual Error RemoveBackup(const localpath::LPath& path);
  virtual Error Scan(const std::vector<localpath::LPath>& paths);
  virtual Error Repair(const std::vector<localpath::LPath>& paths);
  virtual Error RelocateBackup(const std::string& from, const std::string& to);
  virtual Error BackupHistory(const api::BackupHistoryRequest& req, api::BackupHistoryResponse* out);
  virtual Error ListRoots(std::vector<std::string>* roots);
  virtual Error StreamBackupErrors(const localpath::LPath& path,
                                   const std::function<Error(const api::BackupErrorsResponse&)>& send);
  // pattern is the text of the request's ignores.Pattern.
  virtual Error AddIgnorePattern(const std::string& pattern, const std::string& backup, bool allBackups);
  virtual Error RemoveIgnorePattern(const std::string& pattern, const std::string& backup, bool allBackups);
  virtual Error ListIgnorePattern(const std::string& backup, bool allBackups, api::ListIgnorePatternResponse* out);

  // devices
  virtual Error GetRemoteDeviceNames(bool matchingLocalDevice, std::vector<std::string>* names);
  virtual Error CreateDevice(grpc::ServerContext* ctx, const api::CreateDeviceRequest& req,
                             api::CreateDeviceResponse* out);
  virtual Error LinkDevice(grpc::ServerContext* ctx, const api::LinkDeviceRequest& req, api::LinkDeviceResponse* out);
  virtual Error ResetLocalDevice();
  virtual Error RestoreLocalDevice();
  // Checks after a wake-up that the local device still exists in the account; reports on its own.
  virtual void ConfirmLocalDeviceMatchesRemote() {}

  // web hooks
  virtual Error AddHook(const std::string& url, const std::string& method);
  virtual Error RemoveHook(const std::string& url);
  virtual Error ListHooks(std::vector<std::string>* urls);

  // logs, feedback, settings import, cloud tests
  virtual Error UploadLogs();
  virtual Error ExportLogsZip(const std::string& localZipPath);
  virtual Error SendFeedback(const std::string& text, const std::string& locale, const std::string& screenshot,
                             int64_t emotion);
  virtual Error StartAutoInstallerImport(const std::string& code, bool keycloakDev);
  // progress is called with the share done, the imported settings and the backup folders so far.
  virtual Error StartSettingsImport(
      const api::StartSettingsImportRequest& req,
      const std::function<void(double progress, const settings::UserSettings&, const std::vector<std::string>& folders)>&
          progress);
  virtual void FinishSettingsImport() {}
  virtual Error TestProxy(const settings::ProxySettings& proxy);
  virtual Error CheckFeatureToggle(const std::string& feature, bool* enabled);

  // streams: each returns when a send fails (with that error) or the source ends
  virtual Error StreamAppState(const std::function<Error(const api::StreamAppStateResponse&)>& send);
  // The daemon draws the stream number.
  virtual Error StreamBackupState(const std::function<Error(const api::StreamBackupStateResponse&)>& send);
  virtual Error StreamSyncState(const std::function<Error(const api::StreamSyncStateResponse&)>& send);
  // Delivers user notifications until send fails or cancelled() turns true (polled about every 200 ms).
  virtual Error GetUserNotifications(const std::function<Error(const api::Notification&)>& send,
                                     const std::function<bool()>& cancelled);
  // Hello's LogfilePath; "" when unknown.
  virtual std::string LogfilePath() { return {}; }
  // The photo library; its six calls are forwarded to it. Not owned.
  virtual Result<PhotosService*> GetPhotosServer();
};

// One live follower of the process log.
class LogFollower {
 public:
  enum class Next { kChunk, kClosed, kTimeout };
  virtual ~LogFollower() = default;
  // Waits up to `wait` for the next chunk of log bytes.
  virtual Next Receive(std::string* chunk, std::chrono::milliseconds wait) = 0;
};

// The process log as the live-log call sees it.
class LiveLog {
 public:
  virtual ~LiveLog() = default;
  virtual std::shared_ptr<LogFollower> Join() = 0;
  // Removes the follower and closes it; called once per follower.
  virtual void Leave(const std::shared_ptr<LogFollower>& follower) = 0;
  // Writes bytes straight into the log file and to every follower, without a line prefix.
  virtual void Write(std::string_view bytes) = 0;
};

// Crash reporting as the hook uses it.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual void Capture(const std::string& failure) = 0;
  // Sends pending reports, waiting at most `limit`; false when time ran out.
  virtual bool Flush(std::chrono::milliseconds limit) = 0;
};

struct Options {
  Daemon* daemon = nullptr;          // required
  LiveLog* log = nullptr;            // required for Tailf
  CrashReporter* crash = nullptr;    // optional
  debugstate::DebugState* debug = nullptr;  // the process's state when null
  // The token every caller must present (see pkg/rpc/apitoken).
  std::string apiToken;
  std::string version;
  // The listener's address, as the service run bound it.
  std::string listenAddress;
  // The service's end hook; runs whatever end action the service holds when called.
  std::function<void()> exitfunc;
  // Switches the profiling server on or off (nothing when it already is).
  std::function<void(bool on)> setProfiling;
  // The process argument list as it stands now.
  std::function<std::vector<std::string>()> args;
  // Ends the process; std::_Exit after flushing stdio when not set.
  std::function<void(int code)> exitProcess;
  // How long Tailf waits before looking whether its caller has gone.
  std::chrono::milliseconds followerPoll{200};
};

class APIServer {
 public:
  virtual ~APIServer() = default;
  // The two services to register, api.Qorsa first.
  virtual std::vector<grpc::Service*> Services() = 0;
  const std::string& hostname() const { return hostname_; }
  const std::string& executable() const { return executable_; }

 protected:
  std::string hostname_;
  std::string executable_;
};

// Builds the adapter; never fails (a host name or program path that cannot be had stays empty
// and is logged).
std::unique_ptr<APIServer> NewAPIServer(Options options);

// The identity provider's maintenance failure ("503: Maintanence is active"). A call failing
// with it, or with an error wrapping it, answers the coded error 11 (SessionMaintenance).
const Error& ErrMaintenance();

// The coded error that err leaves the API as: the error map's code when err is or wraps one of
// its errors, otherwise err unchanged.
Error TransformError(const Error& err);

// The note Tailf writes first while the log also goes to standard output.
inline constexpr std::string_view kStdoutlogNote =
    "Note: The log is also currently written to qorsad's stdout. Start qorsad without the "
    "'stdoutlog' option to prevent this.\n\n";

}  // namespace qorsa::apiserver
