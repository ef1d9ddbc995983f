// The push websocket's transport behind a header free of Boost: the server's logic in push.cpp
// compiles apart from the TLS and websocket templates, which are most of a compile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"

namespace qorsa::fakecloud::push {

// One accepted connection. Each call starts its work on the listener's io task and calls back
// there; the socket stays alive until its callbacks have run.
class Socket {
 public:
  virtual ~Socket() = default;
  // The TLS handshake, then the HTTP request: its target and whether it asks for a websocket.
  virtual void ReadRequest(std::function<void(bool ok, std::string target, bool upgrade)> then) = 0;
  // Answers the request read with 401 and the body, then closes.
  virtual void Refuse(std::string body) = 0;
  // Upgrades the request read to a websocket.
  virtual void Accept(std::function<void(bool ok)> then) = 0;
  // The next frame; one read at a time.
  virtual void Read(std::function<void(bool ok, std::string frame)> then) = 0;
  // A text frame; one write at a time, and text stays untouched until then runs.
  virtual void Write(const std::string& text, std::function<void(bool ok)> then) = 0;
  // Closes without a closing handshake.
  virtual void Close() = 0;
  // fn on the io task, now or once d has passed.
  virtual void Post(std::function<void()> fn) = 0;
  virtual void After(std::chrono::milliseconds d, std::function<void()> fn) = 0;
};

// A TLS listener on host's loopback address and a port of its own, with its io task.
class Listener {
 public:
  // onAccept runs on the io task for every connection.
  static Result<std::unique_ptr<Listener>> Start(const std::string& host, int port, const std::string& certPem,
                                                 const std::string& keyPem,
                                                 std::function<void(std::shared_ptr<Socket>)> onAccept);
  virtual ~Listener() = default;  // ends the io task; callbacks not run by then never run
  virtual int Port() const = 0;
};

}  // namespace qorsa::fakecloud::push
