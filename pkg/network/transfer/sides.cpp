#include "pkg/network/transfer/sides.h"

#include <cerrno>

#include "pkg/crypto/md5/md5.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/download/download.h"
#include "pkg/network/qftp/downloads.h"
#include "pkg/network/qftp/files.h"
#include "pkg/network/qftp/upload_request.h"
#include "pkg/network/qftp/uploader.h"
#include "pkg/path/files/files.h"

namespace qorsa::transfer {

using transferqueue::Item;

// --- selection ------------------------------------------------------------------------------

SelectionFilter::SelectionFilter(RPath root, const std::vector<IncludeOnly>& include,
                                 const std::vector<IncludeOnly>& exclude)
    : root_(std::move(root)) {
  // Include names take precedence: exclusions are stored only when no include name was given, so
  // at most one of the two lists is filled and LeftOut has a single rule to apply.
  for (const auto& i : include) include_.push_back(root_.Join(i.Name));
  if (include_.empty()) {
    for (const auto& e : exclude) exclude_.push_back(root_.Join(e.Name));
  }
}

// With an include list, a path passes when it is a chosen entry or lies below one; a folder merely
// above a chosen entry is left out. With an exclude list the test is for the exact path in the
// same module.
bool SelectionFilter::LeftOut(const RPath& p) const {
  if (!include_.empty()) {
    for (const auto& m : include_) {
      if (m.Equal(p)) return false;
      if (m.Module() != p.Module()) continue;
      std::string prefix = m.Path();
      // The closing slash keeps the match on whole names: with "/a/b" chosen, "/a/b/c" passes, but
      // "/a/bc" does not.
      if (prefix.empty() || prefix.back() != '/') prefix += "/";
      if (p.Path().starts_with(prefix)) return false;
    }
    return true;
  }
  for (const auto& m : exclude_) {
    if (m.Module() == p.Module() && m.Path() == p.Path()) return true;
  }
  return false;
}

// Without any include or exclude names the items go back untouched and SelectionCount stays at
// zero, because there is no partial selection to count.
std::vector<qftp::PathItem> SelectionFilter::Filter(std::vector<qftp::PathItem> items) {
  if (include_.empty() && exclude_.empty()) return items;
  std::vector<qftp::PathItem> kept;
  for (auto& it : items) {
    if (LeftOut(it.Path)) continue;
    auto parent = it.Path.Dir();
    // Deeper entries are kept but not counted. The count describes what was picked at the top of
    // the source, not the number of files below it.
    if (parent && parent->Equal(root_)) {
      if (it.Type == "FOLDER") {
        ++SelectionCount.Folders;
      } else {
        ++SelectionCount.Files;
      }
    }
    kept.push_back(std::move(it));
  }
  return kept;
}

// Works out which kind of selection the user made. Two chosen files and no folder give MultiFiles,
// two folders give MultiFolder, and one of each gives MultiSelect. The isFile flag matters only
// when nothing was included or excluded by name.
TransferInformation GetSelectionOf(TransferInformation info, bool isFile) {
  if (!info.IncludeOnlyThese.empty()) {
    for (const auto& e : info.IncludeOnlyThese) {
      if (e.IsDir) {
        ++info.SelectionCount.Folders;
      } else {
        ++info.SelectionCount.Files;
      }
    }
    if (info.SelectionCount.Files == 0) {
      info.Selection = Selection::MultiFolder;
    } else if (info.SelectionCount.Folders == 0) {
      info.Selection = Selection::MultiFiles;
    } else {
      info.Selection = Selection::MultiSelect;
    }
  } else if (!info.ExcludeOnlyThese.empty()) {
    // Exclusions do not tell what remains, so the kind starts as MultiSelect with no counts added.
    // The queue's UpdateSelectionCount can narrow it once the kept entries have been counted.
    info.Selection = Selection::MultiSelect;
  } else {
    info.Selection = isFile ? Selection::SingleFile : Selection::SingleFolder;
  }
  return info;
}

// --- local side -----------------------------------------------------------------------------

namespace {

// Fractions of a millisecond are cut off: 2 s and 345678901 ns give 2345.
int64_t Millis(const timespec& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

bool SameOrBelow(const LPath& p, const LPath& base) { return p.Equal(base) || base.IsParentOf(p); }

// Both arguments must already be resolved paths, since this compares text. The added slash keeps
// "/data/upper" out of "/data/up", and a root of "/" is used as it is so that the prefix does not
// become "//".
bool InsideReal(const std::string& path, const std::string& root) {
  if (path == root) return true;
  std::string prefix = root.ends_with('/') ? root : root + "/";
  return path.starts_with(prefix);
}

}  // namespace

// Stat follows a link, so a link to a folder counts as a folder. Whatever is not a folder is
// reported as a file.
Result<bool> LocalApi::PathIsFile(const EitherPath& source) {
  auto info = fs_.Stat(source.Local);
  if (!info) return errors::Fail(info.error());
  return !info->IsDir();
}

Error LocalApi::ListTransferrable(const TransferInformation& info, qftp::SelectionFilter&,
                                  const ProgressFunc& progress, const BatchFunc& batch) {
  fsenv::Env& fs = fs_;
  const LPath root = info.SourcePath.Local;
  std::vector<LPath> include;
  for (const auto& e : info.IncludeOnlyThese) include.push_back(root.Join(e.Name));
  auto included = [&](const LPath& p) {
    if (include.empty()) return true;
    for (const auto& i : include) {
      if (SameOrBelow(p, i)) return true;
    }
    return false;
  };
  auto skip = [&](const LPath& p) {
    if (rules_->AlwaysIgnored(p, root, include)) return true;
    if (!rules_->IgnoreHiddenFiles()) return false;
    if (p.Equal(root)) return false;
    for (const auto& i : include) {
      if (p.Equal(i)) return false;
    }
    std::string name = p.Base();
    return !name.empty() && name[0] == '.';
  };
  std::optional<std::string> realRoot;
  Count count;
  std::vector<Item> items;
  auto offer = [&](const LPath& p, const fsenv::FileInfo& fi) -> bool {
    if (skip(p)) return true;
    Item it;
    it.LocalPath = p;
    it.Size = fi.size;
    it.Modified = it.Created = Millis(fi.mtime);
    items.push_back(std::move(it));
    count.AddFile(fi.size);
    if (items.size() >= 100) {
      batch(std::move(items));
      items.clear();
    }
    return progress(count);
  };
  std::vector<LPath> stack{root};
  while (!stack.empty()) {
    LPath cur = stack.back();
    stack.pop_back();
    if (rules_->AlwaysIgnored(cur, root, include)) continue;
    auto fi = fs.Stat(cur);
    if (!fi) return fi.error();
    if (!fi->IsDir()) {
      if (!offer(cur, *fi)) return aborterror::ErrAborted();
      continue;
    }
    ++count.Folders;
    auto entries = fs.ReadDir(cur);
    if (!entries) return entries.error();
    for (const auto& e : *entries) {
      LPath child = cur.Join(e.name);
      if (!included(child)) continue;
      auto own = fs.Lstat(child);
      if (!own) return own.error();
      if (own->IsSymlink()) {
        // Read through a link only when it ends at a regular file inside the uploaded folder.
        if (!realRoot) {
          if (auto r = fs.RealPath(root)) realRoot = r->String();
        }
        std::optional<std::string> target;
        if (auto t = fs.RealPath(child)) target = t->String();
        auto tfi = target ? fs.Stat(child) : Result<fsenv::FileInfo>(errors::Fail(errors::New("dangling")));
        if (!realRoot || !target || !InsideReal(*target, *realRoot)) {
          log::Printf("skipping symbolic link {}: its target is outside the uploaded folder", child.String());
          continue;
        }
        if (!tfi || !tfi->IsRegular()) {
          log::Printf("skipping symbolic link {}: its target is not a regular file", child.String());
          continue;
        }
        if (!offer(child, *tfi)) return aborterror::ErrAborted();
        continue;
      }
      if (own->IsDir()) {
        if (!skip(child)) stack.push_back(child);
        continue;
      }
      if (!offer(child, *own)) return aborterror::ErrAborted();
    }
  }
  batch(std::move(items));
  if (!progress(count)) return aborterror::ErrAborted();
  return Error();
}

// --- remote side ----------------------------------------------------------------------------

namespace {

// Joins two cloud clients behind the one interface RemoteApi needs, and shares ownership of both
// so that they live as long as the lister.
class ApiLister final : public RemoteLister {
 public:
  ApiLister(std::shared_ptr<qftp::DownloadsClient> downloads, std::shared_ptr<qftp::FilesClient> files)
      : downloads_(std::move(downloads)), files_(std::move(files)) {}
  Error ListDownloadableForPathFunc(const RPath& p, const std::function<bool(const Count&)>& progress,
                                    const std::function<void(const std::vector<qftp::Downloadable>&)>& batch,
                                    qftp::SelectionFilter& filter) override {
    return downloads_->ListDownloadableForPathFunc(p, progress, batch, filter);
  }
  Result<bool> PathIsFile(const RPath& p) override { return files_->PathIsFile(p); }

