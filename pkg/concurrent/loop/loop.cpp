#include "pkg/concurrent/loop/loop.h"

#include <cassert>
#include <condition_variable>
#include <exception>
#include <future>
#include <vector>

namespace qorsa::loop {

const Error& ErrStopped() {
  static const Error e = errors::NewSentinel("qorsad is stopping");
  return e;
}

struct Loop::Tick {
  concurrent::Clock& clock;
  concurrent::Duration every;
  std::function<void(concurrent::Time)> task;
  std::weak_ptr<Core> core;
  std::atomic<bool> queued{false};
  std::mutex mu;  // a re-arm and the loop's end are one step against each other
  bool stopped = false;
  concurrent::Timer timer;
};

struct Loop::Core {
  struct Entry {
    std::function<void()> run;
    std::function<void()> drop;  // tells a waiting caller that run never ran
  };

  std::mutex mu;
  std::condition_variable idle;  // a served task has returned
  std::deque<Entry> queue;
  std::atomic<bool> ended{false};  // changed under mu
  std::atomic<bool> serving{false};
  std::atomic<std::thread::id> owner{};
  const concurrent::Chan<concurrent::Unit> pending = concurrent::Chan<concurrent::Unit>::Make(1);
  // Set by Serve; the rest under mu.
  concurrent::Executor* executor = nullptr;
  FaultHandler onFault;
  bool scheduled = false;  // a drain is posted or running
  bool running = false;    // a drain runs a task now
  std::thread::id runner;  // the thread it runs on; unlike owner, not cleared by the end
  std::vector<std::shared_ptr<Tick>> ticks;

  bool push(const std::shared_ptr<Core>& self, Entry e);
  bool schedule(const std::shared_ptr<Core>& self);
  static void drain(const std::shared_ptr<Core>& self);
  void end();
  void fault(std::string_view what);
  static void arm(const std::shared_ptr<Tick>& t);
};

namespace {
// Tasks one drain runs before it gives its thread back, so a busy loop shares the executor.
constexpr int kDrainBatch = 64;
}  // namespace

bool Loop::Core::push(const std::shared_ptr<Core>& self, Entry e) {
  bool post = false;
  {
    std::lock_guard lock(mu);
    if (ended) return false;
    queue.push_back(std::move(e));
    if (executor && !scheduled) post = scheduled = true;
  }
  if (!executor) pending.TrySend(concurrent::Unit{});
  return !post || schedule(self);
}

bool Loop::Core::schedule(const std::shared_ptr<Core>& self) {
  if (executor->Post([self] { drain(self); })) return true;
  // The executor has stopped: nothing queued can run any more.
  end();
  return false;
}

void Loop::Core::drain(const std::shared_ptr<Core>& self) {
  Core& c = *self;
  for (int n = 0;; ++n) {
    Entry e;
    {
      std::unique_lock lock(c.mu);
      if (c.ended || c.queue.empty()) {
        c.scheduled = false;
        return;
      }
      if (n == kDrainBatch) break;
      e = std::move(c.queue.front());
      c.queue.pop_front();
      c.running = true;
      c.runner = std::this_thread::get_id();
      c.owner = c.runner;
    }
    try {
      e.run();
    } catch (const std::exception& ex) {
      if (e.drop) e.drop();
      c.fault(ex.what());
    } catch (...) {
      if (e.drop) e.drop();
      c.fault("an exception of unknown type");
    }
    e = Entry{};  // what the task holds goes while it still counts as running
    std::lock_guard lock(c.mu);
    c.owner = std::thread::id();
    c.runner = std::thread::id();
    c.running = false;
    c.idle.notify_all();
  }
  (void)c.schedule(self);
}

void Loop::Core::fault(std::string_view what) {
  if (onFault) onFault(what);
}

void Loop::Core::end() {
  std::deque<Entry> dropped;
  std::vector<std::shared_ptr<Tick>> stopped;
  {
    std::unique_lock lock(mu);
    ended = true;
    dropped.swap(queue);
    stopped.swap(ticks);
    // A task that runs now on another thread finishes before the end returns; the task that
    // ends its own loop (perhaps a second time, as what it held goes) does not wait for itself.
    if (running && runner != std::this_thread::get_id()) idle.wait(lock, [&] { return !running; });
  }
  serving = false;
  owner = std::thread::id();
  for (auto& t : stopped) {
    std::lock_guard lock(t->mu);
    t->stopped = true;
    t->timer.Stop();
    t->timer = {};
  }
  for (Entry& e : dropped) {
    if (e.drop) e.drop();
  }
}

void Loop::Core::arm(const std::shared_ptr<Tick>& t) {
  std::lock_guard lock(t->mu);
  if (t->stopped) return;
  // The loop's list of ticks holds the tick; the timer only refers to it.
  t->timer = t->clock.AfterFunc(t->every, [weak = std::weak_ptr<Tick>(t)] {
    auto t = weak.lock();
    auto c = t ? t->core.lock() : nullptr;
    if (!c) return;
    arm(t);  // the next tick is due every after this one, however long this one waits
    if (t->queued.exchange(true)) return;
    const concurrent::Time now = t->clock.Now();
    (void)c->push(c, Entry{[t, now] {
                           t->queued = false;
                           t->task(now);
                         },
                           nullptr});
  });
}

Loop::Loop() : core_(std::make_shared<Core>()) {}

Loop::~Loop() { End(); }

bool Loop::Post(std::function<void()> task) { return core_->push(core_, Core::Entry{std::move(task), nullptr}); }

bool Loop::call(std::function<void()> task) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = done->get_future();
  Core::Entry e{[done, task = std::move(task)] {
                  task();
                  done->set_value(true);
                },
                [done] { done->set_value(false); }};
  if (!core_->push(core_, std::move(e))) return false;
  return answer.get();
}

