// The list types of records and actions: lookups, removals and their sort orders; and the
// names of conflicted copies.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/model/action.h"
#include "sync/model/context.h"
#include "sync/model/folder.h"
#include "sync/model/tree.h"

namespace qorsa::model {

// FileSlice: by name, byte order.
void Sort(FileSlice& files);
bool Contains(const FileSlice& files, const File& f);
// The first entry of the same size and modification second, the name not compared.
struct FileHit {
  std::size_t index = 0;
  FileRef file;
  bool found = false;
};
FileHit ContainsNotName(const FileSlice& files, const File& f);
StringSlice FileNames(const FileSlice& files);
// Removes every entry whose name some entry of other has.
void RemoveAll(FileSlice& files, const FileSlice& other);

// StringSlice: byte order.
void Sort(StringSlice& names);
bool Contains(const StringSlice& names, std::string_view s);
void Remove(StringSlice& names, std::string_view s);
void RemoveAll(StringSlice& names, const StringSlice& other);

// PathSlice: path order; lookups by Equal.
void Sort(PathSlice& paths);
bool Contains(const PathSlice& paths, const Path& p);
void Remove(PathSlice& paths, const Path& p);

// FolderSlice: by path, path order; lookups by Equal (or case-insensitive equality).
void Sort(FolderSlice& folders);
FolderRef Get(const FolderSlice& folders, const Path& p);
FolderRef GetCaseInsensitive(const FolderSlice& folders, const Path& p);
bool Contains(const FolderSlice& folders, const Path& p);
bool ContainsCaseInsensitive(const FolderSlice& folders, const Path& p);
// The removed folder, or none.
FolderRef Remove(FolderSlice& folders, const Path& p);
FolderRef Replace(FolderSlice& folders, const Path& p, const std::function<FolderRef(FolderRef)>& f);
using FolderPredicate = std::function<bool(const FolderRef&)>;
FolderSlice ForEachRemoveIf(const FolderSlice& folders, const FolderPredicate& pred);

// --- Conflicted copies -------------------------------------------------------------------

struct ConflictDetails {
  std::string originalName;
  std::string username;
  std::string date;
  int n = 1;
};
std::optional<ConflictDetails> detectConflictedName(std::string_view base);
std::string createConflictSuffix(std::string_view username, std::string_view date, int n);
// The conflicted-copy name of name for the context's user on the context's date.
std::string ConflictedName(const Context& ctx, std::string_view name);
// A copy of f under the first conflicted-copy name that no file of existing has.
FileRef AddConflictPath(const Context& ctx, const File& f, const FileSlice& existing);

}  // namespace qorsa::model
