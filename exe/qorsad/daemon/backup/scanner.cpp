#include "exe/qorsad/daemon/backup/scanner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "exe/qorsad/daemon/backup/require.h"
#include "pkg/log/log.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/path/files/files.h"
#include "pkg/strings/strings.h"

namespace qorsa::backup {

namespace {

// Go's text form of a file mode, type letter first.
std::string modeString(mode_t m) {
  std::string s;
  switch (m & S_IFMT) {
    case S_IFDIR: s += 'd'; break;
    case S_IFLNK: s += 'L'; break;
    case S_IFIFO: s += 'p'; break;
    case S_IFSOCK: s += 'S'; break;
    case S_IFBLK: s += 'D'; break;
    // A character device gets two letters, where the other types get one.
    case S_IFCHR: s += "Dc"; break;
    case S_IFREG: break;
    default: s += '?'; break;
  }
  const char* rwx = "rwxrwxrwx";
  // Bit 8 is the owner's read bit and bit 0 the others' execute bit, so a pipe with mode 0644
  // gives "prw-r--r--".
  for (int i = 0; i < 9; ++i) s += (m & (1 << (8 - i))) ? rwx[i] : '-';
  return s;
}

// Tells a walk stopped through the scheduler's state from a real failure, so that scanTree logs
// the two differently.
bool isAborted(const Error& err) { return errors::Is(err, aborterror::ErrAborted()); }

// Callers pass the added and the modified files, so the result is what is about to be uploaded;
// deleted files stay out of it.
backupmodel::Count sizeOf(const std::vector<std::shared_ptr<backupmodel::File>>& a,
                    const std::vector<std::shared_ptr<backupmodel::File>>& b) {
  backupmodel::Count c;
  for (const auto* l : {&a, &b}) {
    for (const auto& f : *l) {
      ++c.Files;
      c.Bytes += f->Size;
    }
  }
  return c;
}

// The scanned record completed with what the queue still has to act on.
void complete(backupmodel::Folder& s, const folderdiff::FolderDiff& d) {
  for (const auto& f : d.Files) s.Update(*f);
  for (const auto& n : d.Folders) s.AddFolder(n);
  // Deleted entries are missing from the scan, so they are put back here to stay in the record
  // that goes to the queue with the diff.
  for (const auto& f : d.DeletedFiles) s.Add(*f);
  for (const auto& n : d.DeletedFolders) s.AddFolder(n);
}

}  // namespace

// Reads the stored record of the folder being listed on a task of its own, so that its read and
// decoding overlap the listing. When the task has not begun by the time the record is needed,
// the walk reads it itself, so a busy machine costs no wait.
class recordReader {
 public:
  // The task can run before the constructor returns. It relies on worker_ being the last member,
  // so that the mutex, the state and the result exist before it starts.
  recordReader(std::shared_ptr<DB> db, std::string id)
      : db_(std::move(db)), id_(std::move(id)), worker_([this](std::stop_token st) { run(st); }) {}
  ~recordReader() {
    {
      std::lock_guard lock(mu_);  // or the task could miss the stop between its test and its wait
      worker_.request_stop();
    }
    // A plain condition_variable does not watch the stop token, so a sleeping task must be woken
    // to see the stop. A read in progress is waited for when worker_ joins.
    cv_.notify_all();
  }

  // The previous path must have been taken first: a read still running would end by setting kDone,
  // and the old folder's record would pass for the new one's.
  void Start(const LPath& path) {
    {
      std::lock_guard lock(mu_);
      path_ = path;
      state_ = kPending;
    }
    cv_.notify_all();
  }

  // The record of the path last started, read now when not read already.
  Result<std::optional<backupmodel::Folder>> Take() {
    std::unique_lock lock(mu_);
    // The task has not begun. Going back to kIdle withdraws the request, so the task sleeps on and
    // the caller does the read, without holding the lock.
    if (state_ == kPending) {
      state_ = kIdle;
      LPath path = std::move(path_);
      lock.unlock();
      return db_->GetFolder(id_, path);
    }
    // The task is reading or has finished. With nothing started this would wait for good, which is
    // why compareFolderToDB asks Started first.
    cv_.wait(lock, [&] { return state_ == kDone; });
    state_ = kIdle;
    return std::move(result_);
  }

