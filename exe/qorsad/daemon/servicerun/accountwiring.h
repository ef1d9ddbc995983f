// The account side of the daemon as the service run builds it: the authentication facade, the
// connection state, the account manager over the process cache, the push-event wiring and the
// activity report.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/account/manager.h"
#include "exe/qorsad/daemon/areas.h"
#include "exe/qorsad/daemon/proxyowner.h"
#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/missing/missing.h"
#include "exe/qorsad/daemon/pushevents.h"
#include "exe/qorsad/daemon/services.h"
#include "pkg/cache/cache.h"
#include "pkg/network/connectionstate/state.h"
#include "pkg/network/qftp/clients.h"

namespace qorsa::servicerun {

// What the wiring keeps alive for the daemon's life.
struct AccountWiring {
  // The cloud service's area clients over their one connection, built once here.
  qftp::Clients Api;
  std::shared_ptr<cache::Cache> Cache;
  std::shared_ptr<connectionstate::Tracker> Connection;
  std::shared_ptr<account::Manager> Accounts;
  std::shared_ptr<daemon::PushEvents> Push;
  // The cloud's shares, asked by the share cache and the sharing area alike.
  std::shared_ptr<sharing::ShareService> ShareService;
  std::shared_ptr<sharing::ShareCache> Shares;
  std::shared_ptr<eventsubscriber::EventManager> RemotePaths;
  // The cloud client's part of the support calls: feature switches, feedback.
  daemon::SupportParts Support;
  // The process's proxy choice, with its test over the connection.
  std::shared_ptr<daemon::ProxyOwner> Proxy;
  ~AccountWiring();
};

// Fills the account members of services; the facade's store is opened in the data directory.
// The settings feed must be set: the account manager asks it for the language.
Error WireAccount(const config::RunTimeConfig& startup, daemon::Services& services, AccountWiring& w,
                  std::shared_ptr<session::LogFile> log);
// The push events' subscribers of the account, the remote paths, the shares, the device check
// and the missing-file search; the translator, the device-check mailbox and the missing-file
// manager (held weakly: its searches run on the push events' task) must be built.
void WirePushSubscribers(AccountWiring& w, std::shared_ptr<remote::PathTranslator> translator,
                         std::shared_ptr<loop::Mailbox<concurrent::Unit>> deviceChecks,
                         std::weak_ptr<missing::MissingManager> missing);

}  // namespace qorsa::servicerun
