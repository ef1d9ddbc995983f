#include "pkg/concurrent/clock.h"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "pkg/concurrent/context.h"
#include "pkg/concurrent/executors.h"

namespace qorsa::concurrent {
namespace detail {

enum class Kind { kTimer, kTicker, kFunc };

// Times inside a core are nanoseconds in the core's own domain: the steady clock for the real
// clock, the fake instant since the Unix epoch for a fake one.
struct TimerState {
  TimerState(std::shared_ptr<TimerCore> c, Kind k) : core(std::move(c)), kind(k) {}
  const std::shared_ptr<TimerCore> core;
  const Kind kind;
  Chan<Time> c;               // kTimer, kTicker
  std::function<void()> fn;   // kFunc
  // Guarded by core->mu.
  int64_t period = 0;         // kTicker
  int64_t armedFor = 0;       // the duration of the last Start or Reset
  bool scheduled = false;
  std::pair<int64_t, uint64_t> key{};
};

class TimerCore {
 public:
  virtual ~TimerCore() = default;

  // Current instant in the core's domain. Caller holds mu.
  virtual int64_t NowLocked() = 0;
  // The time value a firing at domain instant `when` reports. Caller holds mu.
  virtual Time TimeAtLocked(int64_t when) = 0;
  // Runs an AfterFunc function.
  virtual void RunFunc(const std::function<void()>& fn) = 0;
  // Called after a timer was (re)scheduled and the lock released.
  virtual void Scheduled() {}

  // Caller holds mu. Returns whether the timer was pending.
  bool UnscheduleLocked(TimerState& st) {
    if (!st.scheduled) return false;
    queue.erase(st.key);
    st.scheduled = false;
    return true;
  }

  void ScheduleLocked(const std::shared_ptr<TimerState>& st, int64_t when) {
    UnscheduleLocked(*st);
    st->key = {when, next_seq++};
    st->scheduled = true;
    queue.emplace(st->key, st);
    // The real timer task sleeps until the earliest timer: only a new earliest one moves that.
    // Waiters on a fake core count the timers, so each one wakes them.
    if (wakeOnEveryTimer || queue.begin()->first == st->key) cv.notify_all();
  }

  // Takes the earliest timer due at or before limit off the queue, sends the firing time on its
  // channel and re-queues a ticker for its next tick. Caller holds mu.
  std::shared_ptr<TimerState> PopDueLocked(int64_t limit, int64_t now_for_ticker) {
    if (queue.empty() || queue.begin()->first.first > limit) return nullptr;
    auto it = queue.begin();
    std::shared_ptr<TimerState> st = std::move(it->second);
    int64_t when = it->first.first;
    queue.erase(it);
    st->scheduled = false;
    Time at = TimeAtLocked(when);
    // The value goes into the channel before the lock is released: once Stop reports that a
    // timer already fired, its value is in the channel or in a receiver's hands.
    if (st->kind != Kind::kFunc) st->c.TrySend(at);
    if (st->kind == Kind::kTicker) {
      // A late ticker skips the ticks it missed instead of bursting.
      int64_t next = when + st->period;
      if (next <= now_for_ticker) next += ((now_for_ticker - next) / st->period + 1) * st->period;
      ScheduleLocked(st, next);
    }
    return st;
  }

  // Runs the function of a fired AfterFunc timer. Called without the lock.
  void Deliver(const TimerState& st) {
    if (st.kind == Kind::kFunc) RunFunc(st.fn);
  }

  Duration NonNegative(Duration d) { return d.count() < 0 ? Duration(0) : d; }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<TimerState>> queue;
  uint64_t next_seq = 0;
  bool wakeOnEveryTimer = true;
};

namespace {

int64_t SteadyNs() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class RealCore final : public TimerCore {
 public:
  RealCore() { wakeOnEveryTimer = false; }
  int64_t NowLocked() override { return SteadyNs(); }
  Time TimeAtLocked(int64_t) override { return std::chrono::system_clock::now(); }
  void RunFunc(const std::function<void()>& fn) override { (void)funcs.Post(fn); }

  // The one timer task of the process.
  void Loop() {
    std::unique_lock lock(mu);
    while (!ending) {
      if (queue.empty()) {
        cv.wait(lock);
        continue;
      }
      int64_t now = SteadyNs();
      int64_t first = queue.begin()->first.first;
      if (first > now) {
        cv.wait_for(lock, Duration(first - now));
        continue;
      }
      auto st = PopDueLocked(now, now);
      lock.unlock();
      Deliver(*st);
      st.reset();
      lock.lock();
    }
  }

  // At exit: the timer task and the tasks of fired functions end and are joined. Timers made
  // later never fire.
  void End() {
    {
      std::lock_guard lock(mu);
      ending = true;
      cv.notify_all();
    }
    if (task.joinable()) task.join();
    funcs.Stop();
  }

  bool ending = false;  // guarded by mu
  ThreadExecutor funcs;
  std::thread task;
};

class FakeCore final : public TimerCore {
 public:
  explicit FakeCore(int64_t start) : now(start) {}
  int64_t NowLocked() override { return now; }
  Time TimeAtLocked(int64_t when) override {
    return Time(std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(when)));
  }
  void RunFunc(const std::function<void()>& fn) override { fn(); }
  void Scheduled() override { FireUntil(std::nullopt); }

