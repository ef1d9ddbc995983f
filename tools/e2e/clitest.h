// A test's world of the fake cloud, qorsad and qorsa-cli, with a local folder outside the system
// locations that the daemon refuses to back up.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/e2e/e2e.h"

namespace qorsa::e2e {

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // A command that hangs is the fault some tests look for: it ends the run early.
    o.CliLimit = std::chrono::seconds(20);
    auto w = World::Start(o);
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    ASSERT_FALSE(local_.Path().empty());
    work_ = local_.Path();
  }
  void TearDown() override { world_.reset(); }
  // Starts qorsad, and logs in as alice on the device alice-laptop when login.
  void Up(bool login) {
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << err.Message();
    if (!login) return;
    err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << "\n" << world_->DaemonLog();
  }
  Outcome Cli(std::vector<std::string> args) { return world_->Cli(std::move(args)); }

  std::unique_ptr<World> world_;
  LocalFolder local_;
  std::string work_;
};

}  // namespace qorsa::e2e
