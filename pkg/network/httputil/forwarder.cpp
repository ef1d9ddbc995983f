// The CONNECT tunnel for the gRPC connection, as a loopback listener: one io_context task
// carries every tunnel, each connection pumps both ways until either side closes.
#include <array>
#include <utility>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/encode/base64/base64.h"
#include "pkg/log/log.h"
#include "pkg/network/httputil/httputil.h"

namespace qorsa::httputil {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class Forwarder;

// One accepted local connection and its way out, directly or through a proxy. No list holds the
// tunnels: each pending handler captures a shared pointer, and the object goes when the last
// handler has finished. All handlers run on the Forwarder's single io thread, so the members need
// no lock.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(Forwarder* f, tcp::socket local, ssl::context& tls);
  void Start();

 private:
  void Fail(const std::string& why);
  void OnConnected();
  void OnHandshake();
  void OnConnectAnswer(size_t n);
  void PumpUp();
  void PumpDown();
  void Close();

  const ProxyAddress& Proxy() const { return *proxy_; }
  // True when bytes go over the bare socket, which is so without a proxy or with an "http" one.
  // The TLS layer of remote_ is then never used, and reads and writes go to next_layer().
  bool Plain() const { return !proxy_ || proxy_->Scheme == "http"; }

  Forwarder* f_;
  // Taken once at construction, so a change of proxy affects only connections accepted later.
  std::optional<ProxyAddress> proxy_;
  tcp::socket local_;
  ssl::stream<tcp::socket> remote_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  asio::streambuf answer_;
  std::string request_;
  // Each direction has its own buffer because both pumps run at the same time.
  std::array<char, 16384> up_{}, down_{};
  bool closed_ = false;
};

// Owns the listener, the io thread and the settings that tunnels reach through a raw pointer.
// Start must succeed before Address means anything.
class Forwarder final : public TunnelForwarder {
 public:
  Forwarder(ProxySource proxy, std::string target, std::chrono::milliseconds timeout)
      : proxy_(std::move(proxy)), target_(std::move(target)), timeout_(timeout), tls_(ssl::context::tls_client),
        acceptor_(io_) {}

  // The thread must have ended before the members go, since its handlers use them. After a failed
  // Start there is no thread, hence the joinable check.
  ~Forwarder() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Error Start() {
    // OpenSSL copies the verify mode into each connection when that is created, so it must be set
    // before the first Tunnel. The roots can follow later, as they are looked up in the context
    // during the handshake.
    tls_.set_verify_mode(ssl::verify_peer);
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return errors::Errorf("proxy tunnel: listen: {}", ec.message());
    address_ = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    // The pending accept gives io_ work before the thread starts; without it run() would return at
    // once.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  std::string Address() const override { return address_; }
  // Runs on the io thread for each accepted connection, so a proxy source that takes long holds up
  // all tunnels.
  std::optional<ProxyAddress> CurrentProxy() const { return proxy_ ? proxy_() : std::nullopt; }
  // Callers ask from their own threads while the io thread writes, hence the mutex and the
  // returned copy.
  Error LastError() const override {
    std::lock_guard lock(mu_);
    return last_;
  }
  void SetError(Error e) {
    std::lock_guard lock(mu_);
    last_ = std::move(e);
  }

  // Loads the trusted roots on the first tunnel through a TLS proxy: parsing the system's
  // bundle takes a noticeable while, and most connections have no proxy or a plain one. Runs
  // on the io task only.
  void EnsureProxyRoots() {
    if (rootsLoaded_) return;
    // Set before loading, so the roots, including the extra ones, are read once in the life of a
    // Forwarder.
    rootsLoaded_ = true;
    error_code ec;
    tls_.set_default_verify_paths(ec);
    std::string extra = ExtraRootsPem();
    if (!extra.empty()) tls_.add_certificate_authority(asio::buffer(extra), ec);
  }

  const std::string& target() const { return target_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  asio::io_context& io() { return io_; }

 private:
  void Accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      // The tunnel needs a shared owner before Start, which calls shared_from_this. Start only
      // launches work, so the next accept is armed without waiting for this tunnel.
      std::make_shared<Tunnel>(this, std::move(s), tls_)->Start();
      Accept();
    });
  }

  ProxySource proxy_;
  std::string target_;
  std::chrono::milliseconds timeout_;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::string address_;
  bool rootsLoaded_ = false;
  std::thread thread_;
  mutable std::mutex mu_;
  Error last_;
};

