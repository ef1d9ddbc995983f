// The client's handle on the daemon's local API: dialling over TLS, the API token on every call,
// the deadlines per operation and the two forms in which failed calls come back.
//
// Mapped methods pass a failed call through rpcerror::FromError, so the caller sees the daemon's
// message and no status code; raw methods (marked below) give the call's own error, whose
// StatusError still tells "unreachable" (14) and "deadline exceeded" (4) apart.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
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

  // A context for a call of one's own: carries the API token, and the deadline when given.
  std::unique_ptr<grpc::ClientContext> NewContext(
      std::chrono::milliseconds deadline = std::chrono::milliseconds::zero()) const;
  std::shared_ptr<grpc::Channel> channel() const;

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
  Result<std::vector<ignores::Root>> ListIgnorePatterns(const api::ListIgnorePatternRequest& request);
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
  // Shell completion: the candidates the daemon offers. The path queries send the text up to and
  // including its last "/" (nothing when that is its first character or there is none).
  Result<std::vector<std::string>> CompleteBackup();
  Result<std::vector<std::string>> CompleteDownloads();
  Result<std::vector<std::string>> CompleteUploads();
  Result<std::vector<std::string>> CompletePath(const std::string& text, bool listTrash);
  Result<std::vector<std::string>> CompleteTrashPath(const std::string& text);

 private:
  struct Impl;
  Cli(std::string version, std::unique_ptr<Impl> impl);
  std::string version_;
  std::unique_ptr<Impl> impl_;
};

// The call's status when err is still the raw error of a call (not mapped); null otherwise.
const rpcerror::StatusError* StatusOf(const Error& err);
// True when err is still a call's status with code 14 (unavailable); false for mapped errors.
bool IsUnavailable(const Error& err);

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
