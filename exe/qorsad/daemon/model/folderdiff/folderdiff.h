// What differs between two records of one folder: the stored (or remote) reference and the
// folder as just scanned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/model/model.h"
#include "pkg/measure/measure.h"
#include "pkg/proto/pathitem/pathitem.pb.h"

namespace qorsa::folderdiff {

using backupmodel::File;
using backupmodel::Folder;

// The lists hold the records' own entries, not copies; the records keep them alive.
struct FolderDiff {
  std::vector<std::string> DeletedFolders;
  std::vector<std::string> AddedFolders;
  std::vector<std::string> Folders;
  std::vector<std::shared_ptr<File>> Files;          // unchanged: the reference's entries
  std::vector<std::shared_ptr<File>> AddedFiles;     // the scanned entries
  std::vector<std::shared_ptr<File>> DeletedFiles;   // the reference's entries
  std::vector<std::shared_ptr<File>> ModifiedFiles;  // the scanned entries, in the reference's order
  backupmodel::Count Diff;   // net change
  backupmodel::Count Total;  // all files of the scanned record

  bool HasDiff() const {
    return !DeletedFiles.empty() || !DeletedFolders.empty() || !AddedFiles.empty() || !AddedFolders.empty() ||
           !ModifiedFiles.empty();
  }
  // Indented JSON, one space per level.
  std::string String() const;
};

// How far a remote folder and the local one differ beyond what local changes explain.
struct DiffComparison {
  measure::Count RemoteOnly;
  measure::Count LocalOnly;

  measure::Diff Diff() const { return measure::Diff{RemoteOnly, LocalOnly}; }
  bool HasDiff() const {
    return RemoteOnly.Files || RemoteOnly.Bytes || RemoteOnly.Folders || LocalOnly.Files || LocalOnly.Bytes ||
           LocalOnly.Folders;
  }
  std::string String() const;
};

FolderDiff Diff(const Folder& reference, const Folder& scanned);

// A folder record for path from a remote listing with its direct children.
Folder ToModel(const backupmodel::LPath& path, const pathitem::PathItem& listing);

// remote is the difference remote-to-scanned, local the difference stored-to-scanned (null when
// there is no stored record).
DiffComparison Compare(const FolderDiff& remote, const FolderDiff* local);

}  // namespace qorsa::folderdiff
