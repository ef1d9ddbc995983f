// The daemon's side of the fake cloud in its tests: the account facade of the logged-in user and
// the user's backup devices.
#pragma once

#include <memory>
#include <string>

#include "exe/qorsad/daemon/cloud.h"
#include "pkg/auth/port.h"
#include "pkg/network/qftp/clients.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/files.h"

namespace qorsa::daemon {

class TokenFacade final : public auth::Unavailable {
 public:
  Result<std::string> GetAccessToken() override { return std::string(cloudtest::kToken); }
  std::string Username() override { return cloudtest::kUser; }
};

// The cloud clients as the daemon makes them, with the facade's token.
inline qftp::Clients LoggedInApi(fakecloud::FakeCloud& cloud) {
  return qftp::NewClients(NewCloudAuth(std::make_shared<TokenFacade>()), cloud.Endpoints(), concurrent::RealClock());
}

// A device of the account with its backup area, which the service names by the device's
// display name.
inline void AddDevice(fakecloud::FakeCloud& cloud, const std::string& id, const std::string& name,
                      net::qorsa::openapi::device::v2::DeviceType type = {}) {
  net::qorsa::openapi::device::v2::Device d;
  d.set_id(id);
  d.set_display_name(name);
  d.set_path("/backup/" + id);
  d.set_type(type);
  cloud.state().Update(cloudtest::kUser, [&](fakecloud::Account& a) { a.Devices.push_back(d); });
  fakecloud::Entry area;
  area.Path = "/backup/" + id;
  area.Name = name;
  area.Folder = true;
  cloud.files().Put(cloudtest::kUser, area);
}

}  // namespace qorsa::daemon