 private:
  std::shared_ptr<qftp::DownloadsClient> downloads_;
  std::shared_ptr<qftp::FilesClient> files_;
};

// The four reference kinds listed can be used directly. With another kind, or none, the entry is
// usable only if it came with an encoded reference.
bool UsableRef(const qftp::Downloadable& d) {
  using R = net::qorsa::openapi::ContentRef;
  switch (d.ContentRef.ref_case()) {
    case R::kFileOrFolder:
    case R::kPhotoInAlbum:
    case R::kPhoto:
    case R::kFileRevision:
      return true;
    default:
      return !d.EncodedContentRef.empty();
  }
}

}  // namespace

std::shared_ptr<RemoteLister> NewRemoteLister(std::shared_ptr<qftp::DownloadsClient> downloads,
                                              std::shared_ptr<qftp::FilesClient> files) {
  return std::make_shared<ApiLister>(std::move(downloads), std::move(files));
}

Result<bool> RemoteApi::PathIsFile(const EitherPath& source) { return api_->PathIsFile(source.Remote); }

// Converts the listing as it arrives. The callback borrows info and batch by reference, so the
// lister must not call it after this function has returned. Entries without a usable reference are
// logged and dropped, not treated as a failure.
Error RemoteApi::ListTransferrable(const TransferInformation& info, qftp::SelectionFilter& filter,
                                   const ProgressFunc& progress, const BatchFunc& batch) {
  return api_->ListDownloadableForPathFunc(
      info.SourcePath.Remote, progress,
      [&](const std::vector<qftp::Downloadable>& list) {
        std::vector<Item> items;
        for (const auto& d : list) {
          if (!UsableRef(d)) {
            log::Printf("Ignoring invalid contentRef {} [{}]", d.ContentRef.ShortDebugString(), d.Path.String());
            continue;
          }
          Item it;
          it.EncodedContentRef = d.EncodedContentRef;
          // Left unset when the listing gave no reference. UsableRef then made sure that the
          // encoded one is filled, so Item::StatusKey picks the remote path for each item queued
          // here.
          if (d.ContentRef.ref_case() != net::qorsa::openapi::ContentRef::REF_NOT_SET) it.ContentRef = d.ContentRef;
          it.Checksum = d.Checksum;
          it.RemotePath = d.Path;
          it.Size = d.Size;
          it.Modified = d.Modified;
          it.Created = d.Created;
          it.MergeWithMetadata = info.MergeWithMetadata;
          items.push_back(std::move(it));
        }
        batch(std::move(items));
      },
      filter);
}

// The destination may not exist yet, so free space is measured at its nearest existing parent. The
// reserve has to stay free as well: 10 GB needed with a 1 GB reserve is refused at 10.5 GB free.
// With enough room, the result is that of the write test.
Error RemoteApi::CheckFreeSpace(const EitherPath& dest, const Count& needed) {
  auto parent = dest.Local.Dir();
  auto [existing, err] = fsutil::FirstExistingParent(parent ? *parent : dest.Local, fs_);
  if (err) {
    return errors::Wrapf(err, "could not determine if location has enough freespace to download {} bytes",
                         needed.Bytes);
  }
  auto fs = fsutil::GetFreeSpaceForPathWithBuffer(fs_, existing);
  if (fs.free >= needed.Bytes + fs.reserve) return fsutil::CanWriteToPath(fs_, dest.Local);
  // The error adds the reserve to the bytes itself: added here as well, it read twice in the text.
  return fsutil::NewNotEnoughSpaceError(needed.Files, needed.Bytes, fs.free);
}

// --- performers -----------------------------------------------------------------------------

Error UploadPerformer::Start(TransferRequest& req) {
  qftp::UploadFileRequest up;
  up.RemotePath = req.DestPath.Remote;
  up.Checksum = req.Checksum;
  up.Size = req.Size;
  up.CreatedAt = req.Created;
  up.ModifiedAt = req.Modified;
  up.ConflictHandler = "CREATE_NEW_REVISION";
  up.Ctx = req.Context;
  up.IOTags = {"archive"};
  up.LocalPath = req.SourcePath.Local;
  up.OverrideUploadHost = req.OverrideUploadHost;
  up.TransferGroup = req.TransferGroup;
  return uploader_.Upload(up, false);
}

Error MakeDirsBelow(fsenv::Env& fs, const LPath& root, const relativepath::Path& rel) {
  if (auto st = fs.Stat(root); !st) {
    return st.error();
  } else if (!st->IsDir()) {
    return errors::PathError("open", root.String(), ENOTDIR);
  }
  // Each folder is checked by lstat after it is made, not held open: the file is then
  // created by its whole path anyway, so a descriptor would guard the folders and not the
  // write. What this refuses is a link already standing in the tree.
  LPath at = root;
  std::vector<std::string> names;
  // An empty relative path or "/" means the file lies directly in the root, so there is nothing to
  // create.
  if (!rel.IsEmpty() && rel.String() != "/") names = rel.Split();
  for (const std::string& name : names) {
    // The names are checked before they touch the file system: ".." would climb out of the root,
    // and a NUL byte would cut the path short in a system call.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
      return errors::Errorf("refusing path component {:?} below {}", name, root.String());
    }
    at = at.Join(name);
    // EEXIST is accepted because an earlier item may have made the same folder. It is also what a
    // file or link of that name yields, so the Lstat below decides whether the entry really is a
    // folder.
    if (Error e = fs.MakeDir(at, 0777); e && errors::ErrnoOf(e) != EEXIST) return e;
    auto st = fs.Lstat(at);
    if (!st) return st.error();
    if (!st->IsDir()) return errors::PathError("open", at.String(), ENOTDIR);
  }
  return Error();
}

Error CheckedDownloadPerformer::makeParents(const TransferRequest& req) {
  auto parent = req.DestPath.Local.Dir();
  if (!parent) return Error();
  const LPath& root = req.DestRoot;
  if (root.IsEmpty() || !(parent->Equal(root) || root.IsParentOf(*parent))) {
    // A single file: its folder is the one the user chose.
    return fsenv::MakeDirAll(fs_, *parent, 0777);
  }
  // The root itself only when its parent is there: a vanished destination is reported, not
  // made again.
  if (Error e = fs_.MakeDir(root, 0777); e && errors::ErrnoOf(e) != EEXIST) return e;
  auto rel = parent->RelativeTo(root);
  if (!rel) return rel.error();
  // The names below the root come from the listing: made without following links.
  return MakeDirsBelow(fs_, root, *rel);
}

// Skips the download when the target is already in place, then creates the parents and hands over
// to the download loop. If the checksum cannot be read or differs, the file is downloaded.
Error CheckedDownloadPerformer::Start(TransferRequest& req) {
  if (auto fi = fs_.Stat(req.DestPath.Local); fi && fi->IsRegular()) {
    // Times are compared in whole seconds, since the stored time may lack the milliseconds: 5999
    // ms matches a file time of 5 s. The checksum, which reads the whole file, is computed only
    // after this cheap test has passed.
    bool sameMeta = fi->size == req.Size && req.Modified / 1000 == int64_t(fi->mtime.tv_sec);
    if (sameMeta) {
      if (req.MergeWithMetadataOnly) return Error();
      auto sum = md5::ChecksumFileWithError(fs_, req.DestPath.Local);
      if (sum && *sum == req.Checksum) return Error();
    }
  }
  download::DownloadRequest d;
  d.SourcePath = req.SourcePath.Remote;
  d.DestPath = req.DestPath.Local;
  d.ContentRef = req.ContentRef;
  d.EncodedContentRef = req.EncodedContentRef;
  d.Checksum = req.Checksum;
  d.Size = req.Size;
  d.Modified = req.Modified;
  d.Created = req.Created;
  d.DeleteOnError = req.DeleteOnError;
  // The loop must not create folders itself: makeParents does it just below, with its checks on
  // links.
  d.CreateParent = false;
  if (req.CreateParent) {
    if (Error err = makeParents(req)) return err;
  }
  d.TransferGroup = req.TransferGroup;
  d.TransferID = req.TransferID;
  d.Context = req.Context;
  d.SupportsResume = true;
  return loop_.Start(d, false);
}

// --- critical errors ------------------------------------------------------------------------

namespace {

// Carries the full record inside an ordinary Error, so that CriticalToQerr can recover it with its
// code and paths.
class CriticalErrorNode final : public errors::Node {
 public:
  explicit CriticalErrorNode(qerror::TransferError rec) : rec_(std::move(rec)) {}
  std::string Message() const override { return rec_.message(); }
  const qerror::TransferError& rec() const { return rec_; }

