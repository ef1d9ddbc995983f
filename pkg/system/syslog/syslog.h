// Syslog writers: the local syslog through syslog(3), or a network syslog over UDP or TCP.
//
// One Write is one message. Network messages are framed "<PRI>TIMESTAMP HOST TAG[PID]: MSG\n"
// (RFC 3339 time stamp); a TCP stream separates messages by the line feed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::syslog {

// Priority = facility | severity; facility 0 is the kernel's (syslog(3) replaces it by "user").
enum Severity : int { LOG_EMERG = 0, LOG_ALERT, LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG };

class Writer {
 public:
  virtual ~Writer() = default;
  // Sends one message; a trailing line feed of msg is not part of the message.
  virtual Error Write(std::string_view msg) = 0;
};

// The local syslog. syslog(3) reports no failures, so this never fails.
Result<std::unique_ptr<Writer>> NewLocal(int priority, std::string tag);

// A network syslog: network "udp" or "tcp" (also "udp4", "tcp6", ...), addr "host:port".
// A failed send reconnects once and sends again.
Result<std::unique_ptr<Writer>> Dial(std::string network, std::string addr, int priority, std::string tag);

// Opens the writers for whoever chooses between them.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<std::unique_ptr<Writer>> Local(int priority, const std::string& tag) = 0;
  virtual Result<std::unique_ptr<Writer>> Dial(const std::string& network, const std::string& addr, int priority,
                                               const std::string& tag) = 0;
};

// The opener of this machine's syslog and of network ones: NewLocal and Dial.
Opener& System();

}  // namespace qorsa::syslog
