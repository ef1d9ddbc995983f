// The backed-up folders as the request loop changes them.
#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/modules.h"
#include "exe/qorsad/daemon/session/session.h"
#include "exe/qorsad/daemon/pause.h"
#include "exe/qorsad/daemon/status.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

namespace {

// All or nothing: the first text that does not convert fails the whole list, and the paths before
// it are dropped. An empty list gives an empty vector, not an error.
Result<std::vector<localpath::LPath>> PathsOf(const google::protobuf::RepeatedPtrField<std::string>& texts) {
  std::vector<localpath::LPath> paths;
  paths.reserve(static_cast<size_t>(texts.size()));
  for (const std::string& text : texts) {
    auto path = localpath::NewFromPublicString(text);
    if (!path) return errors::Fail(path.error());
    paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace

// The backup manager's own calls; the ignore-pattern calls are a use of the API first, as the
// other backup calls are.
class Daemon::BackupManagerFace final : public localapi::BackupManagerApi {
 public:
  // Keeps a reference to the daemon, so the face must not outlive it.
  explicit BackupManagerFace(Daemon& d) : d_(d) {}
  Result<api::RelocateBackupResponse> RelocateBackup(const api::RelocateBackupRequest& r) override {
    return d_.s_.Backup->RelocateBackup(r);
  }
  Result<api::BackupHistoryResponse> BackupHistory(const api::BackupHistoryRequest& r) override {
    return d_.s_.Backup->BackupHistory(r);
  }
  // The sync root first, when sync has one, then the backed-up folders.
  Result<api::ListRootsResponse> ListRoots(const api::ListRootsRequest& r) override {
    // A failure to list the backups fails the whole call and is returned as it came.
    auto backups = d_.s_.Backup->ListRoots(r);
    if (!backups) return backups;
    api::ListRootsResponse out;
    // The sync root is optional: an error or an empty path leaves it out, and the backups are
    // still listed.
    if (auto sync = d_.s_.Sync->SyncRoot(); sync && !sync->IsEmpty()) out.add_roots(sync->String());
    for (const std::string& root : backups->roots()) out.add_roots(root);
    return out;
  }
  Error StreamBackupErrors(const concurrent::Context& ctx, const api::BackupErrorsRequest& r,
                           const localapi::Sender<api::BackupErrorsResponse>& send) override {
    return d_.s_.Backup->StreamBackupErrors(ctx, r, send);
  }
  Result<api::AddIgnorePatternResponse> AddIgnorePattern(const api::AddIgnorePatternRequest& r) override {
    d_.apiUsed();
    return d_.s_.Backup->AddIgnorePattern(r);
  }
  Result<api::RemoveIgnorePatternResponse> RemoveIgnorePattern(const api::RemoveIgnorePatternRequest& r) override {
    d_.apiUsed();
    return d_.s_.Backup->RemoveIgnorePattern(r);
  }
  Result<api::ListIgnorePatternResponse> ListIgnorePattern(const api::ListIgnorePatternRequest& r) override {
    d_.apiUsed();
    return d_.s_.Backup->ListIgnorePattern(r);
  }

 private:
  Daemon& d_;
};

std::unique_ptr<localapi::BackupManagerApi> Daemon::makeBackupManagerFace() {
  return std::make_unique<BackupManagerFace>(*this);
}

Result<api::AddBackupResponse> Daemon::AddBackup(const api::AddBackupRequest& r) {
  // The path is converted before any guard, so a malformed one gets its own error whatever state
  // the daemon is in.
  auto path = localpath::NewFromPublicString(r.path());
  if (!path) return errors::Fail(path.error());
  if (Error err = guard()) return errors::Fail(err);
  if (Error locked = session_->Account()->IsLocked()) return errors::Fail(locked);
  // The warning counts as ignored only when the request names this very warning; any other value
  // leaves the check in force.
  backupapp::AddBackupPathRequest req{*path, r.override(), r.confirmexistingfilesystemid(),
                                      r.ignore_warning() == api::MountableFilesystemWarning};
  // Run hands back the lambda's error, so the captured locals are still alive while it runs.
  Error err = loop_.Run([&] {
    apiUsed();
    // A second check, on the loop itself, because time can pass between guard() above and this
    // task's turn. The use of the API is noted first, so a refused request counts as one too.
    if (Error refused = loopGuard()) return refused;
    return s_.Backup->AddBackup(req);
  });
  api::AddBackupResponse out;
  out.set_warning(api::NoWarning);
  // Not added yet: the client asks the user and sends the request again with the warning ignored.
  if (errors::Is(err, backupapp::ErrMountableFilesystem())) {
    // The warning travels in a successful response; every other error fails the call.
    out.set_warning(api::MountableFilesystemWarning);
  } else if (err) {
    return errors::Fail(err);
  }
  return out;
}

// Follows the steps of AddBackup without the locked-account check, so a locked account does not
// stop a removal here.
Result<api::RemoveBackupResponse> Daemon::RemoveBackup(const api::RemoveBackupRequest& r) {
  auto path = localpath::NewFromPublicString(r.path());
  if (!path) return errors::Fail(path.error());
  if (Error err = guard()) return errors::Fail(err);
  Error err = loop_.Run([&] {
    apiUsed();
    if (Error refused = loopGuard()) return refused;
    return s_.Backup->RemoveBackup(*path);
  });
  if (err) return errors::Fail(err);
  return api::RemoveBackupResponse();
}

Result<api::ScanResponse> Daemon::Scan(const api::ScanRequest& r) {
  auto paths = PathsOf(r.paths());
  if (!paths) return errors::Fail(paths.error());
  // Unlike the calls around it, this one does not go through loop_.Run here; the gate, the account
  // and the backup manager are handed to ScanBackups, whose error becomes the answer.
  if (Error err = ScanBackups(*m_.Gate, *session_->Account(), *s_.Backup, *paths)) return errors::Fail(err);
  return api::ScanResponse();
}

Result<api::RepairResponse> Daemon::Repair(const api::RepairRequest& r) {
  auto paths = PathsOf(r.paths());
  if (!paths) return errors::Fail(paths.error());
  // The checks and the loop task share one err, each step running only if the one before passed.
  // Every refusal from here on therefore reaches the single log line below, while a bad path
  // returns earlier and is not logged.
  Error err = guard();
  if (!err) err = session_->Account()->IsLocked();
  if (!err) {
    err = loop_.Run([&] {
      apiUsed();
      if (AccountFull(*session_->Account())) {
        // A full account is refreshed and the repair is refused all the same: the refusal rests on
        // the state before the refresh, and what the refresh finds can only help a later request.
        s_.AccountManager->UpdateAndWait();
        return errors::New("Account is full");
      }
      return s_.Backup->Repair(*paths);
    });
  }
  if (err) {
    log::Printf("Error scheduling repair {}", err.Message());
    return errors::Fail(err);
  }
  return api::RepairResponse();
}

Result<api::PauseBackupResponse> Daemon::PauseBackup(const api::PauseBackupRequest& r) {
  auto path = localpath::NewFromPublicString(r.path());
  if (!path) return errors::Fail(path.error());
  if (Error err = guard()) return errors::Fail(err);
  // The flag is the direction: false pauses the folder, and ResumeBackup passes true through the
  // same call. The request is made on the loop, and its error becomes the answer.
  if (Error err = loop_.Run([&] { return m_.Pause->RequestFolder(*path, false); })) return errors::Fail(err);
  return api::PauseBackupResponse();
}

Result<api::ResumeBackupResponse> Daemon::ResumeBackup(const api::ResumeBackupRequest& r) {
  auto path = localpath::NewFromPublicString(r.path());
  if (!path) return errors::Fail(path.error());
  if (Error err = guard()) return errors::Fail(err);
  if (Error err = loop_.Run([&] { return m_.Pause->RequestFolder(*path, true); })) return errors::Fail(err);
  return api::ResumeBackupResponse();
}

}  // namespace qorsa::daemon