void Loop::Bind() {
  core_->owner = std::this_thread::get_id();
  core_->serving = true;
}

void Loop::Serve(concurrent::Executor& executor, FaultHandler onFault) {
  bool post = false;
  {
    std::lock_guard lock(core_->mu);
    if (core_->ended || core_->executor) return;
    core_->executor = &executor;
    core_->onFault = std::move(onFault);
    core_->serving = true;
    post = core_->scheduled = !core_->queue.empty();
  }
  if (post) (void)core_->schedule(core_);
}

concurrent::Timer Loop::After(concurrent::Clock& clock, concurrent::Duration d, std::function<void()> task) {
  std::weak_ptr<Core> weak = core_;
  return clock.AfterFunc(d, [weak, task = std::move(task)] {
    if (auto c = weak.lock()) (void)c->push(c, Core::Entry{task, nullptr});
  });
}

void Loop::Every(concurrent::Clock& clock, concurrent::Duration d, std::function<void(concurrent::Time)> task) {
  auto t = std::make_shared<Tick>(clock, d, std::move(task), core_);
  {
    std::lock_guard lock(core_->mu);
    if (core_->ended) return;
    core_->ticks.push_back(t);
  }
  Core::arm(t);
}

void Loop::RunOne() {
  AssertOwned();
  Core::Entry e;
  {
    std::lock_guard lock(core_->mu);
    if (core_->queue.empty()) return;
    e = std::move(core_->queue.front());
    core_->queue.pop_front();
    if (!core_->queue.empty()) core_->pending.TrySend(concurrent::Unit{});
  }
  e.run();
}

void Loop::End() { core_->end(); }

const concurrent::Chan<concurrent::Unit>& Loop::Pending() const { return core_->pending; }
bool Loop::Serving() const { return core_->serving.load(); }
bool Loop::Ended() const { return core_->ended.load(); }

bool Loop::OnLoop() const {
  return core_->serving.load() && core_->owner.load() == std::this_thread::get_id();
}

void Loop::AssertOwned() const {
  [[maybe_unused]] const bool owned = !core_->serving.load() || core_->owner.load() == std::this_thread::get_id();
  assert(owned && "loop-owned state touched off its loop");
}

}  // namespace qorsa::loop
