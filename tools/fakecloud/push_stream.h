// What push_tls.cpp and push_ws*.cpp share: the stream of one connection. Only they include it.
#pragma once

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tools/fakecloud/push_socket.h"

namespace qorsa::fakecloud::push {

class TlsSocket final : public Socket, public std::enable_shared_from_this<TlsSocket> {
 public:
  TlsSocket(boost::asio::ip::tcp::socket sock, boost::asio::ssl::context& tls) : ws_(std::move(sock), tls) {}
  // push_tls.cpp
  void ReadRequest(std::function<void(bool, std::string, bool)> then) override;
  void Refuse(std::string body) override;
  void Close() override;
  void Post(std::function<void()> fn) override;
  void After(std::chrono::milliseconds d, std::function<void()> fn) override;
  // push_ws.cpp
  void Read(std::function<void(bool, std::string)> then) override;
  // push_ws_write.cpp
  void Accept(std::function<void(bool)> then) override;
  void Write(const std::string& text, std::function<void(bool)> then) override;

 private:
  // Asio's own socket and TLS stream, without Beast's timed stream and write-coalescing layers,
  // which only added templates to compile.
  boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> ws_;
  boost::beast::flat_buffer buf_;
  boost::beast::http::request<boost::beast::http::string_body> req_;
};

}  // namespace qorsa::fakecloud::push
