// The daemon's own subscribers of the push events, in the order they are added, and the user
// agent of the push connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/eventsubscriber/eventsubscriber.h"
#include "exe/qorsad/daemon/pushevents.h"
#include "exe/qorsad/daemon/remote/translator.h"
#include "exe/qorsad/daemon/sharing/sharecache.h"

namespace qorsa::daemon {

// Where the subscribers hand their events beside the remote paths and the shares.
class PushHandlers {
 public:
  virtual ~PushHandlers() = default;
  // The missing-file manager's search for checksums.
  virtual Error LookForMissing(const std::vector<std::string>& checksums) = 0;
  // The account manager's handler of an event type.
  virtual void AccountEvent(qnote::EventType type) = 0;
  // Confirms that this computer's device still exists on the service.
  virtual void CheckDevice() = 0;
};

struct PushSubscriberDeps {
  std::shared_ptr<PushHandlers> Handlers;  // set
  eventsubscriber::EventManager& RemotePaths;
  sharing::ShareCache& Shares;
  // Device name to identifier, for backup paths of share events; set.
  std::shared_ptr<remote::PathTranslator> Devices;
};

std::vector<PushSubscriber> MakePushSubscribers(PushSubscriberDeps d);

// The cloud client's user agent, followed by " (<device name>)" when there is a name.
std::string PushUserAgent(const std::string& ua, const std::string& deviceName);

}  // namespace qorsa::daemon
