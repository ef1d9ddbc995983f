#include "pkg/concurrent/context.h"

#include <vector>

namespace qorsa::concurrent {

const Error& Canceled() {
  static const Error e = errors::NewSentinel("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = errors::NewSentinel("context deadline exceeded");
  return e;
}

namespace detail {

ContextState::~ContextState() {
  timer.Stop();
  if (parent) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(this);
  }
}

void ContextState::Cancel(const Error& why) {
  std::map<ContextState*, std::weak_ptr<ContextState>> kids;
  std::map<uint64_t, std::function<void()>> after;
  Timer t;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    done.Close();
    kids.swap(children);
    after.swap(afterFuncs);
    t = timer;
  }
  t.Stop();
  for (auto& [id, fn] : after) fn();
  // Locks are never nested: each level is cancelled after its parent's lock is released.
  for (auto& [p, weak] : kids) {
    if (auto child = weak.lock()) child->Cancel(why);
  }
  if (parent) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(this);
  }
}

}  // namespace detail

Chan<Unit> Context::Done() const { return s_ ? s_->done : Chan<Unit>(); }

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Time> Context::Deadline() const { return s_ ? s_->deadline : std::nullopt; }

Context Background() { return Context(); }

namespace {

std::shared_ptr<detail::ContextState> NewChild(const Context& parent) {
  auto child = std::make_shared<detail::ContextState>();
  child->deadline = parent.Deadline();
  child->parent = parent.state();
  Error parent_err;
  if (child->parent) {
    std::lock_guard lock(child->parent->mu);
    parent_err = child->parent->err;
    if (!parent_err) child->parent->children.emplace(child.get(), child);
  }
  if (parent_err) child->Cancel(parent_err);
  return child;
}

CancelFunc CancelOf(const std::shared_ptr<detail::ContextState>& s) {
  return [s] { s->Cancel(Canceled()); };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent);
  return {Context(child), CancelOf(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto child = NewChild(parent);
  child->deadline = deadline;
  Duration left = deadline - clock.Now();
  if (left.count() <= 0) {
    child->Cancel(DeadlineExceeded());
  } else {
    std::weak_ptr<detail::ContextState> weak = child;
    Timer t = clock.AfterFunc(left, [weak] {
      if (auto c = weak.lock()) c->Cancel(DeadlineExceeded());
    });
    bool cancelled;
    {
      std::lock_guard lock(child->mu);
      cancelled = static_cast<bool>(child->err);
      if (!cancelled) child->timer = t;
    }
    if (cancelled) t.Stop();
  }
  return {Context(child), CancelOf(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  const std::shared_ptr<detail::ContextState>& s = ctx.state();
  if (!s) return [] { return false; };
  uint64_t id = 0;
  {
    std::lock_guard lock(s->mu);
    if (!s->err) {
      id = ++s->lastAfterFunc;
      s->afterFuncs.emplace(id, std::move(fn));
    }
  }
  if (id == 0) {
    fn();
    return [] { return false; };
  }
  std::weak_ptr<detail::ContextState> weak = s;
  return [weak, id] {
    auto st = weak.lock();
    if (!st) return false;
    std::lock_guard lock(st->mu);
    return st->afterFuncs.erase(id) > 0;
  };
}

}  // namespace qorsa::concurrent
