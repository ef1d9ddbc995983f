#include "exe/qorsad/daemon/servicerun/syncwiring.h"

#include <utility>

namespace qorsa::servicerun {

namespace {

class pushConnection final : public syncevents::PushConnection {
 public:
  explicit pushConnection(std::shared_ptr<daemon::PushEvents> push) : push_(std::move(push)) {}
  void AddSubscriber(syncevents::Subscriber s) override {
    push_->AddSubscriber({.Id = s.Id, .Accept = std::move(s.Accept), .Callback = std::move(s.Callback)});
  }
  void RemoveSubscriber(int id) override { push_->RemoveSubscriber(id); }

 private:
  std::shared_ptr<daemon::PushEvents> push_;
};

}  // namespace

std::shared_ptr<syncevents::PushConnection> PushConnectionOf(std::shared_ptr<daemon::PushEvents> push) {
  if (!push) return nullptr;
  return std::make_shared<pushConnection>(std::move(push));
}

syncevents::Providers SyncEventProviders(std::shared_ptr<fswatch::FSWatch> watcher,
                                         std::shared_ptr<daemon::PushEvents> push) {
  std::shared_ptr<syncevents::FileWatcher> files = watcher ? syncevents::WatcherOf(std::move(watcher)) : nullptr;
  std::shared_ptr<syncevents::PushConnection> conn = PushConnectionOf(std::move(push));
  return syncevents::NewProviders(std::move(files), [conn] { return conn; });
}

}  // namespace qorsa::servicerun
