// The one connection that every area client of the cloud service shares: the REST transport
// with the client's headers and the bearer token, and the gRPC clients, each made on first use
// and kept for the connection's life.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/transport.h"

namespace qorsa::qftp {

class Connection;
class GrpcClient;

// Whether the REST client may dial both address families at once: the service's toggle
// "desktop.ipv6-http", kept an hour; a failure answers false and is asked again at the next dial.
class FeatureToggleChecker final : public httputil::FamilyChecker {
 public:
  explicit FeatureToggleChecker(concurrent::Clock& clock) : clock_(&clock) {}
  // Weak, since the connection's own REST client holds this checker.
  void Bind(std::weak_ptr<Connection> conn);
  bool CanUseIpv6() override;

 private:
  std::mutex mu_;
  std::weak_ptr<Connection> conn_;
  concurrent::Clock* clock_;
  std::optional<concurrent::Time> lastChecked_;
  bool result_ = false;
};

class Connection {
 public:
  // The endpoints' extra CA (ca_file) must already be loaded into httputil's trusted roots.
  // clock times the clients' own waits and limits; identity names the client to the service.
  static std::shared_ptr<Connection> New(std::shared_ptr<Auth> auth, endpoints::Endpoints e,
                                         concurrent::Clock& clock, std::shared_ptr<const Identity> identity);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::shared_ptr<Auth>& auth() const { return auth_; }
  const endpoints::Endpoints& Endpoints() const { return endpoints_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  concurrent::Clock& clock() const { return *clock_; }
  const Identity& identity() const { return *identity_; }
  // The address-family test of the REST client's dials.
  FeatureToggleChecker& familyChecker() { return *checker_; }
  void SetTrace(bool on);
  std::string Username() { return auth_->Username(); }

  // The shared gRPC client, made on first use; a failure makes nothing and is returned as is.
  // While a manual proxy is set it is a client whose connections go through that proxy, made
  // on first use too; both are kept for the connection's life.
  Result<GrpcClient*> Grpc();
  // The same on a connection of its own, for the streams that wait long for the service's next
  // message: a blocked read there never polls the connection of the other calls.
  Result<GrpcClient*> GrpcStreams();
  // The customer's language as the service numbers it, English until a payment-information
  // request names one; kept here, not per gRPC client, so that a proxy set meanwhile keeps it.
  int Language() const { return language_.load(); }
  void SetLanguage(int language) { language_.store(language); }

 private:
  Connection(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock,
             std::shared_ptr<const Identity> identity);

  std::shared_ptr<Auth> auth_;
  endpoints::Endpoints endpoints_;
  concurrent::Clock* clock_;
  std::shared_ptr<const Identity> identity_;
  std::shared_ptr<FeatureToggleChecker> checker_;
  std::shared_ptr<Transport> transport_;
  std::atomic<int> language_{1};
  std::mutex grpcMu_;
  Result<GrpcClient*> Kept(bool streams);

  std::unique_ptr<GrpcClient> direct_, tunnelled_, streamsDirect_, streamsTunnelled_;
};

}  // namespace qorsa::qftp
