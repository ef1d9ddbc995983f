// Folder: one folder record of a tree, the unit the sync database stores.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/path/relativepath/relativepath.h"
#include "sync/model/file.h"
#include "sync/model/json.h"
#include "sync/model/ref.h"

namespace qorsa::model {

using StringSlice = std::vector<std::string>;

struct Action;
class Context;
class Tree;
struct FolderDiff;

// A lookup table of names over a list, built on first use and dropped when the list changes
// in a way it cannot follow. Short lists are searched directly.
class NameIndex {
 public:
  // The position of the last entry named name, or -1.
  template <class List, class NameOf>
  std::int64_t Find(const List& list, std::string_view name, NameOf nameOf) const;
  template <class List, class NameOf>
  void Appended(const List& list, NameOf nameOf);
  void Drop() { slots_.reset(); }

 private:
  template <class List, class NameOf>
  void Build(const List& list, NameOf nameOf) const;
  template <class List, class NameOf>
  void Insert(const List& list, std::uint32_t pos, NameOf nameOf) const;
  mutable std::unique_ptr<std::vector<std::uint32_t>> slots_;  // position + 1, 0 for a free slot
};

class Folder {
 public:
  Folder() = default;
  explicit Folder(relativepath::Path path);
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::uint64_t Generation = 0;
  relativepath::Path Path;
  // Free attributes, kept and written back; nothing sets them.
  const std::map<std::string, std::string>& Attributes() const;
  std::map<std::string, std::string>& MutableAttributes();

  const FileSlice& Files() const { return files_; }
  const StringSlice& Folders() const { return folders_; }
  // For callers that edit the lists directly; the name indexes follow on the next lookup.
  FileSlice& MutableFiles();
  StringSlice& MutableFolders();

  // Lookups by exact name.
  FileRef Get(std::string_view name) const;
  // The same without taking a reference.
  const File* Find(std::string_view name) const;
  bool ContainsFile(std::string_view name) const;
  bool ContainsFolder(std::string_view name) const;

  // Adds or replaces by name; a replaced entry moves to the end.
  void AddFile(FileRef f);
  void RemoveFile(std::string_view name);
  // One trailing and one leading "/" are cut from the name first.
  void AddFolder(std::string_view name);
  void RemoveFolder(std::string_view name);
  bool Empty() const { return files_.empty() && folders_.empty(); }

  // A remote entry under the service's spelling: the name becomes its NFC form and the
  // spelling is kept beside it. A second entry whose name has the same NFC form is not added
  // and becomes an error of this folder (NameErrors), so it never reads as a deletion.
  Error AddRemoteFile(FileRef f, std::string_view serviceName);
  Error AddRemoteFolder(std::string_view serviceName);
  // The service's spelling of a subfolder where it differs from its NFC name; empty otherwise.
  std::string FolderRemoteName(std::string_view name) const;
  const std::vector<std::string>& NameErrors() const;

  // The record's key in the sync database and its stored form (sorts both lists first).
  std::string Key() const { return Path.String(); }
  std::string Value();
  std::string String() { return Value(); }
  // Sorts the files by name and the subfolder names, byte order.
  void SortLists();

  // Moves the record under a renamed ancestor; outside it, logs and changes nothing.
  void RenamePath(const relativepath::Path& oldAncestor, const relativepath::Path& newAncestor);

  // Updates the record after a successful action; an action that never updates a record is an
  // error of the caller.
  Error ApplyAction(const Action& a);

  // The folder comparison from this (base) version to other (target).
  std::shared_ptr<FolderDiff> Diff(const Context& ctx, Folder& other);
  std::shared_ptr<FolderDiff> MinimalDiff(const Context& ctx, Folder& other) { return Diff(ctx, other); }

  // Whether the lists were absent (or null) in the JSON this record was read from; such a list,
  // while empty, is written as null.
  bool FilesNull() const { return filesNull_ && files_.empty(); }
  bool FoldersNull() const { return foldersNull_ && folders_.empty(); }

  // Decodes the JSON form into this record.
  Error Load(std::string_view bytes);
  // Same path, generation, attributes, files (SameAs) and subfolder names, in list order.
  bool SameAs(const Folder& o) const;

 private:
  friend Error json::ReadFolder(const nlohmann::json& j, Folder& f);
  friend Ref<Folder> json::NewDecodedFolder();
  friend class json::DumpReader;
  friend Ref<Folder> Copy(const Folder& f);
  friend Ref<Folder> CopySharingFiles(const Folder& f);
  friend Ref<Folder> AsStored(const Folder& f);
  friend Ref<Folder> ExactCopy(const Folder& f);
  void NormaliseNames();
  // Copy's steps, each file entry through file.
  template <class EachFile>
  static Ref<Folder> CopyLists(const Folder& f, EachFile file);
  FileSlice files_;
  StringSlice folders_;
  NameIndex fileIndex_;
  NameIndex folderIndex_;
  // What few records have, kept out of line.
  struct Extra {
    std::map<std::string, std::string> attributes;
    std::map<std::string, std::string> folderRemoteNames;
    std::vector<std::string> nameErrors;
  };
  Extra& MutableExtra();
  std::unique_ptr<Extra> extra_;
  bool filesNull_ = false;
  bool foldersNull_ = false;
  template <class>
  friend class Ref;
  mutable std::atomic<std::uint32_t> refs_{0};
};

using FolderRef = Ref<Folder>;
using FolderSlice = std::vector<FolderRef>;

FolderRef NewFolder(relativepath::Path path);
FolderRef Copy(const Folder& f);
// Copy's lists holding the same file records as f's: names may be added to or taken from either
// record without the other seeing it, while a change to a file record shows through both.
FolderRef CopySharingFiles(const Folder& f);
// The record as reading back its stored form (Value) gives it, without writing and parsing it:
// names in NFC, what the form does not hold left out.
FolderRef AsStored(const Folder& f);
// A copy that also writes back as the original does (an empty list read as null stays null).
FolderRef ExactCopy(const Folder& f);

// The first duplicate-case clash of a folder's files, then of its subfolder names.
class ErrDuplicateCaseErr final : public errors::Node {
 public:
  FolderRef Folder;
  FileRef Left, Right;
  relativepath::Path LeftFolder, RightFolder;
  std::string Message() const override;
};
Error Sanity(const Ref<Folder>& f);
// The sentinel "duplicate case error" that the sync service tests an application's error with.
const Error& ErrDuplicateCase();

FileSlice GetAllFiles(const Folder& f);
// The folder and every folder below it that directly holds no file, in pre-order.
Result<FolderSlice> GetAllEmptySubfolders(const FolderRef& f, const Tree& tree);

// Whether the sub-tree of left (descendants in leftTree) equals that of right (descendants in
// rightTree): same file names, sizes and modification seconds, same subfolder names, all the
// way down; at depth 0 an empty folder on either side fails.
bool FolderTreeIsEqual(const Folder& left, const Folder& right, const Tree& rightTree, const Tree& leftTree,
                       unsigned depth = 0);

}  // namespace qorsa::model
