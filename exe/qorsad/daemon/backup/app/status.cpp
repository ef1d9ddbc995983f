// What the local API reads about backups: status, history, path status and the two streams.
#include <fmt/format.h>

#include "exe/qorsad/daemon/backup/app/manager.h"
#include "exe/qorsad/daemon/backup/app/sametext.h"
#include "pkg/log/log.h"
#include "pkg/pacer/pacer.h"

namespace qorsa::backupapp {

using backup::BackupUpdateHint;
using namespace std::chrono_literals;

namespace {

constexpr size_t kErrorsPerResponse = 500;
constexpr concurrent::Duration kStreamPace = 100ms;

}  // namespace

status::Backup Manager::getStatus(backup::Backup& b, bool verbose, const backuphistory::HistoryMap& history) {
  const backupmodel::Root root = b.GetRoot();
  const bool exists = cfg_.WorkWatcher ? cfg_.WorkWatcher->RootExists(root.Path) : true;
  status::Backup st = b.StatusExists(exists);
  {
    // Its work stopped with the connection and a scan of it follows the reconnection: it is not
    // up to date.
    std::lock_guard lock(wasWorkingMu_);
    if (auto it = wasWorking_.find(root.Path); it != wasWorking_.end() && it->second) st.set_waitingforscan(true);
  }
  st.set_ratelimited(cfg_.Observer && cfg_.Observer->GetRateLimited());
  if (auto it = history.find(root.Path.String()); it != history.end() && !it->second.empty()) {
    st.clear_history();
    if (verbose) {
      for (const auto& h : it->second) *st.add_history() = h;
    } else {
      *st.add_history() = it->second.front();
    }
    const int64_t started = it->second.front().started() * 1000;
    if (started > st.lastscanstartedms()) st.set_lastscanstartedms(started);
  }
  if (auto s = b.GetScheduler()) {
    if (auto next = s->NextBackup()) {
      st.set_nextbackupms(std::chrono::duration_cast<std::chrono::milliseconds>(next->time_since_epoch()).count());
    }
    if (auto prev = s->PreviousBackup()) {
      st.set_previousbackupms(std::chrono::duration_cast<std::chrono::milliseconds>(prev->time_since_epoch()).count());
    }
  }
  const bool deleting = b.IsDeleting(), renaming = b.IsRenaming();
  st.set_deleting(deleting);
  st.set_deleteerror(root.BackupDeleteError);
  st.set_renaming(renaming);
  st.set_renameerror(root.BackupRenameError);
  if (deleting || renaming) {
    st.mutable_errors()->Clear();
    st.clear_errorfiles();
    st.clear_errorfolders();
  }
  return st;
}

status::BackupStatus Manager::Status(bool verbose) {
  status::BackupStatus out;
  const std::string name = cfg_.Device->Name();
  if (name.empty()) {
    out.mutable_disabled();
    return out;
  }
  auto* en = out.mutable_enabled();
  en->set_devicename(name);
  const auto history = history_->All();
  for (const auto& b : BackupsSorted()) *en->add_backups() = getStatus(*b, verbose, history);
  return out;
}

// A named backup gets an entry even without history, because operator[] creates it. Without a name
// the reply covers the whole history and leaves out empty lists.
Result<api::BackupHistoryResponse> Manager::BackupHistory(const api::BackupHistoryRequest& r) {
  api::BackupHistoryResponse out;
  if (!r.backup().empty()) {
    auto path = localpath::NewFromPublicString(r.backup());
    if (!path) return errors::Fail(path.error());
    auto& entry = (*out.mutable_history())[path->String()];
    for (const auto& h : history_->History(*path)) *entry.add_histories() = h;
    return out;
  }
  for (const auto& [p, list] : history_->All()) {
    if (list.empty()) continue;
    auto& entry = (*out.mutable_history())[p];
    for (const auto& h : list) *entry.add_histories() = h;
  }
  return out;
}

Result<api::ListRootsResponse> Manager::ListRoots(const api::ListRootsRequest&) {
  api::ListRootsResponse out;
  for (const auto& b : BackupsSorted()) out.add_roots(b->Path().String());
  return out;
}

// The first match wins: outside a backup, root, being worked on, in error, known to the database,
// excluded. A working file that also has an old error therefore reads as working. A failed
// database read or Lstat comes back as an error, not as a status.
Result<PathBackupStatus> Manager::QueryPathBackupStatus(const LPath& path, bool isFolder) {
  PathBackupStatus out;
  auto b = BackupForPath(path);
  if (!b) {
    out.NotInBackup = true;
    return out;
  }
  const backupmodel::Root root = b->GetRoot();
  const auto errs = b->ErrorPaths();
  out.BackupPath = root.Path;
  out.Paused = root.Paused;
  auto tree = b->WorkingTree();
  const bool working = tree && tree->Contains(path);
  // SameText rather than ==, so "/home/a/" still matches the root "/home/a". The root speaks for
  // its whole tree: one error anywhere in the backup gives NodeError, unless the root is being
  // worked on.
  if (SameText(path.String(), root.Path.String())) {
    out.IsRoot = true;
    out.Status = working ? api::NodeWorking : !errs.empty() ? api::NodeError : api::NodeUpdated;
    // An error shows through a pause: the user has something to fix.
    if (out.Status == api::NodeError) out.Paused = false;
    return out;
  }
  if (working) {
    out.Status = api::NodeWorking;
    return out;
  }
  if (isFolder) {
    for (const auto& [p, e] : errs) {
      if (p.Equal(path) || path.IsParentOf(p)) {
        out.Status = api::NodeError;
        out.Paused = false;
        return out;
      }
    }
    auto folder = db_->GetFolder(b->DatabaseID(), path);
    if (!folder) return errors::Fail(folder.error());
    // A folder without a database record falls through to the exclusion check, as does a file its
    // parent's record does not list.
    if (*folder) {
      out.Status = api::NodeUpdated;
      return out;
    }
  } else {
    if (errs.contains(path)) {
      out.Status = api::NodeError;
      out.Paused = false;
      return out;
    }
    // A file is found through its parent: for "/r/docs/a.txt" the record of "/r/docs" is loaded
    // and asked for "a.txt".
    auto folder = db_->GetFolder(b->DatabaseID(), path.MustDir());
    if (!folder) return errors::Fail(folder.error());
    if (*folder && (*folder)->Get(path.Base())) {
      out.Status = api::NodeUpdated;
      return out;
    }
  }
  auto info = cfg_.rt.env->Lstat(path);
  if (!info) return errors::Fail(info.error());
  if (excluder_->Ignore(path, root.Path, *info).first) {
    out.Status = api::NodeExcluded;
    return out;
  }
  return PathBackupStatus{api::NoNodeStatus, LPath(), false, true, false};
}

namespace {

// The end of one state stream: the first error wins, later ones are dropped.
struct StreamEnd {
  std::mutex mu;
  std::optional<Error> err;
  const concurrent::Chan<concurrent::Unit> done = concurrent::Chan<concurrent::Unit>::Make();
  std::mutex sendMu;  // one send at a time on the stream
  // err is stored before done closes, so whoever wakes on done finds it set. The early return also
  // keeps done from being closed twice.
  void End(Error e) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(e);
    }
    done.Close();
  }
  bool Ended() {
    std::lock_guard lock(mu);
    return err.has_value();
  }
};

}  // namespace

