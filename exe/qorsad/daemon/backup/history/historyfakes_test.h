// The backup history as the engine's tests give it: a store kept in memory, and a session that
// records what a scan tells it.
#pragma once

#include <memory>
#include <mutex>

#include "exe/qorsad/daemon/backup/history/history.h"

namespace qorsa::backuphistory::historytest {

// The history part of a database, in memory.
class MemoryHistory final : public Database {
 public:
  Result<HistoryMap> LoadBackupHistory() override {
    std::lock_guard lock(mu_);
    return stored_;
  }
  qorsa::Error SaveBackupHistory(const HistoryMap& h) override {
    std::lock_guard lock(mu_);
    stored_ = h;
    return {};
  }

 private:
  std::mutex mu_;
  HistoryMap stored_;
};

// A store over a history held in memory.
inline std::shared_ptr<StoryStore> MemoryStore(concurrent::Clock& clock) {
  return StoryStore::Setup(std::make_shared<MemoryHistory>(), clock).first;
}

class RecordingSession final : public Session {
 public:
  void Add(const measure::Count& c) override {
    std::lock_guard lock(mu_);
    added_.Add(c);
  }
  void Complete(const measure::Count& c) override {
    std::lock_guard lock(mu_);
    completed_.Add(c);
  }
  void Error(const measure::Count&) override {}
  void SetTotal(const measure::Count& c) override {
    std::lock_guard lock(mu_);
    total_ = c;
  }
  void Finish() override {
    std::lock_guard lock(mu_);
    ++finished_;
  }

  measure::Count Added() {
    std::lock_guard lock(mu_);
    return added_;
  }
  measure::Count Completed() {
    std::lock_guard lock(mu_);
    return completed_;
  }
  measure::Count Total() {
    std::lock_guard lock(mu_);
    return total_;
  }
  int Finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  measure::Count added_, completed_, total_;
  int finished_ = 0;
};

}  // namespace qorsa::backuphistory::historytest
