// A file watcher that hands its callback to the test, and a path event to feed it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/events/events.h"
#include "pkg/path/relativepath/relativepath.h"

namespace qorsa::backup {

struct RecordingWatch final : events::Watcher {
  Error Watch(events::LocalCallback cb) override {
    std::lock_guard lock(mu);
    callback = std::move(cb);
    ++calls;
    return {};
  }
  void Stop() override {}
  // The callback once n registrations have been made.
  events::LocalCallback Get(int n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (calls >= n) return callback;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }
  std::mutex mu;
  events::LocalCallback callback;
  int calls = 0;
};

struct PathEvent final : events::LocalEvent {
  explicit PathEvent(std::string p) : p_(relativepath::New(p)) {}
  Error Load(std::string_view) override { return {}; }
  relativepath::Path Path() const override { return p_; }
  std::string Save() const override { return p_.String(); }
  std::string String() const override { return p_.String(); }
  events::EventType Type() const override { return events::EventType::Path; }
  relativepath::Path p_;
};

}  // namespace qorsa::backup
