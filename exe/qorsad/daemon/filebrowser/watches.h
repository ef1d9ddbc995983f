// The open folder watches of the file manager and the busy-path trees they follow.
//
// A watch follows the tree of the root that holds its folder or, for a folder outside every
// root, the trees of the roots among its entries. Each root with watchers has one reporter,
// a listener of its tree that hands every change to each watcher's own bounded queue; the
// watch's task takes the changes from there and reports them, so a slow client holds up only
// its own watch. A watcher whose queue overflows is dropped: its client cannot keep up.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/report/workingtree/workingtree.h"

namespace qorsa::filebrowser {

using localpath::LPath;

// One path that started (working) or stopped being worked on.
struct Change {
  LPath Path;
  bool Working = false;
};

// The tree of one root.
struct RootTree {
  LPath Root;
  std::shared_ptr<workingtree::WorkingTree> Tree;
};

// Where the root trees are found.
class TreeSource {
 public:
  virtual ~TreeSource() = default;
  // The root tree a watch of path attaches to, if any.
  virtual std::optional<RootTree> TreeFor(const LPath& path) = 0;
};

struct WatchesDeps {
  fsenv::Env& Env;
  TreeSource& Trees;
  // Changes one watcher may have waiting before it is dropped; room for a removed root's
  // announcement of every entry.
  size_t QueueLimit = 1 << 16;
};

class Watches {
 public:
  explicit Watches(WatchesDeps d) : d_(std::move(d)) {}
  ~Watches();
  Watches(const Watches&) = delete;
  Watches& operator=(const Watches&) = delete;

  // Watches folder until Stop, a failed handle, an overflowing queue or the end of ctx; handle
  // runs on the caller's task, one change at a time. Fails at once when folder is watched
  // already, or when a folder outside every root cannot be listed.
  Error Watch(const concurrent::Context& ctx, const LPath& folder, const std::function<Error(const Change&)>& handle);
  // Ends the watch of folder; it returns on its own task.
  Error Stop(const LPath& folder);
  // A backup root was put in place: the open watches of it, of folders inside it and of its
  // parent follow its tree from now on.
  void AddRoot(const LPath& root, std::shared_ptr<workingtree::WorkingTree> tree);

  // What is registered, for tests; a watch is attached once it follows the trees it found.
  size_t WatchCount();
  size_t ReporterCount();
  bool Attached(const LPath& folder);

 private:
  class Watcher;
  class Reporter;
  void attachLocked(const RootTree& t, const std::shared_ptr<Watcher>& w);
  void releaseLocked(const LPath& root, const std::shared_ptr<Watcher>& w);

  WatchesDeps d_;
  // Guards both maps and every watcher's roots; taken before a reporter's own lock, and held
  // while a reporter joins or leaves its tree, so that finding a reporter and taking a place in
  // it is one step.
  std::mutex mu_;
  std::map<LPath, std::shared_ptr<Watcher>> watchers_;
  std::map<LPath, std::shared_ptr<Reporter>> reporters_;
};

}  // namespace qorsa::filebrowser
