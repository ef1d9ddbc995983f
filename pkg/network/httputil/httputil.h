// HTTP requests of the daemon: one client type over libcurl, the request identifier, and the
// process-wide proxy choice.
//
// A Client keeps a pool of transfer handles that share one connection cache, so sequential and
// concurrent requests to one host reuse their TLS connections. Every client verifies
// certificates against the system's roots plus the extra CA of the endpoints' ca_file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/io/io.h"

namespace settings {
class ProxySettings;
}

namespace qorsa::httputil {

// Header fields in order; names compare without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every field of that name
  void Del(std::string_view name);
  // The first value of the name, empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method = "GET";
  std::string Url;
  Headers Header;
  std::optional<std::string> Body;  // none: no body is sent
  // A body streamed while it is sent, in place of Body: exactly BodyLength bytes are read from
  // it; a read failure or an early end fails the request with that error.
  io::Reader* BodyReader = nullptr;
  int64_t BodyLength = 0;
  concurrent::Context Ctx;          // cancellation and deadline; Background by default
  // When positive: the request fails as timed out once the connection has not been made, or no
  // byte has gone either way, for this long.
  std::chrono::milliseconds IdleLimit{0};
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // the reason phrase ("OK")
  Headers Header;
  std::string Body;
};

// An answer whose body is read as it arrives, for bodies too big to hold in memory. Reading
// ends with 0 after the last byte; a transfer that breaks off (a dropped connection, the
// request's context done) fails the read that meets it. Closing before the end drops the
// connection; the body must be closed or destroyed on the task that reads it.
struct StreamedResponse {
  int StatusCode = 0;
  std::string Status;
  Headers Header;
  std::unique_ptr<io::ReadCloser> Body;
};

// Address families, tried first by the dialler.
enum class Family { IPv6 = 0, IPv4 = 1 };

class FamilyChecker {
 public:
  virtual ~FamilyChecker() = default;
  virtual bool CanUseIpv6() = 0;
};

// A name lookup: the host's addresses as text ("127.0.0.1", "::1") in the resolver's order.
using Resolver = std::function<Result<std::vector<std::string>>(const concurrent::Context&, const std::string& host)>;
// A connected socket on network ("tcp", "tcp4" or "tcp6") to "host:port" (IPv6 in brackets);
// the caller owns the descriptor. ctx ends a connect that is still under way.
using Dialer = std::function<Result<int>(const concurrent::Context&, const std::string& network,
                                         const std::string& address)>;

struct DialOptions {
  Family Preferred = Family::IPv4;
  bool ShuffleIPs = true;
  std::shared_ptr<FamilyChecker> Checker;  // none answers true
  Resolver Resolve;                        // none: the system's
  Dialer Dial;                             // none: SystemDial
};
DialOptions DefaultDialOptions();

// Resolves the host and dials its addresses one after another: with one address, or while the
// checker refuses IPv6, the preferred family's addresses (shuffled) before the other's;
// otherwise every address in the resolver's order on "tcp".
Dialer NewSequentialDialer(DialOptions options);
Result<std::vector<std::string>> SystemResolve(const concurrent::Context& ctx, const std::string& host);
Result<int> SystemDial(const concurrent::Context& ctx, const std::string& network, const std::string& address);
std::string JoinHostPort(const std::string& host, const std::string& port);
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request as it is and reads the whole answer. Any status is a response; only a
  // failure to get one is an error (a UrlError over its cause).
  virtual Result<Response> Send(Request& req) = 0;
  // Returns once the answer's headers are in; the body follows through the answer. The
  // default reads the whole answer first.
  virtual Result<StreamedResponse> SendStreamed(Request& req);
};

std::shared_ptr<Client> NewHttpClient(const DialOptions& options = DefaultDialOptions());

// Whether the address answers at all, through a client of its own made for this probe: any
// status counts; a failure to get one is the error.
Error CanReach(const std::string& url);

// The request identifier: 16 characters of the Base64 of 25 random letters.
std::string GenerateXID();
// RFC 3986 unreserved characters stay, every other byte becomes %XX (so "/" too).
std::string PercentEncode(std::string_view s);

// Sends through the client with the request's "x-id" (a fresh one when it has none). A failure
// reads "xid: <id>: <cause>"; a cancelled request "xid: <id>: <op> <url>: context canceled".
Result<Response> Do(Client& client, Request& req);
// The same for a streamed answer; a failure while the body is read is the body's own.
Result<StreamedResponse> DoStreamed(Client& client, Request& req);

// --- errors -------------------------------------------------------------------------------

// A failed request: `<Op> "<url>": <inner>`.
class UrlErrorNode final : public errors::Node {
 public:
  UrlErrorNode(std::string op, std::string url, Error inner)
      : op_(std::move(op)), url_(std::move(url)), inner_(std::move(inner)) {}
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }
  std::string Message() const override;
  Error Unwrap() const override { return inner_; }

 private:
  std::string op_, url_;
  Error inner_;
};

// A network failure that can tell whether it was a time-out or may pass by itself.
class NetErrorNode final : public errors::Node {
 public:
  NetErrorNode(std::string message, bool timeout, bool temporary, Error inner = {})
      : message_(std::move(message)), timeout_(timeout), temporary_(temporary), inner_(std::move(inner)) {}
  bool Timeout() const { return timeout_; }
  bool Temporary() const { return temporary_; }
  std::string Message() const override;
  Error Unwrap() const override { return inner_; }

