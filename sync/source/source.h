// The three trees of one sync root: the last-synced tree of the sync database, the local tree on
// disk and the remote tree of the account's sync area. Every answer has passed through the
// root's path filter before the engine sees it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/measure/measure.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"
#include "sync/model/folder.h"
#include "sync/model/tree.h"
#include "sync/pathfilter/pathfilter.h"

namespace qorsa::source {

// The service's change cursor and whether it moved since the one stored.
struct Cursor {
  std::string Value;
  bool Changed = false;
};

struct TreeResult {
  model::Tree tree;
  measure::Count count;
  // A file holding the tree's dump text (what Tree::Save writes), when the source wrote one
  // already; the engine copies it for its dump rather than serialising the tree again.
  std::optional<localpath::LPath> textFile;
};

// One side of a sync root.
class Source {
 public:
  virtual ~Source() = default;
  // One folder record.
  virtual Result<model::FolderRef> Folder(const relativepath::Path& path) = 0;
  // A tree holding only the given folders and what is needed to place them.
  virtual Result<model::Tree> MinimalTree(const std::vector<relativepath::Path>& paths) = 0;
  // The folder records of the whole subtree at path.
  virtual Result<std::vector<model::FolderRef>> SubTree(const relativepath::Path& path) = 0;
  // The whole tree; ctx ends a listing or scan early.
  virtual Result<TreeResult> Tree(const concurrent::Context& ctx) = 0;
};

// The tree sources of one sync root.
class Root {
 public:
  virtual ~Root() = default;
  virtual source::Cursor Cursor() = 0;
  virtual Source& Database() = 0;
  virtual Source& Local() = 0;
  virtual Source& Remote() = 0;
  virtual void SetLocalRoot(const localpath::LPath& root) = 0;
  virtual void SetPathfilter(std::shared_ptr<pathfilter::Filter> filter) = 0;
};

}  // namespace qorsa::source
