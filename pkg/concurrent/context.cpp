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

size_t ChildList::size() const {
  size_t n = 0;
  for (ContextState* c = head; c; c = c->nextSibling) ++n;
  return n;
}

// Covers a context dropped without being cancelled. Children hold their parent through a
// shared_ptr, so none can still be listed here when this runs.
ContextState::~ContextState() {
  timer.Stop();
  Leave();
}

void ContextState::Leave() {
  if (!parent || !linked.load(std::memory_order_acquire)) return;
  std::lock_guard lock(parent->mu);
  // The parent's Cancel may have detached this context between the first check and taking the
  // lock. Unlinking again with null links would set the parent's head to null and lose whatever
  // list is there.
  if (!linked.load(std::memory_order_relaxed)) return;
  (prevSibling ? prevSibling->nextSibling : parent->children.head) = nextSibling;
  if (nextSibling) nextSibling->prevSibling = prevSibling;
  prevSibling = nextSibling = nullptr;
  linked.store(false, std::memory_order_release);
}

void ContextState::Cancel(const Error& why) {
  std::vector<std::shared_ptr<ContextState>> kids;
  std::map<uint64_t, std::function<void()>> after;
  Timer t;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    // Before the close: whoever sees Done closed sees the error too.
    cancelled.store(true, std::memory_order_release);
    done.Close();
    for (ContextState* c = children.head; c;) {
      ContextState* next = c->nextSibling;
      // Taken while the child is still linked: a child being destroyed waits in Leave for this
      // lock until it is unlinked, so it is still there to ask. One whose last owner is gone
      // needs no cancel.
      std::shared_ptr<ContextState> child = c->weak_from_this().lock();
      c->prevSibling = c->nextSibling = nullptr;
      c->linked.store(false, std::memory_order_release);
      if (child) kids.push_back(std::move(child));
      c = next;
    }
    children.head = nullptr;
    after.swap(afterFuncs);
    t = timer;
  }
  t.Stop();
  for (auto& [id, fn] : after) fn();
  // Locks are never nested: each level is cancelled after its parent's lock is released.
  for (auto& child : kids) child->Cancel(why);
  Leave();
}

}  // namespace detail

Chan<Unit> Context::Done() const { return s_ ? s_->done : Chan<Unit>(); }

Error Context::Err() const {
  // The acquire load pairs with the release store in Cancel, which makes err readable without the
  // lock.
  if (!s_ || !s_->cancelled.load(std::memory_order_acquire)) return {};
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
  if (detail::ContextState* p = child->parent.get()) {
    std::lock_guard lock(p->mu);
    parent_err = p->err;
    if (!parent_err) {
      child->nextSibling = p->children.head;
      if (p->children.head) p->children.head->prevSibling = child.get();
      p->children.head = child.get();
      child->linked.store(true, std::memory_order_relaxed);
    }
  }
  // The child was never linked in this case, so it is cancelled directly, after the parent's lock
  // has been released.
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
  // With a parent due at 10s and a request for 20s, the child inherits 10s and gets no timer of
  // its own; the parent's cancel reaches it.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto child = NewChild(parent);
  child->deadline = deadline;
  Duration left = deadline - clock.Now();
  if (left.count() <= 0) {
    child->Cancel(DeadlineExceeded());
  } else {
    // A weak reference keeps the pending timer from holding a dropped context alive.
    std::weak_ptr<detail::ContextState> weak = child;
    Timer t = clock.AfterFunc(left, [weak] {
      if (auto c = weak.lock()) c->Cancel(DeadlineExceeded());
    });
    bool cancelled;
    {
      std::lock_guard lock(child->mu);
      // The parent's cancel or the timer itself may have ended the child before its timer was
      // stored. Cancel had no timer to stop then, so it is stopped here.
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
  // Ids start at 1, so 0 means the context was already done. fn has not been moved from in that
  // case and runs outside the lock.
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
