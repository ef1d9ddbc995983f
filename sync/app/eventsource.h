// The two event stores of the realtime loop and the record that fills them: it listens to the
// local and the remote event provider on tasks of the runtime's executor that end (the remote
// one waits once; a failed wait arms a timer that posts the next), filters what it hears
// through the path filter chain, and turns a vanished root or lost events into the error that
// ends the next realtime pass. Each event goes into its store on the task that delivers it,
// under the store's lock, and a realtime pass on the executor asks the application's loop for
// the settled folders, which it gets as its own copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/concurrent/go.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/errors/errors.h"
#include "pkg/events/events.h"
#include "pkg/report/trace/trace.h"
#include "pkg/runtime/runtime.h"
#include "sync/app/events.h"
#include "sync/pathfilter/pathfilter.h"
#include "sync/sync.h"

namespace qorsa::shared {
class SharedFolders;
}

namespace qorsa::sync::app {

using relativepath::Path;

// What one event leaves in a store, read from the event where it arrives, before the store's
// lock is taken.
struct Arrival {
  enum class Kind { Folders, RootMissing, EventsMissing, Nothing };
  Kind kind = Kind::Nothing;
  std::vector<Path> folders;

  // RootMissing and EventsMissing stay what they are; anything else gives the event's folder
  // ("/" for a top-level entry and for the root).
  static Arrival OfLocal(const events::LocalEvent& e);
  // EventsMissing stays; anything else gives the folder of every path inside the sync area, in
  // the event's order, or Nothing (logged) when none is inside.
  static Arrival OfRemote(const events::RemoteEvent& e);
};

// One side's changed folders, used by one task at a time: under the event sources' lock, or by
// a test's task.
class EventStore final : public sync::EventSource {
 public:
  explicit EventStore(concurrent::Clock& clock) : clock_(clock) {}

  // RootMissing sets the root-deleted blocking error, EventsMissing the missed-events error;
  // folders are stored with the time now.
  void Add(Arrival a);
  void AddLocal(const events::LocalEvent& e) { Add(Arrival::OfLocal(e)); }
  void AddRemote(const events::RemoteEvent& e) { Add(Arrival::OfRemote(e)); }

  qorsa::Error Error() override;
  // Nothing while any stored event is younger than settle; else every stored folder once, in
  // the order first stored, and the store is emptied.
  std::pair<std::vector<Path>, EventIndex> GetEvents(std::chrono::nanoseconds settle) override;
  EventIndex Index() override;
  // When GetEvents with settle hands out what is stored: once the newest event is settle old.
  // Nothing while the store is empty.
  std::optional<concurrent::Time> SettlesAt(std::chrono::nanoseconds settle) const;
  // Drops the events, the index and the error.
  void Clear();

 private:
  void append(std::vector<Path> paths);

  concurrent::Clock& clock_;
  qorsa::Error err_;
  // Each folder once, in the order first stored, and the time of the newest event: a first
  // sync's own uploads bring an event a file, nearly all of them about folders already stored.
  std::vector<Path> folders_;
  std::unordered_set<std::string> stored_;
  std::optional<concurrent::Time> newest_;
  EventIndex time_ = 0;
};

struct EventSourceDependencies {
  std::shared_ptr<LocalEventProvider> local;
  std::shared_ptr<RemoteEventProvider> remote;
  // Told of every accepted remote event; may be absent.
  std::shared_ptr<shared::SharedFolders> sharedFolders;
  // The clock stamps events and times the 5 s retries; the executor runs the two listening tasks.
  runtime::Runtime rt;
  // The loop the drains run on, serving already.
  std::shared_ptr<loop::Loop> loop;
  // The chain judging events until SetFilter replaces it; absent means nothing is filtered.
  std::shared_ptr<pathfilter::Filter> filter;
  // The event sources' lines.
  std::shared_ptr<trace::Tracer> log;
};

// The engine's event-source factory: Local and Remote give the two stores.
class EventSources final : public sync::EventSourceFactory {
 public:
  // Makes the empty stores and starts the local and the remote listening. Fails when a
  // provider, the clock, the executor, the loop or the log is missing, or the executor refuses the
  // tasks.
  static Result<std::shared_ptr<EventSources>> Setup(EventSourceDependencies deps);

