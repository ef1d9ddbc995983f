// The account area of the cloud client: the customer record and its change stream, payment
// information and feature toggles.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/qorsa/openapi/customer/customer.v2.pb.h"
#include "net/qorsa/openapi/subscription/payment.v2.pb.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/network/qftp/connection.h"

namespace qorsa::qftp {

class AccountClient {
 public:
  explicit AccountClient(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  // CustomerService.GetCustomer, 10 s; errors labelled "grpc.GetCustomer".
  Result<net::qorsa::openapi::customer::v2::Customer> GetCustomer();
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

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace qorsa::qftp
