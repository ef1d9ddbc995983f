// The upload host of SinkUploads: HTTP/1.1 over TLS on blocking sockets, one task per
// connection. The REST server's library reads bodies 4 KiB at a time and polls before every
// record, which made the fake, not the client, the slowest part of an upload benchmark; here a
// record costs two receives and its plaintext goes whole to the piece the handler counts. (A
// read-ahead buffer saves receives but moves the partial record on every refill, which costs
// more than it saves.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "tools/fakecloud/servers.h"

namespace qorsa::fakecloud {
namespace {

// A record holds at most 16 KiB of plaintext, and one read gives at most one record.
constexpr size_t kPiece = 64 * 1024;
// Checked before each further read, so the buffered head may pass this by the size of the last
// read before the connection is dropped.
constexpr size_t kMaxHead = 64 * 1024;

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which a plain char above
  // 127 can be.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 416: return "Range Not Satisfiable";
    default: return "Status";
  }
}

// One thread accepts and every connection gets its own, so the handler can run on several threads
// at once and must cope with that. The cloud is only pointed to and has to outlive this object.
class Sink final : public SinkServer {
 public:
  Sink(FakeCloud* cloud, std::string prefix, StreamHandler handler)
      : cloud_(cloud), prefix_(std::move(prefix)), handler_(std::move(handler)) {}
  ~Sink() override { Stop(); }