  bool Started(const LPath& path) {
    std::lock_guard lock(mu_);
    // The state is tested first because Take can leave path_ moved from when it returns to kIdle.
    return state_ != kIdle && path_.Equal(path);
  }

 private:
  // Start moves kIdle to kPending. From there either Take goes straight back to kIdle, or the task
  // passes through kReading to kDone and Take then resets it.
  enum State { kIdle, kPending, kReading, kDone };

  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return st.stop_requested() || state_ == kPending; });
      if (st.stop_requested()) return;
      state_ = kReading;
      LPath path = path_;
      // The lock is dropped for the database read, so that Take can enter meanwhile and wait for
      // kDone.
      lock.unlock();
      auto r = db_->GetFolder(id_, path);
      lock.lock();
      result_ = std::move(r);
      state_ = kDone;
      cv_.notify_all();
    }
  }

  std::shared_ptr<DB> db_;
  const std::string id_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = kIdle;
  LPath path_;
  Result<std::optional<backupmodel::Folder>> result_ = std::optional<backupmodel::Folder>();
  std::jthread worker_;  // last: stops and joins before the rest goes
};

Result<std::string> EnvFilesystemID(fsenv::Env& env, const LPath& path) {
  auto st = env.StatFs(path);
  if (!st) return errors::Fail(st.error());
  return st->fsid;
}

std::atomic<bool>& LogScanIgnores() {
  static std::atomic<bool> v{false};
  return v;
}

std::string scanRequest::String() const {
  if (Operation == backupmodel::ScanOperation::EventScan) {
    std::string list;
    for (const auto& p : Paths) {
      if (!list.empty()) list += ' ';
      list += p.String();
    }
    return fmt::format("{} at [{}]", backupmodel::String(Operation), list);
  }
  // Just the first path is shown, and a request without paths ends after "at ".
  return fmt::format("{} at {}", backupmodel::String(Operation), Paths.empty() ? std::string() : Paths.front().String());
}

// Order counts: the same paths in another sequence make a different request.
bool scanRequest::Equal(const scanRequest& other) const {
  if (Operation != other.Operation || Paths.size() != other.Paths.size()) return false;
  for (size_t i = 0; i < Paths.size(); ++i) {
    if (!Paths[i].Equal(other.Paths[i])) return false;
  }
  return true;
}

Error toScannerStatError(const Error& err, const LPath&) {
  log::Printf("Unable to stat file: {}", err);
  return err;
}

Scanner::Scanner(ScannerDeps d) : d_(std::move(d)) {
  RequirePieces("run a backup walk",
                {{!d_.owner, "folder's scheduler"}, {!d_.settings, "settings"}, {!d_.crash, "crash reporter"}});
}

Scanner::~Scanner() = default;

void Scanner::hint(int h) { d_.owner->Hint(h); }

// An error here keeps scanTree from walking at all. Size counts the raw entries, before the ignore
// rules, so a root holding nothing but ignored files is not empty.
Error Scanner::checkRoot(backupmodel::ScanOperation) {
  const LPath root = d_.backup->Path();
  auto listing = d_.rt.env->List(root);
  if (!listing) {
    log::Printf("backup: sanity error for scan of path [{}] => [{}]", root, listing.error());
    d_.backup->IgnoredScanPath(root, listing.error());
    return listing.error();
  }
  if ((*listing)->Size() == 0) {
    // Off the desktop an empty root is refused whatever the database holds.
    bool refuse = !d_.isDesktop;
    if (!refuse) {
      // An empty root with stored content looks like an unmounted disk: the walk would delete
      // the whole remote backup.
      auto stored = d_.db->GetFolder(d_.backup->DatabaseID(), root);
      // A failed database read refuses too, since it cannot be told whether content was stored. A
      // root with no record, or with a record without children, passes as really empty.
      refuse = !stored || (*stored && (*stored)->HasChildren());
    }
    if (refuse) {
      log::Printf("Root unexpectedly empty. Ignoring incase of unmount [{}]", root);
      d_.backup->ReportRootEmpty();
      return errors::New("root empty");
    }
  }
  return {};
}

