// The connection shared by the area clients, and the calls that test it: the proxy test, the
// event service's ping and the session's registration.
#include "pkg/network/qftp/devices.h"
#include "pkg/network/qftp/files.h"
#include "pkg/network/qftp/grpcclient.h"
#include "pkg/network/qftp/push.h"
#include "pkg/log/log.h"
#include "pkg/proto/settings/settings.pb.h"

namespace qorsa::qftp {

Result<std::unique_ptr<GrpcClient>> NewGrpcClient(std::shared_ptr<Auth> auth, const std::string& target,
                                                  httputil::ProxySource proxy, const std::string& userAgent,
                                                  bool ownConnection) {
  auto g = std::make_unique<GrpcClient>();
  g->auth = std::move(auth);
  // gRPC has no dialler hook: through a proxy it dials a loopback forwarder, which asks for the
  // proxy at each connection and tunnels through it, or goes straight to the service.
  if (proxy) {
    auto f = httputil::NewTunnelForwarder(std::move(proxy), target);
    if (!f) return errors::Fail(errors::Wrap(f.error(), "grpc.Dial"));
    g->forwarder = std::move(*f);
  }
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = httputil::TrustedRootsPem();
  grpc::ChannelArguments args;
  std::string host = target.substr(0, target.rfind(':'));
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  args.SetSslTargetNameOverride(host);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target);
  // The framework drops a user-agent set per call and sends this one, followed by its own name.
  args.SetUserAgentPrefix(userAgent);
  // The environment's proxy never applies to this connection.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Channels of equal arguments share one connection from gRPC's process-wide pool.
  if (ownConnection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  g->conn = grpc::CreateCustomChannel(g->forwarder ? g->forwarder->Address() : target, grpc::SslCredentials(ssl), args);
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

Connection::Connection(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock,
                       std::shared_ptr<const Identity> identity)
    : auth_(std::move(auth)), endpoints_(std::move(e)), clock_(&clock), identity_(std::move(identity)) {
  checker_ = std::make_shared<FeatureToggleChecker>(clock);
  httputil::DialOptions o = httputil::DefaultDialOptions();
  o.Checker = checker_;
  transport_ = NewTransport(auth_, httputil::NewHttpClient(o), identity_, endpoints_);
}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::New(std::shared_ptr<Auth> auth, endpoints::Endpoints e,
                                            concurrent::Clock& clock, std::shared_ptr<const Identity> identity) {
  auto c = std::shared_ptr<Connection>(new Connection(std::move(auth), std::move(e), clock, std::move(identity)));
  c->checker_->Bind(c);
  return c;
}

void FeatureToggleChecker::Bind(std::weak_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  conn_ = std::move(conn);
}

bool FeatureToggleChecker::CanUseIpv6() {
  // Held through the service's answer, so that concurrent dials wait for one question.
  std::lock_guard lock(mu_);
  auto conn = conn_.lock();
  if (!conn) return false;
  if (lastChecked_ && clock_->Now() - *lastChecked_ < std::chrono::hours(1)) return result_;
  auto g = conn->Grpc();
  if (!g) return false;
  auto on = AskFeatureToggle(**g, "desktop.ipv6-http");
  if (!on) return false;
  result_ = *on;
  lastChecked_ = clock_->Now();
  return result_;
}

void Connection::SetTrace(bool on) { transport_->Trace(on); }

Result<GrpcClient*> Connection::Grpc() { return Kept(false); }

Result<GrpcClient*> Connection::GrpcStreams() { return Kept(true); }

Result<GrpcClient*> Connection::Kept(bool streams) {
  // A relay through the forwarder costs every byte a copy on another task, so without a manual
  // proxy the calls take a channel that dials the service itself. Once a proxy is set, calls
  // take a second channel through the forwarder, which asks for the proxy at each of its
  // connections; calls under way stay on the channel they began on.
  const bool viaProxy = httputil::ManualProxy().has_value();
  std::lock_guard lock(grpcMu_);
  std::unique_ptr<GrpcClient>& kept = streams ? (viaProxy ? streamsTunnelled_ : streamsDirect_)
                                               : (viaProxy ? tunnelled_ : direct_);
  if (kept) return kept.get();
  httputil::ProxySource proxy;
  if (viaProxy) proxy = [] { return httputil::ManualProxy(); };
  auto g = NewGrpcClient(auth_, endpoints_.Grpc, std::move(proxy), identity_->UserAgent(), streams);
  if (!g) return errors::Fail(g.error());
  kept = std::move(*g);
  return kept.get();
}

Error FilesClient::TestProxy(const settings::ProxySettings& s) {
  auto url = httputil::ProxyUrl(s);
  if (!url) return url.error();
  auto via = httputil::ParseProxyUrl(*url);
  if (!via) return via.error();
  auto cli = httputil::TestProxyClient(s);
  if (!cli) return cli.error();
  // The copy shares nothing with the daemon's own transport, so its connections end with it.
  std::shared_ptr<Transport> t = c_->transport()->WithClient(*cli);
  log::Printf("proxy test: host:{} port:{} user:{}", s.host(), s.port(), s.username());
  const remotepath::RPath root = remotepath::NewFromModulePath(remotepath::Sync);
  GetPathRequest req{.Path = root, .Sort = "NAME_ASC", .IncludeChildren = true};
  if (auto listed = qftp::GetPath(*t, c_->Endpoints().NewerRest, req); !listed) {
    log::Printf("http.ERROR {}", listed.error().Message());
    return listed.error();
  }
  log::Print("http.OK");
  auto g = NewGrpcClient(c_->auth(), c_->Endpoints().Grpc,
                         [p = *via]() -> std::optional<httputil::ProxyAddress> { return p; }, c_->identity().UserAgent(),
                         false);
  if (!g) return g.error();
  if (auto listed = AllPages(**g, root, 1000); !listed) {
    log::Printf("grpc.ERROR {}", listed.error().Message());
    return listed.error();
  }
  log::Print("grpc.OK");
  log::Print("proxy OK");
  return {};
}

Error PushClient::Ping() {
  auto g = c_->Grpc();
  if (!g) return g.error();
  auto call = (*g)->NewCall(k10s);
  oa::PingRequest req;
  oa::PingResponse res;
  grpc::Status s = (*g)->openapitevent->Ping(&call->ctx, req, &res);
  if (!s.ok()) return (*g)->StatusError(s);
  return {};
}

Error DevicesClient::PushVersionUpdate(const std::string& deviceName, const std::string& deviceID,
                                       const std::string& version) {
  if (deviceName.empty()) return {};
  auto g = c_->Grpc();
  if (!g) return g.error();
  auto call = (*g)->NewCall(k10s);
  oa::auth::v2::RegisterSessionRequest req;
  req.set_device_name(deviceName);
  req.set_device_id(deviceID);
  req.set_app_version(version);
  req.set_user_agent(c_->identity().UserAgent());
  req.set_app_type("linux");
  oa::auth::v2::RegisterSessionResponse res;
  grpc::Status s = (*g)->authcli->RegisterSession(&call->ctx, req, &res);
  if (!s.ok()) return (*g)->StatusError(s);
  return {};
}

}  // namespace qorsa::qftp
