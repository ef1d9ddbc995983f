// Measured uploads for the network diagnostics: one POST per address family with its DNS,
// connection, TLS and transfer moments, the negotiated TLS parameters and the bytes that
// crossed the connection, each described as an HTTPResult.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/datetime/datetime.h"
#include "pkg/errors/errors.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::network_debugger {

// "v4", "v6" or "both".
using IPMode = std::string;

struct IPAddr {
  std::string IP;    // text form
  std::string Zone;  // the IPv6 zone, or empty
};

// A moment that did not happen keeps the zero time.
struct Timing {
  datetime::Time DNSStart, DNSDone;
  std::optional<std::vector<IPAddr>> DNSDoneAddrs;  // none: no lookup was made
  bool DNSDoneCoalesced = false;
  datetime::Time ConnectStart, ConnectDone;
  datetime::Time TLSHandshakeStart, TLSHandshakeDone;
  datetime::Time WroteRequest, FirstResponseByte, End;
};

struct TLSInfo {
  std::string Version, CipherSuite, ALPNProtocol, ServerName;
  int PeerCerts = 0;
};

struct TCPInfo {
  std::string Network;  // "tcp4" or "tcp6"
  std::string LocalAddr, RemoteAddr;
  int64_t BytesSent = 0, BytesRecv = 0;  // TLS records included
  int PathMTU = 0;
  uint32_t RTTUsec = 0, RTOUsec = 0, SendCwnd = 0;
  std::optional<std::map<std::string, int64_t>> PlatformData;
};

struct HTTPResult {
  datetime::Time When;
  std::string Xid, Target, IPFamily;
  std::string Method = "POST";
  std::string Proto;
  int Status = 0;
  std::string Err;
  int64_t PayloadBytes = 0;
  std::optional<TLSInfo> TLS;  // none: no handshake finished
  network_debugger::Timing Timing;  // qualified: the member takes the type's name
  TCPInfo TCP;
};

nlohmann::ordered_json ToJSON(const HTTPResult& r);
// The list as JSON with a one-space indent.
std::string ResultsJSON(const std::vector<HTTPResult>& results);

// "TLS1.2"; an unknown number "0x%x".
std::string tlsVersionString(uint16_t v);
// "TLS_AES_128_GCM_SHA256"; an unknown number "0x%x".
std::string tlsCipherString(uint16_t id);

// Prepares a request before it is sent (headers, authorisation).
using RequestPrep = std::function<Error(httputil::Request&)>;
// The addresses of host for one family (AF_INET or AF_INET6); the system's resolver when null.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host, int family)>;

struct HttpTestOptions {
  // A request under way ends soon after this is done.
  concurrent::Context Ctx;
  std::string Target;
  int64_t PayloadSize = 0;  // as recorded
  IPMode Mode = "both";
  bool AttemptHTTP2 = true;
  bool DisableHTTP2 = false;
  bool KeepAlive = true;
  std::chrono::milliseconds Timeout{60000};
  // Each result as one JSON line; standard output when null.
  std::function<void(std::string_view line)> Output;
  std::string_view Payload;
  std::string Xid;
  RequestPrep Prepare;
  Resolver Resolve;
};

// One result per family tested ("v4" then "v6" for "both"). A failed test is logged and its
// result returned with Err set; the list itself never fails.
std::vector<HTTPResult> RunHttpTest(const HttpTestOptions& o);

// POSTs the results' JSON to the upload address through client, or a fresh one made like the
// cloud client's own (proxy settings included) when it is null, with the headers prepare sets
// (the agent among them); the timeout runs on clock, and the request ends with ctx too. Only 200 succeeds: "bad status code: %d" otherwise.
Error PostResults(const concurrent::Context& ctx, const std::string& json, const std::string& url, const RequestPrep& prepare,
                  concurrent::Clock& clock, std::shared_ptr<httputil::Client> client,
                  std::chrono::milliseconds timeout = std::chrono::minutes(2));

// --- the diagnostics run -------------------------------------------------------------------

struct DebugInfo {
  std::string Username;
  // The diagnostics share; empty (the default setting): nothing is allocated or uploaded.
  std::string ShareID;
  std::string Xid;
  std::string UserAgent;
  // Sets the account's bearer authorisation.
  RequestPrep Authorize;

  // Sets "x-id" and "User-Agent", then the authorisation, but only for an address that may see
  // the account's token (https on a configured service host).
  Error AddHttpHeader(httputil::Request& req) const;
  // <share>/NetworkDiagnostics/<first byte>/<first two bytes>/<user name> in the public-share
  // module; "unknown-username" in place of the last three for names shorter than three bytes.
  remotepath::RPath DumpPath() const;
};

using Allocator = std::function<Result<std::string>(const concurrent::Context& ctx, const remotepath::RPath& path,
                                                    const std::string& md5, int64_t size)>;

struct RunOptions {
  std::vector<int64_t> Sizes = {1 << 20, 5 << 20, 15 << 20, 50 << 20};
  concurrent::Clock* Clock = nullptr;  // required
  Resolver Resolve;
  // Measured without a share: one POST without a body to this address, per family.
  std::string LocalTarget;
  std::shared_ptr<httputil::Client> ResultClient;  // for PostResults; a fresh one when null
};

// Measures an upload of each size over both families into a fresh folder of the share, uploads
// the results there and gives their JSON. Without a share only LocalTarget is measured and
// nothing is uploaded. Fails with the allocation's error when a test file cannot be announced,
// before any request when the options have no clock, and with ctx's error as soon as ctx is done
// (the test under way is abandoned and nothing more is uploaded).
Result<std::string> RunNetworkDiagnostics(const concurrent::Context& ctx, const DebugInfo& info, const Allocator& allocate, const RunOptions& o);

}  // namespace qorsa::network_debugger
