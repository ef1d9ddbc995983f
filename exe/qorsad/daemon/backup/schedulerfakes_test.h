// The user's account and the missing-file manager as the schedulers' tests set them.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "exe/qorsad/daemon/backup/scheduler.h"

namespace qorsa::backup {

struct FakeAccount final : CloudAccount {
  bool LoggedIn() override { return loggedIn.load(); }
  bool OutOfSpace() override { return outOfSpace.load(); }
  std::atomic<bool> loggedIn{false}, outOfSpace{false};
};

// Has no device check to give and finds nothing missing; records what it is asked.
struct FakeMissing final : Missing {
  Error Check() override {
    ++checks;
    return {};
  }
  Result<std::optional<backupmodel::DeviceCheckTask>> GetBackupDeviceCheckTask(const std::string&,
                                                                         const std::vector<LPath>&) override {
    return std::optional<backupmodel::DeviceCheckTask>();
  }
  Error LookFor(const std::vector<std::string>&) override { return {}; }
  void ReportDeviceCheckForFolder(const LPath& folder, const measure::Diff&, std::chrono::nanoseconds) override {
    std::lock_guard lock(mu);
    reported.push_back(folder);
  }
  void Reset() override { ++resets; }

  std::atomic<int> checks{0}, resets{0};
  std::mutex mu;
  std::vector<LPath> reported;
};

}  // namespace qorsa::backup
