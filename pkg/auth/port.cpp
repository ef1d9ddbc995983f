#include "pkg/auth/port.h"

#include "pkg/errors/coded/coded.h"

namespace qorsa::auth {

const Error& ErrSessionRevoked() {
  static const Error e = coded::Errorf(qerror::Error::SessionRevoked, "auth.session.revoked");
  return e;
}

const Error& ErrMaintenance() {
  static const Error e = errors::NewSentinel("503: Maintanence is active");
  return e;
}

}  // namespace qorsa::auth
