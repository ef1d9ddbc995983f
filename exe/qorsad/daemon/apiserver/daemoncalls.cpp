// Calls that the adapter passes to the daemon core.
#include <cstdint>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/apiserver/adapter.h"
#include "exe/qorsad/daemon/backup/app/port.h"
#include "pkg/auth/loginobject.h"
#include "pkg/auth/port.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::apiserver {

// The handlers below turn gRPC requests into calls on one daemon core and turn the outcome back
// into a status. Core picks the configured daemon or a shared fallback, the handler unpacks
// request fields and fills the response, and Reply maps the resulting error. Input that is refused
// before the core is reached goes straight to Answer. Streaming handlers lend the core a callback
// that writes to the client while the call is open, and photo handlers first ask the core for its
// photo service through ForwardPhoto. This error is the marker both sides share: the default
// operations return it and Reply recognises it.
Error ErrNotImplemented() { return errors::ErrNotImplemented(); }

namespace {

// Maps an error from the core to the status the client sees: no error becomes OK, the "not
// implemented" marker becomes UNIMPLEMENTED, and the rest goes through Answer. For example, method
// "Logout" with ErrNotImplemented() yields the text "method Logout not implemented".
grpc::Status Reply(std::string_view method, const Error& err) {
  if (!err) return grpc::Status::OK;
  // Tested before the general conversion so that an operation the core lacks gets its own status
  // code, and a client can tell it from an operation that ran and failed.
  if (errors::Is(err, ErrNotImplemented())) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + std::string(method) + " not implemented");
  }
  return Answer(err);
}

// Stands in while no core is given, so every call answers "not implemented".
class NoDaemon : public Daemon {
 public:
  // Stop is the one operation overridden here, and it reports success because there is nothing to
  // stop. Other operations fall through to the defaults of Daemon.
  Error Stop() override { return {}; }
};

// Returns a reference in both cases, so the handlers need no null check. The fallback is a
// function-local static: it is built on first use, that initialisation is thread-safe, and
// concurrent calls share the one object. A configured daemon is only borrowed and must outlive the
// calls that use it.
Daemon& Core(const Options& options) {
  static NoDaemon none;
  return options.daemon != nullptr ? *options.daemon : none;
}

// Stream callbacks return this when Send reports false, which turns a plain yes-or-no into an
// Error the core can act on.
Error ErrSendFailed() { return errors::New("sending to the client failed"); }

// Converts all texts or none. The first text that fails to parse ends the loop, and its error is
// returned in place of the list: if the second of three is bad, the third is never looked at.
// Order and duplicates are kept, and an empty list gives an empty vector.
Result<std::vector<localpath::LPath>> ConvertAll(const google::protobuf::RepeatedPtrField<std::string>& texts) {
  std::vector<localpath::LPath> paths;
  // The protobuf field reports its size as a signed int, hence the cast. Reserving once avoids
  // moving the paths again as the vector grows.
  paths.reserve(static_cast<size_t>(texts.size()));
  for (const std::string& text : texts) {
    auto path = localpath::NewFromPublicString(text);
    if (!path) return errors::Fail(path.error());
    paths.push_back(std::move(*path));
  }
  return paths;
}

// Runs one photo operation on the service that the core supplies. Request and Response are deduced
// from the member pointer and the message arguments together, so one template covers the photo
// calls whatever their types. The service is fetched anew for each call and not kept here.
template <class Request, class Response>
grpc::Status ForwardPhoto(Daemon& d, std::string_view method,
                          Error (PhotosService::*call)(grpc::ServerContext*, const Request&, Response*),
                          grpc::ServerContext* context, const Request* request, Response* response) {
  auto service = d.GetPhotosServer();
  // The core can decline in two ways. An error is passed on as it is, while a successful result
  // holding a null pointer is read as "not implemented". Both tests must come before the member
  // call below, which would be undefined behaviour on a null service.
  if (!service) return Reply(method, service.error());
  if (*service == nullptr) return Reply(method, ErrNotImplemented());
  return Reply(method, ((*service)->*call)(context, *request, response));
}

}  // namespace

// --- start-up and configuration ----------------------------------------------------------------

