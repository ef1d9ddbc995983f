// The sync application's side of the engine's Context: the sync state the status shows, with a
// log line for each change; the checksum work of a round shown as the "sync-checksums"
// transfer group; and no checksums once the application is stopping.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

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
  // The state lines; the process log when absent.
  std::shared_ptr<trace::Tracer> log;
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
  ContextDeps deps_;
  std::mutex mu_;
  LPath localRoot_;
  const remotepath::RPath remoteRoot_{remotepath::Sync, ""};
  std::shared_ptr<observe::TransferGroup> group_;
  sync::SyncState state_ = ::status::Idle;
  concurrent::Time since_;
  std::atomic<bool> cancelled_{false};
};

std::unique_ptr<Context> NewContext(ContextDeps deps, LPath localRoot);

}  // namespace qorsa::sync::app
