/*
 * Keeps one push connection going on a thread of its own and spreads its events. Each round of the
 * loop makes a client, connects it, compares its subscription with the last known identifier to
 * notice missed events, and then waits until the connection ends. Received and missed events both
 * go through Deliver, which picks the subscribers. Stop closes the channel and the client, and
 * then joins the thread.
 */
#include "exe/qorsad/daemon/pushevents.h"

#include <algorithm>

#include "pkg/log/log.h"

namespace qorsa::daemon {

using namespace std::chrono_literals;

PushEvents::PushEvents(std::function<std::unique_ptr<qnote::QNote>()> connect, std::shared_ptr<qnote::Auth> auth,
                       concurrent::Clock& clock)
    : connect_(std::move(connect)), auth_(std::move(auth)), clock_(clock) {}

PushEvents::~PushEvents() {
  // The loop ends first because it starts new deliveries; after that the ones under way can be
  // finished.
  Stop();
  deliveries_.Stop();
}

void PushEvents::AddSubscriber(PushSubscriber s) {
  std::lock_guard lock(mu_);
  subscribers_.push_back(std::make_shared<const PushSubscriber>(std::move(s)));
}

void PushEvents::RemoveSubscriber(int id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                         [id](const std::shared_ptr<const PushSubscriber>& s) { return s->Id == id; });
  if (it != subscribers_.end()) subscribers_.erase(it);
}

void PushEvents::Start() {
  std::lock_guard lock(mu_);
  // A loop that returned by itself leaves its thread joinable, so a new Start needs a Stop before
  // it.
  if (task_.joinable()) {
    log::Print("qnote already started");
    return;
  }
  // A closed channel stays closed, so each run gets its own. With last_ empty, the first
  // connection sets the starting point and does not report missed events.
  stop_ = concurrent::Chan<concurrent::Unit>::Make();
  last_.clear();
  task_ = std::thread([this, stop = stop_] { loop(stop); });
}

void PushEvents::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (!task_.joinable()) return;
    stop_.Close();
    if (client_) {
      if (Error err = client_->Close()) log::Printf("error closing qnote: {}", err.Message());
    }
    t = std::move(task_);
  }
  // Joined without the lock, since the loop takes mu_ itself and would otherwise never get to its
  // end.
  t.join();
}

bool PushEvents::sleep(const concurrent::Chan<concurrent::Unit>& stop, concurrent::Duration d) {
  // Case 0 is the stop and case 1 the clock, so true means the whole time has passed.
  return concurrent::Select().Recv(stop).Recv(clock_.After(d)).Wait() == 1;
}

Error PushEvents::Deliver(const qnote::Event& e) {
  if (!auth_->LoggedIn()) return errors::New("Not logged in");
  if (e.Family == qnote::FamilyPhotos) return {};
  std::vector<std::shared_ptr<const PushSubscriber>> subs;
  {
    std::lock_guard lock(mu_);
    last_ = e.UUID;
    // The copy lets callbacks run without mu_, so a quick one may add or remove subscribers. One
    // removed meanwhile can still get this event.
    subs = subscribers_;
  }
  // One copy of the event for all its deliveries: an upload of many small files brings an event
  // per file.
  std::shared_ptr<const qnote::Event> shared;
  for (const auto& s : subs) {
    if (!s->Accept(e)) continue;
    if (s->Quick) {
      s->Callback(e);
      continue;
    }
    if (!shared) shared = std::make_shared<const qnote::Event>(e);
    deliveries_.Go([s, shared] { s->Callback(*shared); });
  }
  return {};
}

Error PushEvents::DeliverMissed(const std::string& uuid) {
  qnote::Event e;
  e.Family = qnote::FamilyMissed;
  e.Type_ = qnote::TypeMissed;
  e.UUID = uuid;
  e.D.From = qnote::QnotePath("/" + auth_->Username() + "/Qorsa/Sync");
  // Deliver also stores uuid in last_. With last_ "a" and a new subscription "b" this reports
  // once, and a reconnect that gives "b" again reports nothing.
  return Deliver(e);
}

void PushEvents::loop(concurrent::Chan<concurrent::Unit> stop) {
  while (true) {
    std::shared_ptr<qnote::QNote> client = connect_();
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock as the store: a stop either is seen here or finds this client
      // to close.
      if (stop.TryRecv()) return;
      client_ = client;
    }
    bool first = true;
    while (true) {
      if (!auth_->LoggedIn()) {
        if (!sleep(stop, 1s)) return;
        continue;
      }
      Error err = client->Connect();
      if (!err) break;
      // Only the first failure of a round is logged, as the retry comes every 5 seconds.
      if (first) log::Printf("qorsad.qnote.connect => {}", errors::Cause(err).Message());
      first = false;
      if (!sleep(stop, 5s)) return;
    }
    std::string sub = client->Subscription();
    bool missed = false;
    {
      std::lock_guard lock(mu_);
      // A stop during the connect found nothing to close; from here on it would.
      if (stop.TryRecv()) {
        (void)client->Close();
        return;
      }
      if (last_.empty()) {
        last_ = sub;
      } else if (sub != last_) {
        log::Printf("qorsad.qnote.detect-offline-changes {} => {}", last_, sub);
        missed = true;
      }
    }
    // Called after the lock is released, because Deliver takes mu_ and the mutex is not recursive.
    if (missed) (void)DeliverMissed(sub);
    log::Printf("qorsad.qnote.connected @ {} ({})", sub, static_cast<const void*>(this));
    Error err = client->Wait([this](const events::RemoteEvent& ev) {
      return Deliver(static_cast<const qnote::Event&>(ev));
    });
    // An end without an error finishes the loop for good; an error leads to a new client after 10
    // seconds.
    if (!err) {
      log::Print("qorsad.qnote.closed");
      return;
    }
    log::Printf("qorsad.qnote.disconnect => {}", errors::Cause(err).Message());
    if (!sleep(stop, 10s)) return;
  }
}

}  // namespace qorsa::daemon
