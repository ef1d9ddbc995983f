// The push-event client: one websocket to the service's push endpoint, subscribed to every
// path of the account, kept alive with a ping every 10 s and given up after 30 s without any
// frame. Events reach one consumer through Wait.
//
// The endpoint wants the access token in the URL path; that path never appears in a log line
// or an error text.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/events/events.h"
#include "pkg/events/qnote/event.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/report/trace/trace.h"

namespace qorsa::qnote {

class Auth {
 public:
  virtual ~Auth() = default;
  virtual bool LoggedIn() = 0;
  virtual std::string Token() = 0;
  virtual std::string Username() = 0;
};

class Conn;

class QNote {
 public:
  // addr: the push endpoint's base address, "wss://host[:port][/path]".
  QNote(std::string addr, std::shared_ptr<Auth> auth, std::string ua, std::shared_ptr<trace::Tracer> trace,
        concurrent::Clock& clock);
  ~QNote();

  // Opens and subscribes unless the current connection is healthy. Errors are labelled
  // "connect" (dialling) or "subscribe" (the subscription exchange).
  Error Connect();
  // The service's last event identifier when the current subscription began.
  std::string Subscription();
  // Hands each event to fn in arrival order, on the connection's own task while this call
  // waits, so fn must be short and must not wait; returns fn's first error, or when the
  // connection ends: nothing after Close, else the error that ended it.
  Error Wait(const std::function<Error(const events::RemoteEvent&)>& fn);
  // Ends the connection, or the connect under way (which then fails); "websocket close while
  // not connected" without either.
  Error Close();

 private:
  std::string addr_;
  std::shared_ptr<Auth> auth_;
  std::string ua_;
  std::shared_ptr<trace::Tracer> trace_;
  concurrent::Clock& clock_;
  std::unique_ptr<httputil::TunnelForwarder> forwarder_;  // from the first Connect through a proxy
  std::mutex mu_;  // guards ws_ against Close from another task
  std::shared_ptr<Conn> ws_;
  std::shared_ptr<Conn> dialing_;  // the connection Connect opens, until it returns
  std::string subscribed_uuid_;
  std::atomic<bool> closing_{false};
};

// The subscription line the client writes: {"SUBSCRIBE":{"PATH":"ALL","UA":<ua>}} and "\n".
std::string SubscriptionLine(const std::string& ua);
// The LAST_UUID of a subscription answer; "websocket invalid subscription response" otherwise.
Result<std::string> ParseSubscriptionAnswer(std::string_view frame);

}  // namespace qorsa::qnote
