// Sync applications for the service's tests and benchmarks: built with App::New over the sync
// harness's world, database, performer and error store, with the real engine.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "exe/qorsad/daemon/syncapp/service.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/loop/loop.h"
#include "sync/app/eventsource.h"
#include "sync/synctest/synctest.h"

namespace qorsa::syncapptest {

// Local events that never come.
class NoLocalEvents final : public sync::app::LocalEventProvider {
 public:
  std::shared_ptr<LocalEventProvider> New(const localpath::LPath&) override { return nullptr; }
  void SetCallback(events::LocalCallback) override {}
  Error Start() override { return {}; }
  void Stop() override {}
};

// No push connection: waits until the event sources stop listening.
class QuietRemote final : public sync::app::RemoteEventProvider {
 public:
  Error Wait(sync::app::RemoteCallback) override;
  Error WaitOrStop(sync::app::RemoteCallback, std::stop_token stop) override;
};

// The providers the service hands its applications: none of the root's own (the application
// keeps its harness's local events), and no push connection.
class QuietEvents final : public syncapp::EventSources {
 public:
  std::shared_ptr<sync::app::LocalEventProvider> Local(const localpath::LPath&) override { return nullptr; }
  std::shared_ptr<sync::app::RemoteEventProvider> Remote() override { return std::make_shared<QuietRemote>(); }
};

// A session whose logged-out flag a test sets.
class FakeAuth final : public auth::Unavailable {
 public:
  bool HasBeenLoggedout() override { return loggedOut.load(); }
  std::atomic<bool> loggedOut{false};
};

// The settings feed as a test publishes it.
class SettingsFeed {
 public:
  explicit SettingsFeed(config::UserConfig initial = {})
      : feed_(std::make_shared<config::SettingsFeed>(initial)), published_(owner_, feed_) {}
  const std::shared_ptr<config::SettingsFeed>& Feed() const { return feed_; }
  // Publishes a record changed from the current one; any thread.
  void Change(const std::function<void(config::UserConfig*)>& change);

 private:
  // Never serves: the test's tasks own it.
  loop::Loop owner_;
  std::shared_ptr<config::SettingsFeed> feed_;
  std::mutex mu_;
  loop::Published<config::UserConfig> published_;
};

// An account feed with the user's full name.
std::shared_ptr<loop::Feed<account::Account>> AccountNamed(const std::string& fullName);

// The factory of the service's configuration. seen (may be empty) is told of every record the
// service hands it; a record's excluded paths are stored in "selective.dat", as the daemon's
// assembly does.
// env, when given, is the disk the applications see instead of the harness's own (a wrapper over it).
syncapp::AppFactory HarnessApps(synctest::Harness& h, std::function<void(const sync::app::Config&)> seen = {},
                                fsenv::Env* env = nullptr);

}  // namespace qorsa::syncapptest
