// The event providers the service run hands each sync application: file events from the
// daemon's file watcher, push events from the daemon's push-event wiring.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/pushevents.h"
#include "exe/qorsad/daemon/syncevents/syncevents.h"
#include "pkg/events/fswatch/fswatch.h"

namespace qorsa::servicerun {

// The push-event wiring as the sync applications subscribe to it.
std::shared_ptr<syncevents::PushConnection> PushConnectionOf(std::shared_ptr<daemon::PushEvents> push);

// Fresh providers on every call of LocalEvents and RemoteEvents. Without a push wiring the
// remote providers find no connection and their owners retry.
syncevents::Providers SyncEventProviders(std::shared_ptr<fswatch::FSWatch> watcher,
                                         std::shared_ptr<daemon::PushEvents> push);

}  // namespace qorsa::servicerun
