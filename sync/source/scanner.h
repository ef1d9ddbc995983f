// The local scanner: turns the sync folder, or one folder of it, into the model's folder
// records. While it reads a folder it lets the name changers fix names that cannot be synced,
// refuses folders in which two names differ only in letter case (a blocking error naming both),
// and leaves out what the path filter excludes and everything that is neither a plain file nor a
// folder. Symbolic links are never followed. It reads names, sizes and times only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/measure/measure.h"
#include "sync/filesystem/filesystem.h"
#include "sync/model/tree.h"
#include "sync/pathfilter/pathfilter.h"
#include "sync/source/namechange/namechange.h"

namespace qorsa::source {

using localpath::LPath;
using relativepath::Path;

// A folder of the sync root that sync may not read stops the scan, and a read of it by the
// events, with the blocking error PermissionDeniedFolder (203) that names it; any other
// failure to read a folder is returned as it is.
Error FolderReadError(const Path& rel, const LPath& abs, const Error& err);

// A local name that could not be changed to its NFC form. The entry stays in the tree under its
// NFC name (so it never reads as a local deletion); this non-blocking error says why sync
// cannot rename it.
class UnchangeableNameError final : public errors::Node {
 public:
  UnchangeableNameError(Path rel, std::string diskName, Error cause)
      : RelPath(std::move(rel)), DiskName(std::move(diskName)), cause_(std::move(cause)) {}
  Path RelPath;          // the NFC path the tree holds
  std::string DiskName;  // the name on disk
  std::string Message() const override;
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
};


struct ScanResult {
  model::Tree tree;        // on failure, the folders scanned so far
  measure::Count count;    // always zero: the tree's statistics hold the numbers
  Error err;
};

class Scanner {
 public:
  using FileTransform = std::function<Error(const LPath& folder, model::File& file)>;
  // Receives the non-blocking errors the scanner itself finds (remote flag clear).
  using ErrorHandler = pathfilter::ErrorHandler;

  std::vector<FileTransform> transforms;
  std::function<bool()> abort = [] { return false; };

  Scanner(std::shared_ptr<filesystem::FileSystem> fs, std::shared_ptr<pathfilter::Filter> filter,
          std::shared_ptr<namechange::NameChange> nameChanger, ErrorHandler onError);

  ScanResult Scan(const LPath& root);
  // One folder below (or at) root.
  Result<model::FolderRef> scanFolder(const LPath& root, const LPath& folder);

 private:
  struct Item {
    LPath disk;  // where the folder is on disk
    Path rel;    // its path in the tree (NFC)
  };
  Result<model::FolderRef> readFolder(const Item& item, std::vector<Item>* subfolders);

  std::shared_ptr<filesystem::FileSystem> fs_;
  std::shared_ptr<pathfilter::Filter> filter_;
  std::shared_ptr<namechange::NameChange> nameChanger_;
  ErrorHandler onError_;
};

std::unique_ptr<Scanner> NewScanner(std::shared_ptr<filesystem::FileSystem> fs,
                                    std::shared_ptr<pathfilter::Filter> filter,
                                    std::shared_ptr<namechange::NameChange> nameChanger,
                                    Scanner::ErrorHandler onError);

struct CaseCheck {
  bool ok = true;          // no entry of the parent differs from the path's name in letter case only
  std::string nameOnDisk;  // when not ok, the name the parent holds
};
// Lists the path's parent once; a root path or a parent that cannot be listed passes.
CaseCheck EnsureCaseSensitiveStat(filesystem::FileSystem& fs, const LPath& path);

}  // namespace qorsa::source
