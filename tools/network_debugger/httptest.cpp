// One measured POST per family over libcurl. curl does the HTTP (and HTTP/2); the moments it
// does not report come from its callbacks, the TLS parameters and the byte counts from OpenSSL's
// callbacks on the connection's own transport, so records of the handshake are counted too.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <mutex>

#include <curl/curl.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "pkg/log/log.h"
#include "pkg/encode/jsondump/jsondump.h"
#include "tools/network_debugger/network_debugger.h"

namespace qorsa::network_debugger {
namespace {

datetime::Time Now() { return datetime::Time::Now(); }

// State that the curl and OpenSSL callbacks share during one request. RunOne keeps it on its stack
// and passes its address to both libraries. It only borrows r, ctx and payload, so they and the
// probe must outlive curl_easy_cleanup, because closing the connection still runs CountBytes.
struct Probe {
  HTTPResult* r = nullptr;
  const concurrent::Context* ctx = nullptr;
  std::string_view payload;
  size_t offset = 0;
  std::atomic<int64_t> sent{0}, recv{0};
};

// The static gives the process a single slot index, reserved on first use. OnSslCtx stores the
// Probe under it and OnTlsInfo reads it back, so both must go through this function.
int ProbeIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this before and after each transport operation; only the calls with BIO_CB_RETURN
// carry a result. The count is in processed, not in ret: a write of 517 bytes arrives with ret 1
// and processed 517.
long CountBytes(BIO* b, int oper, const char*, size_t, int, long, int ret, size_t* processed) {
  auto* p = reinterpret_cast<Probe*>(BIO_get_callback_arg(b));
  if (p && processed && ret > 0) {
    if (oper == (BIO_CB_READ | BIO_CB_RETURN)) p->recv.fetch_add(int64_t(*processed));
    if (oper == (BIO_CB_WRITE | BIO_CB_RETURN)) p->sent.fetch_add(int64_t(*processed));
  }
  // The returned value becomes the result of the BIO operation, so it has to be passed on
  // unchanged.
  return ret;
}

// Runs on each state change of the TLS connection. It finds its Probe through the SSL_CTX, stamps
// the handshake times, hooks the byte counters onto the transport and records what was negotiated.
void OnTlsInfo(const SSL* ssl, int where, int) {
  auto* p = static_cast<Probe*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ProbeIndex()));
  if (!p) return;
  Timing& t = p->r->Timing;
  if ((where & SSL_CB_HANDSHAKE_START) && t.TLSHandshakeStart.IsZero()) {
    t.TLSHandshakeStart = Now();
    // Before the first record goes out; every byte of the connection passes this transport.
    BIO* rb = SSL_get_rbio(ssl);
    BIO* wb = SSL_get_wbio(ssl);
    // Reading and writing often share one BIO; the null entry then keeps it from being visited
    // twice.
    for (BIO* b : {rb, wb == rb ? nullptr : wb}) {
      if (!b) continue;
      BIO_set_callback_ex(b, CountBytes);
      BIO_set_callback_arg(b, reinterpret_cast<char*>(p));
    }
  }
  // TLS 1.3 also reports post-handshake messages as handshakes: only the first one counts.
  if ((where & SSL_CB_HANDSHAKE_DONE) && !p->r->TLS) {
    t.TLSHandshakeDone = Now();
    TLSInfo info;
    info.Version = tlsVersionString(uint16_t(SSL_version(ssl)));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) info.CipherSuite = tlsCipherString(SSL_CIPHER_get_protocol_id(c));
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
    if (alpn) info.ALPNProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLen);
    // The strings and the chain read here belong to the SSL object: they are copied or counted,
    // and must not be freed.
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) info.ServerName = sni;
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) info.PeerCerts = sk_X509_num(chain);
    // Setting TLS also closes the guard above, so later handshake events leave TLSHandshakeDone
    // and the parameters as they are.
    p->r->TLS = info;
  }
}

