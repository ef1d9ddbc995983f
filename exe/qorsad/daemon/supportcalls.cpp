/*
 * Answers the support calls of the local API by handing each one to its collaborator: the log
 * reports, the feedback sender, the proxy owner or the feature check. An error from a collaborator
 * is returned as the call's own failure, and success becomes a response message. For feedback, the
 * request is first turned into a record with the user name, time, system and version.
 */
#include "exe/qorsad/daemon/supportcalls.h"

#include <chrono>

namespace qorsa::daemon {
namespace {

class SupportCalls final : public localapi::SupportApi {
 public:
  SupportCalls(std::shared_ptr<ProxyOwner> proxy, std::shared_ptr<auth::Auth> auth, std::shared_ptr<LogReports> logs,
               SupportDeps deps)
      : proxy_(std::move(proxy)), auth_(std::move(auth)), logs_(std::move(logs)), d_(std::move(deps)) {}

  Result<api::UploadLogsResponse> UploadLogs(const api::UploadLogsRequest&) override {
    if (Error err = logs_->UploadLogs()) return errors::Fail(err);
    return api::UploadLogsResponse();
  }
  Result<api::ExportLogsResponse> ExportLogs(const api::ExportLogsRequest& r) override {
    if (Error err = logs_->ExportLogs(r.localzippath())) return errors::Fail(err);
    return api::ExportLogsResponse();
  }
  // No guard: feedback goes out while paused or locked too.
  Result<api::SendFeedbackResponse> SendFeedback(const concurrent::Context& ctx,
                                                 const api::SendFeedbackRequest& r) override {
    // The record carries milliseconds since the clock's epoch, whatever the resolution of the
    // clock itself.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(d_.Clock.Now().time_since_epoch()).count();
    Message record = FeedbackRecord(r, auth_->Username(), now, d_.System, d_.Version);
    // An empty screenshot in the request means none was attached; the sender then gets no value
    // instead of an empty image.
    std::optional<std::string> screenshot;
    if (!r.screenshot().empty()) screenshot = r.screenshot();
    if (Error err = d_.SendFeedback(ctx, record, screenshot)) return errors::Fail(err);
    return api::SendFeedbackResponse();
  }
  Result<api::TestProxyResponse> TestProxy(const api::TestProxyRequest& r) override {
    if (Error err = proxy_->Test(r.proxy())) return errors::Fail(err);
    return api::TestProxyResponse();
  }
  // Asked anew at every call: a switch turned off at the service takes effect at once.
  Result<api::CheckFeatureResponse> CheckFeature(const api::CheckFeatureRequest& r) override {
    // Two layers are unpacked: a failed check becomes an error, while a switch that is off is a
    // successful answer with enabled false.
    auto on = d_.CheckFeature(r.feature());
    if (!on) return errors::Fail(on.error());
    api::CheckFeatureResponse out;
    out.set_enabled(*on);
    return out;
  }

 private:
  std::shared_ptr<ProxyOwner> proxy_;
  std::shared_ptr<auth::Auth> auth_;
  std::shared_ptr<LogReports> logs_;
  // Holds the clock by reference, so the clock must outlive this object.
  SupportDeps d_;
};

}  // namespace

Message FeedbackRecord(const api::SendFeedbackRequest& r, const std::string& username, int64_t unixMs,
                       const OsInfo& os, const std::string& version) {
  Message m;
  m.set_username(username);
  m.set_text(r.text());
  // The number is taken over as it is, so the request and the enum must use the same values; 4
  // becomes Angry.
  m.set_emotion(static_cast<Emotion>(r.emotion()));
  m.set_unixtimems(unixMs);
  *m.mutable_metadata()->mutable_os() = os;
  m.mutable_metadata()->set_locale(r.locale());
  m.mutable_metadata()->set_version(version);
  return m;
}

std::unique_ptr<localapi::SupportApi> NewSupportCalls(std::shared_ptr<ProxyOwner> proxy,
                                                      std::shared_ptr<auth::Auth> auth,
                                                      std::shared_ptr<LogReports> logs, SupportDeps deps) {
  return std::make_unique<SupportCalls>(std::move(proxy), std::move(auth), std::move(logs), std::move(deps));
}

}  // namespace qorsa::daemon
