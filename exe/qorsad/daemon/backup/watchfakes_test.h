// A file watcher that hands its callback to the test, and a path event to feed it.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/events/events.h"
#include "pkg/path/relativepath/relativepath.h"
#include "tools/testsupport/eventually.h"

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
    events::LocalCallback got;
    (void)testsupport::Eventually([&] {
      std::lock_guard lock(mu);
      if (calls >= n) got = callback;
      return calls >= n;
    }, std::chrono::seconds(5));
    return got;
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
