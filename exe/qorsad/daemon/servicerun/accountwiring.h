// The account side of the daemon as the service run builds it: the authentication facade, the
// connection state, the account manager over the process cache, the push-event wiring and the
// activity report.
#pragma once

#include <functional>
#include <memory>
#include <optional>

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
#include "pkg/runtime/runtime.h"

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

// What the account wiring builds for the daemon's services, and the parts it keeps alive.
struct AccountWired {
  // Kept by the service run's parts for the daemon's life.
  std::unique_ptr<AccountWiring> Owned;
  std::shared_ptr<auth::Auth> Auth;
  std::shared_ptr<qftp::Devices> Cloud;
  std::shared_ptr<session::DeviceCalls> Devices;
  // The account's record in the cache file, or the named choice of none when it did not open.
  std::shared_ptr<session::AccountCache> AccountCache;
  // The cache file's closing and reopening, or the named choice of none when it did not open.
  std::shared_ptr<daemon::CacheFile> Cache;
  std::shared_ptr<connectionstate::State> Connection;
  std::shared_ptr<account::AccountManager> AccountManager;
  std::shared_ptr<session::ActivityReport> Activity;
  std::shared_ptr<sharing::ShareCache> Shares;
  std::shared_ptr<eventsubscriber::EventManager> RemotePathEvents;
  std::shared_ptr<session::LoginConnections> Connections;
};

// The account side over the runtime, the client's identity (which the customer in the cache
// names) and the settings feed (the account manager asks it for the language); the facade's
// store and the cache are opened in the data directory.
Result<AccountWired> WireAccount(const config::RunTimeConfig& startup, const runtime::Runtime& rt,
                                 std::shared_ptr<qftp::Identity> identity,
                                 std::shared_ptr<config::SettingsFeed> settings);
// The push events' subscribers of the account, the remote paths, the shares, the device check
// and the missing-file search; the translator, the device-check mailbox and the missing-file
// manager (held weakly: its searches run on the push events' task) must be built.
void WirePushSubscribers(AccountWiring& w, std::shared_ptr<remote::PathTranslator> translator,
                         std::shared_ptr<loop::Mailbox<concurrent::Unit>> deviceChecks,
                         std::weak_ptr<missing::MissingManager> missing);

}  // namespace qorsa::servicerun
