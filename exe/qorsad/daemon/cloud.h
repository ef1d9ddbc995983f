// The cloud service client as the daemon builds it: its view of the authentication facade, and
// the device and set-up calls that the settings import makes through it.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/account/manager.h"
#include "exe/qorsad/daemon/session/devices.h"
#include "pkg/auth/port.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/qftp/accountclient.h"
#include "pkg/network/qftp/devices.h"
#include "pkg/network/qftp/transport.h"

namespace qorsa::daemon {

// Authorises with the facade's current access token; fails while there is none.
std::shared_ptr<qftp::Auth> NewCloudAuth(std::shared_ptr<auth::Auth> auth);

// The account manager's records and the device calls, over their clients.
std::shared_ptr<account::Source> NewAccountSource(std::shared_ptr<qftp::AccountClient> api);
std::shared_ptr<session::DeviceCalls> NewDeviceCalls(std::shared_ptr<qftp::DevicesClient> api);

}  // namespace qorsa::daemon
