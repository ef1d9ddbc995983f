#include "sync/actiongroup.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/throttler/throttler.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/measure/measure.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/path/files/files.h"
#include "pkg/report/workingtree/workingtree.h"
#include "sync/errors/classify/classify.h"
#include "sync/sync.h"

namespace qorsa::sync {

using model::Action;
using model::ActionType;

namespace {

// The innermost error of the wrap chain.
Error RootCause(const Error& err) {
  Error e = err;
  while (e) {
    Error inner = errors::Unwrap(e);
    if (!inner) break;
    e = inner;
  }
  return e;
}

std::string Checksum(const Action& a) { return a.File ? a.File->Checksum() : std::string(); }

// The text a person can act on for upload failures that the message alone identifies.
std::string MoreNonBlockingError(const Error& cause) {
  std::string text = cause.Message();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text.find("the cloud file provider is not running") != std::string::npos) {
    return "Upload failed: The cloud file provider is not running";
  }
  if (text.find("incorrect function") != std::string::npos) return "Upload failed: Incorrect function";
  return {};
}

}  // namespace

// What the group's task and the tasks of its actions share. Each action's task works on its own
// element of actions and hands its result back over done; only the group's task reads the
// results, and an element once its result has come. What an action posts to `after` comes over
// done as well and runs on the group's task, which wakes for the action's result anyway.
struct ActionGroup::Shared {
  struct Returned {
    std::size_t index = 0;
    Error err;
    std::function<void(std::stop_token)> then;  // set: a step to run, not a result
  };
  class Inbox final : public concurrent::Executor {
   public:
    explicit Inbox(Shared& s) : s_(s) {}
    using concurrent::Executor::Post;
    bool Post(std::function<void(std::stop_token)> fn) override {
      s_.done.Send(Returned{.then = std::move(fn)});
      return true;
    }

   private:
    Shared& s_;
  };
  model::ActionSlice actions;
  // Unbounded, so that no action's task waits to hand back its result or a step.
  concurrent::Chan<Returned> done;
  throttler::SimpleThrottlerImpl slots;
  Inbox after{*this};

  Shared(model::ActionSlice list, int n)
      : actions(std::move(list)), done(concurrent::Chan<Returned>::Make(std::numeric_limits<std::size_t>::max())),
        slots(n) {}

  void Put(std::size_t index, Error err) const { done.Send(Returned{index, std::move(err)}); }
  // Every result there is, waiting for the first.
  std::vector<Returned> TakeAll() const {
    std::vector<Returned> out;
    if (auto first = done.Recv()) out.push_back(std::move(*first));
    TakeMore(out);
    return out;
  }
  void TakeMore(std::vector<Returned>& out) const {
    while (auto more = done.TryRecv()) out.push_back(std::move(more->first));
  }
};

ActionGroup::ActionGroup(ActionGroupDeps deps, concurrent::Context ctx, model::ActionSlice actions, int slots)
    : deps_(std::move(deps)), ctx_(std::move(ctx)), shared_(std::make_shared<Shared>(std::move(actions), slots)) {
  if (!deps_.log) deps_.log = trace::NewDiscardTracer();
}

ActionGroup::~ActionGroup() = default;

Error ActionGroup::LocalMkdir(ActionGroupCallback cb) {
  if (Error e = ensure(ActionType::CreateLocalFolder)) return e;
  callback_ = std::move(cb);
  return run();
}

Error ActionGroup::Download(ActionGroupCallback cb) {
  callback_ = std::move(cb);
  if (Error e = ensure(ActionType::Download)) return e;
  if (next_ >= shared_->actions.size()) return {};
  return run();
}

Error ActionGroup::Upload(ActionGroupCallback cb) {
  if (Error e = ensure(ActionType::Upload)) return e;
  callback_ = std::move(cb);
  return run();
}

Error ActionGroup::RemoteMkdir(ActionGroupCallback cb) {
  if (Error e = ensure(ActionType::CreateRemoteFolder)) return e;
  callback_ = std::move(cb);
  return run();
}