void Scanner::scanTree(backupmodel::ScanOperation op, const std::vector<LPath>& paths,
                       backuphistory::Session& session, throttler::Throttler& slot) {
  const std::string text = scanRequest{op, paths}.String();
  try {
    if (op == backupmodel::ScanOperation::FullScan || op == backupmodel::ScanOperation::Repair) {
      d_.backup->ResetInvalids();
      d_.backup->Counter().ClearFiles();
    }
    d_.queue->WaitForStart();
    if (!checkRoot(op)) {
      d_.backup->ClearRootError();
      auto started = d_.clock->Now();
      Error err = scanLoop(op, paths);
      auto& counter = d_.backup->Counter();
      measure::Count found = counter.Files();
      measure::Count up = counter.Uploading();
      log::Printf("backup: {} completed in {}. Found {} files {} [{}/{}]", text,
                  datetime::DurationString(d_.clock->Since(started)), found.Files, measure::SizeCalc(found.Bytes),
                  up.Files, measure::SizeCalc(up.Bytes));
      if (!err && found.Files == 0) {
        auto now = datetime::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(d_.clock->Now())).Local();
        d_.backup->UpdateRoot([&](backupmodel::Root& r) { r.LastCompleted = now; });
        hint(kHintBackupScanFinished);
      }
      session.SetTotal(measure::Count{found.Files, found.Bytes, 0});
      if (!err) {
        backupmodel::Root r = d_.backup->GetRoot();
        if (Error e = d_.db->SaveRoot(r)) log::Printf("Error saving root {} after scan: {}", r.Path, e);
      } else if (isAborted(err)) {
        log::Printf("Aborted {}", text);
      } else {
        log::Printf("Error running backup: {}", err);
      }
    }
  } catch (const std::exception& e) {
    const std::string stack = crash::CurrentStack();
    log::Printf("panic in scanTree {}\n{}", e.what(), stack);
    d_.crash->Capture(fmt::format("panic in scanTree {}", e.what()), stack);
    d_.crash->Flush(std::chrono::seconds(2));
  }
  slot.Release();
  d_.queue->Close();
  d_.backup->Counter().SetCurrentPath(relativepath::Path());
  hint(kHintBackupScanFinished);
}

