// Contexts: a tree of cancellation signals with optional deadlines, passed as the first
// argument of blocking calls.
//
// Cancelling a context cancels all its descendants; cancel functions are idempotent. A deadline
// is one timer on the given clock, not a task of its own. Background() is never done: its
// Done() is the nil channel, so a select case on it is never ready.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"

namespace qorsa::concurrent {

// Err() of a context cancelled by its cancel function: "context canceled".
const Error& Canceled();
// Err() of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

namespace detail {
struct ContextState;
}

class Context {
 public:
  // The background context.
  Context() = default;

  // Closed once the context is cancelled or its deadline passes.
  Chan<Unit> Done() const;
  // Nil while the context is live, then Canceled() or DeadlineExceeded().
  Error Err() const;
  std::optional<Time> Deadline() const;

  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  const std::shared_ptr<detail::ContextState>& state() const { return s_; }

 private:
  std::shared_ptr<detail::ContextState> s_;
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Done at deadline (as the clock tells it) at the latest.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock);

// Runs fn once ctx is done: on the task that ends it, or at once on this one when it is done
// already; never for the background context. fn must not block. The function returned takes
// fn back while it has not started (true then); called from fn itself it gives false.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

namespace detail {

// The children of a context: an intrusive list through the children's own records, so that
// registering a short-lived child allocates nothing and takes the parent's lock only briefly.
struct ChildList {
  ContextState* head = nullptr;
  size_t size() const;
};

struct ContextState : std::enable_shared_from_this<ContextState> {
  ~ContextState();
  void Cancel(const Error& why);
  // Takes this context off its parent's list, if it is on it.
  void Leave();

  SpinMutex mu;
  const Chan<Unit> done = Chan<Unit>::Make();
  std::optional<Time> deadline;
  std::shared_ptr<ContextState> parent;
  // Set (after err) once the context is done; err never changes after that, so a reader that
  // sees it reads err without the lock.
  std::atomic<bool> cancelled{false};
  // Guarded by mu.
  Error err;
  ChildList children;
  std::map<uint64_t, std::function<void()>> afterFuncs;
  uint64_t lastAfterFunc = 0;
  Timer timer;
  // This context's links in its parent's list; guarded by parent->mu. linked is read without
  // that lock only to skip taking it once the parent has let go.
  ContextState* prevSibling = nullptr;
  ContextState* nextSibling = nullptr;
  std::atomic<bool> linked{false};
};

}  // namespace detail

// --- context-aware channel operations ------------------------------------------------------

template <class T>
Error Chan<T>::Send(const Context& ctx, T v) const {
  if (Error err = ctx.Err()) return err;
  Error err;
  Select().Send(*this, std::move(v)).Recv(ctx.Done(), [&] { err = ctx.Err(); }).Wait();
  return err;
}

template <class T>
Result<std::pair<T, bool>> Chan<T>::RecvOk(const Context& ctx) const {
  if (Error err = ctx.Err()) return errors::Fail(err);
  std::optional<std::pair<T, bool>> got;
  Select().Recv(*this, [&](T v, bool ok) { got.emplace(std::move(v), ok); }).Recv(ctx.Done()).Wait();
  if (!got) return errors::Fail(ctx.Err());
  return std::move(*got);
}

template <class T>
Result<std::optional<T>> Chan<T>::Recv(const Context& ctx) const {
  auto r = RecvOk(ctx);
  if (!r) return errors::Fail(r.error());
  if (!r->second) return std::optional<T>();
  return std::optional<T>(std::move(r->first));
}

}  // namespace qorsa::concurrent
