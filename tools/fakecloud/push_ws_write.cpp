// The push connection's websocket upgrade and the frames it sends, apart from the reads: each
// half of the stream's templates compiles on its own.
#include "tools/fakecloud/push_stream.h"

namespace qorsa::fakecloud::push {

namespace asio = boost::asio;
using boost::beast::error_code;

void TlsSocket::Accept(std::function<void(bool)> then) {
  auto self = shared_from_this();
  ws_.async_accept(req_, [self, then = std::move(then)](error_code ec) {
    if (!ec) self->buf_.clear();
    then(!ec);
  });
}

void TlsSocket::Write(const std::string& text, std::function<void(bool)> then) {
  auto self = shared_from_this();
  ws_.text(true);
  ws_.async_write(asio::buffer(text), [self, then = std::move(then)](error_code ec, size_t) { then(!ec); });
}

}  // namespace qorsa::fakecloud::push