// curl calls this once its own setup of the context is done and before the handshake. The extra
// roots join the ones curl loaded, and connections made from this context inherit the info
// callback.
CURLcode OnSslCtx(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::string pem = httputil::ExtraRootsPem();
  if (!pem.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    // Reads one certificate after another until a read yields none. The store takes its own
    // reference, so the one from the reader is released each time.
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, c);
      X509_free(c);
    }
    // The read that ends the loop leaves an error in OpenSSL's per-thread queue, where a later TLS
    // call could take it for its own.
    ERR_clear_error();
  }
  SSL_CTX_set_ex_data(ctx, ProbeIndex(), arg);
  SSL_CTX_set_info_callback(ctx, OnTlsInfo);
  return CURLE_OK;
}

// Hands curl the next part of the payload. With a 65536-byte buffer, 100000 bytes go out as 65536
// and then 34464, and the second call stamps WroteRequest. That is the moment curl took the last
// byte, not the moment it left the machine.
size_t OnRead(char* buf, size_t size, size_t n, void* arg) {
  auto* p = static_cast<Probe*>(arg);
  size_t take = std::min(size * n, p->payload.size() - p->offset);
  std::memcpy(buf, p->payload.data() + p->offset, take);
  p->offset += take;
  if (p->offset == p->payload.size() && p->r->Timing.WroteRequest.IsZero()) p->r->Timing.WroteRequest = Now();
  return take;
}

// Any count other than the full size would make curl fail the transfer with a write error.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Called at least once a second while the request lasts, also while it waits for the network.
int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<Probe*>(arg);
  // A nonzero return makes curl abort the transfer, which is how a cancelled context ends a
  // running request.
  return p->ctx->Err() ? 1 : 0;
}

// Headers are the first bytes of an answer.
size_t OnHeader(char*, size_t size, size_t n, void* arg) {
  auto* p = static_cast<Probe*>(arg);
  // curl calls this once per header line; the check keeps the time of the first.
  if (p->r->Timing.FirstResponseByte.IsZero()) p->r->Timing.FirstResponseByte = Now();
  return size * n;
}

