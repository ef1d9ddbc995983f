// The client's end of one websocket over TLS, behind a header free of Boost: the connection's
// logic compiles apart from the library's templates, which are most of a compile.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/network/endpoints/endpoints.h"

namespace qorsa::qnote::internal {

class WsClient {
 public:
  WsClient();
  ~WsClient();  // ends the connection and its io task
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // TCP to dialAddress ("host:port", a name or an address, IPv6 in brackets), TLS checked
  // against u's host (a name or an address) with the system's and the extra roots, then the
  // websocket upgrade at path; blocks until done. A Shutdown from another task ends it early,
  // except for a name lookup under way. The error text is the failing step's.
  Error Dial(const std::string& dialAddress, const endpoints::Url& u, const std::string& path,
             const std::string& ua);
  // One text frame out, blocking until the io task has sent it; may run beside a Read.
  Error Write(std::string_view text);
  // The next frame in. From the dial on, the io task reads up to kReadAhead frames ahead and
  // then waits for them to be taken, so that a slow reader still holds back the peer; Read
  // blocks only while none is waiting. A read error comes after the frames read before it,
  // and again at every later Read; after a Shutdown every Read fails.
  Result<std::string> Read();
  static constexpr size_t kReadAhead = 32;
  // The frames as Read would return them, each handed to take: those read ahead already on the
  // caller's task, then each on the io task as it is read, without a hand-over to the caller's.
  // Blocks until take returns false (it has taken that frame; the next ones wait for Read or
  // the next Feed), then true; or until the reads end or a Shutdown comes, then false and Read
  // fails at once. take must not wait: while it runs no frame is read or written.
  bool Feed(const std::function<bool(std::string&)>& take);
  size_t Buffered();  // frames read ahead and not taken yet
  // Whether a Read would return at once: a frame, the read error or a Shutdown is there.
  bool Ready();
  // Whether every Read fails from now on: the reads ended and no frame read before is left, or
  // a Shutdown came.
  bool Ended();
  // Ends the network connection without the websocket closing handshake; safe from any task.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorsa::qnote::internal
