// The push connection's websocket frames as they come in: the stream's costliest template, in a
// unit of its own.
#include "tools/fakecloud/push_stream.h"

namespace qorsa::fakecloud::push {

namespace beast = boost::beast;
using beast::error_code;

void TlsSocket::Read(std::function<void(bool, std::string)> then) {
  auto self = shared_from_this();
  ws_.async_read(buf_, [self, then = std::move(then)](error_code ec, size_t) {
    if (ec) return then(false, "");
    std::string frame = beast::buffers_to_string(self->buf_.data());
    self->buf_.consume(self->buf_.size());
    then(true, std::move(frame));
  });
}

}  // namespace qorsa::fakecloud::push
