// The cloud service client as the daemon builds it: its view of the authentication facade, and
// the device and set-up calls that the settings import makes through it.
#pragma once

#include <memory>

#include "pkg/auth/port.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/qftp/qorsaapi.h"
#include "pkg/network/qftp/transport.h"

namespace qorsa::daemon {

// Authorises with the facade's current access token; fails while there is none.
std::shared_ptr<qftp::Auth> NewCloudAuth(std::shared_ptr<auth::Auth> auth);

// The calls of the Devices port over the client. The device listing and matching are not part
// of the client yet and answer "not implemented".
std::shared_ptr<qftp::Devices> NewCloudDevices(std::shared_ptr<qftp::QorsaApi> api);

}  // namespace qorsa::daemon