 private:
  qerror::TransferError rec_;
};

}  // namespace

Error NewCriticalError(qerror::TransferError rec) { return Error(std::make_shared<CriticalErrorNode>(std::move(rec))); }

std::optional<qerror::TransferError> CriticalToQerr(const Error& err) {
  if (!err) return std::nullopt;
  // Looks at the outermost node only. A critical error has to arrive unwrapped, or it is reduced
  // to a record with its text and the Unknown code.
  if (auto* c = dynamic_cast<const CriticalErrorNode*>(err.node())) return c->rec();
  qerror::TransferError rec;
  rec.set_code(qerror::TransferError::Unknown);
  rec.set_message(err.Message());
  return rec;
}

// The missing folder is tested first, whatever the item's error says, since no further item could
// be written there either. If the folder exists, only a lack of space is critical, recognised by
// ENOSPC or by an error carrying code 401. Other errors concern the single item and give none.
Error ErrorDetector::IsCriticalDownloadError(const Error& err) {
  if (!download_ || !err) return Error();
  auto parent = local_.Dir();
  LPath folder = parent ? *parent : local_;
  if (fsutil::PathExists(folder, fs_)) {
    bool noSpace = errors::ErrnoOf(err) == ENOSPC;
    if (auto q = coded::ToQerror(err); q && q->code() == 401) noSpace = true;
    if (!noSpace) return Error();
    log::Printf("Download cannot continue as there is not enough space on the local destination: {}", err);
    qerror::TransferError rec;
    rec.set_code(qerror::TransferError::NotEnoughSpace);
    rec.set_localpath(local_.String());
    rec.set_message("Download cannot continue as there is not enough space on the local destination");
    return NewCriticalError(rec);
  }
  log::Printf("Download cannot continue as destination does not exist. Original error: {}", err);
  qerror::TransferError rec;
  rec.set_code(qerror::TransferError::DestinationNotExist);
  rec.set_localpath(local_.String());
  rec.set_message(fmt::format("Download destination: '{}' does not exist.", folder.String()));
  return NewCriticalError(rec);
}

// --- location resolution --------------------------------------------------------------------

Result<EitherPath> TransferLocationResolver::ToDestPath(const EitherPath& source, bool isFile) const {
  EitherPath out;
  if (source.HasRemote()) {
    auto l = ToLocalPath(source.Remote, isFile);
    if (!l) return errors::Fail(l.error());
    out.Local = *l;
  } else {
    auto r = ToRemotePath(source.Local, isFile);
    if (!r) return errors::Fail(r.error());
    out.Remote = *r;
  }
  return out;
}

// For a folder transfer the path relative to the remote root is joined to the local root. For a
// file the local root may already be the file's own path, so the base names are compared first.
Result<LPath> TransferLocationResolver::ToLocalPath(const RPath& p, bool isFile) const {
  auto below = [&]() -> Result<LPath> {
    auto rel = p.RelativeTo(RemoteRoot);
    if (!rel) return errors::Fail(rel.error());
    // An empty name (a "/" inside a name) is refused too, not folded away.
    if (rel->String().find("//") != std::string::npos || p.Path().find("//") != std::string::npos) {
      return errors::Fail(errors::Errorf("invalid name in {:?}", p.Path()));
    }
    return LocalRoot.SafeJoinRel(*rel);
  };
  if (!isFile) return below();
  // The local root already ends in this file's name, so joining would repeat it: "/docs/a.txt"
  // with local root "/dl/a.txt" gives "/dl/a.txt".
  if (p.Base() == LocalRoot.Base()) {
    if (p.Equal(RemoteRoot) || RemoteRoot.IsParentOf(p)) return LocalRoot;
    return errors::Fail(errors::Errorf("non matching remotepath passed to location resolver {} => {}",
                                       RemoteRoot.String(), p.String()));
  }
  if (p.Equal(RemoteRoot) || RemoteRoot.IsParentOf(p)) return below();
  auto pd = p.Dir();
  auto rd = RemoteRoot.Dir();
  auto ld = LocalRoot.Dir();
  // A sibling of the remote root lands beside the local root. With roots "/docs/a.txt" and
  // "/dl/a.txt", the file "/docs/b.txt" becomes "/dl/b.txt".
  if (pd && rd && ld && pd->Module() == rd->Module() && pd->Path() == rd->Path()) return ld->SafeJoin(p.Base());
  return below();
}

// The upload counterpart: a file whose name equals the remote root's maps to that root itself,
// provided it lies at or below the local root. Otherwise the path relative to the local root is
// appended to the remote one.
Result<RPath> TransferLocationResolver::ToRemotePath(const LPath& p, bool isFile) const {
  if (isFile && p.Base() == RemoteRoot.Base()) {
    if (SameOrBelow(p, LocalRoot)) return RemoteRoot;
    return errors::Fail(errors::Errorf("non matching localpath passed to location resolver {} => {}",
                                       LocalRoot.String(), p.String()));
  }
  auto rel = p.RelativeTo(LocalRoot);
  if (!rel) return errors::Fail(rel.error());
  return RemoteRoot.JoinRel(*rel);
}

}  // namespace qorsa::transfer