Error ActionGroup::ensure(ActionType expected) {
  auto& actions = shared_->actions;
  if (actions.empty()) return errors::New("no actions to group");
  for (const Action& a : actions) {
    if (a.ActionType != expected) {
      return errors::Errorf("action not groupable: {} =! {}", model::String(a.ActionType), model::String(expected));
    }
  }
  if (expected != ActionType::Download) return {};
  // Error or not, the number answered decides: an unknown free space downloads nothing.
  auto free = deps_.performer->GetFreeSpaceForPath(deps_.localRoot);
  std::int64_t freeBytes = free ? *free : -1;
  std::int64_t required = kFreeSpaceReserve;
  for (const Action& a : actions) required += a.File ? a.File->Size : 0;
  if (freeBytes >= required) return {};
  Error refusal = coded::Errorf(401, "Cannot download {} files. Required space {} < free space {}",
                                static_cast<std::int64_t>(actions.size()), required, freeBytes);
  for (const Action& a : actions) (void)callback_(refusal, a);
  next_ = actions.size();
  return {};
}

Error ActionGroup::run() {
  auto [ctx, cancel] = concurrent::WithCancel(ctx_);
  struct CancelAtEnd {
    concurrent::CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancelAtEnd{cancel};
  Error groupErr;
  bool waiting = startAllowed(groupErr);
  while (waiting || doing_ > 0) {
    if (ctx.Err()) groupErr = ErrActionCancelled();
    if (doing_ == 0) {
      // Nothing runs and nothing may start: what waits is dropped.
      break;
    }
    std::vector<Shared::Returned> got = shared_->TakeAll();
    for (std::size_t i = 0; i < got.size(); ++i) {
      Shared::Returned r = std::move(got[i]);
      if (r.then) {
        r.then(std::stop_token());
        // The result it led to goes through this pass with the others.
        shared_->TakeMore(got);
        continue;
      }
      shared_->slots.Release();
      --doing_;
      const Action& a = shared_->actions[r.index];
      if (deps_.workingTree) (void)deps_.workingTree->Remove(deps_.workingTree->Root().JoinRel(a.Path()));
      Error actionErr = r.err;
      if (actionErr && !groupErr) classify(a, actionErr, groupErr);
      Error cbErr = callback_(actionErr ? actionErr : groupErr, a);
      if (cbErr && !groupErr) groupErr = cbErr;
    }
    if (flush_) {
      Error flushErr = flush_();
      if (flushErr && !groupErr) groupErr = flushErr;
    }
    waiting = startAllowed(groupErr);
  }
  return groupErr;
}

bool ActionGroup::startAllowed(const Error& groupErr) {
  auto& actions = shared_->actions;
  while (next_ < actions.size()) {
    if (!shared_->slots.Claim()) return true;
    std::size_t index = next_++;
    if (groupErr) {
      shared_->slots.Release();
      continue;
    }
    ++doing_;
    startAction(index);
  }
  return false;
}

void ActionGroup::startAction(std::size_t index) {
  auto shared = shared_;
  auto performer = deps_.performer;
  auto tree = deps_.workingTree;
  auto up = deps_.up, down = deps_.down;
  // Marked busy here, on the task that also clears the mark, so that the actions' tasks do not
  // contend with it for the tree.
  if (tree) (void)tree->Add(tree->Root().JoinRel(shared_->actions[index].Path()));
  // Started on this task: the performer hands what blocks to the executor itself, and an upload
  // that needs nothing but the records wakes no other task before the uploader's. The performer
  // is kept until the action has ended: its transfer may outlast this call.
  performer->Start(up, down, shared_->actions[index], *deps_.executor, shared_->after,
                   [shared, performer, index](const Error& err) { shared->Put(index, err); });
}

void ActionGroup::classify(const Action& a, Error& actionErr, Error& groupErr) {
  const Error err = actionErr;
  // Left for the plan to drop: nothing failed.
  if (perform::IsKept(err)) return;
  const Error cause = RootCause(err);
  const relativepath::Path path = a.Path();
  const bool down = a.ActionType == ActionType::Download;
  const bool up = a.ActionType == ActionType::Upload;
  auto store = [&](syncerrors::NonBlockingErrorRef rec) {
    deps_.errorStore->Report(std::move(rec));
    actionErr = ErrBeingHandled();
  };
  auto storeCode = [&](syncerrors::SyncFileErrorCode code, std::string message, std::vector<std::string> info) {
    store(syncerrors::NewNonBlocking(path, code, std::move(message), std::move(info)));
  };
  auto otherOwner = [&]() -> std::optional<perform::SharedFolder> {
    auto shared = deps_.performer->HasSharedFolderParent(path);
    if (shared && shared->Owner != deps_.username) return shared;
    return std::nullopt;
  };
  auto storeOwnerFull = [&](const perform::SharedFolder& s) {
    storeCode(::qerror::SharedFolderOwnerAccountFull, "", {s.Path.Base(), s.Owner});
  };

  if (const auto* link = syncerrors::IsLinkInTheWay(err)) return store(syncerrors::NewLinkInTheWayError(link->Path));
  if (down && files::IsStorageCrcError(cause)) return store(classify::NewDownloadError(path, Checksum(a), cause));
  if (up && files::IsStorageCrcError(cause)) return store(classify::NewUploadError(path, cause));
  if (down && (files::IsPotentiallyUnwantedSoftwareError(err) || apierror::IsNoTokenPresentError(err) ||
               qftp::ErrorIsNotFound(err))) {
    return store(classify::NewDownloadError(path, Checksum(a), cause));
  }
  if (up && (files::IsPermissionDeniedError(err) || files::IsInvalidFunctionError(err))) {
    return store(classify::NewUploadError(path, cause));
  }
  if (down && files::IsPermissionDeniedError(err)) {
    const localpath::LPath parent = deps_.localRoot.JoinRel(a.Parent);
    if (deps_.canWriteFolder && !deps_.canWriteFolder(parent)) {
      actionErr = syncerrors::NewBlockingError(::qerror::PermissionDeniedFolder,
                                               "A file could not be downloaded into a folder due to the folders permissions",
                                               a.Parent);
      groupErr = actionErr;
      return;
    }
    return store(classify::NewDownloadError(path, Checksum(a), cause));
  }
  if (a.ActionType == ActionType::CreateRemoteFolder && apierror::IsQuotaWriteLockError(err)) {
    return storeCode(::qerror::WriteLocked, "", {});
  }
  if (up && (apierror::IsWriteLockError(err) || apierror::IsQuotaWriteLockError(err))) {
    if (auto s = otherOwner()) return storeOwnerFull(*s);
    actionErr = syncerrors::NewBlockingError(::qerror::NotEnoughQorsaSpace,
                                             "Your qorsacloud account does not have enough space to store the file", path);
    groupErr = actionErr;
    return;
  }
  if (up && apierror::IsInsufficientCapacity(err)) {
    if (auto s = otherOwner()) return storeOwnerFull(*s);
    return storeCode(apierror::IsInvalidPathError(err) ? ::qerror::InvalidPathError : ::qerror::NotEnoughQorsaSpace, "",
                     {});
  }
  if (up) {
    deps_.log->Println("sync.ag.upload error", err.Message());
    if (std::string text = MoreNonBlockingError(cause); !text.empty()) return storeCode(::qerror::Unknown, text, {});
    if (const auto* size = qftp::ErrIsSizeChange(err)) {
      return storeCode(::qerror::FileSizeKeepsChanging, "",
                       {fmt::format("Before:{} After:{}", measure::SizeCalc(size->PrevSize), measure::SizeCalc(size->NewSize))});
    }
    deps_.log->Println("encountered unhandled upload error =>", err.Message());
    groupErr = err;
    return;
  }
  if (down) deps_.log->Println("encountered unhandled download error =>", err.Message());
  groupErr = err;
}

}  // namespace qorsa::sync
