// Every area client of the cloud service over one shared connection, as a composition root (the
// daemon's wiring, a test, a benchmark) builds them; each user then keeps the ones it calls.
#pragma once

#include <memory>

#include "pkg/concurrent/clock.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/qftp/accountclient.h"
#include "pkg/network/qftp/connection.h"
#include "pkg/network/qftp/devices.h"
#include "pkg/network/qftp/downloads.h"
#include "pkg/network/qftp/files.h"
#include "pkg/network/qftp/photos_client.h"
#include "pkg/network/qftp/push.h"
#include "pkg/network/qftp/sharing.h"
#include "pkg/network/qftp/transport.h"
#include "pkg/network/qftp/uploads.h"

namespace qorsa::qftp {

struct Clients {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<PhotosClient> photos;
  std::shared_ptr<FilesClient> files;
  std::shared_ptr<SharingClient> sharing;
  std::shared_ptr<UploadsClient> uploads;
  std::shared_ptr<DownloadsClient> downloads;
  std::shared_ptr<AccountClient> account;
  std::shared_ptr<DevicesClient> devices;
  std::shared_ptr<PushClient> push;
};

Clients NewClients(std::shared_ptr<Connection> c);
// The endpoints' extra CA (ca_file) must already be loaded into httputil's trusted roots.
// clock times the clients' own waits and limits; identity names the client to the service.
Clients NewClients(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock,
                   std::shared_ptr<const Identity> identity);
// As above, named as a command-line client of version 0.0.2, one that was never told its own.
Clients NewClients(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock);

}  // namespace qorsa::qftp
