/*
 * Keeps track of whether the cloud service can be reached while a user is logged in. Each login
 * gets one context and two threads: one only pings, the other pings until the service answers and
 * then sits in the customer-change stream, setting the flags as it goes. Logout cancels the
 * context without waiting, and the threads are joined by a later login or by the destructor. The
 * lock covers the login bookkeeping and the customer data, while the flags are atomics that
 * readers take without it.
 */
#include "pkg/network/connectionstate/state.h"

#include <algorithm>

#include "pkg/concurrent/go.h"
#include "pkg/log/log.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/accountclient.h"
#include "pkg/network/qftp/push.h"

namespace qorsa::connectionstate {

namespace {

constexpr concurrent::Duration kPingPeriod = std::chrono::seconds(30);
// The stream task's pause after a failed ping as well as after a failed stream.
constexpr concurrent::Duration kRetry = std::chrono::seconds(1);

class ApiService final : public Service {
 public:
  ApiService(std::shared_ptr<qftp::PushClient> push, std::shared_ptr<qftp::AccountClient> account)
      : push_(std::move(push)), account_(std::move(account)) {}
  Error Ping() override { return push_->Ping(); }
  Error StreamCustomerChanges(const concurrent::Context& ctx, const CustomerChange& fn) override {
    return account_->StreamCustomerChanges(ctx, fn);
  }

 private:
  std::shared_ptr<qftp::PushClient> push_;
  std::shared_ptr<qftp::AccountClient> account_;
};

}  // namespace

std::shared_ptr<Service> FromClients(std::shared_ptr<qftp::PushClient> push, std::shared_ptr<qftp::AccountClient> account) {
  return std::make_shared<ApiService>(std::move(push), std::move(account));
}

// Compares in lower case because the transport writes "ALPN" in capitals. The cast to unsigned
// char matters: tolower is undefined for negative char values.
bool IsHttp2Failure(const Error& err) {
  if (!err) return false;
  std::string t = err.Message();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return t.find("cannot check peer: missing selected alpn property") != std::string::npos;
}

Tracker::Tracker(std::shared_ptr<Service> service, concurrent::Clock& clock)
    : service_(std::move(service)), clock_(clock) {}

// The threads are moved out and joined after the lock is released, since Changed takes the same
// lock and a join under it could wait forever. Once they are joined, no task can post to notices_
// while it is being destroyed.
Tracker::~Tracker() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    loggedIn_ = false;
    if (cancel_) cancel_();
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

// Hands out shared pointers, so a caller's copy stays valid after a logout has cleared info_.
CustomerInfo Tracker::CustomerInfo() {
  std::lock_guard lock(mu_);
  return info_;
}

void Tracker::Start(std::function<void()> fn) {
  // Called under mu_: finished tasks of earlier logins are joined here.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Only tasks that have set done are joined, so the join waits at most for a thread's last
    // steps. Joining a running one here would block while holding mu_, which that task may need.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
}

void Tracker::OnLoggedIn() {
  std::lock_guard lock(mu_);
  // The exchange makes a repeated login a no-op until OnLoggedOut resets the flag.
  if (loggedIn_.exchange(true)) return;
  // One context per login: logging out ends this login's tasks and its stream, so that a new
  // login never runs beside the previous one.
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  cancel_ = cancel;
  Start([this, c = ctx] { PingTask(c); });
  Start([this, c = ctx] { StreamTask(c); });
}

void Tracker::OnLoggedOut() {
  std::lock_guard lock(mu_);
  loggedIn_ = false;
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  // Cleared under the lock that Changed holds while it checks the context, so a late change is
  // either wiped here or dropped there.
  info_ = {};
}

void Tracker::PingTask(concurrent::Context ctx) {
  while (!ctx.Err()) {
    (void)service_->Ping();
    if (clock_.Sleep(ctx, kPingPeriod)) return;
  }
}

void Tracker::StreamTask(concurrent::Context ctx) {
  while (!ctx.Err()) {
    if (Error err = service_->Ping()) {
      if (IsHttp2Failure(err)) {
        http2fail_ = true;
        // Runs on the stream task itself and again for each refused ping, so a slow subscriber
        // delays the retry.
        for (const auto& s : subscribers_.Get()) s->Http2ConnectionStateChanged(true);
      }
      if (clock_.Sleep(ctx, kRetry)) return;
      continue;
    }
    Report(true);
    Error err = service_->StreamCustomerChanges(ctx, [this, &ctx](const Customer& c, const PaymentInfo& p) {
      Changed(ctx, c, p);
    });
    if (!err) return;
    // Ended by the logout: the connection itself did not fail.
    if (ctx.Err()) return;
    // Must be set before Report(false), which leaves this flag alone; only Report(true) resets it.
    http2fail_ = IsHttp2Failure(err);
    Report(false);
    if (!loggedIn_) return;
    std::string text = err.Message();
    // The same text in a row is logged once: three failures reading "same" give one line. An
    // expired login is not logged at all.
    if (!apierror::IsGrpcUnauthenticated(err) && text != lastStreamError_) {
      log::Printf("connection-state.stream => {}", text);
    }
    lastStreamError_ = text;
    if (clock_.Sleep(ctx, kRetry)) return;
  }
}

void Tracker::Report(bool connected) {
  connected_ = connected;
  if (connected) http2fail_ = false;
  (void)notices_.Go([subs = subscribers_.Get(), connected] {
    for (const auto& s : subs) s->ConnectionStateChanged(connected);
  });
}

void Tracker::Changed(const concurrent::Context& ctx, const Customer& c, const PaymentInfo& p) {
  // Copies both messages, since the references are only the callback's arguments while the notice
  // may run later. The type is qualified because the method of the same name hides it here.
  auto info = connectionstate::CustomerInfo{std::make_shared<Customer>(c), std::make_shared<PaymentInfo>(p)};
  {
    std::lock_guard lock(mu_);
    if (ctx.Err()) return;  // a change that arrived as the login ended
    info_ = info;
  }
  (void)notices_.Go([subs = customerSubscribers_.Get(), info] {
    for (const auto& s : subs) s->CustomerStateChanged(*info.Customer, *info.PaymentInfo);
  });
}

std::shared_ptr<Tracker> NewState(std::shared_ptr<Service> service, concurrent::Clock& clock) {
  return std::make_shared<Tracker>(std::move(service), clock);
}

}  // namespace qorsa::connectionstate
