// The customer-messaging hook: takes the activity report of a signed-in client.
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::fakecloud {

// The route holds the bare pointer, so c must outlive it. When the token lookup fails nothing is
// kept; otherwise the body is stored unparsed.
void InstallIntercom(FakeCloud* c) {
  c->Route("POST", "/hooks/intercom/user", [c](const RestRequest& r, RestResponse& w) {
    if (!c->state().ForToken(r.BearerToken())) {
      w.Status = 401;
      w.Body = RestErrorBody("invalid or missing token", "");
      return;
    }
    c->KeepActivityReport(r.Body);
    w.Body = "{}";
  });
}

// Hands out a copy made under the lock, in order of arrival.
std::vector<std::string> FakeCloud::ActivityReports() const {
  std::lock_guard lock(reportsMu_);
  return reports_;
}

void FakeCloud::KeepActivityReport(std::string body) {
  std::lock_guard lock(reportsMu_);
  reports_.push_back(std::move(body));
}

}  // namespace qorsa::fakecloud
