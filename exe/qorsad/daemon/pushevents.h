// The daemon's push-event wiring: while a user is logged in it keeps the push connection up,
// notices events missed while it was down, and hands every event to the subscribers that
// accept it, each delivery on a task of its own unless the subscriber is quick.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/go.h"
#include "pkg/events/qnote/event.h"
#include "pkg/events/qnote/qnote.h"

namespace qorsa::daemon {

struct PushSubscriber {
  int Id = 0;
  std::function<bool(const qnote::Event&)> Accept;
  std::function<void(const qnote::Event&)> Callback;
  // The callback only hands the event on and never waits: it runs on the task that delivers the
  // event, since a task of its own would cost more than the callback does.
  bool Quick = false;
};

class PushEvents {
 public:
  // connect makes a fresh client for each wrapper; auth is the push connection's view of the
  // facade, which says whether a user is logged in and who.
  PushEvents(std::function<std::unique_ptr<qnote::QNote>()> connect, std::shared_ptr<qnote::Auth> auth,
             concurrent::Clock& clock);
  ~PushEvents();

  void AddSubscriber(PushSubscriber s);
  // Removes the first subscriber with the id, keeping the others' order; an absent id changes
  // nothing.
  void RemoveSubscriber(int id);
  // Starts the loop unless it runs; a stop ends it.
  void Start();
  void Stop();
  // One event as if it had been received.
  Error Deliver(const qnote::Event& e);
  // The events-missing event of the user's sync area, carrying uuid as its subscription.
  Error DeliverMissed(const std::string& uuid);

 private:
  void loop(concurrent::Chan<concurrent::Unit> stop);
  bool sleep(const concurrent::Chan<concurrent::Unit>& stop, concurrent::Duration d);

  std::function<std::unique_ptr<qnote::QNote>()> connect_;
  const std::shared_ptr<qnote::Auth> auth_;
  concurrent::Clock& clock_;
  std::mutex mu_;  // subscribers_, last_, client_, stop_
  // Shared with the deliveries under way, which may outlast a removal.
  std::vector<std::shared_ptr<const PushSubscriber>> subscribers_;
  std::string last_;
  std::shared_ptr<qnote::QNote> client_;
  concurrent::Chan<concurrent::Unit> stop_;
  std::thread task_;
  concurrent::TaskGroup deliveries_;
};

}  // namespace qorsa::daemon
