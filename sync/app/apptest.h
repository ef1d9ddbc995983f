// Event providers for tests of whole applications: a local one that a test feeds by hand, and a
// remote one without push connection events.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "pkg/report/crash/crash.h"
#include "sync/app/events.h"

namespace qorsa::sync::app::apptest {

class FakeLocal final : public sync::app::LocalEventProvider {
 public:
  // Without roots, New makes no provider and this one stays; with roots, each provider New
  // makes is a fake of its own whose root is added there.
  std::shared_ptr<LocalEventProvider> New(const localpath::LPath& root) override {
    if (!roots) return nullptr;
    roots->push_back(root);
    auto made = std::make_shared<FakeLocal>();
    made->roots = roots;
    return made;
  }
  void SetCallback(events::LocalCallback cb) override {
    std::lock_guard lock(mu);
    callback = std::move(cb);
  }
  Error Start() override {
    std::function<void()> hold;
    {
      std::lock_guard lock(mu);
      hold = beforeStart;
    }
    // A watch that takes its time to set up.
    if (hold) hold();
    std::lock_guard lock(mu);
    ++starts;
    return {};
  }
  void Stop() override {}
  void Deliver(const events::LocalEvent& e) {
    events::LocalCallback cb;
    {
      std::lock_guard lock(mu);
      cb = callback;
    }
    cb(e);
  }
  int Starts() {
    std::lock_guard lock(mu);
    return starts;
  }
  std::mutex mu;
  events::LocalCallback callback;
  int starts = 0;
  std::function<void()> beforeStart;
  std::shared_ptr<std::vector<localpath::LPath>> roots;
};

// No push connection events: waits until the event sources stop listening.
class QuietRemote final : public sync::app::RemoteEventProvider {
 public:
  Error Wait(sync::app::RemoteCallback) override { return errors::New("no push connection"); }
  Error WaitOrStop(sync::app::RemoteCallback, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return errors::New("stopped");
  }
};

// A crash-report hub over a client without an address: it sends nothing anywhere.
inline std::shared_ptr<crash::Hub> QuietCrashHub() { return std::make_shared<crash::Hub>(crash::Client::New({}).value()); }

}  // namespace qorsa::sync::app::apptest
