// One batch of actions of a single kind (local folder creations, downloads, uploads or remote
// folder creations) run in parallel under a slot limit. Failures that concern one path are kept
// in the error store while the batch goes on; others stop it. Results are collected, classified
// and handed to the callback on the caller's task only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/concurrent/context.h"
#include "pkg/concurrent/executor.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/report/trace/trace.h"
#include "sync/errors/errors.h"
#include "sync/model/action.h"
#include "sync/perform/performer.h"

namespace qorsa::observe {
class TransferGroup;
}
namespace qorsa::workingtree {
class WorkingTree;
}

namespace qorsa::sync {

// Slot sizes of the kinds of batches.
inline constexpr int kTransferSlots = 200;
inline constexpr int kRemoteMkdirSlots = 6;
inline constexpr int kLocalMkdirSlots = 1;

// Called with each finished action and its error (or the group's); an error it returns stops
// the group.
using ActionGroupCallback = std::function<Error(const Error& err, const model::Action& action)>;
// Called once the results that finished together have all been through the callback, before
// more actions start, so that the callback can defer what it writes and write it in one go; an
// error it returns stops the group as a callback's does.
using ActionGroupFlush = std::function<Error()>;

struct ActionGroupDeps {
  std::shared_ptr<syncerrors::ErrorStore> errorStore;
  std::shared_ptr<perform::Performer> performer;
  concurrent::Executor* executor = nullptr;
  // Busy paths of the root; may be absent.
  std::shared_ptr<workingtree::WorkingTree> workingTree;
  std::shared_ptr<observe::TransferGroup> up, down;
  std::string username;
  // The sync root: the downloads' local root.
  localpath::LPath localRoot;
  std::function<bool(const localpath::LPath&)> canWriteFolder;
  std::shared_ptr<trace::Tracer> log;
};

class ActionGroup {
 public:
  ActionGroup(ActionGroupDeps deps, concurrent::Context ctx, model::ActionSlice actions, int slots);
  ~ActionGroup();
  ActionGroup(const ActionGroup&) = delete;
  ActionGroup& operator=(const ActionGroup&) = delete;

  Error LocalMkdir(ActionGroupCallback cb);
  Error Download(ActionGroupCallback cb);
  Error Upload(ActionGroupCallback cb);
  Error RemoteMkdir(ActionGroupCallback cb);
  // Set before one of the four above; none by default.
  void SetFlush(ActionGroupFlush flush) { flush_ = std::move(flush); }

 private:
  struct Shared;
  Error ensure(model::ActionType expected);
  Error run();
  bool startAllowed(const Error& groupErr);
  void startAction(std::size_t index);
  void classify(const model::Action& a, Error& actionErr, Error& groupErr);

  ActionGroupDeps deps_;
  concurrent::Context ctx_;
  std::shared_ptr<Shared> shared_;
  std::size_t next_ = 0;  // the first action not started yet
  int doing_ = 0;
  ActionGroupCallback callback_;
  ActionGroupFlush flush_;
};

}  // namespace qorsa::sync