 private:
  std::string message_;
  bool timeout_, temporary_;
  Error inner_;
};

// A failed name lookup: "lookup <name>: no such host".
class DnsErrorNode final : public errors::Node {
 public:
  DnsErrorNode(std::string name, bool notFound) : name_(std::move(name)), notFound_(notFound) {}
  const std::string& Name() const { return name_; }
  bool IsNotFound() const { return notFound_; }
  std::string Message() const override;

 private:
  std::string name_;
  bool notFound_;
};

// --- proxies ------------------------------------------------------------------------------

// A parsed proxy address. The credentials are kept apart from the address so that no text made
// from the address carries them.
struct ProxyAddress {
  std::string Scheme = "https";
  std::string Host;
  int Port = 0;
  std::optional<std::string> User;  // decoded
  std::optional<std::string> Password;
  std::string HostPort() const;  // "host:port", IPv6 in brackets
  // "scheme://host:port", without credentials: the form for logs and errors.
  std::string Redacted() const;
};

// "https://[user[:password]@]host:port" with user and password percent-encoded.
Result<std::string> ProxyUrl(const settings::ProxySettings& s);
// Reads an address of ProxyUrl's form (or "host:port", taken as https); credentials decoded.
Result<ProxyAddress> ParseProxyUrl(std::string_view url);

// Null clears; an invalid address leaves the previous proxy and returns the error.
Error SetManualProxy(const settings::ProxySettings* s);
// The same from a "user:password@host:port" start word.
Error SetManualProxyText(std::string_view text);
void SetUseSystemProxy(bool on);
std::optional<ProxyAddress> ManualProxy();
bool UseSystemProxy();

// The proxy for one request: the manual one, else (system proxy on) HTTPS_PROXY/HTTP_PROXY by
// scheme unless NO_PROXY names the host or the host is loopback, else none.
std::optional<ProxyAddress> ProxyFor(std::string_view url);
std::optional<ProxyAddress> EnvironmentProxyFor(std::string_view url);

// Which proxy a request to an address goes through, as the composition root chooses it; none:
// the request goes direct.
class ProxyChoice {
 public:
  virtual ~ProxyChoice() = default;
  virtual std::optional<ProxyAddress> For(std::string_view url) const = 0;
};

// Every request goes direct, whatever the process or the environment name.
class DirectProxyChoice final : public ProxyChoice {
 public:
  std::optional<ProxyAddress> For(std::string_view) const override { return std::nullopt; }
};

// The process-wide choice that SetManualProxy and SetUseSystemProxy make (ProxyFor).
class ProcessProxyChoice final : public ProxyChoice {
 public:
  std::optional<ProxyAddress> For(std::string_view url) const override { return ProxyFor(url); }
};

// A client that always goes through the given proxy, for the proxy test.
Result<std::shared_ptr<Client>> TestProxyClient(const settings::ProxySettings& s);

// --- TLS and counters ---------------------------------------------------------------------

// PEM certificates trusted besides the system's roots, by every client made afterwards and by
// the gRPC connection; the endpoints' ca_file when the daemon starts. Empty clears.
void SetExtraRootsPem(std::string pem);
std::string ExtraRootsPem();
// Where the TLS library keeps the system's roots, and their text as the process read it once
// at start, for TrustedRootsPem; this package reads no file itself.
std::string SystemRootsFile();
void SetSystemRootsPem(std::string pem);
// With extra roots set, the system's roots (as SetSystemRootsPem gave them) followed by the
// extra ones, as one PEM text (for gRPC's credentials); empty without extra roots, which leaves
// gRPC its own defaults.
std::string TrustedRootsPem();

// Connections dialled by clients of this package since start.
uint64_t ConnectionCount();

// Logs "CONCOUNT: connections dialed: N" every 5 seconds of clock until destroyed.
class ConnectionTrace {
 public:
  explicit ConnectionTrace(concurrent::Clock& clock);
  ~ConnectionTrace();
  ConnectionTrace(const ConnectionTrace&) = delete;
  ConnectionTrace& operator=(const ConnectionTrace&) = delete;

 private:
  struct State;
  static void Arm(concurrent::Clock& clock, const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};
// The trace when env (the value of QORSAD_TRACE_TCP_CONNECTION) is set and not empty, else none.
std::unique_ptr<ConnectionTrace> StartConnectionTrace(concurrent::Clock& clock, const char* env);

// --- tunnels for gRPC ---------------------------------------------------------------------

// A loopback listener that carries each accepted connection to target: through a CONNECT
// tunnel of the proxy that proxy() names at that moment (TLS to the proxy, basic authorisation
// when it has a user), or directly when it names none. gRPC has no dialler of its own, so its
// channel dials this listener and keeps its own TLS with the target; a proxy set or cleared
// later applies to the next connection.
class TunnelForwarder {
 public:
  virtual ~TunnelForwarder() = default;
  // "127.0.0.1:port" to dial.
  virtual std::string Address() const = 0;
  // The last failure to open a tunnel ("proxy server h:p returned 407 ..."); nil once one opened.
  virtual Error LastError() const = 0;
};
using ProxySource = std::function<std::optional<ProxyAddress>()>;
Result<std::unique_ptr<TunnelForwarder>> NewTunnelForwarder(ProxySource proxy, std::string target,
                                                          std::chrono::milliseconds timeout =
                                                              std::chrono::seconds(30));

// Replaces the access token inside text by "***" (no-op for an empty token).
std::string Redact(std::string text, std::string_view secret);

}  // namespace qorsa::httputil
