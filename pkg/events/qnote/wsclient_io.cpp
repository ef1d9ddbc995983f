// The frames, read and written on the io task: the stream's costliest templates, in a unit of
// their own.
#include "pkg/events/qnote/wsclient_impl.h"

namespace qorsa::qnote::internal {

Error WsClient::Write(std::string_view text) {
  if (!impl_->ioTask.joinable()) return errors::New("websocket not connected");
  auto [ec, n] = impl_->OnIo([&](auto done) { impl_->ws.async_write(boost::asio::buffer(text), done); });
  if (ec) return errors::New(ec.message());
  return {};
}

Result<std::string> WsClient::Read() {
  if (!impl_->ioTask.joinable()) return errors::Fail(errors::New("websocket not connected"));
  boost::beast::flat_buffer buf;
  auto [ec, n] = impl_->OnIo([&](auto done) { impl_->ws.async_read(buf, done); });
  if (ec) return errors::Fail(errors::New(ec.message()));
  return boost::beast::buffers_to_string(buf.data());
}

}  // namespace qorsa::qnote::internal
