#include "pkg/file/fsutil/copywithrollback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/file/fsutil/fsutil.h"
#include "pkg/file/fsutil/internal.h"
#include "pkg/log/log.h"
#include "pkg/path/files/files.h"

namespace qorsa::fsutil {

namespace {

class Nothing final : public CopyFilter {
 public:
  bool Filter(const relativepath::Path&) override { return false; }
};

constexpr int kCheckSweeps = 3;

bool IsDirectory(const localpath::LPath& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::shared_ptr<CopyFilter> NullFilter() { return std::make_shared<Nothing>(); }

CopyWithRollback NewCopyWithRollback() {
  CopyWithRollback c;
  c.WithFilter(NullFilter()).WithTracer(trace::NewDevnullTracer());
  return c;
}

std::pair<Rollbacker*, Error> CopyWithRollback::Copy(const localpath::LPath& source, const localpath::LPath& destination) {
  if (!PathExists(source)) return {this, errors::Errorf("source does not exist: {}", source)};
  if (!PathExists(destination)) return {this, errors::Errorf("destination does not exist: {}", destination)};
  if (!filter_) {
    log::Print("warning: CopyWithRollback invoked with nil filter");
    filter_ = NullFilter();
  }
  if (!tracer_) {
    log::Print("warning: CopyWithRollback invoked with nil tracer");
    tracer_ = trace::NewDevnullTracer();
  }
  tracer_->Printf("Copying {} to {}", source, destination);
  started_ = true;
  copied_files_.clear();
  copied_directories_.clear();
  destination_ = destination;

  Error err = files::Walk(source, [&](const localpath::LPath& path, const files::DirEntry* entry, const Error& walk_err) -> Error {
    if (walk_err) return walk_err;
    tracer_->Println("walking", path);
    auto rel = path.RelativeTo(source);
    if (!rel) return rel.error();
    if (filter_->Filter(*rel)) {
      log::Printf("filter: skipping copy of {}", *rel);
      return {};
    }
    const localpath::LPath target = destination.JoinRel(*rel);
    if (target.Equal(destination)) return {};
    if (entry && entry->IsDir()) {
      const bool existed = IsDirectory(target);
      if (Error e = internal::MkdirAll(target, 0777)) {
        log::Printf("mkdir error {} {}", target, e);
        return e;
      }
      if (!existed) copied_directories_.insert(target);
      return {};
    }
    if (PathExists(target)) return errors::Errorf("{} already exists in the target folder", target);
    // A pipe would block the copy for ever, and devices and sockets have no content to move.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      log::Printf("copy: skipping {}: not a regular file", path);
      return {};
    }
    if (Error e = CopyFile(path, target)) {
      log::Printf("error copying file {} => {}: {}", path, target, e);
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
  for (int sweep = 0; sweep < kCheckSweeps; ++sweep) {
    bool missing = false;
    for (const auto& dir : copied_directories_) {
      if (PathExists(dir)) continue;
      missing = true;
      if (Error e = internal::MkdirAll(dir, 0777)) {
        log::Printf("copy error: retry failed: {}", e);
        return e;
      }
      log::Printf("copy: retry mkdir {} ok", dir);
    }
    for (const auto& file : copied_files_) {
      if (PathExists(file)) continue;
      missing = true;
      auto rel = file.RelativeTo(destination_);
      if (!rel) {
        log::Printf("copy error: invalid relative path: {}", rel.error());
        return rel.error();
      }
      const localpath::LPath from = source.JoinRel(*rel);
      if (!PathExists(from)) continue;
      if (Error e = CopyFile(from, file)) {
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

  Error err;
  for (const auto& file : copied_files_) {
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
      Error e = errors::PathError("remove", file.String(), errno);
      log::Printf("rollback: error deleting file {}: {}", file, e);
      if (!err) err = e;
    }
  }

  // What stays: every file left in the destination and every folder the copy did not make.
  std::vector<localpath::LPath> kept_files, kept_folders;
  Error walk = files::Walk(destination_, [&](const localpath::LPath& path, const files::DirEntry* entry, const Error& e) -> Error {
    if (e) {
      log::Printf("copy-rollback: ignoring error: {}", e);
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

  if (!walk) {
    // Deepest first (a folder's descendants sort after it), one level at a time: rmdir never
    // takes anything with it that it was not meant to.
    for (auto it = copied_directories_.rbegin(); it != copied_directories_.rend() && !err; ++it) {
      const auto& dir = *it;
      bool holds = false;
      for (const auto& f : kept_files) holds = holds || dir.IsParentOf(f);
      for (const auto& d : kept_folders) holds = holds || dir.Equal(d) || dir.IsParentOf(d);
      if (holds) continue;
      if (rmdir(dir.c_str()) != 0 && errno != ENOENT) err = errors::PathError("remove", dir.String(), errno);
    }
  }
  if (err) {
    log::Printf("copy-rollback: could not properly rollback destination after {} => {}", cause, err);
    return err;
  }
  return {};
}

}  // namespace qorsa::fsutil