  // Fires, in time order, everything due by limit (by the current instant when absent), moving
  // the clock to each firing's instant on the way and to limit at the end.
  void FireUntil(std::optional<int64_t> limit) {
    std::unique_lock lock(mu);
    if (firing && firing_thread == std::this_thread::get_id()) {
      return;  // a function run by this loop scheduled a timer: the running loop fires it
    }
    cv.wait(lock, [&] { return !firing; });
    firing = true;
    firing_thread = std::this_thread::get_id();
    for (;;) {
      int64_t upto = limit.value_or(now);
      if (queue.empty() || queue.begin()->first.first > upto) break;
      if (queue.begin()->first.first > now) now = queue.begin()->first.first;
      auto st = PopDueLocked(upto, now);
      lock.unlock();
      Deliver(*st);
      st.reset();
      lock.lock();
    }
    if (limit && *limit > now) now = *limit;
    firing = false;
    cv.notify_all();
  }

  int64_t now;
  bool firing = false;
  std::thread::id firing_thread;
};

std::shared_ptr<TimerCore> RealCoreInstance() {
  // The core itself is never destroyed: timers may be used while static destructors run.
  static std::shared_ptr<RealCore>* core = [] {
    auto c = std::make_shared<RealCore>();
    c->task = std::thread([c = c.get()] { c->Loop(); });
    return new std::shared_ptr<RealCore>(c);
  }();
  struct Ender {
    ~Ender() { (*core)->End(); }
  };
  static Ender ender;
  return *core;
}

std::shared_ptr<TimerState> NewState(const std::shared_ptr<TimerCore>& core, Kind kind, Duration d) {
  auto st = std::make_shared<TimerState>(core, kind);
  if (kind != Kind::kFunc) st->c = Chan<Time>::Make(1);
  if (kind == Kind::kTicker) {
    if (d.count() <= 0) Panic("non-positive interval for NewTicker");
    st->period = d.count();
  }
  return st;
}

void Start(const std::shared_ptr<TimerState>& st, Duration d) {
  TimerCore& core = *st->core;
  {
    std::lock_guard lock(core.mu);
    st->armedFor = core.NonNegative(d).count();
    core.ScheduleLocked(st, core.NowLocked() + st->armedFor);
  }
  core.Scheduled();
}

Timer MakeTimer(const std::shared_ptr<TimerCore>& core, Duration d) {
  auto st = NewState(core, Kind::kTimer, d);
  Start(st, d);
  return Timer(st);
}

Ticker MakeTicker(const std::shared_ptr<TimerCore>& core, Duration d) {
  auto st = NewState(core, Kind::kTicker, d);
  Start(st, d);
  return Ticker(st);
}

Timer MakeFunc(const std::shared_ptr<TimerCore>& core, Duration d, std::function<void()> fn) {
  auto st = NewState(core, Kind::kFunc, d);
  st->fn = std::move(fn);
  Start(st, d);
  return Timer(st);
}

class Real final : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  Timer NewTimer(Duration d) override { return MakeTimer(RealCoreInstance(), d); }
  Ticker NewTicker(Duration d) override { return MakeTicker(RealCoreInstance(), d); }
  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    return MakeFunc(RealCoreInstance(), d, std::move(fn));
  }
};

}  // namespace
}  // namespace detail

Chan<Time> Timer::C() const { return s_ ? s_->c : Chan<Time>(); }

bool Timer::Stop() const {
  if (!s_) return false;
  std::lock_guard lock(s_->core->mu);
  return s_->core->UnscheduleLocked(*s_);
}

