// QorsaApi: the daemon's one handle on the cloud service. REST calls go through its transport;
// gRPC calls through one connection made on first use and kept for the life of the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/qorsa/openapi/customer/customer.v2.pb.h"
#include "net/qorsa/openapi/subscription/payment.v2.pb.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/qftp/port.h"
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

  // --- account side (account.cpp) ---

  // DeviceService calls. Create and Delete fail with decoded service errors; the others pass
  // the framework's error through.
  Result<std::string> CreateDevice(const std::string& installationID, const std::string& displayName,
                                   const std::string& type);
  Error ModifyDevice(const std::string& id, const std::string& installationID, const std::string& displayName,
                     const std::string& type);
  // Every device with a readable path, with sizes, and modification times from the backup
  // area's root listing when that listing works.
  Result<std::vector<Device>> ListDevices();
  Result<std::vector<Device>> MatchDevice(const std::string& installationID, const std::string& name);
  Result<Device> GetDevice(const std::string& id);
  Error DeleteDevice(const std::string& id);

  // SubscriptionService.GetPaymentInfo in the language of the code (English when unknown); the
  // language is kept for the customer-change stream.
  Result<net::qorsa::openapi::subscription::v2::GetPaymentInfoResponse> GetPaymentInfo(const std::string& languageCode);
  // Whether the service lists the toggle, compared exactly; asks the service every time.
  Result<bool> CheckFeatureToggle(const std::string& id);

  using CustomerChange = std::function<void(const net::qorsa::openapi::customer::v2::Customer&,
                                            const net::qorsa::openapi::subscription::v2::GetPaymentInfoResponse&)>;
  // Holds the customer-change subscription open until the service ends it (no error), it fails
  // (its error) or ctx is done (ctx's error). fn runs on this task after each change.
  Error StreamCustomerChanges(const concurrent::Context& ctx, const CustomerChange& fn);

  // Announces a diagnostics file (CREATE_NEW_FILE, times now) and gives its upload address.
  Result<std::string> AllocateDebug(const concurrent::Context& ctx, const remotepath::RPath& path,
                                    const std::string& md5, int64_t size);
  // The REST listing of the backup area's root used for device modification times; a test seam.
  using RootLister = std::function<Result<std::vector<std::pair<remotepath::RPath, int64_t>>>()>;
  void SetBackupRootLister(RootLister l) { rootLister_ = std::move(l); }

 private:
  QorsaApi(std::shared_ptr<Auth> auth, endpoints::Endpoints e);

  std::shared_ptr<Auth> auth_;
  endpoints::Endpoints endpoints_;
  std::shared_ptr<Transport> transport_;
  bool trace_ = false;
  std::mutex grpcMu_;
  std::unique_ptr<GrpcClient> grpc_;
  RootLister rootLister_;
};

}  // namespace qorsa::qftp
