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
    std::string frame = boost::beast::buffers_to_string(readBuf.data());
    readBuf.consume(readBuf.size());
    if (sink && !shut) {
      // Outside the lock: take may reach what a Shutdown's caller holds.
      const auto* take = sink;
      taking = true;
      lock.unlock();
      const bool more = (*take)(frame);
      lock.lock();
      taking = false;
      if (!more) {
        sink = nullptr;
        refused = true;
      }
      // Feed waits for a refusal, or for take to return once the reads have ended: any other
      // wake would only find that out.
      const bool wake = !more || shut;
      lock.unlock();
      if (wake) changed.notify_all();
      ReadAhead();
      return;
    }
    frames.push_back(std::move(frame));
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

bool WsClient::Feed(const std::function<bool(std::string&)>& take) {
  if (!impl_->ioTask.joinable()) return false;
  Impl& c = *impl_;
  std::unique_lock lock(c.mu);
  auto resume = [&c] {
    if (c.reading || c.readErr) return;
    c.reading = true;
    boost::asio::post(c.io, [&c] { c.ReadAhead(); });
  };
  while (!c.shut && !c.frames.empty()) {
    std::string frame = std::move(c.frames.front());
    c.frames.pop_front();
    lock.unlock();
    const bool more = take(frame);
    lock.lock();
    if (!more) {
      if (!c.shut) resume();
      return true;
    }
  }
  if (c.shut || c.readErr) return false;
  c.sink = &take;
  c.refused = false;
  resume();
  c.changed.wait(lock, [&] { return c.refused || c.shut || c.readErr; });
  c.sink = nullptr;
  // take lives on this task: the io task must be out of it first.
  c.changed.wait(lock, [&] { return !c.taking; });
  return c.refused;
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
