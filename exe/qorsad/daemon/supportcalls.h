// The support area of the local API: feedback, the proxy test and the feature switches of the
// service. The log calls belong to the request handlers and answer that they are not
// implemented until those are built.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/proxyowner.h"
#include "feedback/feedback.pb.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/clock.h"

namespace qorsa::daemon {

// Asks the service whether one feature switch is on for the logged-in account.
using FeatureCheckFunc = std::function<Result<bool>(const std::string& feature)>;
// Posts one feedback report with its screenshot, if any, to the feedback collector.
using FeedbackSender =
    std::function<Error(const concurrent::Context&, const Message& record, const std::optional<std::string>& screenshot)>;

// All required.
struct SupportDeps {
  FeatureCheckFunc CheckFeature;
  FeedbackSender SendFeedback;
  concurrent::Clock& Clock;                   // stamps the reports
  std::string Version;                        // the daemon's
  OsInfo System;                              // the system the daemon runs on
};

// The user's upload and export of the diagnostics.
class LogReports {
 public:
  virtual ~LogReports() = default;
  virtual Error UploadLogs() = 0;
  virtual Error ExportLogs(const std::string& zipPath) = 0;
};

// The proxy test goes through proxy; the feedback names auth's user.
std::unique_ptr<localapi::SupportApi> NewSupportCalls(std::shared_ptr<ProxyOwner> proxy,
                                                      std::shared_ptr<auth::Auth> auth,
                                                      std::shared_ptr<LogReports> logs, SupportDeps deps);

// The feedback record of one request: who, when, from which system and version.
Message FeedbackRecord(const api::SendFeedbackRequest& r, const std::string& username, int64_t unixMs,
                       const OsInfo& os, const std::string& version);

}  // namespace qorsa::daemon
