// The one gRPC connection and its stubs. Internal to this package: only the files that make
// gRPC calls include it, since the generated headers are costly to compile.
#pragma once

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <thread>
#include <chrono>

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
#include "pkg/concurrent/context.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/grpcerror.h"
#include "pkg/network/qftp/connection.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::qftp {

namespace oa = net::qorsa::openapi;

// Time-outs of the gRPC calls.
inline constexpr std::chrono::milliseconds k15s{15000}, k20s{20000}, k30s{30000}, k30min{30 * 60 * 1000};
// How long a new call waits for a failed channel's fresh attempt to connect.
inline constexpr std::chrono::milliseconds kRedialWait{5000};

class GrpcClient {
 public:
  std::unique_ptr<httputil::TunnelForwarder> forwarder;  // none on a direct connection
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

  // A call's context: a fresh x-id, the bearer token and the API version, and the deadline
  // now + timeout. The framework owns the user-agent key; it comes from the channel.
  struct Call {
    grpc::ClientContext ctx;
    std::string xid;
  };
  std::unique_ptr<Call> NewCall(std::chrono::milliseconds timeout, const std::string* token = nullptr) {
    const auto start = std::chrono::system_clock::now();
    // A channel that failed waits out its back-off before it dials again, and a call meanwhile
    // fails at once with the old failure: a service that is back answers this call instead.
    if (conn && conn->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      AwaitConnected(concurrent::Background(), timeout.count() > 0 ? std::min(timeout, kRedialWait) : kRedialWait);
    }
    auto c = std::make_unique<Call>();
    c->xid = httputil::GenerateXID();
    c->ctx.AddMetadata("authorization", "Bearer " + (token ? *token : auth->Token()));
    c->ctx.AddMetadata("x-id", c->xid);
    c->ctx.AddMetadata("x-client-api-version", std::string(kClientApiVersion));
    if (timeout.count() > 0) c->ctx.set_deadline(start + timeout);
    return c;
  }

  // The same under a caller's context: its deadline when sooner, and none of the call when
  // the context is already done (the caller checks ctx.Err() first).
  std::unique_ptr<Call> NewCallUnder(const concurrent::Context& parent, std::chrono::milliseconds timeout) {
    auto c = NewCall(timeout);
    if (auto d = parent.Deadline()) {
      auto mine = std::chrono::system_clock::now() + timeout;
      if (timeout.count() <= 0 || *d < mine) c->ctx.set_deadline(*d);
    }
    return c;
  }

  // Cancels the call once ctx is done, for as long as it lives, so that a wait for the
  // service's next message ends with the caller's context too.
  class CancelOnDone {
   public:
    CancelOnDone(const concurrent::Context& ctx, grpc::ClientContext& call) {
      auto [done, cancel] = concurrent::WithCancel(ctx);
      cancel_ = std::move(cancel);
      watcher_ = std::thread([doneCtx = done, &call] {
        (void)doneCtx.Done().Recv();
        call.TryCancel();
      });
    }
    ~CancelOnDone() {
      cancel_();
      watcher_.join();
    }
    CancelOnDone(const CancelOnDone&) = delete;
    CancelOnDone& operator=(const CancelOnDone&) = delete;

   private:
    concurrent::CancelFunc cancel_;
    std::thread watcher_;
  };

  // Waits, for at most limit and while ctx lasts, until the channel is connected or a fresh
  // attempt of it has failed. A channel waiting out its back-off after failures tries again at
  // once: the caller has just seen the service answer on the other calls' connection.
  void AwaitConnected(const concurrent::Context& ctx, std::chrono::milliseconds limit) {
    const auto until = std::chrono::system_clock::now() + limit;
    grpc_connectivity_state st = conn->GetState(true);
    // The channel may report a failure all through its next attempt.
    bool retrying = st == GRPC_CHANNEL_TRANSIENT_FAILURE;
    if (retrying) grpc::experimental::ChannelResetConnectionBackoff(conn.get());
    while (st == GRPC_CHANNEL_IDLE || st == GRPC_CHANNEL_CONNECTING ||
           (retrying && st == GRPC_CHANNEL_TRANSIENT_FAILURE)) {
      const auto now = std::chrono::system_clock::now();
      if (ctx.Err() || now >= until) return;
      // Short waits, so that a done ctx ends this soon.
      if (conn->WaitForStateChange(st, std::min(until, now + std::chrono::milliseconds(100)))) {
        retrying = false;
        st = conn->GetState(true);
      }
    }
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

inline constexpr std::chrono::milliseconds k10s{10000};

// A connection to target whose tunnels go through the proxy that proxy() names at each dial,
// or straight to target without proxy, sending userAgent. With ownConnection the channel never
// shares its HTTP/2 connection with another channel to the same target.
Result<std::unique_ptr<GrpcClient>> NewGrpcClient(std::shared_ptr<Auth> auth, const std::string& target,
                                                  httputil::ProxySource proxy, const std::string& userAgent,
                                                  bool ownConnection);
// Whether the service lists the toggle, compared exactly.
Result<bool> AskFeatureToggle(GrpcClient& g, const std::string& id);
// Every page of a folder over the given connection (page size 100 when 0).
Result<PathItem> AllPages(GrpcClient& g, const remotepath::RPath& p, uint32_t pageSize);

}  // namespace qorsa::qftp
