// Dialling one address family after the other, and the trace of dialled connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "pkg/log/log.h"
#include "pkg/network/httputil/httputil.h"

namespace qorsa::httputil {
namespace {

// The dotted form of an IPv4 address, also of one written in IPv6 form; none for IPv6.
std::optional<std::string> AsIPv4(const std::string& ip) {
  in_addr a4;
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return ip;
  in6_addr a6;
  if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {0};
  if (!inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// Tries the addresses one at a time and returns the first connected socket, or else the error of
// the last attempt made. The list comes by value because the shuffle reorders it.
Result<int> DialList(const DialOptions& o, const concurrent::Context& ctx, const std::string& network,
                     std::vector<std::string> ips, const std::string& port, const Dialer& dial) {
  if (ips.empty()) return errors::Fail(errors::New("dialFamilySeq: no IPs to try"));
  if (o.ShuffleIPs && ips.size() > 1) {
    // Swaps each place, from the end, with one at or before it, picked by the clock's nanoseconds
    // modulo j + 1. With three addresses, j = 2 picks from 0 to 2 and j = 1 from 0 to 1. Stopping
    // before j = 0 also keeps the unsigned index from wrapping.
    for (size_t j = ips.size() - 1; j >= 1; --j) {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      size_t k = size_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) % (j + 1);
      std::swap(ips[j], ips[k]);
    }
  }
  Error last;
  for (const auto& ip : ips) {
    auto fd = dial(ctx, network, JoinHostPort(ip, port));
    if (fd) return fd;
    last = fd.error();
    // Once the context has ended no further address is tried; the caller still gets the error of
    // the attempt just made.
    if (ctx.Err()) break;
  }
  return errors::Fail(last);
}

}  // namespace

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // Without brackets SplitHostPort could not tell the colons of an IPv6 address from the one
  // before the port: "::1" and "80" give "[::1]:80".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Cuts at the last colon and strips the brackets: "[::1]:80" gives "::1" and "80". "::1:80" is
// refused for its bare colons and "h:" for its empty port, while an empty host passes.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return errors::Fail(errors::Errorf("address {}: missing port in address", address));
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return errors::Fail(errors::Errorf("address {}: missing ']' in address", address));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return errors::Fail(errors::Errorf("address {}: too many colons in address", address));
  }
  if (port.empty()) return errors::Fail(errors::Errorf("address {}: missing port in address", address));
  return std::pair{host, port};
}

Result<std::vector<std::string>> SystemResolve(const concurrent::Context&, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    // Only these two codes mean that the name has no address; DnsErrorNode words any other failure
    // as a temporary one.
    return errors::Fail(Error(std::make_shared<DnsErrorNode>(host, rc == EAI_NONAME || rc == EAI_NODATA)));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (!inet_ntop(a->ai_family, src, text, sizeof text)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

// Connects to one numeric address and hands over an open, non-blocking, close-on-exec descriptor,
// which the caller must close. When the dial fails after the socket was made, the descriptor is
// closed here.
Result<int> SystemDial(const concurrent::Context& ctx, const std::string& network, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return errors::Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags keep this call from starting a lookup of its own. Together with ai_family
  // they make "tcp4" refuse an address such as "::1".
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res) != 0 || !res) {
    return errors::Fail(errors::Errorf("dial {} {}: not a numeric address of that network", network, address));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int e = errno;
    freeaddrinfo(res);
    return errors::Fail(errors::WithInner(fmt::format("dial {} {}", network, address), errors::SyscallError("socket", e)));
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  int err = rc == 0 ? 0 : errno;
  // Waits in short slices so that the request's cancellation ends a slow connect.
  while (err == EINPROGRESS) {
    if (Error c = ctx.Err()) {
      ::close(fd);
      return errors::Fail(c);
    }
    // After a timeout (n = 0) or an interrupted poll, err is still EINPROGRESS, so the loop looks
    // at the context again after about 100 ms at the latest.
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) {
      err = errno;
      break;
    }
    if (n > 0) {
      // Readiness says only that the connect has finished. SO_ERROR tells how, with 0 for success,
      // and storing it in err ends the loop.
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  // A peer that resets the connection at once leaves a socket that is no longer connected:
  // that is a failed dial, not a socket for the caller to find dead.
  if (err == 0) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      err = errno;
      int pending = 0;
      socklen_t plen = sizeof pending;
      // ENOTCONN does not say why the connection went, but SO_ERROR may. Reading SO_ERROR also
      // clears it, so a 0 here becomes ECONNRESET; otherwise err would be 0 and the dead socket
      // would be returned.
      if (err == ENOTCONN && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &plen) == 0) {
        err = pending != 0 ? pending : ECONNRESET;
      }
    }
  }
  if (err != 0) {
    ::close(fd);
    return errors::Fail(Error(std::make_shared<NetErrorNode>(fmt::format("dial {} {}", network, address), false, false,
                                                             errors::SyscallError("connect", err))));
  }
  // libcurl drives the socket without blocking; others may set what they need.
  return fd;
}