// Blocks for the life of the stream: it sends the first full list, then waits while the observer
// hook and the paced tasks send the changes.
Error Manager::StreamBackupState(const concurrent::Context& ctx, int64_t streamID, const BackupStateSender& send) {
  // The newest stream takes over here. An older one notices at its next update, when its hook sees
  // a different id and ends with "replaced".
  currentStream_.store(streamID);
  log::Printf("stream.backup.state starting {}", streamID);
  auto end = std::make_shared<StreamEnd>();
  // end and send are captured by value, because the hook and the paced tasks can still run after
  // this call has returned.
  auto sendOne = [end, send](const api::StreamBackupStateResponse& r) {
    std::lock_guard lock(end->sendMu);
    return send(r);
  };
  auto group = std::make_shared<pacer::PaceGroup>(kStreamPace, *cfg_.rt.clock);
  std::weak_ptr<Manager> weak = weak_from_this();
  scheduler_->BackupObserver()->OnUpdate([weak, streamID, end, group, sendOne](backup::Backup& b,
                                                                              BackupUpdateHint h) -> bool {
    if (end->Ended()) return false;
    auto self = weak.lock();
    if (!self) {
      end->End(errors::New("backup manager gone"));
      return false;
    }
    if (self->currentStream_.load() != streamID) {
      end->End(errors::New("replaced"));
      return false;
    }
    const LPath root = b.Path();
    // A deletion is sent at once instead of paced: a paced task holds only a weak pointer and
    // could find the backup gone.
    if (h == BackupUpdateHint::BackupDeleted) {
      api::StreamBackupStateResponse r;
      *r.mutable_backup() = self->getStatus(b, true, self->history_->All());
      r.set_removed(true);
      group->Remove(root);
      if (Error err = sendOne(r)) {
        end->End(err);
        return false;
      }
      return true;
    }
    std::weak_ptr<backup::Backup> wb = b.weak_from_this();
    // The status is read when the task runs, not when the hint came, so it shows the state at
    // sending. Ended is asked again because the stream may have finished in between.
    group->For(root)->Do([weak, wb, end, sendOne] {
      auto self = weak.lock();
      auto b = wb.lock();
      if (!self || !b || end->Ended()) return;
      api::StreamBackupStateResponse r;
      *r.mutable_backup() = self->getStatus(*b, true, self->history_->All());
      if (Error err = sendOne(r)) end->End(err);
    });
    return true;
  });
  // The hook is in place before the whole list goes out, so no change after the list is missed.
  {
    const auto history = history_->All();
    for (const auto& b : BackupsSorted()) {
      api::StreamBackupStateResponse r;
      *r.mutable_backup() = getStatus(*b, true, history);
      (void)sendOne(r);
    }
  }
  log::Printf("stream.backup.state started {}", streamID);
  // The stream also ends when its caller goes.
  concurrent::Select().Recv(ctx.Done()).Recv(end->done).Wait();
  if (Error err = ctx.Err()) end->End(err);
  Error result;
  {
    std::lock_guard lock(end->mu);
    // err is set by now: done closes only after End has stored one, and a finished context has
    // just offered its own.
    result = *end->err;
  }
  log::Printf("stream.backup.state {} err: {}", streamID, result.Message());
  return result;
}