grpc::Status Adapter::HandleHello(grpc::ServerContext*, const api::HelloRequest*, api::HelloResponse* response) {
  Daemon& d = Core(options_);
  // The core fills the response first, and the adapter then adds what it knows itself. On an error
  // the two paths are left out, since the response will not be delivered.
  Error err = d.Hello(response);
  if (!err) {
    // mutable_daemoninfo() creates the sub-message if the core left it unset and otherwise returns
    // the existing one, so other fields the core wrote there survive.
    response->mutable_daemoninfo()->set_executablepath(executable());
    response->mutable_daemoninfo()->set_logfilepath(d.LogfilePath());
  }
  return Reply("Hello", err);
}

grpc::Status Adapter::HandleGetConfig(grpc::ServerContext*, const api::GetConfigRequest*,
                                      api::GetConfigResponse* response) {
  // The core writes straight into the response's own sub-message. The mutable accessor creates it
  // on demand, so the core receives a valid pointer.
  return Reply("GetConfig", Core(options_).GetConfig(response->mutable_config()));
}

grpc::Status Adapter::HandleSetConfig(grpc::ServerContext*, const api::SetConfigRequest* request,
                                      api::SetConfigResponse*) {
  // If the client left the config unset, protobuf hands over a default instance, so the core sees
  // default settings and never a null.
  return Reply("SetConfig", Core(options_).SetConfig(request->config()));
}

// --- login and authentication ------------------------------------------------------------------

grpc::Status Adapter::HandleTokenLogin(grpc::ServerContext*, const api::TokenLoginRequest* request,
                                       api::TokenLoginResponse*) {
  // The first four arguments are all strings, so the compiler would not notice a swapped pair.
  // Their order must follow Daemon::Login.
  return Reply("TokenLogin", Core(options_).Login(request->username(), request->password(), request->realm(),
                                                  request->wellknownconfigurl(), request->tryuselocalconfig()));
}

grpc::Status Adapter::HandleLogout(grpc::ServerContext*, const api::LogoutRequest* request, api::LogoutResponse*) {
  return Reply("Logout", Core(options_).Logout(request->keeplocalconfig()));
}

grpc::Status Adapter::HandleStartLogin(grpc::ServerContext*, const api::StartLoginRequest* request,
                                       api::StartLoginResponse* response) {
  std::string url;
  // The URL comes back through an out parameter and is moved into the response before the error is
  // looked at. That is harmless for a unary call, because gRPC does not send the response message
  // with a failing status.
  Error err = Core(options_).StartLogin(request->wellknownconfigurl(), request->alternatelogin(), &url);
  response->set_url(std::move(url));
  return Reply("StartLogin", err);
}

grpc::Status Adapter::HandleCreateOpenIDURL(grpc::ServerContext*, const api::OpenIDSetupRequest* request,
                                            api::OpenIDSetupResponse* response) {
  std::string url;
  Error err = Core(options_).CreateOpenIDURL(request->callbackurl(), request->alternatelogin(), &url);
  response->set_url(std::move(url));
  return Reply("CreateOpenIDURL", err);
}

grpc::Status Adapter::HandleProcessOpenIDCode(grpc::ServerContext*, const api::OpenIDCodeRequest* request,
                                              api::OpenIDCodeResponse* response) {
  std::string username, email;
  // Both results are string pointers, username first and email second. A swap here would compile
  // and mix up the two response fields.
  Error err = Core(options_).ProcessOpenIDCode(request->code(), &username, &email);
  response->set_username(std::move(username));
  response->set_email(std::move(email));
  return Reply("ProcessOpenIDCode", err);
}

grpc::Status Adapter::HandleWaitForLoginAttempt(grpc::ServerContext*, const api::WaitForLoginAttemptRequest*,
                                                api::WaitForLoginAttemptResponse* response) {
  // This is a synchronous handler, so it occupies a server thread until the core returns from the
  // wait.
  return Reply("WaitForLoginAttempt", Core(options_).WaitForLoginAttempt(response));
}

