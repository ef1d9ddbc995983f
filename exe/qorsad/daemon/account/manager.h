// The account manager: the one owner of the current account snapshot. It refreshes the
// customer record and payment information hourly and on request (at most as often as the
// request's level allows), takes records pushed by the connection state, and tells its
// subscribers each new snapshot with what changed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exe/qorsad/daemon/account/account.h"
#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/network/connectionstate/state.h"
#include "pkg/network/qftp/account.h"
#include "pkg/proto/settings/settings.pb.h"

namespace qorsa::account {

// Where the records come from: the cloud client.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<bool> CheckFeatureToggle(const std::string& name) = 0;
  virtual Result<Customer> GetCustomer() = 0;
  virtual Result<PaymentResponse> GetPaymentInfo(const std::string& languageCode) = 0;
};

// The user settings as they stand; the payment request asks in their language.
using SettingsFeed = loop::Feed<settings::Settings>;

struct ManagerOptions {
  concurrent::Duration Minimum = std::chrono::seconds(10);
  concurrent::Duration Ideal = std::chrono::hours(1);
  // How often the scheduled refreshes are looked at.
  concurrent::Duration SchedulerTick = std::chrono::seconds(10);
};

class Manager final : public AccountManager,
                      public connectionstate::CustomerStateSubscriber,
                      public std::enable_shared_from_this<Manager> {
 public:
  // initial: the snapshot restored at start; it counts as current when it names a user. Refuses
  // a manager without the settings, whose language the payment request uses.
  static Result<std::shared_ptr<Manager>> New(std::shared_ptr<Source> src, std::shared_ptr<const SettingsFeed> settings,
                                              std::optional<Customer> initial, concurrent::Clock& clock,
                                              ManagerOptions options);
  ~Manager() override;

  // Starts the manager task with a ticker of the ideal interval.
  void Start();
  void Stop();

  void Update(int force) override;
  Result<Account> Get() override;
  void UpdateAndWait() override { (void)UpdateAndWaitIf(ForceNow); }
  Result<Account> UpdateAndGet() override { return UpdateAndWaitIf(ForceNow); }
  // Refreshes first only when the level allows it now; otherwise schedules and answers at once.
  Result<Account> UpdateAndWaitIf(int force);
  void Subscribe(std::function<bool(const Account&)> subscriber) override;
  void SubscribeChanges(std::function<bool(const Account&, AccountUpdate)> subscriber) override;
  void Reset() override;
  // A push event of this type; asks for the refresh its type calls for.
  void QNote(int eventType);
  // Returns once every request and tick that reached the manager before has been handled.
  void Flush();
  void CustomerStateChanged(const connectionstate::Customer& c, const connectionstate::PaymentInfo& p) override;

 private:
  Manager(std::shared_ptr<Source> src, std::shared_ptr<const SettingsFeed> settings, std::optional<Customer> initial,
          concurrent::Clock& clock, ManagerOptions options);

  static constexpr int kBarrier = -1;
  struct Waiting {
    int force;
    concurrent::Chan<Result<Account>> reply;
  };
  void run(concurrent::Ticker hourly, concurrent::Ticker scheduler);
  void handle(int force, concurrent::Time t);
  std::optional<concurrent::Duration> intervalOf(int force) const;
  // When a request at this level wants the refresh: its interval after the last one. Caller holds mu_.
  std::optional<concurrent::Time> dueLocked(int force) const;
  // Whether handling force at t would refresh or move the scheduled refresh. Caller holds mu_.
  bool changesScheduleLocked(int force, concurrent::Time t) const;
  void refresh(concurrent::Time t);
  void take(const Customer& c, const std::optional<PaymentResponse>& p, concurrent::Time t);
  Result<Account> current();

  std::shared_ptr<Source> src_;
  std::shared_ptr<const SettingsFeed> settings_;
  ManagerOptions o_;
  concurrent::Clock& clock_;
  qftp::ToggleCache toggles_;

  std::mutex mu_;  // everything below but the channels and the task
  concurrent::Time lastRefresh_;
  Error err_;
  bool hasCurrent_ = false;
  Account current_;
  std::vector<std::function<bool(const Account&, AccountUpdate)>> subscribers_;
  // The strongest level asked for while the task was busy; one slot, so nothing forced is lost.
  std::optional<int> wanted_;
  // The scheduled refresh: its level and when it is due.
  std::optional<int> pending_;
  concurrent::Time next_;

  concurrent::Chan<concurrent::Unit> wake_ = concurrent::Chan<concurrent::Unit>::Make(1);
  concurrent::Chan<std::shared_ptr<Waiting>> requests_ = concurrent::Chan<std::shared_ptr<Waiting>>::Make();
  concurrent::Chan<concurrent::Unit> stop_ = concurrent::Chan<concurrent::Unit>::Make();
  concurrent::Ticker hourly_, scheduler_;
  std::thread task_;
};

// True when a is the stronger refresh level: 1 before 2..5 (shorter interval first), every
// forcing level before 0.
bool Stronger(int a, int b);

}  // namespace qorsa::account
