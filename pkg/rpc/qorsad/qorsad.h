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

// "[user[:password]@]host:port" to a proxy record.
Result<settings::ProxySettings> ParseProxySettings(std::string_view text);
// The proxy choice of the user settings as text: the manual proxy (its password masked), "" for
// no proxy, or "system".
std::string StringifyProxySettings(const settings::UserSettings& user);
inline constexpr std::string_view kPasswordMask = "********";

// "off", "full" or "stackonly" (exactly, lower case).
Result<settings::DebugUploadFlags> StringToSyncDebugUploadFlags(std::string_view text);

}  // namespace qorsa::qorsadclient