  Error Listen(const std::string& host, int port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) return errors::New("fakecloud sink: SSL_CTX_new failed");
    const Pki& pki = cloud_->pki();
    BIO* cb = BIO_new_mem_buf(pki.CertPem.data(), int(pki.CertPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(pki.KeyPem.data(), int(pki.KeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // The context takes its own references to the certificate and key, so both can be released
    // right after; the free calls accept null when parsing failed.
    bool ok = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return errors::New("fakecloud sink: the server key does not load");

    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return errors::Errorf("fakecloud sink: bad host {}", host);
    socklen_t len = sizeof a;
    int on = 1;
    if (listen_ >= 0) (void)::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // getsockname writes the bound address back into a, so asking for port 0 leaves the port the
    // system chose there for Port() to report.
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return errors::Errorf("fakecloud sink: cannot listen on {}", host);
    }
    port_ = ntohs(a.sin_port);
    // Started last, since the accepting thread uses ctx_ and listen_ without a lock. It captures
    // this, so the object must stay at its address.
    accept_ = std::thread([this] { Accept(); });
    return {};
  }

  int Port() const override { return port_; }

  // Order matters: shutting the listener wakes accept, and joining that thread ensures no
  // connection is added while the open ones are shut down. Also copes with a Listen that failed
  // halfway. A repeated call, such as the destructor's after an explicit Stop, returns at once.
  void Stop() override {
    if (stopped_.exchange(true)) return;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without mu_, because each Serve needs that lock to take its descriptor off open_
    // before it can finish.
    for (auto& t : conns_) t.join();
    if (listen_ >= 0) ::close(listen_);
    SSL_CTX_free(ctx_);
  }

 private:
  void Accept() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      // A connection that arrives while Stop is under way is closed here instead of getting a
      // thread.
      if (stopped_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      char ip[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      std::string id = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
      conns_.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  void Serve(int fd, const std::string& connId) {
    // Sends small answers at once instead of holding them back for earlier data to be
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
    if (SSL_accept(ssl) == 1) {
      std::string in;  // bytes read but not used yet
      while (Exchange(ssl, in, buf.get(), connId)) {
      }
    }
    SSL_free(ssl);
    {
      // The descriptor leaves open_ before it is closed; otherwise Stop could shut down an
      // unrelated descriptor that had been given the same number.
      std::lock_guard lock(mu_);
      open_.remove(fd);
    }
    ::close(fd);
    ERR_clear_error();
  }

  // One request and its answer; false when the connection is to end.
  bool Exchange(SSL* ssl, std::string& in, char* buf, const std::string& connId) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxHead) return false;
      int n = SSL_read(ssl, buf, int(kPiece));
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
    std::string head = in.substr(0, end);
    // What stays in the buffer is the start of the body or, without one, of the next request on
    // the connection.
    in.erase(0, end + 4);
    RestRequest r;
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    // First and last space frame the target: in "POST /up?x=1 HTTP/1.1" they are at 4 and 12, so 7
    // characters from 5 give "/up?x=1", split at the question mark into path and query.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return false;
    r.Method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    r.Path = target.substr(0, q);
    if (q != std::string::npos) r.Query = target.substr(q + 1);
    // pos stands on the line break before a header, hence the steps of 2. It moves on before the
    // colon test, so a line without a colon is skipped without looping forever. With no headers
    // eol is npos and the loop does not run.
    for (size_t pos = eol; pos != std::string::npos && pos + 2 <= head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string value = h.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      r.Headers.emplace(Lower(h.substr(0, colon)), value);
    }
    std::string lengthText = r.Header("content-length");
    // At most 18 digits always fit an int64_t, so stoll below cannot overflow. After a refusal the
    // end of the body is unknown, so the connection closes instead of looking for another request.
    if (!r.Header("transfer-encoding").empty() ||
        lengthText.find_first_not_of("0123456789") != std::string::npos || lengthText.size() > 18) {
      const std::string xid = r.Header("x-id");
      return Answer(ssl, 400, RestErrorBody("a body of a stated length only", xid), xid, false);
    }
    int64_t left = lengthText.empty() ? 0 : std::stoll(lengthText);
    size_t read = 0;
    bool broken = false;
    // Hands the body over in pieces, bytes that came with the head first: for a length of 100 with
    // 30 buffered, 30 come from in and 70 from the socket. Each view is valid only during the
    // receiver's call. A receiver returning false stops the reading, and left keeps the remainder.
    // The result is true only when the whole body has been consumed.
    BodySource body = [&](const std::function<bool(std::string_view)>& receiver) {
      bool more = true;
      if (left > 0 && !in.empty()) {
        size_t k = size_t(std::min<int64_t>(left, int64_t(in.size())));
        more = receiver(std::string_view(in.data(), k));
        in.erase(0, k);
        left -= int64_t(k);
        read += k;
      }
      while (more && left > 0) {
        // Capped at left so that bytes of a following request are not taken as body.
        int n = SSL_read(ssl, buf, int(std::min<int64_t>(left, int64_t(kPiece))));
        if (n <= 0) {
          broken = true;
          return false;
        }
        left -= n;
        read += size_t(n);
        more = receiver(std::string_view(buf, size_t(n)));
      }
      return left == 0;
    };
    RestResponse out;
    if (r.Method != "POST" || !r.Path.starts_with(prefix_)) {
      out.Status = 404;
      out.Body = RestErrorBody("no such route: " + r.Method + " " + r.Path, r.Header("x-id"));
    } else {
      handler_(r, body, out);
    }
    // What the handler left unread is read here, so that the connection stays in step.
    if (!broken && left > 0) body([](std::string_view) { return true; });
    const bool keep = Lower(r.Header("connection")) != "close";
    // Copied before the headers are moved into the log entry below.
    const std::string xid = r.Header("x-id");
    cloud_->log().Add(Call{"rest", std::move(r.Method), std::move(r.Path), std::move(r.Query), std::move(r.Headers),
                           read, connId});
    // Tested after logging, so an upload cut off midway is still recorded with the bytes that
    // arrived, though it gets no answer.
    if (broken) return false;
    return Answer(ssl, out.Status, out.Body, xid, keep, &out);
  }

  // Returns whether the connection may carry another request: the write must succeed in full and
  // keep must be set. Without out, as for a refused body, the content type is JSON and no extra
  // headers are sent.
  bool Answer(SSL* ssl, int status, const std::string& body, const std::string& xidAsked, bool keep,
              const RestResponse* out = nullptr) {
    std::string a = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    a += "Content-Type: " + (out ? out->ContentType : std::string("application/json")) + "\r\n";
    a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bool xid = false;
    if (out) {
      for (const auto& [k, v] : out->Headers) {
        a += k + ": " + v + "\r\n";
        xid = xid || Lower(k) == "x-id";
      }
    }
    // An X-ID set by the handler, in any letter case, wins over echoing the one from the request.
    if (!xid && !xidAsked.empty()) a += "X-ID: " + xidAsked + "\r\n";
    if (!keep) a += "Connection: close\r\n";
    a += "\r\n";
    // Head and body go out in a single write, so a short answer fits one record.
    a += body;
    return SSL_write(ssl, a.data(), int(a.size())) == int(a.size()) && keep;
  }

  FakeCloud* cloud_;
  std::string prefix_;
  StreamHandler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread accept_;
  std::mutex mu_;
  // Descriptors of live connections, guarded by mu_, kept so that Stop can wake threads blocked in
  // a read.
  std::list<int> open_;
  std::list<std::thread> conns_;  // touched by the accepting task until Stop has joined it
};

}  // namespace

// If Listen fails, destroying the half-built sink runs Stop, which releases whatever had been
// opened.
Result<std::unique_ptr<SinkServer>> SinkServer::Start(FakeCloud* cloud, const std::string& host, std::string prefix,
                                                      StreamHandler handler, int port) {
  auto s = std::make_unique<Sink>(cloud, std::move(prefix), std::move(handler));
  if (Error e = s->Listen(host, port)) return errors::Fail(e);
  return std::unique_ptr<SinkServer>(std::move(s));
}

}  // namespace qorsa::fakecloud
