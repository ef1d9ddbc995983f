#include "exe/qorsad/daemon/backup/scan.h"

#include <cstdlib>
#include <deque>
#include <mutex>

#include "exe/qorsad/daemon/backup/require.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/path/files/files.h"
#include "pkg/report/iostats/iostats.h"

namespace qorsa::backup {

namespace {

constexpr int32_t kBackupPaused = 130;

// One file on its way through added: sent out with its request, and handed back by the upload
// callback with err filled in. A retry reuses the same request object, so a corrected size stays
// in it. The file is shared with the queue item's diff, not copied.
struct wrapped_request {
  std::shared_ptr<qftp::UploadFileRequest> req;
  Error err;
  std::shared_ptr<backupmodel::File> f;
};

// The results of one folder's uploads. Upload tasks never wait for the folder's task: it takes
// whatever has come in at each wake, so small uploads cost no hand-over each.
class uploadResults {
 public:
  void Put(wrapped_request w) {
    {
      std::lock_guard lock(mu_);
      done_.push_back(std::move(w));
    }
    // Notified after the lock is released, so the woken waiter can take the mutex at once.
    cv_.notify_one();
  }
  // Waits for at least one result and takes all there are.
  void TakeAll(std::deque<wrapped_request>& out) {
    std::unique_lock lock(mu_);
    // The predicate also covers a result that was put before this wait began, whose notification
    // would otherwise be missed.
    cv_.wait(lock, [&] { return !done_.empty(); });
    // The caller must pass an empty deque: anything left in it would be swapped into done_ and
    // come back later as a new result.
    out.swap(done_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<wrapped_request> done_;
};

void requireDeps(const ScanDeps& d) {
  RequirePieces("start a backup scan",
                {{!d.backup, "folder"}, {!d.db, "database"}, {!d.excluder, "ignore rules"}, {!d.remote, "remote tree"},
                 {!d.queueFactory, "queue factory"}, {!d.settings, "settings"}, {!d.stats, "input/output statistics"},
                 {!d.store, "history store"}, {!d.owner, "folder's scheduler"}, {!d.crash, "crash reporter"},
                 {!d.scanThrottler, "scan slot"}});
}

// What the queue of one scan runs: the folder work, and the batch its records are held in.
class scanWork final : public QueueWork {
 public:
  scanWork(std::shared_ptr<FolderWork> work, std::shared_ptr<BatchDB> batch, std::shared_ptr<crash::CrashReporter> crash)
      : work_(std::move(work)), batch_(std::move(batch)), crash_(std::move(crash)) {}
  void Perform(const root::Root& r, QueueItem& item, const std::function<void(bool)>& done,
               const std::shared_ptr<observe::TransferGroup>& group) override {
    try {
      work_->perform(r, item, done, group);
    } catch (const std::exception& e) {
      // Reported here, where the reporter is known; the queue logs it and passes it on.
      crash_->Capture(fmt::format("Panic in backup queue: {}", e.what()), crash::CurrentStack());
      crash_->Flush(std::chrono::seconds(2));
      throw;
    }
  }
  void Completed(bool updated, const backupmodel::Folder& f) override { work_->completed(updated, f); }
  void Flush() override {
    Error e = batch_->Flush();
    if (e && !errors::Is(e, database::ErrNoSuchBucket())) log::Printf("Error saving folders: {}", e);
  }

 private:
  std::shared_ptr<FolderWork> work_;
  std::shared_ptr<BatchDB> batch_;
  std::shared_ptr<crash::CrashReporter> crash_;
};

datetime::Time now(concurrent::Clock& clock) {
  return datetime::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.Now())).Local();
}

// Best effort: without a working tree nothing is marked, and the result is dropped. A path marked
// here has to be unmarked on every way out of the work on it.
void markBusy(const std::shared_ptr<workingtree::WorkingTree>& wt, const LPath& p) {
  if (wt) (void)wt->Add(p);
}
void unmarkBusy(const std::shared_ptr<workingtree::WorkingTree>& wt, const LPath& p) {
  if (wt) (void)wt->Remove(p);
}

}  // namespace

Result<scanRequest> CheckScan(const ScanDeps& d, backupmodel::ScanOperation op, std::vector<LPath> paths) {
  requireDeps(d);
  if (d.backup->IsBusy()) return errors::Fail(errors::New("busy"));
  const LPath root = d.backup->Path();
  if (paths.empty()) paths.push_back(root);
  scanRequest req{op, std::move(paths)};
  if (d.backup->IsPaused() || d.owner->State() != kStateRunning) {
    return errors::Fail(coded::Errorf(kBackupPaused, "cannot scan [{}]: paused", req.String()));
  }
  if (op == backupmodel::ScanOperation::EventScan) {
    std::vector<LPath> kept;
    for (auto& p : req.Paths) {
      auto info = d.rt.env->Lstat(p);
      if (!info) {
        log::Printf("could not stat fsevent path ({}) => {}", p, info.error());
        continue;
      }
      auto [ignored, reason] = d.excluder->Ignore(p, root, *info);
      if (ignored) {
        if (LogScanIgnores()) log::Printf("backup: ignored {} {}", p, reason);
        continue;
      }
      kept.push_back(std::move(p));
    }
    req.Paths = std::move(kept);
  }
  log::Printf("backup: requested {}", req.String());
  return req;
}

std::optional<StartedScan> startScan(const ScanDeps& d, const scanRequest& req) {
  requireDeps(d);
  RequirePieces("start a backup scan", {{!d.queueDone, "queue's end receiver"}});
  log::Printf("backup: starting {}", req.String());
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  auto q = doScan(d, ctx, req);
  if (!q) {
    d.scanThrottler->Release();
    log::Printf("Error occurred starting {}: {}", backupmodel::String(req.Operation), q.error());
    if (auto wt = d.backup->WorkingTree()) wt->ForceNotify();
    cancel();
    return std::nullopt;
  }
  return StartedScan{*q, ctx, cancel};
}

Result<std::shared_ptr<Queue>> doScan(const ScanDeps& d, const concurrent::Context& ctx, const scanRequest& req) {
  auto hint = [&](int h) { d.owner->Hint(h); };
  hint(kHintBackupScan);
  LogScanIgnores() = d.settings->GetLogScanIgnores();
  const LPath root = d.backup->Path();
  auto failStart = [&](Error err) -> Result<std::shared_ptr<Queue>> {
    hint(kHintBackupScanFinished);
    d.backup->UpdateRoot([](backupmodel::Root& r) { r.LastScan = datetime::Time(); });
    return errors::Fail(std::move(err));
  };
  if (!d.owner->RootExists()) {
    d.backup->ReportRootDeleted();
    return failStart(errors::Errorf("Root is not mounted [{}]", root));
  }
  auto fsid = EnvFilesystemID(*d.rt.env, root);
  if (!fsid) {
    if (files::IsPermissionDeniedError(fsid.error())) {
      d.backup->ReportRootPermissionDenied(fsid.error());
    } else {
      d.backup->ReportRootDeleted();
    }
    return failStart(errors::Errorf("Unable to get filesystemid for path: {} error:{}", root, fsid.error()));
  }
  auto remote = d.backup->RemotePath();
  if (!remote) return failStart(remote.error());

  log::Printf("backup: running {}", req.String());
  auto startedAt = now(*d.rt.clock);
  d.backup->UpdateRoot([&](backupmodel::Root& r) {
    r.LastScan = datetime::Time();
    r.LastScanStarted = startedAt;
  });
  std::shared_ptr<backuphistory::Session> session = d.store->Start(root);
  const bool partial =
      req.Operation == backupmodel::ScanOperation::PartialScan || req.Operation == backupmodel::ScanOperation::EventScan;
  // The scan's folder records go to the store in groups, one commit each; each record is held
  // only after its folder's uploads have finished, so the store never claims an upload that did
  // not happen, and what it holds reaches the store within a second or at the queue's end.
  auto batch = std::make_shared<BatchDB>(d.db);
  ScanDeps scanDeps = d;
  scanDeps.db = batch;
  auto work = std::make_shared<scanWork>(std::make_shared<FolderWork>(scanDeps, ctx, session, partial), batch, d.crash);
  auto q = d.queueFactory->newQueue(d.backup, *remote, d.queueDone, work, session, req.Operation);

  ScannerDeps sd;
  sd.backup = d.backup;
  sd.queue = q;
  sd.remote = d.remote;
  sd.db = batch;
  sd.owner = d.owner;
  sd.excluder = d.excluder;
  sd.settings = d.settings;
  sd.rt = d.rt;
  sd.isDesktop = d.isDesktop;
  sd.clock = d.rt.clock;
  sd.crash = d.crash;
  auto scanner = std::make_shared<Scanner>(std::move(sd));
  if (!d.rt.executor->Post([scanner, req, session, slot = d.scanThrottler] {
        scanner->scanTree(req.Operation, req.Paths, *session, *slot);
      })) {
    // The daemon is stopping: the walk never starts, so the slot and the queue end here.
    d.scanThrottler->Release();
    q->Close();
  }
  return q;
}

FolderWork::FolderWork(const ScanDeps& d, concurrent::Context ctx, std::shared_ptr<backuphistory::Session> session,
                       bool partial)
    : d_(d), ctx_(std::move(ctx)), session_(std::move(session)), partial_(partial) {}

// Makes the folder if needed, then deletes, then uploads, and calls done exactly once on a normal
// return, with true if the record may have changed and should be stored.
void FolderWork::perform(const root::Root& root, QueueItem& item, const std::function<void(bool)>& done,
                         const std::shared_ptr<observe::TransferGroup>& group) {
  bool created = false;
  // Only an unsaved folder without children gets a Mkdir of its own. If it fails, Saved stays
  // false and, with nothing else to do for the folder, done gets false.
  if (!item.Saved && !item.Folder.HasChildren()) {
    auto rp = root.RemotePath(item.Folder.Path);
    if (!rp) {
      log::Printf("cannot act on item {}: {}", item.Folder.Path, rp.error());
      done(false);
      return;
    }
    if (Error e = d_.remote->Mkdir(*rp)) {
      log::Printf("error mkdir {}: {}", *rp, e);
    } else {
      log::Printf("remote mkdir -p {}", item.Folder.Path);
      item.Folder.Saved = true;
      item.Saved = true;
      created = true;
    }
  }
  // Deletes go before uploads, so a delete cannot take away something uploaded under the same name
  // in this pass. Both results are kept in variables because calling the two inside the || below
  // would skip the uploads after a delete.
  bool del = deleted(root, item.Folder, item.Diff.DeletedFiles, item.Diff.DeletedFolders);
  std::vector<std::shared_ptr<backupmodel::File>> up = item.Diff.AddedFiles;
  up.insert(up.end(), item.Diff.ModifiedFiles.begin(), item.Diff.ModifiedFiles.end());
  bool add = added(root, item.Folder, up, group);
  done(created || del || add);
}

void FolderWork::completed(bool updated, const backupmodel::Folder& folder) {
  // The held lines are taken out even when nothing is stored below, so lines of a folder that was
  // cut short are dropped and do not pile up. The lock is released before the store is called.
  std::vector<std::string> lines;
  {
    std::lock_guard lock(recordedMu_);
    if (auto it = recorded_.find(folder.Path.String()); it != recorded_.end()) {
      lines = std::move(it->second);
      recorded_.erase(it);
    }
  }
  // After a stop the queue may have been closed already and still pass items on; a folder
  // whose uploads were cut short is found again by the next scan.
  if (!updated || ctx_.Err()) return;
  // The lines go along with the record, so they are logged only if the record really gets stored.
  Error e = d_.db->SaveFolderAndLog(d_.backup->DatabaseID(), folder, std::move(lines));
  if (e && !errors::Is(e, database::ErrNoSuchBucket())) log::Printf("Error saving folder {}: {}", folder.Path, e);
}

bool FolderWork::deleted(const root::Root& root, backupmodel::Folder& folder,
                         const std::vector<std::shared_ptr<backupmodel::File>>& files,
                         const std::vector<std::string>& folders) {
  if (files.empty() && folders.empty()) return false;
  auto wt = d_.backup->WorkingTree();
  // Not found: the item is already gone, which is what the delete was for.
  auto gone = [](const Error& e) { return !e || qftp::ErrorIsNotFound(e); };
  for (const auto& f : files) {
    LPath path = folder.Path.Join(f->Name);
    auto rp = root.RemotePath(path);
    if (!rp) {
      log::Printf("deleted err: {}", rp.error());
      continue;
    }
    // Asked again for each item, since a drive can go away in the middle of the loop. Its files
    // would then all look deleted, and going on would empty the remote copy.
    if (!fsutil::PathExists(d_.backup->Path(), *d_.rt.env)) {
      log::Printf("Skipping delete of {} after sudden root-unmount", *rp);
      continue;
    }
    d_.backup->ClearUploadError(path);
    markBusy(wt, path);
    log::Printf("Deleting remote file: {}", *rp);
    Error e = d_.remote->Delete(ctx_, *rp);
    if (!gone(e)) {
      log::Printf("Error deleting {}", *rp);
      markDirty(path);
      // The record stored after this folder's work must keep the mark too.
      if (backupmodel::File* kept = folder.Get(f->Name)) kept->Dirty = true;
    } else {
      log::Printf("Deleted {}", *rp);
      if (folder.ContainsFilename(f->Name)) folder.Remove(f->Name);
    }
    unmarkBusy(wt, path);
  }
  for (const auto& name : folders) {
    LPath path = folder.Path.Join(name);
    d_.backup->ClearUploadErrors(folder.Path);
    // Marked before the checks below, so each early exit of this loop has to unmark the path
    // itself.
    markBusy(wt, path);
    auto rp = root.RemotePath(path);
    if (!rp) {
      log::Printf("deleted err: {}", rp.error());
      unmarkBusy(wt, path);
      continue;
    }
    if (!fsutil::PathExists(d_.backup->Path(), *d_.rt.env)) {
      log::Printf("Skipping delete of {} after sudden root-unmount", *rp);
      unmarkBusy(wt, path);
      continue;
    }
    log::Printf("Deleting remote folder: {}", *rp);
    Error e = d_.remote->Delete(ctx_, *rp);
    if (!gone(e)) {
      log::Printf("Error deleting {}: {}", *rp, e);
      markDirty(path);
    } else if (auto removed = d_.db->RemoveFolder(d_.backup->DatabaseID(), path); !removed) {
      log::Printf("Unable to clear database of {}: {}", path, removed.error());
    } else {
      log::Printf("Deleted folder {}", *rp);
      // Reached only when both the remote delete and the removal from the store succeeded; after a
      // failure of either, the name stays in the folder's record.
      folder.RemoveFolder(name);
      // Only partial and event scans subtract here, using the counts the store gave for the
      // removed subtree.
      if (partial_) d_.backup->Counter().AddFiles(-removed->Files, -removed->Bytes);
    }
    unmarkBusy(wt, path);
  }
  // True even if no delete succeeded, because the dirty marks set on the record above must be
  // stored as well.
  return true;
}

bool FolderWork::added(const root::Root& root, backupmodel::Folder& folder,
                       const std::vector<std::shared_ptr<backupmodel::File>>& files,
                       const std::shared_ptr<observe::TransferGroup>& group) {
  // A folder with subfolders but no files to send goes on, starts nothing and returns true, so
  // that its record with the subfolder names is stored.
  if (files.empty() && folder.Folders.empty()) return false;
  auto wt = d_.backup->WorkingTree();
  auto results = std::make_shared<uploadResults>();
  auto remote = d_.remote;
  // Started here without a task each: a waiting upload holds no thread, and this task's wait for
  // the results needs no other task of the executor.
  std::vector<wrapped_request> launches;
  // Only collects. Nothing starts until submitAll, so a retry decided in the loop below waits for
  // the next round.
  auto launch = [&](wrapped_request w) { launches.push_back(std::move(w)); };
  auto submitAll = [&] {
    for (auto& w : launches) {
      // StartUpload gets a plain reference to the request, so the callback's shared pointer keeps
      // the request alive until the upload ends. The callback touches only results and its own
      // entry, never launches, and may therefore run on any thread.
      auto one = std::make_shared<wrapped_request>(std::move(w));
      remote->StartUpload(*one->req, [results, one](const Error& err) {
        one->err = err;
        results->Put(std::move(*one));
      });
    }
    launches.clear();
  };
  // Counts files, not attempts: a retry leaves it alone, and only a success or a final failure
  // lowers it.
  int64_t pending = 0;
  const std::string name = d_.backup->Name();
  for (const auto& f : files) {
    LPath path = folder.Path.Join(f->Name);
    auto req = root.CreateUploadRequest(*f, path);
    if (!req) {
      log::Printf("Error creating upload req: {}", req.error());
      continue;
    }
    (*req)->IOTags = {"backup", name};
    (*req)->TransferGroup = group;
    (*req)->Ctx = ctx_;
    markBusy(wt, path);
    ++pending;
    launch(wrapped_request{std::shared_ptr<qftp::UploadFileRequest>(std::move(*req)), Error(), f});
  }

  submitAll();

  std::map<std::string, int> retries;
  auto& counter = d_.backup->Counter();
  const LPath rootPath = d_.backup->Path();
  std::vector<std::string> recorded;
  std::deque<wrapped_request> arrived;
  while (pending > 0) {
    // Collected retries must go out before the wait. If all pending files were among them, TakeAll
    // would wait for a result that nothing is going to deliver.
    if (arrived.empty()) {
      submitAll();  // the retries of the last round
      results->TakeAll(arrived);
    }
    wrapped_request w = std::move(arrived.front());
    arrived.pop_front();
    auto& req = *w.req;
    const LPath path = req.LocalPath;
    if (!w.err) {
      --pending;
      counter.AddUploading(-1, -w.f->Size);
      w.f->Dirty = false;
      session_->Complete(measure::Count{1, w.f->Size, 0});
      d_.backup->ClearUploadError(path);
      w.f->Checksum = req.Checksum;
      w.f->State = std::string(backupmodel::kStateCompleted);
      // Puts the checksum and the completed state into the folder's record, which completed saves
      // later.
      folder.Update(*w.f);
      unmarkBusy(wt, path);
      // Relative path, size and checksum: the log shows what went up and, once the folder's
      // record is stored, what the store holds.
      auto rel = path.RelativeTo(rootPath);
      const std::string what = fmt::format("{} {} {}", rel ? rel->String() : path.String(), w.f->Size, req.Checksum);
      log::Printf("backup: uploaded {}", what);
      recorded.push_back("backup: recorded " + what);
      continue;
    }
    const Error& err = w.err;
    // Moves the remote folder out of the way, then falls through to the retry rules below:
    // photo.jpg becomes "photo (Conflict).jpg" and the next attempt finds the name free. A failed
    // move is only logged, and the upload is still tried again.
    if (apierror::IsFileOntoFolder(err)) {
      auto target = ConflictName(req.RemotePath);
      log::Printf("Encountered remote folder @ target file path. Renaming {} => {}", req.RemotePath, target);
      if (Error e = remote->Move(req.RemotePath, target)) log::Printf("Error fixing file onto folder: {}", e);
    }
    const Error cause = errors::Cause(err);
    // Starts at 0 for a new path. With kUploadRetries at 4 it can grow from 0 to 4, so a file that
    // keeps failing gets its first attempt and four more, five in all.
    int& n = retries[path.String()];
    bool retry = false;
    if (errors::Is(err, aborterror::ErrAborted()) || apierror::IsInsufficientCapacity(err)) {
      retry = false;
    } else if (const auto* sc = qftp::ErrIsSizeChange(err)) {
      if (n < kUploadRetries) {
        // The next attempt expects the size the error reported. It draws on the same allowance of
        // four, so a file that keeps changing cannot hold the folder for ever.
        req.Size = sc->NewSize;
        ++n;
        retry = true;
      }
    } else if (apierror::IsNetworkDown(cause) || files::IsNotExistsOrBadNetPathError(cause) ||
               files::IsPermissionDeniedError(cause)) {
      // Trying again at once would not help when the network is down, the file is gone or access
      // is denied; the next scan takes it up.
      retry = false;
    } else if (n < kUploadRetries) {
      log::Printf("Error uploading [#{}] {} => {}", n + 1, path, err);
      ++n;
      retry = true;
    }
    if (retry) {
      d_.stats->RemoveFile(iostats::Action::Read, iostats::Source::Disk, w.f->Size, req.Tags());
      launch(std::move(w));
      continue;
    }
    --pending;
    // Lowered once per file, at its final outcome, so retries do not drive it below zero.
    counter.AddUploading(-1, -w.f->Size);
    if (group) group->Add(measure::Count{-1, -req.Size, 0});
    // A file that was not uploaded must not stand in the stored record, or the next scan would
    // take it as backed up. Without it, that scan finds the file as added.
    if (folder.ContainsFilename(w.f->Name)) folder.Remove(w.f->Name);
    // Neither a vanished file nor an aborted upload becomes an upload error: the first has nothing
    // left to back up, the second was stopped on purpose.
    if (files::IsNotExistsOrBadNetPathError(cause)) {
      log::Printf("backup: file dissappeared while uploading [{}]", req.RemotePath);
    } else if (!errors::Is(err, aborterror::ErrAborted())) {
      d_.backup->AddUploadError(path, *w.f, err);
    }
    counter.AddFiles(-1, -w.f->Size);
    unmarkBusy(wt, path);
  }
  // Handed over before perform calls done, so completed finds the lines under the same path.
  if (!recorded.empty()) {
    std::lock_guard lock(recordedMu_);
    auto& held = recorded_[folder.Path.String()];
    held.insert(held.end(), std::make_move_iterator(recorded.begin()), std::make_move_iterator(recorded.end()));
  }
  return true;
}

void FolderWork::markDirty(const LPath& path) {
  if (Error e = d_.db->MarkDirty(d_.backup->DatabaseID(), path)) {
    log::Printf("could not mark {} as dirty {}", path, e);
    d_.crash->CaptureTagged("dirty-mark-fail", path.String(), e.Message(), crash::CurrentStack());
    d_.crash->Flush(std::chrono::seconds(5));
    return;
  }
  log::Printf("marked {} as dirty", path);
}

// The innermost cause chooses the code, so wrapping does not change it, while the text mostly
// keeps the outer error. A network failure wrapped as "upload: connect: network is down" gets the
// network code and that whole text; permission and storage faults get a fixed text instead.
qerror::BackupError backupFileError(const LPath& path, const Error& err) {
  const Error cause = errors::Cause(err);
  qerror::BackupError rec;
  rec.set_path(path.String());
  if (files::IsPermissionDeniedError(cause)) {
    rec.set_code(qerror::BackupError::PermissionDenied);
    rec.set_message(fmt::format("qorsad does not have permission to open {}", path));
  } else if (files::IsStorageCrcError(cause) || files::IsStorageTimeoutError(cause)) {
    rec.set_code(qerror::BackupError::UploadFailed);
    rec.set_message(
        "The operating system reported a storage hardware I/O error (drive or connection issue). Please replug "
        "external drives, try another cable/port, or check the disk for errors.");
  } else if (apierror::IsInsufficientCapacity(cause)) {
    rec.set_code(qerror::BackupError::NotEnoughSpace);
    rec.set_message(err.Message());
  } else {
    rec.set_code(apierror::IsNetworkDown(cause) ? qerror::BackupError::NetworkError
                                                : qerror::BackupError::UploadFailed);
    rec.set_message(err.Message());
  }
  return rec;
}

}  // namespace qorsa::backup
