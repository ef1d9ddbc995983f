// The helpers of device creation, linking and recovery, and the session's fixed errors.
#include "exe/qorsad/daemon/session/devices.h"

#include <cstdint>
#include <utility>

#include "exe/qorsad/daemon/session/errors.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/proto/qerror/qerror.pb.h"
#include "pkg/strings/strings.h"

namespace qorsa::session {

// The static is built on the first call and then shared, so every caller gets the same sentinel
// and can compare against it.
Error ErrNotLoggedIn() {
  static const Error e = errors::NewSentinel("Not logged in");
  return e;
}

Error ErrAccountLocked() {
  static const Error e = errors::NewSentinel("Account is locked");
  return e;
}

std::string CleanDeviceName(std::string_view requested) {
  std::string out;
  for (size_t i = 0; i < requested.size();) {
    auto [cp, n] = strings::DecodeRune(requested, i);
    i += n;
    // The index has already moved past the character, so skipping one cannot stall the loop.
    // "My\tPC" with a trailing 127 becomes "MyPC"; a name of control characters alone comes back
    // empty, which createDevice answers with the host name.
    if ((cp < 32 && cp != '\n') || cp == 127) continue;
    strings::AppendRune(out, cp);
  }
  return out;
}

Error DeviceDeletedError(const std::string& name) {
  return coded::Errorf(qerror::Error::DeviceDeletedError,
                       "device [{}] does not exist remotely. Qorsad cannot continue. You must reset your configuration",
                       name);
}

}  // namespace qorsa::session
