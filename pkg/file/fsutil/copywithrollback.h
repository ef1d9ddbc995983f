// Copy of a folder's content into another, existing folder that remembers what it created, so
// that a later Rollback removes exactly that and leaves alone whatever was there before.
#pragma once

#include <memory>
#include <set>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/report/trace/trace.h"

namespace qorsa::fsutil {

// Decides which entries stay behind: Filter(path) true means "do not copy". Asked about every
// entry on its own, also about the entries of a folder it skipped. (A C++ class cannot have a
// member named like itself, hence CopyFilter and Rollbacker.)
class CopyFilter {
 public:
  virtual ~CopyFilter() = default;
  virtual bool Filter(const relativepath::Path& path) = 0;
};

// Skips nothing.
std::shared_ptr<CopyFilter> NullFilter();

class Rollbacker {
 public:
  virtual ~Rollbacker() = default;
  virtual Error Rollback(const Error& cause) = 0;
};

class CopyWithRollback final : public Rollbacker {
 public:
  CopyWithRollback& WithFilter(std::shared_ptr<CopyFilter> filter) {
    filter_ = std::move(filter);
    return *this;
  }
  CopyWithRollback& WithTracer(std::shared_ptr<trace::Tracer> tracer) {
    tracer_ = std::move(tracer);
    return *this;
  }
  // The file system the copy and its rollback go through; it must outlive the copier.
  CopyWithRollback& WithEnv(fsenv::Env& env) {
    env_ = &env;
    return *this;
  }

  // Copies the content of source into destination. The copier comes back as the Rollback also
  // with an error, so a partial copy can be undone. Only regular files (also behind a symbolic
  // link) are copied; pipes, sockets and devices are skipped.
  std::pair<Rollbacker*, Error> Copy(const localpath::LPath& source, const localpath::LPath& destination);

  // Removes the files and folders the last Copy created; a folder that holds anything else stays.
  Error Rollback(const Error& cause) override;

  const std::set<localpath::LPath>& CopiedFiles() const { return copied_files_; }
  const std::set<localpath::LPath>& CopiedDirectories() const { return copied_directories_; }

 private:
  friend CopyWithRollback NewCopyWithRollback(fsenv::Env& env);
  CopyWithRollback() = default;
  Error CheckPass(const localpath::LPath& source);

  std::shared_ptr<CopyFilter> filter_;
  std::shared_ptr<trace::Tracer> tracer_;
  fsenv::Env* env_ = nullptr;
  localpath::LPath destination_;
  bool started_ = false;
  std::set<localpath::LPath> copied_files_;
  // Only folders this copy made; folders that were there before are not ours to remove.
  std::set<localpath::LPath> copied_directories_;
};

// The null filter, the silent tracer and the given file system, which must outlive the copier.
CopyWithRollback NewCopyWithRollback(fsenv::Env& env);

}  // namespace qorsa::fsutil