Error Scanner::scanLoop(backupmodel::ScanOperation op, const std::vector<LPath>& paths) {
  using backupmodel::ScanOperation;
  std::vector<LPath> stack(paths.begin(), paths.end());
  const int64_t slow = d_.settings->GetSlowMoMode();
  const LPath root = d_.backup->Path();
  auto& counter = d_.backup->Counter();
  const auto begun = d_.clock->Now();
  auto lastProgress = begun, lastLog = begun;
  const bool logIgnores = LogScanIgnores().load(std::memory_order_relaxed);
  // The walks whose comparison starts with the stored record.
  const bool readAhead = op == ScanOperation::FullScan || op == ScanOperation::PartialScan ||
                         op == ScanOperation::EventScan;
  if (readAhead && !reader_) reader_ = std::make_unique<recordReader>(d_.db, d_.backup->DatabaseID());
  auto logIgnored = [&](const LPath& p, const std::string& reason) {
    if (logIgnores && reason != "appdata" && reason != "**.DS_Store") log::Printf("Ignored {} : {}", p, reason);
  };

  while (!stack.empty()) {
    LPath path = std::move(stack.back());
    stack.pop_back();
    auto now = d_.clock->Now();
    if (now - lastProgress > std::chrono::seconds(2)) {
      hint(kHintBackupScanning);
      lastProgress = now;
    }
    if (now - lastLog > std::chrono::seconds(10)) {
      log::Printf("scanning: {} for {} @ {}", counter.String(), datetime::DurationString(now - begun),
                  counter.CurrentPath());
      lastLog = now;
    }
    if (int32_t st = d_.owner->State(); st == kStateStopped || st == kStateStopping) {
      return aborterror::ErrAborted();
    }
    if (slow > 0) d_.clock->Sleep(std::chrono::milliseconds(slow));

    if (readAhead) reader_->Start(path);
    auto listing = d_.rt.env->List(path);
    if (!listing) {
      if (readAhead) (void)reader_->Take();
      log::Printf("Unable to readdir {}: {}", path, listing.error());
      if (!files::IsNotExist(listing.error())) d_.backup->IgnoredScanPath(path, listing.error());
      continue;
    }
    DirListing& l = **listing;
    backupmodel::Folder folder = backupmodel::NewFolder(path);
    folder.Files.reserve(l.Size());
    d_.excluder->CheckIgnoreFile();
    std::vector<std::string> unreadable;
    for (size_t i = 0; i < l.Size(); ++i) {
      const std::string& name = l.Name(i);
      LPath child = path.Join(name);
      if (slow > 0 && i % 100 == 0) d_.clock->Sleep(std::chrono::milliseconds(1));
      const mode_t type = l.Type(i);
      if (type != 0 && type != S_IFREG && type != S_IFDIR) {
        // Links, pipes, sockets and devices are never backed up; their type is all we need.
        log::Printf("Ignored {} : not regular file (mode: {})", child, modeString(type));
        continue;
      }
      auto info = l.Info(i);
      if (!info) {
        Error err = toScannerStatError(info.error(), child);
        backupmodel::File f;
        f.Name = name;
        d_.backup->AddUploadError(child, f, err);
        // Only an entry that is gone may lose its stored record; one that cannot be read now
        // keeps it, so its remote copy is not deleted.
        if (!files::IsNotExist(err)) unreadable.push_back(name);
        continue;
      }
      auto [ignored, reason] = d_.excluder->Ignore(child, root, *info);
      if (l.IsDir(i)) {
        if (!ignored) {
          if (op != ScanOperation::EventScan) stack.push_back(child);
          folder.AddFolder(name);
        } else {
          logIgnored(child, reason);
        }
      } else if (!S_ISREG(info->mode)) {
        log::Printf("Ignored {} : not regular file (mode: {})", child, modeString(info->mode));
      } else if (!ignored) {
        folder.Add(backupmodel::NewFile(name, *info));
      } else {
        logIgnored(child, reason);
      }
    }
    unreadable_ = std::move(unreadable);

    Counts counts;
    switch (op) {
      case ScanOperation::Repair:
      case ScanOperation::RemoteRepair:
      case ScanOperation::RepairDeviceCheck:
        if (Error e = compareFolderToRemote(folder, counts, op)) {
          log::Printf("Repair stopping after {}", e);
          return e;
        }
        break;
      case ScanOperation::RepairDryRun: {
        if (Error e = compareFolderToRemote(folder, counts, op)) {
          log::Printf("Repair stopping after {}", e);
          return e;
        }
        auto added = compareFolderToDB(folder, counts);
        if (!added) {
          log::Printf("Scan stopping after {}", added.error());
          return added.error();
        }
        break;
      }
      case ScanOperation::EventScan: {
        auto added = compareFolderToDB(folder, counts);
        if (!added) {
          log::Printf("Scan stopping after {}", added.error());
          return added.error();
        }
        for (const auto& n : *added) stack.push_back(path.Join(n));
        break;
      }
      case ScanOperation::Count:
        d_.queue->Add(std::move(folder), folderdiff::FolderDiff{}, false);
        break;
      default: {
        auto added = compareFolderToDB(folder, counts);
        if (!added) {
          log::Printf("Scan stopping after {}", added.error());
          return added.error();
        }
        break;
      }
    }
    const backupmodel::Count& found =
        (op == ScanOperation::PartialScan || op == ScanOperation::EventScan) ? counts.diff : counts.total;
    counter.AddFiles(found.Files, found.Bytes);
  }
  return {};
}

// Copying the reference's own entry into the scan makes both sides agree, so the diff does not
// take the name for deleted. A name the reference lacks stays out, and a folder put back is not
// walked.
void Scanner::carryOver(backupmodel::Folder& scanned, const backupmodel::Folder& reference) {
  for (const auto& name : unreadable_) {
    if (const backupmodel::File* f = reference.Get(name)) {
      scanned.Add(*f);
    } else if (reference.ContainsFolder(name)) {
      scanned.AddFolder(name);
    }
  }
}