grpc::Status Adapter::HandleParseLoginObject(grpc::ServerContext*, const api::LoginObjectParseRequest* request,
                                             api::LoginObjectParseResponse* response) {
  auth::LoginObject object;
  // Parsing needs only the data in the request. The core is not involved, so this call also works
  // when no daemon is configured.
  Error err = auth::ParseLoginObjectData(request->data(), &object);
  response->set_username(std::move(object.Username));
  response->set_token(std::move(object.AuthToken));
  response->set_realm(std::move(object.Realm));
  response->set_wellknownconfigurl(std::move(object.WellKnownLink));
  return Reply("ParseLoginObject", err);
}

grpc::Status Adapter::HandleGetAuthInfo(grpc::ServerContext*, const api::GetAuthInfoRequest*,
                                        api::GetAuthInfoResponse* response) {
  auth::AuthInfo info;
  Error err = Core(options_).GetAuthInfo(&info);
  // Must come before the state is worked out. A core without this operation leaves info untouched,
  // and its empty access token would otherwise be reported as NeverLoggedIn with an OK status.
  if (errors::Is(err, ErrNotImplemented())) return Reply("GetAuthInfo", err);
  // The facade's error only tells an ended session from a live one; the call itself succeeds.
  if (info.AccessToken.empty()) {
    // The empty token is tested first and wins over an error. No token gives NeverLoggedIn with or
    // without an error, a token with an error gives LoggedOut, and a token without one gives
    // LoggedIn.
    response->set_state(api::GetAuthInfoResponse::NeverLoggedIn);
  } else if (err) {
    response->set_state(api::GetAuthInfoResponse::LoggedOut);
  } else {
    response->set_state(api::GetAuthInfoResponse::LoggedIn);
  }
  // The tokens are moved out only now, because the state test above reads AccessToken and a
  // moved-from string may be empty. They are filled in for each state, LoggedOut included.
  response->set_refreshtoken(std::move(info.RefreshToken));
  response->set_accesstoken(std::move(info.AccessToken));
  response->set_expires(datetime::FormatRFC3339(info.ExpireTime));
  return grpc::Status::OK;
}

grpc::Status Adapter::HandleGetAuthToken(grpc::ServerContext*, const api::GetAuthTokenRequest*,
                                         api::GetAuthTokenResponse* response) {
  std::string username, token;
  // The username pointer comes first and the token second. Both have the same type, so the order
  // is not checked by the compiler.
  Error err = Core(options_).GetToken(&username, &token);
  response->set_username(std::move(username));
  response->set_token(std::move(token));
  return Reply("GetAuthToken", err);
}

grpc::Status Adapter::HandleGetAccessToken(grpc::ServerContext*, const api::GetAccessTokenRequest*,
                                           api::GetAccessTokenResponse* response) {
  std::string token;
  Error err = Core(options_).GetAccessToken(&token);
  response->set_token(std::move(token));
  return Reply("GetAccessToken", err);
}

// --- status and pause --------------------------------------------------------------------------

grpc::Status Adapter::HandleStatus(grpc::ServerContext*, const api::StatusRequest* request,
                                   api::StatusResponse* response) {
  // The status calls pass a pointer into the response, so the core fills the reply in place and no
  // copy is made here.
  return Reply("Status", Core(options_).Status(request->backupverbose(), response->mutable_status()));
}

grpc::Status Adapter::HandleUserStatus(grpc::ServerContext*, const api::UserStatusRequest* request,
                                       api::UserStatusResponse* response) {
  return Reply("UserStatus", Core(options_).UserStatus(request->forcerefresh(), response->mutable_status()));
}

grpc::Status Adapter::HandleBackupStatus(grpc::ServerContext*, const api::BackupStatusRequest* request,
                                         api::BackupStatusResponse* response) {
  return Reply("BackupStatus", Core(options_).BackupStatus(request->verbose(), response->mutable_backups()));
}

grpc::Status Adapter::HandleSyncStatus(grpc::ServerContext*, const api::SyncStatusRequest*,
                                       api::SyncStatusResponse* response) {
  return Reply("SyncStatus", Core(options_).SyncStatus(response->mutable_status()));
}

grpc::Status Adapter::HandleDaemonStatus(grpc::ServerContext*, const api::DaemonStatusRequest*,
                                         api::DaemonStatusResponse* response) {
  return Reply("DaemonStatus", Core(options_).DaemonStatus(response->mutable_state()));
}