Tunnel::Tunnel(Forwarder* f, tcp::socket local, ssl::context& tls)
    : f_(f), proxy_(f->CurrentProxy()), local_(std::move(local)), remote_(f->io(), tls), resolver_(f->io()), timer_(f->io()) {}

void Tunnel::Start() {
  auto self = shared_from_this();
  // One deadline covers the lookup, the connect, the TLS handshake and the proxy's answer
  // together. It is cancelled when the pumps are about to start, so an established tunnel may stay
  // idle.
  timer_.expires_after(f_->timeout());
  timer_.async_wait([self](error_code ec) {
    // A cancelled timer also calls its handler, with an error set, and that must not count as a
    // timeout.
    if (!ec) self->Fail("timed out");
  });
  std::string host, port;
  if (proxy_) {
    host = proxy_->Host;
    port = std::to_string(proxy_->Port);
  } else {
    // The target is taken to be host:port. "[::1]:443" is cut at the last colon and loses its
    // brackets, because the resolver wants the bare "::1".
    const std::string& t = f_->target();
    auto colon = t.rfind(':');
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
    if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  }
  resolver_.async_resolve(host, port, [self, host](error_code ec, tcp::resolver::results_type r) {
    if (ec) return self->Fail("lookup " + host + ": " + ec.message());
    asio::async_connect(self->remote_.lowest_layer(), r, [self](error_code ec, const tcp::endpoint&) {
      if (ec) return self->Fail(ec.message());
      // Without a proxy there is nothing to negotiate, and the pumps start on the bare socket.
      if (!self->proxy_) {
        self->timer_.cancel();
        self->PumpUp();
        self->PumpDown();
        return;
      }
      self->OnConnected();
    });
  });
}

void Tunnel::OnConnected() {
  auto self = shared_from_this();
  const ProxyAddress& p = Proxy();
  if (p.Scheme == "http") return OnHandshake();
  f_->EnsureProxyRoots();
  // asio does not send the server name by itself. The callback on the next line then checks that
  // the proxy's certificate is for that same name.
  SSL_set_tlsext_host_name(remote_.native_handle(), p.Host.c_str());
  remote_.set_verify_callback(ssl::host_name_verification(p.Host));
  remote_.async_handshake(ssl::stream_base::client, [self](error_code ec) {
    if (ec) {
      self->f_->SetError(errors::Errorf("failed to establish a TLS connection to proxy {}: {}",
                                        self->Proxy().HostPort(), ec.message()));
      return self->Close();
    }
    self->OnHandshake();
  });
}

// Sends the CONNECT request and waits for the blank line that ends the proxy's answer. It follows
// the TLS handshake, or the connect itself for an "http" proxy.
void Tunnel::OnHandshake() {
  auto self = shared_from_this();
  const ProxyAddress& p = Proxy();
  // Kept in a member because async_write does not copy its buffer, which must live until done
  // runs.
  request_ = "CONNECT " + f_->target() + " HTTP/1.1\r\nHost: " + f_->target() + "\r\n";
  // A user without a password is sent as "user:", with the colon kept.
  if (p.User) {
    request_ += "Proxy-Authorization: Basic " + base64::Encode(*p.User + ":" + p.Password.value_or("")) + "\r\n";
  }
  request_ += "\r\n";
  auto done = [self](error_code ec, size_t) {
    if (ec) return self->Fail(ec.message());
    auto onAnswer = [self](error_code ec, size_t n) {
      if (ec) {
        self->f_->SetError(errors::Errorf("reading response from proxy {} failed: {}", self->Proxy().HostPort(),
                                          ec.message()));
        return self->Close();
      }
      self->OnConnectAnswer(n);
    };
    if (self->Plain()) {
      asio::async_read_until(self->remote_.next_layer(), self->answer_, "\r\n\r\n", onAnswer);
    } else {
      asio::async_read_until(self->remote_, self->answer_, "\r\n\r\n", onAnswer);
    }
  };
  answer_.prepare(4096);
  if (Plain()) {
    asio::async_write(remote_.next_layer(), asio::buffer(request_), done);
  } else {
    asio::async_write(remote_, asio::buffer(request_), done);
  }
}

