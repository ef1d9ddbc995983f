// The event providers the daemon gives each sync application: file events of the sync root from
// the daemon's one file-system watcher, and the account's push events from the daemon's push
// connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "exe/qorsad/daemon/syncapp/service.h"
#include "pkg/errors/errors.h"
#include "pkg/events/events.h"
#include "pkg/events/fswatch/fswatch.h"
#include "pkg/events/qnote/event.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/report/trace/trace.h"
#include "sync/app/events.h"

namespace qorsa::syncevents {

using localpath::LPath;

// The daemon's file watcher as the local provider uses it.
class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // A watch of root, not yet watching.
  virtual std::shared_ptr<events::Watcher> NewWatch(const LPath& root) = 0;
};

std::shared_ptr<FileWatcher> WatcherOf(std::shared_ptr<fswatch::FSWatch> watcher);

class SyncLocalEventProvider final : public sync::app::LocalEventProvider {
 public:
  SyncLocalEventProvider(std::shared_ptr<FileWatcher> watcher, LPath root, events::LocalCallback callback,
                         std::shared_ptr<trace::Tracer> log);
  ~SyncLocalEventProvider() override;

  std::shared_ptr<sync::app::LocalEventProvider> New(const LPath& root) override;
  void SetCallback(events::LocalCallback callback) override;
  Error Start() override;
  void Stop() override;

  LPath Root();
  bool Watching();

 private:
  std::shared_ptr<FileWatcher> watcher_;
  std::shared_ptr<trace::Tracer> log_;
  std::mutex mu_;
  LPath root_;
  std::shared_ptr<events::Watcher> w_;
  events::LocalCallback callback_;
};

// A provider fresh from the daemon: no root, no callback, no watch.
std::shared_ptr<SyncLocalEventProvider> NewLocalEventProvider(std::shared_ptr<FileWatcher> watcher,
                                                              std::shared_ptr<trace::Tracer> log);

// One subscriber of the push connection: Callback gets each event that Accept takes, on a task
// of the connection's.
struct Subscriber {
  int Id = 0;
  std::function<bool(const qnote::Event&)> Accept;
  std::function<void(const qnote::Event&)> Callback;
  // The callback never waits, so the connection may run it on the task that delivers the event.
  bool Quick = false;
};

// The daemon's push connection as the remote provider uses it.
class PushConnection {
 public:
  virtual ~PushConnection() = default;
  virtual void AddSubscriber(Subscriber s) = 0;
  // Removes the first subscriber with the id; an absent id changes nothing.
  virtual void RemoveSubscriber(int id) = 0;
};

// What sync takes from the push events: the PATH family, the events-missing marker of a
// reconnect, and the share events of any family.
bool AcceptsForSync(const qnote::Event& e);

class QNoteWrapper final : public sync::app::RemoteEventProvider {
 public:
  // conn: the daemon's providers always give one.
  QNoteWrapper(std::shared_ptr<PushConnection> conn, std::shared_ptr<trace::Tracer> log);

  // Subscribes with the next id and returns the callback's first error; without a connection it
  // fails at once with the not-exist error.
  Error Wait(sync::app::RemoteCallback callback) override;
  // Also returns, unsubscribed, once stop is requested.
  Error WaitOrStop(sync::app::RemoteCallback callback, std::stop_token stop) override;
  // The last id used; 0 in a fresh wrapper.
  int SubscriberID() const { return subscriberID_; }

 private:
  const std::shared_ptr<PushConnection> conn_;
  const std::shared_ptr<trace::Tracer> log_;
  std::atomic<int> subscriberID_{0};
};

std::shared_ptr<QNoteWrapper> NewQNoteWrapper(std::shared_ptr<PushConnection> conn, std::shared_ptr<trace::Tracer> log);

// Fresh providers for each sync application, all over one file watcher and one push connection,
// both required, writing to one log.
class Providers final : public syncapp::EventSources {
 public:
  Providers(std::shared_ptr<FileWatcher> watcher, std::shared_ptr<PushConnection> conn,
            std::shared_ptr<trace::Tracer> log)
      : watcher_(std::move(watcher)), conn_(std::move(conn)), log_(std::move(log)) {}

  std::shared_ptr<sync::app::LocalEventProvider> Local(const LPath& root) override;
  std::shared_ptr<sync::app::RemoteEventProvider> Remote() override;

 private:
  const std::shared_ptr<FileWatcher> watcher_;
  const std::shared_ptr<PushConnection> conn_;
  const std::shared_ptr<trace::Tracer> log_;
};

std::shared_ptr<Providers> NewProviders(std::shared_ptr<FileWatcher> watcher, std::shared_ptr<PushConnection> conn,
                                        std::shared_ptr<trace::Tracer> log);

}  // namespace qorsa::syncevents