grpc::Status Adapter::HandlePauseAll(grpc::ServerContext*, const api::PauseAllRequest* request,
                                     api::PauseAllResponse*) {
  // The request counts seconds and the core takes nanoseconds, so 90 becomes 90000000000. The
  // largest whole number of seconds that fits in 64 signed bits is 9223372036; one more makes the
  // check below refuse the request.
  int64_t nanoseconds = 0;
  // A wrapped product would pause for a wrong, possibly negative, span.
  if (__builtin_mul_overflow(request->durationseconds(), int64_t{1000000000}, &nanoseconds)) {
    // The request itself is at fault, so the answer is given here and the core is not called.
    return Answer(errors::New("durationSeconds out of range"));
  }
  return Reply("PauseAll", Core(options_).PauseFor(nanoseconds));
}

grpc::Status Adapter::HandleResumeAll(grpc::ServerContext*, const api::ResumeAllRequest*, api::ResumeAllResponse*) {
  return Reply("ResumeAll", Core(options_).Resume());
}

grpc::Status Adapter::HandlePauseBackup(grpc::ServerContext*, const api::PauseBackupRequest* request,
                                        api::PauseBackupResponse*) {
  // The core takes a parsed path, not text. A path that does not parse ends the call with the
  // parser's own error, before the core is touched.
  auto path = localpath::NewFromPublicString(request->path());
  if (!path) return Answer(path.error());
  return Reply("PauseBackup", Core(options_).PauseBackup(*path));
}

grpc::Status Adapter::HandleResumeBackup(grpc::ServerContext*, const api::ResumeBackupRequest* request,
                                         api::ResumeBackupResponse*) {
  auto path = localpath::NewFromPublicString(request->path());
  if (!path) return Answer(path.error());
  return Reply("ResumeBackup", Core(options_).ResumeBackup(*path));
}

// --- backups -----------------------------------------------------------------------------------

grpc::Status Adapter::HandleAddBackup(grpc::ServerContext*, const api::AddBackupRequest* request,
                                      api::AddBackupResponse* response) {
  auto path = localpath::NewFromPublicString(request->path());
  if (!path) return Answer(path.error());
  // The last argument is true only when the client names exactly the mountable-filesystem warning
  // as ignored. Other values, including an unset field, leave the check in force.
  Error err = Core(options_).AddBackup(*path, request->override(), request->confirmexistingfilesystemid(),
                                       request->ignore_warning() == api::MountableFilesystemWarning);
  if (!err) {
    // States explicitly that the backup was added without a warning, as an OK status is also used
    // for the warning case below.
    response->set_warning(api::NoWarning);
    return grpc::Status::OK;
  }
  // Not added yet: the client asks the user and sends the request again with the warning ignored.
  if (errors::Is(err, backupapp::ErrMountableFilesystem())) {
    // Sent with an OK status on purpose: the warning travels in the response, which gRPC would not
    // deliver alongside an error. A client must therefore read the warning field before it takes
    // the backup as added.
    response->set_warning(api::MountableFilesystemWarning);
    return grpc::Status::OK;
  }
  return Reply("AddBackup", err);
}

grpc::Status Adapter::HandleRemoveBackup(grpc::ServerContext*, const api::RemoveBackupRequest* request,
                                         api::RemoveBackupResponse*) {
  auto path = localpath::NewFromPublicString(request->path());
  if (!path) return Answer(path.error());
  return Reply("RemoveBackup", Core(options_).RemoveBackup(*path));
}

grpc::Status Adapter::HandleScan(grpc::ServerContext*, const api::ScanRequest* request, api::ScanResponse*) {
  // All paths are parsed before anything is scheduled, so one bad path means that no path from the
  // request is scanned. An empty list is passed on as an empty vector, and its meaning is left to
  // the core.
  auto paths = ConvertAll(request->paths());
  if (!paths) return Answer(paths.error());
  Error err = Core(options_).Scan(*paths);
  // The error is logged as well as returned, so the daemon's own log keeps a trace of it.
  if (err) log::Printf("Error scheduling scan: {}", err.Message());
  return Reply("Scan", err);
}

