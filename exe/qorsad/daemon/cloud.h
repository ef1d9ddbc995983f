// The cloud service client as the daemon builds it: its view of the authentication facade, and
// the device and set-up calls that the settings import makes through it.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/account/manager.h"
#include "exe/qorsad/daemon/session/devices.h"
#include "pkg/auth/port.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/qftp/qorsaapi.h"
#include "pkg/network/qftp/transport.h"

namespace qorsa::daemon {

// Authorises with the facade's current access token; fails while there is none.
std::shared_ptr<qftp::Auth> NewCloudAuth(std::shared_ptr<auth::Auth> auth);

// The calls of the Devices port over the client.
std::shared_ptr<qftp::Devices> NewCloudDevices(std::shared_ptr<qftp::QorsaApi> api);

// The account manager's records and the device calls, over the client.
std::shared_ptr<account::Source> NewAccountSource(std::shared_ptr<qftp::QorsaApi> api);
std::shared_ptr<session::DeviceCalls> NewDeviceCalls(std::shared_ptr<qftp::QorsaApi> api);

}  // namespace qorsa::daemon
