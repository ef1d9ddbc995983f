// What the sync application listens to between rounds: file-system changes under the root and
// the service's push events. The daemon supplies both providers.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "pkg/errors/errors.h"
#include "pkg/events/events.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::sync::app {

// File events of one local root.
class LocalEventProvider {
 public:
  virtual ~LocalEventProvider() = default;
  // A provider for root that keeps the callback already set; the old root's watch stops when the
  // root differs.
  virtual std::shared_ptr<LocalEventProvider> New(const localpath::LPath& root) = 0;
  virtual void SetCallback(events::LocalCallback callback) = 0;
  // (Re)starts watching the root.
  virtual Error Start() = 0;
  virtual void Stop() = 0;
};

// Notes one event and returns without waiting: a provider may run it on the task that reads
// the events.
using RemoteCallback = std::function<Error(const events::RemoteEvent&)>;

// The account's push events.
class RemoteEventProvider {
 public:
  virtual ~RemoteEventProvider() = default;
  // Delivers events to callback until it returns an error, then returns that error; fails at
  // once when there is no push connection.
  virtual Error Wait(RemoteCallback callback) = 0;
  // Wait that also returns, with an error, once stop is requested. A provider that cannot be
  // interrupted returns at its next event (which the event sources then refuse).
  virtual Error WaitOrStop(RemoteCallback callback, std::stop_token stop) {
    (void)stop;
    return Wait(std::move(callback));
  }
};

}  // namespace qorsa::sync::app
