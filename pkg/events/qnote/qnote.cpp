#include "pkg/events/qnote/qnote.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/events/qnote/wsclient.h"
#include "pkg/network/endpoints/endpoints.h"

namespace qorsa::qnote {

namespace {

constexpr concurrent::Duration kPingEvery = std::chrono::seconds(10);
constexpr concurrent::Duration kWriteWait = std::chrono::seconds(10);
constexpr concurrent::Duration kReadWait = std::chrono::seconds(30);
constexpr concurrent::Duration kHandshakeWait = std::chrono::seconds(45);
constexpr concurrent::Duration kAnswerWait = std::chrono::seconds(30);
constexpr std::string_view kPing = R"({"PING":"Ok"})";
constexpr std::string_view kPong = R"({"PONG":"ok"})";

const Error& NotConnected() {
  static const Error e = errors::NewSentinel("websocket close while not connected");
  return e;
}

const Error& InvalidAnswer() {
  static const Error e = errors::NewSentinel("websocket invalid subscription response");
  return e;
}

}  // namespace

std::string SubscriptionLine(const std::string& ua) {
  return R"({"SUBSCRIBE":{"PATH":"ALL","UA":)" + nlohmann::json(ua).dump() + "}}\n";
}

Result<std::string> ParseSubscriptionAnswer(std::string_view frame) {
  auto j = nlohmann::json::parse(frame, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::Fail(InvalidAnswer());
  auto s = j.find("SUBSCRIBE");
  if (s == j.end() || !s->is_object()) return errors::Fail(InvalidAnswer());
  auto u = s->find("LAST_UUID");
  if (u == s->end() || !u->is_string() || u->get<std::string>().empty()) return errors::Fail(InvalidAnswer());
  return u->get<std::string>();
}

// One websocket connection: the client's io task carries every socket operation, reads frames
// and hands each event to the consumer's function as it reads it, while the consumer's task
// waits: an event reaches the consumer without a hand-over to another task. A writer task keeps
// the connection alive.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<trace::Tracer> trace, concurrent::Clock& clock) : trace_(std::move(trace)), clock_(clock) {}

  ~Conn() {
    deadline_.Stop();
    ws_.Shutdown();
    Stop();
    if (writer_.joinable()) writer_.join();
  }

  // Dials dialAddress (the service, or the loopback forwarder that opens the proxy's CONNECT
  // tunnel), then TLS with the service's name and the websocket handshake; then subscribes.
  Result<std::string> Open(const std::string& dialAddress, const endpoints::Url& u, const std::string& path,
                           const std::string& ua, const std::string& token) {
    {
      concurrent::Timer limit = clock_.AfterFunc(kHandshakeWait, [this] { ws_.Shutdown(); });
      Error e = ws_.Dial(dialAddress, u, path, ua);
      limit.Stop();
      if (e) return errors::Fail(errors::Errorf("connect: websocket.dial: {}", httputil::Redact(e.Message(), token)));
    }
    if (Error e = ws_.Write(SubscriptionLine(ua))) {
      return errors::Fail(errors::Errorf("subscribe: websocket.subscription.write: {}", e.Message()));
    }
    concurrent::Timer limit = clock_.AfterFunc(kAnswerWait, [this] { ws_.Shutdown(); });
    auto answer = ws_.Read();
    limit.Stop();
    if (!answer) {
      return errors::Fail(errors::Errorf("subscribe: websocket.subscription.read: {}", answer.error().Message()));
    }
    auto uuid = ParseSubscriptionAnswer(*answer);
    if (!uuid) return errors::Fail(errors::Wrap(uuid.error(), "subscribe"));
    // One read deadline for the connection's life, set again before each read that waits. The
    // time-out is recorded before the socket closes, so that it and not the failure of a write
    // in flight is what ended the connection. Weak: a timer that fired may run after the end.
    deadline_ = clock_.AfterFunc(kReadWait, [self = weak_from_this()] {
      auto c = self.lock();
      if (!c) return;
      c->timedOut_ = true;
      c->Fail(errors::New("websocket read: i/o timeout: no frame for 30s"));
      c->Shutdown();
    });
    deadline_.Stop();
    writer_ = std::thread([this] { WriteLoop(); });
    return *uuid;
  }

  // Hands each event read to fn in arrival order, on the io task as it is read. Returns fn's
  // first error, which leaves the connection up, or nothing once the connection has ended
  // (Err() says why).
  Error Deliver(const std::function<Error(const events::RemoteEvent&)>& fn) {
    Error refused;
    // The deadline runs only while the io task waits for the network, as in ReadFrame.
    const std::function<bool(std::string&)> take = [&](std::string& frame) {
      deadline_.Stop();
      if (Error e = handle(frame, fn)) {
        refused = std::move(e);
        return false;
      }
      deadline_.Reset(kReadWait);
      return true;
    };
    while (!ended_) {
      timedOut_ = false;
      deadline_.Reset(kReadWait);
      if (ws_.Feed(take)) return refused;
      deadline_.Stop();
      // The reads have ended: this fails at once, with what ended them.
      auto frame = ReadFrame();
      if (!frame) {
        ended_ = true;
        trace_->Errorf("websocket read exit on: {}", Err().Message());
        Shutdown();
        Stop();  // the writer ends with the reads
        break;
      }
      if (Error e = handle(*frame, fn)) return e;
    }
    return {};
  }

  // Also false once the io task's reads have ended and nothing is left to take, though no
  // Wait has read that end yet.
  bool Connected() {
    {
      std::lock_guard lock(mu_);
      if (err_) return false;
    }
    return !ws_.Ended();
  }
  Error Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Ends the network connection without the websocket closing handshake.
  void Shutdown() { ws_.Shutdown(); }

 private:
  // The next frame; the deadline runs only while the read waits for the network, so the
  // consumer's time with an event never counts against it.
  Result<std::string> ReadFrame() {
    timedOut_ = false;
    const bool waits = !ws_.Ready();
    if (waits) deadline_.Reset(kReadWait);
    auto frame = ws_.Read();
    if (waits) deadline_.Stop();
    if (!frame && !timedOut_) Fail(frame.error());
    return frame;
  }

  // One frame for fn: the pong and frames that are no event are skipped.
  Error handle(const std::string& frame, const std::function<Error(const events::RemoteEvent&)>& fn) {
    if (frame == kPong) return {};
    auto ev = DecodeFrame(frame);
    if (!ev) {
      trace_->Errorf("Error unmarshal json message: {}", ev.error().Message());
      return {};
    }
    return fn(*ev);
  }

  void Stop() {
    std::call_once(stopOnce_, [this] { stop_.Close(); });
  }

  void Fail(Error e) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(e);
  }

