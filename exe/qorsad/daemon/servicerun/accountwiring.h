// The account side of the daemon as the service run builds it: the authentication facade, the
// connection state, the account manager over the process cache, the push-event wiring and the
// activity report.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/account/manager.h"
#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/missing/missing.h"
#include "exe/qorsad/daemon/pushevents.h"
#include "exe/qorsad/daemon/services.h"
#include "pkg/cache/cache.h"
#include "pkg/latebound/latebound.h"
#include "pkg/network/connectionstate/state.h"
#include "pkg/network/qftp/qorsaapi.h"

namespace qorsa::daemon {
class Daemon;
}

namespace qorsa::servicerun {

// What the wiring keeps alive for the daemon's life.
struct AccountWiring {
  std::shared_ptr<qftp::QorsaApi> Api;
  std::shared_ptr<cache::Cache> Cache;
  std::shared_ptr<connectionstate::Tracker> Connection;
  std::shared_ptr<account::Manager> Accounts;
  std::shared_ptr<daemon::PushEvents> Push;
  std::shared_ptr<sharing::ShareCache> Shares;
  std::shared_ptr<eventsubscriber::EventManager> RemotePaths;
  // Bound once the daemon exists: the device check of a DELETE_DEVICE event.
  std::shared_ptr<latebound::LateBound<daemon::Daemon>> Daemon = std::make_shared<latebound::LateBound<daemon::Daemon>>();
  // Bound once the local stores are open: the search of the missing-checksum events.
  std::shared_ptr<latebound::LateBound<missing::MissingManager>> Missing =
      std::make_shared<latebound::LateBound<missing::MissingManager>>();
  ~AccountWiring();
};

// Fills the account members of services; the facade's store is opened in the data directory.
Error WireAccount(const config::RunTimeConfig& rt, daemon::Services& services, AccountWiring& w,
                  std::function<Error()> resetLogfile);
// Gives the push events their daemon.
void BindDaemon(AccountWiring& w, daemon::Daemon* d);

}  // namespace qorsa::servicerun
