// Two-way differences: how one version of a tree became another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "sync/model/context.h"
#include "sync/model/folder.h"
#include "sync/model/tree.h"

namespace qorsa::model {

struct FileDiff {
  FileRef Left;   // base side (last synced)
  FileRef Right;  // target side (current)
};
using FileDiffSlice = std::vector<FileDiff>;

struct FolderDiff {
  relativepath::Path Path;
  StringSlice AddedFolders;
  StringSlice DeletedFolders;
  FileSlice AddedFiles;
  FileSlice DeletedFiles;
  FileDiffSlice ChangedFiles;
  FileDiffSlice ConflictedFiles;

  // Lists that were never created, written as null while empty. The folder comparison creates
  // every list but ConflictedFiles.
  enum NullList : std::uint8_t {
    kAddedFolders = 1,
    kDeletedFolders = 2,
    kAddedFiles = 4,
    kDeletedFiles = 8,
    kChangedFiles = 16,
    kConflictedFiles = 32,
  };
  std::uint8_t Null = kConflictedFiles;

  // Whether any of the added/deleted folders and added/deleted/changed files is not empty.
  bool HasChanges() const;
  bool Equal() const { return !HasChanges(); }
  // Sorts every list (names byte order, file differences by the left name).
  void Sort();
  // The JSON form with a one-space indent (sorts first).
  std::string String();
};
using FolderDiffRef = std::shared_ptr<FolderDiff>;
using FolderDiffSlice = std::vector<FolderDiffRef>;

struct RenamedFolder {
  bool ImperfectRename = false;
  FolderRef Old;
  FolderRef New;
  std::string String() const { return Old->Path.String() + " => " + New->Path.String(); }
};
using RenamedFolderSlice = std::vector<RenamedFolder>;

// A difference holds the compared trees' file records, and the actions planned from it hold them
// in turn. Planning only fills in what a shared record did not know (its content's checksum): a
// mark of the plan's own goes on a copy. What carrying out an action learns of its file is
// written into its record and shows through the round's trees, which are not read once the plan
// runs.
struct TreeDiff {
  std::shared_ptr<Context> context;
  FolderSlice Added;
  FolderSlice Deleted;
  RenamedFolderSlice Renamed;
  FolderDiffSlice Changed;

  void Sort();
  // The JSON form with a three-blank indent (sorts first).
  std::string String();
  std::string Stats() const;
  std::size_t NumChanges() const { return Added.size() + Deleted.size() + Renamed.size(); }
  bool Equal() const { return Added.empty() && Deleted.empty() && Changed.empty() && Renamed.empty(); }
  bool OnlyAdds() const { return !Added.empty() && Deleted.empty() && Changed.empty() && Renamed.empty(); }
  bool IsAllAdds() const;
  void Add(FolderDiffRef d) { Changed.push_back(std::move(d)); }
  // MD5 of the text form.
  std::string Checksum();
  // Writes the text form as a state file (0600, its folder 0700 when created).
  Error Save(fsenv::Env& env, const localpath::LPath& file);
  // Hands the text form (sorts first) to sink in pieces of about a megabyte, after whole
  // records; the first error of sink stops the writing and is returned.
  Error WriteText(const std::function<Error(std::string_view piece)>& sink);

 private:
  Error writeText(std::string& out, const std::function<Error(std::string_view)>* sink);
};

// Reads the text form of a difference back (the records it holds are new).
Result<TreeDiff> LoadTreeDiff(std::string_view bytes);

bool IsAllAdds(const FolderDiffSlice& changed);

// FolderDiffSlice: Get by exact text, Remove by Equal.
FolderDiffRef Get(const FolderDiffSlice& list, const Path& p);
bool Contains(const FolderDiffSlice& list, const Path& p);
FolderDiffRef Remove(FolderDiffSlice& list, const Path& p);
FolderDiffSlice ForEachRemoveIf(const FolderDiffSlice& list, const std::function<bool(const FolderDiffRef&)>& pred);
void Sort(FolderDiffSlice& list);

// RenamedFolderSlice
void Sort(RenamedFolderSlice& list);
// The first rename whose old path has exactly that text.
const RenamedFolder* ContainsFrom(const RenamedFolderSlice& list, const Path& p);
RenamedFolderSlice ForEachRemoveIf(const RenamedFolderSlice& list, const std::function<bool(const RenamedFolder&)>& pred);
// Without each rename whose old or new path (Equal) a rename kept before it has.
RenamedFolderSlice ReduceRenames(const RenamedFolderSlice& list);

// FileDiffSlice: by the left name.
void Sort(FileDiffSlice& list);
const FileDiff* Contains(const FileDiffSlice& list, const FileDiff& d);

// The comparisons. Inconsistent trees (a subfolder name without its record, a garbage
// record) give an error.
Result<TreeDiff> diffNoRename(std::shared_ptr<Context> ctx, const Tree& a, const Tree& b);
Result<TreeDiff> simpleDiff(std::shared_ptr<Context> ctx, const Tree& a, const Tree& b, bool noRename);
// The difference of two partial trees, or (no difference) the paths whose subtrees must be
// loaded first.
struct MinimalResult {
  std::optional<TreeDiff> diff;
  PathSlice needMetadata;
};
Result<MinimalResult> minimalDiff(std::shared_ptr<Context> ctx, const Tree& a, const Tree& b);
inline Result<TreeDiff> Diff(std::shared_ptr<Context> ctx, const Tree& a, const Tree& b, bool noRename = false) {
  return simpleDiff(std::move(ctx), a, b, noRename);
}

// The human-readable rendering; colour codes only when colour is set.
std::string PrintTreeDiff(const TreeDiff& d, bool colour);
// Whether this process's standard output takes colour: not when NO_COLOR is set and not empty,
// when TERM is "dumb" or when standard output is no terminal.
bool ColourEnabled();

namespace internal {
// Rename detection inside simpleDiff, exposed for tests.
struct RenameResult {
  RenamedFolderSlice renames;
  std::unordered_map<Path, FolderRef> newPaths;
  std::unordered_map<Path, FolderRef> oldPaths;
};
RenameResult detectRenames(const Context& ctx, TreeDiff& d, const Tree& a, const Tree& b, bool noRename);
}  // namespace internal

}  // namespace qorsa::model
