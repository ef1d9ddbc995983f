// File-event debouncing: the watcher's events of one backed-up folder become scan requests once
// the folder has been quiet for a while.
//
// A batch is handed on after 3 quiet seconds, or 60 seconds after its first event at the latest,
// so a file rewritten every few seconds does not hold the backup back for ever. A batch is reduced
// to the folders whose content changed (events on ignored paths dropped); more than 100 folders,
// or a notice that events were lost, ask for a full scan instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "exe/qorsad/daemon/ignores/ignores.h"
#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/events/events.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/report/crash/crash.h"

namespace qorsa::backup {

using localpath::LPath;

// The watch of a root (fswatch's RootWatch implements it).
using EventProvider = events::Watcher;
using crashReporter = crash::CrashReporter;

// Where the scans go (the backup's scheduler); the errors are not looked at.
class FileEventsTarget {
 public:
  virtual ~FileEventsTarget() = default;
  // An event scan of these folders (absolute paths).
  virtual Error EventScan(std::vector<LPath> folders) = 0;
  // A full scan of the backup.
  virtual Error FullScan() = 0;
};

struct FileEventsOptions {
  concurrent::Duration quiet = std::chrono::seconds(3);
  concurrent::Duration cap = std::chrono::seconds(60);
  size_t maxFolders = 100;
};

class FileEvents {
 public:
  struct Queued {
    relativepath::Path path;
    events::EventType type = events::EventType::Path;
  };

  // Starts the receiver (which registers with source) and the handler.
  static std::unique_ptr<FileEvents> NewFileEvents(LPath root, std::shared_ptr<FileEventsTarget> target,
                                                   std::shared_ptr<ignores::Ignorer> ignore,
                                                   std::shared_ptr<EventProvider> source,
                                                   std::shared_ptr<crashReporter> hub, concurrent::Clock& clock,
                                                   fsenv::Env& env, FileEventsOptions options = {});
  ~FileEvents();
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  // Stops the source, drops a delivery under way and a batch being collected, and waits for the
  // handler. Idempotent.
  void stop();

  // Events the handler has taken so far (tests wait on it before moving a fake clock).
  uint64_t Taken() const { return taken_.load(); }

  // True when the event is to be dropped: an existing ancestor of its path (or the path) is ignored.
  bool filter(const relativepath::Path& path);

 private:
  FileEvents(LPath root, std::shared_ptr<FileEventsTarget> target, std::shared_ptr<ignores::Ignorer> ignore,
             std::shared_ptr<EventProvider> source, std::shared_ptr<crashReporter> hub, concurrent::Clock& clock,
             fsenv::Env& env, FileEventsOptions options);
  struct Batch {
    std::vector<relativepath::Path> paths;  // each once, in the order first seen
    bool missing = false;                   // the watcher lost events
  };
  // The batch, or nullopt once stopped.
  std::optional<Batch> collectEvents();
  void handle();
  void fault(std::string_view what);

  const LPath root_;
  const std::shared_ptr<FileEventsTarget> target_;
  const std::shared_ptr<ignores::Ignorer> ignore_;
  const std::shared_ptr<EventProvider> source_;
  const std::shared_ptr<crashReporter> hub_;
  concurrent::Clock& clock_;
  fsenv::Env& env_;
  const FileEventsOptions options_;

  const concurrent::Chan<Queued> c_ = concurrent::Chan<Queued>::Make();
  // Closed by stop: deliveries under way give up.
  const concurrent::Chan<concurrent::Unit> closed_ = concurrent::Chan<concurrent::Unit>::Make();
  const concurrent::Chan<concurrent::Unit> stopCh_ = concurrent::Chan<concurrent::Unit>::Make();
  // Closed when the handler ends, also after a fault.
  const concurrent::Chan<concurrent::Unit> ended_ = concurrent::Chan<concurrent::Unit>::Make();
  std::atomic<uint64_t> taken_{0};
  bool stopped_ = false;
  std::thread receiver_, handler_;
};

}  // namespace qorsa::backup
