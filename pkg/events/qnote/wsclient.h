// The client's end of one websocket over TLS, behind a header free of Boost: the connection's
// logic compiles apart from the library's templates, which are most of a compile.
#pragma once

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
  // One text frame out; the next frame in. Both block until the io task has carried them out,
  // and may run at once, one of each.
  Error Write(std::string_view text);
  Result<std::string> Read();
  // Ends the network connection without the websocket closing handshake; safe from any task.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorsa::qnote::internal