  void WriteLoop() {
    concurrent::Ticker tick = clock_.NewTicker(kPingEvery);
    for (bool running = true; running;) {
      bool ping = false;
      concurrent::Select().Recv(tick.C(), [&] { ping = true; }).Recv(stop_, [&] { running = false; }).Wait();
      if (!ping) break;
      std::atomic<bool> timedOut{false};
      concurrent::Timer deadline = clock_.AfterFunc(kWriteWait, [this, &timedOut] {
        timedOut = true;
        Fail(errors::New("websocket write: i/o timeout"));
        Shutdown();
      });
      Error e = ws_.Write(kPing);
      deadline.Stop();
      if (e) {
        if (!timedOut) Fail(e);
        trace_->Errorf("websocket write exit on: {}", Err().Message());
        Shutdown();
        break;
      }
    }
    tick.Stop();
  }

  std::shared_ptr<trace::Tracer> trace_;
  concurrent::Clock& clock_;
  internal::WsClient ws_;
  std::thread writer_;
  concurrent::Timer deadline_;
  std::atomic<bool> timedOut_{false};
  bool ended_ = false;  // the consumer's task only
  concurrent::Chan<concurrent::Unit> stop_ = concurrent::Chan<concurrent::Unit>::Make(0);
  std::once_flag stopOnce_;
  std::mutex mu_;
  Error err_;
};

QNote::QNote(std::string addr, std::shared_ptr<Auth> auth, std::string ua, std::shared_ptr<trace::Tracer> trace,
             concurrent::Clock& clock)
    : addr_(std::move(addr)), auth_(std::move(auth)), ua_(std::move(ua)), trace_(std::move(trace)), clock_(clock) {}

QNote::~QNote() = default;

Error QNote::Connect() {
  {
    std::lock_guard lock(mu_);
    if (ws_ && ws_->Connected()) return {};
  }
  auto u = endpoints::ParseUrl(addr_);
  if (!u) return errors::Wrap(u.error(), "connect");
  std::string port = u->Port.empty() ? "443" : u->Port;
  std::string target = (u->Host.find(':') != std::string::npos ? "[" + u->Host + "]" : u->Host) + ":" + port;
  std::string proxyUrl = "https://" + target;
  // Without a proxy the socket goes straight to the service: a relay would cost every frame a
  // hop through another task.
  const bool viaProxy = httputil::ProxyFor(proxyUrl).has_value();
  if (viaProxy && !forwarder_) {
    auto f = httputil::NewTunnelForwarder([proxyUrl] { return httputil::ProxyFor(proxyUrl); }, target);
    if (!f) return errors::Wrap(f.error(), "connect: websocket.dial");
    forwarder_ = std::move(*f);
  }
  std::string token = auth_->Token();
  std::string base = u->Rest;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string path = base + "/ws/" + auth_->Username() + "/" + token;
  auto c = std::make_shared<Conn>(trace_, clock_);
  {
    // A Close from now on reaches the connection being opened.
    std::lock_guard lock(mu_);
    dialing_ = c;
  }
  auto uuid = c->Open(viaProxy ? forwarder_->Address() : target, *u, path, ua_, token);
  {
    std::lock_guard lock(mu_);
    dialing_.reset();
  }
  if (!uuid) {
    // The forwarder knows why a tunnel failed; the socket only sees it closed.
    if (viaProxy) {
      if (Error fe = forwarder_->LastError()) return errors::Errorf("connect: websocket.dial: {}", fe.Message());
    }
    return uuid.error();
  }
  std::lock_guard lock(mu_);
  ws_ = std::move(c);
  subscribed_uuid_ = std::move(*uuid);
  return {};
}

std::string QNote::Subscription() {
  std::lock_guard lock(mu_);
  return subscribed_uuid_;
}

Error QNote::Wait(const std::function<Error(const events::RemoteEvent&)>& fn) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    c = ws_;
  }
  if (!c) return NotConnected();
  if (Error e = c->Deliver(fn)) return e;
  if (closing_) {
    std::lock_guard lock(mu_);
    if (ws_ == c) ws_.reset();
    return {};
  }
  return c->Err();
}

Error QNote::Close() {
  closing_ = true;
  std::lock_guard lock(mu_);
  // A stop must not wait out the dial's and the answer's limits.
  if (dialing_) {
    dialing_->Shutdown();
    return {};
  }
  if (!ws_) return NotConnected();
  ws_->Shutdown();
  return {};
}

}  // namespace qorsa::qnote
