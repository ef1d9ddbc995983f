// The wrapper's calls of settings, backups, ignore rules, web hooks, the backup items and shell
// completion. They
// reach the daemon through a stub of their own over the handle's channel, so this file alone
// pays for the generated service header beside qorsad.cpp.
#include <algorithm>

#include <grpcpp/grpcpp.h>

#include "pkg/rpc/qorsad/unary.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/path/files/cmdline.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/qorsad/qorsad.h"

namespace qorsa::qorsadclient {

namespace {

// Time limit handed to Call by the ignore-rule methods; DeletePath, MovePath and CopyPath use the
// longer one below.
constexpr std::chrono::seconds kIgnoreDeadline{2};
constexpr std::chrono::seconds kBackupItemDeadline{10};

using internal::Mapped;
using internal::Raw;
using internal::Call;


// Turns "/" into an empty string, so a caller has to deal with the root itself.
std::string TrimTrailingSlashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

// Brings a path typed by a user into the form sent to the daemon. Slashes alone are settled first,
// because trimming them would leave an empty path. If FromCommandLine fails, the trimmed text is
// used as it stands, so no error comes back from here.
std::string toQorsadLocalpath(const std::string& path) {
  if (!path.empty() && path.find_first_not_of('/') == std::string::npos) return "/";
  std::string trimmed = TrimTrailingSlashes(path);
  auto abs = files::FromCommandLine(trimmed);
  std::string out = abs ? abs->String() : trimmed;
  out = TrimTrailingSlashes(out);
  // The second trim empties a result that was the root, so it is put back.
  if (out.empty()) out = "/";
  // Compared with trimmed, not with path, so that dropping a trailing slash alone is not reported.
  // The message still quotes the path as typed.
  if (out != trimmed) log::Printf("Interpreting [{}] as [{}]", path, out);
  return out;
}

// Follows the pattern shared by the methods here: prepare a request, let Call run the stub method
// for this handle, and return its error. The response has to be supplied even where nothing in it
// is read. Settings travel as one whole message, not as a list of changes.
Error Cli::SetUserConfig(const settings::Settings& settings) {
  api::SetConfigRequest req;
  *req.mutable_config() = settings;
  api::SetConfigResponse resp;
  return Call(*this, &api::Qorsa::Stub::SetConfig, req, &resp);
}

// Has three kinds of outcome. A failure gives its error with NoWarning, a call that went through
// without objection gives an empty error with NoWarning, and a warning from the daemon gives both
// an error text and its code. The caller therefore tells a warning from a failure by the second
// value, not by the error.
Cli::AddBackupResult Cli::AddBackup(const AddRequest& request) {
  // Slashes only are the root as well: dropping them would leave the current folder.
  if (request.Path.empty() || request.Path.find_first_not_of('/') == std::string::npos) {
    return {errors::New("You cannot add '/' to backup"), api::NoWarning};
  }
  api::AddBackupRequest req;
  req.set_path(toQorsadLocalpath(request.Path));
  req.set_override(request.OverrideName);
  req.set_confirmexistingfilesystemid(request.ConfirmExistingFilesystemID);
  req.set_ignore_warning(request.IgnoreWarning);
  api::AddBackupResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::AddBackup, req, &resp)) return {err, api::NoWarning};
  if (resp.warning() == api::NoWarning) return {Error(), api::NoWarning};
  // The lookup gives null for a number that this build's enum does not list, as a newer daemon
  // might send. The number itself then stands in, for example "Warning: 42".
  const auto* value = api::AddBackupWarning_descriptor()->FindValueByNumber(resp.warning());
  std::string name = value != nullptr ? value->name() : std::to_string(resp.warning());
  return {errors::Errorf("Warning: {}", name), resp.warning()};
}

// The path goes out exactly as given, unlike in AddBackup, so trimming or resolving it is up to
// the caller.
Error Cli::RemoveBackup(const std::string& path) {
  api::RemoveBackupRequest req;
  req.set_path(path);
  api::RemoveBackupResponse resp;
  return Call(*this, &api::Qorsa::Stub::RemoveBackup, req, &resp);
}

