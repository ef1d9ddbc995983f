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

Context::Context(ContextDeps deps, LPath localRoot) : deps_(std::move(deps)) {
  shown_.store(std::make_shared<const Shown>(Shown{.since = deps_.clock.Now(), .localRoot = std::move(localRoot)}));
}

Context::~Context() = default;

std::unique_ptr<Context> NewContext(ContextDeps deps, LPath localRoot) {
  return std::make_unique<Context>(std::move(deps), std::move(localRoot));
}

// Edits a copy and swaps it in only if the snapshot is still the one copied. A failed swap loads
// the current snapshot into before and the loop starts again, so edit may run several times and
// must give the same result for the same input. The first of the pair is the snapshot really
// replaced.
std::pair<std::shared_ptr<const Context::Shown>, std::shared_ptr<const Context::Shown>> Context::change(
    const std::function<bool(Shown&)>& edit) {
  std::shared_ptr<const Shown> before = shown_.load();
  for (;;) {
    auto next = std::make_shared<Shown>(*before);
    if (!edit(*next)) return {before, nullptr};
    std::shared_ptr<const Shown> after = std::move(next);
    if (shown_.compare_exchange_weak(before, after)) return {before, after};
  }
}

sync::SyncState Context::State() { return shown_.load()->state; }

// A group already shown keeps the root it was made with; the next evaluation takes the new one.
void Context::MoveLocalRoot(const LPath& root) {
  (void)change([&](Shown& s) {
    s.localRoot = root;
    return true;
  });
}

void Context::UpdateState(sync::SyncState state) {
  const auto now = deps_.clock.Now();
  auto [before, after] = change([&](Shown& s) {
    if (state == s.state) return false;
    s.state = state;
    s.since = now;
    if (state == ::status::Idle) {
      s.group.reset();
    } else if (state == ::status::Evaluating) {
      s.group = observe::NewGroup(observe::TransferGroupInfo{.Type = observe::GroupType::SyncChecksum,
                                                             .Id = observe::NextGroupID(),
                                                             .Name = "sync-checksums",
                                                             .LocalRoot = s.localRoot,
                                                             .RemoteRoot = remoteRoot_,
                                                             .IsUpload = false,
                                                             .DontAddToBatchTotals = true},
                                  deps_.clock);
    }
    return true;
  });
  if (!after) return;
  deps_.log.Printf("sync.state [{}] => [{}] after {}", StateName(before->state), StateName(state),
                   datetime::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(now - before->since)));
  if (!deps_.observer || before->group == after->group) return;
  // A group still shown from an earlier evaluation goes: only one counts the work of now.
  if (before->group) deps_.observer->RemoveGroup(before->group);
  if (after->group) deps_.observer->AddGroup(after->group);
}

Result<sync::Checksummed> Context::Checksum(const LPath& path) {
  if (cancelled_) return errors::Fail(sync::ErrActionCancelled());
  const auto shown = shown_.load();
  const std::shared_ptr<observe::TransferGroup>& group = shown->group;
  const LPath& root = shown->localRoot;
  auto rel = path.RelativeTo(root);
  if (!rel || !group) {
    if (!rel) deps_.log.Println("Invalid parent ???", path.String(), root.String());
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
