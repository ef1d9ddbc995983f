// The one gRPC connection to the service and the calls of this package that need no other
// group. The only file of the package that includes the generated service headers.
#include <grpcpp/grpcpp.h>

#include <atomic>

#include "net/qorsa/openapi/auth/v2/auth.v2.grpc.pb.h"
#include "net/qorsa/openapi/chore/v1/chore.v1.grpc.pb.h"
#include "net/qorsa/openapi/content/v2/content.v2.grpc.pb.h"
#include "net/qorsa/openapi/customer/customer.v2.grpc.pb.h"
#include "net/qorsa/openapi/device/v2/device.v2.grpc.pb.h"
#include "net/qorsa/openapi/event/v1/event.v1.grpc.pb.h"
#include "net/qorsa/openapi/feature/v2/feature.v2.grpc.pb.h"
#include "net/qorsa/openapi/file/file.v2.grpc.pb.h"
#include "net/qorsa/openapi/job/v1/job.v1.grpc.pb.h"
#include "net/qorsa/openapi/photo/v2/album.v2.grpc.pb.h"
#include "net/qorsa/openapi/photo/v2/collection.v2.grpc.pb.h"
#include "net/qorsa/openapi/photo/v2/photo.v2.grpc.pb.h"
#include "net/qorsa/openapi/sharing/v2/sharing.v2.grpc.pb.h"
#include "net/qorsa/openapi/subscription/payment.v2.grpc.pb.h"
#include "net/qorsa/openapi/thumb/v1/thumb.grpc.pb.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/grpcerror.h"
#include "pkg/network/qftp/qorsaapi.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::qftp {

namespace oa = net::qorsa::openapi;

class GrpcClient {
 public:
  std::unique_ptr<httputil::TunnelForwarder> forwarder;
  std::shared_ptr<grpc::Channel> conn;
  std::unique_ptr<oa::file::v2::FileService::Stub> cli;
  std::unique_ptr<oa::device::v2::DeviceService::Stub> device;
  std::unique_ptr<oa::sharing::v2::SharingService::Stub> sharingcli;
  std::unique_ptr<oa::sharing::v2::PublicSharingService::Stub> publicsharecli;
  std::unique_ptr<oa::auth::v2::AuthService::Stub> authcli;
  std::unique_ptr<oa::customer::v2::CustomerService::Stub> customercli;
  std::unique_ptr<oa::feature::v2::FeatureService::Stub> featurecli;
  std::unique_ptr<oa::content::v2::ContentLocatorService::Stub> contentcli;
  std::unique_ptr<oa::subscription::v2::SubscriptionService::Stub> subscriptioncli;
  std::unique_ptr<oa::event::v1::EventService::Stub> openapitevent;
  std::unique_ptr<oa::job::v1::BackgroundJobService::Stub> backgroundJobCli;
  std::unique_ptr<oa::chore::v1::ChoreService::Stub> chorecli;
  std::unique_ptr<oa::photo::v2::PhotoService::Stub> photocli;
  std::unique_ptr<oa::thumb::v1::ThumbService::Stub> thumbscli;
  std::unique_ptr<oa::photo::v2::AlbumService::Stub> albumscli;
  std::unique_ptr<oa::photo::v2::CollectionService::Stub> collectionscli;
  std::shared_ptr<Auth> auth;
  std::atomic<int> languageCode{1};

  // A call's context: a fresh x-id, the bearer token and the API version, and the deadline
  // now + timeout. The framework owns the user-agent key; it comes from the channel.
  struct Call {
    grpc::ClientContext ctx;
    std::string xid;
  };
  std::unique_ptr<Call> NewCall(std::chrono::milliseconds timeout, const std::string* token = nullptr) {
    auto c = std::make_unique<Call>();
    c->xid = httputil::GenerateXID();
    c->ctx.AddMetadata("authorization", "Bearer " + (token ? *token : auth->Token()));
    c->ctx.AddMetadata("x-id", c->xid);
    c->ctx.AddMetadata("x-client-api-version", std::string(kClientApiVersion));
    if (timeout.count() > 0) c->ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    return c;
  }

  // A failed status as an error; a tunnel failure replaces the framework's generic text.
  Error StatusError(const grpc::Status& s) {
    if (s.error_code() == grpc::StatusCode::UNAVAILABLE && forwarder) {
      if (Error e = forwarder->LastError()) {
        return Error(std::make_shared<rpcerror::StatusError>(grpc::StatusCode::UNAVAILABLE, e.Message()));
      }
    }
    return Error(std::make_shared<rpcerror::StatusError>(s.error_code(), s.error_message()));
  }
};