Result<std::vector<status::Backup>> Cli::GetBackupStatus(bool verbose) {
  api::BackupStatusRequest req;
  req.set_verbose(verbose);
  api::BackupStatusResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::BackupStatus, req, &resp)) return errors::Fail(err);
  std::vector<status::Backup> out;
  // Without the enabled part the result is an empty list, not an error.
  if (resp.backups().has_enabled()) {
    const auto& list = resp.backups().enabled().backups();
    out.assign(list.begin(), list.end());
    // Gives callers a fixed order whatever order the daemon answers in. The comparison is by
    // bytes: "/B" comes before "/a".
    std::sort(out.begin(), out.end(), [](const status::Backup& a, const status::Backup& b) { return a.path() < b.path(); });
  }
  return out;
}

Error Cli::Scan(const std::vector<std::string>& paths) {
  api::ScanRequest req;
  for (const auto& p : paths) req.add_paths(p);
  api::ScanResponse resp;
  return Call(*this, &api::Qorsa::Stub::Scan, req, &resp);
}

Error Cli::Repair(const std::vector<std::string>& paths) {
  api::RepairRequest req;
  for (const auto& p : paths) req.add_paths(p);
  api::RepairResponse resp;
  return Call(*this, &api::Qorsa::Stub::Repair, req, &resp);
}

Error Cli::PauseAll(const std::string& duration) {
  api::PauseAllRequest req;
  // An empty duration leaves the field unset. A text that does not parse ends here, before the
  // daemon is called.
  if (!duration.empty()) {
    auto d = datetime::ParseDuration(duration);
    if (!d) return d.error();
    // The cast cuts off fractions of a second: 90.9 s is sent as 90.
    req.set_durationseconds(std::chrono::duration_cast<std::chrono::seconds>(*d).count());
  }
  api::PauseAllResponse resp;
  return Call(*this, &api::Qorsa::Stub::PauseAll, req, &resp);
}

Error Cli::ResumeAll() {
  api::ResumeAllRequest req;
  api::ResumeAllResponse resp;
  return Call(*this, &api::Qorsa::Stub::ResumeAll, req, &resp);
}

Error Cli::PauseBackup(const std::string& path) {
  api::PauseBackupRequest req;
  req.set_path(path);
  api::PauseBackupResponse resp;
  return Call(*this, &api::Qorsa::Stub::PauseBackup, req, &resp);
}

Error Cli::ResumeBackup(const std::string& path) {
  api::ResumeBackupRequest req;
  req.set_path(path);
  api::ResumeBackupResponse resp;
  return Call(*this, &api::Qorsa::Stub::ResumeBackup, req, &resp);
}

Error Cli::AddIgnorePattern(const api::AddIgnorePatternRequest& request) {
  api::AddIgnorePatternResponse resp;
  return Call(*this, &api::Qorsa::Stub::AddIgnorePattern, request, &resp, false, kIgnoreDeadline);
}

Error Cli::RemoveIgnorePattern(const api::RemoveIgnorePatternRequest& request) {
  api::RemoveIgnorePatternResponse resp;
  return Call(*this, &api::Qorsa::Stub::RemoveIgnorePattern, request, &resp, false, kIgnoreDeadline);
}

Result<std::vector<::ignores::Root>> Cli::ListIgnorePatterns(const api::ListIgnorePatternRequest& request) {
  api::ListIgnorePatternResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListIgnorePattern, request, &resp, false, kIgnoreDeadline)) {
    return errors::Fail(err);
  }
  // The roots are copied into a vector because resp ends with this method.
  return std::vector<::ignores::Root>(resp.backups().begin(), resp.backups().end());
}

Error Cli::WebhookAdd(const std::string& url) {
  api::WebhookAddRequest req;
  req.set_url(url);
  // Fixed here; callers cannot choose another method.
  req.set_method("POST");
  api::WebhookAddResponse resp;
  return Call(*this, &api::Qorsa::Stub::WebhookAdd, req, &resp);
}

Error Cli::WebhookRemove(const std::string& url) {
  api::WebhookRemoveRequest req;
  req.set_url(url);
  api::WebhookRemoveResponse resp;
  return Call(*this, &api::Qorsa::Stub::WebhookRemove, req, &resp);
}

Result<std::string> Cli::WebhookList() {
  api::WebhookListRequest req;
  api::WebhookListResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::WebhookList, req, &resp)) return errors::Fail(err);
  return resp.result();
}

