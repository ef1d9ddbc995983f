// The observe stream as the client follows it: into a live view, or as raw text lines.
#pragma once

#include <functional>
#include <set>
#include <ostream>
#include <string>
#include <string_view>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/proto/observation/observation.pb.h"
#include "pkg/proto/qorsad/qorsad.pb.h"

namespace qorsa::qorsadclient {

class Cli;

// The live view's side of the stream; called from the task that follows the stream.
class ObserveUI {
 public:
  virtual ~ObserveUI() = default;
  virtual void Connected() = 0;
  virtual void Disconnected() = 0;
  virtual void Logf(const std::string& line) = 0;
  // Returns once the view can take updates.
  virtual void Ready() = 0;
  virtual void UpdateBatch(const observation::Batch& b) = 0;
  virtual void UpdateFile(const observation::File& f) = 0;
};

// Keeps the download set of the raw lines and writes one message as its lines; clean makes a
// remote path printable. With syncOnly the batches give only their sync groups and the
// statistics only their sync tags: the daemon sends them whole to every watcher, and a watcher
// of sync asked for nothing else.
class RawObserveLines {
 public:
  explicit RawObserveLines(std::function<std::string(std::string_view)> clean, bool syncOnly = false)
      : clean_(std::move(clean)), syncOnly_(syncOnly) {}
  std::string Lines(const api::ObserveResponse& m);

 private:
  std::function<std::string(std::string_view)> clean_;
  bool syncOnly_ = false;
  std::set<std::string> downloads_;
};

// Follows the stream until it ends, which is always an error (a clean end too), or until stop
// is closed. With a sink the view hears the batches and files; without one the raw lines go to out.
Error Observe(const Cli& cli, const api::ObserveRequest& r, ObserveUI* sink, std::ostream& out,
              const std::function<std::string(std::string_view)>& clean, const concurrent::Chan<concurrent::Unit>& stop);

// What the follower of the sync log writes to and waits on.
struct SyncWatchOptions {
  std::ostream* out = nullptr;
  concurrent::Clock* clock = nullptr;
  // Makes a line that holds remote names printable.
  std::function<std::string(std::string_view)> clean;
  // out is a terminal: the cursor is hidden while the watch runs, and the interrupt that ends
  // the watch shows it again before the process ends (code 0).
  bool cursorEscapes = false;
  // Unset: the process's own interrupt handler and end.
  std::function<void(std::function<void()>)> catchCtrlC;
  std::function<void(int)> exit;
};

// The last 10 changes, then every new one as it comes. While the daemon cannot be reached, or
// once it ended the stream as it stopped, it says so and tries again, after 2 s and then every
// 10 s; any other end of the stream ends the watch with its error, mapped.
Error WatchSyncLog(Cli& cli, const SyncWatchOptions& o);

}  // namespace qorsa::qorsadclient