bool Timer::Reset(Duration d) const {
  if (!s_) return false;
  detail::TimerCore& core = *s_->core;
  bool was;
  {
    std::lock_guard lock(core.mu);
    was = s_->scheduled;
    s_->armedFor = core.NonNegative(d).count();
    core.ScheduleLocked(s_, core.NowLocked() + s_->armedFor);
  }
  core.Scheduled();
  return was;
}

Chan<Time> Ticker::C() const { return s_ ? s_->c : Chan<Time>(); }

void Ticker::Stop() const {
  if (!s_) return;
  std::lock_guard lock(s_->core->mu);
  s_->core->UnscheduleLocked(*s_);
}

void Ticker::Reset(Duration d) const {
  if (!s_) return;
  if (d.count() <= 0) detail::Panic("non-positive interval for Ticker.Reset");
  detail::TimerCore& core = *s_->core;
  {
    std::lock_guard lock(core.mu);
    s_->period = s_->armedFor = d.count();
    core.ScheduleLocked(s_, core.NowLocked() + d.count());
  }
  core.Scheduled();
}

void Clock::Sleep(Duration d) {
  if (d.count() <= 0) return;
  NewTimer(d).C().Recv();
}

Error Clock::Sleep(const Context& ctx, Duration d) {
  if (Error err = ctx.Err()) return err;
  if (d.count() <= 0) return {};
  Timer t = NewTimer(d);
  bool cancelled = false;
  Select().Recv(t.C()).Recv(ctx.Done(), [&] { cancelled = true; }).Wait();
  if (cancelled) {
    t.Stop();
    return ctx.Err();
  }
  return {};
}

Clock& RealClock() {
  static Clock* clock = new detail::Real;
  return *clock;
}

namespace {
int64_t UnixNs(Time t) { return std::chrono::duration_cast<Duration>(t.time_since_epoch()).count(); }
}  // namespace

FakeClock::FakeClock() : FakeClock(Time(std::chrono::seconds(1704067200))) {}

FakeClock::FakeClock(Time start) : core_(std::make_shared<detail::FakeCore>(UnixNs(start))) {}

FakeClock::~FakeClock() {
  // Pending timers hold the core; drop them so the core can go.
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<detail::TimerState>> q;
  {
    std::lock_guard lock(core_->mu);
    for (auto& [k, st] : core_->queue) st->scheduled = false;
    q.swap(core_->queue);
  }
}

Time FakeClock::Now() {
  std::lock_guard lock(core_->mu);
  return core_->TimeAtLocked(core_->NowLocked());
}

Timer FakeClock::NewTimer(Duration d) { return detail::MakeTimer(core_, d); }
Ticker FakeClock::NewTicker(Duration d) { return detail::MakeTicker(core_, d); }
Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) { return detail::MakeFunc(core_, d, std::move(fn)); }

void FakeClock::Advance(Duration d) {
  auto& core = static_cast<detail::FakeCore&>(*core_);
  int64_t target;
  {
    std::lock_guard lock(core.mu);
    target = core.now + std::max<int64_t>(0, d.count());
  }
  core.FireUntil(target);
}

void FakeClock::Set(Time t) {
  auto& core = static_cast<detail::FakeCore&>(*core_);
  int64_t target = UnixNs(t);
  {
    std::lock_guard lock(core.mu);
    if (target <= core.now) {
      core.now = target;
      return;
    }
  }
  core.FireUntil(target);
}

size_t FakeClock::Pending() {
  std::lock_guard lock(core_->mu);
  return core_->queue.size();
}

std::vector<Time> FakeClock::Due() {
  std::lock_guard lock(core_->mu);
  std::vector<Time> due;
  due.reserve(core_->queue.size());
  for (const auto& [key, st] : core_->queue) due.push_back(core_->TimeAtLocked(key.first));
  return due;
}

void FakeClock::BlockUntil(size_t n) {
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->queue.size() >= n; });
}

bool FakeClock::BlockUntil(size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, real_timeout, [&] { return core_->queue.size() >= n; });
}

bool FakeClock::BlockUntilArmed(Duration d, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, real_timeout, [&] {
    const int64_t due = core_->NowLocked() + d.count();
    return std::any_of(core_->queue.begin(), core_->queue.end(),
                       [&](const auto& kv) { return kv.first.first == due && kv.second->armedFor == d.count(); });
  });
}

}  // namespace qorsa::concurrent