  // Shuts down and waits for both listening tasks.
  ~EventSources() override;
  EventSources(const EventSources&) = delete;
  EventSources& operator=(const EventSources&) = delete;

  // Clears both stores and accepts events again; what arrived before is gone once it returns.
  void Start();
  // Drops events until the next Start.
  void Close();
  // Both stores, once the events handed over so far have reached them.
  void Clear();
  // For good: the local handler only logs, the remote listening ends.
  void Shutdown();
  // Waits until both listening tasks have ended; only meaningful after Shutdown.
  void Join();
  void SetFilter(std::shared_ptr<pathfilter::Filter> filter);
  // The next realtime pass fails with the root-deleted error.
  void TriggerRootMissing();
  // Until the local watch is set up, or failed to be: a scan before it would miss what changes
  // between the scan and the watch until the next full check. False when ctx ended first.
  bool WaitLocalStarted(const concurrent::Context& ctx) const;

  // The stores as any task reads them: a drain or an index runs on the loop and holds every
  // event handed over before it; the error is the one stored so far. A loop that has ended
  // gives no events.
  std::shared_ptr<sync::EventSource> Local() override;
  std::shared_ptr<sync::EventSource> Remote() override;
  // The earliest time at which a side holding events will have been quiet for settle, as the
  // stores have them so far; nothing when both are empty or the loop has ended.
  std::optional<concurrent::Time> SettlesAt(std::chrono::nanoseconds settle);

  bool Closed();
  bool Stopped();

  // One file-system event and one push event, as the providers' callbacks deliver them: what
  // passes is in its store when the call returns.
  void HandleLocal(const events::LocalEvent& e);
  qorsa::Error HandleRemote(const events::RemoteEvent& e);

  // What the providers' callbacks reach; it outlives this record while a provider keeps one.
  struct Core;

 private:
  EventSources(EventSourceDependencies deps, std::shared_ptr<Core> core);
  void listenLocal();
  // Posts one remote wait; false when the executor refused it.
  bool waitRemote();
  // One remote wait, holding a count of the listening that it lets go of at its end; a retry it
  // arms holds a count of its own for the wait it posts.
  void remoteOnce(std::stop_token executorStop);

  EventSourceDependencies deps_;
  std::shared_ptr<Core> c_;
  // Ends a remote wait; a retry armed after it posts nothing.
  std::stop_source stop_;
  // The local listening and the remote one, which counts as running while a retry is armed.
  concurrent::WaitGroup listening_;
  // Closed once the local listening has started its provider.
  const concurrent::Chan<concurrent::Unit> localStarted_ = concurrent::Chan<concurrent::Unit>::Make();
  std::atomic<uint64_t> waits_{0};  // remote waits begun, each one's number
  // The retry of the newest wait that armed one, and that wait's number. A shutdown swaps in
  // the closed slot: a wait noting its retry after that takes the retry back itself. One atomic
  // slot, so that a wait and a shutdown agree on who unschedules the retry.
  struct ArmedRetry {
    std::shared_ptr<concurrent::Timer> timer;
    uint64_t wait = 0;
  };
  std::atomic<std::shared_ptr<ArmedRetry>> retry_;
  const std::shared_ptr<ArmedRetry> retryClosed_ = std::make_shared<ArmedRetry>();
};

// The operations the application may call while it has no event sources yet: they do nothing,
// except TriggerRootMissing, which logs.
void Clear(EventSources* es);
void SetFilter(EventSources* es, std::shared_ptr<pathfilter::Filter> filter);
void TriggerRootMissing(EventSources* es, trace::Tracer* log = nullptr);

}  // namespace qorsa::sync::app
