#include "exe/qorsad/daemon/backup/app/external.h"

namespace qorsa::backupapp {

namespace {
Error notBound() { return errors::New("daemon not ready"); }
}  // namespace

void ExternalRelay::Bind(External* target) { target_.store(target); }

bool ExternalRelay::AllBackupsPaused() {
  External* t = target_.load();
  return t ? t->AllBackupsPaused() : true;
}

std::pair<StatResult, Error> ExternalRelay::BackupStat(const localpath::LPath& path, bool ignoreWarning) {
  External* t = target_.load();
  if (!t) return {StatResult{}, notBound()};
  return t->BackupStat(path, ignoreWarning);
}

backup::WatchFactory ExternalRelay::Events() {
  External* t = target_.load();
  return t ? t->Events() : backup::WatchFactory();
}

bool ExternalRelay::LoggedIn() {
  External* t = target_.load();
  return t && t->LoggedIn();
}

bool ExternalRelay::OutOfSpace() {
  External* t = target_.load();
  return t && t->OutOfSpace();
}

Result<JobStatus> ExternalRelay::QueryBackgroundJobStatus(const std::string& id) {
  External* t = target_.load();
  if (!t) return errors::Fail(notBound());
  return t->QueryBackgroundJobStatus(id);
}

Result<std::string> ExternalRelay::RemoveRemoteBackup(const remotepath::RPath& path) {
  External* t = target_.load();
  if (!t) return errors::Fail(notBound());
  return t->RemoveRemoteBackup(path);
}

Result<std::string> ExternalRelay::RenameRemoteBackup(const concurrent::Context& ctx, const remotepath::RPath& from,
                                                      const remotepath::RPath& to) {
  External* t = target_.load();
  if (!t) return errors::Fail(notBound());
  return t->RenameRemoteBackup(ctx, from, to);
}

void ExternalRelay::ScheduleRevertedToInterval() {
  if (External* t = target_.load()) t->ScheduleRevertedToInterval();
}

std::string ExternalRelay::Username() {
  External* t = target_.load();
  return t ? t->Username() : std::string();
}

void ExternalRelay::WatchForChange(AppStateFilter filter, AppStateCallback callback) {
  if (External* t = target_.load()) t->WatchForChange(std::move(filter), std::move(callback));
}

}  // namespace qorsa::backupapp
