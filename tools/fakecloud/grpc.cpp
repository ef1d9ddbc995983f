// The fake's gRPC server: every service of the cloud schema, registered with the generated
// bases (which answer UNIMPLEMENTED), and the methods that have behaviour so far. The file
// service and its neighbours come from files.h.
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <thread>

#include "net/qorsa/openapi/auth/v2/auth.v2.grpc.pb.h"
#include "net/qorsa/openapi/customer/customer.v2.grpc.pb.h"
#include "net/qorsa/openapi/device/v2/device.v2.grpc.pb.h"
#include "net/qorsa/openapi/event/v1/event.v1.grpc.pb.h"
#include "net/qorsa/openapi/feature/v2/feature.v2.grpc.pb.h"
#include "net/qorsa/openapi/photo/v2/album.v2.grpc.pb.h"
#include "net/qorsa/openapi/photo/v2/collection.v2.grpc.pb.h"
#include "net/qorsa/openapi/photo/v2/photo.v2.grpc.pb.h"
#include "net/qorsa/openapi/subscription/payment.v2.grpc.pb.h"
#include "net/qorsa/openapi/thumb/v1/thumb.grpc.pb.h"
#include "pkg/strings/randomstring/randomstring.h"
#include "tools/fakecloud/grpcgate.h"
#include "tools/fakecloud/files.h"
#include "tools/fakecloud/grpc_account.h"
#include "tools/fakecloud/photos.h"
#include "tools/fakecloud/servers.h"

namespace qorsa::fakecloud {
namespace {

namespace oa = net::qorsa::openapi;

class LogInterceptor final : public grpc::experimental::Interceptor {
 public:
  LogInterceptor(FakeCloud* cloud, grpc::experimental::ServerRpcInfo* info)
      : cloud_(cloud), log_(&cloud->log()), info_(info) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    using H = grpc::experimental::InterceptionHookPoints;
    // A frozen service neither starts a call nor sends its next message.
    if (m->QueryInterceptionHookPoint(H::POST_RECV_INITIAL_METADATA) ||
        m->QueryInterceptionHookPoint(H::PRE_SEND_MESSAGE)) {
      (void)cloud_->WaitThawed();
    }
    if (m->QueryInterceptionHookPoint(H::POST_RECV_INITIAL_METADATA)) {
      call_.Kind = "grpc";
      call_.Method = info_->method();
      call_.Path = info_->method();
      call_.ConnectionID = info_->server_context()->peer();
      for (const auto& [k, v] : *m->GetRecvInitialMetadata()) {
        call_.Headers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
    }
    if (m->QueryInterceptionHookPoint(H::POST_RECV_MESSAGE) && !logged_) {
      if (void* msg = m->GetRecvMessage()) call_.BodySize = static_cast<google::protobuf::Message*>(msg)->ByteSizeLong();
      Log();
    }
    if (m->QueryInterceptionHookPoint(H::PRE_SEND_STATUS) && !logged_) Log();
    m->Proceed();
  }

 private:
  void Log() {
    logged_ = true;
    log_->Add(call_);
  }

  FakeCloud* cloud_;
  CallLog* log_;
  grpc::experimental::ServerRpcInfo* info_;
  Call call_;
  bool logged_ = false;
};

class LogFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit LogFactory(FakeCloud* cloud) : cloud_(cloud) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new LogInterceptor(cloud_, info);
  }

 private:
  FakeCloud* cloud_;
};

class AuthService final : public oa::auth::v2::AuthService::Service {
 public:
  explicit AuthService(Gate g) : g_(g) {}
  grpc::Status RegisterSession(grpc::ServerContext* ctx, const oa::auth::v2::RegisterSessionRequest* req,
                               oa::auth::v2::RegisterSessionResponse* res) override {
    if (auto s = g_.Fault("/net.qorsa.openapi.auth.v2.AuthService/RegisterSession")) return *s;
    auto who = g_.Caller(ctx);
    if (!who) return Unauthenticated();
    Session s{req->device_name(), req->user_agent(), req->app_version(), req->device_id(), req->app_type(),
              randomstring::OfLength(20)};
    g_.cloud->state().Update(who->Username, [&](Account& a) { a.Sessions.push_back(s); });
    res->set_session_id(s.SessionID);
    return grpc::Status::OK;
  }

 private:
  Gate g_;
};

// As many concurrent calls as the REST server has workers.
constexpr int kMaxPollers = 64;

class Server final : public GrpcServer {
 public:
  explicit Server(FakeCloud* cloud)
      : cloud_(cloud),
        device_(NewDeviceService(cloud)),
        auth_(Gate{cloud}),
        customer_(NewCustomerService(cloud)),
        feature_(NewFeatureService(cloud)),
        subscription_(NewSubscriptionService(cloud)),
        event_(NewEventService(cloud)),
        files_(cloud->files().GrpcServices()),
        photos_(cloud->photos().GrpcServices()) {}
  ~Server() override { Stop(); }

  Error Listen(const std::string& host, int port) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({cloud_->pki().KeyPem, cloud_->pki().CertPem});
    grpc::ServerBuilder b;
    std::string addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    b.AddListeningPort(addr, grpc::SslServerCredentials(ssl), &port_);
    // With the library's two pollers at most, a thread that ends a call while two others poll
    // exits, and the next concurrent call starts a new one: a thread made and joined per call
    // of a client with a few calls in flight. Threads that have served stay to poll instead.
    b.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxPollers);
    for (grpc::Service* s : std::initializer_list<grpc::Service*>{
             device_.get(), &auth_, customer_.get(), feature_.get(), subscription_.get(), event_.get()}) {
      b.RegisterService(s);
    }
    for (const auto& s : files_) b.RegisterService(s.get());
    for (const auto& s : photos_) b.RegisterService(s.get());
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(std::make_unique<LogFactory>(cloud_));
    b.experimental().SetInterceptorCreators(std::move(interceptors));
    server_ = b.BuildAndStart();
    if (!server_ || port_ == 0) return errors::Errorf("fakecloud: cannot listen for gRPC on {}", addr);
    return {};
  }

  int Port() const override { return port_; }

  void Stop() override {
    if (server_ && !stopped_) {
      stopped_ = true;
      // Open streams (a connected client always holds some) are cancelled soon: a stop never
      // waits for a client to leave.
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    }
  }

 private:
  FakeCloud* cloud_;
  std::unique_ptr<grpc::Service> device_;
  AuthService auth_;
  std::unique_ptr<grpc::Service> customer_;
  std::unique_ptr<grpc::Service> feature_;
  std::unique_ptr<grpc::Service> subscription_;
  std::unique_ptr<grpc::Service> event_;
  std::vector<std::unique_ptr<grpc::Service>> files_;  // file, job, sharing, chore, content
  std::vector<std::unique_ptr<grpc::Service>> photos_;  // collection, photo, thumb, album
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace

Result<std::unique_ptr<GrpcServer>> GrpcServer::Start(FakeCloud* cloud, const std::string& host, int port) {
  auto s = std::make_unique<Server>(cloud);
  if (Error e = s->Listen(host, port)) return errors::Fail(e);
  return std::unique_ptr<GrpcServer>(std::move(s));
}

}  // namespace qorsa::fakecloud
