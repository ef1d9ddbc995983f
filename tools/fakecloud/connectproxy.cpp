// A CONNECT proxy that speaks TLS to its clients: reads one CONNECT request, checks the basic
// authorisation, dials the target and pumps bytes both ways.
#include <array>
#include <utility>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "pkg/encode/base64/base64.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::fakecloud {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// State shared between the io thread and the proxy's callers: the two counters are atomic and seen
// is guarded by mu, while the certificate and wantAuth are set before the thread starts. io comes
// first so that it is destroyed after the acceptor built on it.
struct ConnectProxy::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string wantAuth;  // the whole "Basic ..." value; empty: none asked
  std::atomic<int> forced{0};
  std::atomic<int> tunnels{0};
  mutable std::mutex mu;
  // One entry for each request read, empty when it had no authorisation header. A client that
  // retries after a 407 therefore leaves two.
  std::vector<std::string> seen;

  void Accept();
};

namespace {

// One client connection, from TLS handshake to closed tunnel. No list owns it: each pending
// handler holds a shared pointer, and the object goes when the last handler returns without
// starting another operation. All handlers run on the one io thread, so its members need no lock.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ConnectProxy::Impl* p, tcp::socket s) : p_(p), client_(std::move(s), p->tls), target_(p->io), resolver_(p->io) {}

  // Must be called on an object already held by a shared_ptr, so it cannot be folded into the
  // constructor.
  void Start() {
    auto self = shared_from_this();
    client_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
      if (ec) return;
      // The read may take in more than the header; n counts only up to and including the blank
      // line.
      asio::async_read_until(self->client_, self->in_, "\r\n\r\n", [self](error_code ec, size_t n) {
        if (ec) return;
        self->OnRequest(n);
      });
    });
  }

 private:
  void Answer(const std::string& text, bool thenPump) {
    auto self = shared_from_this();
    // async_write does not copy its buffer, so the handler holds the string until the write is
    // done.
    auto msg = std::make_shared<std::string>(text);
    asio::async_write(client_, asio::buffer(*msg), [self, msg, thenPump](error_code ec, size_t) {
      if (ec || !thenPump) {
        error_code e2;
        self->client_.lowest_layer().close(e2);
        return;
      }
      // Pumping starts only once the 200 is written, so no tunnel byte can get ahead of it. The
      // two directions then run independently.
      self->Up();
      self->Down();
    });
  }

  // Records the authorisation first, then applies a forced status, the method check and the
  // password check in that order, and only then dials.
  void OnRequest(size_t n) {
    std::string head(asio::buffers_begin(in_.data()), asio::buffers_begin(in_.data()) + n);
    // Whatever stays in in_ is already tunnel data, which Up forwards before it reads more.
    in_.consume(n);
    std::string line = head.substr(0, head.find("\r\n"));
    std::string auth;
    // pos rests on the CRLF that ends the previous line. The loop stops when that CRLF is the last
    // two bytes of the head.
    for (size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
      size_t end = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, end - pos - 2);
      // The lower-case copy serves only to match the name; the value is cut from h, since Base64
      // is case-sensitive. The name with its colon is 20 characters.
      std::string lower = h;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("proxy-authorization:")) {
        auth = h.substr(20);
        while (!auth.empty() && auth.front() == ' ') auth.erase(auth.begin());
      }
      pos = end;
    }
    {
      std::lock_guard lock(p_->mu);
      p_->seen.push_back(auth);
    }
    // Loaded once, so the test and the answer see the same value even if ForceStatus runs in
    // between.
    if (int f = p_->forced.load(); f != 0) {
      return Answer("HTTP/1.1 " + std::to_string(f) + (f == 407 ? " Proxy Authentication Required" : " Refused") +
                        "\r\nContent-Length: 0\r\n\r\n",
                    false);
    }
    if (!line.starts_with("CONNECT ")) return Answer("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n", false);
    if (!p_->wantAuth.empty() && auth != p_->wantAuth) {
      return Answer("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"fake\"\r\n"
                    "Content-Length: 0\r\n\r\n",
                    false);
    }
    // "CONNECT " is 8 characters, so "CONNECT example.org:443 HTTP/1.1" gives "example.org:443".
    std::string target = line.substr(8, line.find(' ', 8) - 8);
    // Splitting at the last colon keeps IPv6 addresses whole: "[::1]:443" becomes "[::1]" and
    // "443", and the brackets are then dropped for the resolver.
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon), port = target.substr(colon + 1);
    if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
    auto self = shared_from_this();
    resolver_.async_resolve(host, port, [self](error_code ec, tcp::resolver::results_type r) {
      if (ec) return self->Answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", false);
      asio::async_connect(self->target_, r, [self](error_code ec, const tcp::endpoint&) {
        if (ec) return self->Answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", false);
        // Counted before the 200 is sent, so a client that has seen the 200 finds its tunnel in
        // Tunnels().
        self->p_->tunnels++;
        self->Answer("HTTP/1.1 200 Connection established\r\n\r\n", true);
      });
    });
  }

  // Carries client bytes to the target. The next read starts only after the write has finished, so
  // up_ is never overwritten while in use and a slow target holds the client back.
  void Up() {
    auto self = shared_from_this();
    if (in_.size() > 0) {  // bytes that came with the request
      auto rest = std::make_shared<std::string>(asio::buffers_begin(in_.data()), asio::buffers_end(in_.data()));
      in_.consume(in_.size());
      asio::async_write(target_, asio::buffer(*rest), [self, rest](error_code ec, size_t) {
        if (ec) return self->Close();
        self->Up();
      });
      return;
    }
    client_.async_read_some(asio::buffer(up_), [self](error_code ec, size_t n) {
      if (ec) return self->Close();
      asio::async_write(self->target_, asio::buffer(self->up_.data(), n), [self](error_code ec, size_t) {
        if (ec) return self->Close();
        self->Up();
      });
    });
  }

  // The same loop from target to client, with a buffer of its own because both directions can be
  // in flight at once.
  void Down() {
    auto self = shared_from_this();
    target_.async_read_some(asio::buffer(down_), [self](error_code ec, size_t n) {
      if (ec) return self->Close();
      asio::async_write(self->client_, asio::buffer(self->down_.data(), n), [self](error_code ec, size_t) {
        if (ec) return self->Close();
        self->Down();
      });
    });
  }

  // Either direction may end the tunnel. Closing both sockets fails the other loop's pending
  // operation, which lets go of the connection too; a second call is harmless, as errors are
  // ignored.
  void Close() {
    error_code ec;
    target_.close(ec);
    client_.lowest_layer().close(ec);
  }

  ConnectProxy::Impl* p_;
  ssl::stream<tcp::socket> client_;
  tcp::socket target_;
  tcp::resolver resolver_;
  asio::streambuf in_;
  std::array<char, 16384> up_{}, down_{};
};

}  // namespace