void Manager::AddUpdateListener(std::function<void(std::string_view hint)> listener) {
  scheduler_->BackupObserver()->OnUpdate([listener = std::move(listener)](backup::Backup&, BackupUpdateHint h) {
    listener(backup::String(h));
    return true;
  });
}

// The path may lie anywhere inside a backup. The errors are fetched once, so later changes are not
// in this stream; without errors nothing is sent.
Error Manager::StreamBackupErrors(const concurrent::Context&, const api::BackupErrorsRequest& r,
                                  const localapi::Sender<api::BackupErrorsResponse>& send) {
  auto path = localpath::NewFromPublicString(r.path());
  if (!path) return path.error();
  auto b = BackupForPath(*path);
  if (!b) return errors::Errorf("No such backup: {}", path->String());
  auto [files, folders] = b->GetErrors();
  size_t fi = 0, fo = 0;
  // Full batches of files go first. With 1200 files and 400 folders there are two responses of 500
  // files, then one of 200 files and 300 folders, then one of 100 folders.
  while (files.size() - fi >= kErrorsPerResponse) {
    api::BackupErrorsResponse resp;
    for (size_t i = 0; i < kErrorsPerResponse; ++i) *resp.add_errorfiles() = files[fi++];
    if (Error err = send(resp)) return err;
  }
  while (fi < files.size() || fo < folders.size()) {
    api::BackupErrorsResponse resp;
    size_t n = 0;
    // Needs no limit of its own, since the loop above leaves fewer than kErrorsPerResponse files.
    while (fi < files.size()) {
      *resp.add_errorfiles() = files[fi++];
      ++n;
    }
    while (fo < folders.size() && n < kErrorsPerResponse) {
      *resp.add_errorfolders() = folders[fo++];
      ++n;
    }
    if (Error err = send(resp)) return err;
  }
  return {};
}

}  // namespace qorsa::backupapp