grpc::Status Adapter::HandleRepair(grpc::ServerContext*, const api::RepairRequest* request, api::RepairResponse*) {
  // As with a scan, a single path that fails to parse stops the whole request before the core sees
  // the rest.
  auto paths = ConvertAll(request->paths());
  if (!paths) return Answer(paths.error());
  Error err = Core(options_).Repair(*paths);
  if (err) log::Printf("Error scheduling repair {}", err.Message());
  return Reply("Repair", err);
}

grpc::Status Adapter::HandleRelocateBackup(grpc::ServerContext*, const api::RelocateBackupRequest* request,
                                           api::RelocateBackupResponse*) {
  // Both paths go to the core as raw text. Unlike the other path-based backup calls, nothing is
  // parsed here, so an error about a path can come only from the core.
  return Reply("RelocateBackup", Core(options_).RelocateBackup(request->from(), request->to()));
}

grpc::Status Adapter::HandleBackupHistory(grpc::ServerContext*, const api::BackupHistoryRequest* request,
                                          api::BackupHistoryResponse* response) {
  return Reply("BackupHistory", Core(options_).BackupHistory(*request, response));
}

grpc::Status Adapter::HandleListRoots(grpc::ServerContext*, const api::ListRootsRequest*,
                                      api::ListRootsResponse* response) {
  std::vector<std::string> roots;
  Error err = Core(options_).ListRoots(&roots);
  // Moves each string into the repeated field in the order the core gave, without sorting or
  // removing duplicates. The roots vector holds only moved-from strings afterwards.
  for (std::string& root : roots) response->add_roots(std::move(root));
  return Reply("ListRoots", err);
}

grpc::Status Adapter::HandleStreamBackupErrors(grpc::ServerContext*, const api::BackupErrorsRequest* request,
                                               grpc::ServerWriter<api::BackupErrorsResponse>* writer) {
  auto path = localpath::NewFromPublicString(request->path());
  if (!path) return Answer(path.error());
  // The core pushes messages through this callback, and the handler stays open until the core
  // returns. The lambda holds raw pointers to the adapter and the writer, and the writer is valid
  // only during this call, so the core must not keep the callback for later use.
  Error err = Core(options_).StreamBackupErrors(*path, [this, writer](const api::BackupErrorsResponse& m) -> Error {
    // A failed send becomes an error for the core, which is its signal that the client can no
    // longer be reached. Send takes the full gRPC method path, while Reply takes the short name.
    return Send("/api.Qorsa/StreamBackupErrors", writer, m) ? Error{} : ErrSendFailed();
  });
  return Reply("StreamBackupErrors", err);
}

grpc::Status Adapter::HandleAddIgnorePattern(grpc::ServerContext*, const api::AddIgnorePatternRequest* request,
                                             api::AddIgnorePatternResponse*) {
  // The backup and the all-backups flag are passed on side by side. Which of them applies is
  // decided by the core and not here.
  return Reply("AddIgnorePattern", Core(options_).AddIgnorePattern(request->pattern().data(), request->backup(),
                                                                   request->allbackups()));
}

grpc::Status Adapter::HandleRemoveIgnorePattern(grpc::ServerContext*, const api::RemoveIgnorePatternRequest* request,
                                                api::RemoveIgnorePatternResponse*) {
  return Reply("RemoveIgnorePattern", Core(options_).RemoveIgnorePattern(request->pattern().data(),
                                                                         request->backup(), request->allbackups()));
}

grpc::Status Adapter::HandleListIgnorePattern(grpc::ServerContext*, const api::ListIgnorePatternRequest* request,
                                              api::ListIgnorePatternResponse* response) {
  return Reply("ListIgnorePattern",
               Core(options_).ListIgnorePattern(request->backup(), request->allbackups(), response));
}

// --- devices and web hooks ---------------------------------------------------------------------

grpc::Status Adapter::HandleGetRemoteDeviceNames(grpc::ServerContext*, const api::GetRemoteDeviceNamesRequest* request,
                                                 api::GetRemoteDeviceNamesResponse* response) {
  std::vector<std::string> names;
  // Names are collected in a plain vector, so the core need not know the response type. They are
  // then moved over in the same order.
  Error err = Core(options_).GetRemoteDeviceNames(request->matchinglocaldeviceid(), &names);
  for (std::string& name : names) response->add_devicenames(std::move(name));
  return Reply("GetRemoteDeviceNames", err);
}

