#include "exe/qorsad/daemon/syncapp/events/syncevents.h"

#include <string_view>
#include <utility>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/executors.h"

namespace qorsa::syncevents {

namespace {

// The result points into s, so s must outlive it. At most one slash is removed: "/home/u/Qorsa/"
// and "/home/u/Qorsa" compare equal.
std::string_view withoutTrailingSlash(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return v;
}

class fsWatcher final : public FileWatcher {
 public:
  explicit fsWatcher(std::shared_ptr<fswatch::FSWatch> w) : w_(std::move(w)) {}
  std::shared_ptr<events::Watcher> NewWatch(const LPath& root) override { return w_->NewWatch(root); }

 private:
  std::shared_ptr<fswatch::FSWatch> w_;
};

}  // namespace

std::shared_ptr<FileWatcher> WatcherOf(std::shared_ptr<fswatch::FSWatch> watcher) {
  return std::make_shared<fsWatcher>(std::move(watcher));
}

// --- local -----------------------------------------------------------------------------------

SyncLocalEventProvider::SyncLocalEventProvider(std::shared_ptr<FileWatcher> watcher, LPath root,
                                               events::LocalCallback callback, std::shared_ptr<trace::Tracer> log)
    : watcher_(std::move(watcher)), log_(std::move(log)), root_(std::move(root)),
      callback_(std::move(callback)) {}

// A watch left running would call into a callback whose owner is gone.
SyncLocalEventProvider::~SyncLocalEventProvider() { Stop(); }

// With the same root a running watch stays with this provider; the new one gets the watcher and
// the callback but watches nothing until its own Start.
std::shared_ptr<sync::app::LocalEventProvider> SyncLocalEventProvider::New(const LPath& root) {
  std::lock_guard lock(mu_);
  if (withoutTrailingSlash(root_.String()) != withoutTrailingSlash(root.String()) && w_) {
    w_->Stop();
    w_.reset();
  }
  return std::make_shared<SyncLocalEventProvider>(watcher_, root, callback_, log_);
}

// A watch already running keeps the callback it was given; the new one is used from the next
// Start.
void SyncLocalEventProvider::SetCallback(events::LocalCallback callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

Error SyncLocalEventProvider::Start() {
  std::lock_guard lock(mu_);
  if (w_) {
    w_->Stop();
    w_.reset();
  }
  if (!watcher_) return errors::New("no file watcher");
  w_ = watcher_->NewWatch(root_);
  log_->Printf("syncLocalEventProvider start @ {}", root_.String());
  // Watch runs under mu_, which is not recursive, so a callback made from inside it must not call
  // into this provider. If Watch fails, w_ stays set for the next Start or Stop to end.
  return w_->Watch(callback_);
}

void SyncLocalEventProvider::Stop() {
  std::lock_guard lock(mu_);
  if (w_) {
    w_->Stop();
    w_.reset();
  }
}

LPath SyncLocalEventProvider::Root() {
  std::lock_guard lock(mu_);
  return root_;
}

bool SyncLocalEventProvider::Watching() {
  std::lock_guard lock(mu_);
  return w_ != nullptr;
}

std::shared_ptr<SyncLocalEventProvider> NewLocalEventProvider(std::shared_ptr<FileWatcher> watcher,
                                                              std::shared_ptr<trace::Tracer> log) {
  return std::make_shared<SyncLocalEventProvider>(std::move(watcher), LPath(), nullptr, std::move(log));
}

// --- remote ----------------------------------------------------------------------------------

bool AcceptsForSync(const qnote::Event& e) {
  // A FamilyMissed event of another type can still pass, as a share event.
  return e.Family == qnote::FamilyPath || (e.Family == qnote::FamilyMissed && e.Type_ == qnote::TypeMissed) ||
         qnote::IsShareEvent(e);
}

QNoteWrapper::QNoteWrapper(std::shared_ptr<PushConnection> conn, std::shared_ptr<trace::Tracer> log)
    : conn_(std::move(conn)), log_(std::move(log)) {}

Error QNoteWrapper::Wait(sync::app::RemoteCallback callback) { return WaitOrStop(std::move(callback), {}); }

Error QNoteWrapper::WaitOrStop(sync::app::RemoteCallback callback, std::stop_token stop) {
  int id = ++subscriberID_;
  if (!conn_) {
    log_->Println("qnote was nil");
    return errors::ErrNotExist();
  }
  auto done = concurrent::Chan<Error>::Make(1);
  // Deliveries run on tasks of the connection's and may outlast this call: they hold what they use.
  // The sync's callback only notes the event (RemoteCallback), so it needs no task of its own.
  conn_->AddSubscriber({.Id = id,
                        .Accept = AcceptsForSync,
                        .Callback = [id, done, conn = conn_, callback = std::move(callback)](const qnote::Event& e) {
                          Error err = callback(e);
                          if (!err) return;
                          conn->RemoveSubscriber(id);
                          (void)done.TrySend(std::move(err));
                        },
                        .Quick = true});
  concurrent::StopChan stopped(stop);
  Error result;
  int which = concurrent::Select()
                  .Recv(done, [&](Error err, bool) { result = std::move(err); })
                  .Recv(stopped.C())
                  .Wait();
  if (which == 1) {
    conn_->RemoveSubscriber(id);
    return errors::New("stopped");
  }
  return result;
}

std::shared_ptr<QNoteWrapper> NewQNoteWrapper(std::shared_ptr<PushConnection> conn, std::shared_ptr<trace::Tracer> log) {
  return std::make_shared<QNoteWrapper>(std::move(conn), std::move(log));
}

std::shared_ptr<sync::app::LocalEventProvider> Providers::Local(const LPath& root) {
  return NewLocalEventProvider(watcher_, log_)->New(root);
}

std::shared_ptr<sync::app::RemoteEventProvider> Providers::Remote() { return NewQNoteWrapper(conn_, log_); }

std::shared_ptr<Providers> NewProviders(std::shared_ptr<FileWatcher> watcher, std::shared_ptr<PushConnection> conn,
                                        std::shared_ptr<trace::Tracer> log) {
  return std::make_shared<Providers>(std::move(watcher), std::move(conn), std::move(log));
}

}  // namespace qorsa::syncevents
