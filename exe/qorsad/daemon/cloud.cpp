#include "exe/qorsad/daemon/cloud.h"

namespace qorsa::daemon {

namespace {

class CloudAuth final : public qftp::Auth {
 public:
  explicit CloudAuth(std::shared_ptr<auth::Auth> a) : a_(std::move(a)) {}

  Error Authorize(httputil::Request& req) override {
    auto token = a_->GetAccessToken();
    if (!token) return token.error();
    if (token->empty()) return errors::New("no access token");
    req.Header.Set("Authorization", "Bearer " + *token);
    return {};
  }
  std::string Token() override { return a_->GetAccessToken().value_or(""); }
  std::string Username() override { return a_->Username(); }

 private:
  std::shared_ptr<auth::Auth> a_;
};

class CloudDevices final : public qftp::Devices {
 public:
  explicit CloudDevices(std::shared_ptr<qftp::QorsaApi> api) : api_(std::move(api)) {}

  Result<std::vector<qftp::Device>> ListDevices() override { return errors::Fail(errors::ErrNotImplemented()); }
  Result<std::vector<qftp::Device>> MatchDevice(const std::string&, const std::string&) override {
    return errors::Fail(errors::ErrNotImplemented());
  }
  Result<qftp::AutoSetupData> GetAutoSetupData(const std::string& code) override {
    return api_->GetAutoSetupData(code);
  }

 private:
  std::shared_ptr<qftp::QorsaApi> api_;
};

}  // namespace

std::shared_ptr<qftp::Auth> NewCloudAuth(std::shared_ptr<auth::Auth> auth) {
  return std::make_shared<CloudAuth>(std::move(auth));
}

std::shared_ptr<qftp::Devices> NewCloudDevices(std::shared_ptr<qftp::QorsaApi> api) {
  return std::make_shared<CloudDevices>(std::move(api));
}

}  // namespace qorsa::daemon
