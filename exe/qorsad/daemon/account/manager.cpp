/*
 * Keeps one account snapshot and decides when to fetch a new one. Requests, ticks and push events
 * end in run, a single task thread, which hands a level and a time to handle; that refreshes now,
 * schedules a refresh or drops the request, measuring from lastRefresh_. A successful fetch ends
 * in take, which swaps the snapshot under mu_ and calls subscribers after releasing it. Pushed
 * records enter take directly, on the caller's thread. Start has to run before anyone waits for an
 * answer, since only the task replies.
 */
#include "exe/qorsad/daemon/account/manager.h"

#include "pkg/log/log.h"

namespace qorsa::account {

using namespace std::chrono_literals;

bool Stronger(int a, int b) {
  // Level 0 is numerically lowest but weakest, so it ranks as 100: Stronger(1, 0) compares 1 < 100
  // and holds, Stronger(0, 5) compares 100 < 5 and does not.
  auto rank = [](int f) { return f == DontForceUpdate ? 100 : f; };
  return rank(a) < rank(b);
}

Result<std::shared_ptr<Manager>> Manager::New(std::shared_ptr<Source> src, std::shared_ptr<const SettingsFeed> settings,
                                              std::optional<Customer> initial, concurrent::Clock& clock,
                                              ManagerOptions options) {
  if (!src) return errors::Fail(errors::New("account manager: no account source"));
  if (!settings) return errors::Fail(errors::New("account manager: no Language"));
  return std::shared_ptr<Manager>(
      new Manager(std::move(src), std::move(settings), std::move(initial), clock, std::move(options)));
}

Manager::Manager(std::shared_ptr<Source> src, std::shared_ptr<const SettingsFeed> settings,
                 std::optional<Customer> initial, concurrent::Clock& clock, ManagerOptions options)
    : src_(std::move(src)),
      settings_(std::move(settings)),
      o_(std::move(options)),
      clock_(clock),
      toggles_([this](const std::string& id) { return src_->CheckFeatureToggle(id); }, 30min, clock_) {
  // Backdated by one minimum interval, so a ForceMinimum request is due as soon as the clock moves
  // on, while ForceMinimumTimes3 still waits 20 s with the default options.
  lastRefresh_ = clock_.Now() - o_.Minimum;
  if (initial) {
    current_ = MakeAccount(*initial, std::nullopt, false);
    // Without a user name the record is stored but Get still fails, and the first refresh is
    // reported as AccountNew.
    hasCurrent_ = !initial->username().empty();
  }
}

Manager::~Manager() { Stop(); }

void Manager::Start() {
  if (task_.joinable()) return;
  concurrent::Ticker hourly = clock_.NewTicker(o_.Ideal);
  concurrent::Ticker scheduler = clock_.NewTicker(o_.SchedulerTick);
  // The members are copies for Flush, which watches the tick channels from outside the task.
  hourly_ = hourly;
  scheduler_ = scheduler;
  task_ = std::thread([this, hourly, scheduler] { run(hourly, scheduler); });
}

void Manager::Flush() {
  // An empty channel only means the task has taken the item, perhaps not finished it. The barrier
  // request below is answered after the running handler returns, because one thread does both.
  while (wake_.Len() > 0 || hourly_.C().Len() > 0 || scheduler_.C().Len() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)UpdateAndWaitIf(kBarrier);
}

void Manager::Stop() {
  if (!task_.joinable()) return;
  stop_.Close();
  task_.join();
}

void Manager::run(concurrent::Ticker hourly, concurrent::Ticker scheduler) {
  bool quit = false;
  while (!quit) {
    concurrent::Select()
        .Recv(stop_, [&](concurrent::Unit, bool) { quit = true; })
        .Recv(requests_,
              [&](std::shared_ptr<Waiting> w, bool ok) {
                if (!ok) return;
                if (w->force != kBarrier) handle(w->force, clock_.Now());
                // The reply channel has room for one answer, so the task does not block here even
                // if nobody is receiving yet.
                w->reply.TrySend(current());
              })
        .Recv(hourly.C(), [&](concurrent::Time t, bool) { handle(DontForceUpdate, t); })
        .Recv(scheduler.C(),
              [&](concurrent::Time t, bool) {
                std::optional<int> due;
                {
                  std::lock_guard lock(mu_);
                  // The comparison is strict: a tick exactly at the due time leaves the schedule
                  // for the next tick. The slot is emptied under the lock, but handle runs after
                  // it is released because it takes mu_ itself.
                  if (pending_ && next_ < t) {
                    due = pending_;
                    pending_.reset();
                  }
                }
                // The level is judged again against lastRefresh_, so if a newer refresh or push
                // came in meanwhile, this reschedules instead of fetching too early.
                if (due) handle(*due, clock_.Now());
              })
        .Recv(wake_,
              [&](concurrent::Unit, bool) {
                std::optional<int> want;
                {
                  std::lock_guard lock(mu_);
                  want.swap(wanted_);
                }
                if (want) handle(*want, clock_.Now());
              })
        .Wait();
  }
  hourly.Stop();
  scheduler.Stop();
}

std::optional<concurrent::Duration> Manager::intervalOf(int force) const {
  switch (force) {
    case DontForceUpdate: return o_.Ideal;
    case ForceMinimum: return o_.Minimum;
    case ForceMinimumTimes3:
    case ForceMinimumTimes4:
    // The level doubles as the multiplier: with a 10 s minimum, level 3 gives 30 s and level 5
    // gives 50 s. ForceNow has no interval and must be handled before asking.
    case ForceMinimumTimes5: return force * o_.Minimum;
    default: return std::nullopt;
  }
}

std::optional<concurrent::Time> Manager::dueLocked(int force) const {
  auto interval = intervalOf(force);
  if (!interval) return std::nullopt;
  return lastRefresh_ + *interval;
}

bool Manager::changesScheduleLocked(int force, concurrent::Time t) const {
  if (force == ForceNow) return true;
  auto due = dueLocked(force);
  if (!due || *due < t) return true;  // an unknown level is logged by the task
  if (force == DontForceUpdate) return false;
  // Only an earlier due time moves the schedule. With a refresh pending for 30 s after the last
  // one, a ForceMinimum request (10 s) counts and another level 3 does not.
  return !pending_ || *due < next_;
}

void Manager::handle(int force, concurrent::Time t) {
  if (force == ForceNow) {
    refresh(t);
    return;
  }
  std::optional<concurrent::Time> due;
  {
    std::lock_guard lock(mu_);
    due = dueLocked(force);
  }
  if (!due) {
    log::Printf("Unhandled forceType: {}", ForceName(force));
    return;
  }
  if (*due < t) {
    refresh(t);
    return;
  }
  // A scheduled level 0 would never fire; only forcing levels wait for their time.
  if (force == DontForceUpdate) return;
  // The due instant depends on the last refresh alone, so a repeated request changes nothing.
  std::lock_guard lock(mu_);
  if (!pending_ || *due < next_) {
    pending_ = force;
    next_ = *due;
  }
}

// Both fetches must succeed before anything is replaced. On failure the old snapshot and
// lastRefresh_ stay, so the next request is still measured from the last success.
void Manager::refresh(concurrent::Time t) {
  Error err;
  auto c = src_->GetCustomer();
  std::optional<PaymentResponse> p;
  if (!c) {
    err = errors::Wrap(c.error(), "get customer");
  } else {
    auto cfg = settings_->Get();
    std::string lang = cfg ? cfg->user().language() : std::string("en");
    auto pay = src_->GetPaymentInfo(lang);
    if (!pay) err = errors::Wrap(pay.error(), "get payment info");
    else p = std::move(*pay);
  }
  {
    std::lock_guard lock(mu_);
    // Stored before take runs, so a success clears the old error from the snapshot that
    // subscribers receive.
    err_ = err;
  }
  if (err) {
    log::Printf("Error updating account info {}", err.Message());
    return;
  }
  take(*c, p, t);
}

void Manager::take(const Customer& c, const std::optional<PaymentResponse>& p, concurrent::Time t) {
  // The toggle lookup may call the source, so it happens before mu_ is taken.
  Account next = MakeAccount(c, p, toggles_.Enabled(std::string(kServerMessagesToggle)));
  Account old;
  bool had;
  std::vector<std::function<bool(const Account&, AccountUpdate)>> subs;
  {
    std::lock_guard lock(mu_);
    old = current_;
    had = hasCurrent_;
    current_ = next;
    hasCurrent_ = true;
    lastRefresh_ = t;
    // Subscribers are called from this copy without the lock, so they may call Get or subscribe
    // others; one added meanwhile first hears the next snapshot. They must not wait for a refresh,
    // which would block the task on itself.
    subs = subscribers_;
    next.StoredError = err_;
  }
  AccountUpdate update = had ? GetAccountChange(old.Info, next.Info) : AccountNew;
  std::vector<size_t> done;
  for (size_t i = 0; i < subs.size(); ++i) {
    if (!subs[i](next, update)) done.push_back(i);
  }
  if (done.empty()) return;
  // Subscribers are only appended, so the indices still name the same ones.
  std::lock_guard lock(mu_);
  // Erasing from the back keeps the smaller indices valid: for 0 and 2, removing 0 first would
  // shift the other to 1.
  for (auto it = done.rbegin(); it != done.rend(); ++it) subscribers_.erase(subscribers_.begin() + *it);
}

Result<Account> Manager::current() {
  std::lock_guard lock(mu_);
  if (!hasCurrent_) return errors::Fail(errors::New("AccountInfo has updated yet"));
  Account a = current_;
  // The error is added on reading, so a failed refresh shows up beside the older snapshot it left
  // in place.
  a.StoredError = err_;
  return a;
}

Result<Account> Manager::Get() { return current(); }

void Manager::Update(int force) {
  {
    std::lock_guard lock(mu_);
    if (!wanted_ || Stronger(force, *wanted_)) wanted_ = force;
  }
  // The level is stored before the wake-up. If a wake-up is already queued this one is dropped
  // without loss, as the task reads the slot when it gets there.
  wake_.TrySend(concurrent::Unit{});
}

Result<Account> Manager::UpdateAndWaitIf(int force) {
  auto w = std::make_shared<Waiting>(Waiting{force, concurrent::Chan<Result<Account>>::Make(1)});
  requests_.Send(w);
  auto r = w->reply.Recv();
  if (!r) return errors::Fail(errors::New("account manager stopped"));
  return *r;
}

void Manager::Subscribe(std::function<bool(const Account&)> subscriber) {
  SubscribeChanges([s = std::move(subscriber)](const Account& a, AccountUpdate) { return s(a); });
}

void Manager::SubscribeChanges(std::function<bool(const Account&, AccountUpdate)> subscriber) {
  std::lock_guard lock(mu_);
  subscribers_.push_back(std::move(subscriber));
}

void Manager::Reset() {
  std::lock_guard lock(mu_);
  current_ = Account{};
  // The next snapshot is now reported as AccountNew. Subscribers, lastRefresh_ and a scheduled
  // refresh are kept.
  hasCurrent_ = false;
}

void Manager::QNote(int eventType) {
  int force = ForceForEvent(eventType);
  if (force == DontForceUpdate) return;
  {
    // A burst of events (one per file a sync uploads) mostly asks for the refresh already
    // scheduled; waking the task for each would only find that out again.
    std::lock_guard lock(mu_);
    if (!changesScheduleLocked(force, clock_.Now())) return;
  }
  Update(force);
}

void Manager::CustomerStateChanged(const connectionstate::Customer& c, const connectionstate::PaymentInfo& p) {
  // A push moves lastRefresh_ as a fetch does, which postpones levels measured from it, but leaves
  // err_ as it was.
  take(c, p, clock_.Now());
}

}  // namespace qorsa::account
