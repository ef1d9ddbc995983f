#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/httputil/httputil.h"

namespace qorsa::httputil {
namespace {

std::atomic<uint64_t> connections{0};

struct Roots {
  std::mutex mu;
  std::string pem;
  std::vector<std::shared_ptr<X509>> certs;
};
Roots& ExtraRoots() {
  static Roots r;
  return r;
}
// The system's roots as the composition root read them; empty until it does.
Roots& SystemRoots() {
  static Roots r;
  return r;
}

std::vector<std::shared_ptr<X509>> ParsePem(const std::string& pem) {
  std::vector<std::shared_ptr<X509>> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x, X509_free);
  ERR_clear_error();
  return out;
}

CURLcode AddExtraRoots(CURL*, void* sslctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  std::lock_guard lock(ExtraRoots().mu);
  for (const auto& c : ExtraRoots().certs) X509_STORE_add_cert(store, c.get());
  ERR_clear_error();  // a certificate already in the store is not a failure
  return CURLE_OK;
}

curl_socket_t OpenSocket(void*, curlsocktype, struct curl_sockaddr* addr) {
  curl_socket_t s = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (s != CURL_SOCKET_BAD) connections.fetch_add(1);
  return s;
}

// One transfer's own dialling: libcurl's resolved address is ignored and the peer (the proxy
// when there is one) is dialled by the client's dialler instead.
struct DialSetup {
  const Dialer* dial = nullptr;
  const concurrent::Context* ctx = nullptr;
  std::string address;
  Error err;
};

curl_socket_t OpenDialled(void* p, curlsocktype, struct curl_sockaddr*) {
  auto* d = static_cast<DialSetup*>(p);
  auto fd = (*d->dial)(*d->ctx, "tcp", d->address);
  if (!fd) {
    d->err = fd.error();
    return CURL_SOCKET_BAD;
  }
  connections.fetch_add(1);
  return *fd;
}

int AlreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

void EnsureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = method;
  for (size_t i = 1; i < op.size(); ++i) op[i] = char(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

struct Transfer {
  Response* res;
  const concurrent::Context* ctx;
  std::string* body = nullptr;  // where the body goes: res->Body unless streamed
  int connectCode = 0;
  std::string connectText;
  bool inProxyResponse = false;
  bool connectAnswerDone = false;  // the proxy's CONNECT answer has ended
  bool headersDone = false;        // the final answer's headers are all in
  std::span<char> direct;          // the buffer of a streamed read in progress
  size_t directN = 0;              // bytes already put there
  io::Reader* upload = nullptr;    // a streamed request body
  int64_t uploadLeft = 0;
  Error uploadErr;
};

size_t OnRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t want = size_t(std::min<int64_t>(int64_t(size * n), t->uploadLeft));
  if (want == 0) return 0;
  auto got = t->upload->Read(std::span<char>(buf, want));
  if (!got) {
    t->uploadErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    t->uploadErr = io::ErrUnexpectedEOF();
    return CURL_READFUNC_ABORT;
  }
  t->uploadLeft -= int64_t(*got);
  return *got;
}

// A body of fewer bytes than this leaves in libcurl's write of the headers when libcurl holds it
// whole; a streamed one would take a write (a TLS record, a packet) of its own.
constexpr int64_t kWithTheHeaders = 64 * 1024;

// Exactly n bytes of r, for a body read before it is sent; an early end is a failure.
Result<std::string> ReadExactly(io::Reader& r, int64_t n) {
  std::string out(size_t(n), '\0');
  for (size_t at = 0; at < out.size();) {
    auto got = r.Read(std::span<char>(out).subspan(at));
    if (!got) return errors::Fail(got.error());
    if (*got == 0) return errors::Fail(io::ErrUnexpectedEOF());
    at += *got;
  }
  return out;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  t->headersDone = true;
  size_t all = size * n;
  std::string_view rest(data, all);
  // A streamed read in progress takes what fits straight into its buffer; only the rest waits.
  if (size_t room = t->direct.size() - t->directN; room > 0 && t->body && t->body->empty()) {
    size_t k = std::min(room, rest.size());
    std::memcpy(t->direct.data() + t->directN, rest.data(), k);
    t->directN += k;
    rest.remove_prefix(k);
  }
  (t->body ? t->body : &t->res->Body)->append(rest);
  return all;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: a proxy's CONNECT answer or an interim 1xx came before.
    t->res->Header = Headers();
    t->headersDone = false;
    auto sp = line.find(' ');
    int code = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    std::string text;
    if (sp != std::string_view::npos && line.size() > sp + 5) text = std::string(line.substr(sp + 5));
    t->res->StatusCode = code;
    t->res->Status = text;
    if (t->connectCode == 0 && t->inProxyResponse) {
      t->connectCode = code;
      t->connectText = text;
    }
    return size * n;
  }
  if (line.empty()) {
    if (t->inProxyResponse && !t->connectAnswerDone) {
      t->connectAnswerDone = true;
    } else if (t->res->StatusCode >= 200) {
      t->headersDone = true;
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->res->Header.Add(std::move(name), std::string(value));
  return size * n;
}

// Why the connect of the transfer that just ended on h failed: the dial's errno, else libcurl's,
// which sees a reset that came after the dial had found the socket connected.
int ConnectErrno(CURL* h, const Error& dialErr) {
  if (dialErr) return errors::ErrnoOf(dialErr);
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  return int(os_errno);
}

// Whether the transfer that just ended on h went over a kept-alive connection.
bool Reused(CURL* h) {
  long made = -1;
  return curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK && made == 0;
}

// A request that can be sent again without harm whose connection broke before any answer
// came: a busy server can drop a connection it has just accepted, and the next one is served.
// Any request whose body is at hand goes again once when it could not even be sent on a
// kept-alive connection: the server had closed it (it restarted, or dropped it idle), so it
// never read the request.
bool WorthAFreshConnection(const std::string& method, bool streamedBody, CURLcode rc, const Transfer& t,
                           int connectErrno, const concurrent::Context& ctx, bool reused) {
  if (streamedBody || ctx.Err() || t.res->StatusCode != 0) return false;
  if (!(method.empty() || method == "GET" || method == "HEAD" || method == "OPTIONS")) {
    return reused && rc == CURLE_SEND_ERROR;
  }
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return connectErrno == ECONNRESET;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  return t->ctx->Err() ? 1 : 0;
}

class CurlClient final : public Client, public std::enable_shared_from_this<CurlClient> {
 public:
  CurlClient(DialOptions options, std::optional<ProxyAddress> forced, bool sequential)
      : options_(std::move(options)), forced_(std::move(forced)) {
    if (sequential) dial_ = NewSequentialDialer(options_);
    EnsureGlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }

  Result<Response> Send(Request& req) override {
    std::optional<std::string> held;
    if (req.BodyReader && req.BodyLength < kWithTheHeaders) {
      auto body = ReadExactly(*req.BodyReader, req.BodyLength);
      if (!body) {
        Response res;
        Transfer t{&res, &req.Ctx};
        t.uploadErr = body.error();
        return errors::Fail(Failure(nullptr, CURLE_ABORTED_BY_CALLBACK, req.Method, req.Url, req.Ctx, t, Setup()));
      }
      held = std::move(*body);
    }
    for (bool fresh = false;; fresh = true) {
      CURL* h = Take();
      Response res;
      Transfer t{&res, &req.Ctx};
      Setup setup;
      Configure(h, req, t, setup, held ? &*held : nullptr);
      if (fresh) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      CURLcode rc = curl_easy_perform(h);
      const bool again = rc != CURLE_OK && !fresh &&
                         WorthAFreshConnection(req.Method, req.BodyReader, rc, t, ConnectErrno(h, setup.dial.err), req.Ctx,
                                               Reused(h));
      Error err = rc == CURLE_OK || again ? Error() : Failure(h, rc, req.Method, req.Url, req.Ctx, t, setup);
      Give(h);
      if (again) continue;
      if (err) return errors::Fail(err);
      return res;
    }
  }

  Result<StreamedResponse> SendStreamed(Request& req) override;

 private:
  class Stream;
  friend class Stream;

  // What a configured handle points at while it runs.
  struct Setup {
    // The header lines, NUL after each, and the list's nodes pointing into them: one
    // allocation of each per request, none per line.
    std::string lines;
    std::vector<curl_slist> headers;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::optional<ProxyAddress> proxy;
    std::string proxyUrl;
    DialSetup dial;
  };

  // The options that are the same for every request of this client, set once per handle.
  void Prepare(CURL* h) {
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddExtraRoots);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 20L);
  }

