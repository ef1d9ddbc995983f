#include "sync/app/context.h"

#include "pkg/datetime/datetime.h"
#include "pkg/report/observe/observe.h"
#include "sync/filesystem/filesystem.h"

namespace qorsa::sync::app {

namespace {

const char* StateName(sync::SyncState s) {
  switch (s) {
    case ::status::Idle: return "Idle";
    case ::status::Evaluating: return "Evaluating";
    case ::status::Working: return "Working";
    case ::status::Stuck: return "Stuck";
    default: return "Unknown";
  }
}

class FileSystemChecksummer final : public Checksummer {
 public:
  explicit FileSystemChecksummer(std::shared_ptr<filesystem::FileSystem> fs) : fs_(std::move(fs)) {}
  Result<sync::Checksummed> ChecksumFilepathWithReporter(
      const LPath& path, const std::function<void(std::int64_t, std::int64_t)>& progress) override {
    auto sum = fs_->ChecksumFilepathWithReporter(path, progress);
    if (!sum) return errors::Fail(sum.error());
    return sync::Checksummed{sum->md5, sum->size};
  }

 private:
  std::shared_ptr<filesystem::FileSystem> fs_;
};

}  // namespace

std::shared_ptr<Checksummer> ChecksummerOf(std::shared_ptr<filesystem::FileSystem> fs) {
  return std::make_shared<FileSystemChecksummer>(std::move(fs));
}

Context::Context(ContextDeps deps, LPath localRoot) : deps_(std::move(deps)), localRoot_(std::move(localRoot)) {
  if (!deps_.log) deps_.log = trace::NewStdlogTracer();
  since_ = deps_.clock.Now();
}

Context::~Context() = default;

std::unique_ptr<Context> NewContext(ContextDeps deps, LPath localRoot) {
  return std::make_unique<Context>(std::move(deps), std::move(localRoot));
}

sync::SyncState Context::State() {
  std::lock_guard lock(mu_);
  return state_;
}

void Context::MoveLocalRoot(const LPath& root) {
  std::lock_guard lock(mu_);
  localRoot_ = root;
}

void Context::UpdateState(sync::SyncState state) {
  std::lock_guard lock(mu_);
  if (state == state_) return;
  const auto now = deps_.clock.Now();
  deps_.log->Printf("sync.state [{}] => [{}] after {}", StateName(state_), StateName(state),
                    datetime::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(now - since_)));
  state_ = state;
  since_ = now;
  if (state == ::status::Idle) {
    if (group_ && deps_.observer) deps_.observer->RemoveGroup(group_);
    group_.reset();
  } else if (state == ::status::Evaluating) {
    // A group still shown from an earlier evaluation goes: only one counts the work of now.
    if (group_ && deps_.observer) deps_.observer->RemoveGroup(group_);
    group_ = observe::NewGroup(observe::TransferGroupInfo{.Type = observe::GroupType::SyncChecksum,
                                                          .Id = observe::NextGroupID(),
                                                          .Name = "sync-checksums",
                                                          .LocalRoot = localRoot_,
                                                          .RemoteRoot = remoteRoot_,
                                                          .IsUpload = false,
                                                          .DontAddToBatchTotals = true},
                               deps_.clock);
    if (deps_.observer) deps_.observer->AddGroup(group_);
  }
}

Result<sync::Checksummed> Context::Checksum(const LPath& path) {
  if (cancelled_) return errors::Fail(sync::ErrActionCancelled());
  std::shared_ptr<observe::TransferGroup> group;
  LPath root;
  {
    std::lock_guard lock(mu_);
    group = group_;
    root = localRoot_;
  }
  auto rel = path.RelativeTo(root);
  if (!rel || !group) {
    if (!rel) deps_.log->Println("Invalid parent ???", path.String(), root.String());
    return deps_.checksummer->ChecksumFilepathWithReporter(path, [](std::int64_t, std::int64_t) {});
  }
  const observe::TransferID id = group->Start(observe::ActionType::Checksum, path, remoteRoot_.JoinRel(*rel));
  bool reported = false;
  auto result = deps_.checksummer->ChecksumFilepathWithReporter(path, [&](std::int64_t done, std::int64_t total) {
    if (!reported) {
      reported = true;
      group->Add(measure::Count{.Files = 1, .Bytes = total});
    }
    group->Progress(id, done, total);
  });
  if (!reported) group->Add(measure::Count{.Files = 1});
  group->Stop(id, result.has_value());
  return result;
}

}  // namespace qorsa::sync::app
