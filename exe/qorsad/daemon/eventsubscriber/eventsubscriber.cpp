#include "exe/qorsad/daemon/eventsubscriber/eventsubscriber.h"

#include "pkg/events/qnote/event.h"

namespace qorsa::eventsubscriber {

EventManager::~EventManager() { Stop(); }

void EventManager::Stop() { tasks_.Stop(); }

void EventManager::Add(const events::RemoteEvent& e) {
  const auto* push = dynamic_cast<const qnote::Event*>(&e);
  if (push == nullptr) return;
  // Only the source counts: the target of a move or copy is not offered.
  auto p = push->D.From.RemotePath();
  if (!p) return;
  // Most events find nobody waiting for a path: a task for each would cost more than the event.
  if (subscribed_.load() == 0) return;
  tasks_.Go([this, p = *p] { Offer(p); });
}

void EventManager::Subscribe(Callback cb) {
  std::lock_guard lock(mu_);
  subs_.push_back(std::move(cb));
  subscribed_ = subs_.size();
}

void EventManager::Offer(const remotepath::RPath& p) {
  std::lock_guard lock(mu_);
  std::vector<Callback> keep;
  keep.reserve(subs_.size());
  for (auto& cb : subs_) {
    if (cb(p)) keep.push_back(std::move(cb));
  }
  subs_ = std::move(keep);
  subscribed_ = subs_.size();
}

}  // namespace qorsa::eventsubscriber
