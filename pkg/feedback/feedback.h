// Posting a feedback report to the feedback collector: one multipart form with the encoded
// report and, when there is one, the screenshot.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "feedback/feedback.pb.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/network/httputil/httputil.h"

namespace qorsa::feedback {

struct Options {
  std::shared_ptr<httputil::Client> Http;  // required
  concurrent::Clock* Clock = nullptr;      // required: times the limit
  // The collector, without a trailing "/" (the feedback endpoint).
  std::string Base;
  std::chrono::milliseconds Timeout = std::chrono::minutes(2);
};

// Posts the report to <Base>/message. An answer other than 2xx is an error, since the report
// did not arrive; nothing is retried.
Error SendFeedback(const concurrent::Context& ctx, const Options& o, const Message& record,
                   const std::optional<std::string>& screenshot);

}  // namespace qorsa::feedback
