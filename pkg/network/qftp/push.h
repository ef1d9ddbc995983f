// The push area of the cloud client: the event service's ping, the sync cursor and the tokens of
// the websocket that carries the service's events.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/network/qftp/connection.h"
#include "pkg/network/qftp/port.h"

namespace qorsa::qftp {

class PushClient {
 public:
  explicit PushClient(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  // EventService.Ping, 10 s.
  Error Ping();
  struct CursorAnswer {
    std::string Cursor;
    bool Changed = false;
  };
  Result<CursorAnswer> Cursor(const std::string& prev);

  // The websocket service verifies, the token server registers and checks; only over https.
  // Verify gives back the record it was given, also with its error.
  std::pair<WebsocketToken, Error> Verify(const std::string& token, const std::string& username,
                                          const std::string& nonce);
  Error RegisterToken(const std::string& token, const std::string& username, const std::string& nonce);
  Error CheckToken(const std::string& token, const std::string& username, const std::string& nonce);

 private:
  std::shared_ptr<Connection> c_;
};

// The sync cursor's answer body, exposed for the fuzz targets.
Result<PushClient::CursorAnswer> DecodeCursorAnswer(std::string_view body);

}  // namespace qorsa::qftp
