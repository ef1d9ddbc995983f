// Removing and relocating backed-up folders, and the remote background jobs that both end in.
#include <fmt/format.h>

#include "exe/qorsad/daemon/backup/app/manager.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/errors.h"

namespace qorsa::backupapp {

using backup::BackupUpdateHint;
using namespace std::chrono_literals;

namespace {

// Counted from the end of one poll round, so a slow round delays the next one and rounds do not
// pile up.
constexpr concurrent::Duration kPollInterval = 3s;
// Least time between two tries of a remote call whose job id is still the marker, and the wait
// before the first of them.
constexpr concurrent::Duration kRetryInterval = 120s;
// Failures in a row, with no good answer between them, before an error is written to the backup's
// record.
constexpr int kRecordedAttempt = 3;
// A relocation of the database that ends sooner than this logs no progress lines.
constexpr concurrent::Duration kRelocateQuiet = 500ms;

// The marker fills a job-id field as long as the service has given no id: the remote work is still
// owed, and there is no job to ask about.
bool isMarker(const std::string& id) { return id == backupmodel::kPendingBackgroundJob; }

}  // namespace

// --- bookkeeping --------------------------------------------------------------------------------

void Manager::trackPending(std::map<LPath, pendingState>& m, const LPath& path) {
  // An existing entry keeps its firstSeen, so tracking a path again does not push its first retry
  // further away.
  if (!m.contains(path)) m[path] = pendingState{now(), std::nullopt};
}

void Manager::clearPending(std::map<LPath, pendingState>& m, const LPath& path) { m.erase(path); }

// Decides whether the pending call for path may be tried now, and stamps the try when it may. Seen
// first at 0 s and polled every 3 s, a path is refused until about 120 s, allowed then, and next
// allowed about 240 s. An unknown path is entered and refused, which starts its wait; force passes
// at once in either case. Callers hold jobMu_.
bool Manager::shouldRetry(std::map<LPath, pendingState>& m, const LPath& path, bool force) {
  const concurrent::Time t = now();
  auto it = m.find(path);
  if (it == m.end()) {
    it = m.emplace(path, pendingState{t, std::nullopt}).first;
    if (!force) return false;
  }
  if (force) {
    it->second.lastAttempt = t;
    return true;
  }
  if (it->second.lastAttempt && t - *it->second.lastAttempt < kRetryInterval) return false;
  if (!it->second.lastAttempt && t - it->second.firstSeen < kRetryInterval) return false;
  it->second.lastAttempt = t;
  return true;
}

// True exactly once per run of failures: attempts 1 and 2 give false, attempt 3 gives true, and
// from attempt 4 on notified keeps it false. clearError drops the entry, after which the count
// begins again at 1. Callers hold jobMu_.
bool Manager::incrementError(std::map<LPath, errorState>& m, const LPath& path) {
  errorState& e = m[path];
  ++e.attempts;
  if (e.attempts < kRecordedAttempt || e.notified) return false;
  e.notified = true;
  return true;
}

void Manager::clearError(std::map<LPath, errorState>& m, const LPath& path) { m.erase(path); }

// --- removing -----------------------------------------------------------------------------------

Error Manager::RemoveBackup(const LPath& path) {
  // Returns as soon as the deletion is recorded locally; the remote copy is removed on a task of
  // its own. An error from here means only that no such backup exists, and a remote failure
  // reaches the user through the backup's record and the pushed updates.
  auto b = match(path);
  if (!b) return errors::Errorf("no such backup: {}", path.String());
  log::Printf("backup: removing : {}", path.String());
  // Comes before trackPending, because checkBackupDeletes drops the pending entry of a backup that
  // is not deleting.
  b->SetDeleting();
  bool hadError = false;
  b->UpdateRoot([&](backupmodel::Root& r) {
    hadError = !r.BackupDeleteError.empty();
    r.BackupDeleteError.clear();
  });
  const LPath root = b->Path();
  {
    std::lock_guard lock(jobMu_);
    clearError(deleteErrors_, root);
    // Starts the 120 s wait, which keeps the poller from sending a second delete request while the
    // task below makes the first.
    trackPending(pendingDelete_, root);
  }
  if (auto s = b->GetScheduler()) {
    if (Error err = scheduler_->RemoveScheduler(s, 2)) log::Printf("backup: could not stop scheduler: {}", err.Message());
  }
  if (cfg_.LocalFilesDB) (void)cfg_.LocalFilesDB->RemoveRoot(root);
  saveRoot(*b, "backup: unable to save backup root: ");
  // The old error has just been cleared from the record, so listeners that showed it need to hear
  // of it.
  if (hadError) pushUpdate(*b, BackupUpdateHint::BackupNoHint);
  // The task holds the backup by shared pointer, so it stays alive even once it has left paths_.
  go([this, b] {
    auto [done, err] = removeRemoteBackup(b);
    if (err) {
      log::Printf("backup: could not remove remote backup {}", err.Message());
      pushUpdate(*b, BackupUpdateHint::BackupNoHint);
      return;
    }
    if (done) {
      log::Printf("backup: deleted remote backup {}", b->Path().String());
      finishBackupDelete(b);
    }
  });
  return {};
}

// Asks the service to delete the remote copy and answers in one of three ways. {true, none} means
// the copy is gone and the caller must run finishBackupDelete; {false, none} means a background
// job was started, which the poller follows; {false, error} means the request failed and has
// already been counted by recordDeleteError.
std::pair<bool, Error> Manager::removeRemoteBackup(const std::shared_ptr<backup::Backup>& b) {
  auto remote = b->RemotePath();
  if (!remote) {
    recordDeleteError(b, remote.error());
    return {false, errors::Wrap(remote.error(), "remote backup delete")};
  }
  auto id = external_->RemoveRemoteBackup(*remote);
  if (!id) {
    // A copy that is already gone is the wanted result, so a repeated request ends the deletion
    // and does not count as a failure.
    if (qftp::ErrorIsNotFound(id.error())) {
      log::Printf("backup: remote backup already deleted {}", b->Path().String());
      return {true, {}};
    }
    recordDeleteError(b, id.error());
    return {false, errors::Wrap(id.error(), "remote backup delete")};
  }
  {
    std::lock_guard lock(jobMu_);
    clearError(deleteErrors_, b->Path());
  }
  if (id->empty()) return {true, {}};
  log::Printf("backup: remote backup delete pending with id: {}", *id);
  // The real id takes the marker's place, which moves the backup in the poller from retrying the
  // request to asking about the job. If the save below fails, the id in memory still serves this
  // run.
  b->UpdateRoot([&](backupmodel::Root& r) { r.BackgroundDeleteJobID = *id; });
  if (Error err = db_->SaveRoot(b->GetRoot())) {
    log::Printf("backup: unable to save backup background job id: {}", err.Message());
  }
  return {false, {}};
}

// Last step of a deletion, once the remote copy is gone: removes the backup from the database, the
// excludes, the path index, the watchers, the history and the statistics. Failures are logged and
// passed over, so that one of them does not leave the rest in place.
void Manager::finishBackupDelete(const std::shared_ptr<backup::Backup>& b) {
  // A copy taken up front, so every step below works on the same path and name.
  const backupmodel::Root root = b->GetRoot();
  {
    std::lock_guard lock(jobMu_);
    clearPending(pendingDelete_, root.Path);
    clearError(deleteErrors_, root.Path);
  }
  if (Error err = db_->RemoveRoot(root)) log::Printf("backup: could not remove root from database: {}", err.Message());
  if (Error err = excluder_->RemoveRoot(root.Path)) {
    log::Printf("backup: unable to remove exclude root: {} => {}", root.Path.String(), err.Message());
  }
  log::Printf("backup: all good rem {}", root.Path.String());
  {
    std::lock_guard lock(mu_);
    // The entry goes only if it still belongs to this backup; another backup entered under the
    // same path in the meantime keeps its place.
    if (auto it = paths_.find(root.Path); it != paths_.end() && it->second == b) paths_.erase(it);
  }
  if (auto tree = b->WorkingTree()) {
    (void)tree->BroadcastAll();
    if (cfg_.WorkWatcher) cfg_.WorkWatcher->Remove(tree);
    b->SetWorkingTree(nullptr);
  }
  history_->Clear(root.Path);
  if (Error err = b->DetachScheduler()) {
    log::Printf("backup: could not stop event listener for {} {}", root.Path.String(), err.Message());
  }
  // Cleared a second time because the scheduler was attached until just now, and entries added
  // since the first clearing must go too.
  history_->Clear(root.Path);
  cfg_.IOStats->ClearTag(root.Name);
  pushUpdate(*b, BackupUpdateHint::BackupDeleted);
}

// --- relocating ---------------------------------------------------------------------------------

Result<api::RelocateBackupResponse> Manager::RelocateBackup(const api::RelocateBackupRequest& r) {
  // Parses the public path strings and checks the target before handing over to Relocate, which
  // checks it again for callers that come to it directly.
  auto from = localpath::NewFromPublicString(r.from());
  if (!from) return errors::Fail(from.error());
  auto to = localpath::NewFromPublicString(r.to());
  if (!to) return errors::Fail(to.error());
  if (!cfg_.rt.env->Stat(*to)) return errors::Fail(errors::Errorf("The new path does not exist: {}", to->String()));
  if (Error err = Relocate(*from, *to)) return errors::Fail(err);
  return api::RelocateBackupResponse();
}

// Moves a backup to another local root: stops its scheduler, moves its database records, then
// renames the remote copy if its name changes. The local move is complete on return, while the
// remote rename may still run. The former local and remote paths stay in the record until the
// rename has finished, so that it can be retried or undone.
Error Manager::Relocate(const LPath& from, const LPath& to) {
  if (!cfg_.rt.env->Stat(to)) return errors::Errorf("the new path does not exist: {}", to.String());
  auto b = BackupForPath(from);
  if (!b) return errors::Errorf("no such backup: {}", from.String());
  if (from.Equal(to)) return errors::New("cannot relocate. Destination and Source are equal");
  // Only a root moves: a path inside it has no records of its own to move.
  if (!b->Path().Equal(from)) return errors::Errorf("no such backup: {}", from.String());
  // The new place must be one a new backup could have: no other backup's root, parent or child,
  // no refused system folder.
  if (auto fs = validateRoot(to, false, true, b.get()); !fs) return fs.error();
  // Read before the record changes, since RemotePath follows the backup's current name and would
  // give the new target later.
  auto oldRemote = b->RemotePath();
  if (!oldRemote) return oldRemote.error();
  log::Printf("backup: relocate {} => {}", from.String(), to.String());
  // Must precede trackPending: checkBackupRenames drops the pending entry of a backup that is not
  // renaming.
  b->SetRenaming();
  b->UpdateRoot([](backupmodel::Root& r) {
    r.PendingRenameFrom.clear();
    r.PendingRenameFromLocal.clear();
    r.BackupRenameError.clear();
  });
  {
    std::lock_guard lock(jobMu_);
    clearError(renameErrors_, b->Path());
  }
  if (auto s = b->GetScheduler()) {
    if (Error err = scheduler_->RemoveScheduler(s, 4)) return errors::Wrap(err, "Could not remove scheduler");
    log::Print("backup: stopped scheduler");
  }
  const concurrent::Time began = now();
  auto moved = db_->RelocateBackup(b->DatabaseID(), from, to, [&](int64_t done, int64_t total) {
    if (now() - began < kRelocateQuiet) return;
    log::Printf("backup: relocating backup {} {}", done, total);
  });
  if (!moved) return moved.error();
  log::Print("backup: updated database after relocating");
  backupmodel::Root root = *moved;
  // The marker says that a rename is owed before the service is asked. The poller retries from
  // PendingRenameFrom, and markRenameFailed goes back to PendingRenameFromLocal.
  root.BackgroundRenameJobID = std::string(backupmodel::kPendingBackgroundJob);
  root.PendingRenameFrom = oldRemote->String();
  root.PendingRenameFromLocal = from.String();
  root.BackupRenameError.clear();
  b->SetRoot(root);
  b->SetDatabaseID(root.DatabaseID());
  // The name that came with the move can clash with another backup's. It is settled here, before
  // the new remote path is built from it.
  const std::string unique = uniqueName(root.Name, b.get());
  if (unique != root.Name) {
    log::Printf("backup: name {} is taken, using {}", root.Name, unique);
    b->UpdateRoot([&](backupmodel::Root& x) { x.Name = unique; });
  }
  {
    std::lock_guard lock(mu_);
    paths_.erase(from);
    paths_[to] = b;
  }
  b->ResetInvalids();
  if (cfg_.WorkWatcher) {
    // The old tree is held until the backup has its new one, and only then taken from the watcher.
    auto old = b->WorkingTree();
    b->SetWorkingTree(cfg_.WorkWatcher->New(to));
    if (old) cfg_.WorkWatcher->Remove(old);
  }
  saveRoot(*b, "backup: unable to save backup root: ");
  {
    std::lock_guard lock(jobMu_);
    clearPending(pendingRename_, from);
    // Starts the 120 s wait under the new path, so the poller leaves the rename to the task
    // started below for that long.
    trackPending(pendingRename_, to);
  }
  auto newRemote = b->RemotePath();
  // Only the last component of the remote path matters: if it was "Photos" and still is, there is
  // nothing to rename remotely and the move can finish at once.
  if (newRemote && newRemote->Base() == oldRemote->Base()) {
    finishBackupRename(b);
    return {};
  }
  // With no remote target the rename cannot be asked for, so the move is undone and the reason
  // kept in the record.
  if (!newRemote) {
    markRenameFailed(b, newRemote.error());
    return {};
  }
  // The paths are captured as copies because the locals they come from end with this call.
  go([this, b, from = *oldRemote, to = *newRemote] { relocationTask(b, from, to); });
  return {};
}

// The old remote copy is never deleted here: a rename that fails stays pending and is tried
// again, and only a copy that is already gone lets the folder upload afresh.
void Manager::relocationTask(const std::shared_ptr<backup::Backup>& b, remotepath::RPath from, remotepath::RPath to) {
  auto [done, err] = renameRemoteBackup(b, from, to);
  if (done) {
    finishBackupRename(b);
    return;
  }
  if (!err) return;
  log::Printf("backup: unable to relocate after rename: {}", err.Message());
  auto oldExists = cfg_.Remote->FileExists(from);
  if (!oldExists) {
    log::Printf("backup: unable to determine if remote backup exists: {}", oldExists.error().Message());
    markRenameFailed(b, err);
    return;
  }
  if (!*oldExists) {
    log::Printf("backup: no remote copy at {}, uploading afresh", from.String());
    if (Error merr = db_->MarkDirty(b->DatabaseID(), b->Path())) {
      log::Printf("backup: could not mark tree as dirty {}", merr.Message());
    }
    finishBackupRename(b);
    return;
  }
  auto newExists = cfg_.Remote->FileExists(to);
  if (!newExists || !*newExists) return;  // pending: the poller tries again
  // Something else holds the new name remotely: take a free one and try once more.
  const std::string base = b->Name();
  std::string name;
  for (int i = 2; i < 100; ++i) {
    std::string candidate = fmt::format("{} ({})", base, i);
    if (uniqueName(candidate, b.get()) != candidate) continue;
    b->UpdateRoot([&](backupmodel::Root& r) { r.Name = candidate; });
    auto target = b->RemotePath();
    auto exists = target ? cfg_.Remote->FileExists(*target) : Result<bool>(errors::Fail(target.error()));
    if (exists && !*exists) {
      name = candidate;
      break;
    }
  }
  if (name.empty()) {
    b->UpdateRoot([&](backupmodel::Root& r) { r.Name = base; });
    return;
  }
  log::Printf("backup: remote name {} is taken, relocating to {}", base, name);
  saveRoot(*b, "backup: unable to save backup root: ");
  auto target = b->RemotePath();
  auto [done2, err2] = renameRemoteBackup(b, from, *target);
  if (done2) finishBackupRename(b);
  else if (err2) log::Printf("backup: unable to relocate after rename: {}", err2.Message());
}

// Asks the service for the rename and answers like removeRemoteBackup: {true, none} for done at
// once, {false, none} for a job the poller follows, {false, error} for a failure already counted.
// The third failure in a row undoes the local move inside recordRenameError, so after an error the
// caller must not rely on a path it read earlier.
std::pair<bool, Error> Manager::renameRemoteBackup(const std::shared_ptr<backup::Backup>& b,
                                                   const remotepath::RPath& from, const remotepath::RPath& to) {
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  auto id = external_->RenameRemoteBackup(ctx, from, to);
  cancel();
  if (!id) {
    recordRenameError(b, id.error());
    (void)db_->SaveRoot(b->GetRoot());
    return {false, errors::Wrap(id.error(), "remote backup rename")};
  }
  {
    std::lock_guard lock(jobMu_);
    clearError(renameErrors_, b->Path());
  }
  if (id->empty()) return {true, {}};
  log::Printf("backup: remote backup rename pending with id: {}", *id);
  b->UpdateRoot([&](backupmodel::Root& r) { r.BackgroundRenameJobID = *id; });
  if (Error err = db_->SaveRoot(b->GetRoot())) {
    log::Printf("backup: unable to save backup background job id: {}", err.Message());
  }
  return {false, {}};
}

// Completes a move once the remote copy has its new name, or needs none. It clears the rename
// state and the error counts, saves the record, and only then attaches and starts the scheduler,
// so that backups resume with the rename already settled.
void Manager::finishBackupRename(const std::shared_ptr<backup::Backup>& b) {
  b->FinishRenaming();
  b->UpdateRoot([](backupmodel::Root& r) {
    r.BackgroundRenameJobID.clear();
    r.PendingRenameFrom.clear();
    r.PendingRenameFromLocal.clear();
    r.BackupRenameError.clear();
  });
  const LPath root = b->Path();
  {
    std::lock_guard lock(jobMu_);
    clearPending(pendingRename_, root);
    clearError(renameErrors_, root);
  }
  if (Error err = db_->SaveRoot(b->GetRoot())) log::Printf("backup: unable to save backup after rename: {}", err.Message());
  // Relocate gives the backup a tree when there is a watcher; this covers a backup that arrives
  // here without one.
  if (!b->WorkingTree() && cfg_.WorkWatcher) b->SetWorkingTree(cfg_.WorkWatcher->New(root));
  rootInPlace(*b);
  if (Error err = b->AttachScheduler(*scheduler_, external_->Events())) {
    // Scheduling starts only if attaching worked; either failure is logged and the move still
    // counts as completed.
    log::Printf("backup: unable to attach scheduler after relocate: {}", err.Message());
  } else if (Error err2 = b->StartScheduling(false)) {
    log::Printf("backup: unable to restart scheduler after relocate: {}", err2.Message());
  }
  if (Error err = excluder_->Reload()) log::Printf("backup: unable to reload excludes after relocate: {}", err.Message());
  log::Print("backup: relocate completed");
}

// --- the poller ---------------------------------------------------------------------------------

void Manager::pollLoop() {
  for (;;) {
    concurrent::Timer t = cfg_.rt.clock->NewTimer(kPollInterval);
    // Wait gives the index of the channel that fired: 0 for the timer, 1 for closing_. Closing
    // therefore ends the wait at once and does not sit out the interval.
    int got = concurrent::Select().Recv(t.C()).Recv(closing_).Wait();
    t.Stop();
    if (got == 1) return;
    PollBackgroundJobs();
  }
}

void Manager::PollBackgroundJobs() {
  checkBackupDeletes();
  checkBackupRenames();
}

// Sorts the backups by the state of their deletion, then acts on them. One that is not deleting
// loses its leftover entries, the marker leads to a retry of the request, and a real id leads to a
// question about the job. A deleting backup with an empty id is left alone; markDeleteFailed
// leaves the field so when it clears the marker.
void Manager::checkBackupDeletes() {
  std::vector<std::shared_ptr<backup::Backup>> check, pending;
  for (const auto& b : BackupsSorted()) {
    const backupmodel::Root r = b->GetRoot();
    if (!b->IsDeleting()) {
      std::lock_guard lock(jobMu_);
      clearPending(pendingDelete_, r.Path);
      clearError(deleteErrors_, r.Path);
    } else if (isMarker(r.BackgroundDeleteJobID)) {
      pending.push_back(b);
    } else {
      {
        std::lock_guard lock(jobMu_);
        clearPending(pendingDelete_, r.Path);
      }
      // Only the deletion's own job decides: a rename job beside it says nothing about it.
      if (!r.BackgroundDeleteJobID.empty()) check.push_back(b);
    }
  }
  // Runs after the sorting loop, since finishing a deletion takes the backup out of paths_ and the
  // calls below take jobMu_ themselves.
  for (const auto& b : check) checkBackupDeleteStatus(b);
  for (const auto& b : pending) reconcilePendingDelete(b, "pending-timeout", false);
}

// Sorts the renaming backups as checkBackupDeletes sorts the deleting ones, with the rename's own
// job id and maps.
void Manager::checkBackupRenames() {
  std::vector<std::shared_ptr<backup::Backup>> check, pending;
  for (const auto& b : BackupsSorted()) {
    const backupmodel::Root r = b->GetRoot();
    if (!b->IsRenaming()) {
      std::lock_guard lock(jobMu_);
      clearPending(pendingRename_, r.Path);
      clearError(renameErrors_, r.Path);
    } else if (isMarker(r.BackgroundRenameJobID)) {
      pending.push_back(b);
    } else {
      {
        std::lock_guard lock(jobMu_);
        clearPending(pendingRename_, r.Path);
      }
      if (!r.BackgroundRenameJobID.empty()) check.push_back(b);
    }
  }
  for (const auto& b : check) checkBackupRenameStatus(b);
  for (const auto& b : pending) reconcilePendingRename(b, "pending-timeout", false);
}

// Turns the service's answer into {finished, error}. {false, none} means ask again next round,
// which holds for a running job and for an unknown status alike. A failed question and a failed
// job both come back as errors, so the callers count them the same way.
std::pair<bool, Error> Manager::checkBackgroundJobStatus(const std::string& id, backup::Backup& b) {
  const std::string root = b.Path().String();
  // No job to ask about is never a finished one.
  if (id.empty() || isMarker(id)) return {false, {}};
  auto st = external_->QueryBackgroundJobStatus(id);
  if (!st) {
    log::Printf("backup: failed to get background job status: {}", st.error().Message());
    return {false, st.error()};
  }
  switch (*st) {
    case JobStatus::Success:
    // A job the service does not know any more is taken as finished, otherwise the backup would
    // wait for it for ever.
    case JobStatus::NotFound:
      log::Printf("backup: background job {} completed for {}", id, root);
      return {true, {}};
    case JobStatus::InProgress:
      log::Printf("backup: background job {} still in progress for {}", id, root);
      return {false, {}};
    case JobStatus::Failed:
      log::Printf("backup: background job {} failed for {}", id, root);
      return {false, errors::Errorf("background job {} failed", id)};
    case JobStatus::Unknown:
      break;
  }
  log::Print("Unknown background job status unknown");
  return {false, {}};
}

// Follows a deletion by its job id. With polls 3 s apart, a job that keeps failing is written to
// the record on the third round, about 6 s after the first bad answer.
void Manager::checkBackupDeleteStatus(const std::shared_ptr<backup::Backup>& b) {
  auto [done, err] = checkBackgroundJobStatus(b->GetRoot().BackgroundDeleteJobID, *b);
  if (err) {
    log::Printf("backup: failed to check background delete job status: {}", err.Message());
    recordDeleteError(b, err);
    return;
  }
  {
    std::lock_guard lock(jobMu_);
    // An answer without an error, even "in progress", resets the count, so only failures in a row
    // reach the limit.
    clearError(deleteErrors_, b->Path());
  }
  if (done) finishBackupDelete(b);
}

// Follows a rename by its job id. Here the third failure in a row does more than store a message:
// recordRenameError then moves the backup back to its former local path.
void Manager::checkBackupRenameStatus(const std::shared_ptr<backup::Backup>& b) {
  auto [done, err] = checkBackgroundJobStatus(b->GetRoot().BackgroundRenameJobID, *b);
  if (err) {
    log::Printf("backup: failed to check background rename job status: {}", err.Message());
    recordRenameError(b, err);
    return;
  }
  {
    std::lock_guard lock(jobMu_);
    clearError(renameErrors_, b->Path());
  }
  if (done) finishBackupRename(b);
}

void Manager::reconcilePendingDelete(const std::shared_ptr<backup::Backup>& b, const std::string& reason, bool force) {
  const LPath root = b->Path();
  if (!isMarker(b->GetRoot().BackgroundDeleteJobID)) {
    std::lock_guard lock(jobMu_);
    clearPending(pendingDelete_, root);
    return;
  }
  if (!external_->LoggedIn()) return;
  {
    std::lock_guard lock(jobMu_);
    if (!shouldRetry(pendingDelete_, root, force)) return;
  }
  auto remote = b->RemotePath();
  if (!remote) {
    recordDeleteError(b, remote.error());
    return;
  }
  auto exists = cfg_.Remote->FileExists(*remote);
  if (!exists) {
    log::Printf("backup: pending delete check failed ({}) for {}: {}", reason, remote->String(),
                exists.error().Message());
    recordDeleteError(b, exists.error());
    return;
  }
  if (*exists) {
    auto [done, err] = removeRemoteBackup(b);
    if (err) {
      log::Printf("backup: pending delete retry failed ({}) for {}: {}", reason, remote->String(), err.Message());
      return;
    }
    if (!done) {
      if (!isMarker(b->GetRoot().BackgroundDeleteJobID)) {
        std::lock_guard lock(jobMu_);
        clearPending(pendingDelete_, root);
      }
      return;
    }
    log::Printf("backup: pending delete completed by retry ({}) for {}", reason, remote->String());
  } else {
    log::Printf("backup: pending delete resolved ({}) for {}: remote item missing", reason, remote->String());
  }
  {
    std::lock_guard lock(jobMu_);
    clearPending(pendingDelete_, root);
  }
  finishBackupDelete(b);
}

void Manager::reconcilePendingRename(const std::shared_ptr<backup::Backup>& b, const std::string& reason, bool force) {
  const LPath root = b->Path();
  const backupmodel::Root r = b->GetRoot();
  if (!isMarker(r.BackgroundRenameJobID)) {
    std::lock_guard lock(jobMu_);
    clearPending(pendingRename_, root);
    return;
  }
  if (!external_->LoggedIn()) return;
  {
    std::lock_guard lock(jobMu_);
    if (!shouldRetry(pendingRename_, root, force)) return;
  }
  if (r.PendingRenameFrom.empty()) {
    log::Printf("backup: pending rename retry skipped ({}): missing old remote path for {}", reason, root.String());
    recordRenameError(b, errors::New("missing old remote path for rename"));
    return;
  }
  auto from = remotepath::NewFromRemoteString(r.PendingRenameFrom);
  if (!from) {
    log::Printf("backup: pending rename retry skipped ({}): invalid old remote path for {}: {}", reason, root.String(),
                from.error().Message());
    recordRenameError(b, from.error());
    return;
  }
  auto to = b->RemotePath();
  if (!to) {
    recordRenameError(b, to.error());
    return;
  }
  auto newExists = cfg_.Remote->FileExists(*to);
  if (!newExists) {
    log::Printf("backup: pending rename check failed ({}) for {}: {}", reason, to->String(), newExists.error().Message());
    recordRenameError(b, newExists.error());
    return;
  }
  if (*newExists) {
    log::Printf("backup: pending rename resolved ({}) for {}: remote item exists", reason, to->String());
  } else {
    auto oldExists = cfg_.Remote->FileExists(*from);
    if (!oldExists) {
      log::Printf("backup: pending rename old path check failed ({}) for {}: {}", reason, from->String(),
                  oldExists.error().Message());
      recordRenameError(b, oldExists.error());
      return;
    }
    if (!*oldExists) {
      log::Printf("backup: pending rename deferred ({}): old path missing for {}", reason, from->String());
      recordRenameError(b, errors::New("old remote path missing during rename"));
      return;
    }
    auto [done, err] = renameRemoteBackup(b, *from, *to);
    if (err) {
      log::Printf("backup: pending rename retry failed ({}) for {}: {}", reason, to->String(), err.Message());
      return;
    }
    if (!done) {
      if (!isMarker(b->GetRoot().BackgroundRenameJobID)) {
        std::lock_guard lock(jobMu_);
        clearPending(pendingRename_, root);
      }
      return;
    }
    log::Printf("backup: pending rename completed by retry ({}) for {}", reason, to->String());
  }
  {
    std::lock_guard lock(jobMu_);
    clearPending(pendingRename_, root);
  }
  finishBackupRename(b);
}

// Counts a failure and writes it to the record only on the third in a row. Listeners get an update
// each time, whether or not the record changed.
void Manager::recordDeleteError(const std::shared_ptr<backup::Backup>& b, const Error& err) {
  if (!err || !b) return;
  bool record;
  {
    std::lock_guard lock(jobMu_);
    record = incrementError(deleteErrors_, b->Path());
  }
  // Called with jobMu_ released, because markDeleteFailed takes it itself.
  if (record) markDeleteFailed(b, err);
  pushUpdate(*b, BackupUpdateHint::BackupNoHint);
}

// Counts a failure as recordDeleteError does, but the third in a row gives up the rename and
// undoes the move. The backup's path may thus differ after this call.
void Manager::recordRenameError(const std::shared_ptr<backup::Backup>& b, const Error& err) {
  if (!err || !b) return;
  bool record;
  {
    std::lock_guard lock(jobMu_);
    record = incrementError(renameErrors_, b->Path());
  }
  if (record) markRenameFailed(b, err);
}

void Manager::markDeleteFailed(const std::shared_ptr<backup::Backup>& b, const Error& err) {
  b->UpdateRoot([&](backupmodel::Root& r) {
    r.BackupDeleteError = err.Message();
    // Only the marker is cleared, which ends the retries of the request. A real job id stays, so
    // the poller goes on asking about that job.
    if (isMarker(r.BackgroundDeleteJobID)) r.BackgroundDeleteJobID.clear();
  });
  const LPath root = b->Path();
  {
    std::lock_guard lock(jobMu_);
    clearPending(pendingDelete_, root);
  }
  if (Error serr = db_->SaveRoot(b->GetRoot())) {
    log::Printf("backup: unable to save delete error state for {}: {}", root.String(), serr.Message());
  }
}

// Gives up a rename and gets the backup running again. If the former local path is known, differs
// from the present one and the database can be moved back, the whole relocation is undone.
// Otherwise the backup stays at its present path. Either way the rename state ends, the error text
// is kept in BackupRenameError and the scheduler is restarted.
void Manager::markRenameFailed(const std::shared_ptr<backup::Backup>& b, const Error& err) {
  const std::string text = err ? err.Message() : std::string();
  // The ending for a backup that stays where it is: drops the rename state, stores the error and
  // saves.
  auto clearing = [&] {
    b->FinishRenaming();
    b->UpdateRoot([&](backupmodel::Root& r) {
      r.BackgroundRenameJobID.clear();
      r.PendingRenameFrom.clear();
      r.PendingRenameFromLocal.clear();
      r.BackupRenameError = text;
    });
    const LPath root = b->Path();
    {
      std::lock_guard lock(jobMu_);
      clearPending(pendingRename_, root);
      clearError(renameErrors_, root);
    }
    if (Error serr = db_->SaveRoot(b->GetRoot())) {
      log::Printf("backup: unable to save rename failure for {}: {}", root.String(), serr.Message());
    }
  };
  // A copy, needed because clearing empties the pending fields of the record, while the code below
  // still reads them.
  const backupmodel::Root r = b->GetRoot();
  const LPath current = r.Path;
  if (r.PendingRenameFromLocal.empty()) {
    log::Printf("backup: rename failed with no previous local path for {}", current.String());
    clearing();
    restartBackupAfterRenameFailure(b);
    return;
  }
  auto previous = localpath::NewFromPublicString(r.PendingRenameFromLocal);
  if (!previous) {
    log::Printf("backup: rename failed with invalid previous local path {:?} for {}: {}", r.PendingRenameFromLocal,
                current.String(), previous.error().Message());
    clearing();
    restartBackupAfterRenameFailure(b);
    return;
  }
  // Nothing moved locally, so there are no records to bring back.
  if (previous->Equal(current)) {
    clearing();
    restartBackupAfterRenameFailure(b);
    return;
  }
  auto moved = db_->RelocateBackup(b->DatabaseID(), current, *previous, [](int64_t, int64_t) {});
  if (!moved) {
    log::Printf("backup: rename failed; unable to restore {} from {}: {}", previous->String(), current.String(),
                moved.error().Message());
    clearing();
    restartBackupAfterRenameFailure(b);
    return;
  }
  backupmodel::Root restored = *moved;
  // The stored name went back to the old folder's; the name it had before the move is in the
  // remote path the rename started from.
  if (auto from = remotepath::NewFromRemoteString(r.PendingRenameFrom)) {
    std::string base = from->Base();
    // A ":" in the remote name becomes "/" in the backup's name: a base of "Work:2024" is restored
    // as "Work/2024".
    std::replace(base.begin(), base.end(), ':', '/');
    restored.Name = base;
  }
  restored.BackgroundRenameJobID.clear();
  restored.PendingRenameFrom.clear();
  restored.PendingRenameFromLocal.clear();
  restored.BackupRenameError = text;
  b->FinishRenaming();
  b->SetRoot(restored);
  b->SetDatabaseID(restored.DatabaseID());
  {
    std::lock_guard lock(mu_);
    // Mirrors the change Relocate made to the index, so lookups find the backup under its former
    // path again.
    paths_.erase(current);
    paths_[*previous] = b;
  }
  b->ResetInvalids();
  if (cfg_.WorkWatcher) {
    auto old = b->WorkingTree();
    b->SetWorkingTree(cfg_.WorkWatcher->New(*previous));
    if (old) cfg_.WorkWatcher->Remove(old);
  }
  rootInPlace(*b);
  {
    std::lock_guard lock(jobMu_);
    clearPending(pendingRename_, current);
    // The entries may stand under either path, as the move changed the key; one left behind would
    // give a later rename a wrong wait or count.
    clearPending(pendingRename_, *previous);
    clearError(renameErrors_, current);
    clearError(renameErrors_, *previous);
  }
  // Saved before the restart, so the scheduler begins with the restored path on record. A failed
  // save is logged and the backup still restarts.
  if (Error serr = db_->SaveRoot(b->GetRoot())) {
    log::Printf("backup: unable to save restored path after rename failure for {}: {}", previous->String(),
                serr.Message());
  }
  restartBackupAfterRenameFailure(b);
  log::Printf("backup: rename failed, restored missing state for {}", previous->String());
}

// Attaches and starts the scheduler that Relocate removed, then reloads the excludes for the path
// the backup has now. The excludes are reloaded even if the scheduler could not be attached or
// started.
void Manager::restartBackupAfterRenameFailure(const std::shared_ptr<backup::Backup>& b) {
  const std::string root = b->Path().String();
  if (Error err = b->AttachScheduler(*scheduler_, external_->Events())) {
    log::Printf("backup: unable to attach scheduler after rename failure for {}: {}", root, err.Message());
  } else if (Error err2 = b->StartScheduling(false)) {
    log::Printf("backup: unable to restart scheduler after rename failure for {}: {}", root, err2.Message());
  }
  if (Error err = excluder_->Reload()) {
    log::Printf("backup: unable to reload excludes after rename failure for {}: {}", root, err.Message());
  }
}

}  // namespace qorsa::backupapp