grpc::Status Adapter::HandleCreateDevice(grpc::ServerContext* context, const api::CreateDeviceRequest* request,
                                         api::CreateDeviceResponse* response) {
  // The server context goes along with the messages, so the core can use details of the running
  // call. It belongs to gRPC and is valid only until this handler returns.
  return Reply("CreateDevice", Core(options_).CreateDevice(context, *request, response));
}

grpc::Status Adapter::HandleLinkDevice(grpc::ServerContext* context, const api::LinkDeviceRequest* request,
                                       api::LinkDeviceResponse* response) {
  return Reply("LinkDevice", Core(options_).LinkDevice(context, *request, response));
}

grpc::Status Adapter::HandleResetLocalDevice(grpc::ServerContext*, const api::ResetLocalDeviceRequest*,
                                             api::ResetLocalDeviceResponse*) {
  return Reply("ResetLocalDevice", Core(options_).ResetLocalDevice());
}

grpc::Status Adapter::HandleRestoreLocalDevice(grpc::ServerContext*, const api::RestoreLocalDeviceRequest*,
                                               api::RestoreLocalDeviceResponse*) {
  return Reply("RestoreLocalDevice", Core(options_).RestoreLocalDevice());
}

grpc::Status Adapter::HandleWebhookAdd(grpc::ServerContext*, const api::WebhookAddRequest* request,
                                       api::WebhookAddResponse*) {
  return Reply("WebhookAdd", Core(options_).AddHook(request->url(), request->method()));
}

grpc::Status Adapter::HandleWebhookRemove(grpc::ServerContext*, const api::WebhookRemoveRequest* request,
                                          api::WebhookRemoveResponse*) {
  return Reply("WebhookRemove", Core(options_).RemoveHook(request->url()));
}

grpc::Status Adapter::HandleWebhookList(grpc::ServerContext*, const api::WebhookListRequest*,
                                        api::WebhookListResponse* response) {
  std::vector<std::string> urls;
  // Returns early on an error, so a failed lookup is never shown as an empty list.
  if (Error err = Core(options_).ListHooks(&urls)) return Reply("WebhookList", err);
  if (urls.empty()) {
    response->set_result("No webhooks :(");
    return grpc::Status::OK;
  }
  // Builds one text for display. Two hooks A and B give "Listing 2 webhooks:", then A and B on
  // lines of their own. The word stays plural for a single hook.
  std::string text = fmt::format("Listing {} webhooks:\n", urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    // The header already ends in a newline, so a separator is added only from the second entry on.
    // The text therefore has no blank line after the header and no newline at the end.
    if (i > 0) text += '\n';
    text += urls[i];
  }
  response->set_result(std::move(text));
  return grpc::Status::OK;
}

// --- logs, feedback, settings import, cloud tests ---------------------------------------------

grpc::Status Adapter::HandleUploadLogs(grpc::ServerContext*, const api::UploadLogsRequest*, api::UploadLogsResponse*) {
  return Reply("UploadLogs", Core(options_).UploadLogs());
}

grpc::Status Adapter::HandleExportLogs(grpc::ServerContext*, const api::ExportLogsRequest* request,
                                       api::ExportLogsResponse*) {
  // An export needs a target, so an empty path is refused here and the core never starts the work.
  if (request->localzippath().empty()) return Answer(errors::New("LocalZipPath is required"));
  return Reply("ExportLogs", Core(options_).ExportLogsZip(request->localzippath()));
}

grpc::Status Adapter::HandleSendFeedback(grpc::ServerContext*, const api::SendFeedbackRequest* request,
                                         api::SendFeedbackResponse*) {
  return Reply("SendFeedback", Core(options_).SendFeedback(request->text(), request->locale(), request->screenshot(),
                                                           request->emotion()));
}

grpc::Status Adapter::HandleStartAutoInstallerImport(grpc::ServerContext*,
                                                     const api::StartAutoInstallerImportRequest* request,
                                                     api::StartAutoInstallerImportResponse*) {
  return Reply("StartAutoInstallerImport",
               Core(options_).StartAutoInstallerImport(request->code(), request->keycloakdev()));
}

