/*
 * Copies a folder's content into an existing folder and can undo it. Copy walks the source, makes
 * the folders and files that are missing in the destination and records each in
 * copied_directories_ or copied_files_; CheckPass then uses those records to put back what
 * vanished meanwhile. Rollback removes what is recorded, files first and then the folders that
 * hold nothing else. It works from the records of the latest Copy that got past its first checks,
 * and returns an error if none did.
 */
#include "pkg/file/fsutil/copywithrollback.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "pkg/file/fsutil/fsutil.h"
#include "pkg/file/fsutil/internal.h"
#include "pkg/log/log.h"
#include "pkg/path/files/files.h"

namespace qorsa::fsutil {

namespace {

// A filter returns true for what is to be skipped, so this one lets everything be copied.
class Nothing final : public CopyFilter {
 public:
  bool Filter(const relativepath::Path&) override { return false; }
};

constexpr int kCheckSweeps = 3;

// A folder whose stat fails for another reason than its absence may well be there already,
// and must not be taken for one this copy made.
Result<bool> IsDirectory(fsenv::Env& env, const localpath::LPath& p) {
  auto st = env.Stat(p);
  if (st) return st->IsDir();
  if (files::IsNotExist(st.error())) return false;
  return errors::Fail(st.error());
}

}  // namespace

std::shared_ptr<CopyFilter> NullFilter() { return std::make_shared<Nothing>(); }

CopyWithRollback NewCopyWithRollback(fsenv::Env& env) {
  CopyWithRollback c;
  c.WithFilter(NullFilter()).WithTracer(trace::NewDevnullTracer()).WithEnv(env);
  return c;
}

// The pointer returned is this object, on failure too, so the caller can roll back through it
// while the object lives.
std::pair<Rollbacker*, Error> CopyWithRollback::Copy(const localpath::LPath& source, const localpath::LPath& destination) {
  fsenv::Env& env = *env_;
  if (!PathExists(source, env)) return {this, errors::Errorf("source does not exist: {}", source)};
  if (!PathExists(destination, env)) return {this, errors::Errorf("destination does not exist: {}", destination)};
  if (!filter_) {
    log::Print("warning: CopyWithRollback invoked with nil filter");
    filter_ = NullFilter();
  }
  if (!tracer_) {
    log::Print("warning: CopyWithRollback invoked with nil tracer");
    tracer_ = trace::NewDevnullTracer();
  }
  tracer_->Printf("Copying {} to {}", source, destination);
  // From here on Rollback has something to act on. Clearing the records keeps it from removing
  // what an earlier Copy with this object made.
  started_ = true;
  copied_files_.clear();
  copied_directories_.clear();
  destination_ = destination;

  Error err = internal::Walk(env, source, [&](const localpath::LPath& path, const files::DirEntry* entry, const Error& walk_err) -> Error {
    if (walk_err) return walk_err;
    tracer_->Println("walking", path);
    auto rel = path.RelativeTo(source);
    if (!rel) return rel.error();
    if (filter_->Filter(*rel)) {
      log::Printf("filter: skipping copy of {}", *rel);
      // This is the same return as after a copied folder, so the walk goes on, and what lies in a
      // filtered folder is put to the filter by itself.
      return {};
    }
    const localpath::LPath target = destination.JoinRel(*rel);
    if (target.Equal(destination)) return {};
    if (entry && entry->IsDir()) {
      // Asked before MakeDirAll, after which the folder is there either way. If the destination
      // already has "a" and the source brings "a/b", only "a/b" is recorded and "a" survives a
      // rollback.
      auto existed = IsDirectory(env, target);
      if (!existed) return existed.error();
      if (Error e = fsenv::MakeDirAll(env, target, 0777)) {
        log::Printf("mkdir error {} {}", target, e);
        return e;
      }
      if (!*existed) copied_directories_.insert(target);
      return {};
    }
    // Files are never overwritten, so a rollback has no old content to restore. The file found
    // here is not recorded and so is not removed either.
    if (PathExists(target, env)) return errors::Errorf("{} already exists in the target folder", target);
    // A pipe would block the copy for ever, and devices and sockets have no content to move.
    if (auto st = env.Stat(path); st && !st->IsRegular()) {
      log::Printf("copy: skipping {}: not a regular file", path);
      return {};
    }
    if (Error e = CopyFile(path, target, env)) {
      log::Printf("error copying file {} => {}: {}", path, target, e);
      // It was not there before: what a copy that failed half-way left is ours to remove.
      if (env.Lstat(target)) copied_files_.insert(target);
      return e;
    }
    copied_files_.insert(target);
    return {};
  });
  if (!err) {
    err = CheckPass(source);
    if (err) log::Printf("copy error: ensureCopyStillSane error {}", err);
  }
  return {this, err};
}

// Puts back what disappeared from the destination while the copy ran.
Error CopyWithRollback::CheckPass(const localpath::LPath& source) {
  fsenv::Env& env = *env_;
  // More may vanish while things are put back, so it looks again until a sweep finds nothing
  // missing, three times at most. Folders come before files, which need them.
  for (int sweep = 0; sweep < kCheckSweeps; ++sweep) {
    bool missing = false;
    for (const auto& dir : copied_directories_) {
      if (PathExists(dir, env)) continue;
      missing = true;
      if (Error e = fsenv::MakeDirAll(env, dir, 0777)) {
        log::Printf("copy error: retry failed: {}", e);
        return e;
      }
      log::Printf("copy: retry mkdir {} ok", dir);
    }
    for (const auto& file : copied_files_) {
      if (PathExists(file, env)) continue;
      missing = true;
      auto rel = file.RelativeTo(destination_);
      if (!rel) {
        log::Printf("copy error: invalid relative path: {}", rel.error());
        return rel.error();
      }
      const localpath::LPath from = source.JoinRel(*rel);
      // Gone from the source as well, so there is nothing to copy. It still counts as missing, and
      // the sweeps run to their limit.
      if (!PathExists(from, env)) continue;
      if (Error e = CopyFile(from, file, env)) {
        log::Printf("copy error: retry failed: {}", e);
        return e;
      }
      log::Printf("copy retry: {} ok", file);
    }
    if (!missing) break;
  }
  return {};
}

Error CopyWithRollback::Rollback(const Error& cause) {
  if (!started_) return errors::New("copy-rollback: no files or folders to rollback");
  if (destination_.IsEmpty()) return errors::New("copy-rollback: destination is empty");
  log::Printf("copy: {}. rolling back changes", cause);
  fsenv::Env& env = *env_;

  Error err;
  for (const auto& file : copied_files_) {
    if (Error e = env.Remove(file); e && !files::IsNotExist(e)) {
      log::Printf("rollback: error deleting file {}: {}", file, e);
      // The first error is the one reported, but the remaining files are still tried.
      if (!err) err = e;
    }
  }

  // What stays: every file left in the destination and every folder the copy did not make.
  std::vector<localpath::LPath> kept_files, kept_folders;
  Error walk = internal::Walk(env, destination_, [&](const localpath::LPath& path, const files::DirEntry* entry, const Error& e) -> Error {
    if (e) {
      log::Printf("copy-rollback: ignoring error: {}", e);
      // What lies under an unreadable path is unknown, so it goes into both lists, and neither it
      // nor the folders above it are removed.
      kept_files.push_back(path);
      kept_folders.push_back(path);
      return {};
    }
    if (!entry || !entry->IsDir()) {
      kept_files.push_back(path);
    } else if (!copied_directories_.contains(path)) {
      kept_folders.push_back(path);
    }
    return {};
  });
  if (walk && !err) err = walk;

  // After a walk that broke off, the lists of what stays may be incomplete, so no folder is
  // touched.
  if (!walk) {
    // Deepest first (a folder's descendants sort after it), one level at a time: rmdir never
    // takes anything with it that it was not meant to.
    for (auto it = copied_directories_.rbegin(); it != copied_directories_.rend() && !err; ++it) {
      const auto& dir = *it;
      bool holds = false;
      // If someone else put a file "x" into the copied folder "a/b", both "a/b" and "a" stay.
      for (const auto& f : kept_files) holds = holds || dir.IsParentOf(f);
      for (const auto& d : kept_folders) holds = holds || dir.Equal(d) || dir.IsParentOf(d);
      if (holds) continue;
      if (Error e = env.Remove(dir); e && !files::IsNotExist(e)) err = e;
    }
  }
  if (err) {
    log::Printf("copy-rollback: could not properly rollback destination after {} => {}", cause, err);
    return err;
  }
  return {};
}

}  // namespace qorsa::fsutil
