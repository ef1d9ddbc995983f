#include "pkg/system/syslog/syslog.h"

#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/core.h>

namespace qorsa::syslog {
namespace {

// Drops every line feed at the end, so "a\n\n" becomes "a"; those inside the text stay.
std::string Trim(std::string_view msg) {
  while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  return std::string(msg);
}

// The tag given to openlog is process-wide state, not per object, and closelog in the destructor
// resets it for the whole process.
class LocalWriter final : public Writer {
 public:
  LocalWriter(int priority, std::string tag) : priority_(priority), tag_(std::move(tag)) {
    ::openlog(tag_.c_str(), LOG_PID | LOG_NDELAY, 0);
  }
  ~LocalWriter() override { ::closelog(); }
  Error Write(std::string_view msg) override {
    // syslog needs zero-terminated text, which a string_view does not promise. The fixed "%s"
    // format keeps percent signs in the message literal.
    std::string m = Trim(msg);
    ::syslog(priority_, "%s", m.c_str());
    return {};
  }

 private:
  int priority_;
  std::string tag_;  // openlog keeps the pointer
};

std::string Timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that both parts divide as positive numbers: -12600 seconds
  // gives '-', 3 and 30, printed as "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

class NetWriter final : public Writer {
 public:
  NetWriter(std::string network, std::string addr, int priority, std::string tag)
      : network_(std::move(network)), addr_(std::move(addr)), priority_(priority), tag_(std::move(tag)) {
    // Zero-filled and read one byte short, so even a cut-off name stays terminated. If the call
    // fails, hostname_ keeps "localhost".
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) hostname_ = host;
  }
  ~NetWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Takes no lock itself: Dial calls it before the writer is shared, and Write calls it with mu_
  // held.
  Error Connect() {
    if (fd_ >= 0) {
      ::close(fd_);
      // The reset matters as much as the close: a negative fd_ after the address loop is what
      // signals failure.
      fd_ = -1;
    }
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:514" gives "[::1]" and "514", and
    // the brackets are then removed for getaddrinfo.
    size_t colon = addr_.rfind(':');
    if (colon == std::string::npos) return errors::Errorf("dial {} {}: missing port in address", network_, addr_);
    std::string host = addr_.substr(0, colon), port = addr_.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    if (network_.ends_with('4')) hints.ai_family = AF_INET;
    if (network_.ends_with('6')) hints.ai_family = AF_INET6;
    if (network_.starts_with("udp")) {
      hints.ai_socktype = SOCK_DGRAM;
    } else if (network_.starts_with("tcp")) {
      hints.ai_socktype = SOCK_STREAM;
    } else {
      return errors::Errorf("dial {}: unknown network", network_);
    }
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return errors::Errorf("dial {} {}: {}", network_, addr_, gai_strerror(rc));
    Error last;
    // Tries the resolved addresses in order and keeps the first that connects; if none does, the
    // error of the last attempt is reported.
    for (addrinfo* a = res; a; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last = errors::SyscallError("socket", errno);
        continue;
      }
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = fd;
        break;
      }
      last = errors::SyscallError("connect", errno);
      ::close(fd);
    }
    freeaddrinfo(res);
    if (fd_ < 0) return errors::Wrapf(last ? last : errors::New("no address"), "dial {} {}", network_, addr_);
    return {};
  }

  Error Write(std::string_view msg) override {
    // Held across send and reconnect, so lines from two threads cannot mix in a TCP stream and fd_
    // cannot change during a send.
    std::lock_guard lock(mu_);
    std::string line = fmt::format("<{}>{} {} {}[{}]: {}\n", priority_, Timestamp(), hostname_, tag_, getpid(), Trim(msg));
    Error err = fd_ >= 0 ? Send(line) : errors::New("not connected");
    if (!err) return {};
    if (Error c = Connect()) return c;
    // Starts again from the first byte, because the new connection has seen none of the line.
    return Send(line);
  }

 private:
  Error Send(std::string_view line) {
    while (!line.empty()) {
      // A stream socket may take part of the line, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a closed peer into an error return instead of a SIGPIPE.
      ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::SyscallError("write", errno);
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  std::mutex mu_;
  std::string network_, addr_;
  int priority_;
  std::string tag_, hostname_ = "localhost";
  int fd_ = -1;
};

}  // namespace

Result<std::unique_ptr<Writer>> NewLocal(int priority, std::string tag) {
  return std::unique_ptr<Writer>(new LocalWriter(priority, std::move(tag)));
}

Result<std::unique_ptr<Writer>> Dial(std::string network, std::string addr, int priority, std::string tag) {
  auto w = std::make_unique<NetWriter>(std::move(network), std::move(addr), priority, std::move(tag));
  if (Error err = w->Connect()) return errors::Fail(err);
  return std::unique_ptr<Writer>(std::move(w));
}

namespace {

class SystemOpener final : public Opener {
 public:
  Result<std::unique_ptr<Writer>> Local(int priority, const std::string& tag) override {
    return NewLocal(priority, tag);
  }
  Result<std::unique_ptr<Writer>> Dial(const std::string& network, const std::string& addr, int priority,
                                       const std::string& tag) override {
    return syslog::Dial(network, addr, priority, tag);
  }
};

}  // namespace

Opener& System() {
  static SystemOpener opener;
  return opener;
}

}  // namespace qorsa::syslog