Result<api::BackupHistoryResponse> Cli::BackupHistory(const std::string& backup) {
  api::BackupHistoryRequest req;
  req.set_backup(backup);
  api::BackupHistoryResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::BackupHistory, req, &resp, true)) return errors::Fail(err);
  return resp;
}

Result<status::Status> Cli::RawStatus() {
  api::StatusRequest req;
  api::StatusResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::Status, req, &resp, true)) return errors::Fail(err);
  // If the daemon left the status out, protobuf returns a default message here, so the caller sees
  // empty fields and no error.
  return resp.status();
}

Result<api::ListRemoteResponse> Cli::RawListRemote(const std::string& path) {
  api::ListRemoteRequest req;
  req.set_path(path);
  api::ListRemoteResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::ListRemote, req, &resp, true)) return errors::Fail(err);
  return resp;
}

// The remote path is sent untouched; toQorsadLocalpath would treat it as a path on this machine.
Error Cli::DeletePath(const std::string& remotePath) {
  api::DeletePathRequest req;
  req.set_remotepath(remotePath);
  api::DeletePathResponse resp;
  return Call(*this, &api::Qorsa::Stub::DeletePath, req, &resp, true, kBackupItemDeadline);
}

Error Cli::MovePath(const std::string& remotePath, const std::string& targetPath) {
  api::MovePathRequest req;
  req.set_remotepath(remotePath);
  req.set_targetpath(targetPath);
  api::MovePathResponse resp;
  return Call(*this, &api::Qorsa::Stub::MovePath, req, &resp, true, kBackupItemDeadline);
}

Error Cli::CopyPath(const std::string& remotePath, const std::string& targetPath) {
  api::CopyPathRequest req;
  req.set_remotepath(remotePath);
  req.set_targetpath(targetPath);
  api::CopyPathResponse resp;
  return Call(*this, &api::Qorsa::Stub::CopyPath, req, &resp, true, kBackupItemDeadline);
}

namespace {

// Cuts the typed text back to the folder whose entries are wanted, keeping the final slash:
// "/backup/photos/su" gives "/backup/photos/". With no slash, or just one at the very start as in
// "/ba", the query is empty.
std::string CompletionQuery(const std::string& text) {
  size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  return text.substr(0, slash + 1);
}

// Copies a repeated field out of a response that is about to go out of scope.
template <class List>
std::vector<std::string> Strings(const List& l) {
  return std::vector<std::string>(l.begin(), l.end());
}

}  // namespace

Result<std::vector<std::string>> Cli::CompleteBackup() {
  api::BackupCompletionRequest req;
  api::BackupCompletionResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::BackupCompletion, req, &resp)) return errors::Fail(err);
  return Strings(resp.backups());
}

Result<std::vector<std::string>> Cli::CompleteDownloads() {
  api::DownloadIDCompletionRequest req;
  api::DownloadIDCompletionResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::DownloadIDCompletion, req, &resp)) return errors::Fail(err);
  return Strings(resp.downloadids());
}

Result<std::vector<std::string>> Cli::CompleteUploads() {
  api::UploadIDCompletionRequest req;
  api::UploadIDCompletionResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::UploadIDCompletion, req, &resp)) return errors::Fail(err);
  return Strings(resp.uploadids());
}

Result<std::vector<std::string>> Cli::CompletePath(const std::string& text, bool listTrash) {
  api::RemotePathCompletionRequest req;
  // The unfinished last name is not sent, so the answer is not narrowed to it here: for
  // "/backup/photos/su" the caller gets whatever the daemon returns for "/backup/photos/".
  req.set_query(CompletionQuery(text));
  req.set_listtrash(listTrash);
  api::RemotePathCompletionResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::RemotePathCompletion, req, &resp)) return errors::Fail(err);
  return Strings(resp.paths());
}

Result<std::vector<std::string>> Cli::CompleteTrashPath(const std::string& text) {
  api::TrashPathCompletionRequest req;
  req.set_query(CompletionQuery(text));
  api::TrashPathCompletionResponse resp;
  if (Error err = Call(*this, &api::Qorsa::Stub::TrashPathCompletion, req, &resp)) return errors::Fail(err);
  return Strings(resp.paths());
}

}  // namespace qorsa::qorsadclient
