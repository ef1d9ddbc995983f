// Tree: one view of a sync root (last synced, local or remote) as folder records by path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/measure/measure.h"
#include "pkg/path/relativepath/relativepath.h"
#include "sync/model/folder.h"

namespace qorsa::model {

using relativepath::Path;
using PathSlice = std::vector<Path>;

struct TreeStats {
  std::int64_t Folders = 0;
  std::int64_t Files = 0;
  std::int64_t Bytes = 0;
  // {"Folders": n, "Files": n, "Bytes": n} with a one-space indent.
  std::string String() const;
  measure::Count Count() const { return measure::Count{.Files = Files, .Bytes = Bytes, .Folders = Folders}; }
  friend bool operator==(const TreeStats&, const TreeStats&) = default;
};

class Tree {
 public:
  using FolderMap = std::unordered_map<Path, FolderRef>;

  explicit Tree(Path root = relativepath::Root()) : Root(std::move(root)) {}
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Path Root;

  // Every record under a copy of it; same root and totals.
  Tree Copy() const;
  // Stores the record under its path, replacing any; the totals grow by its counts.
  void Add(FolderRef f);
  // Drops the record at path (not the ones below) and its name from the parent record.
  void RemoveFolder(const Path& path);
  // A copy of the sub-tree at path, its top rebased to "/".
  Tree SubTree(const Path& path) const;

  // The record, or an error "No such path:<path>".
  Result<FolderRef> Get(const Path& path) const;
  Folder* TryGet(const Path& path) const;
  bool Contains(const Path& path) const { return folders_.count(path) != 0; }
  bool ContainsFile(const Path& path) const { return GetFile(path) != nullptr; }
  FileRef GetFile(const Path& path) const;

  TreeStats& Stats() { return stats_; }
  const TreeStats& Stats() const { return stats_; }
  TreeStats& ReloadStats();

  FolderMap& Folders() { return folders_; }
  const FolderMap& Folders() const { return folders_; }
  // Every key in path order.
  PathSlice FolderNames() const;
  FolderSlice FoldersSorted() const;
  PathSlice FilePaths() const;

  // The text form: {"Folders": {key: record...}, "Path:": root}, three-blank indent.
  std::string String() const;
  // The text form handed to sink in pieces of about a megabyte, in order, so that it is never
  // held whole; the first error of sink ends the writing.
  Error WriteText(const std::function<Error(std::string_view piece)>& sink) const;
  // Writes the text form as a state file (0600, its folder 0700 when created), in pieces.
  Error Save(fsenv::Env& env, const localpath::LPath& file) const;
  // Reads a dump (plain or gzip) and adds its records.
  Error Load(fsenv::Env& env, const localpath::LPath& file);
  Error LoadFromBytes(std::string_view bytes);
  // A digest of everything the text form holds, made without writing the text: trees of one
  // digest have the same text.
  std::string TextDigest() const;
  // MD5 over paths, subfolder names and "name size seconds" of the files; sorts the lists.
  std::string Checksum();

  // Same keys, records SameAs, same root and totals.
  bool SameAs(const Tree& o) const;
  // The name errors of every record, by folder path.
  std::vector<std::pair<Path, std::string>> NameErrors() const;

 private:
  // Appends the text form to out; with a sink, hands out over and empties it after each folder
  // once it holds a piece.
  Error writeText(std::string& out, const std::function<Error(std::string_view)>* sink) const;

  FolderMap folders_;
  TreeStats stats_;
};

Tree NewTree(Path root);

}  // namespace qorsa::model
