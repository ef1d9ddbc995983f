/*
 * Turns measurements into JSON and posts that text to the upload address. ToJSON builds one result
 * with its keys in a set order, and ResultsJSON gathers results into the indented list that a run
 * both uploads and returns. PostResults sends a finished text once, under its own time limit, and
 * treats every status but 200 as an error.
 */
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/encode/jsondump/jsondump.h"
#include "pkg/network/qftp/transport.h"
#include "tools/network_debugger/network_debugger.h"

namespace qorsa::network_debugger {
namespace {

nlohmann::ordered_json TimeJSON(const datetime::Time& t) { return datetime::FormatRFC3339Nano(t); }

}  // namespace

// Numbers without a name appear in lower-case hex without padding, so 0x0300 gives "0x300". The
// result stays readable when a peer negotiates something not listed.
std::string tlsVersionString(uint16_t v) {
  switch (v) {
    case 0x0301: return "TLS1.0";
    case 0x0302: return "TLS1.1";
    case 0x0303: return "TLS1.2";
    case 0x0304: return "TLS1.3";
    default: return fmt::format("0x{:x}", v);
  }
}

// Has names for three TLS 1.3 suites and two ECDHE-RSA ones. To name another suite, add a case;
// until then it shows as hex, as 0xCCA9 does with "0xcca9".
std::string tlsCipherString(uint16_t id) {
  switch (id) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0xC02F: return "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    case 0xC030: return "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384";
    default: return fmt::format("0x{:x}", id);
  }
}

// The ordered type keeps keys in the order they are written here, and the tests compare the exact
// text, so moving a line changes the output.
nlohmann::ordered_json ToJSON(const HTTPResult& r) {
  using J = nlohmann::ordered_json;
  // Optional parts begin as null and keep their key, so a reader finds the same keys in each
  // result.
  J tls = nullptr;
  if (r.TLS) {
    tls = J{{"version", r.TLS->Version},
            {"cipher_suite", r.TLS->CipherSuite},
            {"alpn", r.TLS->ALPNProtocol},
            {"server_name", r.TLS->ServerName},
            {"peer_certs", r.TLS->PeerCerts}};
  }
  const Timing& t = r.Timing;
  J addrs = nullptr;
  if (t.DNSDoneAddrs) {
    // A lookup that returned no addresses gives [], while no lookup at all gives null.
    addrs = J::array();
    for (const auto& a : *t.DNSDoneAddrs) addrs.push_back(J{{"IP", a.IP}, {"Zone", a.Zone}});
  }
  J timing = J{{"dns_start", TimeJSON(t.DNSStart)},
               {"dns_done", TimeJSON(t.DNSDone)},
               {"dns_done_addrs", addrs},
               {"dns_done_coalesced", t.DNSDoneCoalesced},
               {"connect_start", TimeJSON(t.ConnectStart)},
               {"connect_done", TimeJSON(t.ConnectDone)},
               {"tls_start", TimeJSON(t.TLSHandshakeStart)},
               {"tls_done", TimeJSON(t.TLSHandshakeDone)},
               {"wrote_request", TimeJSON(t.WroteRequest)},
               {"first_byte", TimeJSON(t.FirstResponseByte)},
               {"end", TimeJSON(t.End)}};
  J platform = nullptr;
  if (r.TCP.PlatformData) {
    // Set but empty data gives {} and not null. The map is sorted, so the keys come out in
    // alphabetical order.
    platform = J::object();
    for (const auto& [k, v] : *r.TCP.PlatformData) platform[k] = v;
  }
  J tcp = J{{"network", r.TCP.Network},       {"local_addr", r.TCP.LocalAddr}, {"remote_addr", r.TCP.RemoteAddr},
            {"bytes_sent", r.TCP.BytesSent},  {"bytes_recv", r.TCP.BytesRecv}, {"pmtu", r.TCP.PathMTU},
            {"rtt_usec", r.TCP.RTTUsec},      {"rto_usec", r.TCP.RTOUsec},     {"send_cwnd", r.TCP.SendCwnd},
            {"platform_data", platform}};
  return J{{"when", TimeJSON(r.When)},
           {"xid", r.Xid},
           {"target", r.Target},
           {"ip_family", r.IPFamily},
           {"method", r.Method},
           {"proto", r.Proto},
           {"status", r.Status},
           {"err", r.Err},
           {"payload_bytes", r.PayloadBytes},
           {"tls", tls},
           {"timing", timing},
           {"tcp", tcp}};
}

std::string ResultsJSON(const std::vector<HTTPResult>& results) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : results) list.push_back(ToJSON(r));
  return jsondump::Text(list, 1);
}

// Makes a single attempt and returns the first error met, from the preparation, the transport or
// the status.
Error PostResults(const concurrent::Context& parent, const std::string& json, const std::string& url, const RequestPrep& prepare,
                  concurrent::Clock& clock, std::shared_ptr<httputil::Client> client,
                  std::chrono::milliseconds timeout) {
  httputil::Request req;
  req.Method = "POST";
  req.Url = url;
  req.Body = json;
  req.Header.Set("Content-Type", "application/json");
  if (prepare) {
    // Runs once the address is set, because the preparation may decide by it whether to add a
    // token. An error here ends the call before a client is made or the time limit starts.
    if (Error e = prepare(req)) return e;
  }
  if (!client) client = httputil::NewHttpClient(httputil::DefaultDialOptions());
  // A stuck collector must not hold the caller for ever.
  auto [ctx, cancel] = concurrent::WithTimeout(parent, timeout, clock);
  req.Ctx = ctx;
  auto res = httputil::Do(*client, req);
  // Releases the timer on both outcomes, before the result is looked at.
  cancel();
  if (!res) return res.error();
  // Other success codes fail too: 201 gives "bad status code: 201".
  if (res->StatusCode != 200) return errors::Errorf("bad status code: {}", res->StatusCode);
  return {};
}

}  // namespace qorsa::network_debugger
