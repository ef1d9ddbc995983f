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
  std::shared_ptr<httputil::Client> Client;  // none: a plain client of its own
  std::string LegacyBase;                    // none: the process-wide endpoints
  concurrent::Clock* Clock = nullptr;        // required: a report without it fails
  std::shared_ptr<const qftp::Identity> Identity;  // required: names the client
  std::string OS;                            // none: this system's description
  concurrent::Duration Timeout = std::chrono::seconds(30);
};

// The report body of one edition, indented by one blank per level.
std::string Body(const std::string& user, const std::string& version, bool desktop, const std::string& os, int64_t now);

// One reporter per process, made by its composition root; reports are serialised, and one that
// comes within an hour of the last successful one sends nothing.
class Reporter {
 public:
  explicit Reporter(Options o);
  Error Report(const std::string& user, const std::string& version, bool desktop, Authorizer& auth);

 private:
  Options o_;
  std::mutex mu_;
  std::optional<concurrent::Time> last_;
};

}  // namespace qorsa::intercom