  // Puts back what a request may have set on a handle kept for the next one, in place of
  // curl_easy_reset, which would take every option of Prepare with it.
  static void Clear(CURL* h) {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
    // Setting the fields makes a request a POST, so the method goes back to GET after them.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, static_cast<curl_read_callback>(nullptr));
    curl_easy_setopt(h, CURLOPT_READDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, long(CURL_MAX_WRITE_SIZE));
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 0L);
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, static_cast<curl_opensocket_callback>(nullptr));
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, static_cast<curl_sockopt_callback>(nullptr));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 0L);
  }

  // A request sent over TLS is copied into libcurl's send buffer, which is allocated afresh for
  // every transfer: one that holds the request line, the headers and a held body sends them in
  // one write, and is no bigger than that, as a bigger one costs the allocator more each time
  // (libcurl takes 16 KiB to 2 MiB). A body too big to go with the headers goes in pieces of
  // about 64 KiB.
  static void SetSendBuffer(CURL* h, const Request& req, size_t bodyBytes) {
    constexpr size_t kOwnLines = 512;  // the request line, Host, Content-Length and the like
    size_t want = req.Method.size() + req.Url.size() + kOwnLines + std::min(bodyBytes, size_t(kWithTheHeaders));
    for (const auto& [name, value] : req.Header.All()) want += name.size() + value.size() + 4;
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, long(std::clamp<size_t>(want, 16 * 1024, 2 * 1024 * 1024)));
  }

  // held: the streamed body already read whole, sent in place of the reader.
  void Configure(CURL* h, Request& req, Transfer& t, Setup& setup, const std::string* held) {
    constexpr std::string_view kNoExpect = "Expect:";
    size_t bytes = kNoExpect.size() + 1;
    for (const auto& [name, value] : req.Header.All()) bytes += name.size() + value.size() + 3;
    setup.lines.reserve(bytes);
    std::vector<size_t> starts;
    starts.reserve(req.Header.All().size() + 1);
    for (const auto& [name, value] : req.Header.All()) {
      starts.push_back(setup.lines.size());
      // An empty value goes as "name;", libcurl's way of sending a header without a value.
      setup.lines.append(name).append(value.empty() ? ";" : ": ").append(value).push_back('\0');
    }
    starts.push_back(setup.lines.size());
    setup.lines.append(kNoExpect).push_back('\0');
    setup.headers.resize(starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
      setup.headers[i].data = setup.lines.data() + starts[i];
      setup.headers[i].next = i + 1 < starts.size() ? &setup.headers[i + 1] : nullptr;
    }

    curl_easy_setopt(h, CURLOPT_URL, req.Url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, setup.errbuf);
    if (req.IdleLimit.count() > 0) {
      // The TLS handshake counts as connecting; after it, under a byte a second for the limit.
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(req.IdleLimit.count()));
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(std::max<int64_t>(1, (req.IdleLimit.count() + 999) / 1000)));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, setup.headers.data());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    const std::string& m = req.Method;
    if (m == "GET" || m.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    const std::string* whole = held ? held : req.Body ? &*req.Body : nullptr;
    if (!req.BodyReader || held) SetSendBuffer(h, req, whole ? whole->size() : 0);
    if (held) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, held->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(held->size()));
    } else if (req.BodyReader) {
      t.upload = req.BodyReader;
      t.uploadLeft = req.BodyLength;
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.BodyLength));
      // Large pieces keep the read callbacks few for big files; a small body gets a buffer of
      // about its size (libcurl takes 16 KiB to 2 MiB).
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, long(std::clamp<int64_t>(req.BodyLength, 16 * 1024, 2 * 1024 * 1024)));
    } else if (req.Body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.Body->size()));
    } else if (m != "GET" && m != "HEAD" && !m.empty()) {
      // CUSTOMREQUEST alone sends no body; a POST without one still says so.
      if (m == "POST" || m == "PUT" || m == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
      }
    }

    setup.proxy = forced_ ? forced_ : ProxyFor(req.Url);
    if (setup.proxy) {
      setup.proxyUrl = setup.proxy->Redacted();
      curl_easy_setopt(h, CURLOPT_PROXY, setup.proxyUrl.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
      if (setup.proxy->User) {
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, setup.proxy->User->c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, setup.proxy->Password ? setup.proxy->Password->c_str() : "");
      }
      t.inProxyResponse = true;
    } else {
      curl_easy_setopt(h, CURLOPT_PROXY, "");  // not even the environment's
    }

    auto target = endpoints::ParseUrl(req.Url);
    if (dial_ && (setup.proxy || target)) {
      setup.dial.dial = &*dial_;
      setup.dial.ctx = &req.Ctx;
      if (setup.proxy) {
        setup.dial.address = setup.proxy->HostPort();
      } else {
        std::string port = !target->Port.empty() ? target->Port : target->Scheme == "http" ? "80" : "443";
        setup.dial.address = JoinHostPort(target->Host, port);
      }
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenDialled);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &setup.dial);
      curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, AlreadyConnected);
    } else {
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    }
  }

  static Error Failure(CURL* h, CURLcode rc, const std::string& method, const std::string& url,
                       const concurrent::Context& ctx, const Transfer& t, const Setup& setup) {
    long os_errno = 0;
    long connectCode = 0;
    if (h) {  // none when the request failed before it had a handle
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    }
    const std::optional<ProxyAddress>& proxy = setup.proxy;
    Error inner;
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) {
      inner = ctx.Err();
    } else if (t.uploadErr && ctx.Err()) {
      inner = ctx.Err();
    } else if (t.uploadErr) {
      inner = t.uploadErr;
    } else if (rc == CURLE_COULDNT_CONNECT && setup.dial.err) {
      inner = setup.dial.err;
    } else if (proxy && connectCode != 0 && connectCode != 200) {
      inner = errors::Errorf("proxy server {} returned {} {}", proxy->HostPort(), connectCode,
                             t.connectText.empty() ? ReasonPhrase(int(connectCode)) : t.connectText);
    } else if (rc == CURLE_COULDNT_RESOLVE_HOST) {
      auto u = endpoints::ParseUrl(url);
      inner = Error(std::make_shared<DnsErrorNode>(u ? u->Host : url, true));
    } else if (rc == CURLE_COULDNT_RESOLVE_PROXY) {
      inner = Error(std::make_shared<DnsErrorNode>(proxy ? proxy->Host : "", true));
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      inner = Error(std::make_shared<NetErrorNode>("i/o timeout", true, true));
    } else if (rc == CURLE_COULDNT_CONNECT && os_errno != 0) {
      inner = Error(std::make_shared<NetErrorNode>("dial tcp", false, false, errors::SyscallError("connect", int(os_errno))));
    } else {
      std::string text = setup.errbuf[0] ? std::string(setup.errbuf) : std::string(curl_easy_strerror(rc));
      Error cause = os_errno != 0 ? errors::SyscallError("read", int(os_errno)) : Error();
      inner = cause ? errors::WithInner(text, cause) : errors::New(text);
    }
    return Error(std::make_shared<UrlErrorNode>(OpName(method), url, inner));
  }

 public:
  static std::string ReasonPhrase(int code) {
    switch (code) {
      case 400: return "Bad Request";
      case 403: return "Forbidden";
      case 404: return "Not Found";
      case 405: return "Method Not Allowed";
      case 407: return "Proxy Authentication Required";
      case 500: return "Internal Server Error";
      case 502: return "Bad Gateway";
      case 503: return "Service Unavailable";
      default: return "";
    }
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<CurlClient*>(p)->locks_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) { static_cast<CurlClient*>(p)->locks_[data % kLocks].unlock(); }

  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    Prepare(h);
    return h;
  }

  void Give(CURL* h) {
    Clear(h);
    std::lock_guard lock(mu_);
    if (idle_.size() >= 100) {
      curl_easy_cleanup(h);
      return;
    }
    idle_.push_back(h);
  }

  static constexpr int kLocks = 16;
  DialOptions options_;
  std::optional<ProxyAddress> forced_;
  std::optional<Dialer> dial_;
  CURLSH* share_;
  std::mutex locks_[kLocks];
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// One transfer on a multi handle of its own, driven by the reads of its body, so that the body
// is pulled as the reader wants it and never held whole.
class CurlClient::Stream final : public io::ReadCloser {
 public:
  Stream(std::shared_ptr<CurlClient> owner, Request& req, bool fresh)
      : owner_(std::move(owner)), method_(req.Method), url_(req.Url), ctx_(req.Ctx), body_(req.Body), t_{&res_, &ctx_} {
    t_.body = &buf_;
    h_ = owner_->Take();
    Request copy{.Method = method_, .Url = url_, .Header = req.Header, .Ctx = ctx_};
    owner_->Configure(h_, copy, t_, setup_, nullptr);
    if (fresh) curl_easy_setopt(h_, CURLOPT_FRESH_CONNECT, 1L);
    if (setup_.dial.dial) setup_.dial.ctx = &ctx_;  // copy ends here
    if (body_) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body_->data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_->size()));
      SetSendBuffer(h_, copy, body_->size());
    }
    // Bigger pieces per callback for big bodies.
    curl_easy_setopt(h_, CURLOPT_BUFFERSIZE, 512L * 1024);
    multi_ = curl_multi_init();
    curl_multi_add_handle(multi_, h_);
  }

  ~Stream() override { (void)Close(); }

  // Drives the transfer until the final answer's headers are in; the failure when it ended first.
  Error AwaitHeaders() {
    while (!t_.headersDone && !done_) Step();
    if (t_.headersDone) return {};
    return err_ ? err_ : errors::New("the answer ended before its headers");
  }

  Response& Answer() { return res_; }

  // The headers never came because the connection broke, and another one may be tried.
  bool WorthAFreshConnection() const {
    return done_ && !t_.headersDone && rc_ != CURLE_OK &&
           httputil::WorthAFreshConnection(method_, false, rc_, t_, connectErrno_, ctx_, reused_);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t(0);
    if (pos_ >= buf_.size() && !done_) {
      buf_.clear();
      pos_ = 0;
      t_.direct = buf;
      t_.directN = 0;
      while (t_.directN == 0 && buf_.empty() && !done_) Step();
      // Whatever more has arrived already fills the buffer further, without waiting.
      while (t_.directN > 0 && t_.directN < buf.size() && buf_.empty() && !done_) {
        size_t before = t_.directN;
        Perform();
        if (t_.directN == before) break;
      }
      size_t n = t_.directN;
      t_.direct = {};
      t_.directN = 0;
      if (n > 0) return n;
    }
    if (pos_ < buf_.size()) {
      size_t n = std::min(buf.size(), buf_.size() - pos_);
      std::memcpy(buf.data(), buf_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (err_) return errors::Fail(err_);
    return size_t(0);
  }

  Error Close() override {
    if (!h_) return {};
    curl_multi_remove_handle(multi_, h_);
    curl_multi_cleanup(multi_);
    // A transfer removed before its end has its connection closed by libcurl, never reused.
    owner_->Give(h_);
    h_ = nullptr;
    multi_ = nullptr;
    done_ = true;
    return {};
  }

 private:
  // One round of the transfer without waiting; how many transfers still run.
  int Perform() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg == CURLMSG_DONE) Finish(m->data.result);
    }
    return running;
  }

  void Step() {
    if (ctx_.Err()) {
      Finish(CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    int running = Perform();
    if (done_ || pos_ < buf_.size() || t_.directN > 0) return;
    if (running == 0) {
      Finish(CURLE_RECV_ERROR);
      return;
    }
    // Short waits, so that a cancelled context is seen soon.
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
  }

  void Finish(CURLcode rc) {
    if (done_) return;
    done_ = true;
    rc_ = rc;
    reused_ = Reused(h_);
    connectErrno_ = ConnectErrno(h_, setup_.dial.err);
    if (rc != CURLE_OK) err_ = Failure(h_, rc, method_, url_, ctx_, t_, setup_);
  }

  std::shared_ptr<CurlClient> owner_;
  std::string method_, url_;
  concurrent::Context ctx_;
  std::optional<std::string> body_;
  Response res_;
  Transfer t_;
  Setup setup_;
  CURL* h_ = nullptr;
  CURLM* multi_ = nullptr;
  std::string buf_;
  size_t pos_ = 0;
  bool done_ = false;
  CURLcode rc_ = CURLE_OK;
  bool reused_ = false;
  int connectErrno_ = 0;
  Error err_;
};

Result<StreamedResponse> CurlClient::SendStreamed(Request& req) {
  auto stream = std::make_unique<Stream>(shared_from_this(), req, false);
  if (Error err = stream->AwaitHeaders()) {
    if (!stream->WorthAFreshConnection()) return errors::Fail(err);
    stream = std::make_unique<Stream>(shared_from_this(), req, true);
    if (Error again = stream->AwaitHeaders()) return errors::Fail(again);
  }
  Response& a = stream->Answer();
  StreamedResponse out{a.StatusCode, a.Status, a.Header, nullptr};
  out.Body = std::move(stream);
  return out;
}

}  // namespace

