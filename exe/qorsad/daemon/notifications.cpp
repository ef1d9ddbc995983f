/*
 * Passes desktop notifications to the open streams: Stream registers a queue and forwards what
 * arrives on it, while Send offers the notification to each registered queue in turn and waits
 * until it is taken or the queue's subscriber leaves.
 */
#include "exe/qorsad/daemon/notifications.h"

#include <algorithm>
#include <optional>

namespace qorsa::daemon {

NotificationQueue Notifications::Add() {
  NotificationQueue q{concurrent::Chan<api::Notification>::Make(0), concurrent::Chan<concurrent::Unit>::Make()};
  std::lock_guard lock(mu_);
  queues_.push_back(q);
  return q;
}

void Notifications::Remove(const NotificationQueue& queue) {
  std::lock_guard lock(mu_);
  auto it = std::find(queues_.begin(), queues_.end(), queue);
  if (it == queues_.end()) return;
  it->gone.Close();
  queues_.erase(it);
}

void Notifications::Send(const api::Notification& n) {
  if (!desktop_) return;
  std::vector<NotificationQueue> queues;
  {
    std::lock_guard lock(mu_);
    // Send waits on a copy, outside the lock. Held across the wait, the lock would keep Remove
    // from closing gone, the very signal that releases a Send whose subscriber has stopped
    // reading.
    queues = queues_;
  }
  for (auto& q : queues) concurrent::Select().Send(q.C, n).Recv(q.gone).Wait();
}

Error Notifications::Stream(const concurrent::Context& ctx,
                            const localapi::Sender<api::GetUserNotificationsResponse>& send) {
  NotificationQueue q = Add();
  Error err;
  while (!err) {
    std::optional<api::Notification> n;
    concurrent::Select().Recv(q.C, [&](api::Notification v) { n = std::move(v); }).Recv(ctx.Done()).Wait();
    if (!n) {
      err = ctx.Err();
      break;
    }
    api::GetUserNotificationsResponse m;
    *m.mutable_notification() = std::move(*n);
    err = send(m);
  }
  Remove(q);
  return err;
}

}  // namespace qorsa::daemon
