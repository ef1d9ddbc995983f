/*
 * Supplies two shared authentication errors, one built once on first use and one passed on from
 * the openid package.
 */
#include "pkg/auth/port.h"

#include "pkg/auth/openid/errors.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::auth {

const Error& ErrSessionRevoked() {
  static const Error e = coded::Errorf(qerror::Error::SessionRevoked, "auth.session.revoked");
  return e;
}

const Error& ErrMaintenance() { return openid::ErrMaintenance(); }

}  // namespace qorsa::auth
