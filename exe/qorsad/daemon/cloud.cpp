/*
 * Adapts the daemon's own interfaces and the cloud client to each other. CloudAuth lets the client
 * draw its authorisation from the auth facade, while the other two classes pass account and device
 * calls on to their clients unchanged. Each adapter shares ownership of what it wraps, and callers
 * get it from a factory function as a pointer to the interface.
 */
#include "exe/qorsad/daemon/cloud.h"

namespace qorsa::daemon {

namespace {

class CloudAuth final : public qftp::Auth {
 public:
  explicit CloudAuth(std::shared_ptr<auth::Auth> a) : a_(std::move(a)) {}

  Error Authorize(httputil::Request& req) override {
    // Asked anew for each request and not kept, so a refreshed token takes effect with the next
    // request.
    auto token = a_->GetAccessToken();
    if (!token) return token.error();
    // The facade can succeed with an empty token; without this check the request would go out with
    // a bare "Bearer ".
    if (token->empty()) return errors::New("no access token");
    req.Header.Set("Authorization", "Bearer " + *token);
    return {};
  }
  // Drops the reason for a failure and gives an empty text; a caller who needs the reason gets it
  // from Authorize.
  std::string Token() override { return a_->GetAccessToken().value_or(""); }
  std::string Username() override { return a_->Username(); }

 private:
  std::shared_ptr<auth::Auth> a_;
};

class AccountSource final : public account::Source {
 public:
  explicit AccountSource(std::shared_ptr<qftp::AccountClient> api) : api_(std::move(api)) {}
  Result<bool> CheckFeatureToggle(const std::string& name) override { return api_->CheckFeatureToggle(name); }
  Result<account::Customer> GetCustomer() override { return api_->GetCustomer(); }
  Result<account::PaymentResponse> GetPaymentInfo(const std::string& languageCode) override {
    return api_->GetPaymentInfo(languageCode);
  }

 private:
  std::shared_ptr<qftp::AccountClient> api_;
};

// The arguments are all strings, so a swapped pair would compile. The order also differs between
// calls: ModifyDevice takes the id first, PushVersionUpdate the name.
class CloudDeviceCalls final : public session::DeviceCalls {
 public:
  explicit CloudDeviceCalls(std::shared_ptr<qftp::DevicesClient> api) : api_(std::move(api)) {}
  Result<std::string> CreateDevice(const std::string& installationID, const std::string& name,
                                   const std::string& type) override {
    return api_->CreateDevice(installationID, name, type);
  }
  Error ModifyDevice(const std::string& id, const std::string& installationID, const std::string& name,
                     const std::string& type) override {
    return api_->ModifyDevice(id, installationID, name, type);
  }
  Error RenameSession(const std::string& name) override { return api_->RenameSession(name); }
  Error PushVersionUpdate(const std::string& name, const std::string& id, const std::string& version) override {
    return api_->PushVersionUpdate(name, id, version);
  }

 private:
  std::shared_ptr<qftp::DevicesClient> api_;
};

}  // namespace

std::shared_ptr<account::Source> NewAccountSource(std::shared_ptr<qftp::AccountClient> api) {
  return std::make_shared<AccountSource>(std::move(api));
}
std::shared_ptr<session::DeviceCalls> NewDeviceCalls(std::shared_ptr<qftp::DevicesClient> api) {
  return std::make_shared<CloudDeviceCalls>(std::move(api));
}

std::shared_ptr<qftp::Auth> NewCloudAuth(std::shared_ptr<auth::Auth> auth) {
  return std::make_shared<CloudAuth>(std::move(auth));
}

}  // namespace qorsa::daemon
