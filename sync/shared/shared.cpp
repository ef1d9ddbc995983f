#include "sync/shared/shared.h"

#include <chrono>

#include "pkg/log/log.h"

namespace qorsa::shared {
namespace {

using relativepath::Path;

// The folders as the service last listed them: a snapshot replaced whole, read by the round's
// workers while a check replaces it.
class sharedFolderList {
 public:
  explicit sharedFolderList(std::shared_ptr<CustomFolderApi> api) : api_(std::move(api)) {}

  model::SharedFolders Snapshot() const { return *folders_.load(); }
  void Replace(model::SharedFolders folders) {
    folders_.store(std::make_shared<const model::SharedFolders>(std::move(folders)));
  }
  std::optional<SharedFolder> Find(const std::function<bool(const Path&)>& match) const {
    const auto folders = folders_.load();
    for (const model::SharedFolder& f : folders->Entries()) {
      if (match(f.Path)) return SharedFolder{f.Path, f.Owner};
    }
    return std::nullopt;
  }
  void ForEach(const std::function<void(const Path&)>& fn) const {
    const auto folders = folders_.load();
    for (const model::SharedFolder& f : folders->Entries()) fn(f.Path);
  }

  // Whether a folder came or went; a failed listing changes nothing.
  bool update() {
    auto listed = api_->ListCollaborativeFolders();
    if (!listed) {
      log::Printf("sfm: update.get.fail => {}", listed.error().Message());
      return false;
    }
    model::SharedFolders fresh;
    for (const qftp::CollaborativeFolder& c : *listed) fresh.Add(c.Path, c.Owner);
    auto changes = folders_.load()->Diff(fresh);
    Replace(std::move(fresh));
    return !changes.Added.empty() || !changes.Removed.empty();
  }

 private:
  std::atomic<std::shared_ptr<const model::SharedFolders>> folders_{std::make_shared<const model::SharedFolders>()};
  std::shared_ptr<CustomFolderApi> api_;
};

class SharedFolderManager final : public SharedFolders, public std::enable_shared_from_this<SharedFolderManager> {
 public:
  explicit SharedFolderManager(Dependencies deps)
      : deps_(std::move(deps)), list_(deps_.api), enabled_(!deps_.icon.String().empty()) {}

  void Load() {
    auto stored = deps_.store->GetSharedFolders();
    if (!stored) {
      log::Printf("sfm: unable to get intial list of shared folders {}", stored.error().Message());
    } else {
      list_.Replace(std::move(*stored));
    }
    if (enabled_) {
      log::Printf("smd => loaded icon: {}", deps_.icon.String());
      list_.ForEach([](const Path& p) { log::Printf("sfm => known {}", p.String()); });
    }
  }

  std::optional<SharedFolder> HasSharedFolderParent(const Path& path) override {
    return list_.Find([&](const Path& f) { return f.IsParentOf(path); });
  }
  std::optional<SharedFolder> IsSharedFolder(const Path& path) override {
    return list_.Find([&](const Path& f) { return f.Equal(path); });
  }

  void Check() override {
    model::SharedFolders previous = list_.Snapshot();
    bool changed = list_.update();
    // Stored even where no folder is marked: a sync started later knows the shares from its
    // first round on, and tells a refusal in another user's share from one of the user's own.
    model::SharedFolders now = list_.Snapshot();
    if (changed) {
      if (enabled_) log::Printf("sfm: checkall.updated => true");
      if (Error err = deps_.store->SetSharedFolders(now)) {
        log::Printf("sfm: unable to persist updated list => {}", err.Message());
        return;
      }
    }
    if (!enabled_) return;
    if (!changed) {
      if (firstCheck_.exchange(true)) return;
      list_.ForEach([&](const Path& p) { mark(p); });
      return;
    }
    auto changes = previous.Diff(now);
    for (const model::SharedFolder& gone : changes.Removed) unmark(gone.Path);
    if (firstCheck_.exchange(true)) {
      for (const model::SharedFolder& added : changes.Added) mark(added.Path);
    } else {
      list_.ForEach([&](const Path& p) { mark(p); });
    }
  }

  void OnRemoteEvent(int eventType) override {
    switch (eventType) {
      case kAcceptShareFolderInvite:
      case kInitShareFolder:
      case kLeaveShareFolder:
      case kUnshareSharedFolder: break;
      default: return;
    }
    // The service lists a changed share a moment after it announces it.
    std::weak_ptr<SharedFolderManager> weak = weak_from_this();
    concurrent::Executor* executor = deps_.executor;
    deps_.clock->AfterFunc(std::chrono::seconds(1), [weak, executor] {
      executor->Post([weak] {
        if (auto self = weak.lock()) self->Check();
      });
    });
  }

 private:
  void mark(const Path& p) {
    localpath::LPath at = deps_.root.JoinRel(p);
    if (deps_.env->Stat(at)) log::Printf("sfm: set => {}", at.String());
  }
  // Nothing marks a folder visibly on this platform, so nothing is taken off.
  void unmark(const Path&) {}

  Dependencies deps_;
  sharedFolderList list_;
  bool enabled_;
  std::atomic<bool> firstCheck_{false};
};

}  // namespace

Result<std::shared_ptr<SharedFolders>> Folders(Dependencies deps) {
  if (!deps.api || !deps.store || !deps.env || !deps.clock || !deps.executor) {
    return errors::Fail(errors::New("shared folders: a dependency is missing"));
  }
  auto m = std::make_shared<SharedFolderManager>(std::move(deps));
  m->Load();
  return std::shared_ptr<SharedFolders>(m);
}

}  // namespace qorsa::shared
