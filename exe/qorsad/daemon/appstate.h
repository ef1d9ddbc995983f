// The application state: the one value a front end's status indicator shows (working, up to
// date, paused, disconnected, maintenance, bad network set-up, error), evaluated from the
// daemon's inputs whenever something may have changed it, and announced to watchers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/backup/app/port.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/concurrent/go.h"
#include "pkg/concurrent/ready/ready.h"
#include "pkg/errors/errors.h"
#include "pkg/network/connectionstate/port.h"
#include "pkg/network/transfer/port.h"
#include "pkg/proto/qerror/qerror.pb.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/proto/status/status.pb.h"
#include "pkg/report/workingtree/port.h"

namespace qorsa::daemon {

// The error side of the inputs; an absent record means "no such error".
struct appStateError {
  bool syncErr = false;
  std::optional<qerror::Error> deviceDeletedErr, sessionRevokedErr, accountErr;
};

// The four members from the live values the daemon reads: the sync service's HasErrors and
// IsRestarting, the stored device-deleted error with the configured device name, the auth
// facade's logged-out-by-service flag, and the account manager's snapshot (a failure to get
// it counts as an empty snapshot).
appStateError MakeAppStateError(bool syncHasErrors, bool syncRestarting, const Error& deviceDeleted,
                                const std::string& deviceName, bool loggedOutByService,
                                const Result<account::Account>& account);

using AppState = api::StreamAppStateResponse::State;

// Who hears of the application state's changes. Made apart from the state, so services built
// before it can register theirs and hear of every change once the state runs.
class AppStateWatchers {
 public:
  // (old, new): whether the watcher wants to hear of this change.
  using Filter = std::function<bool(AppState, AppState)>;
  // (old, new, reason, record of the evaluation): an error stops the watcher for good.
  using Callback = std::function<Error(AppState, AppState, const std::string& reason,
                                       const std::optional<qerror::Error>&)>;
  struct Watcher;

  // Each watcher hears of its changes in the order they happened, on a task of its own.
  std::shared_ptr<Watcher> Add(Filter filter, Callback callback);
  // The watcher hears of nothing more; it is dropped at the next change.
  static void Stop(Watcher& w);
  // Hands the change to every watcher whose filter accepts it.
  void Tell(AppState old, AppState now, std::string_view reason, const std::optional<qerror::Error>& record);
  // Drops every watcher and waits for the deliveries under way; nothing is delivered after.
  void Shutdown();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  concurrent::TaskGroup deliveries_;
};

// What an evaluation reads beside the connection state. All but User are called under the state's
// lock, so they must not call back into the ApplicationState.
class AppStateInputs {
 public:
  virtual ~AppStateInputs() = default;
  virtual bool Paused() = 0;
  // Some path is busy.
  virtual bool Working() = 0;
  // The stored authentication error is maintenance.
  virtual bool Maintenance() = 0;
  // The user's status record, sent with every state.
  virtual status::User User() = 0;
  virtual appStateError Error() = 0;
};

// Inputs and State must not be null.
struct ApplicationStateConfig {
  std::shared_ptr<AppStateInputs> Inputs;
  std::shared_ptr<connectionstate::State> State;
  // None: the state has watchers of its own.
  std::shared_ptr<AppStateWatchers> Watchers;
};

// What Run subscribes to: each source calls the state's callback on its event.
struct AppStateEvents {
  ready::BoolEvent& Maintenance;  // the event gate; the callback answers true to stay
  backupapp::Backup& Backup;      // its update hints
  account::AccountManager& Accounts;  // every new snapshot; the callback answers true to stay
  ready::BoolEvent& DeviceDeleted;    // the event gate; true to stay
  workingtree::WorkWatcher& Work;     // the busy-path registry
  transfer::TransferBatchManager& Transfers;  // the transfer manager's observer
};

// "Updated", "Disconnected", ...
std::string AppStateName(AppState s);

class ApplicationState : public std::enable_shared_from_this<ApplicationState> {
 public:
  using Filter = AppStateWatchers::Filter;
  using Callback = AppStateWatchers::Callback;
  using Sender = std::function<Error(const api::StreamAppStateResponse&)>;

  ApplicationState(const ApplicationState&) = delete;
  ApplicationState& operator=(const ApplicationState&) = delete;

  void Lock();
  bool TryLock();
  void Unlock();

  // Evaluates; when the value differs from the stored one, stores it and tells the watchers
  // whose filter accepts the change. Must not be called with the lock held.
  void Poke(std::string_view reason);

  // Each watcher hears of its changes in the order they happened, on a task of its own.
  void WatchForChange(Filter filter, Callback callback);

  // Sends the freshly evaluated state at once, then every change; returns the first failed
  // send's error, or ctx's error once ctx is done, and never sends again after either.
  Error StreamAppState(const concurrent::Context& ctx, const Sender& send);

  // Subscribes to the events, then polls every 5 seconds of the clock. Returns once stop is
  // done; the subscriptions then do nothing and those that can ask to be removed.
  void Run(const AppStateEvents& events, concurrent::Clock& clock,
           const concurrent::Context& stop = concurrent::Background());

  // The stored value.
  AppState Current();

  // Drops every watcher and waits for the deliveries under way; nothing is delivered after.
  void Shutdown();

 private:
  struct Evaluation {
    AppState state;
    std::optional<qerror::Error> record;
  };

  explicit ApplicationState(ApplicationStateConfig cfg);
  friend std::shared_ptr<ApplicationState> NewApplicationState(ApplicationStateConfig cfg);

  // Lock held.
  Evaluation resolve();
  Evaluation resolveUnguarded();

  std::mutex mu_;
  AppState current_ = api::StreamAppStateResponse::Disconnected;
  const ApplicationStateConfig cfg_;
  const std::shared_ptr<AppStateWatchers> watchers_;
};

// Starts at Disconnected and subscribes to cfg.State's changes (without keeping the object
// alive through that subscription).
std::shared_ptr<ApplicationState> NewApplicationState(ApplicationStateConfig cfg);

}  // namespace qorsa::daemon
