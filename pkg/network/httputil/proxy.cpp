/*
 * Decides which proxy a request uses and converts proxy addresses between settings, text and
 * parsed form. Text from the settings, a start word or the environment passes through
 * ParseProxyUrl, the one place where an address is checked and its credentials decoded. The manual
 * proxy and the environment switch live in one process-wide state: the setters change it, and
 * ProxyFor reads it anew for each request, manual choice first. Environment variables are read at
 * lookup time and not kept.
 */
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <arpa/inet.h>

#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/proto/settings/settings.pb.h"

namespace qorsa::httputil {
namespace {


// Undoes PercentEncode: "%2F" gives 2 * 16 + 15 = 47, which is '/'. A '+' stays a plus, and a
// cut-off or non-hex escape fails the whole text.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    auto hexval = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must exist: in "%4" i + 2 is 2 and the size is 2, so it fails, while "%41"
    // passes.
    if (i + 2 >= s.size()) return errors::Fail(errors::New("invalid escape"));
    int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
    if (hi < 0 || lo < 0) return errors::Fail(errors::New("invalid escape"));
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The mutex guards the manual pointer only; the environment switch is atomic and is read without
// the lock. The address is const and is replaced as a whole, never edited in place.
struct ProxyState {
  std::mutex mu;
  std::shared_ptr<const ProxyAddress> manual;
  std::atomic<bool> useEnvironment{false};
};

ProxyState& State() {
  static ProxyState s;
  return s;
}

// A variable set to an empty text counts as unset, so an empty upper-case one falls through to the
// lower-case one.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// An entry covers the host itself and its subdomains: "corp.test", ".corp.test" and "*.corp.test"
// each match both "corp.test" and "a.corp.test", but not "mycorp.test".
bool NoProxyMatches(const std::string& host, const std::string& port) {
  std::string list = Env("NO_PROXY", "no_proxy");
  if (list == "*") return true;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Moving past the end after the last entry stops the loop; an empty list makes one pass with
    // an empty item.
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.empty()) continue;
    for (char& c : item) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string itemPort;
    // Splits off a port only at a single colon outside brackets, so a bare IPv6 entry such as
    // "::1" stays whole.
    if (auto colon = item.rfind(':'); colon != std::string::npos && item.find(']') == std::string::npos &&
                                      item.find(':') == colon) {
      itemPort = item.substr(colon + 1);
      item = item.substr(0, colon);
    }
    if (!itemPort.empty() && itemPort != port) continue;
    if (item.starts_with("*.")) item = item.substr(1);
    if (item.starts_with(".")) {
      if (host.ends_with(item) || host == item.substr(1)) return true;
    } else if (host == item || host.ends_with("." + item)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes above 127 positive, so the shift below stays within the
  // 16 hex digits.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string ProxyAddress::HostPort() const {
  // Brackets keep the colons of an IPv6 host apart from the port: "::1" with 8080 gives
  // "[::1]:8080".
  std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return h + ":" + std::to_string(Port);
}

std::string ProxyAddress::Redacted() const { return Scheme + "://" + HostPort(); }

Result<std::string> ProxyUrl(const settings::ProxySettings& s) {
  std::string user;
  if (!s.username().empty()) {
    // Encoding keeps separators inside a name from splitting the URL: "a:b@c" becomes "a%3Ab%40c".
    // A password without a user is left out.
    user = PercentEncode(s.username());
    if (!s.password().empty()) user += ":" + PercentEncode(s.password());
    user += "@";
  }
  std::string host = s.host();
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  std::string url = "https://" + user + host + ":" + std::to_string(s.port());
  // Parsing the result at once rejects settings without a usable host or port here, before a
  // caller gets the text.
  if (auto p = ParseProxyUrl(url); !p) return errors::Fail(p.error());
  return url;
}

Result<ProxyAddress> ParseProxyUrl(std::string_view url) {
  ProxyAddress p;
  std::string_view rest = url;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    p.Scheme = std::string(rest.substr(0, sep));
    for (char& c : p.Scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(sep + 3);
  }
  if (p.Scheme != "https" && p.Scheme != "http") return errors::Fail(errors::Errorf("unsupported proxy scheme {:?}", p.Scheme));
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The last '@' ends the credentials, so an unencoded '@' in a password still parses; the first
  // ':' then divides user from password.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = userinfo.find(':');
    auto u = PercentDecode(userinfo.substr(0, colon));
    if (!u) return errors::Fail(errors::New("invalid escape in proxy user"));
    p.User = *u;
    // "u@h:1" leaves the password unset, while "u:@h:1" sets an empty one.
    if (colon != std::string_view::npos) {
      auto pw = PercentDecode(userinfo.substr(colon + 1));
      if (!pw) return errors::Fail(errors::New("invalid escape in proxy password"));
      p.Password = *pw;
    }
  }
  // Never put the text itself in the message: it may hold credentials.
  auto u = endpoints::ParseUrl("x://" + std::string(rest));
  // The placeholder scheme lets the URL parser split host and port; anything after the port, such
  // as a path, is refused.
  if (!u || u->Rest.size() > 0 || u->Port.empty()) return errors::Fail(errors::New("invalid proxy address: host and port needed"));
  p.Host = u->Host;
  p.Port = std::stoi(u->Port);
  return p;
}

Error SetManualProxy(const settings::ProxySettings* s) {
  if (!s) {
    std::lock_guard lock(State().mu);
    State().manual.reset();
    return {};
  }
  // Building and parsing happen before the lock is taken, so an error returns with the old proxy
  // still in place.
  auto url = ProxyUrl(*s);
  if (!url) return url.error();
  auto p = ParseProxyUrl(*url);
  if (!p) return p.error();
  std::lock_guard lock(State().mu);
  State().manual = std::make_shared<const ProxyAddress>(std::move(*p));
  return {};
}

Error SetManualProxyText(std::string_view text) {
  auto p = ParseProxyUrl(text);
  if (!p) return p.error();
  std::lock_guard lock(State().mu);
  State().manual = std::make_shared<const ProxyAddress>(std::move(*p));
  return {};
}

void SetUseSystemProxy(bool on) { State().useEnvironment = on; }
bool UseSystemProxy() { return State().useEnvironment; }

std::optional<ProxyAddress> ManualProxy() {
  std::lock_guard lock(State().mu);
  if (!State().manual) return std::nullopt;
  // Returns a copy made under the lock, so a later change of the proxy doesn't affect a request
  // that already has its answer.
  return *State().manual;
}

std::optional<ProxyAddress> EnvironmentProxyFor(std::string_view url) {
  auto u = endpoints::ParseUrl(url);
  if (!u) return std::nullopt;
  if (IsLoopback(u->Host)) return std::nullopt;
  // NO_PROXY entries may name a port, so a URL without one gets its scheme's default for the
  // comparison.
  std::string port = u->Port.empty() ? (u->Scheme == "https" ? "443" : "80") : u->Port;
  if (NoProxyMatches(u->Host, port)) return std::nullopt;
  std::string proxy = u->Scheme == "https" ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  // An environment value without a scheme means a plain HTTP proxy, whereas ParseProxyUrl alone
  // would take it as https.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto p = ParseProxyUrl(proxy);
  // A value that doesn't parse counts as no proxy.
  if (!p) return std::nullopt;
  return *p;
}

std::optional<ProxyAddress> ProxyFor(std::string_view url) {
  // A manual proxy wins outright: neither NO_PROXY nor the loopback check applies to it.
  if (auto m = ManualProxy()) return m;
  if (UseSystemProxy()) return EnvironmentProxyFor(url);
  return std::nullopt;
}

}  // namespace qorsa::httputil
