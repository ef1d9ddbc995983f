// The fake's account services: devices, customer record, payment information, feature toggles
// and the event service with its customer-change subscription.
#include "tools/fakecloud/grpc_account.h"

#include <thread>

#include "net/qorsa/openapi/customer/customer.v2.grpc.pb.h"
#include "net/qorsa/openapi/device/v2/device.v2.grpc.pb.h"
#include "net/qorsa/openapi/event/v1/event.v1.grpc.pb.h"
#include "net/qorsa/openapi/feature/v2/feature.v2.grpc.pb.h"
#include "net/qorsa/openapi/subscription/payment.v2.grpc.pb.h"
#include "pkg/strings/randomstring/randomstring.h"
#include "tools/fakecloud/files.h"
#include "tools/fakecloud/grpcgate.h"

namespace qorsa::fakecloud {

namespace oa = net::qorsa::openapi;
namespace dev = oa::device::v2;

// Appends a copy of the item to every queue registered under the name at this moment. With no
// subscriber the item is dropped, not kept for a later one, so a test should see the stream open
// before it puts anything. Waiters for different queues and WaitOpen share one condition variable,
// so all are woken: a single wakeup could land on a thread whose condition has not changed.
void CustomerStreams::Put(const std::string& username, Item item) {
  std::lock_guard lock(mu_);
  for (auto& q : queues_) {
    if (q->username == username) q->items.push_back(item);
  }
  cv_.notify_all();
}

void CustomerStreams::Change(const std::string& username) { Put(username, {Item::Ref}); }
void CustomerStreams::Ping(const std::string& username) { Put(username, {Item::Ping}); }
// The end is queued like other items, so a subscriber still gets the changes put before it and
// then closes with this code and message.
void CustomerStreams::End(const std::string& username, int code, std::string message) {
  Put(username, {Item::End, code, std::move(message)});
}

size_t CustomerStreams::Open(const std::string& username) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& q : queues_) n += q->username == username;
  return n;
}

// Waits for exactly n open streams, not for at least n: with two open, waiting for one succeeds
// once one of them unregisters, and n = 0 waits until the user has none. False means the timeout
// passed with some other count. The count is repeated here because Open locks mu_ itself and the
// predicate runs with it held.
bool CustomerStreams::WaitOpen(const std::string& username, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t k = 0;
    for (const auto& q : queues_) k += q->username == username;
    return k == n;
  });
}

std::shared_ptr<CustomerStreams::Queue> CustomerStreams::Register(const std::string& username) {
  auto q = std::make_shared<Queue>();
  // The name is set before the queue enters the list, since other threads compare it as soon as
  // they can see the queue.
  q->username = username;
  std::lock_guard lock(mu_);
  queues_.push_back(q);
  cv_.notify_all();
  return q;
}

void CustomerStreams::Unregister(const std::shared_ptr<Queue>& q) {
  std::lock_guard lock(mu_);
  // Removes by pointer identity, so two streams of the same user do not take each other's queue
  // away. The subscriber's own shared pointer keeps the queue alive past this call.
  std::erase(queues_, q);
  cv_.notify_all();
}

// Takes the oldest item, waiting up to the timeout with mu_ released so that Put can get in. An
// empty result means just that nothing came in time; the end of a stream is an item of its own
// kind.
std::optional<CustomerStreams::Item> CustomerStreams::Next(const std::shared_ptr<Queue>& q,
                                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !q->items.empty(); })) return std::nullopt;
  Item it = q->items.front();
  q->items.pop_front();
  return it;
}

namespace {

// Opens a handler. A scripted fault answers before the caller is looked up, so it also reaches
// calls without a valid token. The macro declares fault and who in the handler's scope and expects
// ctx and g_ there, so it can stand just once in a function and not under an if.
#define FAKE_GATE(method)                                  \
  if (auto fault = g_.Fault(method)) return *fault;        \
  auto who = g_.Caller(ctx);                               \
  if (!who) return Unauthenticated();

class DeviceService final : public dev::DeviceService::Service {
 public:
  explicit DeviceService(FakeCloud* c) : g_{c, "net.qorsa.openapi.device.v2.DeviceService"} {}

