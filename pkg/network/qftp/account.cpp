// The account side of the cloud client: devices, customer record, payment information, feature
// toggles, the customer-change stream and the allocation of diagnostics files. One file for all
// of them, since each file that includes the generated service headers costs seconds.
#include <thread>

#include "net/qorsa/openapi/language.pb.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/account.h"
#include "pkg/network/qftp/accountclient.h"
#include "pkg/network/qftp/devices.h"
#include "pkg/network/qftp/uploads.h"
#include "pkg/network/qftp/grpcclient.h"

namespace qorsa::qftp {

namespace dev = oa::device::v2;
namespace sub = oa::subscription::v2;

namespace {

std::string Took(std::chrono::steady_clock::time_point start) {
  return datetime::DurationString(std::chrono::steady_clock::now() - start);
}

std::string ErrText(const Error& e) { return e ? e.Message() : "<nil>"; }

// Fails when the path does not parse. Size and LastModifiedMS are not set here: ListDevices adds
// them, so devices from MatchDevice and GetDevice come without them.
Result<Device> Convert(const dev::Device& d) {
  auto p = remotepath::NewFromRemoteString(d.path());
  if (!p) return errors::Fail(p.error());
  Device out;
  out.ID = d.id();
  out.InstallationID = d.installation_id();
  out.DisplayName = d.display_name();
  out.Type = dev::DeviceType_Name(d.type());
  // The generated name is empty for a number the enum lacks, as when the service knows a newer
  // type; the number's digits then stand in for it.
  if (out.Type.empty()) out.Type = std::to_string(int(d.type()));
  out.Path = std::move(*p);
  return out;
}

}  // namespace

int DeviceTypeNumber(std::string_view text) {
  dev::DeviceType t;
  // The parse is case-sensitive: "CLI" gives its number, "cli" gives 0. UNKNOWN_DEVICE is 0 as
  // well, so a caller cannot tell that name from a text that failed.
  if (text == "APPLE_TV" || !dev::DeviceType_Parse(std::string(text), &t)) return 0;
  return int(t);
}

// Reads the code from a custom option on the enum value, so the proto definition is where codes
// are kept. A number outside the enum gives nullopt too.
std::optional<std::string> getLanguageCode(int language) {
  const auto* v = oa::Language_descriptor()->FindValueByNumber(language);
  if (!v || !v->options().HasExtension(oa::language_code)) return std::nullopt;
  return v->options().GetExtension(oa::language_code);
}

Result<int> LanguageCodeToLanguage(std::string_view code) {
  // No code is the language that carries none.
  if (code.empty()) return 0;
  if (code == "nb") code = "no";
  const auto* d = oa::Language_descriptor();
  // Walks by index, since enum numbers may have gaps, and passes over values without a code. The
  // comparison is exact, so "EN" and "en-US" do not find "en".
  for (int i = 0; i < d->value_count(); ++i) {
    auto c = getLanguageCode(d->value(i)->number());
    if (c && *c == code) return d->value(i)->number();
  }
  return errors::Fail(errors::New("Could not identify language"));
}

// Returns the id the service gave the new device. The work sits in a lambda called at once, so
// that each early return still reaches the log line with its duration and outcome; the other
// device methods are built the same way.
Result<std::string> DevicesClient::CreateDevice(const std::string& installationID, const std::string& displayName,
                                                const std::string& type) {
  auto start = std::chrono::steady_clock::now();
  Result<std::string> out = [&]() -> Result<std::string> {
    auto g = c_->Grpc();
    if (!g) return errors::Fail(g.error());
    auto call = (*g)->NewCall(k10s);
    dev::CreateRequest req;
    req.set_installation_id(installationID);
    req.set_display_name(displayName);
    req.set_type(dev::DeviceType(DeviceTypeNumber(type)));
    dev::CreateResponse res;
    grpc::Status s = (*g)->device->Create(&call->ctx, req, &res);
    if (!s.ok()) {
      // Create and delete turn the status into an ApiError with the call's xid; the other device
      // calls hand on the StatusError result unchanged.
      Error e = apierror::FromGrpc(call->xid, (*g)->StatusError(s), std::make_unique<dev::CreateResponse>());
      log::Printf("ERROR {}", e.Message());
      return errors::Fail(e);
    }
    // An OK status does not prove that the device field is set. Without this test an absent device
    // would read as the default message and its empty id would pass for a real one.
    if (!res.has_device())
      return errors::Fail(errors::Errorf("xid: [{}] device creation answered no device", call->xid));
    return res.device().id();
  }();
  log::Printf("CreateDevice took {} installation: {} err: {}", Took(start), installationID,
              out ? "<nil>" : out.error().Message());
  return out;
}

// Sends all the fields, so a caller who only renames a device must still pass its installation id
// and type. An unrecognised type goes out as 0: renaming with "cli" makes the device read back as
// UNKNOWN_DEVICE.
Error DevicesClient::ModifyDevice(const std::string& id, const std::string& installationID,
                                  const std::string& displayName, const std::string& type) {
  auto start = std::chrono::steady_clock::now();
  Error err = [&]() -> Error {
    auto g = c_->Grpc();
    if (!g) return g.error();
    auto call = (*g)->NewCall(k20s);
    dev::ModifyRequest req;
    req.set_id(id);
    req.set_installation_id(installationID);
    req.set_display_name(displayName);
    req.set_type(dev::DeviceType(DeviceTypeNumber(type)));
    dev::ModifyResponse res;
    grpc::Status s = (*g)->device->Modify(&call->ctx, req, &res);
    if (!s.ok()) return (*g)->StatusError(s);
    return {};
  }();
  log::Printf("ModifyDevice took {} device: {} installation: {} err: {}", Took(start), id, installationID,
              ErrText(err));
  return err;
}

// The device service gives the devices, then rootLister_ gives paths with modification times,
// which are joined to them by path. Only a failure of the first step fails the call; without the
// second the times stay 0.
Result<std::vector<Device>> DevicesClient::ListDevices() {
  auto start = std::chrono::steady_clock::now();
  Result<std::vector<Device>> out = [&]() -> Result<std::vector<Device>> {
    auto g = c_->Grpc();
    if (!g) return errors::Fail(g.error());
    auto call = (*g)->NewCall(k30min);
    dev::ListRequest req;
    dev::ListResponse res;
    grpc::Status s = (*g)->device->List(&call->ctx, req, &res);
    if (!s.ok()) return errors::Fail((*g)->StatusError(s));
    std::vector<Device> devices;
    for (const auto& d : res.devices()) {
      auto c = Convert(d);
      if (!c) {
        log::Printf("Invalid remotePath for device {}: {}", d.path(), c.error().Message());
        continue;
      }
      c->Size = d.device_size();
      devices.push_back(std::move(*c));
    }
    auto children = rootLister_();
    if (!children) {
      log::Printf("WARNING: could not get device extra info: {}", children.error().Message());
      return devices;
    }
    // Compares each device with each child, so the work grows with the product of both lists.
    // There is no break: of two entries for one path, with times 11 and 12, the later one stays.
    for (auto& d : devices) {
      for (const auto& [path, modified] : *children) {
        if (path.Module() == d.Path.Module() && path.Path() == d.Path.Path()) d.LastModifiedMS = modified;
      }
    }
    return devices;
  }();
  log::Printf("ListDevices took {} err: {}", Took(start), out ? "<nil>" : out.error().Message());
  return out;
}

// The service does the matching, and no match is an empty list, not an error. Unlike ListDevices,
// one device with an unreadable path fails the whole answer.
Result<std::vector<Device>> DevicesClient::MatchDevice(const std::string& installationID, const std::string& name) {
  auto start = std::chrono::steady_clock::now();
  Result<std::vector<Device>> out = [&]() -> Result<std::vector<Device>> {
    auto g = c_->Grpc();
    if (!g) return errors::Fail(g.error());
    auto call = (*g)->NewCall(k20s);
    dev::MatchRequest req;
    req.set_installation_id(installationID);
    req.set_name(name);
    dev::MatchResponse res;
    grpc::Status s = (*g)->device->Match(&call->ctx, req, &res);
    if (!s.ok()) return errors::Fail((*g)->StatusError(s));
    std::vector<Device> devices;
    for (const auto& d : res.devices()) {
      auto c = Convert(d);
      if (!c) return errors::Fail(c.error());
      devices.push_back(std::move(*c));
    }
    return devices;
  }();
  log::Printf("MatchDevice took {} installation: {} err: {}", Took(start), installationID,
              out ? "<nil>" : out.error().Message());
  return out;
}

Result<Device> DevicesClient::GetDevice(const std::string& id) {
  auto start = std::chrono::steady_clock::now();
  Result<Device> out = [&]() -> Result<Device> {
    auto g = c_->Grpc();
    if (!g) return errors::Fail(g.error());
    auto call = (*g)->NewCall(k30min);
    dev::GetRequest req;
    req.set_id(id);
    dev::GetResponse res;
    grpc::Status s = (*g)->device->Get(&call->ctx, req, &res);
    if (!s.ok()) return errors::Fail((*g)->StatusError(s));
    // An OK status with no device in it becomes a not-found error under the call's xid, so the
    // default message is never converted as if it were a device.
    if (!res.has_device()) return errors::Fail(NewGrpcError(call->xid, ErrGrpcNotFound()));
    return Convert(res.device());
  }();
  log::Printf("GetDevice took {} id: {} err: {}", Took(start), id, out ? "<nil>" : out.error().Message());
  return out;
}

Error DevicesClient::DeleteDevice(const std::string& id) {
  auto start = std::chrono::steady_clock::now();
  Error err = [&]() -> Error {
    auto g = c_->Grpc();
    if (!g) return g.error();
    auto call = (*g)->NewCall(k10s);
    dev::DeleteRequest req;
    req.set_id(id);
    req.set_supports_background_jobs(false);
    dev::DeleteResponse res;
    grpc::Status s = (*g)->device->Delete(&call->ctx, req, &res);
    if (!s.ok()) {
      Error e = apierror::FromGrpc(call->xid, (*g)->StatusError(s), std::make_unique<dev::DeleteResponse>());
      log::Printf("ERROR {}", e.Message());
      return e;
    }
    return {};
  }();
  log::Printf("DeleteDevice took {} id: {} err: {}", Took(start), id, ErrText(err));
  return err;
}

namespace {

Result<sub::GetPaymentInfoResponse> PaymentInfo(GrpcClient* g, int language) {
  auto call = g->NewCall(k10s);
  sub::GetPaymentInfoRequest req;
  req.set_language(oa::Language(language));
  sub::GetPaymentInfoResponse res;
  grpc::Status s = g->subscriptioncli->GetPaymentInfo(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail(g->StatusError(s));
  return res;
}

Result<oa::customer::v2::Customer> Customer(GrpcClient* g) {
  auto call = g->NewCall(k10s);
  oa::customer::v2::GetCustomerRequest req;
  oa::customer::v2::GetCustomerResponse res;
  grpc::Status s = g->customercli->GetCustomer(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail(errors::Wrap(g->StatusError(s), "grpc.GetCustomer"));
  return res.customer();
}

}  // namespace

Result<oa::customer::v2::Customer> AccountClient::GetCustomer() {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  return Customer(*g);
}

Result<sub::GetPaymentInfoResponse> AccountClient::GetPaymentInfo(const std::string& languageCode) {
  // An unrecognised code falls back to 1, English, instead of failing. The empty code is
  // recognised as 0 and does not take this fallback.
  int language = LanguageCodeToLanguage(languageCode).value_or(1);
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  // Remembered before the request and whatever its outcome, because StreamCustomerChanges fetches
  // payment information in this language after an event.
  c_->SetLanguage(language);
  return PaymentInfo(*g, language);
}

Result<bool> AskFeatureToggle(GrpcClient& g, const std::string& id) {
  auto call = g.NewCall(k10s);
  oa::feature::v2::GetFeatureTogglesRequest req;
  req.add_feature_toggle_id(id);
  oa::feature::v2::GetFeatureTogglesResponse res;
  grpc::Status s = g.featurecli->GetFeatureToggles(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail(g.StatusError(s));
  // The answer lists the toggles that are on. An id missing from it counts as off, whether the
  // service knows it or not.
  for (const auto& a : res.active_feature_toggle_id()) {
    if (a == id) return true;
  }
  return false;
}

Result<bool> AccountClient::CheckFeatureToggle(const std::string& id) {
  auto g = c_->Grpc();
  if (!g) return errors::Fail(g.error());
  return AskFeatureToggle(**g, id);
}

// Blocks until the stream ends and calls fn on this thread. An event is used only as a signal: the
// customer and payment data come from separate calls on the ordinary client, while the
// subscription runs on the streams' client.
Error AccountClient::StreamCustomerChanges(const concurrent::Context& ctx, const CustomerChange& fn) {
  auto g = c_->Grpc();
  if (!g) return g.error();
  auto streams = c_->GrpcStreams();
  if (!streams) return streams.error();
  // The stream's connection is its own: after an outage it may still be waiting out a back-off
  // when the other calls' connection is back, and a stream begun then would fail at once.
  (*streams)->AwaitConnected(ctx, k10s);
  // The outcome of the wait is not examined: if it ends without a connection the subscription is
  // tried anyway, and only a finished context stops here.
  if (Error e = ctx.Err()) return e;
  auto call = (*streams)->NewCall(std::chrono::milliseconds(0));
  // The caller's context ends the stream: a watcher cancels the call when it is done.
  GrpcClient::CancelOnDone cancelOnDone(ctx, call->ctx);

  auto stream = (*streams)->openapitevent->Subscribe(&call->ctx);
  oa::event::v1::SubscribeRequest req;
  // Asking for the mutable field marks it as present although nothing is filled in; without this
  // the request would name no subscription.
  req.mutable_customer_subscription();
  if (!stream->Write(req)) {
    // A failed write does not say why; Finish gives the status. The context is tested first
    // because cancelling it also breaks the write. An OK status is replaced by UNKNOWN, so that
    // the failed write is not reported as success.
    grpc::Status s = stream->Finish();
    if (Error e = ctx.Err()) return e;
    return (*streams)->StatusError(s.ok() ? grpc::Status(grpc::StatusCode::UNKNOWN, "subscription write failed") : s);
  }
  oa::event::v1::ServerEvent ev;
  while (stream->Read(&ev)) {
    if (ev.event_case() != oa::event::v1::ServerEvent::kRef) continue;
    // A failed fetch skips this event and keeps the stream open, so fn gets both records or is not
    // called. The next event is read only after fn returns, so a slow fn holds up the stream.
    auto c = Customer(*g);
    if (!c) {
      log::Printf("Error getting customer info after event {}", c.error().Message());
      continue;
    }
    auto p = PaymentInfo(*g, c_->Language());
    if (!p) {
      log::Printf("Error getting payment info after event {}", p.error().Message());
      continue;
    }
    fn(*c, *p);
  }
  // Read returns false for an orderly end, a failure and a cancel alike; Finish tells which. The
  // context's error takes precedence, so a caller who cancelled sees that and not a transport
  // status.
  grpc::Status s = stream->Finish();
  if (Error e = ctx.Err()) return e;
  if (s.ok()) return {};
  return (*streams)->StatusError(s);
}

Result<std::string> UploadsClient::AllocateDebug(const concurrent::Context& ctx, const remotepath::RPath& path,
                                                 const std::string& md5, int64_t size) {
  if (Error e = ctx.Err()) return errors::Fail(e);
  AllocateFileRequest a;
  a.RemotePath = path;
  a.Checksum = md5;
  a.Size = size;
  a.CreatedAt = a.ModifiedAt = datetime::ToMilliseconds(datetime::Time::Now());
  a.ConflictHandler = "CREATE_NEW_FILE";
  auto res = Allocate(a);
  if (!res) return errors::Fail(res.error());
  // Allocate is given no context, so a cancel during the call is noticed only here. The address is
  // then withheld, but the allocation already made is not undone.
  if (Error e = ctx.Err()) return errors::Fail(e);
  return res->UploadURL;
}

}  // namespace qorsa::qftp
