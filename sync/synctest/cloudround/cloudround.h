// A sync root end to end, for tests of whole rounds: the local disk in memory (optionally behind
// the fault-injecting Env), the account in the in-process fake cloud on loopback, the
// last-synced state in the real sync database and the local-file index, both stores held in
// that memory disk, and one fake clock for the engine and the cloud client. The engine is built as the daemon
// builds it, over the real tree sources and the real performer with a cloud client pointed at
// the fake; one call runs one round and one call compares the three trees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/changelist/changelist.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/executors.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/network/qftp/clients.h"
#include "sync/errors/errors.h"
#include "sync/synctest/synctest.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::download {
class Loop;
class DownloadCache;
}  // namespace qorsa::download
namespace qorsa::timeout {
class TimeoutLoop;
}
namespace qorsa::localfiles {
class LocalFileDBImpl;
}
namespace qorsa::qftp {
class Uploader;
}  // namespace qorsa::qftp
namespace qorsa::sync::app {
class RemoteApi;
class Context;
struct Parts;
}  // namespace qorsa::sync::app
namespace qorsa::shared {
class SharedFolders;
}

namespace qorsa::cloudround {

class StoredTreeFaults;
class HookedPerformer;

inline constexpr const char* kUser = "alice";
// Modification time of the files a test writes unless it names one (ms since the epoch).
inline constexpr std::int64_t kDefaultMod = 1'700'000'000'000;

// Keeps every item the tracer adds.
class RecordedChangeList final : public changelist::IChangeList {
 public:
  void Add(std::vector<changelist::Item> items) override;
  Error Query(const changelist::QuerySettings& q, const changelist::ItemCallback& cb) override;
  Error Watch(const std::vector<changelist::Type>& types, changelist::ItemCallback cb) override;
  std::vector<changelist::Item> Items();
  void Clear();

 private:
  std::mutex mu_;
  std::vector<changelist::Item> items_;
};

// The cloud client and the transfer parts a daemon shares with its sync root, pointed at a
// started fake: the local-file index in indexFile on env, downloads and uploads over env,
// waits on clock.
class Transfers {
 public:
  Transfers() = default;
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  Error Start(fakecloud::FakeCloud& cloud, fsenv::Env& env, concurrent::Clock& clock, const localpath::LPath& indexFile);
  // The client goes last: the fake waits for its open connections.
  void Stop();

