// Sync applications for the service's tests and benchmarks: built with App::New over the sync
// harness's world, database, performer and error store, with the real engine.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/syncapp/service.h"
#include "sync/app/eventsource.h"
#include "sync/synctest/synctest.h"

namespace qorsa::syncapptest {

// Local events that never come.
class NoLocalEvents final : public sync::app::LocalEventProvider {
 public:
  std::shared_ptr<LocalEventProvider> New(const localpath::LPath&) override { return nullptr; }
  void SetCallback(events::LocalCallback) override {}
  Error Start() override { return {}; }
  void Stop() override {}
};

// No push connection: waits until the event sources stop listening.
class QuietRemote final : public sync::app::RemoteEventProvider {
 public:
  Error Wait(sync::app::RemoteCallback) override;
  Error WaitOrStop(sync::app::RemoteCallback, std::stop_token stop) override;
};

// The factory of the service's configuration. seen (may be empty) is told of every record the
// service hands it; a record's excluded paths are stored in "selective.dat", as the daemon's
// assembly does.
// env, when given, is the disk the applications see instead of the harness's own (a wrapper over it).
syncapp::AppFactory HarnessApps(synctest::Harness& h, std::function<void(const sync::app::Config&)> seen = {},
                                fsenv::Env* env = nullptr);

}  // namespace qorsa::syncapptest
