// Trees for tests and benchmarks of the sync model: written by hand from a short text form,
// generated at random, edited at random, and compared by content.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "sync/model/diff.h"
#include "sync/model/tree.h"

namespace qorsa::modeltest {

using model::Tree;

// Entries "/docs/" (a folder) and "/docs/a.txt:5:60" (a file of 5 bytes modified at Unix second
// 60; size and second default to 1 and 1000). Missing ancestors are made; the root always is.
Tree MakeTree(const std::vector<std::string>& entries);

struct Shape {
  int folders = 20;
  int filesPerFolder = 3;
  int maxDepth = 4;
};
Tree RandomTree(std::mt19937_64& rng, const Shape& shape);

// A photo library of 100,100 files: the root, 10 albums and 99 days in each, every folder with
// the 100 files file(i, seed) makes, seed counting the folders from 0 at the root.
Tree AlbumTree(const std::function<model::FileRef(int i, int seed)>& file);
// The same library with another number of albums and days in each.
Tree AlbumTree(const std::function<model::FileRef(int i, int seed)>& file, int albums, int days);

// A copy of t after edits of every kind: files added, changed, deleted; folders added and
// deleted; folders renamed, moved, renamed in letter case only; edits inside moved folders.
Tree Edit(const Tree& t, std::mt19937_64& rng, int edits);

// Moves the sub-tree at from (a record path) to the path to, which must be free.
void MoveSubtree(Tree& t, const model::Path& from, const model::Path& to);

// a after the difference d: deleted folders dropped, renamed sub-trees moved, added folders
// put in, and the changes of each changed folder applied.
Result<Tree> ApplyDiff(const Tree& a, const model::TreeDiff& d);

// Same folder paths, the same subfolder names and the same files (name, size, second).
bool SameContent(const Tree& a, const Tree& b, std::string* why);

// The paths of the folders, in list order.
std::vector<std::string> Paths(const model::FolderSlice& folders);

// Every record with its subfolders and files, in path order, for failure messages.
std::string Describe(const Tree& t);

}  // namespace qorsa::modeltest
