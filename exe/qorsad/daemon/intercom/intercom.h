// The account activity report: tells the service's customer-messaging hook, at most once an
// hour, that the user has used this client.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/identity.h"

namespace qorsa::intercom {

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual Error Authorize(httputil::Request& req) = 0;
};

struct Options {
  std::string LegacyBase;  // none: the process-wide endpoints
  std::string OS;          // none: this system's description
  concurrent::Duration Timeout = std::chrono::seconds(30);
};

// The report body of one edition, indented by one blank per level.
std::string Body(const std::string& user, const std::string& version, bool desktop, const std::string& os, int64_t now);

// One reporter per process, made by its composition root; reports are serialised, and one that
// comes within an hour of the last successful one sends nothing.
class Reporter {
 public:
  // The reports go through client, timed by clock; identity names the client to the service.
  Reporter(std::shared_ptr<httputil::Client> client, concurrent::Clock& clock,
           std::shared_ptr<const qftp::Identity> identity, Options o);
  Error Report(const std::string& user, const std::string& version, bool desktop, Authorizer& auth);

 private:
  const std::shared_ptr<httputil::Client> client_;
  concurrent::Clock& clock_;
  const std::shared_ptr<const qftp::Identity> identity_;
  Options o_;
  std::mutex mu_;
  std::optional<concurrent::Time> last_;
};

}  // namespace qorsa::intercom
