// The connection state: whether the cloud service's gRPC endpoint answers, whether HTTP/2 to
// it is refused on the way, and the customer record the service last pushed. While a user is
// logged in it runs a keep-alive ping and holds the customer-change stream open.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/qorsa/openapi/customer/customer.v2.pb.h"
#include "net/qorsa/openapi/subscription/payment.v2.pb.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/concurrent/go.h"
#include "pkg/errors/errors.h"
#include "pkg/network/connectionstate/port.h"

namespace qorsa::qftp {
class AccountClient;
class PushClient;
}

namespace qorsa::connectionstate {

using Customer = net::qorsa::openapi::customer::v2::Customer;
using PaymentInfo = net::qorsa::openapi::subscription::v2::GetPaymentInfoResponse;
using CustomerChange = std::function<void(const Customer&, const PaymentInfo&)>;

// What the state needs of the cloud client.
class Service {
 public:
  virtual ~Service() = default;
  virtual Error Ping() = 0;
  // Blocks while the stream is open; no error when the service ends it, ctx's error when ctx
  // ends it, else the stream's error.
  virtual Error StreamCustomerChanges(const concurrent::Context& ctx, const CustomerChange& fn) = 0;
};

// The push client's ping and the account client's change stream as the state's service.
std::shared_ptr<Service> FromClients(std::shared_ptr<qftp::PushClient> push, std::shared_ptr<qftp::AccountClient> account);

class CustomerStateSubscriber {
 public:
  virtual ~CustomerStateSubscriber() = default;
  virtual void CustomerStateChanged(const Customer& c, const PaymentInfo& p) = 0;
};

// Subscribers are only ever added; readers get a copy of the list.
template <class T>
class SubscriberList {
 public:
  void Add(std::shared_ptr<T> s) {
    std::unique_lock lock(mu_);
    subs_.push_back(std::move(s));
  }
  std::vector<std::shared_ptr<T>> Get() const {
    std::shared_lock lock(mu_);
    return subs_;
  }
  size_t Len() const {
    std::shared_lock lock(mu_);
    return subs_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<T>> subs_;
};

// Neither is set before the first push.
struct CustomerInfo {
  std::shared_ptr<const net::qorsa::openapi::customer::v2::Customer> Customer;
  std::shared_ptr<const net::qorsa::openapi::subscription::v2::GetPaymentInfoResponse> PaymentInfo;
};

// True for the transport's failure when TLS did not select HTTP/2.
bool IsHttp2Failure(const Error& err);

class Tracker final : public State {
 public:
  Tracker(std::shared_ptr<Service> service, concurrent::Clock& clock);
  ~Tracker() override;

  void OnStateChanges(std::shared_ptr<Subscriber> s) { subscribers_.Add(std::move(s)); }
  void StreamCustomerChanges(std::shared_ptr<CustomerStateSubscriber> s) { customerSubscribers_.Add(std::move(s)); }
  bool Connected() override { return connected_.load(); }
  bool Http2StateFailed() { return http2fail_.load(); }
  connectionstate::CustomerInfo CustomerInfo();
  // Starts the ping and stream tasks unless they already run for this login.
  void OnLoggedIn() override;
  // Ends both tasks of the login and forgets the customer data; the flags stay.
  void OnLoggedOut();

  bool Http2Fail() override { return Http2StateFailed(); }
  void Add(std::shared_ptr<Subscriber> s) override { OnStateChanges(std::move(s)); }

 private:
  void Start(std::function<void()> fn);
  void PingTask(concurrent::Context ctx);
  void StreamTask(concurrent::Context ctx);
  void Report(bool connected);
  void Changed(const concurrent::Context& ctx, const Customer& c, const PaymentInfo& p);

  std::shared_ptr<Service> service_;
  concurrent::Clock& clock_;
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> http2fail_{false};
  std::mutex mu_;  // guards info_, cancel_ and tasks_
  connectionstate::CustomerInfo info_;
  concurrent::CancelFunc cancel_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
  std::string lastStreamError_;  // the stream task's previous failure text
  SubscriberList<Subscriber> subscribers_;
  SubscriberList<CustomerStateSubscriber> customerSubscribers_;
  concurrent::TaskGroup notices_;  // tells subscribers off the reporting task; joined first
};

std::shared_ptr<Tracker> NewState(std::shared_ptr<Service> service, concurrent::Clock& clock);

}  // namespace qorsa::connectionstate
