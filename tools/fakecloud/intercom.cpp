// The customer-messaging hook: takes the activity report of a signed-in client.
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::fakecloud {

void InstallIntercom(FakeCloud* c) {
  c->Route("POST", "/hooks/intercom/user", [c](const RestRequest& r, RestResponse& w) {
    if (!c->state().ForToken(r.BearerToken())) {
      w.Status = 401;
      w.Body = RestErrorBody("invalid or missing token", "");
      return;
    }
    w.Body = "{}";
  });
}

}  // namespace qorsa::fakecloud
