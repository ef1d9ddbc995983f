// The push listener, and what a connection does before and beside its websocket: TLS, the
// upgrade request, a refusal, timers.
#include <fcntl.h>

#include <thread>

#include "tools/fakecloud/push_stream.h"

namespace qorsa::fakecloud::push {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

// The handshake and the read are chained, and then is moved from the outer callback into the inner
// one, so it runs once whichever step ends the chain. The outer lambda is mutable because a const
// capture would be copied instead of moved.
void TlsSocket::ReadRequest(std::function<void(bool, std::string, bool)> then) {
  auto self = shared_from_this();
  ws_.next_layer().async_handshake(ssl::stream_base::server, [self, then = std::move(then)](error_code ec) mutable {
    if (ec) return then(false, "", false);
    // buf_ and req_ are members because later calls build on them: Refuse takes the HTTP version
    // from req_, and Accept upgrades from it.
    http::async_read(self->ws_.next_layer(), self->buf_, self->req_,
                     [self, then = std::move(then)](error_code ec, size_t) {
                       if (ec) return then(false, "", false);
                       then(true, std::string(self->req_.target()), websocket::is_upgrade(self->req_));
                     });
  });
}

// async_write keeps only a reference to the response, so the callback holds res until the write
// has ended. Whether the write worked makes no difference: the TCP socket is closed either way.
void TlsSocket::Refuse(std::string body) {
  auto res = std::make_shared<http::response<http::string_body>>(http::status::unauthorized, req_.version());
  res->body() = std::move(body);
  // Sets Content-Length from the body, so it must follow the line that fills it.
  res->prepare_payload();
  auto self = shared_from_this();
  http::async_write(ws_.next_layer(), *res, [self, res](error_code, size_t) {
    error_code ec;
    self->ws_.next_layer().next_layer().close(ec);
  });
}

// The work is posted so that the socket is touched on the io task, whichever thread calls. Errors
// land in ec and are dropped, so closing a connection that has already ended does not throw.
void TlsSocket::Close() {
  auto self = shared_from_this();
  asio::post(ws_.get_executor(), [self] {
    error_code ec;
    self->ws_.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ec);
    self->ws_.next_layer().next_layer().close(ec);
  });
}

void TlsSocket::Post(std::function<void()> fn) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), fn = std::move(fn)] { fn(); });
}

void TlsSocket::After(std::chrono::milliseconds d, std::function<void()> fn) {
  // The callback owns the timer: destroying a timer cancels its wait, which would run fn early.
  auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(), d);
  timer->async_wait([self = shared_from_this(), timer, fn = std::move(fn)](error_code) { fn(); });
}

namespace {

class TlsListener final : public Listener {
 public:
  explicit TlsListener(std::function<void(std::shared_ptr<Socket>)> onAccept) : onAccept_(std::move(onAccept)) {}
  // The thread must be gone before the members it uses. It is not joinable when Listen failed
  // before starting it.
  ~TlsListener() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Each step runs only while ec is clear, so the first failure skips the rest and is the one
  // reported.
  Error Listen(const std::string& host, int port, const std::string& certPem, const std::string& keyPem) {
    error_code ec;
    tls_.use_certificate_chain(asio::buffer(certPem), ec);
    if (!ec) tls_.use_private_key(asio::buffer(keyPem), ssl::context::pem, ec);
    if (ec) return errors::Errorf("fakecloud: push certificate: {}", ec.message());
    // host must be a numeric address, since make_address looks up no names.
    tcp::endpoint ep(asio::ip::make_address(host, ec), uint16_t(port));
    if (!ec) acceptor_.open(ep.protocol(), ec);
    // A process started beside the fake (a daemon under test) keeps no copy of the port.
    if (!ec) ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    // Must come before bind, which otherwise can fail while old connections on the port linger.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return errors::Errorf("fakecloud: push listen: {}", ec.message());
    // Queued before the thread starts: run() returns at once when it has no work.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  // Read from the socket, so a listener started with port 0 reports the port the system chose.
  int Port() const override { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
      // The listener keeps no reference: the connection lives on through what onAccept stores or
      // the operations it starts.
      onAccept_(std::make_shared<TlsSocket>(std::move(s), tls_));
      Accept();
    });
  }

  std::function<void(std::shared_ptr<Socket>)> onAccept_;
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Start(const std::string& host, int port, const std::string& certPem,
                                                  const std::string& keyPem,
                                                  std::function<void(std::shared_ptr<Socket>)> onAccept) {
  auto l = std::make_unique<TlsListener>(std::move(onAccept));
  if (Error e = l->Listen(host, port, certPem, keyPem)) return errors::Fail(e);
  return std::unique_ptr<Listener>(std::move(l));
}

}  // namespace qorsa::fakecloud::push