// Takes one connection and then arms itself again; an error ends the accepting for good.
void ConnectProxy::Impl::Accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket s) {
    if (ec) return;
    std::make_shared<Conn>(this, std::move(s))->Start();
    Accept();
  });
}

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(const Pki& pki, std::string user, std::string password) {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  impl->tls.use_certificate_chain(asio::buffer(pki.CertPem), ec);
  if (!ec) impl->tls.use_private_key(asio::buffer(pki.KeyPem), ssl::context::pem, ec);
  if (ec) return errors::Fail(errors::Errorf("proxy: certificate: {}", ec.message()));
  // User "u" with password "p" gives "Basic dTpw". An empty user leaves wantAuth empty, and no
  // password is asked for.
  if (!user.empty()) impl->wantAuth = "Basic " + base64::Encode(user + ":" + password);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec holds the first failure.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Fail(errors::Errorf("proxy: listen: {}", ec.message()));
  // The accept has to be pending before the thread starts, since run() returns at once when there
  // is no work.
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<ConnectProxy>(new ConnectProxy(std::move(impl)));
}

ConnectProxy::ConnectProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread is joined before impl_ goes, because handlers use it through plain pointers. Open
// tunnels are cut off, not drained.
ConnectProxy::~ConnectProxy() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int ConnectProxy::Port() const { return impl_->acceptor.local_endpoint().port(); }
// Stays in force until set back to 0. It affects requests read from then on, not tunnels already
// open.
void ConnectProxy::ForceStatus(int status) { impl_->forced = status; }
int ConnectProxy::Tunnels() const { return impl_->tunnels; }
std::vector<std::string> ConnectProxy::Authorizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace qorsa::fakecloud