namespace {

Result<std::unique_ptr<GrpcClient>> NewGrpcClient(std::shared_ptr<Auth> auth, const std::string& target) {
  auto g = std::make_unique<GrpcClient>();
  g->auth = std::move(auth);
  // gRPC has no dialler hook: it dials a loopback forwarder, which reads the manual proxy at
  // each connection and tunnels through it, or goes straight to the service.
  auto f = httputil::NewTunnelForwarder([] { return httputil::ManualProxy(); }, target);
  if (!f) return errors::Fail(errors::Wrap(f.error(), "grpc.Dial"));
  g->forwarder = std::move(*f);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = httputil::TrustedRootsPem();
  grpc::ChannelArguments args;
  std::string host = target.substr(0, target.rfind(':'));
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  args.SetSslTargetNameOverride(host);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target);
  // The framework drops a user-agent set per call and sends this one, followed by its own name.
  args.SetUserAgentPrefix(UserAgent());
  g->conn = grpc::CreateCustomChannel(g->forwarder->Address(), grpc::SslCredentials(ssl), args);
  if (!g->conn) return errors::Fail(errors::New("grpc.Dial: cannot make the channel"));
  g->cli = oa::file::v2::FileService::NewStub(g->conn);
  g->device = oa::device::v2::DeviceService::NewStub(g->conn);
  g->sharingcli = oa::sharing::v2::SharingService::NewStub(g->conn);
  g->publicsharecli = oa::sharing::v2::PublicSharingService::NewStub(g->conn);
  g->authcli = oa::auth::v2::AuthService::NewStub(g->conn);
  g->customercli = oa::customer::v2::CustomerService::NewStub(g->conn);
  g->featurecli = oa::feature::v2::FeatureService::NewStub(g->conn);
  g->contentcli = oa::content::v2::ContentLocatorService::NewStub(g->conn);
  g->subscriptioncli = oa::subscription::v2::SubscriptionService::NewStub(g->conn);
  g->openapitevent = oa::event::v1::EventService::NewStub(g->conn);
  g->backgroundJobCli = oa::job::v1::BackgroundJobService::NewStub(g->conn);
  g->chorecli = oa::chore::v1::ChoreService::NewStub(g->conn);
  g->photocli = oa::photo::v2::PhotoService::NewStub(g->conn);
  g->thumbscli = oa::thumb::v1::ThumbService::NewStub(g->conn);
  g->albumscli = oa::photo::v2::AlbumService::NewStub(g->conn);
  g->collectionscli = oa::photo::v2::CollectionService::NewStub(g->conn);
  return g;
}

constexpr std::chrono::milliseconds k10s{10000};

}  // namespace

const Error& ErrGrpcNotFound() {
  static const Error e = errors::NewSentinel("grpc: Not found");
  return e;
}
const Error& ErrGrpcAccessDenied() {
  static const Error e = errors::NewSentinel("grpc: Access denied");
  return e;
}
const Error& ErrGrpcNotSupported() {
  static const Error e = errors::NewSentinel("grpc: Not supported");
  return e;
}
const Error& ErrGrpcUnknown() {
  static const Error e = errors::NewSentinel("grpc: Unknown error");
  return e;
}

QorsaApi::QorsaApi(std::shared_ptr<Auth> auth, endpoints::Endpoints e)
    : auth_(std::move(auth)), endpoints_(std::move(e)) {
  transport_ = NewTransport(auth_, httputil::NewHttpClient(), endpoints_);
}

QorsaApi::~QorsaApi() = default;

std::shared_ptr<QorsaApi> QorsaApi::New(std::shared_ptr<Auth> auth, endpoints::Endpoints e) {
  return std::shared_ptr<QorsaApi>(new QorsaApi(std::move(auth), std::move(e)));
}

void QorsaApi::SetTrace(bool on) {
  trace_ = on;
  transport_->Trace(on);
}

Result<GrpcClient*> QorsaApi::getGrpcClient() {
  std::lock_guard lock(grpcMu_);
  if (grpc_) return grpc_.get();
  auto g = NewGrpcClient(auth_, endpoints_.Grpc);
  if (!g) return errors::Fail(g.error());
  grpc_ = std::move(*g);
  return grpc_.get();
}

Error QorsaApi::Ping() {
  auto g = getGrpcClient();
  if (!g) return g.error();
  auto call = (*g)->NewCall(k10s);
  oa::PingRequest req;
  oa::PingResponse res;
  grpc::Status s = (*g)->openapitevent->Ping(&call->ctx, req, &res);
  if (!s.ok()) return (*g)->StatusError(s);
  return {};
}

Result<oa::customer::v2::Customer> QorsaApi::GetCustomer() {
  auto g = getGrpcClient();
  if (!g) return errors::Fail(g.error());
  auto call = (*g)->NewCall(k10s);
  oa::customer::v2::GetCustomerRequest req;
  oa::customer::v2::GetCustomerResponse res;
  grpc::Status s = (*g)->customercli->GetCustomer(&call->ctx, req, &res);
  if (!s.ok()) return errors::Fail(errors::Wrap((*g)->StatusError(s), "grpc.GetCustomer"));
  return res.customer();
}

Error QorsaApi::PushVersionUpdate(const std::string& deviceName, const std::string& deviceID,
                                  const std::string& version) {
  if (deviceName.empty()) return {};
  auto g = getGrpcClient();
  if (!g) return g.error();
  auto call = (*g)->NewCall(k10s);
  oa::auth::v2::RegisterSessionRequest req;
  req.set_device_name(deviceName);
  req.set_device_id(deviceID);
  req.set_app_version(version);
  req.set_user_agent(UserAgent());
  req.set_app_type("linux");
  oa::auth::v2::RegisterSessionResponse res;
  grpc::Status s = (*g)->authcli->RegisterSession(&call->ctx, req, &res);
  if (!s.ok()) return (*g)->StatusError(s);
  return {};
}

}  // namespace qorsa::qftp
