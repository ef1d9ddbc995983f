// The identity provider's errors: fixed values recognised by identity, the provider's own error
// answers, and the two tests the session owner and the facade decide with.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"

namespace qorsa::openid {

const Error& ErrNilContext();                // "nil context"
const Error& ErrNotLoggedIn();               // "not logged in"
const Error& ErrAccessTokenEmpty();          // "acess token was empty"
const Error& ErrUserLoggedOut();             // "user has been logged out"
const Error& ErrMaintenance();               // "503: Maintanence is active"
const Error& ErrCredentialsNotRecognized();  // "server did not recognize the provided credentials"
const Error& ErrSetupAlreadyStarted();       // "setup has already started"

// An error answer of the identity provider: {"error": ..., "error_description": ...}.
class OpenIDError final : public errors::Node {
 public:
  OpenIDError(std::string type, std::string description, Error decode, std::string xid)
      : type_(std::move(type)), description_(std::move(description)), decode_(std::move(decode)), xid_(std::move(xid)) {}
  const std::string& ErrorType() const { return type_; }
  const std::string& Description() const { return description_; }
  const std::string& Xid() const { return xid_; }
  // The decoder's failure when there is one; else the description, " xid:" and the identifier.
  std::string Message() const override;
  Error Unwrap() const override { return decode_; }

 private:
  std::string type_, description_;
  Error decode_;
  std::string xid_;
};

// The error for a token-endpoint answer other than 200: 503 is ErrMaintenance, 401 is
// ErrCredentialsNotRecognized wrapped "xid: <id>", anything else the provider's error answer.
Error CreateError(int status, std::string_view body, const std::string& xid);

struct LoggedoutReason {
  std::string Reason;  // the matching phrase in title case
  bool LoggedOut = false;
};
// Whether err means that the identity provider ended the session.
LoggedoutReason ErrorIsLoggedout(const Error& err);

// A failed name lookup, a time-out, or a reset, refused or unreachable connection.
bool IsNetworkError(const Error& err);

// Upper-cases every letter that starts the text or follows anything but a letter, digit or "_".
std::string TitleCase(std::string_view s);

}  // namespace qorsa::openid