grpc::Status Adapter::HandleStartSettingsImport(grpc::ServerContext*, const api::StartSettingsImportRequest* request,
                                                grpc::ServerWriter<api::StartSettingsImportResponse>* writer) {
  constexpr std::string_view kMethod = "/api.Qorsa/StartSettingsImport";
  // The client learns at once that the import is under way; without it nothing starts.
  api::StartSettingsImportResponse first;
  first.set_progress(1);
  // If even this first message cannot be sent, the handler returns before the core is called, so
  // no import begins for a client that is already gone.
  if (!Send(kMethod, writer, first)) return Answer(ErrSendFailed());

  Error err = Core(options_).StartSettingsImport(
      *request, [this, writer, kMethod](double progress, const settings::UserSettings& user,
                                        const std::vector<std::string>& folders) {
        // A fresh message is built for each report. Folder paths are appended, so a reused message
        // would repeat the folders of earlier reports.
        api::StartSettingsImportResponse message;
        message.set_progress(progress);
        *message.mutable_settings() = user;
        // The count is taken from the same list as the paths below, so the two agree: three
        // folders give a count of 3 and three path entries.
        message.set_backupcount(static_cast<int64_t>(folders.size()));
        for (const std::string& folder : folders) message.add_backuppaths(folder);
        // A client that stops listening does not stop the import.
        if (!Send(kMethod, writer, message)) {
          // This callback returns nothing, unlike those of the other streams, so the core cannot
          // learn of the failed send. The log line is the only trace.
          log::Printf("Error returning progress for settings import {}", ErrSendFailed().Message());
        }
      });
  return Reply("StartSettingsImport", err);
}

grpc::Status Adapter::HandleFinishSettingsImport(grpc::ServerContext*, const api::FinishSettingsImportRequest*,
                                                 api::FinishSettingsImportResponse*) {
  // No error is taken from the core here, so the client receives OK once the call returns.
  Core(options_).FinishSettingsImport();
  return grpc::Status::OK;
}

grpc::Status Adapter::HandleTestProxy(grpc::ServerContext*, const api::TestProxyRequest* request,
                                      api::TestProxyResponse*) {
  return Reply("TestProxy", Core(options_).TestProxy(request->proxy()));
}

grpc::Status Adapter::HandleCheckFeature(grpc::ServerContext*, const api::CheckFeatureRequest* request,
                                         api::CheckFeatureResponse* response) {
  // Starts as false so that the response has a defined value even if the core fails without
  // writing a result.
  bool enabled = false;
  Error err = Core(options_).CheckFeatureToggle(request->feature(), &enabled);
  response->set_enabled(enabled);
  return Reply("CheckFeature", err);
}

grpc::Status Adapter::HandleSystemStatusUpdate(grpc::ServerContext*, const api::SystemStatusUpdateRequest* request,
                                               api::SystemStatusUpdateResponse*) {
  std::string action = api::SystemStatusUpdateRequest::SystemAction_Name(request->action());
  // Protobuf gives an empty name for a number its enum does not list, as a newer client might
  // send. The number is logged instead, so an unlisted 99 appears as "99" and not as a blank.
  if (action.empty()) action = std::to_string(static_cast<int>(request->action()));
  log::Printf("SystemStatusUpdate {}", action);
  // Only waking up leads to work in the core. The other actions are just logged, and the client
  // gets OK in each case.
  if (request->action() == api::SystemStatusUpdateRequest::DidWake) Core(options_).ConfirmLocalDeviceMatchesRemote();
  return grpc::Status::OK;
}

// --- state streams -----------------------------------------------------------------------------

grpc::Status Adapter::HandleStreamAppState(grpc::ServerContext*, const api::StreamAppStateRequest*,
                                           grpc::ServerWriter<api::StreamAppStateResponse>* writer) {
  // The stream lasts as long as this call into the core. Returning from it ends the stream, and
  // its error becomes the final status. The callback borrows the writer, so it must not be used
  // after that.
  Error err = Core(options_).StreamAppState([this, writer](const api::StreamAppStateResponse& m) -> Error {
    return Send("/api.Qorsa/StreamAppState", writer, m) ? Error{} : ErrSendFailed();
  });
  return Reply("StreamAppState", err);
}