  qftp::Clients api;
  std::unique_ptr<localfiles::LocalFileDBImpl> localFiles;
  std::unique_ptr<timeout::TimeoutLoop> timeouts;
  std::unique_ptr<download::Loop> loop;
  std::unique_ptr<iostats::IOStats> stats;
  std::shared_ptr<qftp::Uploader> uploader;
};

struct Options {
  // The local disk is the fault-injecting Env over memory (which cannot rename folders).
  bool faultEnv = false;
  // Selective-sync exclusions, relative paths.
  std::vector<std::string> excluded;
};

struct RoundResult {
  Error err;
  // The round found nothing to do.
  bool upToDate = false;
  // The engine's lines of this round.
  std::vector<std::string> lines;
};

class Harness {
 public:
  explicit Harness(Options options = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Why the set-up failed, or none.
  const Error& SetupError() const { return setupError_; }

  // --- the local disk (paths relative to the sync root) -----------------------------------
  void WriteLocal(const std::string& rel, const std::string& content, std::int64_t modMs = kDefaultMod);
  void MkdirLocal(const std::string& rel);
  void RemoveLocal(const std::string& rel);  // with everything below it
  void RenameLocal(const std::string& from, const std::string& to);
  std::optional<std::string> ReadLocal(const std::string& rel);
  // The local files below the folder that hold exactly the content, the download staging
  // folder left out.
  int LocalCopies(const std::string& folder, const std::string& content);
  // Whether this process may write into the local folder (every folder may unless set).
  void SetWritable(const std::string& rel, bool writable);

  // --- the account's sync area, changed as another device would --------------------------
  // The same file on both sides, as a round finds what was synced before it had a database;
  // the round then only records it.
  void WriteBoth(const std::string& rel, const std::string& content, std::int64_t modMs = kDefaultMod);
  void WriteRemote(const std::string& rel, const std::string& content, std::int64_t modMs = kDefaultMod);
  void MkdirRemote(const std::string& rel);
  void RemoveRemote(const std::string& rel);  // with everything below it
  void RenameRemote(const std::string& from, const std::string& to);
  std::optional<std::string> ReadRemote(const std::string& rel);

  // The account is no longer write-locked, quota-locked or full, and the uploader is told so,
  // as the daemon tells it once the account record says so.
  void AccountRecovered();

  // --- the last-synced tree as the engine reads it -----------------------------------------
  // From now on the engine's reads of the stored tree fail, once the next `after` of them have
  // worked; the database itself is untouched.
  void FailStoredTreeReads(int after);
  void StoredTreeReadsWork();

  // --- moments inside a round, for changes another device makes while it works -----------
  // Runs once, right after the next remote listing ends (before the round plans from it).
  void AfterNextRemoteListing(std::function<void()> hook);
  // Runs before the performer is handed each action, on the task that performs it; none
  // when empty.
  void BeforeEachAction(std::function<void(const model::Action&)> hook);

  // One full-check round of the engine.
  RoundResult Round();
  // Every difference between the local, remote and last-synced trees, one line each, names
  // compared in NFC; empty when the three agree. Paths the filter excludes on either side are
  // left out.
  std::string Differences();
  // The three agree and another round finds nothing to do; otherwise why not.
  std::string Converge();

  std::vector<changelist::Item> ChangeLog() { return changes_->Items(); }
  fakecloud::FakeCloud& cloud() { return *cloud_; }
  fakecloud::Files& files() { return cloud_->files(); }
  faultenv::FaultEnv& faults() { return *faultEnv_; }
  syncerrors::ErrorStore& errorStore() { return *store_; }
  memenv::MemEnv& mem() { return mem_; }
  fsenv::Env& env() { return *env_; }
  const localpath::LPath& root() const { return root_; }
  concurrent::FakeClock& clock() { return clock_; }
  sync::Sync& engine() { return *engine_; }
  db::Database& database() { return *database_; }

 private:
  Error setUp(const Options& options);

  Error setupError_;
  const localpath::LPath root_ = localpath::NewFromAbsolute("/home/u/Qorsa");
  const localpath::LPath data_ = localpath::NewFromAbsolute("/home/u/.qorsa/sync");
  memenv::MemEnv mem_;
  std::unique_ptr<faultenv::FaultEnv> faultEnv_;
  fsenv::Env* env_ = &mem_;
  concurrent::FakeClock clock_;
  iostats::IOStats stats_{clock_};
  concurrent::ThreadExecutor executor_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  Transfers t_;
  std::unique_ptr<sync::app::Parts> parts_;
  std::shared_ptr<StoredTreeFaults> stored_;
  std::shared_ptr<HookedPerformer> performer_;
  std::shared_ptr<sync::app::RemoteApi> remote_;
  std::shared_ptr<db::Database> database_;
  std::shared_ptr<syncerrors::ErrorStore> store_;
  std::shared_ptr<pathfilter::Filter> filter_;
  std::shared_ptr<RecordedChangeList> changes_ = std::make_shared<RecordedChangeList>();
  std::shared_ptr<workingtree::WorkingTree> workingTree_;
  std::unique_ptr<observe::Observer> observer_;
  std::shared_ptr<synctest::LineLog> log_;
  std::shared_ptr<shared::SharedFolders> shares_;
  std::unique_ptr<sync::Sync> engine_;
  std::mutex writableMu_;
  std::set<std::string> readOnly_;
};

}  // namespace qorsa::cloudround
