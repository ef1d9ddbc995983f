#include "exe/qorsad/daemon/intercom/intercom.h"

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/qftp/transport.h"
#include "pkg/system/ostype/ostype.h"

namespace qorsa::intercom {

using namespace std::chrono_literals;

namespace {

std::string ThisOS() {
  auto os = ostype::OSTypeAsProto();
  std::string text = os.os() + " " + os.version() + " amd64";
  std::erase(text, '\n');
  return text;
}

}  // namespace

std::string Body(const std::string& user, const std::string& version, bool desktop, const std::string& os,
                 int64_t now) {
  // The ordered variant writes keys in insertion order; the default json type would sort them.
  nlohmann::ordered_json attrs;
  const std::string p = desktop ? "desktop_" : "cli_";
  attrs[p + "last_seen_at"] = now;
  attrs[p + "version"] = version;
  attrs[p + "os"] = os;
  nlohmann::ordered_json j;
  j["user_id"] = user;
  j["last_request_at"] = now;
  j["custom_attributes"] = attrs;
  return j.dump(1);
}

Reporter::Reporter(std::shared_ptr<httputil::Client> client, concurrent::Clock& clock,
                   std::shared_ptr<const qftp::Identity> identity, Options o)
    : client_(std::move(client)), clock_(clock), identity_(std::move(identity)), o_(std::move(o)) {}

Error Reporter::Report(const std::string& user, const std::string& version, bool desktop, Authorizer& auth) {
  std::lock_guard lock(mu_);
  concurrent::Clock& clock = clock_;
  if (last_ && clock.Now() - *last_ < 1h) return {};
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  httputil::Request req;
  req.Method = "POST";
  req.Url = (o_.LegacyBase.empty() ? endpoints::Current().LegacyRest : o_.LegacyBase) + "/hooks/intercom/user";
  req.Body = Body(user, version, desktop, o_.OS.empty() ? ThisOS() : o_.OS, now);
  req.Header.Set("User-Agent", identity_->UserAgent());
  if (Error err = auth.Authorize(req)) {
    log::Printf("Qauth => intercom err: {}", err.Message());
    return err;
  }
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", "application/json");
  auto [ctx, cancel] = concurrent::WithTimeout(concurrent::Background(), o_.Timeout, clock);
  req.Ctx = ctx;
  auto res = client_->Send(req);
  cancel();
  if (!res) {
    log::Printf("ic error {}", res.error().Message());
    return res.error();
  }
  last_ = clock.Now();
  return {};
}

}  // namespace qorsa::intercom