DialOptions DefaultDialOptions() { return DialOptions{}; }

std::shared_ptr<Client> NewHttpClient(const DialOptions& options) {
  return std::make_shared<CurlClient>(options, std::nullopt, true);
}

Result<std::shared_ptr<Client>> TestProxyClient(const settings::ProxySettings& s) {
  auto url = ProxyUrl(s);
  if (!url) return errors::Fail(url.error());
  auto p = ParseProxyUrl(*url);
  if (!p) return errors::Fail(p.error());
  // Dialled directly: no address-family logic.
  return std::shared_ptr<Client>(std::make_shared<CurlClient>(DialOptions{}, std::move(*p), false));
}

void SetExtraRootsPem(std::string pem) {
  auto certs = ParsePem(pem);
  std::lock_guard lock(ExtraRoots().mu);
  ExtraRoots().pem = std::move(pem);
  ExtraRoots().certs = std::move(certs);
}

std::string ExtraRootsPem() {
  std::lock_guard lock(ExtraRoots().mu);
  return ExtraRoots().pem;
}

std::string SystemRootsFile() { return X509_get_default_cert_file(); }

void SetSystemRootsPem(std::string pem) {
  std::lock_guard lock(SystemRoots().mu);
  SystemRoots().pem = std::move(pem);
}

std::string TrustedRootsPem() {
  std::string extra = ExtraRootsPem();
  if (extra.empty()) return {};
  std::string all;
  {
    std::lock_guard lock(SystemRoots().mu);
    all = SystemRoots().pem;
  }
  if (!all.empty() && all.back() != '\n') all += '\n';
  return all + extra;
}

uint64_t ConnectionCount() { return connections.load(); }

Error CanReach(const std::string& url) {
  Request req;
  req.Url = url;
  auto res = NewHttpClient()->Send(req);
  return res ? Error() : res.error();
}

}  // namespace qorsa::httputil
