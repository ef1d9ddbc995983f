// The daemon's sync service. SyncStatus: the status record while sync runs over a synced tree
// of 20,000 files; goal median at most 1 ms (the record comes from the running engine, not the
// database). StreamSyncState: a stream under a storm of busy-path updates of the sync root on
// the real clock; goal at most one message per 100 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "exe/qorsad/daemon/syncapp/service.h"
#include "exe/qorsad/daemon/syncapp/syncapptest/syncapptest.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/report/workingtree/workingtree.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/synctest/synctest.h"

namespace {

using namespace qorsa;
using Clock = std::chrono::steady_clock;

// The service over the harness's world, its applications built over the harness's parts.
struct World {
  // Builds the service from parts of h, so h must be complete first. If New fails, svc stays null
  // and nothing is reported here; each benchmark has to check it before use.
  explicit World(concurrent::Clock& clock) {
    (void)fsenv::MakeDirAll(h.env, h.root);
    ww = std::make_shared<workingtree::WorkWatcherImpl>(trace::NewDiscardTracer(), h.env, clock, 2);
    syncapp::Config cfg;
    cfg.Appdata = h.data;
    cfg.Obs = h.observer.get();
    cfg.WorkWatcher = ww;
    config::UserConfig settings;
    settings.mutable_sync()->set_enabled(true);
    cfg.Settings = std::make_shared<config::SettingsFeed>(std::move(settings));
    cfg.Auth = std::make_shared<syncapptest::FakeAuth>();
    cfg.Account = syncapptest::AccountNamed("");
    cfg.Events = std::make_shared<syncapptest::QuietEvents>();
    // These are plain pointers into h and to the caller's clock, so both must outlive the service.
    cfg.rt = runtime::Runtime{.env = &h.env, .clock = &clock, .executor = &h.executor};
    cfg.Log = trace::NewDiscardTracer();
    cfg.NewApp = syncapptest::HarnessApps(h);
    auto made = syncapp::Service::New(std::move(cfg));
    if (made) svc = *made;
  }
  // The service goes first, then this object's hold on the watcher it uses, and h last, as members
  // are destroyed after this body runs.
  ~World() {
    svc.reset();
    ww.reset();
  }

  // Declared first, so it is constructed before the members that refer to it and destroyed after
  // them.
  synctest::Harness h;
  std::shared_ptr<workingtree::WorkWatcherImpl> ww;
  std::shared_ptr<syncapp::Service> svc;
};

void BM_SyncStatus(benchmark::State& state) {
  World w(concurrent::RealClock());
  if (!w.svc) return state.SkipWithError("no service");
  std::vector<std::string> entries;
  // At full size, 200 folders of 100 files make the 20,000 files.
  for (int d = 0; d < bench::Size(200, 2); ++d) {
    entries.push_back("/d" + std::to_string(d) + "/");
    for (int f = 0; f < 100; ++f) entries.push_back("/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt:100");
  }
  // Both sides and the database get trees from the same entries, so the first round finds nothing
  // to transfer.
  w.h.Edit([&](model::Tree& local, model::Tree& remote) {
    local = modeltest::MakeTree(entries);
    remote = modeltest::MakeTree(entries);
  });
  if (Error e = w.h.database->ImportTree(db::Root(w.h.root.ToBytes()), modeltest::MakeTree(entries)))
    return state.SkipWithError(e.Message().c_str());
  if (Error e = w.svc->Setup(w.h.root, {})) return state.SkipWithError(e.Message().c_str());
  if (Error e = w.svc->Start()) return state.SkipWithError(e.Message().c_str());
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  // The end of the first round is known only from this log text. If the message changes, the loop
  // runs into the deadline of 120 seconds and the benchmark is skipped.
  while (!w.h.log->Has("sync full-check completed")) {
    if (Clock::now() > deadline) return state.SkipWithError("the first round did not end");
    std::this_thread::yield();
  }
  std::vector<double> micros;
  int64_t files = 0;
  for (auto _ : state) {
    // Each call is timed by hand because the goal is a median, while the library reports a mean,
    // which a few slow calls can shift.
    const auto start = Clock::now();
    status::Sync st = w.svc->Status();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    files = st.count().files();
    benchmark::DoNotOptimize(st);
  }
  std::sort(micros.begin(), micros.end());
  // With an even count this is the upper of the two middle values: of 2,000 samples, the one at
  // index 1,000.
  state.counters["median_us"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["files"] = double(files);
  (void)w.svc->Stop();
}
BENCHMARK(BM_SyncStatus)->Unit(benchmark::kMicrosecond)->Iterations(bench::Iterations(2000));

void BM_StreamSyncState(benchmark::State& state) {
  World w(concurrent::RealClock());
  if (!w.svc) return state.SkipWithError("no service");
  if (Error e = fsenv::MakeDirAll(w.h.env, w.h.data)) return state.SkipWithError(e.Message().c_str());
  // The root is written to the data directory directly; this benchmark calls neither Setup nor
  // Start.
  if (Error e = fsenv::WriteFile(w.h.env, w.h.data.Join("root"), w.h.root.String()))
    return state.SkipWithError(e.Message().c_str());
  auto tree = w.ww->New(w.h.root);
  for (auto _ : state) {
    // Atomic because the stream's thread counts while this thread reads.
    std::atomic<int> sent{0};
    auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
    // ctx comes from a structured binding, which C++17 does not let a lambda capture by reference,
    // so it is copied by name.
    std::thread stream([&, ctx = ctx] {
      (void)w.svc->StreamSyncState(ctx, 1, [&](const api::StreamSyncStateResponse&) {
        ++sent;
        return Error();
      });
    });
    while (sent.load() == 0) std::this_thread::yield();
    const auto start = Clock::now();
    // Messages sent up to here belong to the opening of the stream and are subtracted below.
    const int first = sent.load();
    int updates = 0;
    while (Clock::now() - start < std::chrono::seconds(2)) {
      // Notified without a pause for two seconds, far more often than the goal allows messages, so
      // the figure shows how well updates are merged.
      w.ww->ForceNotifyAll(w.h.root);
      ++updates;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The stream is told to end before the join, which would otherwise wait for it. After the
    // join, sent no longer changes.
    cancel();
    stream.join();
    state.counters["updates"] = updates;
    state.counters["messages"] = sent.load() - first;
    // elapsed * 10 is the number of 100 ms windows. 20 messages in 2.0 seconds give 20 / 20 = 1,
    // just at the goal.
    state.counters["messages_per_100ms"] = (sent.load() - first) / (elapsed * 10);
  }
  w.ww->Remove(tree);
}
BENCHMARK(BM_StreamSyncState)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
