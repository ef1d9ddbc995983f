// The dial: TCP, TLS and the websocket upgrade, each blocking on the caller's task.
#include <sys/socket.h>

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

WsClient::~WsClient() {
  Shutdown();
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->ioTask.joinable()) impl_->ioTask.join();
}

void WsClient::Shutdown() {
  impl_->shut = true;
  int fd = impl_->fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

Error WsClient::Dial(const std::string& dialAddress, const endpoints::Url& u, const std::string& path,
                     const std::string& ua) {
  Impl& c = *impl_;
  beast::error_code ec;
  auto colon = dialAddress.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(dialAddress.substr(0, colon), ec),
                   uint16_t(std::stoi(dialAddress.substr(colon + 1))));
  if (ec) return errors::New(ec.message());
  c.tls.set_default_verify_paths(ec);
  std::string extra = httputil::ExtraRootsPem();
  if (!extra.empty()) c.tls.add_certificate_authority(asio::buffer(extra), ec);
  if (ec) return errors::New(ec.message());
  auto& sock = c.ws.next_layer().next_layer();
  sock.connect(ep, ec);
  if (ec) return errors::New(ec.message());
  c.fd = sock.native_handle();
  if (c.shut) Shutdown();  // it came while the socket was made
  SSL* ssl = c.ws.next_layer().native_handle();
  boost::system::error_code ipErr;
  asio::ip::make_address(u.Host, ipErr);
  if (ipErr) {
    SSL_set_tlsext_host_name(ssl, u.Host.c_str());
    SSL_set1_host(ssl, u.Host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.Host.c_str());
  }
  c.ws.next_layer().set_verify_mode(ssl::verify_peer);
  c.ws.next_layer().handshake(ssl::stream_base::client, ec);
  if (ec) return errors::Errorf("tls: {}", ec.message());
  c.ws.set_option(websocket::stream_base::decorator(
      [ua](websocket::request_type& r) { r.set(beast::http::field::user_agent, ua); }));
  std::string host = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  if (!u.Port.empty()) host += ":" + u.Port;
  c.ws.handshake(host, path, ec);
  if (ec) return errors::New(ec.message());
  c.ws.text(true);
  c.work.emplace(c.io.get_executor());
  c.ioTask = std::thread([&c] { c.io.run(); });
  return {};
}

}  // namespace qorsa::qnote::internal
