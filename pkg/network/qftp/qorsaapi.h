// QorsaApi: the daemon's one handle on the cloud service. REST calls go through its transport;
// gRPC calls through one connection made on first use and kept for the life of the process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "net/qorsa/openapi/customer/customer.v2.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/qftp/transport.h"

namespace qorsa::qftp {

class GrpcClient;

class QorsaApi {
 public:
  // The endpoints' extra CA (ca_file) must already be loaded into httputil's trusted roots.
  static std::shared_ptr<QorsaApi> New(std::shared_ptr<Auth> auth, endpoints::Endpoints e = endpoints::Current());
  ~QorsaApi();

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  const endpoints::Endpoints& Endpoints() const { return endpoints_; }
  void SetTrace(bool on);
  std::string Username() { return auth_->Username(); }

  // The shared gRPC client, made on first use; a failure makes nothing and is returned as is.
  Result<GrpcClient*> getGrpcClient();

  // EventService.Ping, 10 s.
  Error Ping();
  // CustomerService.GetCustomer, 10 s; errors labelled "grpc.GetCustomer".
  Result<net::qorsa::openapi::customer::v2::Customer> GetCustomer();
  // AuthService.RegisterSession with app type "linux", 10 s; nothing is sent for an empty name.
  Error PushVersionUpdate(const std::string& deviceName, const std::string& deviceID, const std::string& version);

 private:
  QorsaApi(std::shared_ptr<Auth> auth, endpoints::Endpoints e);

  std::shared_ptr<Auth> auth_;
  endpoints::Endpoints endpoints_;
  std::shared_ptr<Transport> transport_;
  bool trace_ = false;
  std::mutex grpcMu_;
  std::unique_ptr<GrpcClient> grpc_;
};

}  // namespace qorsa::qftp
