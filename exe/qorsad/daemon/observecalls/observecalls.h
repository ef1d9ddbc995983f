// The local API's observe streams: transfer progress from the daemon's observer, and the changes
// of watched remote folders from the push events.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/eventsubscriber/eventsubscriber.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/observecalls/matcher.h"
#include "exe/qorsad/daemon/observecalls/pathwatch.h"
#include "pkg/concurrent/clock.h"

namespace qorsa::observecalls {

struct ObserveDeps {
  observe::Observer* Observer = nullptr;
  MatcherSources& Sources;
  eventsubscriber::EventManager* RemotePaths = nullptr;
  DeviceNameSource& Devices;
  concurrent::Clock* Clock = nullptr;
  // How often the changed paths go out.
  concurrent::Duration Flush = std::chrono::seconds(3);
};

class ObserveCalls final : public localapi::ObserveApi {
 public:
  explicit ObserveCalls(ObserveDeps d);

  Error Observe(const concurrent::Context& ctx, const api::ObserveRequest& r,
                const localapi::Sender<api::ObserveResponse>& send) override;
  Error ObserveRemotePathEvents(const concurrent::Context& ctx,
                                const std::function<bool(api::ObserveRemotePathEventsRequest*)>& receive,
                                const localapi::Sender<api::ObserveRemotePathEventsResponse>& send) override;

 private:
  ObserveDeps d_;
  observecalls::DeviceNames names_;
};

// Whether a batch is worth sending after prev: the first always is, and two idle ones in a row
// are not.
bool BatchWorthSending(const observation::Batch* prev, const observation::Batch& b);
bool StatsWorthSending(const observation::IOStats* prev, const observation::IOStats& s);

}  // namespace qorsa::observecalls