void Scanner::separateCaseTwins(backupmodel::Folder& s, backupmodel::Folder& r) {
  std::vector<CaseTwin> twins;
  if (s.Files.size() > 1) {
    std::unordered_map<std::string, std::vector<std::string>> byFolded;
    for (const auto& f : s.Files) byFolded[strings::ToLower(f->Name)].push_back(f->Name);
    for (auto& [folded, names] : byFolded) {
      if (names.size() < 2) continue;
      std::sort(names.begin(), names.end());
      // The one the backup already holds keeps its place; else the first by name.
      auto held = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return r.ContainsFilename(n); });
      const std::string owner = held != names.end() ? *held : names.front();
      for (const auto& n : names) {
        if (n == owner) continue;
        // Built before the removal, since Get has to find the file in the scanned record.
        twins.push_back(CaseTwin{s.Path.Join(n), *s.Get(n), owner});
        s.Remove(n);
        if (r.ContainsFilename(n)) r.Remove(n);
      }
    }
  }
  for (const auto& t : twins) log::Printf("backup: {} not backed up: its name differs only in case from {}", t.Path, t.HeldBy);
  // Called with an empty list too, so the backup is also told of a folder without twins.
  d_.backup->ReportCaseTwins(s.Path, std::move(twins));
}

Error CaseTwinError(const CaseTwin& twin) {
  return errors::Errorf(
      "not backed up: {} in the same folder has the same name apart from case, and the cloud keeps one item per "
      "name whatever its case; rename one of them to back up both",
      twin.HeldBy);
}

// Fits the scanned record to the stored one, compares them and queues the folder when needed. The
// record is moved away on queueing, so the caller must not read it afterwards. Returns the names
// of added folders, which the event scan follows.
Result<std::vector<std::string>> Scanner::compareFolderToDB(backupmodel::Folder& s, Counts& counts) {
  const LPath root = d_.backup->Path();
  auto& counter = d_.backup->Counter();
  if (auto rel = s.Path.RelativeTo(root)) {
    if (counter.SetCurrentPath(*rel)) hint(kHintBackupScan);
  }
  const std::string id = d_.backup->DatabaseID();
  // A dry run starts no read ahead and goes to the database directly.
  auto stored = reader_ && reader_->Started(s.Path) ? reader_->Take() : d_.db->GetFolder(id, s.Path);
  if (!stored) {
    log::Printf("Error getting folder [{}] [{}] [{}]", id, s.Path, stored.error());
    return errors::Fail(stored.error());
  }
  const bool have = stored->has_value();
  // Without a record the reference is an empty folder, so whatever was scanned counts as new.
  backupmodel::Folder r = have ? std::move(**stored) : backupmodel::NewFolder(s.Path);
  carryOver(s, r);
  separateCaseTwins(s, r);
  folderdiff::FolderDiff d = folderdiff::Diff(r, s);

  // For a stored file marked Dirty the remote is asked whether it is there. A failed check counts
  // as missing, so the file is uploaded again rather than presumed present.
  for (const auto& f : r.Files) {
    if (!f->Dirty) continue;
    auto rp = d_.queue->Root().RemotePath(s.Path.Join(f->Name));
    if (!rp) continue;
    auto exists = d_.remote->FileExists(*rp);
    if (!exists || !*exists) {
      log::Printf("File not found in remote {}", *rp);
      d.AddedFiles.push_back(f);
    }
  }
  counts.diff.Files += d.Diff.Files;
  counts.diff.Bytes += d.Diff.Bytes;
  counts.total.Files += d.Total.Files;
  counts.total.Bytes += d.Total.Bytes;

  complete(s, d);
  backupmodel::Count up = sizeOf(d.AddedFiles, d.ModifiedFiles);
  if (up.Files > 0) counter.AddUploading(up.Files, up.Bytes);

  // Copied now, because the diff may be moved into the queue on the next line.
  std::vector<std::string> addedFolders = d.AddedFolders;
  // A folder without a record is queued even when nothing differs, so that a new empty folder is
  // not passed over.
  if (d.HasDiff() || !have) d_.queue->Add(std::move(s), std::move(d), r.Saved);
  return addedFolders;
}

