// The sync application's side of the engine's Context: the sync state the status shows, with a
// log line for each change; the checksum work of a round shown as the "sync-checksums"
// transfer group; and no checksums once the application is stopping.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "pkg/concurrent/clock.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/report/trace/trace.h"
#include "sync/sync.h"

namespace qorsa::observe {
class Observer;
class TransferGroup;
}  // namespace qorsa::observe

namespace qorsa::filesystem {
class FileSystem;
}

namespace qorsa::sync::app {

using localpath::LPath;

// Computes a local file's checksum, telling the bytes done and the file's size as it goes.
class Checksummer {
 public:
  virtual ~Checksummer() = default;
  virtual Result<sync::Checksummed> ChecksumFilepathWithReporter(
      const LPath& path, const std::function<void(std::int64_t done, std::int64_t total)>& progress) = 0;
};

// The sync file-system layer as a checksummer (MD5 as 32 lower-case hexadecimal digits).
std::shared_ptr<Checksummer> ChecksummerOf(std::shared_ptr<filesystem::FileSystem> fs);

struct ContextDeps {
  // May be absent: the checksum work is then shown nowhere.
  observe::Observer* observer = nullptr;
  std::shared_ptr<Checksummer> checksummer;
  concurrent::Clock& clock;
  // The state lines.
  trace::Tracer& log;
};

class Context final : public sync::Context {
 public:
  Context(ContextDeps deps, LPath localRoot);
  ~Context() override;

  sync::SyncState State() override;
  void UpdateState(sync::SyncState state) override;
  Result<sync::Checksummed> Checksum(const LPath& path) override;
  void MoveLocalRoot(const LPath& root);
  // Set by the application's stop, cleared by its start.
  void SetCancelled(bool cancelled) { cancelled_ = cancelled; }

 private:
  // The state and what goes with it: a snapshot replaced whole. The round or pass changes it
  // (one at a time), the status reads it and the round's workers checksum under it.
  struct Shown {
    sync::SyncState state = ::status::Idle;
    concurrent::Time since;
    std::shared_ptr<observe::TransferGroup> group;
    LPath localRoot;
  };
  // Applies edit to the snapshot now; a change made meanwhile is not overwritten. The snapshot
  // replaced, or none when edit refused.
  std::pair<std::shared_ptr<const Shown>, std::shared_ptr<const Shown>> change(
      const std::function<bool(Shown&)>& edit);

  ContextDeps deps_;
  const remotepath::RPath remoteRoot_{remotepath::Sync, ""};
  std::atomic<std::shared_ptr<const Shown>> shown_;
  std::atomic<bool> cancelled_{false};
};

std::unique_ptr<Context> NewContext(ContextDeps deps, LPath localRoot);

}  // namespace qorsa::sync::app
