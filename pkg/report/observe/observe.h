// The transfer observer: the progress of every running transfer of the daemon, grouped by job,
// reported to watchers.
//
// Producers make a TransferGroup per job, add it to the Observer and start, update and stop
// transfers in it. Watchers (View) get, on every report, one File record per changed transfer
// that their matcher accepts, then one Batch with every group and the totals, then one snapshot
// of the I/O statistics. The loop wakes every 50 ms and reports when something changed or 5 s
// have passed; every watcher callback runs on the loop's task, one after another. While nothing
// runs and nothing changes the 50 ms ticker stops (the next change starts it again), and the
// 5 s report wakes the loop only while someone watches.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/measure/measure.h"
#include "pkg/measure/rator/rator.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/observation/observation.pb.h"
#include "pkg/report/iostats/iostats.h"

namespace qorsa::observe {

using localpath::LPath;
using remotepath::RPath;
using TransferID = uint64_t;
using WatcherID = uint64_t;
using observation::ActionType;
using observation::GroupType;

using FileReporter = std::function<Error(const observation::File&)>;
using BatchReporter = std::function<Error(const observation::Batch&)>;
using StatsReporter = std::function<Error(const observation::IOStats&)>;
using Matcher = std::function<bool(const RPath&)>;

bool MatchAll(const RPath&);
bool MatchNone(const RPath&);

struct TransferGroupInfo {
  GroupType Type = GroupType::None;
  int64_t Id = 0;
  std::string Name;
  LPath LocalRoot;
  RPath RemoteRoot;
  bool IsUpload = false;
  // Left out of the batch totals; its checksum progress counts as completed bytes.
  bool DontAddToBatchTotals = false;
};

// The next value of the process-wide group counter (the first is 1).
int64_t NextGroupID();

class Observer;

namespace detail {
struct Changes;
}  // namespace detail

class TransferGroup {
 public:
  // An Id of 0 is replaced by NextGroupID().
  explicit TransferGroup(TransferGroupInfo info, concurrent::Clock& clock);
  TransferGroup(const TransferGroup&) = delete;
  TransferGroup& operator=(const TransferGroup&) = delete;

  TransferID Start(ActionType action, const LPath& local, const RPath& remote);
  TransferID StartWithSize(ActionType action, const LPath& local, const RPath& remote, int64_t size);
  // A new rate meter and completed back to 0; an unknown id is ignored.
  Error UpdateAction(TransferID id, ActionType action);
  // Increases of 1 byte up to under 8 MiB feed the rate meters; bigger jumps only the counts.
  void Progress(TransferID id, int64_t completed, int64_t total);
  void Stop(TransferID id, bool success);
  void Add(const measure::Count& c);
  void AddFile(int64_t size);
  void Complete(const measure::Count& c);
  bool GetRateLimited();

  const TransferGroupInfo& Info() const { return info_; }
  measure::Count Completed();
  measure::Count Total();
  rator::Rator& UpDownRate() { return upDownRate_; }
  rator::Rator& ChecksumRate() { return checksumRate_; }

 private:
  friend class Observer;
  struct Transfer {
    uint32_t id;
    RPath path;
    LPath localPath;
    ActionType action;
    std::shared_ptr<rator::Rator> rator;
    int64_t completed = 0;
    int64_t total = 0;
    concurrent::Time started;
  };
  TransferID start(ActionType action, const LPath& local, const RPath& remote, int64_t size);
  void tick();
  bool rateLimitedLocked() const;

  concurrent::Clock& clock_;
  std::mutex mu_;
  measure::Count completed_;
  measure::Count total_;
  const TransferGroupInfo info_;
  rator::Rator upDownRate_;
  rator::Rator checksumRate_;
  std::map<TransferID, Transfer> transfers_;
  std::set<TransferID> updated_;
  std::map<TransferID, Transfer> removed_;
  // The observer's change counter, once the group is added to one.
  std::shared_ptr<detail::Changes> tick_;
};

std::shared_ptr<TransferGroup> NewGroup(TransferGroupInfo info, concurrent::Clock& clock);

class View {
 public:
  WatcherID Id() const { return id_; }
  void Cancel();
  // Returns once a callback of this view has returned an error.
  void Wait();

 private:
  friend class Observer;
  View(Observer& o, WatcherID id) : o_(o), id_(id) {}
  void exited();
  std::atomic<uint32_t> hasexit_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  Observer& o_;
  WatcherID id_;
};

class Observer {
 public:
  // stats is the process's one collector, made by the composition root.
  Observer(concurrent::Clock& clock, iostats::IOStats& stats);
  // Stops the loop. Views must not be used afterwards.
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // The collector whose counts the views report.
  iostats::IOStats& Stats() { return stats_; }
  void AddGroup(const std::shared_ptr<TransferGroup>& group);
  void RemoveGroup(const std::shared_ptr<TransferGroup>& group);
  std::shared_ptr<observe::View> View(Matcher match, FileReporter file, BatchReporter batch, StatsReporter stats);
  void Cancel(WatcherID id);
  Result<observation::Group> PollGroup(const std::string& name);
  bool GetRateLimited();

 private:
  struct Watcher {
    WatcherID id;
    FileReporter reportFile;
    BatchReporter reportBatch;
    StatsReporter reportStats;
    Matcher match;
  };
  struct PollResponse {
    observation::Group data;
    Error error;
  };
  struct PollRequest {
    std::string groupName;
    concurrent::Chan<PollResponse> response;
  };
  struct Report {
    uint32_t id;
    const Watcher* watcher;
    RPath path;
    LPath localPath;
    ActionType action;
    int64_t rate, completed, total;
  };
  void loop(std::stop_token st);
  // A transfer started and not stopped, in any group.
  bool running();
  void report(std::map<WatcherID, Watcher>& watchers);
  PollResponse pollGroup(const std::string& name);
  observation::Batch createBatch(const std::vector<std::shared_ptr<TransferGroup>>& groups);

  concurrent::Clock& clock_;
  iostats::IOStats& stats_;
  concurrent::Chan<Watcher> add_ = concurrent::Chan<Watcher>::Make();
  concurrent::Chan<WatcherID> rem_ = concurrent::Chan<WatcherID>::Make();
  concurrent::Chan<PollRequest> poll_ = concurrent::Chan<PollRequest>::Make();
  concurrent::Chan<concurrent::Unit> stop_ = concurrent::Chan<concurrent::Unit>::Make();
  std::shared_ptr<detail::Changes> tick_;
  int64_t reportCounter_ = 1;

  std::mutex groupsMu_;
  std::vector<std::shared_ptr<TransferGroup>> all_;
  std::vector<TransferGroup::Transfer> unfinished_;

  std::jthread loop_;
};

std::unique_ptr<Observer> New(concurrent::Clock& clock, iostats::IOStats& stats);

}  // namespace qorsa::observe
