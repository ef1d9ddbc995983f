/*
 * Parses and checks service addresses, holds the process-wide set of them and decides which
 * addresses may carry the account's token. SetByKey checks a configuration value with ParseUrl or
 * SplitHostPort and writes it to the caller's Endpoints, which takes effect for the process only
 * through Set. The token check compares the host of an address with the hosts of the service
 * roles. Both sides go through the same parser, which lower-cases them, so an exact comparison is
 * enough.
 */
#include "pkg/network/endpoints/endpoints.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace qorsa::endpoints {
namespace {

// Only ASCII letters change, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Checks characters, not structure. A colon is allowed because an IPv6 host arrives here with its
// brackets already removed.
bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '_';
  });
}

bool ValidPort(std::string_view p) {
  // The length limit keeps stoi from overflowing: at most 99999 reaches it, and the range check
  // below then refuses that.
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int v = std::stoi(std::string(p));
  return v > 0 && v < 65536;
}

// host[:port] or [v6]:port
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  std::string host, port;
  if (hp.starts_with("[")) {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return errors::Fail(errors::New("missing ']' in address"));
    // For "[::1]:443" the bracket closes at index 4, so the host is the 3 characters "::1" and the
    // rest is ":443".
    host = std::string(hp.substr(1, close - 1));
    auto rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":")) return errors::Fail(errors::New("junk after ']' in address"));
      port = std::string(rest.substr(1));
    }
  } else {
    auto colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      host = std::string(hp.substr(0, colon));
      port = std::string(hp.substr(colon + 1));
      // The split is at the last colon, so a bare "::1" gives host ":" and port "1". A colon left
      // in the host shows that brackets were missing.
      if (host.find(':') != std::string::npos) return errors::Fail(errors::New("IPv6 host needs brackets"));
    } else {
      host = std::string(hp);
    }
  }
  if (!ValidHost(host)) return errors::Fail(errors::New("invalid host"));
  // Catches a colon with no port after it, as in "h:", which the next check would let through as
  // an empty port. "[::1]" ends with "]", so its colons do not call for a port.
  if (hp.find(':') != std::string_view::npos && !hp.ends_with("]") && !ValidPort(port))
    return errors::Fail(errors::New("invalid port"));
  // Still needed for input such as "h:1]", which ends with "]" and skips the check above; its port
  // "1]" is refused here.
  if (!port.empty() && !ValidPort(port)) return errors::Fail(errors::New("invalid port"));
  return std::pair{Lower(host), port};
}

std::shared_mutex mu;
// Holds the built-in values from the first call until Set replaces them.
Endpoints& Global() {
  static Endpoints e;
  return e;
}

}  // namespace

Result<Url> ParseUrl(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return errors::Fail(errors::Errorf("not an absolute address: {}", url));
  Url u;
  u.Scheme = Lower(url.substr(0, sep));
  if (!std::all_of(u.Scheme.begin(), u.Scheme.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '+'; }))
    return errors::Fail(errors::Errorf("invalid scheme in {}", url));
  auto after = url.substr(sep + 3);
  // The authority stops at the first of these characters, so a host name written in the path or
  // query is not taken for the host. With none of them, it runs to the end.
  auto end = after.find_first_of("/?#");
  auto authority = after.substr(0, end);
  // The message leaves out the address, unlike the others here, so that a password does not end up
  // in it.
  if (authority.find('@') != std::string_view::npos)
    return errors::Fail(errors::New("credentials are not allowed in a service address"));
  auto hp = SplitHostPort(authority);
  if (!hp) return errors::Fail(errors::Errorf("{} in {}", hp.error().Message(), url));
  u.Host = hp->first;
  u.Port = hp->second;
  u.Rest = end == std::string_view::npos ? "" : std::string(after.substr(end));
  return u;
}

const Endpoints& Current() {
  std::shared_lock lock(mu);
  return Global();
}

void Set(Endpoints e) {
  std::unique_lock lock(mu);
  Global() = std::move(e);
}

