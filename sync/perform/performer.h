// Carries out one planned sync action on the local disk and in the account's sync area. The
// engine calls it for every action of a plan; it retries transient failures itself and returns
// every other failure for the caller to classify.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/concurrent/executor.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"
#include "sync/model/action.h"

namespace qorsa::observe {
class TransferGroup;
}

namespace qorsa::perform {

// "action was cancelled": the one value every cancellation of an action, plan or round returns.
inline const Error& ErrActionCancelled() {
  static const Error err = errors::NewSentinel("action was cancelled");
  return err;
}

// A file or folder, local or in the account, left in place because it is not what the plan
// saw: it was changed, or came, after the round looked at it. The action is dropped and the
// next listing sees it again.
class KeptError final : public errors::Node {
 public:
  KeptError(relativepath::Path path, std::string why, bool remote = false)
      : Path(std::move(path)), Why(std::move(why)), Remote(remote) {}
  relativepath::Path Path;
  std::string Why;
  bool Remote;
  std::string Message() const override { return (Remote ? "kept remote " : "kept ") + Path.String() + ": " + Why; }
};
// The kept-content error along err's chain, or nullptr.
inline const KeptError* IsKept(const Error& err) { return errors::As<KeptError>(err); }

// A shared folder that holds, or is, a path of the sync root.
struct SharedFolder {
  relativepath::Path Path;
  std::string Owner;
};

class Performer {
 public:
  virtual ~Performer() = default;
  // Progress of transfers goes to the two groups; either may be null when the plan has none of
  // that kind. The performer writes into the records the action points to.
  virtual Error Perform(const std::shared_ptr<observe::TransferGroup>& uploads,
                        const std::shared_ptr<observe::TransferGroup>& downloads, model::Action& action) = 0;
  // Perform with no task waiting while a transfer is under way, called on the caller's own task
  // and returning without blocking: the steps that block run on tasks of exec, what ends a
  // finished transfer without blocking on a task of after (a task the caller has awake anyway
  // may serve), and done gets what Perform returns, on the task that ends the action, or the
  // cancellation when exec refuses the work; it must not block. The action stays the caller's
  // and alive until then.
  virtual void Start(const std::shared_ptr<observe::TransferGroup>& uploads,
                     const std::shared_ptr<observe::TransferGroup>& downloads, model::Action& action,
                     concurrent::Executor& exec, concurrent::Executor& after, std::function<void(const Error&)> done) {
    (void)after;
    PerformOn(exec, uploads, downloads, action, std::move(done));
  }
  virtual Result<std::int64_t> GetFreeSpaceForPath(const localpath::LPath& path) = 0;
  virtual std::optional<SharedFolder> HasSharedFolderParent(const relativepath::Path& path) = 0;
  virtual std::optional<SharedFolder> IsSharedFolder(const relativepath::Path& path) = 0;
  // Ends every transfer and remote deletion under way; later actions fail as cancelled until Reset.
  virtual void StopEverything() = 0;
  virtual void Reset() = 0;
  virtual void SetLocalRoot(const localpath::LPath& root) = 0;

 protected:
  using Done = std::function<void(const Error&)>;
  // work(done) on a task of exec, or done told of the cancellation at once when exec refuses it.
  static void PostOrCancel(concurrent::Executor& exec, Done done, std::function<void(const Done&)> work) {
    auto shared = std::make_shared<Done>(std::move(done));
    if (!exec.Post([shared, work = std::move(work)] { work(*shared); })) (*shared)(ErrActionCancelled());
  }
  // Perform on a task of exec, done told of its result there or of the cancellation at once.
  void PerformOn(concurrent::Executor& exec, const std::shared_ptr<observe::TransferGroup>& uploads,
                 const std::shared_ptr<observe::TransferGroup>& downloads, model::Action& action, Done done) {
    PostOrCancel(exec, std::move(done),
                 [this, uploads, downloads, &action](const Done& d) { d(Perform(uploads, downloads, action)); });
  }
};

}  // namespace qorsa::perform
