// The daemon's own subscribers of the push events, in the order they are added, and the user
// agent of the push connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/eventsubscriber/eventsubscriber.h"
#include "exe/qorsad/daemon/pushevents.h"
#include "exe/qorsad/daemon/sharing/sharecache.h"

namespace qorsa::daemon {

struct PushSubscriberDeps {
  // The missing-file manager's search for checksums; null while there is none (logged).
  std::function<Error(const std::vector<std::string>& checksums)> LookForMissing;
  // The account manager's handler of an event type.
  std::function<void(qnote::EventType)> Account;
  eventsubscriber::EventManager* RemotePaths = nullptr;
  // Confirms that this computer's device still exists on the service.
  std::function<void()> CheckDevice;
  sharing::ShareCache* Shares = nullptr;
  // Device name to identifier, for backup paths of share events.
  remotepath::Translate Translate;
};

std::vector<PushSubscriber> MakePushSubscribers(PushSubscriberDeps d);

// The cloud client's user agent, followed by " (<device name>)" when there is a name.
std::string PushUserAgent(const std::string& ua, const std::string& deviceName);

}  // namespace qorsa::daemon