// Sets the remote's differences beside the changes made on disk since the stored record, so that
// Compare can tell them apart. A missing record and a failed read both compare against no local
// diff.
folderdiff::DiffComparison Scanner::compareRemoteDiffToLocalDiff(const folderdiff::FolderDiff& remote,
                                                                 const backupmodel::Folder& folder) {
  auto stored = d_.db->GetFolder(d_.backup->DatabaseID(), folder.Path);
  if (!stored || !stored->has_value()) return folderdiff::Compare(remote, nullptr);
  folderdiff::FolderDiff local = folderdiff::Diff(**stored, folder);
  return folderdiff::Compare(remote, &local);
}

Error Scanner::compareFolderToRemote(backupmodel::Folder& s, Counts& counts, backupmodel::ScanOperation op) {
  using backupmodel::ScanOperation;
  const LPath root = d_.backup->Path();
  auto rel = s.Path.RelativeTo(root);
  if (!rel) return rel.error();
  d_.backup->Counter().SetCurrentPath(*rel);
  auto base = d_.backup->RemotePath();
  if (!base) return base.error();
  // The root has no relative parts, so the base path is used as it is.
  const RPath remoteFolder = rel->Split().empty() ? *base : base->JoinRel(*rel);
  const std::string id = d_.backup->DatabaseID();

  pathitem::PathItem listing;
  bool missing = false;
  if (auto l = d_.remote->SimpleFolderListing(remoteFolder)) {
    listing = std::move(*l);
  } else if (qftp::ErrorIsNotFound(l.error())) {
    // Not an error: the listing stays empty, so the scanned content counts as new, and the flag
    // gets even an empty folder queued.
    missing = true;
  } else {
    log::Printf("Error getting folder [{}] [{}] [{}]", id, s.Path, l.error());
    return l.error();
  }
  backupmodel::Folder remote = folderdiff::ToModel(s.Path, listing);
  carryOver(s, remote);
  folderdiff::FolderDiff d = folderdiff::Diff(remote, s);
  if (op != ScanOperation::RepairDryRun) {
    counts.diff.Files += d.Diff.Files;
    counts.diff.Bytes += d.Diff.Bytes;
    counts.total.Files += d.Total.Files;
    counts.total.Bytes += d.Total.Bytes;
  }
  if (d.HasDiff()) {
    folderdiff::DiffComparison c = compareRemoteDiffToLocalDiff(d, s);
    if (c.HasDiff()) {
      measure::Count remoteOnly = c.RemoteOnly;
      // The diff holds just the names of folders that exist on the remote alone, so their content
      // is counted separately. With 2 remote-only files and a subfolder of 5, the count becomes 7.
      // A subfolder that cannot be counted is left out.
      for (const auto& name : d.DeletedFolders) {
        RPath sub = remoteFolder.Join(name);
        auto n = d_.remote->CountTree(sub);
        if (!n) {
          log::Printf("backup: warning: could not count tree for folder [{}] [{}]", id, n.error());
          continue;
        }
        log::Printf("counted extra subfolder {} in {} {}", name, remoteFolder, n->String());
        remoteOnly.Add(*n);
      }
      d_.queue->AddRemoteCount(measure::Diff{remoteOnly, c.LocalOnly});
    }
    // Leaves before complete, which would put the remote's extra entries into the record that the
    // database comparison reads next.
    if (op == ScanOperation::RepairDryRun) return {};
  }
  // Dropped before complete and the queue see them, so this operation does not pass on deletions
  // of what the remote has beyond the disk.
  if (op == ScanOperation::RepairDeviceCheck) {
    d.DeletedFolders.clear();
    d.DeletedFiles.clear();
  }
  complete(s, d);
  backupmodel::Count up = sizeOf(d.AddedFiles, d.ModifiedFiles);
  if (up.Files > 0) d_.backup->Counter().AddUploading(up.Files, up.Bytes);
  // A dry run acts on nothing; its database comparison of the same record follows.
  if (op != ScanOperation::RepairDryRun && (d.HasDiff() || missing)) d_.queue->Add(std::move(s), std::move(d), false);
  return {};
}

}  // namespace qorsa::backup
