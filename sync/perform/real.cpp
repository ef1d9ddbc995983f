#include "sync/perform/real.h"

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/core.h>

#include "pkg/concurrent/context.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/log/log.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/path/files/files.h"
#include "pkg/strings/strings.h"
#include "sync/errors/errors.h"

namespace qorsa::perform {

const Error& ErrNeedsMetadata() {
  static const Error e = errors::NewSentinel("action requires additional metadata");
  return e;
}
const Error& ErrIgnoredAction() {
  static const Error e = errors::NewSentinel("ignored-action");
  return e;
}
const Error& ErrCannotContinue() {
  static const Error e = errors::NewSentinel("Cannot continue");
  return e;
}

namespace {

using localpath::LPath;
using model::Action;
using model::ActionType;
using model::File;
using model::FileRef;
using relativepath::Path;
using remotepath::RPath;
using TransferGroupRef = std::shared_ptr<observe::TransferGroup>;

constexpr int kRetries = 3;
constexpr mode_t kFolderPerm = 0777;
constexpr const char* kNewRevision = "CREATE_NEW_REVISION";
constexpr const char* kRejectConflicts = "REJECT_CONFLICTS";
constexpr const char* kReuseFolder = "REUSE_EXISTING_FOLDER";
constexpr const char* kNewName = "CREATE_NEW_NAME";

bool IsRetryable(const Action& a, const Error& err) {
  std::string text = err.Message();
  if (text.find("timeout") != std::string::npos) return true;
  if (text.find("wsarecv: A connection attempt failed") != std::string::npos) return true;
  if (files::IsStorageTimeoutError(err)) return true;
  return a.ActionType == ActionType::CreateRemoteFolder && !apierror::IsLockError(err);
}

bool IsAborted(const Error& err) { return aborterror::IsAborted(err) || errors::Is(err, aborterror::ErrAborted()); }

std::string TimeText(model::Time t) {
  std::time_t s = t.Unix();
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

std::int64_t Millis(model::Time t) { return t.IsZero() ? 0 : t.UnixMilli(); }

model::Time FromInfo(const timespec& ts) { return model::Time::FromUnixParts(ts.tv_sec, ts.tv_nsec); }

class RealPerformer final : public Performer {
 public:
  explicit RealPerformer(Dependencies deps) : d_(std::move(deps)) {
    if (!d_.log) d_.log = trace::NewDiscardTracer();
    if (!d_.errlog) d_.errlog = trace::NewStdlogTracer();
    Reset();
  }

  Error Perform(const TransferGroupRef& uploads, const TransferGroupRef& downloads, Action& action) override {
    if (action.NeedsMetadata) return ErrNeedsMetadata();
    Error err;
    Progress progress;
    for (int attempt = 0; attempt < kRetries; ++attempt) {
      err = dispatch(uploads, downloads, action, progress);
      if (!err) {
        d_.actionTracer->Trace(action);
        return {};
      }
      if (!IsRetryable(action, err)) return err;
      log::Printf("retrying {} after {}", action.PrettyPrint(), err.Message());
    }
    return err;
  }

  // An upload waits in the uploader with no task held; every other action runs as Perform does,
  // on a task of exec. The upload of a file without a record reads only the records before it is
  // sent, so it starts on the caller's task; one with a record asks the service first, on exec.
  void Start(const TransferGroupRef& uploads, const TransferGroupRef& downloads, Action& action,
             concurrent::Executor& exec, concurrent::Executor& after, std::function<void(const Error&)> done) override {
    if (action.ActionType != ActionType::Upload || action.NeedsMetadata) {
      return PerformOn(exec, uploads, downloads, action, std::move(done));
    }
    const Tasks tasks{exec, after};
    auto rec = syncedFile(action.Parent, action.File->Name);
    if (rec && !*rec) return attemptUpload(uploads, action, tasks, 0, std::move(done));
    nextAttempt(uploads, action, tasks, 0, std::move(done));
  }

  Result<std::int64_t> GetFreeSpaceForPath(const LPath& path) override { return d_.local->GetFreeSpaceForPath(path); }
  std::optional<SharedFolder> HasSharedFolderParent(const Path& path) override {
    return d_.sfm->HasSharedFolderParent(path);
  }
  std::optional<SharedFolder> IsSharedFolder(const Path& path) override { return d_.sfm->IsSharedFolder(path); }

  void StopEverything() override { scope_.load()->cancel(); }
  void Reset() override {
    auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
    change([&](Scope& s) {
      s.ctx = ctx;
      s.cancel = cancel;
    });
  }
  void SetLocalRoot(const LPath& root) override {
    change([&](Scope& s) { s.root = root; });
  }

 private:
  // What one action works with: the root and the context as they were when it began. A
  // snapshot replaced whole: the round's workers read it while the application stops or moves.
  struct Scope {
    LPath root;
    concurrent::Context ctx = concurrent::Background();
    concurrent::CancelFunc cancel = [] {};
  };
  Scope scope() const { return *scope_.load(); }
  // A change made from another one does not overwrite it.
  void change(const std::function<void(Scope&)>& edit) {
    std::shared_ptr<const Scope> now = scope_.load();
    for (;;) {
      auto next = std::make_shared<Scope>(*now);
      edit(*next);
      if (scope_.compare_exchange_weak(now, std::shared_ptr<const Scope>(std::move(next)))) return;
    }
  }

  // What earlier attempts at the same action got done.
  struct Progress {
    bool conflictPlaced = false;  // both local versions in place; only the upload is left
  };

  Error dispatch(const TransferGroupRef& uploads, const TransferGroupRef& downloads, Action& a, Progress& progress) {
    Scope s = scope();
    switch (a.ActionType) {
      case ActionType::RestoreTree: return ErrNeedsMetadata();
      case ActionType::PersistBothKnownFolder:
      case ActionType::PersistBothDeletedKnownFolder:
      case ActionType::BothRenamedFolder:
      case ActionType::SyncComplete: return {};
      case ActionType::BothDeletedFile:
        d_.log->Println("persisting both-deleted file", a.Path().String());
        return {};
      case ActionType::PersistBothKnownFile:
        d_.log->Println("persisting both-known file", a.Path().String(), a.String());
        return a.Conflict ? takeRemoteTime(s, a) : Error();
      case ActionType::AddToParent:
        d_.log->Println("adding folder to parent", a.Path().String(), a.Parent.String());
        return {};
      case ActionType::RemoveFromParent:
        d_.log->Println("removing folder from parent", a.Path().String(), a.Parent.String());
        return {};
      case ActionType::AnErrorOccurred: return ErrCannotContinue();
      default: break;
    }
    if (s.ctx.Err()) return ErrActionCancelled();
    switch (a.ActionType) {
      case ActionType::CreateLocalFolder: return createLocalFolder(s, a.Path());
      case ActionType::Download: {
        Error err = downloadFile(s, a.Parent, a.File, downloads);
        return errors::Is(err, ErrIgnoredAction()) ? Error() : err;
      }
      case ActionType::Upload: return uploadFile(s, a.Parent, a.File, uploads);
      case ActionType::CreateRemoteFolder: return createRemoteFolder(s, a.Path());
      case ActionType::DeleteRemoteFolder: return deleteRemoteFolder(s, a.Path());
      case ActionType::RenameRemoteFolder:
      case ActionType::RenameRemoteFile: return renameRemote(a.Rename->From, a.Rename->To);
      case ActionType::RenameLocalFolder: return renameLocal(s, a.Rename->From, a.Rename->To, false);
      case ActionType::RenameLocalFile: return renameLocal(s, a.Rename->From, a.Rename->To, true);
      case ActionType::DeleteLocalFolder: return deleteLocalFolder(s, a.Path());
      case ActionType::DeleteRemoteFile: return deleteRemoteFile(s, a.Parent, a.File);
      case ActionType::DeleteLocalFile: return deleteLocalFile(s, a.Parent, a.File);
      case ActionType::Conflict: return conflict(s, a, uploads, downloads, progress);
      default:
        d_.errlog->Errorf("cannot perform unknown action {}", std::int64_t(a.ActionType));
        return errors::Errorf("cannot perform unknown action {}", std::int64_t(a.ActionType));
    }
  }

  // --- paths -------------------------------------------------------------------------------

  // Relative paths come from the service's listing too: none may leave the root.
  static Result<LPath> localOf(const Scope& s, const Path& rel) { return s.root.SafeJoinRel(rel); }
  // The trees name everything in NFC, while the service may keep a name decomposed (as some
  // systems write it) and then finds it only under that spelling. Only names beyond ASCII can
  // differ: each is asked for as it stands and, when the service does not know it so, looked
  // up among its folder's children.
  RPath remoteOf(const Path& rel) {
    RPath out(remotepath::Sync, "");
    for (const std::string& name : rel.Split()) {
      if (name.empty()) continue;
      RPath next = out.Join(name);
      if (strings::IsASCII(name) || d_.remote->GetPath(next, "NAME_ASC", 0, false, false, "", false)) {
        out = next;
        continue;
      }
      std::string spelled = name;
      if (auto folder = d_.remote->GetPath(out, "NAME_ASC", 0, true, false, "", false)) {
        for (const auto& c : folder->Children) {
          if (c.Name != name && strings::ToNFC(c.Name) == name) {
            spelled = c.Name;
            break;
          }
        }
      }
      out = out.Join(spelled);
    }
    return out;
  }
  RPath remoteFile(const Path& parent, const File& f) { return remoteOf(parent).Join(f.ServiceName()); }

  // Makes rel and its missing parents, but never the root: a root the user removed stays gone
  // and the action fails, where a root made anew would be taken for one that came back.
  Error mkdirBelowRoot(const Scope& s, const Path& rel, mode_t perm) {
    LPath at = s.root;
    for (const std::string& name : rel.Split()) {
      if (name.empty()) continue;
      at = at.Join(name);
      Error err = d_.local->Mkdir(at, perm);
      if (err && !errors::Is(err, errors::ErrExist())) return err;
    }
    auto info = d_.local->Stat(at);
    if (!info) return info.error();
    return info->IsDir() ? Error() : errors::PathError("mkdir", at.String(), EEXIST);
  }

  Result<LPath> stagingName(const Scope& s, std::string_view kind) {
    auto dir = localOf(s, d_.staging);
    if (!dir) return dir;
    if (Error err = mkdirBelowRoot(s, d_.staging, 0700)) return errors::Fail(err);
    LPath p = dir->Join(fmt::format("perform-{}-{}", kind, counter_.fetch_add(1)));
    // A name left by an earlier process is ours to reuse.
    if (Error err = d_.local->Remove(p)) return errors::Fail(err);
    return p;
  }

  // --- the last-synced state ---------------------------------------------------------------

  // The record of the file at parent/name in the last sync, or null.
  Result<FileRef> syncedFile(const Path& parent, const std::string& name) {
    auto folder = d_.synced(parent);
    if (!folder) return errors::Fail(folder.error());
    if (!*folder) return FileRef();
    return (*folder)->Get(name);
  }

  // Whether the local file is still the one the record describes.
  Result<bool> matches(const LPath& p, const fsenv::FileInfo& info, const File& rec) {
    if (!info.IsRegular() || info.size != rec.Size || !model::diffTime(FromInfo(info.mtime), rec.Mod)) return false;
    if (!rec.HasChecksum()) return true;
    auto sum = d_.local->ChecksumFilepath(p);
    if (!sum) return errors::Fail(sum.error());
    return sum->md5 == rec.Checksum();
  }

  // Before a local file is replaced or removed: it must be what the last sync recorded, or
  // hold exactly the content that takes its place (sameAs, when given).
  Error recheck(const Path& rel, const LPath& p, const fsenv::FileInfo& info, const FileRef& expected,
                const std::string& sameAs = {}) {
    if (!info.IsRegular()) return Error(std::make_shared<KeptError>(rel, "no longer a file"));
    if (expected) {
      auto ok = matches(p, info, *expected);
      if (!ok) return ok.error();
      if (*ok) return {};
    }
    if (!sameAs.empty()) {
      auto sum = d_.local->ChecksumFilepath(p);
      if (!sum) return sum.error();
      if (sum->md5 == sameAs) return {};
    }
    return Error(std::make_shared<KeptError>(rel, expected ? "changed since the last sync" : "unknown to the last sync"));
  }

  // --- local steps -------------------------------------------------------------------------

  // The local file of a both-known action (content equal to the remote file's) takes the
  // remote file's time, so that the one record stands for both sides. A file that is no longer
  // the local version the plan saw is left as it is: the next round sees its change.
  Error takeRemoteTime(const Scope& s, const Action& a) {
    Path rel = a.Parent.Join(a.Conflict->Name);
    auto p = localOf(s, rel);
    if (!p) return errors::Wrap(p.error(), "sync.persistBothKnownFile");
    auto info = d_.local->Stat(*p);
    if (!info) return files::IsNotExist(info.error()) ? Error() : errors::Wrap(info.error(), "sync.persistBothKnownFile");
    auto same = matches(*p, *info, *a.Conflict);
    if (!same) return errors::Wrap(same.error(), "sync.persistBothKnownFile");
    if (!*same) return {};
    const timespec t =
        fsenv::ToTimespec(std::chrono::system_clock::time_point(std::chrono::milliseconds(a.File->Mod.UnixMilli())));
    d_.log->Printf("Setting the remote time on {} ({})", rel.String(), TimeText(a.File->Mod));
    return outcome(d_.local->Chtimes(*p, t, t), "Error setting the time of a local file", "Time OK",
                   "sync.persistBothKnownFile");
  }

  // A step's end on the two logs, labelled for the caller.
  Error outcome(const Error& err, std::string_view failure, std::string_view success, std::string_view label) {
    if (err) {
      d_.errlog->Errorln(failure, err.Message());
    } else {
      d_.log->Println(success);
    }
    return errors::Wrap(err, label);
  }

  // Every entry from the root down to rel that exists must not be a link: what is written there
  // or below would land wherever the link points. The staging folder is the performer's own.
  Error noLinkOnTheWay(const Scope& s, const Path& rel) {
    LPath at = s.root;
    Path walked = relativepath::Root();
    for (const std::string& name : rel.Split()) {
      if (name.empty()) continue;
      at = at.Join(name);
      walked = walked.Join(name);
      auto info = d_.local->Lstat(at);
      if (!info) return files::IsNotExist(info.error()) ? Error() : info.error();
      if (info->IsSymlink()) return Error(std::make_shared<syncerrors::LinkInTheWayError>(walked));
    }
    return {};
  }

  Error createLocalFolder(const Scope& s, const Path& rel) {
    auto p = localOf(s, rel);
    if (!p) return errors::Wrap(p.error(), "sync.createLocalFolder");
    d_.log->Printf("Creating local folder {} => {}", rel.String(), p->String());
    if (Error err = noLinkOnTheWay(s, rel)) {
      return outcome(err, "Error creating local folder", "", "sync.createLocalFolder");
    }
    return outcome(mkdirBelowRoot(s, rel, kFolderPerm), "Error creating local folder", "Create OK",
                   "sync.createLocalFolder");
  }

  Error deleteLocalFile(const Scope& s, const Path& parent, const FileRef& file) {
    Path rel = parent.Join(file->Name);
    auto p = localOf(s, rel);
    if (!p) return errors::Wrap(p.error(), "sync.deleteLocalFile");
    d_.log->Printf("Deleting local file {} => {}", rel.String(), p->String());
    return outcome(removeKnownFile(rel, *p, parent, file), "Error deleting local file", "Delete OK",
                   "sync.deleteLocalFile");
  }

  // Removes the file when it is still what the last sync recorded (the record in the action
  // when the stored state has none); a missing file is already deleted.
  Error removeKnownFile(const Path& rel, const LPath& p, const Path& parent, const FileRef& fallback) {
    auto info = d_.local->Stat(p);
    if (!info) return files::IsNotExist(info.error()) ? Error() : info.error();
    auto rec = syncedFile(parent, rel.Base());
    if (!rec) return rec.error();
    if (Error err = recheck(rel, p, *info, *rec ? *rec : fallback)) return err;
    return d_.local->Remove(p);
  }

  Error deleteLocalFolder(const Scope& s, const Path& rel) {
    auto p = localOf(s, rel);
    if (!p) return errors::Wrap(p.error(), "sync.deleteLocalFolder");
    d_.log->Printf("Deleting local folder {} => {}", rel.String(), p->String());
    std::vector<Path> kept;
    Error err = removeKnownTree(rel, *p, kept);
    if (!err && !kept.empty()) err = keptError(rel, kept);
    return outcome(err, "Error deleting local folder", "Delete OK", "sync.deleteLocalFolder");
  }

  static Error keptError(const Path& rel, const std::vector<Path>& kept) {
    std::string why = fmt::format("{} entries the last sync does not know, or that changed since:", kept.size());
    for (size_t i = 0; i < kept.size() && i < 5; ++i) why += " " + kept[i].String();
    if (kept.size() > 5) why += " ...";
    return Error(std::make_shared<KeptError>(rel, why));
  }

  // Removes what the last sync recorded below the folder and still matches it, then the folder
  // when nothing else is left; everything else is listed in kept.
  Error removeKnownTree(const Path& rel, const LPath& p, std::vector<Path>& kept) {
    auto entries = d_.local->ReadDir(p);
    if (!entries) return files::IsNotExist(entries.error()) ? Error() : entries.error();
    auto rec = d_.synced(rel);
    if (!rec) return rec.error();
    if (!*rec) {
      if (!entries->empty()) {
        kept.push_back(rel);
        return {};
      }
      return d_.local->Remove(p);
    }
    const model::Folder& folder = **rec;
    size_t keptBefore = kept.size();
    for (const filesystem::EntryInfo& e : *entries) {
      // Records hold names in NFC; the disk may spell them otherwise.
      std::string name = strings::ToNFC(e.name);
      Path child = rel.Join(name);
      LPath at = p.Join(e.name);
      if (e.info.IsDir()) {
        bool known = false;
        for (const std::string& f : folder.Folders()) known = known || f == name;
        if (!known) {
          kept.push_back(child);
          continue;
        }
        if (Error err = removeKnownTree(child, at, kept)) return err;
        continue;
      }
      FileRef f = folder.Get(name);
      Error err = f ? recheck(child, at, e.info, f) : Error(std::make_shared<KeptError>(child, "unknown"));
      if (IsKept(err)) {
        kept.push_back(child);
        continue;
      }
      if (err) return err;
      if (Error rm = d_.local->Remove(at)) return rm;
    }
    if (kept.size() != keptBefore) return {};
    return d_.local->Remove(p);
  }

  Error renameLocal(const Scope& s, const Path& from, const Path& to, bool file) {
    auto src = localOf(s, from);
    if (!src) return src.error();
    auto dst = localOf(s, to);
    if (!dst) return dst.error();
    if (file) {
      auto info = d_.local->Stat(*src);
      if (!info) return info.error();
      auto parent = from.Dir();
      auto rec = syncedFile(parent ? *parent : relativepath::Root(), from.Base());
      if (!rec) return rec.error();
      if (*rec) {
        if (Error err = recheck(from, *src, *info, *rec)) return err;
      }
    }
    if (Error err = noLinkOnTheWay(s, from.DirOrRoot())) return err;
    if (Error err = noLinkOnTheWay(s, to)) return err;
    // The file-system layer never replaces a target.
    return d_.local->Rename(*src, *dst);
  }

  // Puts the staged download at dest. A file already there is replaced only when it is still
  // what the last sync recorded, or holds the same content; otherwise it is kept.
  Error place(const Scope& s, const LPath& staged, const Path& rel, const LPath& dest, const FileRef& synced,
              const std::string& incoming) {
    auto info = d_.local->Stat(dest);
    if (!info) {
      if (!files::IsNotExist(info.error())) return info.error();
      return d_.local->Rename(staged, dest);
    }
    if (Error err = recheck(rel, dest, *info, synced, incoming)) return err;
    auto aside = stagingName(s, "old");
    if (!aside) return aside.error();
    if (Error err = d_.local->Rename(dest, *aside)) return err;
    if (Error err = d_.local->Rename(staged, dest)) {
      if (Error back = d_.local->Rename(*aside, dest)) {
        d_.errlog->Errorf("could not put {} back from {}: {}", dest.String(), aside->String(), back.Message());
      }
      return err;
    }
    (void)d_.local->Remove(*aside);
    return {};
  }

  // --- transfers ---------------------------------------------------------------------------

  // Fills the record from the remote item and brings its content into a staged file; the
  // caller puts that file in place. A local file already equal to the item ends with
  // "ignored-action" and no staged file.
  Result<LPath> fetch(const Scope& s, const Path& parent, const FileRef& file, const TransferGroupRef& group,
                      bool skipWhenEqual) {
    Path rel = parent.Join(file->Name);
    RPath remote = remoteFile(parent, *file);
    auto item = d_.remote->GetPath(remote, "NAME_ASC", 0, false, false, "", false);
    if (!item) return errors::Fail(item.error());
    file->SetChecksum(item->Checksum);
    file->Size = item->Size;
    file->Mod = model::Time::FromUnixMilli(item->ModifiedAt);
    file->SetCre(model::Time::FromUnixMilli(item->CreatedAt));
    auto dest = localOf(s, rel);
    if (!dest) return errors::Fail(dest.error());
    d_.log->Printf("Downloading {} => {} ({}b) (mod:{} ({})) (info.mod:{})", rel.String(), dest->String(), file->Size,
                   file->Mod.Unix(), TimeText(file->Mod), item->ModifiedAt);
    if (auto local = d_.local->Stat(*dest); skipWhenEqual && local && local->IsRegular()) {
      model::Time mod = FromInfo(local->mtime);
      if (local->size != file->Size) {
        d_.log->Println("real.dl => size diff", local->size, file->Size);
      } else if (!model::diffTime(mod, file->Mod)) {
        d_.log->Println("real.dl => local mod diff", mod.Unix(), file->Mod.Unix());
      } else {
        d_.log->Println("is.dl => file might already be ok: ", rel.String(), file->Size, file->Mod.Unix());
        auto sum = d_.local->ChecksumFilepath(*dest);
        if (!sum) {
          d_.errlog->Errorln("real.dl => error confirming local state: ", sum.error().Message());
        } else if (sum->md5 == file->Checksum()) {
          d_.log->Println("no.dl => file was already correct", rel.String(), sum->md5, file->Mod.Unix());
          return errors::Fail(ErrIgnoredAction());
        } else {
          d_.log->Println("real.dl => checksum diff:", sum->md5, file->Checksum());
        }
      }
    }
    return stage(s, remote, Revision{"", file->Checksum(), file->Size, item->CreatedAt, item->ModifiedAt}, group);
  }

  // The content of one revision of the remote file, in a staged file of its own.
  Result<LPath> stage(const Scope& s, const RPath& remote, const Revision& rev, const TransferGroupRef& group) {
    auto staged = stagingName(s, "dl");
    if (!staged) return staged;
    net::qorsa::openapi::ContentRef ref;
    ref.mutable_file_revision()->set_username(d_.remote->Username());
    ref.mutable_file_revision()->set_checksum(rev.Checksum);
    ref.mutable_file_revision()->set_path(remote.String());
    download::DownloadRequest req;
    req.SourcePath = remote;
    req.DestPath = *staged;
    req.ContentRef = ref;
    req.Checksum = rev.Checksum;
    req.Size = rev.Size;
    req.Modified = rev.ModifiedAt;
    req.Created = rev.CreatedAt;
    req.DeleteOnError = [](const Error&) { return true; };
    req.TransferGroup = group;
    req.Context = s.ctx;
    Error err = d_.remote->Download(req);
    if (err) {
      (void)d_.local->Remove(*staged);
      if (IsAborted(err)) return errors::Fail(ErrActionCancelled());
      d_.errlog->Errorf("Error downloading file: {}", err.Message());
      return errors::Fail(err);
    }
    return staged;
  }

  Error downloadFile(const Scope& s, const Path& parent, const FileRef& file, const TransferGroupRef& group) {
    Path rel = parent.Join(file->Name);
    if (Error err = noLinkOnTheWay(s, rel)) return errors::Wrap(err, "sync.downloadfile");
    auto staged = fetch(s, parent, file, group, true);
    if (!staged) {
      if (errors::Is(staged.error(), ErrIgnoredAction()) || errors::Is(staged.error(), ErrActionCancelled())) {
        return staged.error();
      }
      return errors::Wrap(staged.error(), "sync.downloadfile");
    }
    auto dest = localOf(s, rel);
    auto synced = syncedFile(parent, file->Name);
    Error err = !dest ? dest.error() : !synced ? synced.error() : place(s, *staged, rel, *dest, *synced, file->Checksum());
    if (err) {
      (void)d_.local->Remove(*staged);
      d_.errlog->Errorf("Error downloading file: {}", err.Message());
      return errors::Wrap(err, "sync.downloadfile");
    }
    d_.log->Printf("Download OK {} ({}b {})", rel.String(), file->Size, TimeText(file->Mod));
    return {};
  }

  // One attempt of Perform's for an upload, the next one started as Perform would.
  // Where a started upload goes on: exec for what may block, after for the rest.
  struct Tasks {
    concurrent::Executor& exec;
    concurrent::Executor& after;
  };

  void attemptUpload(const TransferGroupRef& uploads, Action& a, Tasks tasks, int attempt,
                     std::function<void(const Error&)> done) {
    Scope s = scope();
    auto next = [this, uploads, &a, tasks, attempt, done](const Error& err) {
      if (!err) {
        d_.actionTracer->Trace(a);
        return done({});
      }
      if (attempt + 1 >= kRetries || !IsRetryable(a, err)) return done(err);
      log::Printf("retrying {} after {}", a.PrettyPrint(), err.Message());
      nextAttempt(uploads, a, tasks, attempt + 1, done);
    };
    if (s.ctx.Err()) return next(ErrActionCancelled());
    startUploadFile(s, a.Parent, a.File, uploads, tasks, std::move(next));
  }

  // An attempt that may ask the service before it sends, on a task of exec.
  void nextAttempt(const TransferGroupRef& uploads, Action& a, Tasks tasks, int attempt,
                   std::function<void(const Error&)> done) {
    PostOrCancel(tasks.exec, std::move(done),
                 [this, uploads, &a, tasks, attempt](const Done& d) { attemptUpload(uploads, a, tasks, attempt, d); });
  }

  // What an upload of a file takes, from before it is sent to after.
  struct PreparedUpload {
    Path rel;
    qftp::UploadFileRequest req;
    // The revisions a replacement finds, so that one another device adds meanwhile shows.
    std::optional<std::vector<Revision>> before;
  };

  Error uploadFile(const Scope& s, const Path& parent, const FileRef& file, const TransferGroupRef& group) {
    auto u = prepareUpload(s, parent, file, group);
    if (!u) return u.error();
    qftp::UploadFileRequest& req = (*u)->req;
    Error err = d_.remote->Upload(req);
    if (sendAgain(**u, err)) err = d_.remote->Upload(req);
    return finishUpload(s, **u, file, err, group);
  }

  // uploadFile whose sending holds no task: k goes on with its result on a task of tasks.
  void startUploadFile(const Scope& s, const Path& parent, const FileRef& file, const TransferGroupRef& group,
                       Tasks tasks, std::function<void(const Error&)> k) {
    auto u = prepareUpload(s, parent, file, group);
    if (!u) return k(u.error());
    std::shared_ptr<PreparedUpload> up = std::move(*u);
    auto finish = [this, s, up, file, group, k](const Error& err) { k(finishUpload(s, *up, file, err, group)); };
    send(up, tasks, [this, up, tasks, finish](const Error& err) {
      if (!sendAgain(*up, err)) return finish(err);
      send(up, tasks, finish);
    });
  }

  // Sends up's request; k gets the outcome on a task of tasks, or an abort once that executor has
  // stopped. A failure may lead to another attempt, whose preparation reads the records and may
  // ask the service, and a replacement looks for a revision it hid: those go on on exec. A plain
  // success only records itself and needs no task of its own.
  void send(const std::shared_ptr<PreparedUpload>& up, Tasks tasks, std::function<void(const Error&)> k) {
    d_.remote->StartUpload(up->req, [up, tasks, k](const Error& err) {
      concurrent::Executor& on = err || up->before ? tasks.exec : tasks.after;
      if (!on.Post([k, err] { k(err); })) k(aborterror::ErrAborted());
    });
  }

  Result<std::shared_ptr<PreparedUpload>> prepareUpload(const Scope& s, const Path& parent, const FileRef& file,
                                                        const TransferGroupRef& group) {
    Path rel = parent.Join(file->Name);
    auto p = localOf(s, rel);
    if (!p) return errors::Fail(errors::Wrapf(p.error(), "sync.uploadFile [{}]", rel.String()));
    if (file->Mod.IsZero()) {
      auto info = d_.local->Stat(*p);
      if (!info) {
        return errors::Fail(errors::WithInner(
            fmt::format("unable to stat path for lazy load of metadata: {}", p->String()), info.error()));
      }
      file->Size = info->size;
      file->Mod = FromInfo(info->mtime);
      timespec cre = d_.local->GetCreated(*info);
      file->SetCre(FromInfo(cre));
    }
    RPath remote = remoteFile(parent, *file);
    auto handler = uploadRule(rel, parent, *file, remote);
    if (!handler) return errors::Fail(handler.error());
    auto up = std::make_shared<PreparedUpload>();
    up->rel = rel;
    if (*handler == kNewRevision) {
      auto revs = d_.remote->ListRevisions(remote);
      if (revs) {
        up->before = std::move(*revs);
      } else if (qftp::ErrorIsNotFound(revs.error())) {
        *handler = kRejectConflicts;
      } else {
        return errors::Fail(errors::Wrapf(revs.error(), "sync.uploadFile [{}]", rel.String()));
      }
    }
    d_.log->Printf("Uploading {} => {} mod:({} => {})", rel.String(), remote.String(), file->Mod.Unix(),
                   TimeText(file->Mod));
    up->req = uploadRequest(s, rel, remote, *p, *handler, group);
    qftp::UploadFileRequest& req = up->req;
    req.Size = file->Size;
    req.Checksum = file->Checksum();
    req.ModifiedAt = Millis(file->Mod);
    req.CreatedAt = Millis(file->Cre());
    // The plan's checksum saves reading the file again; the uploader checks the bytes it sends
    // against it, and a file changed since goes up with a checksum of its own.
    req.KnownChecksum = file->HasChecksum();
    return up;
  }

  // A file changed since the plan's checksum goes up once more with a checksum of its own.
  bool sendAgain(PreparedUpload& up, const Error& err) {
    if (!err || !up.req.KnownChecksum || !errors::Is(err, qftp::ErrContentChanged())) return false;
    d_.log->Printf("{} changed since its checksum was taken", up.rel.String());
    up.req.KnownChecksum = false;
    return true;
  }

  Error finishUpload(const Scope& s, PreparedUpload& up, const FileRef& file, const Error& err,
                     const TransferGroupRef& group) {
    const Path& rel = up.rel;
    if (err) {
      if (apierror::IsFileOntoFile(err)) return Error(std::make_shared<KeptError>(rel, "came since the round listed it", true));
      if (files::IsNotExist(err)) return Error(std::make_shared<syncerrors::NotExistError>(rel, err));
      if (IsAborted(err)) return ErrActionCancelled();
      d_.errlog->Errorf("Error uploading file: {}", err.Message());
      return errors::Wrapf(err, "sync.uploadFile [{}]", rel.String());
    }
    d_.log->Println("Upload OK");
    file->SetChecksum(up.req.Checksum);
    if (up.before) return putBackHidden(s, rel, up.req.RemotePath, *up.before, up.req.Checksum, group);
    return {};
  }

  qftp::UploadFileRequest uploadRequest(const Scope& s, const Path& rel, const RPath& remote, const LPath& local,
                                        const std::string& handler, const TransferGroupRef& group) {
    qftp::UploadFileRequest req;
    auto shared = d_.sfm->HasSharedFolderParent(rel);
    req.OthersShare = shared && shared->Owner != d_.remote->Username();
    req.RemotePath = remote;
    req.LocalPath = local;
    req.ConflictHandler = handler;
    req.Ctx = s.ctx;
    req.IOTags = {"sync"};
    req.TransferGroup = group;
    return req;
  }

  // The lookup before a replacement cannot stop another device writing between it and the
  // upload: that version is then a revision below ours that no listing shows. It is written
  // back on top, and the action is dropped, so that the next listing finds both sides changed
  // and keeps both versions. A version that came after ours is on top already.
  Error putBackHidden(const Scope& s, const Path& rel, const RPath& remote, const std::vector<Revision>& before,
                      const std::string& ours, const TransferGroupRef& group) {
    auto after = d_.remote->ListRevisions(remote);
    if (!after) return errors::Wrapf(after.error(), "sync.uploadFile [{}]: revisions after the upload", rel.String());
    if (after->empty() || after->back().Checksum != ours) return {};
    std::set<std::string> known;
    for (const Revision& r : before) known.insert(r.Id);
    const Revision* hidden = nullptr;
    for (size_t i = 0; i + 1 < after->size(); ++i) {
      const Revision& r = (*after)[i];
      if (!known.count(r.Id) && r.Checksum != ours) hidden = &r;
    }
    if (!hidden) return {};
    d_.log->Printf("{}: revision {} came while it went up; putting it back", rel.String(), hidden->Id);
    auto staged = stage(s, remote, *hidden, group);
    if (!staged) return errors::Wrapf(staged.error(), "sync.uploadFile [{}]: put back {}", rel.String(), hidden->Id);
    qftp::UploadFileRequest req = uploadRequest(s, rel, remote, *staged, kNewRevision, group);
    req.Size = hidden->Size;
    req.Checksum = hidden->Checksum;
    req.ModifiedAt = hidden->ModifiedAt;
    req.CreatedAt = hidden->CreatedAt;
    req.KnownChecksum = true;
    Error err = d_.remote->Upload(req);
    (void)d_.local->Remove(*staged);
    if (err) return errors::Wrapf(err, "sync.uploadFile [{}]: put back {}", rel.String(), hidden->Id);
    return Error(std::make_shared<KeptError>(rel, "another version came while it went up", true));
  }

  // --- remote steps ------------------------------------------------------------------------

  Error createRemoteFolder(const Scope&, const Path& rel) {
    RPath r = remoteOf(rel);
    d_.log->Printf("Creating remote folder {} => {}", rel.String(), r.String());
    return outcome(d_.remote->CreateFolder(r, kReuseFolder), "Error creating remote folder", "Create OK",
                   "sync.createRemoteFolder");
  }

  // The service deletes by path and replaces with a new revision whatever stands there, so a
  // version another device wrote after the round's listing would be gone. Each is preceded by
  // one lookup of the file, which must still be the last sync's record of it (the action's own
  // record when the stored state has none); a file the plan saw missing goes up under a rule
  // that refuses any file found at its path.
  enum class Seen { Gone, Same, Changed };
  Result<Seen> remoteAsRecorded(const RPath& r, const FileRef& rec) {
    auto item = d_.remote->GetPath(r, "NAME_ASC", 0, false, false, "", false);
    if (!item) {
      if (qftp::ErrorIsNotFound(item.error())) return Seen::Gone;
      return errors::Fail(item.error());
    }
    return !item->IsFolder() && SameRemote(*item, *rec) ? Seen::Same : Seen::Changed;
  }

  // The conflict rule of an upload: a new revision only over the file the last sync recorded.
  Result<std::string> uploadRule(const Path& rel, const Path& parent, const File& file, const RPath& remote) {
    auto rec = syncedFile(parent, file.Name);
    if (!rec) return errors::Fail(rec.error());
    if (!*rec) return std::string(kRejectConflicts);
    auto seen = remoteAsRecorded(remote, *rec);
    if (!seen) return errors::Fail(errors::Wrapf(seen.error(), "sync.uploadFile [{}]", rel.String()));
    switch (*seen) {
      case Seen::Gone: return std::string(kRejectConflicts);
      case Seen::Same: return std::string(kNewRevision);
      case Seen::Changed: break;
    }
    return errors::Fail(Error(std::make_shared<KeptError>(rel, "changed since the round listed it", true)));
  }

  Error deleteRemoteFile(const Scope& s, const Path& parent, const FileRef& file) {
    Path rel = parent.Join(file ? file->Name : std::string());
    RPath r = remoteOf(rel);
    d_.log->Printf("Deleting remote file {} => {}", rel.String(), r.String());
    auto rec = syncedFile(parent, rel.Base());
    if (!rec) return errors::Wrap(rec.error(), "sync.deleteRemoteFile");
    const FileRef expected = *rec ? *rec : file;
    if (expected) {
      auto seen = remoteAsRecorded(r, expected);
      if (!seen) return outcome(seen.error(), "Error deleting remote file", "", "sync.deleteRemoteFile");
      if (*seen == Seen::Gone) return outcome({}, "", "Already deleted", "sync.deleteRemoteFile");
      if (*seen == Seen::Changed) {
        return Error(std::make_shared<KeptError>(rel, "changed since the round listed it", true));
      }
    }
    Error err = d_.remote->Delete(s.ctx, r);
    if (qftp::ErrorIsNotFound(err)) return outcome({}, "", "Already deleted", "sync.deleteRemoteFile");
    if (!err && expected) err = trashedAsPlanned(rel, r, *expected);
    if (IsKept(err)) return err;
    return outcome(err, "Error deleting remote file", "Delete OK", "sync.deleteRemoteFile");
  }

  // A delete by path takes whatever stands there when it comes, also a version another device
  // wrote after the lookup: that one goes back, and the next listing sees it.
  Error trashedAsPlanned(const Path& rel, const RPath& r, const File& expected) {
    auto item = d_.remote->GetPath(r, "NAME_ASC", 0, false, true, "", false);
    if (!item) return qftp::ErrorIsNotFound(item.error()) ? Error() : item.error();
    if (item->DeletedAt == 0 || (!item->IsFolder() && SameRemote(*item, expected))) return {};
    return putBackTrashed(rel, r);
  }

  Error putBackTrashed(const Path& rel, const RPath& r) {
    d_.log->Printf("{} changed while it was deleted; putting it back", rel.String());
    if (Error err = d_.remote->Restore(r)) return errors::Wrapf(err, "put back {}", r.String());
    return Error(std::make_shared<KeptError>(rel, "changed while it was deleted", true));
  }

  // The service's move never lands on an item in its way (the request names no conflict rule,
  // whatever the caller asks for): one there came after the round's listing.
  Error renameRemote(const Path& from, const Path& to) {
    Error err = d_.remote->Rename(remoteOf(from), remoteOf(to), kNewName);
    if (apierror::IsMoveFileOntoFile(err) || apierror::IsMoveFileOntoFolder(err) ||
        apierror::IsMoveFolderOntoFolder(err) || apierror::IsMoveFolderOntoFile(err)) {
      return Error(std::make_shared<KeptError>(to, "came since the round listed it", true));
    }
    return err;
  }

  // The remote side of a folder, listed once.
  struct RemoteNode {
    qftp::PathItem item;
    bool clean = true;  // nothing below it that the last sync does not know or that changed
    std::map<std::string, RemoteNode> folders;
  };

  static bool SameRemote(const qftp::PathItem& item, const File& rec) {
    if (item.Size != rec.Size) return false;
    if (rec.HasChecksum() && !item.Checksum.empty()) return item.Checksum == rec.Checksum();
    return model::diffTime(model::Time::FromUnixMilli(item.ModifiedAt), rec.Mod);
  }

  Result<RemoteNode> listRemote(const Path& rel, const RPath& r, std::vector<Path>& kept) {
    RemoteNode node;
    auto item = d_.remote->GetPath(r, "NAME_ASC", 0, true, false, "", false);
    if (!item) return errors::Fail(item.error());
    node.item = std::move(*item);
    auto rec = d_.synced(rel);
    if (!rec) return errors::Fail(rec.error());
    if (!*rec) {
      node.clean = node.item.Children.empty();
      if (!node.clean) kept.push_back(rel);
      return node;
    }
    for (const qftp::PathItem& c : node.item.Children) {
      std::string name = strings::ToNFC(c.Name);
      Path child = rel.Join(name);
      if (c.IsFolder()) {
        bool known = false;
        for (const std::string& f : (*rec)->Folders()) known = known || f == name;
        if (!known) {
          kept.push_back(child);
          node.clean = false;
          continue;
        }
        auto sub = listRemote(child, c.Path, kept);
        if (!sub) return sub;
        node.clean = node.clean && sub->clean;
        node.folders.emplace(c.Name, std::move(*sub));
        continue;
      }
      FileRef f = (*rec)->Get(name);
      if (!f || !SameRemote(c, *f)) {
        kept.push_back(child);
        node.clean = false;
      }
    }
    return node;
  }

  // Whether the trashed folder holds only what the listing found in it: nothing came into it
  // between the listing and the delete. What was trashed before the folder is left out.
  Result<bool> trashedAsListed(const RemoteNode& node) {
    auto item = d_.remote->GetPath(node.item.Path, "NAME_ASC", 0, true, true, "", false);
    if (!item && qftp::ErrorIsNotFound(item.error())) return true;
    if (!item) return errors::Fail(item.error());
    if (item->DeletedAt == 0) return true;
    for (const qftp::PathItem& c : item->Children) {
      if (c.DeletedAt != 0 && c.DeletedAt < item->DeletedAt) continue;
      if (c.IsFolder()) {
        auto sub = node.folders.find(c.Name);
        if (sub == node.folders.end()) return false;
        auto same = trashedAsListed(sub->second);
        if (!same || !*same) return same;
        continue;
      }
      auto was = std::ranges::find_if(node.item.Children, [&](const qftp::PathItem& l) { return l.Name == c.Name; });
      if (was == node.item.Children.end() || was->IsFolder() || was->Size != c.Size || was->Checksum != c.Checksum) {
        return false;
      }
    }
    return true;
  }

  // Deletes what the listing found known and unchanged: a clean folder with one call, else its
  // known files one by one and its folders likewise.
  Error deleteListed(const Scope& s, const Path& rel, const RemoteNode& node) {
    if (node.clean) {
      Error err = d_.remote->Delete(s.ctx, node.item.Path);
      if (qftp::ErrorIsNotFound(err)) return {};
      if (err) return err;
      auto same = trashedAsListed(node);
      if (!same) return same.error();
      return *same ? Error() : putBackTrashed(rel, node.item.Path);
    }
    auto rec = d_.synced(rel);
    if (!rec) return rec.error();
    if (!*rec) return {};
    for (const qftp::PathItem& c : node.item.Children) {
      Path child = rel.Join(strings::ToNFC(c.Name));
      if (c.IsFolder()) {
        auto sub = node.folders.find(c.Name);
        if (sub == node.folders.end()) continue;
        if (Error err = deleteListed(s, child, sub->second)) return err;
        continue;
      }
      FileRef f = (*rec)->Get(child.Base());
      if (!f || !SameRemote(c, *f)) continue;
      Error err = d_.remote->Delete(s.ctx, c.Path);
      if (qftp::ErrorIsNotFound(err)) continue;
      if (!err) err = trashedAsPlanned(child, c.Path, *f);
      if (err) return err;
    }
    return {};
  }

  Error deleteRemoteFolder(const Scope& s, const Path& rel) {
    RPath r = remoteOf(rel);
    d_.log->Printf("Deleting remote folder {} => {}", rel.String(), r.String());
    std::vector<Path> kept;
    Error err;
    auto node = listRemote(rel, r, kept);
    if (!node) {
      err = qftp::ErrorIsNotFound(node.error()) ? Error() : node.error();
    } else {
      err = deleteListed(s, rel, *node);
      if (!err && !kept.empty()) err = keptError(rel, kept);
    }
    return outcome(err, "Error deleting remote folder", "Delete OK", "sync.deleteRemoteFolder");
  }

  // --- conflicts ---------------------------------------------------------------------------

  // Keeps both versions: the remote one comes down first, then the local file steps aside to
  // the conflicted-copy name, the download takes its place and the local version goes up under
  // the new name. A failure before the download is in place puts the local file back.
  Error conflict(const Scope& s, Action& a, const TransferGroupRef& uploads, const TransferGroupRef& downloads,
                 Progress& progress) {
    const FileRef& local = a.File;
    const FileRef& remote = a.Conflict;
    if (progress.conflictPlaced) return conflictUpload(s, a, uploads);
    Path rel = a.Parent.Join(local->Name);
    Path copyRel = a.Parent.Join(remote->Name);
    auto p = localOf(s, rel);
    if (!p) return errors::Wrap(p.error(), "conflict.ChecksumFilepath");
    auto copy = localOf(s, copyRel);
    if (!copy) return errors::Wrap(copy.error(), "conflict.rename-to-conflict");
    auto sum = d_.local->ChecksumFilepath(*p);
    if (!sum) return errors::Wrap(sum.error(), "conflict.ChecksumFilepath");
    local->SetChecksum(sum->md5);
    d_.log->Printf("Resolving conflict at {} local[{}] != remote[{}]", rel.String(), sum->md5, remote->Checksum());

    // The remote version is fetched under the file's own name, as the service spells it when
    // the record still knows that spelling.
    std::string copyName = remote->Name;
    std::string remoteSpelling = remote->RemoteName();
    remote->Name = local->Name;
    remote->SetRemoteName(strings::ToNFC(remoteSpelling) == local->Name ? remoteSpelling : "");
    auto staged = fetch(s, a.Parent, remote, downloads, false);
    if (!staged) {
      remote->Name = copyName;
      remote->SetRemoteName(remoteSpelling);
      if (errors::Is(staged.error(), ErrActionCancelled())) return staged.error();
      return errors::Wrap(staged.error(), "conflict.download");
    }
    remote->Name = copyName;
    remote->SetRemoteName(remoteSpelling);

    if (Error err = d_.local->Rename(*p, *copy)) {
      (void)d_.local->Remove(*staged);
      return errors::Wrap(err, "conflict.rename-to-conflict");
    }
    Action renamed;
    renamed.ActionType = ActionType::RenameLocalFile;
    renamed.Parent = a.Parent;
    renamed.File = local;
    renamed.Rename = model::Rename{rel, copyRel};
    d_.actionTracer->Trace(renamed);

    std::swap(local->Name, remote->Name);
    if (Error err = d_.local->Rename(*staged, *p)) {
      (void)d_.local->Remove(*staged);
      std::swap(local->Name, remote->Name);
      if (Error back = d_.local->Rename(*copy, *p)) {
        d_.errlog->Errorf("conflict: {} stays at {}: {}", rel.String(), copyRel.String(), back.Message());
      }
      return errors::Wrap(err, "conflict.download");
    }
    Action downloaded;
    downloaded.ActionType = ActionType::Download;
    downloaded.Parent = a.Parent;
    downloaded.File = remote;
    d_.actionTracer->Trace(downloaded);
    progress.conflictPlaced = true;
    return conflictUpload(s, a, uploads);
  }

  Error conflictUpload(const Scope& s, Action& a, const TransferGroupRef& uploads) {
    const FileRef& local = a.File;
    if (Error err = uploadFile(s, a.Parent, local, uploads)) return errors::Wrap(err, "conflict.upload");
    Action uploaded;
    uploaded.ActionType = ActionType::Upload;
    uploaded.Parent = a.Parent;
    uploaded.File = local;
    d_.actionTracer->Trace(uploaded);
    return {};
  }

  Dependencies d_;
  std::atomic<std::shared_ptr<const Scope>> scope_{std::make_shared<const Scope>(Scope{.root = d_.localRoot})};
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace

Result<std::shared_ptr<Performer>> NewRealPerformer(Dependencies deps) {
  if (!deps.remote || !deps.local || !deps.actionTracer || !deps.sfm || !deps.synced) {
    return errors::Fail(errors::New("performer: a dependency is missing"));
  }
  return std::shared_ptr<Performer>(std::make_shared<RealPerformer>(std::move(deps)));
}

}  // namespace qorsa::perform
