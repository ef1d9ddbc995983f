#include "exe/qorsad/daemon/supportcalls.h"

namespace qorsa::daemon {
namespace {

class SupportCalls final : public localapi::SupportApi {
 public:
  explicit SupportCalls(FeatureCheckFunc check) : check_(std::move(check)) {}

  Result<api::UploadLogsResponse> UploadLogs(const api::UploadLogsRequest&) override {
    return errors::Fail(errors::ErrNotImplemented());
  }
  Result<api::ExportLogsResponse> ExportLogs(const api::ExportLogsRequest&) override {
    return errors::Fail(errors::ErrNotImplemented());
  }
  Result<api::SendFeedbackResponse> SendFeedback(const api::SendFeedbackRequest&) override {
    return errors::Fail(errors::ErrNotImplemented());
  }
  Result<api::TestProxyResponse> TestProxy(const api::TestProxyRequest&) override {
    return errors::Fail(errors::ErrNotImplemented());
  }
  // Asked anew at every call: a switch turned off at the service takes effect at once.
  Result<api::CheckFeatureResponse> CheckFeature(const api::CheckFeatureRequest& r) override {
    auto on = check_(r.feature());
    if (!on) return errors::Fail(on.error());
    api::CheckFeatureResponse out;
    out.set_enabled(*on);
    return out;
  }

 private:
  FeatureCheckFunc check_;
};

}  // namespace

std::unique_ptr<localapi::SupportApi> NewSupportCalls(FeatureCheckFunc check) {
  return std::make_unique<SupportCalls>(std::move(check));
}

}  // namespace qorsa::daemon
