#include "exe/qorsad/daemon/appstate.h"

#include <deque>
#include <exception>
#include <utility>

#include <fmt/core.h>

#include "pkg/concurrent/go.h"
#include "pkg/log/log.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/system/debug/debug.h"

namespace qorsa::daemon {

using Response = api::StreamAppStateResponse;

appStateError MakeAppStateError(bool syncHasErrors, bool syncRestarting, const Error& deviceDeleted,
                                const std::string& deviceName, bool loggedOutByService,
                                const Result<account::Account>& account) {
  appStateError out;
  out.syncErr = syncHasErrors && !syncRestarting;
  if (deviceDeleted) {
    out.deviceDeletedErr = coded::MakeRecord(qerror::Error::DeviceDeletedError,
                                                "device was deleted remotely. Qorsad cannot continue", {deviceName});
  }
  if (loggedOutByService) {
    out.sessionRevokedErr = coded::MakeRecord(qerror::Error::SessionRevoked, "auth.session.revoked", {});
  }
  const account::Account snapshot = account ? *account : account::Account{};
  if (snapshot.HasError()) {
    const Error& err = snapshot.StoredError ? snapshot.StoredError : snapshot.IsLocked();
    out.accountErr = coded::ToQerror(err);
  }
  return out;
}

std::string AppStateName(AppState s) { return Response::State_Name(s); }

// One change as a watcher hears of it.
struct Change {
  AppState old, now;
  std::string reason;
  std::optional<qerror::Error> record;
};

struct AppStateWatchers::Watcher {
  Filter filter;
  Callback callback;
  std::atomic<bool> stopped{false};

  // Changes not yet delivered; one task at a time drains them, so this watcher hears of them
  // in order while a slow one holds up nobody else.
  std::mutex mu;
  std::deque<Change> pending;
  bool draining = false;

  static void Deliver(concurrent::TaskGroup& tasks, const std::shared_ptr<Watcher>& w, Change c) {
    {
      std::lock_guard lock(w->mu);
      w->pending.push_back(std::move(c));
      if (w->draining) return;
      w->draining = true;
    }
    if (tasks.Go([w] { w->Drain(); })) return;
    // Shut down: nothing is delivered any more.
    std::lock_guard lock(w->mu);
    w->pending.clear();
    w->draining = false;
  }

  void Drain() {
    for (;;) {
      Change c;
      {
        std::lock_guard lock(mu);
        if (pending.empty() || stopped) {
          pending.clear();
          draining = false;
          return;
        }
        c = std::move(pending.front());
        pending.pop_front();
      }
      if (Error err = callback(c.old, c.now, c.reason, c.record)) stopped = true;
    }
  }
};

namespace {

// Holds the state only weakly: the tracker keeps its subscribers for ever.
class connectionSubscriber final : public connectionstate::Subscriber {
 public:
  explicit connectionSubscriber(std::weak_ptr<ApplicationState> app) : app_(std::move(app)) {}
  void ConnectionStateChanged(bool) override {
    if (auto app = app_.lock()) app->Poke("connected changed");
  }
  void Http2ConnectionStateChanged(bool) override {
    if (auto app = app_.lock()) app->Poke("http2ConnectionStateChanged");
  }

 private:
  std::weak_ptr<ApplicationState> app_;
};

}  // namespace

ApplicationState::ApplicationState(ApplicationStateConfig cfg)
    : cfg_(std::move(cfg)), watchers_(cfg_.Watchers ? cfg_.Watchers : std::make_shared<AppStateWatchers>()) {}

std::shared_ptr<AppStateWatchers::Watcher> AppStateWatchers::Add(Filter filter, Callback callback) {
  auto w = std::make_shared<Watcher>();
  w->filter = std::move(filter);
  w->callback = std::move(callback);
  std::lock_guard lock(mu_);
  watchers_.push_back(w);
  return w;
}

void AppStateWatchers::Stop(Watcher& w) { w.stopped = true; }

void AppStateWatchers::Tell(AppState old, AppState now, std::string_view reason,
                            const std::optional<qerror::Error>& record) {
  std::lock_guard lock(mu_);
  std::erase_if(watchers_, [](const std::shared_ptr<Watcher>& w) { return w->stopped.load(); });
  for (const auto& w : watchers_) {
    if (w->filter(old, now)) Watcher::Deliver(deliveries_, w, Change{old, now, std::string(reason), record});
  }
}

void AppStateWatchers::Shutdown() {
  {
    std::lock_guard lock(mu_);
    for (const auto& w : watchers_) w->stopped = true;
    watchers_.clear();
  }
  deliveries_.Stop();
}

std::shared_ptr<ApplicationState> NewApplicationState(ApplicationStateConfig cfg) {
  std::shared_ptr<ApplicationState> app(new ApplicationState(std::move(cfg)));
  app->cfg_.State->Add(std::make_shared<connectionSubscriber>(app));
  return app;
}

void ApplicationState::Lock() { mu_.lock(); }
bool ApplicationState::TryLock() { return mu_.try_lock(); }
void ApplicationState::Unlock() { mu_.unlock(); }

AppState ApplicationState::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

ApplicationState::Evaluation ApplicationState::resolveUnguarded() {
  if (cfg_.State->Http2Fail()) return {Response::InvalidNetworkSetup, std::nullopt};
  if (!cfg_.State->Connected()) return {Response::Disconnected, std::nullopt};
  if (cfg_.Inputs->Working()) return {Response::Working, std::nullopt};
  if (cfg_.Inputs->Maintenance()) return {Response::Maintenance, std::nullopt};
  if (cfg_.Inputs->Paused()) return {Response::Paused, std::nullopt};
  const appStateError e = cfg_.Inputs->Error();
  if (e.sessionRevokedErr) return {Response::Error, e.sessionRevokedErr};
  if (e.accountErr) return {Response::Error, e.accountErr};
  if (e.syncErr) return {Response::Error, std::nullopt};
  if (e.deviceDeletedErr) return {Response::Error, e.deviceDeletedErr};
  return {Response::Updated, std::nullopt};
}

ApplicationState::Evaluation ApplicationState::resolve() {
  std::string what;
  try {
    return resolveUnguarded();
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown exception";
  }
  // The throw site is gone by now; the stack of the evaluation's caller is what is left.
  const std::string stack = debug::Stack();
  log::Print(fmt::format("panic in appstate.resolve {} {}", what, stack));
  return {Response::Error, coded::MakeRecord(qerror::Error::Unknown, "panic in appstate.resolve", {stack})};
}

void ApplicationState::Poke(std::string_view reason) {
  std::lock_guard lock(mu_);
  Evaluation ev = resolve();
  if (ev.state == current_) return;
  const AppState old = current_;
  current_ = ev.state;
  watchers_->Tell(old, ev.state, reason, ev.record);
}

void ApplicationState::WatchForChange(Filter filter, Callback callback) {
  (void)watchers_->Add(std::move(filter), std::move(callback));
}

namespace {

// One stream's send side, shared by the call and its watcher's callbacks, which may outlive
// the call.
struct streamSends {
  std::mutex mu;
  const ApplicationState::Sender* send;  // only used while !failed, i.e. while the call waits
  bool failed = false;
  Error err;
  // Closed once a send failed.
  const concurrent::Chan<concurrent::Unit> ended = concurrent::Chan<concurrent::Unit>::Make();

