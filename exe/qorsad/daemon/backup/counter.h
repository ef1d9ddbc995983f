// The live counts of one backed-up folder and the folder its scan is reading now.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "exe/qorsad/daemon/model/model.h"
#include "pkg/measure/measure.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"

namespace qorsa::backup {

using localpath::LPath;

class rootCounter {
 public:
  explicit rootCounter(LPath path) : path_(std::move(path)) {}

  // True when exactly one of the old and the new path is empty: a walk began or ended.
  bool SetCurrentPath(const relativepath::Path& p);
  relativepath::Path CurrentPath() const;

  void ClearFiles();
  // Negative values lower the counts.
  void AddFiles(int64_t files, int64_t bytes);
  void AddUploading(int64_t files, int64_t bytes);
  void ClearUploading();
  void AddErrors(int64_t files, int64_t bytes);
  void ClearErrors(int64_t files, int64_t bytes);

  measure::Count Files() const;
  measure::Count Uploading() const;
  measure::Count Errors() const;
  // "uploading[%d files %d bytes] errors[...] total[...]"
  std::string String() const;
  const LPath& Path() const { return path_; }

 private:
  const LPath path_;
  mutable std::shared_mutex currentpathmu_;
  relativepath::Path currentpath_;
  mutable std::shared_mutex countmu_;
  backupmodel::Count uploading_, errors_, total_;
};

}  // namespace qorsa::backup
