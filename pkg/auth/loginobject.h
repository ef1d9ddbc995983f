// The login object: the account credentials a sign-up page hands to the client as one text.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::auth {

struct LoginObject {
  std::string Username;   // "username"
  std::string AuthToken;  // "auth_token"
  std::string Realm;      // "realm"
  std::string WellKnownLink;  // "well_known_link"
  bool Complete() const { return !Username.empty() && !AuthToken.empty() && !Realm.empty() && !WellKnownLink.empty(); }
};

// Reads data as Base64 with the URL alphabet and no "=" padding, then as a JSON object with the
// keys above (matched without regard to case). Fields read before a failure stay in out beside
// the error; a key whose value is not a text is an error but does not stop the others.
Error ParseLoginObjectData(std::string_view data, LoginObject* out);

}  // namespace qorsa::auth