  void Fail(Error e) {
    failed = true;
    err = std::move(e);
    ended.Close();
  }
};

}  // namespace

Error ApplicationState::StreamAppState(const concurrent::Context& ctx, const Sender& send) {
  auto sends = std::make_shared<streamSends>();
  sends->send = &send;
  std::shared_ptr<AppStateInputs> inputs = cfg_.Inputs;
  Callback callback = [sends, inputs](AppState old, AppState now, const std::string& reason,
                                    const std::optional<qerror::Error>& record) -> Error {
    std::lock_guard lock(sends->mu);
    if (sends->failed) return sends->err;
    log::Printf("Sending appstate update {} => {}  ({}) ", AppStateName(old), AppStateName(now), reason);
    Response r;
    r.set_state(now);
    if (record) *r.mutable_error() = *record;
    *r.mutable_user() = inputs->User();
    if (Error err = (*sends->send)(r)) {
      sends->Fail(err);
      return err;
    }
    return {};
  };

  // Evaluating and registering in one step, with the first send holding the stream's send
  // lock, means no change can slip in between and none can overtake the first response.
  std::unique_lock sendLock(sends->mu);
  Evaluation ev;
  std::shared_ptr<AppStateWatchers::Watcher> watcher;
  {
    std::lock_guard lock(mu_);
    ev = resolve();
    watcher = watchers_->Add([](AppState, AppState) { return true; }, std::move(callback));
  }
  Response first;
  first.set_state(ev.state);
  if (ev.record) *first.mutable_error() = *ev.record;
  *first.mutable_user() = inputs->User();
  if (Error err = send(first)) sends->Fail(err);
  sendLock.unlock();
  // A client that left without a failed send, or a server that stops, ends the wait too.
  concurrent::Select().Recv(sends->ended).Recv(ctx.Done()).Wait();
  sendLock.lock();
  // From here on no callback uses send, which ends with this call.
  if (!sends->failed) sends->Fail(ctx.Err());
  // Dropped at the next change without being called.
  AppStateWatchers::Stop(*watcher);
  return sends->err;
}

void ApplicationState::Shutdown() { watchers_->Shutdown(); }

void ApplicationState::Run(const AppStateEvents& events, concurrent::Clock& clock, const concurrent::Context& stop) {
  std::weak_ptr<ApplicationState> weak = weak_from_this();
  auto gate = [weak, stop](const char* reason) {
    return [weak, stop, reason]() -> bool {
      auto app = weak.lock();
      if (!app || stop.Err()) return false;
      app->Poke(reason);
      return true;
    };
  };
  auto observer = [weak, stop](const char* reason) {
    return [weak, stop, reason] {
      auto app = weak.lock();
      if (app && !stop.Err()) app->Poke(reason);
    };
  };

  events.Maintenance.Do(gate("maintenance"));
  events.Backup.AddUpdateListener([weak, stop](std::string_view hint) {
    if (hint != "BackupScanning" && hint != "BackupStart" && hint != "BackupExistsChange") return;
    auto app = weak.lock();
    if (app && !stop.Err()) app->Poke(hint);
  });
  events.Accounts.Subscribe([update = gate("am.update")](const account::Account&) { return update(); });
  events.DeviceDeleted.Do(gate("device.deleted"));
  events.Work.Subscribe(observer("ww"));
  events.Transfers.AddObserver(observer("transfers"));

  using namespace std::chrono_literals;
  while (!stop.Err()) {
    // Wall time on purpose: a sleep that took far longer than asked means the machine slept
    // or the clock jumped, and that pass is skipped.
    const concurrent::Time start = clock.Now();
    if (clock.Sleep(stop, 5s)) return;
    if (clock.Now() - start > 10s) {
      log::Print("waking?");
      continue;
    }
    Poke("poll");
  }
}

}  // namespace qorsa::daemon