std::vector<std::string> ServiceHosts(const Endpoints& e) {
  std::vector<std::string> hosts;
  for (const std::string* a : {&e.NewerRest, &e.LegacyRest, &e.FileSystem, &e.Reupload, &e.Websocket, &e.TokenServer,
                               &e.WebShare, &e.Push, &e.Diagnostics}) {
    // A role whose address does not parse adds no host, so it widens nothing.
    if (auto u = ParseUrl(*a)) hosts.push_back(u->Host);
  }
  if (auto hp = SplitHostPort(e.Grpc)) hosts.push_back(hp->first);
  // MaySendToken searches this list by halves and needs it sorted; unique also needs equal hosts
  // side by side.
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

bool MaySendToken(const Endpoints& e, std::string_view url) {
  auto u = ParseUrl(url);
  return u && MaySendToken(ServiceHosts(e), *u);
}

bool MaySendToken(const std::vector<std::string>& serviceHosts, const Url& u) {
  return u.Scheme == "https" && std::binary_search(serviceHosts.begin(), serviceHosts.end(), u.Host);
}

// Each field is assigned only after its value has passed the checks, so an error leaves *e as it
// was.
Error SetByKey(Endpoints* e, std::string_view key, std::string_view value) {
  struct Role {
    std::string_view key;
    // A pointer to member lets the one loop below check and store every role in the table.
    std::string Endpoints::*field;
    std::initializer_list<std::string_view> schemes;
  };
  static const Role roles[] = {
      {"newer_rest", &Endpoints::NewerRest, {"https", "http"}},
      // The account's bearer token goes to it: never in clear.
      {"legacy_rest", &Endpoints::LegacyRest, {"https"}},
      {"filesystem", &Endpoints::FileSystem, {"https", "http"}},
      {"reupload", &Endpoints::Reupload, {"https", "http"}},
      {"websocket", &Endpoints::Websocket, {"https", "http"}},
      {"token_server", &Endpoints::TokenServer, {"https", "http"}},
      {"web_share", &Endpoints::WebShare, {"https", "http"}},
      {"push", &Endpoints::Push, {"wss", "ws"}},
      {"identity_provider", &Endpoints::IdentityProvider, {"https", "http"}},
      {"update_repository", &Endpoints::UpdateRepository, {"https", "http"}},
      {"crash_collector", &Endpoints::CrashCollector, {"https", "http"}},
      {"diagnostics", &Endpoints::Diagnostics, {"https", "http"}},
      {"feedback", &Endpoints::Feedback, {"https", "http"}},
      {"website", &Endpoints::Website, {"https", "http"}},
      {"docs", &Endpoints::Docs, {"https", "http"}},
  };
  std::string v(value);
  if (key == "ca_file") {
    // An empty value is accepted and clears the extra certificate.
    if (!v.empty() && !v.starts_with("/")) return errors::Errorf("endpoints: ca_file must be an absolute path");
    e->CaFile = v;
    return {};
  }
  if (key == "grpc") {
    auto hp = SplitHostPort(v);
    if (!hp || hp->second.empty()) return errors::Errorf("endpoints: grpc must be host:port, not {:?}", v);
    e->Grpc = v;
    return {};
  }
  for (const Role& r : roles) {
    if (r.key != key) continue;
    while (v.size() > 1 && v.ends_with("/") && r.key != "web_share") v.pop_back();
    auto u = ParseUrl(v);
    if (!u) return errors::Errorf("endpoints: {}: {}", key, u.error().Message());
    if (std::find(r.schemes.begin(), r.schemes.end(), u->Scheme) == r.schemes.end()) {
      // A role that takes https alone gets a message that says why.
      if (r.schemes.size() == 1 && r.schemes.begin()[0] == "https") {
        return errors::Errorf("endpoints: {}: scheme {} is not allowed: the login token is sent there, so it must be https",
                              key, u->Scheme);
      }
      return errors::Errorf("endpoints: {}: scheme {} is not allowed", key, u->Scheme);
    }
    e->*r.field = v;
    return {};
  }
  return errors::Errorf("endpoints: unknown key {}", key);
}

}  // namespace qorsa::endpoints