  grpc::Status Create(grpc::ServerContext* ctx, const dev::CreateRequest* req, dev::CreateResponse* res) override {
    FAKE_GATE("Create");
    std::string xid = Meta(ctx, "x-id");
    if (req->display_name().empty() || req->installation_id().empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          EncodedErrorBody(dev::CreateResponse(), "device needs a name and an installation id", xid));
    }
    // Names are unique within one account and compared exactly, so "Laptop" and "laptop" can both
    // exist. An installation id already in use is not refused.
    for (const auto& d : who->Devices) {
      if (d.display_name() == req->display_name()) {
        return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                            EncodedErrorBody(dev::CreateResponse(), "a device of that name exists", xid));
      }
    }
    dev::Device d;
    d.set_id(randomstring::OfLength(16));
    d.set_installation_id(req->installation_id());
    d.set_display_name(req->display_name());
    d.set_type(req->type());
    // The path is built from the id, so the id has to be set first, and a later rename in Modify
    // leaves the path as it is.
    d.set_path("/Backup/" + d.id());
    g_.cloud->state().Update(who->Username, [&](Account& a) { a.Devices.push_back(d); });
    *res->mutable_device() = d;
    // Published after the device is stored, so a listener that reacts by listing finds it. The
    // event names the device by display name and not by its path: user anna and device Laptop give
    // "/anna/Laptop".
    g_.cloud->Publish(who->Username, PushEvent{.Type = "CREATE_DEVICE", .Actor = who->Username,
                                               .From = "/" + who->Username + "/" + d.display_name(), .Xid = xid});
    return grpc::Status::OK;
  }

  grpc::Status Get(grpc::ServerContext* ctx, const dev::GetRequest* req, dev::GetResponse* res) override {
    FAKE_GATE("Get");
    for (const auto& d : who->Devices) {
      if (d.id() == req->id()) {
        *res->mutable_device() = d;
        return grpc::Status::OK;
      }
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such device");
  }

  // A device matches by its installation identifier or by its name.
  grpc::Status Match(grpc::ServerContext* ctx, const dev::MatchRequest* req, dev::MatchResponse* res) override {
    FAKE_GATE("Match");
    for (const auto& d : who->Devices) {
      // An empty criterion is skipped, or it would match devices whose field is empty too. A
      // device that fits both ways is added once, and a request with neither criterion gets an
      // empty list with status OK.
      if ((!req->installation_id().empty() && d.installation_id() == req->installation_id()) ||
          (!req->name().empty() && d.display_name() == req->name())) {
        *res->add_devices() = d;
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status List(grpc::ServerContext* ctx, const dev::ListRequest*, dev::ListResponse* res) override {
    FAKE_GATE("List");
    for (const auto& d : who->Devices) *res->add_devices() = d;
    return grpc::Status::OK;
  }

  grpc::Status Modify(grpc::ServerContext* ctx, const dev::ModifyRequest* req, dev::ModifyResponse*) override {
    FAKE_GATE("Modify");
    bool found = false;
    // Depends on Update running the callback before it returns, because found is read right after
    // it.
    g_.cloud->state().Update(who->Username, [&](Account& a) {
      for (auto& d : a.Devices) {
        if (d.id() != req->id()) continue;
        found = true;
        // All three fields are overwritten, so one left empty in the request clears the stored
        // value. The id and the path stay.
        d.set_installation_id(req->installation_id());
        d.set_display_name(req->display_name());
        d.set_type(req->type());
      }
    });
    if (!found) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such device");
    return grpc::Status::OK;
  }

  grpc::Status Delete(grpc::ServerContext* ctx, const dev::DeleteRequest* req, dev::DeleteResponse*) override {
    FAKE_GATE("Delete");
    size_t removed = 0;
    std::string name;
    g_.cloud->state().Update(who->Username, [&](Account& a) {
      // The name is saved before the entry is erased, as the push event below needs it. Both
      // happen in one Update, so they see the same device list.
      for (const auto& d : a.Devices) {
        if (d.id() == req->id()) name = d.display_name();
      }
      removed = std::erase_if(a.Devices, [&](const dev::Device& d) { return d.id() == req->id(); });
    });
    if (removed == 0) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          EncodedErrorBody(dev::DeleteResponse(), "no such device", Meta(ctx, "x-id")));
    }
    g_.cloud->Publish(who->Username, PushEvent{.Type = "DELETE_DEVICE", .Actor = who->Username,
                                               .From = "/" + who->Username + "/" + name, .Xid = Meta(ctx, "x-id")});
    return grpc::Status::OK;
  }

 private:
  Gate g_;
};

class CustomerService final : public oa::customer::v2::CustomerService::Service {
 public:
  explicit CustomerService(FakeCloud* c) : g_{c, "net.qorsa.openapi.customer.v2.CustomerService"} {}
  grpc::Status GetCustomer(grpc::ServerContext* ctx, const oa::customer::v2::GetCustomerRequest*,
                           oa::customer::v2::GetCustomerResponse* res) override {
    FAKE_GATE("GetCustomer");
    *res->mutable_customer() = who->Customer;
    // Usage and quota come from the file state and replace the values just copied from the account
    // record, so they have to be set after that copy.
    res->mutable_customer()->set_usage_bytes(g_.cloud->files().Usage(who->Username));
    res->mutable_customer()->set_quota_bytes(g_.cloud->files().Quota(who->Username));
    return grpc::Status::OK;
  }

 private:
  Gate g_;
};

class SubscriptionService final : public oa::subscription::v2::SubscriptionService::Service {
 public:
  explicit SubscriptionService(FakeCloud* c) : g_{c, "net.qorsa.openapi.subscription.v2.SubscriptionService"} {}
  grpc::Status GetPaymentInfo(grpc::ServerContext* ctx, const oa::subscription::v2::GetPaymentInfoRequest* req,
                              oa::subscription::v2::GetPaymentInfoResponse* res) override {
    FAKE_GATE("GetPaymentInfo");
    // Keeps the languages asked for in call order, repeats included. A call stopped by the gate
    // leaves no trace here.
    g_.cloud->state().Update(who->Username, [&](Account& a) { a.PaymentLanguages.push_back(int(req->language())); });
    *res = who->PaymentInfo;
    return grpc::Status::OK;
  }

 private:
  Gate g_;
};

class FeatureService final : public oa::feature::v2::FeatureService::Service {
 public:
  explicit FeatureService(FakeCloud* c) : g_{c, "net.qorsa.openapi.feature.v2.FeatureService"} {}
  grpc::Status GetFeatureToggles(grpc::ServerContext* ctx, const oa::feature::v2::GetFeatureTogglesRequest*,
                                 oa::feature::v2::GetFeatureTogglesResponse* res) override {
    FAKE_GATE("GetFeatureToggles");
    for (const auto& t : who->FeatureToggles) res->add_active_feature_toggle_id(t);
    return grpc::Status::OK;
  }

 private:
  Gate g_;
};

class EventService final : public oa::event::v1::EventService::Service {
 public:
  explicit EventService(FakeCloud* c) : g_{c, "net.qorsa.openapi.event.v1.EventService"} {}

  // Looks up no caller, so it answers without a token; a scripted fault is the one way it fails.
  grpc::Status Ping(grpc::ServerContext*, const oa::PingRequest*, oa::PingResponse*) override {
    if (auto fault = g_.Fault("Ping")) return *fault;
    return grpc::Status::OK;
  }

  // Waits for the first request, then relays what the test pushes until the client leaves or
  // the test ends the stream. Watches the call's cancellation so that a leaving client frees it.
  grpc::Status Subscribe(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<oa::event::v1::ServerEvent, oa::event::v1::SubscribeRequest>* stream)
      override {
    FAKE_GATE("Subscribe");
    oa::event::v1::SubscribeRequest req;
    // A client that closes its side without sending a request gets a plain OK and no events.
    if (!stream->Read(&req)) return grpc::Status::OK;
    if (!req.has_customer_subscription()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no subscription");
    auto& hub = g_.cloud->customerStreams();
    // Registered after the request has been checked, so the counts in Open and WaitOpen cover just
    // the streams that can receive. Items put earlier do not reach this one.
    auto q = hub.Register(who->Username);
    // Unregisters on each way out: an End item, a failed write or a cancelled call. Otherwise the
    // dead queue would go on collecting items and WaitOpen would count it.
    struct Leave {
      CustomerStreams& h;
      std::shared_ptr<CustomerStreams::Queue> q;
      ~Leave() { h.Unregister(q); }
    } leave{hub, q};
    while (!ctx->IsCancelled()) {
      // The 20 ms bound how late a cancellation is noticed, not how late an item is sent, since
      // Put wakes the wait at once.
      auto item = hub.Next(q, std::chrono::milliseconds(20));
      if (!item) continue;
      oa::event::v1::ServerEvent ev;
      switch (item->kind) {
        case CustomerStreams::Item::Ref:
          ev.mutable_ref()->mutable_file_or_folder()->set_path("/customer/" + who->Username);
          break;
        case CustomerStreams::Item::Ping:
          // Touching the mutable field is enough to mark it as present; the ping carries no data.
          ev.mutable_ping();
          break;
        case CustomerStreams::Item::End:
          // Items queued behind the end are dropped with the queue.
          return grpc::Status(grpc::StatusCode(item->code), item->message);
      }
      if (!stream->Write(ev)) break;
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "client left");
  }

 private:
  Gate g_;
};

#undef FAKE_GATE

}  // namespace

// The service classes are local to this source, so these factories are how other code gets them.
// Each service keeps the plain FakeCloud pointer, which must outlive it.
std::unique_ptr<grpc::Service> NewDeviceService(FakeCloud* c) { return std::make_unique<DeviceService>(c); }
std::unique_ptr<grpc::Service> NewCustomerService(FakeCloud* c) { return std::make_unique<CustomerService>(c); }
std::unique_ptr<grpc::Service> NewSubscriptionService(FakeCloud* c) { return std::make_unique<SubscriptionService>(c); }
std::unique_ptr<grpc::Service> NewFeatureService(FakeCloud* c) { return std::make_unique<FeatureService>(c); }
std::unique_ptr<grpc::Service> NewEventService(FakeCloud* c) { return std::make_unique<EventService>(c); }

}  // namespace qorsa::fakecloud
