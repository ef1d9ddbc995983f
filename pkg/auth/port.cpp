#include "pkg/auth/port.h"

#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::auth {

const Error& ErrSessionRevoked() {
  static const Error e = rpcerror::Errorf(qerror::Error::SessionRevoked, "auth.session.revoked");
  return e;
}

const Error& ErrMaintenance() {
  static const Error e = errors::NewSentinel("503: Maintanence is active");
  return e;
}

}  // namespace qorsa::auth
