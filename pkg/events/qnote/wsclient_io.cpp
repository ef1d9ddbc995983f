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

void WsClient::Impl::ReadAhead() {
  ws.async_read(readBuf, [this](boost::beast::error_code ec, size_t) {
    std::unique_lock lock(mu);
    if (ec) {
      readErr = ec.message();
      reading = false;
      lock.unlock();
      changed.notify_all();
      return;
    }
    frames.push_back(boost::beast::buffers_to_string(readBuf.data()));
    readBuf.consume(readBuf.size());
    reading = frames.size() < kReadAhead;
    const bool more = reading;
    lock.unlock();
    changed.notify_all();
    if (more) ReadAhead();
  });
}

Result<std::string> WsClient::Read() {
  if (!impl_->ioTask.joinable()) return errors::Fail(errors::New("websocket not connected"));
  Impl& c = *impl_;
  std::unique_lock lock(c.mu);
  c.changed.wait(lock, [&] { return c.shut || !c.frames.empty() || c.readErr; });
  if (c.shut) return errors::Fail(errors::New("websocket shut down"));
  if (c.frames.empty()) return errors::Fail(errors::New(*c.readErr));
  std::string frame = std::move(c.frames.front());
  c.frames.pop_front();
  // A full queue resumes at half, not at every frame taken: one wake of the io task reads many.
  if (!c.reading && !c.readErr && c.frames.size() <= kReadAhead / 2) {
    c.reading = true;
    boost::asio::post(c.io, [&c] { c.ReadAhead(); });
  }
  return frame;
}

bool WsClient::Ready() {
  std::lock_guard lock(impl_->mu);
  return impl_->shut || !impl_->frames.empty() || impl_->readErr;
}

bool WsClient::Ended() {
  std::lock_guard lock(impl_->mu);
  return impl_->shut || (impl_->frames.empty() && impl_->readErr);
}

size_t WsClient::Buffered() {
  std::lock_guard lock(impl_->mu);
  return impl_->frames.size();
}

}  // namespace qorsa::qnote::internal
