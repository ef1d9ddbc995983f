// The answers of a daemon core that does not serve an operation yet.
#include "exe/qorsad/daemon/apiserver/apiserver.h"

namespace qorsa::apiserver {

// These base-class answers let a daemon core be built up one operation at a time: a subclass
// overrides what it supports, and the rest return the shared "not implemented" error. They ignore
// their arguments, leave out parameters untouched and run no callback. The handlers pass that
// error to Reply, which recognises it and answers UNIMPLEMENTED with the method's name. Returning
// success or a different error here would break that link and make a missing operation look like a
// finished or failed one.
Error Daemon::Hello(api::HelloResponse*) { return ErrNotImplemented(); }
Error Daemon::GetConfig(settings::Settings*) { return ErrNotImplemented(); }
Error Daemon::SetConfig(const settings::Settings&) { return ErrNotImplemented(); }

Error Daemon::Login(const std::string&, const std::string&, const std::string&, const std::string&, bool) {
  return ErrNotImplemented();
}
Error Daemon::Logout(bool) { return ErrNotImplemented(); }
Error Daemon::StartLogin(const std::string&, bool, std::string*) { return ErrNotImplemented(); }
Error Daemon::CreateOpenIDURL(const std::string&, bool, std::string*) { return ErrNotImplemented(); }
Error Daemon::ProcessOpenIDCode(const std::string&, std::string*, std::string*) { return ErrNotImplemented(); }
Error Daemon::WaitForLoginAttempt(api::WaitForLoginAttemptResponse*) { return ErrNotImplemented(); }
// The caller's info stays empty here, which would otherwise read as a user who never logged in.
// HandleGetAuthInfo therefore tests for this error before it looks at the token.
Error Daemon::GetAuthInfo(auth::AuthInfo*) { return ErrNotImplemented(); }
Error Daemon::GetToken(std::string*, std::string*) { return ErrNotImplemented(); }
Error Daemon::GetAccessToken(std::string*) { return ErrNotImplemented(); }

Error Daemon::Status(bool, status::Status*) { return ErrNotImplemented(); }
Error Daemon::UserStatus(bool, status::User*) { return ErrNotImplemented(); }
Error Daemon::BackupStatus(bool, status::BackupStatus*) { return ErrNotImplemented(); }
Error Daemon::SyncStatus(status::Sync*) { return ErrNotImplemented(); }
Error Daemon::DaemonStatus(status::State*) { return ErrNotImplemented(); }

// The argument is in nanoseconds, as HandlePauseAll has already converted it: a request for 60
// seconds arrives as 60000000000.
Error Daemon::PauseFor(int64_t) { return ErrNotImplemented(); }
Error Daemon::Resume() { return ErrNotImplemented(); }
Error Daemon::PauseBackup(const localpath::LPath&) { return ErrNotImplemented(); }
Error Daemon::ResumeBackup(const localpath::LPath&) { return ErrNotImplemented(); }

// The two flags are, in order, the confirmation of an existing filesystem id and whether the
// mountable-filesystem warning is ignored. An override must keep that order, since both are plain
// bools.
Error Daemon::AddBackup(const localpath::LPath&, const std::string&, bool, bool) { return ErrNotImplemented(); }
Error Daemon::RemoveBackup(const localpath::LPath&) { return ErrNotImplemented(); }
// The handler parses the paths first, so a request with a bad path gets the parser's error and
// never reaches this answer.
Error Daemon::Scan(const std::vector<localpath::LPath>&) { return ErrNotImplemented(); }
Error Daemon::Repair(const std::vector<localpath::LPath>&) { return ErrNotImplemented(); }
Error Daemon::RelocateBackup(const std::string&, const std::string&) { return ErrNotImplemented(); }
Error Daemon::BackupHistory(const api::BackupHistoryRequest&, api::BackupHistoryResponse*) {
  return ErrNotImplemented();
}
Error Daemon::ListRoots(std::vector<std::string>*) { return ErrNotImplemented(); }
// The callback is not run, so the client sees a stream with no messages that ends in
// UNIMPLEMENTED.
Error Daemon::StreamBackupErrors(const localpath::LPath&,
                                 const std::function<Error(const api::BackupErrorsResponse&)>&) {
  return ErrNotImplemented();
}
Error Daemon::AddIgnorePattern(const std::string&, const std::string&, bool) { return ErrNotImplemented(); }
Error Daemon::RemoveIgnorePattern(const std::string&, const std::string&, bool) { return ErrNotImplemented(); }
Error Daemon::ListIgnorePattern(const std::string&, bool, api::ListIgnorePatternResponse*) {
  return ErrNotImplemented();
}

Error Daemon::GetRemoteDeviceNames(bool, std::vector<std::string>*) { return ErrNotImplemented(); }
Error Daemon::CreateDevice(grpc::ServerContext*, const api::CreateDeviceRequest&, api::CreateDeviceResponse*) {
  return ErrNotImplemented();
}
Error Daemon::LinkDevice(grpc::ServerContext*, const api::LinkDeviceRequest&, api::LinkDeviceResponse*) {
  return ErrNotImplemented();
}
Error Daemon::ResetLocalDevice() { return ErrNotImplemented(); }
Error Daemon::RestoreLocalDevice() { return ErrNotImplemented(); }

Error Daemon::AddHook(const std::string&, const std::string&) { return ErrNotImplemented(); }
Error Daemon::RemoveHook(const std::string&) { return ErrNotImplemented(); }
// Reports an error and not an empty list, which the handler would show as "No webhooks :(".
Error Daemon::ListHooks(std::vector<std::string>*) { return ErrNotImplemented(); }

Error Daemon::UploadLogs() { return ErrNotImplemented(); }
Error Daemon::ExportLogsZip(const std::string&) { return ErrNotImplemented(); }
Error Daemon::SendFeedback(const std::string&, const std::string&, const std::string&, int64_t) {
  return ErrNotImplemented();
}
Error Daemon::StartAutoInstallerImport(const std::string&, bool) { return ErrNotImplemented(); }
// By the time this error is returned, the handler has already sent its first progress message. A
// client thus sees progress 1 and then UNIMPLEMENTED.
Error Daemon::StartSettingsImport(
    const api::StartSettingsImportRequest&,
    const std::function<void(double, const settings::UserSettings&, const std::vector<std::string>&)>&) {
  return ErrNotImplemented();
}
Error Daemon::TestProxy(const settings::ProxySettings&) { return ErrNotImplemented(); }
// The result is not written, so the handler's initial false stands.
Error Daemon::CheckFeatureToggle(const std::string&, bool*) { return ErrNotImplemented(); }

Error Daemon::StreamAppState(const std::function<Error(const api::StreamAppStateResponse&)>&) {
  return ErrNotImplemented();
}
Error Daemon::StreamBackupState(const std::function<Error(const api::StreamBackupStateResponse&)>&) {
  return ErrNotImplemented();
}
Error Daemon::StreamSyncState(const std::function<Error(const api::StreamSyncStateResponse&)>&) {
  return ErrNotImplemented();
}
// Returns at once without asking whether the caller has left, so the stream ends straight away.
Error Daemon::GetUserNotifications(const std::function<Error(const api::Notification&)>&,
                                   const std::function<bool()>&) {
  return ErrNotImplemented();
}
// Gives an error and not a null service. ForwardPhoto turns either into UNIMPLEMENTED, so an
// override may use both forms.
Result<PhotosService*> Daemon::GetPhotosServer() { return errors::Fail(ErrNotImplemented()); }

}  // namespace qorsa::apiserver