// n counts the bytes up to and including the blank line; the read may have taken more, and those
// stay in answer_ after the consume.
void Tunnel::OnConnectAnswer(size_t n) {
  std::string head(asio::buffers_begin(answer_.data()), asio::buffers_begin(answer_.data()) + n);
  answer_.consume(n);
  std::string line = head.substr(0, head.find("\r\n"));
  int code = 0;
  std::string text;
  if (auto sp = line.find(' '); sp != std::string::npos) {
    // In "HTTP/1.1 407 Denied" the space is at 8, so the code is the three characters from 9 and
    // the text starts at 13. A line without a space leaves the code at 0, which is refused like
    // any other code but 200.
    code = std::atoi(line.substr(sp + 1, 3).c_str());
    if (line.size() > sp + 5) text = line.substr(sp + 5);
  }
  if (code != 200) {
    f_->SetError(errors::Errorf("proxy server {} returned {} {}", Proxy().HostPort(), code, text));
    return Close();
  }
  timer_.cancel();
  // A tunnel that works clears the error an earlier one left behind.
  f_->SetError({});
  auto self = shared_from_this();
  // Bytes the proxy sent after its answer belong to the service.
  if (answer_.size() > 0) {
    // The handler shares ownership of the copy, so it lives until the write is done. The pumps
    // wait for that write, or later bytes from the service could overtake these.
    auto rest = std::make_shared<std::string>(asio::buffers_begin(answer_.data()), asio::buffers_end(answer_.data()));
    answer_.consume(answer_.size());
    asio::async_write(local_, asio::buffer(*rest), [self, rest](error_code ec, size_t) {
      if (ec) return self->Close();
      self->PumpUp();
      self->PumpDown();
    });
    return;
  }
  PumpUp();
  PumpDown();
}

// Reads once, writes those bytes in full, then reads again. The buffer is thus never overwritten
// while being sent, and a slow receiver holds back the sender.
void Tunnel::PumpUp() {
  auto self = shared_from_this();
  local_.async_read_some(asio::buffer(up_), [self](error_code ec, size_t n) {
    if (ec) return self->Close();
    auto after = [self](error_code ec, size_t) {
      if (ec) return self->Close();
      self->PumpUp();
    };
    if (self->Plain()) {
      asio::async_write(self->remote_.next_layer(), asio::buffer(self->up_.data(), n), after);
    } else {
      asio::async_write(self->remote_, asio::buffer(self->up_.data(), n), after);
    }
  });
}

void Tunnel::PumpDown() {
  auto self = shared_from_this();
  auto onRead = [self](error_code ec, size_t n) {
    if (ec) return self->Close();
    asio::async_write(self->local_, asio::buffer(self->down_.data(), n), [self](error_code ec, size_t) {
      if (ec) return self->Close();
      self->PumpDown();
    });
  };
  if (Plain()) {
    remote_.next_layer().async_read_some(asio::buffer(down_), onRead);
  } else {
    remote_.async_read_some(asio::buffer(down_), onRead);
  }
}

void Tunnel::Fail(const std::string& why) {
  // The last error is about proxies, so a direct connection that fails leaves it untouched.
  if (proxy_) f_->SetError(errors::Errorf("proxy tunnel to {} via {}: {}", f_->target(), Proxy().HostPort(), why));
  Close();
}

void Tunnel::Close() {
  // Closing the sockets aborts the other pump's pending work, whose handler calls Close again; the
  // flag makes that second call do nothing.
  if (closed_) return;
  closed_ = true;
  error_code ec;
  timer_.cancel();
  local_.close(ec);
  remote_.lowest_layer().close(ec);
}

}  // namespace

Result<std::unique_ptr<TunnelForwarder>> NewTunnelForwarder(ProxySource proxy, std::string target,
                                                          std::chrono::milliseconds timeout) {
  auto f = std::make_unique<Forwarder>(std::move(proxy), std::move(target), timeout);
  // If listening fails, the Forwarder is destroyed here and the caller gets only the error.
  if (Error e = f->Start()) return errors::Fail(e);
  return std::unique_ptr<TunnelForwarder>(std::move(f));
}

}  // namespace qorsa::httputil
