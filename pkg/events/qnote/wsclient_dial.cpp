// The dial: TCP, TLS and the websocket upgrade, each blocking on the caller's task.
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "pkg/events/qnote/wsclient_impl.h"
#include "pkg/network/httputil/httputil.h"

namespace qorsa::qnote::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

// The order matters: Shutdown fails socket calls under way, dropping the work guard and stopping
// io makes run() return, and the join keeps the io task from touching impl_ once it is freed.
// After a Dial that failed there is no thread to join.
WsClient::~WsClient() {
  Shutdown();
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->ioTask.joinable()) impl_->ioTask.join();
}

void WsClient::Shutdown() {
  {
    // Dial stores cancelDial and fd under the same lock, so a Shutdown either finds them here or
    // leaves shut for Dial to see. fd is -1 until the socket is connected.
    std::lock_guard lock(impl_->mu);
    impl_->shut = true;
    if (impl_->cancelDial) impl_->cancelDial();
    int fd = impl_->fd.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
}

Error WsClient::Dial(const std::string& dialAddress, const endpoints::Url& u, const std::string& path,
                     const std::string& ua) {
  Impl& c = *impl_;
  beast::error_code ec;
  c.tls.set_default_verify_paths(ec);
  std::string extra = httputil::ExtraRootsPem();
  if (!extra.empty()) c.tls.add_certificate_authority(asio::buffer(extra), ec);
  if (ec) return errors::New(ec.message());
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  {
    std::lock_guard lock(c.mu);
    if (c.shut) return errors::New("websocket shut down");
    c.cancelDial = cancel;
  }
  auto fd = httputil::NewSequentialDialer(httputil::DefaultDialOptions())(ctx, "tcp", dialAddress);
  {
    std::lock_guard lock(c.mu);
    c.cancelDial = nullptr;
  }
  cancel();
  if (!fd) return errors::New(fd.error().Message());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // The dialer hands back a bare descriptor, while assign needs its address family, so it is read
  // from the local address. Until assign succeeds the descriptor must be closed by hand.
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    ::close(*fd);
    return errors::New("websocket dial: the connected socket has no address");
  }
  auto& sock = c.ws.next_layer().next_layer();
  sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return errors::New(ec.message());
  }
  {
    std::lock_guard lock(c.mu);
    c.fd = *fd;
    if (c.shut) ::shutdown(*fd, SHUT_RDWR);  // it came while the socket was made
  }
  SSL* ssl = c.ws.next_layer().native_handle();
  boost::system::error_code ipErr;
  asio::ip::make_address(u.Host, ipErr);
  if (ipErr) {
    SSL_set_tlsext_host_name(ssl, u.Host.c_str());
    SSL_set1_host(ssl, u.Host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.Host.c_str());
  }
  // Without this an OpenSSL client finishes the handshake even if the certificate check fails.
  c.ws.next_layer().set_verify_mode(ssl::verify_peer);
  c.ws.next_layer().handshake(ssl::stream_base::client, ec);
  if (ec) return errors::Errorf("tls: {}", ec.message());
  c.ws.set_option(websocket::stream_base::decorator(
      [ua](websocket::request_type& r) { r.set(beast::http::field::user_agent, ua); }));
  // An IPv6 host needs its brackets back: "::1" with port "443" becomes "[::1]:443".
  std::string host = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  if (!u.Port.empty()) host += ":" + u.Port;
  c.ws.handshake(host, path, ec);
  if (ec) return errors::New(ec.message());
  c.ws.text(true);
  // Keeps run() from returning while no read is pending, as when the queue is full.
  c.work.emplace(c.io.get_executor());
  c.ioTask = std::thread([&c] { c.io.run(); });
  {
    // Set before the post, so that a Read or Feed does not start a second read beside this one.
    std::lock_guard lock(c.mu);
    c.reading = true;
  }
  asio::post(c.io, [&c] { c.ReadAhead(); });
  return {};
}

}  // namespace qorsa::qnote::internal
