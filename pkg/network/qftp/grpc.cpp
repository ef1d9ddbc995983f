// The one gRPC connection to the service and the calls of this package that need no other
// group.
#include "pkg/network/qftp/grpcclient.h"

namespace qorsa::qftp {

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

QorsaApi::QorsaApi(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock)
    : auth_(std::move(auth)), endpoints_(std::move(e)), clock_(&clock), photoClock_(&clock) {
  transport_ = NewTransport(auth_, httputil::NewHttpClient(), endpoints_);
}

QorsaApi::~QorsaApi() = default;

std::shared_ptr<QorsaApi> QorsaApi::New(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock) {
  return std::shared_ptr<QorsaApi>(new QorsaApi(std::move(auth), std::move(e), clock));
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
