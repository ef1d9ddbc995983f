// User notifications of the desktop edition: every open stream of the local API has a queue,
// and each notification is handed to every queue in turn.
#pragma once

#include <mutex>
#include <vector>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/proto/qorsad/qorsad.pb.h"

namespace qorsa::daemon {

// One subscriber's queue; gone closes once the subscriber has left, so no sender waits for it.
struct NotificationQueue {
  concurrent::Chan<api::Notification> C;
  concurrent::Chan<concurrent::Unit> gone;
  friend bool operator==(const NotificationQueue& a, const NotificationQueue& b) { return a.C == b.C; }
};

class Notifications {
 public:
  explicit Notifications(bool desktopEdition) : desktop_(desktopEdition) {}

  NotificationQueue Add();
  void Remove(const NotificationQueue& queue);
  // Blocks until every queue took n or its subscriber left; nothing in the command-line edition.
  void Send(const api::Notification& n);
  // Sends each notification until a send fails (its error) or ctx is done (ctx's error).
  Error Stream(const concurrent::Context& ctx, const localapi::Sender<api::GetUserNotificationsResponse>& send);

 private:
  const bool desktop_;
  std::mutex mu_;
  std::vector<NotificationQueue> queues_;
};

}  // namespace qorsa::daemon
