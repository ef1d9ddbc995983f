// Recursive watches of root folders over the platform's per-folder file-system notifier.
//
// Every folder below a watched root gets a notifier watch; folders created (or moved in) later
// get one as soon as they are reported, and whatever they already hold is reported too. Every
// change below a root reaches the watch's callback as an Event with a sequence number and the
// path relative to the root. Nothing is merged or delayed: the owners do their own settling.
// Callbacks run on the watcher's event task, one at a time; EventsMissing may also come from the
// error task or from TriggerMissingEvents at the same time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "pkg/concurrent/chan.h"
#include "pkg/errors/errors.h"
#include "pkg/events/events.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/report/trace/trace.h"

namespace qorsa::fswatch {

using localpath::LPath;

enum class EventType : uint8_t {
  InvalidEvent = 0,
  Path = 1,
  RootDisappeared = 2,  // the root itself went; path "/"
  EventsMissing = 3,    // events may have been lost; path empty
  WatchFailure = 4,
};

// The name, or "" for a value outside the table.
std::string ToString(EventType t);

class Event final : public events::LocalEvent {
 public:
  Event() = default;
  Event(int64_t id, relativepath::Path path, EventType type) : Id(id), EventPath(std::move(path)), Type_(type) {}

  Error Load(std::string_view bytes) override;
  relativepath::Path Path() const override { return EventPath; }
  // {"Id":n,"EventPath":"/a","EventType":1}
  std::string Save() const override;
  std::string String() const override;
  // RootDisappeared is RootMissing (3) and EventsMissing is EventsMissing (2) among the generic
  // kinds; the numbers differ between the two enumerations.
  events::EventType Type() const override;
  EventType Kind() const { return Type_; }

  int64_t Id = 0;
  relativepath::Path EventPath;
  EventType Type_ = EventType::InvalidEvent;
};

// --- the platform's notifier ---------------------------------------------------------------

enum Kind : uint32_t { Create = 1, Write = 2, Remove = 4, Rename = 8, Chmod = 16 };

struct NotifierEvent {
  LPath path;
  uint32_t kinds = 0;  // Kind bits
  std::string text;    // for log lines
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Watches one folder (not what is below it).
  virtual Error Add(const LPath& dir) = 0;
  virtual Error Remove(const LPath& path) = 0;
  // Both channels are closed by Close.
  virtual concurrent::Chan<NotifierEvent> Events() = 0;
  virtual concurrent::Chan<Error> Errors() = 0;
  virtual void Close() = 0;
};

// The notifier on Linux inotify. Folders moved within the tree keep their watches under their
// new paths; a folder moved out loses its watches; an overflow of the kernel's queue is an error
// on the error channel. queue is how many events wait between the kernel and the event task.
Result<std::unique_ptr<Notifier>> NewInotify(size_t queue = 1024);

// A registration failed because the system's limit of watches is reached (ENOSPC).
bool IsWatchLimit(const Error& err);

// --- watches -------------------------------------------------------------------------------

class FSWatch;

// One watched root.

class RootWatch final : public events::Watcher, public std::enable_shared_from_this<RootWatch> {
 public:
  RootWatch(FSWatch& fsw, LPath root);
  // Registers the root the first time, then sets the callback; later calls only replace it.
  Error Watch(events::LocalCallback callback) override;
  // Returns once no callback runs, so that the callback's owner may go. A callback that stops
  // its own watch is not waited for.
  void Stop() override;
  const LPath& Root() const { return root_; }
  // The folders with a notifier watch, the root included.
  std::set<LPath> Paths();

 private:
  friend class FSWatch;
  void deliver(const Event& e);

  std::mutex mu_;
  std::condition_variable idle_;
  std::set<LPath> paths_;
  FSWatch& fsw_;
  LPath root_;
  events::LocalCallback callback_;
  // The threads in the callback and those in Stop; both guarded by mu_.
  std::multiset<std::thread::id> delivering_, stopping_;
  std::atomic<bool> watching_ = false;
};

// The watch record goes by Watch; in C++ a class cannot also have an operation of its own name.
using Watch = RootWatch;

class FSWatch {
 public:
  static Result<std::unique_ptr<FSWatch>> New(std::shared_ptr<trace::Tracer> tracer,
                                              fsenv::Env& env);
  FSWatch(std::shared_ptr<trace::Tracer> tracer, fsenv::Env& env, std::unique_ptr<Notifier> notifier);
  // Closes the notifier and waits for the two tasks.
  ~FSWatch();
  FSWatch(const FSWatch&) = delete;
  FSWatch& operator=(const FSWatch&) = delete;

  std::shared_ptr<RootWatch> NewWatch(const LPath& root);
  // Watches every folder below the watch's root and registers it.
  Error Watch(events::Watcher& watcher);
  // Gives every registered watch an EventsMissing event, in the caller's task.
  void TriggerMissingEvents();

 private:
  friend class RootWatch;
  void eventLoop();
  void errorLoop();
  void deliver(const NotifierEvent& ev);
  void dispatch(RootWatch& w, const relativepath::Path& path, EventType type);
  void unwatch(RootWatch& w);
  std::shared_ptr<RootWatch> find(const LPath& p);

  std::map<std::string, std::shared_ptr<RootWatch>> watches_;
  std::shared_ptr<trace::Tracer> trace_;
  std::mutex mu_;
  std::unique_ptr<Notifier> w_;
  fsenv::Env& env_;
  std::thread events_, errors_;
};

}  // namespace qorsa::fswatch
