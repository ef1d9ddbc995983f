/*
 * Connects to a push service over TLS, upgrades to a websocket, subscribes, and then hands out
 * incoming frames one call at a time. Setup uses blocking calls, while reads are asynchronous so
 * that they can have a time limit. There is no background thread: the io context runs only inside
 * Next, on the caller's thread, and the constructor uses Next for the first reply too.
 */
#include "tools/fakecloud/pushclient.h"

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qorsa::fakecloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct PushClient::Socket {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{io, tls};
};

PushClient::PushClient(const std::string& caPem, const std::string& pushUrl, const std::string& user,
                       const std::string& token)
    : socket_(std::make_unique<Socket>()) {
  auto& s = *socket_;
  s.tls.add_certificate_authority(asio::buffer(caPem));
  s.tls.set_verify_mode(asio::ssl::verify_peer);
  std::string host = pushUrl.substr(6, pushUrl.find('/', 6) - 6);
  std::string port = host.substr(host.rfind(':') + 1);
  asio::ip::tcp::resolver resolver(s.io);
  beast::get_lowest_layer(s.ws).connect(resolver.resolve("127.0.0.1", port));
  s.ws.next_layer().handshake(asio::ssl::stream_base::client);
  s.ws.handshake(host, "/push/ws/" + user + "/" + token);
  s.ws.text(true);
  s.ws.write(asio::buffer(std::string(R"({"SUBSCRIBE":{"PATH":"ALL","UA":"service_test"}})") + "\n"));
  // Stays empty when no reply comes within 5 seconds.
  answer_ = Next(std::chrono::seconds(5)).value_or("");
}

PushClient::~PushClient() {
  beast::error_code ec;
  beast::get_lowest_layer(socket_->ws).socket().close(ec);
}

std::optional<std::string> PushClient::Next(std::chrono::milliseconds limit) {
  auto& s = *socket_;
  beast::flat_buffer buf;
  bool done = false;
  beast::error_code err;
  s.ws.async_read(buf, [&](beast::error_code ec, size_t) {
    err = ec;
    done = true;
  });
  // A run that finished its work leaves the context stopped, and run_for would then return at
  // once.
  s.io.restart();
  s.io.run_for(limit);
  if (!done) {
    // The read's callback refers to locals of this call, so the cancelled read must finish before
    // returning.
    beast::get_lowest_layer(s.ws).cancel();
    s.io.restart();
    s.io.run();
    return std::nullopt;
  }
  if (err) return std::nullopt;
  return beast::buffers_to_string(buf.data());
}

}  // namespace qorsa::fakecloud