grpc::Status Adapter::HandleStreamBackupState(grpc::ServerContext*, const api::StreamBackupStateRequest*,
                                              grpc::ServerWriter<api::StreamBackupStateResponse>* writer) {
  // Works like the app-state stream with its own message type. The full method path given to Send
  // has to be changed by hand if the call is renamed.
  Error err = Core(options_).StreamBackupState([this, writer](const api::StreamBackupStateResponse& m) -> Error {
    return Send("/api.Qorsa/StreamBackupState", writer, m) ? Error{} : ErrSendFailed();
  });
  return Reply("StreamBackupState", err);
}

grpc::Status Adapter::HandleStreamSyncState(grpc::ServerContext*, const api::StreamSyncStateRequest*,
                                            grpc::ServerWriter<api::StreamSyncStateResponse>* writer) {
  Error err = Core(options_).StreamSyncState([this, writer](const api::StreamSyncStateResponse& m) -> Error {
    return Send("/api.Qorsa/StreamSyncState", writer, m) ? Error{} : ErrSendFailed();
  });
  return Reply("StreamSyncState", err);
}

grpc::Status Adapter::HandleGetUserNotifications(grpc::ServerContext* context, const api::GetUserNotificationsRequest*,
                                                 grpc::ServerWriter<api::GetUserNotificationsResponse>* writer) {
  // The core gets two callbacks: one delivers a notification, the other answers whether the caller
  // has gone. A core that has nothing to send must ask the second from time to time, or it would
  // not find out.
  Error err = Core(options_).GetUserNotifications(
      [this, writer](const api::Notification& notification) -> Error {
        // The core deals in bare notifications, so each one is copied into the response message
        // that the stream expects.
        api::GetUserNotificationsResponse m;
        *m.mutable_notification() = notification;
        return Send("/api.Qorsa/GetUserNotifications", writer, m) ? Error{} : ErrSendFailed();
      },
      // The command-line edition never sends, so a caller that left is noticed here.
      [context] { return context->IsCancelled(); });
  return Reply("GetUserNotifications", err);
}

// --- photo library -----------------------------------------------------------------------------

grpc::Status Adapter::HandleGetYears(grpc::ServerContext* context, const photos::ListYearSegmentsRequest* request,
                                     photos::ListYearSegmentsResponse* response) {
  // The member pointer selects the operation and ties the request and response types together, so
  // a mismatched message would not compile.
  return ForwardPhoto(Core(options_), "GetYears", &PhotosService::GetYears, context, request, response);
}

grpc::Status Adapter::HandleGetMonthsForYear(grpc::ServerContext* context,
                                             const photos::ListMonthSegmentsRequest* request,
                                             photos::ListMonthSegmentsResponse* response) {
  // The method text is independent of the member pointer and serves only for the status message.
  // Nothing checks that the two match, so they must be changed together.
  return ForwardPhoto(Core(options_), "GetMonthsForYear", &PhotosService::GetMonthsForYear, context, request,
                      response);
}

grpc::Status Adapter::HandleListCollections(grpc::ServerContext* context, const photos::ListCollectionsRequest* request,
                                            photos::ListCollectionsResponse* response) {
  return ForwardPhoto(Core(options_), "ListCollections", &PhotosService::ListCollections, context, request, response);
}

grpc::Status Adapter::HandleListCollectionPhotos(grpc::ServerContext* context,
                                                 const photos::ListCollectionPhotosRequest* request,
                                                 photos::ListCollectionPhotosResponse* response) {
  return ForwardPhoto(Core(options_), "ListCollectionPhotos", &PhotosService::ListCollectionPhotos, context, request,
                      response);
}

grpc::Status Adapter::HandleGetThumb(grpc::ServerContext* context, const photos::GetThumbRequest* request,
                                     photos::GetThumbResponse* response) {
  return ForwardPhoto(Core(options_), "GetThumb", &PhotosService::GetThumb, context, request, response);
}

grpc::Status Adapter::HandleGetPhoto(grpc::ServerContext* context, const photos::GetPhotoRequest* request,
                                     photos::GetPhotoResponse* response) {
  // The status comes from the photo service when there is one. Without it, the client gets
  // UNIMPLEMENTED and the response stays untouched.
  return ForwardPhoto(Core(options_), "GetPhoto", &PhotosService::GetPhoto, context, request, response);
}

}  // namespace qorsa::apiserver