// curl calls this for each address it tries. Only the first attempt sets ConnectStart, so the
// connect time includes failed attempts before the one that succeeded.
curl_socket_t OnOpenSocket(void* arg, curlsocktype, curl_sockaddr* addr) {
  auto* p = static_cast<Probe*>(arg);
  if (p->r->Timing.ConnectStart.IsZero()) p->r->Timing.ConnectStart = Now();
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

std::string HostPort(const std::string& ip, long port) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

// Default resolver: returns the addresses as text in getaddrinfo's order, without duplicates. A
// success never carries an empty list. AF_UNSPEC asks for both families.
Result<std::vector<std::string>> SystemResolve(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return errors::Fail(errors::New(rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (inet_ntop(a->ai_family, src, text, sizeof text)) {
      if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
  }
  freeaddrinfo(res);
  if (out.empty()) return errors::Fail(errors::New("no such host"));
  return out;
}

// The target without its query and fragment: the form for error texts and log lines.
std::string Redacted(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

struct UrlParts {
  std::string host;  // without brackets
  long port = 0;
};

Result<UrlParts> ParseTarget(const std::string& target) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, target.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string s = scheme ? scheme : "";
  curl_free(scheme);
  if (rc == CURLUE_OK && s != "http" && s != "https") {
    return errors::Fail(errors::Errorf("parse \"{}\": unsupported protocol scheme \"{}\"", Redacted(target), s));
  }
  char* host = nullptr;
  char* port = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  // CURLU_DEFAULT_PORT fills in the scheme's port when the address names none; without it a
  // missing port would be an error.
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  UrlParts out;
  if (rc == CURLUE_OK) {
    out.host = host;
    if (out.host.size() > 1 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
    out.port = std::strtol(port, nullptr, 10);
  }
  curl_free(host);
  curl_free(port);
  if (rc != CURLUE_OK) return errors::Fail(errors::Errorf("parse \"{}\": {}", Redacted(target), curl_url_strerror(rc)));
  return out;
}

// A literal address needs no lookup, so RunOne skips the DNS step for it and the DNS times stay
// unset.
bool IsIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Writes one result as JSON. The Output callback gets the text without a newline; stdout gets one,
// and the flush lets a reader on a pipe see each result at once.
void Emit(const HttpTestOptions& o, const HTTPResult& r) {
  std::string line = jsondump::Text(ToJSON(r));
  if (o.Output) {
    o.Output(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

// Most failures are told only in result.Err. err is set as well when Prepare fails, and that is
// the case RunHttpTest logs.
struct Outcome {
  HTTPResult result;
  Error err;
};

// Runs one request from parsing to cleanup: parse the target, let Prepare add to the request,
// resolve, perform, then fill the result. Each exit emits the result except the one after a failed
// Prepare, which leaves the report to the caller.
Outcome RunOne(const HttpTestOptions& o, const std::string& family) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Outcome out;
  HTTPResult& r = out.result;
  r.When = Now();
  r.Xid = o.Xid;
  r.Target = o.Target;
  r.IPFamily = family;
  r.PayloadBytes = o.PayloadSize;

  auto parts = ParseTarget(o.Target);
  if (!parts) {
    r.Err = parts.error().Message();
    Emit(o, r);
    return out;
  }
  // A family other than "v4" or "v6" leaves the choice open: both kinds are resolved, and the
  // network name is settled from the peer's address after connecting.
  const int af = family == "v4" ? AF_INET : family == "v6" ? AF_INET6 : AF_UNSPEC;
  const std::string network = family == "v4" ? "tcp4" : family == "v6" ? "tcp6" : "tcp";
  const std::string op = fmt::format("Post \"{}\"", Redacted(o.Target));

  httputil::Request req;
  req.Method = "POST";
  req.Url = o.Target;
  if (o.Prepare) {
    if (Error e = o.Prepare(req)) {
      r.Err = e.Message();
      out.err = e;
      return out;
    }
  }
  req.Header.Set("Content-Type", "application/octet-stream");

  std::string pin;
  if (!IsIPLiteral(parts->host)) {
    r.Timing.DNSStart = Now();
    Resolver resolve = o.Resolve ? o.Resolve : SystemResolve;
    auto addrs = resolve(parts->host, af);
    r.Timing.DNSDone = Now();
    if (!addrs || addrs->empty()) {
      r.Err = fmt::format("{}: dial {}: lookup {}: {}", op, network, parts->host,
                          addrs ? std::string("no such host") : addrs.error().Message());
      r.Timing.End = Now();
      Emit(o, r);
      return out;
    }
    r.Timing.DNSDoneAddrs.emplace();
    std::string list;
    for (const auto& a : *addrs) {
      // Splits off an IPv6 zone: "fe80::1%eth0" becomes "fe80::1" and "eth0".
      r.Timing.DNSDoneAddrs->push_back(IPAddr{a.substr(0, a.find('%')), a.find('%') == std::string::npos ? "" : a.substr(a.find('%') + 1)});
      if (!list.empty()) list += ",";
      list += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    pin = fmt::format("{}:{}:{}", parts->host, parts->port, list);
  }

  Probe probe;
  probe.r = &r;
  probe.payload = o.Payload;
  probe.ctx = &o.Ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  // Of the prepared request only the headers reach curl; the address and the body come from the
  // options.
  for (const auto& [name, value] : req.Header.All()) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // A header name without a value removes it. Otherwise curl may send "Expect: 100-continue" for
  // larger bodies and wait for the answer, which would distort the timings.
  headers = curl_slist_append(headers, "Expect:");
  curl_slist* resolve = pin.empty() ? nullptr : curl_slist_append(nullptr, pin.c_str());

  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, o.Target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // An empty proxy also overrides the proxy environment variables, so the measured connection goes
  // straight to the target.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, af == AF_INET ? CURL_IPRESOLVE_V4 : af == AF_INET6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_WHATEVER);
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  // Without cached sessions, each run measures a full handshake.
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &probe);
  // CURL_HTTP_VERSION_2TLS offers HTTP/2 only over TLS, so a plain http target stays on HTTP/1.1.
  // DisableHTTP2 wins over AttemptHTTP2.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   !o.DisableHTTP2 && o.AttemptHTTP2 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
  if (!o.KeepAlive) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(o.Timeout.count()));
  // Connecting gets at most 30 seconds of the total: a timeout of 60000 ms gives 30000 here, one
  // of 10000 gives 10000.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::min<int64_t>(o.Timeout.count(), 30000)));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &probe);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // No POSTFIELDS is set, so curl pulls the body through OnRead; the size given here becomes the
  // Content-Length.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(o.Payload.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &probe);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &probe);
  // Progress calls are off by default; without this, OnProgress would never run and cancelling
  // would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &probe);
  if (o.Payload.empty()) r.Timing.WroteRequest = datetime::Time();

  const datetime::Time base = Now();
  CURLcode rc = curl_easy_perform(h);
  r.Timing.End = Now();
  // Turns curl's microseconds since the start into a clock time: 25000 gives base plus 25 ms. Zero
  // means the stage was never reached and stays an unset time.
  auto at = [&](CURLINFO what) {
    curl_off_t us = 0;
    curl_easy_getinfo(h, what, &us);
    return us > 0 ? base.Add(std::chrono::microseconds(us)) : datetime::Time();
  };
  // curl counts from its own start, a little after base: keep the moment between its neighbours.
  r.Timing.ConnectDone = at(CURLINFO_CONNECT_TIME_T);
  if (!r.Timing.ConnectDone.IsZero()) {
    if (r.Timing.ConnectDone.Before(r.Timing.ConnectStart)) r.Timing.ConnectDone = r.Timing.ConnectStart;
    // Without TLS, the end of the request is the upper bound.
    const datetime::Time& next = r.Timing.TLSHandshakeStart.IsZero() ? r.Timing.End : r.Timing.TLSHandshakeStart;
    if (next.Before(r.Timing.ConnectDone)) r.Timing.ConnectDone = next;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The status stays 0 when no answer came, and then Status and Proto are left alone.
  if (status > 0) {
    r.Status = int(status);
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    r.Proto = version == CURL_HTTP_VERSION_2_0 ? "HTTP/2.0" : version == CURL_HTTP_VERSION_3 ? "HTTP/3.0"
              : version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0" : "HTTP/1.1";
  }
  // errbuf holds the more specific text, but curl does not fill it for every error.
  if (rc != CURLE_OK) r.Err = fmt::format("{}: {}", op, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  const bool connected = !r.Timing.ConnectDone.IsZero();
  if (connected) {
    char* ip = nullptr;
    long port = 0;
    r.TCP.Network = network == "tcp" ? (parts->host.find(':') != std::string::npos ? "tcp6" : "tcp4") : network;
    // curl owns the string behind ip, and it goes away with the handle, so HostPort has to copy it
    // before the cleanup.
    if (curl_easy_getinfo(h, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip) {
      curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &port);
      r.TCP.LocalAddr = HostPort(ip, port);
    }
    if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) {
      curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
      r.TCP.RemoteAddr = HostPort(ip, port);
      if (network == "tcp") r.TCP.Network = std::string(ip).find(':') != std::string::npos ? "tcp6" : "tcp4";
    }
  }
  // The connection closes here (with its closing record), so the counts are read after.
  curl_easy_cleanup(h);
  // curl does not copy these lists, so they may be freed only once the handle is gone.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  if (connected) {
    r.TCP.BytesSent = probe.sent.load();
    r.TCP.BytesRecv = probe.recv.load();
    // This platform reports no further TCP statistics here.
  }
  Emit(o, r);
  return out;
}

}  // namespace

// Mode "both" runs v4 and then v6, one after the other, so they do not compete for the line. A
// failed family still adds its result; a context cancelled between the two leaves only the first.
std::vector<HTTPResult> RunHttpTest(const HttpTestOptions& o) {
  std::vector<HTTPResult> out;
  if (o.Mode == "both") {
    for (const char* f : {"v4", "v6"}) {
      if (o.Ctx.Err()) break;
      Outcome one = RunOne(o, f);
      if (one.err) log::Print(fmt::format("Error for IP {} test: {}", f, one.err.Message()));
      out.push_back(std::move(one.result));
    }
    return out;
  }
  Outcome one = RunOne(o, o.Mode);
  if (one.err) log::Printf("Error for IP {} test: {}", o.Mode, one.err.Message());
  out.push_back(std::move(one.result));
  return out;
}

}  // namespace qorsa::network_debugger
