/*
 * Stands in for the daemon core until the core exists: the relay can be handed out first and bound
 * to its target later. Each call takes its own shared pointer to the target, which keeps the
 * target alive until the call returns. With no target bound, calls that return a Result or an
 * Error fail with "daemon not ready", and the others give a neutral answer or do nothing.
 */
#include "exe/qorsad/daemon/backup/app/external.h"

namespace qorsa::backupapp {

namespace {
Error notBound() { return errors::New("daemon not ready"); }
}  // namespace

void ExternalRelay::Bind(std::shared_ptr<External> target) { target_.Bind(std::move(target)); }

// Before binding, backups count as paused, so that a caller asking too early sees no leave to run
// them.
bool ExternalRelay::AllBackupsPaused() {
  std::shared_ptr<External> t = target_.Get();
  return t ? t->AllBackupsPaused() : true;
}

std::pair<StatResult, Error> ExternalRelay::BackupStat(const localpath::LPath& path, bool ignoreWarning) {
  std::shared_ptr<External> t = target_.Get();
  if (!t) return {StatResult{}, notBound()};
  return t->BackupStat(path, ignoreWarning);
}

backup::WatchFactory ExternalRelay::Events() {
  std::shared_ptr<External> t = target_.Get();
  return t ? t->Events() : backup::WatchFactory();
}

// False before binding as well, which makes the job poller skip its pending retries without using
// up their waiting time.
bool ExternalRelay::LoggedIn() {
  std::shared_ptr<External> t = target_.Get();
  return t && t->LoggedIn();
}

bool ExternalRelay::OutOfSpace() {
  std::shared_ptr<External> t = target_.Get();
  return t && t->OutOfSpace();
}

Result<JobStatus> ExternalRelay::QueryBackgroundJobStatus(const std::string& id) {
  std::shared_ptr<External> t = target_.Get();
  if (!t) return errors::Fail(notBound());
  return t->QueryBackgroundJobStatus(id);
}

Result<std::string> ExternalRelay::RemoveRemoteBackup(const remotepath::RPath& path) {
  std::shared_ptr<External> t = target_.Get();
  if (!t) return errors::Fail(notBound());
  return t->RemoveRemoteBackup(path);
}

Result<std::string> ExternalRelay::RenameRemoteBackup(const concurrent::Context& ctx, const remotepath::RPath& from,
                                                      const remotepath::RPath& to) {
  std::shared_ptr<External> t = target_.Get();
  if (!t) return errors::Fail(notBound());
  return t->RenameRemoteBackup(ctx, from, to);
}

void ExternalRelay::ScheduleRevertedToInterval() {
  if (std::shared_ptr<External> t = target_.Get()) t->ScheduleRevertedToInterval();
}

std::string ExternalRelay::Username() {
  std::shared_ptr<External> t = target_.Get();
  return t ? t->Username() : std::string();
}

// A watch asked for before binding is dropped and not replayed, so a caller that relies on it must
// register after Bind.
void ExternalRelay::WatchForChange(AppStateFilter filter, AppStateCallback callback) {
  if (std::shared_ptr<External> t = target_.Get()) t->WatchForChange(std::move(filter), std::move(callback));
}

void ExternalRelay::AddBackupRootToWatchers(const localpath::LPath& root, std::shared_ptr<workingtree::WorkingTree> tree) {
  if (std::shared_ptr<External> t = target_.Get()) t->AddBackupRootToWatchers(root, std::move(tree));
}

}  // namespace qorsa::backupapp