// The returned dialler resolves the host, then chooses between one pass over the resolver's list
// and one pass for each family. It ignores the network its caller names and passes its own to the
// inner dialler. The options live by value in the closure.
Dialer NewSequentialDialer(DialOptions o) {
  return [o = std::move(o)](const concurrent::Context& ctx, const std::string&, const std::string& address) -> Result<int> {
    auto hp = SplitHostPort(address);
    if (!hp) return errors::Fail(hp.error());
    // The conditional yields a temporary, and binding it to a const reference keeps it alive to
    // the end of the call.
    const Resolver& resolve = o.Resolve ? o.Resolve : Resolver(SystemResolve);
    const Dialer& dial = o.Dial ? o.Dial : Dialer(SystemDial);
    auto ips = resolve(ctx, hp->first);
    if (!ips) return errors::Fail(ips.error());
    std::vector<std::string> v4, v6;
    for (const auto& ip : *ips) {
      if (auto four = AsIPv4(ip)) {
        v4.push_back(*four);
      } else {
        v6.push_back(ip);
      }
    }
    // The checker is asked only when there is more than one address, so a lone "::1" is dialled as
    // "tcp6" below. Having no checker counts as IPv6 being allowed.
    if (ips->size() > 1 && (!o.Checker || o.Checker->CanUseIpv6())) {
      // Both families allowed: every address in the resolver's order.
      DialOptions inOrder = o;
      inOrder.ShuffleIPs = false;
      // A failure on this path is returned as it is, without the "all address families failed"
      // text added below.
      return DialList(inOrder, ctx, "tcp", *ips, hp->second, dial);
    }
    const bool v4First = o.Preferred != Family::IPv6;
    // Each list is passed to DialList separately, so a shuffle mixes addresses within a family but
    // never across the two.
    std::pair<const char*, std::vector<std::string>*> lists[] = {{v4First ? "tcp4" : "tcp6", v4First ? &v4 : &v6},
                                                                  {v4First ? "tcp6" : "tcp4", v4First ? &v6 : &v4}};
    Error last;
    for (auto& [network, list] : lists) {
      if (list->empty()) continue;
      auto fd = DialList(o, ctx, network, *list, hp->second, dial);
      if (fd) return fd;
      last = fd.error();
      if (ctx.Err()) break;
    }
    // last is still empty only when the resolver gave no address and both lists were skipped.
    if (!last) last = errors::New("dialFamilySeq: no IPs to try");
    return errors::Fail(errors::Wrap(last, "dial: all address families failed"));
  };
}

// --- the connection trace ---------------------------------------------------------------------

struct ConnectionTrace::State {
  std::mutex mu;
  // Set under mu by the destructor, for a callback that has already begun and that stopping the
  // timer may come too late for.
  bool stopped = false;
  concurrent::Timer timer;
};

ConnectionTrace::ConnectionTrace(concurrent::Clock& clock) : s_(std::make_shared<State>()) {
  Arm(clock, s_);
}

ConnectionTrace::~ConnectionTrace() {
  std::lock_guard lock(s_->mu);
  s_->stopped = true;
  s_->timer.Stop();
}

// Arms one five-second timer whose callback logs and arms the next. The callback holds the state
// weakly, since the state owns the timer and a strong pointer would keep both alive. The clock is
// held by reference and must outlive the trace.
void ConnectionTrace::Arm(concurrent::Clock& clock, const std::shared_ptr<State>& s) {
  std::weak_ptr<State> weak = s;
  s->timer = clock.AfterFunc(std::chrono::seconds(5), [&clock, weak] {
    auto s = weak.lock();
    if (!s) return;
    // Declared after s, the lock is released first, so the mutex is still there if s turns out to
    // be the last owner.
    std::lock_guard lock(s->mu);
    if (s->stopped) return;
    log::Printf("CONCOUNT: connections dialed: {}", ConnectionCount());
    // Arming under the mutex means the destructor either stops this new timer or has set stopped
    // before the check above.
    Arm(clock, s);
  });
}

std::unique_ptr<ConnectionTrace> StartConnectionTrace(concurrent::Clock& clock, const char* env) {
  // Any non-empty value turns the trace on, "0" included; otherwise the caller gets a null
  // pointer.
  if (env == nullptr || *env == '\0') return nullptr;
  return std::make_unique<ConnectionTrace>(clock);
}

}  // namespace qorsa::httputil
