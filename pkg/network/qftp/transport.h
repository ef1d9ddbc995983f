// The cloud client's REST transport: every request to the service gets the client's headers,
// the bearer authorisation and a request identifier here.
//
// The token goes only over https to the hosts of the configured service endpoints; a request to
// any other address (a handed-out upload or download URL on a foreign host, plain http) is sent
// without credentials. Tokens and Authorization values never reach a log line or error text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "pkg/errors/errors.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/identity.h"

namespace qorsa::qftp {

inline constexpr std::string_view kQftpVersion = "2.4";
inline constexpr std::string_view kClientApiVersion = "512650.518366";

// The cloud client's view of the authentication facade.
class Auth {
 public:
  virtual ~Auth() = default;
  // Sets "Authorization: Bearer <token>"; fails when nobody is logged in or the token is empty.
  virtual Error Authorize(httputil::Request& req) = 0;
  virtual std::string Token() = 0;
  virtual std::string Username() = 0;
};

// --- transport -------------------------------------------------------------------------------

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Error Authorize(httputil::Request& req) = 0;
  virtual Result<httputil::Response> Do(httputil::Request& req) = 0;
  // As Do, with the body read as it arrives (downloads).
  virtual Result<httputil::StreamedResponse> DoStreamed(httputil::Request& req) = 0;
  virtual void LogTransfer(std::string_view line) = 0;
  virtual void PrintData(std::string_view data) = 0;
  virtual void Printf(std::string_view line) = 0;
  virtual void Println(std::string_view line) = 0;
  virtual void SetLogTransfers(bool on) = 0;
  virtual std::string Token() = 0;
  virtual void Trace(bool on) = 0;
  virtual std::string Username() = 0;
  virtual void Warningln(std::string_view line) = 0;
  virtual std::shared_ptr<Transport> WithClient(std::shared_ptr<httputil::Client> client) = 0;
};

// identity names the client in every request's headers.
// How long a request built without a context waits for a service that neither connects nor
// sends a byte.
inline constexpr std::chrono::milliseconds kUnansweredLimit{15000};

std::shared_ptr<Transport> NewTransport(std::shared_ptr<Auth> auth, std::shared_ptr<httputil::Client> client,
                                        std::shared_ptr<const Identity> identity,
                                        endpoints::Endpoints endpoints = endpoints::Current());

}  // namespace qorsa::qftp
