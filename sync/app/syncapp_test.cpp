#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/report/crash/crash.h"
#include "sync/app/app.h"
#include "sync/app/apptest.h"
#include "sync/app/eventsource.h"
#include "sync/app/filter.h"
#include "sync/filesystem/filesystem.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/source/namechange/namechange.h"
#include "sync/source/scanner.h"
#include "sync/synctest/synctest.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::sync::app {
namespace {

using model::ActionType;
using std::chrono::seconds;
using testsupport::Eventually;
using apptest::FakeLocal;
using apptest::QuietRemote;

// Each round and realtime loop takes the next scripted result; with none left it runs until
// stopped and ends cancelled. Loop also ends with the local event store's error once poked.
class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(sync::Config cfg) : cfg_(std::move(cfg)) {}
  Error Start(const concurrent::Context&) override {
    if (throwOnStart.exchange(false)) {
      std::lock_guard lock(mu);
      ++startCalls;
      throw std::out_of_range("index 7 out of range");
    }
    return next(starts, startCalls, false);
  }
  void BeginRealtime(const concurrent::Context&) override {}
  // One tick is the whole scripted loop, unless the engine drains.
  std::optional<Error> Tick() override {
    if (draining) return drain();
    return next(loops, loopCalls, true);
  }
  void Stop() override {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
  sync::Status Status() override { return {}; }
  void MoveLocalRoot(const LPath&, std::shared_ptr<workingtree::WorkingTree>) override {}
  void ConfirmMassDeletion() override {}
  bool TakeBackConfirmation() override { return false; }
  void Poke() {
    std::lock_guard lock(mu);
    poked = true;
    cv.notify_all();
  }
  int Calls(int& which) {
    std::lock_guard lock(mu);
    return which;
  }

  // What one pass took, and when by the application's clock.
  struct Taken {
    concurrent::Time at;
    std::vector<std::string> local;
  };
  std::vector<Taken> Drained() {
    std::lock_guard lock(mu);
    return drained;
  }
  sync::EventIndex LocalIndex() { return cfg_.EventSourceFactory->Local()->Index(); }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Error> starts, loops;
  int startCalls = 0, loopCalls = 0;
  bool stopped = false, poked = false;
  std::atomic<bool> throwOnStart{false};
  // Set before the first tick: each pass takes the settled events as the realtime loop does.
  bool draining = false;
  std::vector<Taken> drained;

 private:
  std::optional<Error> drain() {
    auto [local, index] = cfg_.EventSourceFactory->Local()->GetEvents(sync::kSettle);
    (void)cfg_.EventSourceFactory->Remote()->GetEvents(sync::kSettle);
    std::lock_guard lock(mu);
    ++loopCalls;
    if (!local.empty()) {
      Taken t{.at = cfg_.rt.clock->Now(), .local = {}};
      for (const auto& p : local) t.local.push_back(p.String());
      drained.push_back(std::move(t));
    }
    return std::nullopt;
  }
  Error next(std::deque<Error>& script, int& calls, bool watchEvents) {
    std::unique_lock lock(mu);
    ++calls;
    if (!script.empty()) {
      Error e = script.front();
      script.pop_front();
      return e;
    }
    for (;;) {
      cv.wait(lock, [&] { return stopped || poked; });
      if (stopped) return sync::ErrActionCancelled();
      poked = false;
      if (watchEvents) {
        if (Error e = cfg_.EventSourceFactory->Local()->Error()) return e;
      }
    }
  }
  sync::Config cfg_;
};

// The crash reports a test would have sent.
class Crashes final : public crash::CrashReporter {
 public:
  void Breadcrumb(std::string_view, std::string_view, std::string_view) override {}
  void Capture(std::string_view failure, std::string_view) override {
    std::lock_guard lock(mu);
    captured.emplace_back(failure);
  }
  bool Flush(std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    ++flushes;
    return true;
  }
  std::vector<std::string> Captured() {
    std::lock_guard lock(mu);
    return captured;
  }
  std::mutex mu;
  std::vector<std::string> captured;
  int flushes = 0;
};

// Checksums as the harness's world gives them.
class WorldChecksums final : public Checksummer {
 public:
  explicit WorldChecksums(std::shared_ptr<synctest::FakeContext> c) : c_(std::move(c)) {}
  Result<sync::Checksummed> ChecksumFilepathWithReporter(
      const LPath& path, const std::function<void(std::int64_t, std::int64_t)>&) override {
    return c_->Checksum(path);
  }

 private:
  std::shared_ptr<synctest::FakeContext> c_;
};

class Event final : public events::LocalEvent {
 public:
  Event(events::EventType t, std::string path) : t_(t), path_(std::move(path)) {}
  Error Load(std::string_view) override { return {}; }
  relativepath::Path Path() const override { return relativepath::FromText(path_); }
  std::string Save() const override { return path_; }
  std::string String() const override { return path_; }
  events::EventType Type() const override { return t_; }

 private:
  events::EventType t_;
  std::string path_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The harness's observer starts its ticker on a task of its own; the restart waits are
    // counted beside it.
    ASSERT_TRUE(h_.clock.BlockUntil(1, std::chrono::seconds(30)));
    ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root));
    filter_ = std::make_shared<sync::app::Filter>(
        sync::app::FilterConfig{.tracer = trace::NewDiscardTracer(),
                                .downloadroot = relativepath::FromText("/.qorsaclouddownload"),
                                .errHandler = [](const Error&, bool) {},
                                .selectiveSyncPath = h_.data.Join("selective.dat"),
                                .localRoot = h_.root,
                                .env = &h_.env},
        std::vector<pathfilter::SelectiveFilterData>{});
  }
  void TearDown() override { app_.reset(); }

  App& Make(fsenv::Env* env = nullptr, std::shared_ptr<source::Root> sources = nullptr) {
    const LPath root = root_ ? *root_ : h_.root;
    const LPath data = data_ ? *data_ : h_.data;
    Dependencies d;
    d.rt = runtime::Runtime{.env = env ? env : &h_.env, .clock = &h_.clock, .executor = &h_.executor};
    d.localRoot = root;
    d.appdata = data;
    d.userFullName = "A/B:C";
    d.database = h_.database;
    d.sources = sources ? sources : h_.sources;
    d.performer = h_.performer;
    d.errorStore = h_.store;
    d.workingTree = h_.workingTree;
    d.filter = filter_;
    d.localEvents = local_;
    d.remoteEvents = std::make_shared<QuietRemote>();
    d.username = [] { return std::string("alice"); };
    d.checksummer = std::make_shared<WorldChecksums>(h_.context);
    if (realEngine_) d.newEngine = EngineOf;
    else d.newEngine = [this](sync::Config c) -> Result<std::unique_ptr<Engine>> {
      auto e = std::make_unique<FakeEngine>(std::move(c));
      e->starts = starts_;
      e->loops = loops_;
      e->throwOnStart = std::exchange(throws_, false);
      e->draining = draining_;
      engine_ = e.get();
      return std::unique_ptr<Engine>(std::move(e));
    };
    d.log = h_.log;
    d.engineLog = h_.log;
    // Without a collector's client: nothing is sent.
    d.reports = std::make_shared<Reports>(ReportsDeps{.rt = d.rt, .log = h_.log});
    d.crash = crash_;
    auto made = App::New(std::move(d));
    EXPECT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    return *app_;
  }
  // Starts the real engine over a local tree whose first upload the performer holds; true once
  // the round waits on it.
  bool StartHeld(const std::vector<std::string>& local) {
    realEngine_ = true;
    h_.Edit([&](model::Tree& l, model::Tree&) { l = modeltest::MakeTree(local); });
    h_.performer->Hold();
    return !Make().Start(nullptr, false) &&
           h_.performer->WaitHeld(ActionType::Upload, 1, std::chrono::seconds(30));
  }
  int Starts() { return engine_->Calls(engine_->startCalls); }
  // Until the application sleeps for d from now: a count of timers would also pass for another
  // timer that a loaded machine lets start first, and miss the sleep when one of the harness's
  // own timers ends meanwhile.
  bool WaitingFor(seconds d) {
    const auto at = h_.clock.Now() + d;
    return Eventually([&] { return std::ranges::count(h_.clock.Due(), at) > 0; });
  }
  // In the restart wait that follows a failed round.
  bool Waiting() { return WaitingFor(seconds(30)); }

  synctest::Harness h_;
  std::shared_ptr<sync::app::Filter> filter_;
  std::shared_ptr<FakeLocal> local_ = std::make_shared<FakeLocal>();
  std::deque<Error> starts_, loops_;
  FakeEngine* engine_ = nullptr;
  bool throws_ = false;  // the engine's first round throws
  std::shared_ptr<Crashes> crash_ = std::make_shared<Crashes>();
  std::unique_ptr<App> app_;
  bool realEngine_ = false;
  bool draining_ = false;  // the fake engine's passes take the settled events
  // Where Make puts the root and the data folder, when not the harness's.
  std::optional<LPath> root_, data_;
};

TEST_F(AppTest, EachFailureWaitsItsOwnTimeBeforeTheNextFullCheck) {
  struct Case {
    std::string name;
    Error round, realtime;
    seconds wait;
    bool restarting;     // held as the unhandled error during the wait
    int providerStarts;  // the first start of the local provider, and its restart for missed events
    std::string line;
  };
  std::vector<Case> cases = {
      {"round failed", errors::New("listing broke"), {}, seconds(30), true, 1, "sleeping 30s before restarting"},
      {"realtime failed", {}, errors::New("plan broke"), seconds(30), true, 1, "sync.realtime.error"},
      {"events missed", {}, errors::Wrap(sync::ErrMissingEvents(), "local"), seconds(20), false, 2,
       "sync.restart in 20s due to missing remote or local events"},
      {"uncertain diff", {}, sync::ErrMinimalDiffRound2(), seconds(10), false, 1,
       "Uncertain realtime diff. Restarting in 10s..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The full check after the wait completes.
    starts_ = {c.round, Error()};
    loops_.clear();
    if (!c.round) loops_ = {c.realtime};
    App& a = Make();
    const int before = local_->Starts();
    ASSERT_FALSE(a.Start(nullptr, false));
    ASSERT_TRUE(WaitingFor(c.wait));
    EXPECT_EQ(a.IsRestarting(), c.restarting);
    EXPECT_EQ(local_->Starts() - before, c.providerStarts);
    EXPECT_TRUE(h_.log->Has(c.line));
    h_.clock.Advance(c.wait - seconds(1));
    EXPECT_EQ(Starts(), 1);
    h_.clock.Advance(seconds(1));
    ASSERT_TRUE(Eventually([&] { return Starts() == 2; }));
    // The round that got past the failure cleared what the failed pass held.
    ASSERT_TRUE(Eventually([&] { return !a.IsRestarting(); }));
    EXPECT_TRUE(a.IsRunning());
    ASSERT_FALSE(a.Stop());
    EXPECT_FALSE(a.IsRunning());
    app_.reset();
  }
}

// A round that scanned before the watch was set up would miss what changed in between until the
// next full check.
TEST_F(AppTest, TheFirstRoundWaitsUntilTheLocalWatchIsSetUp) {
  std::atomic<bool> entered{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  local_->beforeStart = [&entered, released] {
    entered = true;
    released.wait();
  };
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { (*this)(); }
  } open{release};
  App& a = Make();
  ASSERT_FALSE(a.Start(nullptr, false));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  // The round's task has long been posted; nothing may start it while the watch is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Starts(), 0);
  open();
  EXPECT_TRUE(Eventually([&] { return Starts() == 1; }));
  ASSERT_FALSE(a.Stop());
}

// The failure of a pass stays the application's answer through the wait and through the next
// round, until a round completes: the status never reads healthy between two failed rounds.
TEST_F(AppTest, AFailureIsHeldUntilARoundCompletes) {
  starts_ = {errors::New("listing broke")};  // the round after the wait runs until stopped
  App& a = Make();
  ASSERT_FALSE(a.Start(nullptr, false));
  ASSERT_TRUE(Waiting());
  h_.clock.Advance(seconds(30));
  ASSERT_TRUE(Eventually([&] { return Starts() == 2; }));
  EXPECT_TRUE(a.IsRestarting());
  Error held = a.UnhandledError();
  ASSERT_TRUE(held);
  EXPECT_EQ(held.Message(), "listing broke");
  ASSERT_FALSE(a.Stop());

  // A triggered round that fails holds its own failure; one that completes clears it.
  {
    std::lock_guard lock(engine_->mu);
    engine_->starts = {errors::New("listing broke again"), Error()};
  }
  EXPECT_TRUE(a.TriggerSync(concurrent::Background()));
  ASSERT_TRUE(a.UnhandledError());
  EXPECT_EQ(a.UnhandledError().Message(), "listing broke again");
  EXPECT_FALSE(a.TriggerSync(concurrent::Background()));
  EXPECT_FALSE(a.UnhandledError());
}

TEST_F(AppTest, ADueFullCheckRestartsAtOnce) {
  starts_ = {Error()};
  loops_ = {errors::Wrap(sync::ErrFullCheckDue(), "realtime")};
  App& a = Make();
  ASSERT_FALSE(a.Start(nullptr, false));
  ASSERT_TRUE(Eventually([&] { return Starts() == 2; }));
  // Without the clock moving: no wait came first.
  EXPECT_FALSE(a.IsRestarting());
  EXPECT_FALSE(h_.log->Has("sleeping"));
}

TEST_F(AppTest, ADeletedRootStopsSyncUntilAForcedStart) {
  starts_ = {Error()};
  App& a = Make();
  std::mutex mu;
  std::vector<Error> told;
  auto callback = [&](const Error& e) {
    std::lock_guard lock(mu);
    told.push_back(e);
  };
  ASSERT_FALSE(a.Start(callback, false));
  ASSERT_TRUE(Eventually([&] { return engine_->Calls(engine_->loopCalls) == 1; }));
  local_->Deliver(Event(events::EventType::RootMissing, "/"));
  engine_->Poke();
  ASSERT_TRUE(Eventually([&] { return !a.IsRunning(); }));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(told.size(), 1u);
    ASSERT_TRUE(syncerrors::IsBlockingError(told[0]));
    EXPECT_EQ(syncerrors::IsBlockingError(told[0])->Code(), ::qerror::RootDeleted);
  }
  EXPECT_TRUE(a.HasBlockingError(::qerror::RootDeleted));
  EXPECT_TRUE(a.HasErrors());
  EXPECT_FALSE(a.IsRestarting());
  Error again = a.Start(callback, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(syncerrors::IsBlockingError(again));
  EXPECT_EQ(Starts(), 1);

  ASSERT_FALSE(a.Start(callback, true));
  EXPECT_TRUE(h_.log->Has("Forced restart of sync after error"));
  ASSERT_TRUE(Eventually([&] { return Starts() == 2; }));
  EXPECT_FALSE(a.HasBlockingError(::qerror::RootDeleted));
}

TEST_F(AppTest, StopEndsARunningRoundPromptlyAndOnlyOneLoopRuns) {
  App& a = Make();
  ASSERT_FALSE(a.Start(nullptr, false));
  ASSERT_TRUE(Eventually([&] { return Starts() == 1; }));
  EXPECT_EQ(a.Start(nullptr, false).Message(), "sync already running");
  EXPECT_EQ(a.TriggerSync(concurrent::Background()).Message(), "sync already running");
  const auto began = std::chrono::steady_clock::now();
  ASSERT_FALSE(a.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_FALSE(a.IsRunning());
  EXPECT_TRUE(h_.log->Has("sync stopped"));

  // A stop during a restart wait ends the wait at once, without a new round.
  {
    std::lock_guard lock(engine_->mu);
    engine_->stopped = false;
    engine_->starts = {errors::New("again")};
  }
  ASSERT_FALSE(a.Start(nullptr, false));
  ASSERT_TRUE(Waiting());
  ASSERT_FALSE(a.Stop());
  EXPECT_EQ(Starts(), 2);
  EXPECT_FALSE(a.IsRunning());
}

TEST_F(AppTest, ATriggeredRoundReportsItsFailure) {
  const Error lookup(std::make_shared<httputil::DnsErrorNode>("api.qorsa.example", true));
  const Error refused = errors::Wrap(errors::New("connect: connection refused"), "sync.listing");
  struct Case {
    std::string name;
    Error round;
    std::string want;
  } cases[] = {
      {"any failure", errors::New("listing broke"), "Could not perform triggered sync: listing broke"},
      {"host lookup", errors::Wrap(lookup, "sync.listing"),
       "Could not perform triggered sync: Could not contact the remote server @ api.qorsa.example"},
      {"lookup that found the host", Error(std::make_shared<httputil::DnsErrorNode>("api.qorsa.example", false)),
       "Could not perform triggered sync: lookup api.qorsa.example: temporary failure in name resolution"},
      {"refused connection", refused, "Could not perform triggered sync: sync.listing: connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    starts_ = {c.round, Error()};
    App& a = Make();
    Error err = a.TriggerSync(concurrent::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(a.IsRestarting());
    EXPECT_FALSE(a.TriggerSync(concurrent::Background()));
    EXPECT_FALSE(a.IsRunning());
  }
}

TEST_F(AppTest, AFaultInARoundIsReportedHeldAndNotRestarted) {
  throws_ = true;
  starts_ = {};
  App& a = Make();
  ASSERT_FALSE(a.Start(nullptr, false));
  ASSERT_TRUE(Eventually([&] { return !a.IsRunning(); }));
  EXPECT_EQ(crash_->Captured(), std::vector<std::string>{"index 7 out of range"});
  EXPECT_EQ(crash_->flushes, 1);
  Error held = a.UnhandledError();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held.Message().starts_with("Panic detected: index 7 out of range \n")) << held.Message();
  EXPECT_TRUE(errors::Is(held, ErrPanic()));
  EXPECT_TRUE(h_.log->Has("Panic detected: index 7 out of range"));
  // No restart wait: the loop is over until the next Start.
  h_.clock.Advance(seconds(60));
  EXPECT_EQ(Starts(), 1);
  ASSERT_FALSE(a.Start(nullptr, false));
  ASSERT_TRUE(Eventually([&] { return Starts() == 2; }));
  ASSERT_FALSE(a.Stop());

  // A triggered round's fault is its answer, and the application stays usable.
  engine_->throwOnStart = true;
  Error err = a.TriggerSync(concurrent::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrPanic())) << err.Message();
  EXPECT_EQ(crash_->Captured().size(), 2u);
  EXPECT_FALSE(a.IsRunning());
}

TEST_F(AppTest, StatusAndConfigBeforeTheFirstStart) {
  App& a = Make();
  EXPECT_EQ(a.Config().first.UserFullName, "A_B_C");
  EXPECT_EQ(a.Config().second.Message(), "Sync not started");
  EXPECT_EQ(fsenv::ReadFile(h_.env, h_.data.Join("root")).value_or(""), h_.root.String());

  sync::Status none = a.Status();
  EXPECT_EQ(none.LocalCount.Files, 0);
  EXPECT_EQ(none.SyncState, ::status::Idle);

  h_.Edit([](model::Tree& local, model::Tree& remote) {
    local = modeltest::MakeTree({"/docs/a.txt:5"});
    remote = modeltest::MakeTree({"/docs/a.txt:5"});
  });
  ASSERT_FALSE(h_.Round());
  sync::Status stored = a.Status();
  EXPECT_EQ(stored.LocalCount.Files, 1);
  EXPECT_EQ(stored.SyncState, ::status::Stuck);
  a.SetPaused(true);
  EXPECT_EQ(a.Status().SyncState, ::status::Idle);
  EXPECT_FALSE(a.Config().second);

  EXPECT_TRUE(a.IsPathInDB(h_.root.Join("docs"), true));
  EXPECT_TRUE(a.IsPathInDB(h_.root.Join("docs", "a.txt"), false));
  EXPECT_FALSE(a.IsPathInDB(h_.root.Join("docs", "b.txt"), false));
  EXPECT_FALSE(a.IsPathInDB(h_.root, false));
}

TEST_F(AppTest, ASelectiveChangeIsStoredWhileStopped) {
  starts_ = {Error()};
  App& a = Make();
  ASSERT_FALSE(a.Start(nullptr, false));
  ASSERT_TRUE(Eventually([&] { return engine_->Calls(engine_->loopCalls) == 1; }));
  ASSERT_FALSE(a.Stop());
  ASSERT_FALSE(a.SetSelective({"Photos", "Photos/2020/"}));
  EXPECT_EQ(a.GetSelective(), (std::vector<relativepath::Path>{synctest::P("/Photos"), synctest::P("/Photos/2020")}));
  EXPECT_TRUE(fsenv::ReadFile(h_.env, h_.data.Join("selective.dat")).has_value());
  ASSERT_FALSE(a.SetSelective({}));
  EXPECT_TRUE(a.GetSelective().empty());
  EXPECT_FALSE(fsenv::ReadFile(h_.env, h_.data.Join("selective.dat")).has_value());
}

// The local side scanned from the disk at the root it is pointed at; the rest from the harness.
class ScanRoot final : public source::Root {
 public:
  ScanRoot(fsenv::Env& env, std::shared_ptr<source::Root> rest, LPath root)
      : rest_(std::move(rest)), local_(env, std::move(root)) {}
  source::Cursor Cursor() override { return {}; }
  source::Source& Database() override { return rest_->Database(); }
  source::Source& Local() override { return local_; }
  source::Source& Remote() override { return rest_->Remote(); }
  void SetLocalRoot(const LPath& root) override { local_.root = root; }
  void SetPathfilter(std::shared_ptr<pathfilter::Filter>) override {}
  // Fails the nth scan from now on (from 1), after running before.
  void FailScan(int nth, std::function<void()> before = {}) {
    local_.failAt = local_.scans + nth;
    local_.beforeFail = std::move(before);
  }

 private:
  struct Scan final : public source::Source {
    Scan(fsenv::Env& env, LPath r) : root(std::move(r)) {
      fs = *filesystem::NewFilesystem(
          filesystem::Options{.tracer = trace::NewDiscardTracer(), .kind = filesystem::FileSystemType::OsFS, .env = &env});
    }
    Result<model::FolderRef> Folder(const Path&) override { return errors::Fail(errors::ErrNotImplemented()); }
    Result<model::Tree> MinimalTree(const std::vector<Path>&) override {
      return errors::Fail(errors::ErrNotImplemented());
    }
    Result<std::vector<model::FolderRef>> SubTree(const Path&) override {
      return errors::Fail(errors::ErrNotImplemented());
    }
    Result<source::TreeResult> Tree(const concurrent::Context&) override {
      if (++scans == failAt) {
        if (beforeFail) beforeFail();
        return errors::Fail(errors::New("scan failed"));
      }
      source::Scanner s(fs, pathfilter::NullFilter(), namechange::New(namechange::Deps{.fs = fs, .log = trace::NewDiscardTracer()}),
                        [](const Error&, bool) {});
      auto r = s.Scan(root);
      if (r.err) return errors::Fail(r.err);
      return source::TreeResult{.tree = std::move(r.tree)};
    }
    std::shared_ptr<filesystem::FileSystem> fs;
    LPath root;
    int scans = 0, failAt = -1;
    std::function<void()> beforeFail;
  };
  std::shared_ptr<source::Root> rest_;
  Scan local_;
};

// Copies a tree with its modification times; during, when set, runs once the copy is made.
Copied CopyTree(fsenv::Env& env, const LPath& from, const LPath& to, bool* rolledBack,
                const std::function<void()>& during = {}) {
  std::function<Error(const LPath&, const LPath&)> copy = [&](const LPath& a, const LPath& b) -> Error {
    if (Error e = env.MakeDir(b, 0700)) return e;
    auto entries = fsenv::ListInfo(env, a);
    if (!entries) return entries.error();
    for (const auto& e : *entries) {
      if (e.info.IsDir()) {
        if (Error err = copy(a.Join(e.name), b.Join(e.name))) return err;
        continue;
      }
      auto data = fsenv::ReadFile(env, a.Join(e.name));
      if (!data) return data.error();
      if (Error err = fsenv::WriteFile(env, b.Join(e.name), *data)) return err;
      if (Error err = env.SetTimes(b.Join(e.name), e.info.mtime, e.info.mtime)) return err;
    }
    return {};
  };
  Copied c;
  c.err = copy(from, to);
  c.rollback = [&env, to, rolledBack](const Error&) {
    *rolledBack = true;
    return fsenv::RemoveAll(env, to);
  };
  if (during) during();
  return c;
}

// Roots on the real disk, in a scratch folder: the rename of a folder is the real one.
// The engine of the sync package over the harness's world.
TEST_F(AppTest, TheEngineStopsOnADeletedRootAndStopsPromptlyMidRound) {
  ASSERT_TRUE(StartHeld({"/new.txt:7"}));
  App& a = *app_;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_FALSE(a.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_FALSE(a.IsRunning());
  h_.performer->Release();

  std::atomic<int> told{0};
  std::atomic<bool> runningWhenTold{true};
  auto onCritical = [&](const Error& e) {
    runningWhenTold = a.IsRunning();
    told += syncerrors::IsBlockingError(e) != nullptr;
  };
  ASSERT_FALSE(fsenv::RemoveAll(h_.env, h_.root));
  ASSERT_FALSE(a.Start(onCritical, false));
  ASSERT_TRUE(Eventually([&] { return told.load() == 1; }));
  // Whoever hears of the error may start again at once: the ended run no longer counts.
  EXPECT_FALSE(runningWhenTold.load());
  EXPECT_FALSE(a.IsRunning());
  EXPECT_TRUE(a.HasBlockingError(::qerror::RootDeleted));
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root));
  ASSERT_FALSE(a.Start(onCritical, true));
  EXPECT_TRUE(a.IsRunning());
  ASSERT_FALSE(a.Stop());
}

TEST_F(AppTest, AWrittenLocalFileIsUploadedByTheRealtimeLoop) {
  realEngine_ = true;
  App& a = Make();
  ASSERT_FALSE(a.Start(nullptr, false));
  // The first round found nothing to do; the realtime loop runs.
  ASSERT_TRUE(Eventually([&] { return h_.log->Has("sync full-check completed"); }));
  h_.Edit([](model::Tree& local, model::Tree&) { local = modeltest::MakeTree({"/docs/", "/docs/new.txt:7"}); });
  local_->Deliver(Event(events::EventType::Path, "/docs/new.txt"));
  auto uploaded = [&] {
    std::lock_guard lock(h_.world.mu);
    return h_.world.w.remote.ContainsFile(synctest::P("/docs/new.txt"));
  };
  // Past the settle time, tick by tick, until the loop has acted.
  ASSERT_TRUE(Eventually([&] {
    h_.clock.Advance(std::chrono::milliseconds(500));
    return uploaded();
  }));
  EXPECT_TRUE(a.IsRunning());
  ASSERT_FALSE(a.Stop());
}

// A side is taken the moment it has been quiet for the settle time, not at the tick after;
// one whose events keep coming waits until it is quiet; and the tick goes on meanwhile.
TEST_F(AppTest, ASettledSideIsTakenAtItsSettleTimeBetweenTheTicks) {
  using namespace std::chrono_literals;
  draining_ = true;
  starts_ = {Error()};
  App& a = Make();
  ASSERT_FALSE(a.Start(nullptr, false));
  auto passes = [&] { return engine_->Calls(engine_->loopCalls); };
  // The pass right after the round; the first tick is due a tick later.
  ASSERT_TRUE(Eventually([&] { return passes() == 1; }));
  const auto t0 = h_.clock.Now();
  int expected = 1;
  // Moves the clock to t0 + to, tick by tick, each tick's pass done before the next.
  auto until = [&](std::chrono::milliseconds to) {
    while (h_.clock.Now() < t0 + to) {
      const auto sinceStart = h_.clock.Now() - t0;
      const auto nextTick = (sinceStart / sync::kRealtimeTick + 1) * sync::kRealtimeTick;
      const auto step = std::min<concurrent::Duration>(nextTick - sinceStart, t0 + to - h_.clock.Now());
      h_.clock.Advance(step);
      if (h_.clock.Now() - t0 == nextTick) {
        ++expected;
        ASSERT_TRUE(Eventually([&] { return passes() == expected; })) << "the tick at " << nextTick.count() << " ns";
      }
    }
  };
  auto changed = [&](const std::string& path) {
    const sync::EventIndex before = engine_->LocalIndex();
    local_->Deliver(Event(events::EventType::Path, path));
    ASSERT_TRUE(Eventually([&] { return engine_->LocalIndex() != before; }));
  };

  constexpr auto firstAt = 100ms;
  until(firstAt);
  changed("/docs/a.txt");
  until(firstAt + sync::kSettle - 100ms);
  EXPECT_TRUE(engine_->Drained().empty()) << "nothing before the side has settled";
  // Settled at 2.1 s, between the ticks of 2 s and 2.5 s.
  until(firstAt + sync::kSettle);
  ASSERT_TRUE(Eventually([&] { return engine_->Drained().size() == 1; }));
  ++expected;
  EXPECT_EQ(engine_->Drained()[0].at, t0 + firstAt + sync::kSettle);
  EXPECT_EQ(engine_->Drained()[0].local, (std::vector<std::string>{"/docs"}));

  // Each new event puts the side's settling off again, past the times of the earlier ones.
  constexpr auto lastAt = firstAt + sync::kSettle + 2200ms;
  until(lastAt - 2000ms);
  changed("/x/1");
  until(lastAt - 1000ms);
  changed("/y/1");
  until(lastAt);
  changed("/z/1");
  until(lastAt + sync::kSettle - 1ms);
  EXPECT_EQ(engine_->Drained().size(), 1u) << "the side is not quiet until 6.3 s";
  until(lastAt + sync::kSettle);
  ASSERT_TRUE(Eventually([&] { return engine_->Drained().size() == 2; }));
  ++expected;
  EXPECT_EQ(engine_->Drained()[1].at, t0 + lastAt + sync::kSettle);
  EXPECT_EQ(engine_->Drained()[1].local, (std::vector<std::string>{"/x", "/y", "/z"}));
  // A quiet loop still passes every tick.
  until(lastAt + sync::kSettle + 700ms);
  EXPECT_EQ(passes(), expected);
  ASSERT_FALSE(a.Stop());
}

// A round runs off the application's loop: questions are answered while it runs, and what
// the watcher reports meanwhile waits for the realtime loop after it, none of it lost.
TEST_F(AppTest, EventsDuringARoundAreTakenByThePassesAfterItAndQuestionsAnswerMeanwhile) {
  ASSERT_TRUE(StartHeld({"/a.txt:7"}));
  App& a = *app_;
  h_.Edit([](model::Tree& local, model::Tree&) {
    local = modeltest::MakeTree({"/a.txt:7", "/docs/", "/docs/b.txt:3", "/c.txt:2"});
  });
  local_->Deliver(Event(events::EventType::Path, "/docs/b.txt"));
  local_->Deliver(Event(events::EventType::Path, "/c.txt"));
  EXPECT_TRUE(a.IsRunning());
  EXPECT_FALSE(a.Config().second) << a.Config().second.Message();
  EXPECT_FALSE(a.Status().Paused);
  EXPECT_EQ(a.TriggerSync(concurrent::Background()).Message(), "sync already running");
  EXPECT_FALSE(h_.log->Has("sync full-check completed"));
  h_.performer->Release();
  ASSERT_TRUE(Eventually([&] { return h_.log->Has("sync full-check completed"); }));
  auto uploaded = [&](const char* path) {
    std::lock_guard lock(h_.world.mu);
    return h_.world.w.remote.ContainsFile(synctest::P(path));
  };
  ASSERT_TRUE(uploaded("/a.txt"));
  ASSERT_TRUE(Eventually([&] {
    h_.clock.Advance(std::chrono::milliseconds(500));
    return uploaded("/docs/b.txt") && uploaded("/c.txt");
  }));
  EXPECT_TRUE(a.IsRunning());
  ASSERT_FALSE(a.Stop());
  EXPECT_FALSE(a.IsRunning());
}

// A stop between two passes ends the run at once; one during a held pass ends it within a
// second, and the next start runs a round again.
TEST_F(AppTest, AStopDuringAPassEndsTheRunWithinASecond) {
  realEngine_ = true;
  App& a = Make();
  ASSERT_FALSE(a.Start(nullptr, false));
  ASSERT_TRUE(Eventually([&] { return h_.log->Has("* sync event loop started"); }));
  h_.Edit([](model::Tree& local, model::Tree&) { local = modeltest::MakeTree({"/new.txt:7"}); });
  local_->Deliver(Event(events::EventType::Path, "/new.txt"));
  h_.performer->Hold();
  ASSERT_TRUE(Eventually([&] {
    h_.clock.Advance(std::chrono::milliseconds(500));
    return h_.performer->WaitHeld(ActionType::Upload, 1, std::chrono::milliseconds(50));
  }));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_FALSE(a.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_FALSE(a.IsRunning());
  EXPECT_TRUE(h_.log->Has("* sync event loop stopped action was cancelled"));
  EXPECT_FALSE(h_.log->Has("sync.realtime.error")) << "a stop is no failure";
  h_.performer->Release();
}

class MoveTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    char tmpl[] = "/tmp/qorsa-move-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    tmp_ = localpath::NewFromAbsolute(tmpl);
    old_ = tmp_.Join("Qorsa");
    moved_ = tmp_.Join("Moved");
    root_ = old_;
    data_ = tmp_.Join("data");
    ASSERT_FALSE(fsenv::MakeDirAll(fault_, old_.Join("docs")));
    Put(old_.Join("docs", "a.txt"), "alpha");
    Put(old_.Join("b.txt"), "beta");
    // The database knows the old root.
    model::Tree known = modeltest::MakeTree({"/docs/a.txt:5"});
    ASSERT_FALSE(h_.database->ImportTree(Key(old_), known));
    scan_ = std::make_shared<ScanRoot>(fsenv::Default(), h_.sources, old_);
  }
  void TearDown() override {
    AppTest::TearDown();
    (void)fsenv::RemoveAll(fsenv::Default(), tmp_);
  }
  static db::Root Key(const LPath& root) { return db::Root(std::string(root.ToBytes())); }
  void Put(const LPath& p, const std::string& content) {
    ASSERT_FALSE(fsenv::WriteFile(fault_, p, content));
    timespec t{.tv_sec = 1'600'000'000, .tv_nsec = 0};
    ASSERT_FALSE(fault_.SetTimes(p, t, t));
  }
  std::optional<std::string> Read(const LPath& p) {
    auto r = fsenv::ReadFile(fault_, p);
    if (!r) return std::nullopt;
    return *r;
  }
  std::string RootFile() { return fsenv::ReadFile(fault_, data_->Join("root")).value_or(""); }
  bool Stored(const LPath& root) {
    if (!h_.database->IsOpen() && h_.database->Open()) return false;
    auto [tree, err] = h_.database->LoadTree(Key(root));
    return !err && tree.ContainsFile(synctest::P("/docs/a.txt"));
  }
  // Renames of the root, as across file systems.
  void RefuseRenames(int nth = 0) {
    LPath root = old_;
    fault_.Inject(faultenv::Fault{
        .op = faultenv::Op::Rename, .where = [root](const LPath& p) { return p == root; }, .nth = nth, .err = EXDEV});
  }

  faultenv::FaultEnv fault_{fsenv::Default()};
  std::shared_ptr<ScanRoot> scan_;
  LPath tmp_, old_, moved_;
  bool rolledBack_ = false;
};

TEST_F(MoveTest, AMoveWithinOneFileSystemRenamesTheFolder) {
  App& a = Make(&fsenv::Default(), scan_);
  int copies = 0;
  Error err = a.MoveNotStarted(moved_, [&](const LPath&, const LPath&) {
    ++copies;
    return Copied{};
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(copies, 0);
  EXPECT_FALSE(fsenv::Exists(fault_, old_).value_or(true));
  EXPECT_EQ(Read(moved_.Join("docs", "a.txt")), "alpha");
  EXPECT_EQ(RootFile(), moved_.String());
  EXPECT_EQ(a.Config().first.LocalRoot, moved_);
  EXPECT_TRUE(Stored(moved_));
  EXPECT_TRUE(h_.log->Has("sync-move: localdiff say ok"));
  EXPECT_TRUE(h_.log->Has("sync-move: completed in"));
}

TEST_F(MoveTest, ACopyRemovesOnlyTheVerifiedOriginalsAndKeepsWhatCameMeanwhile) {
  RefuseRenames();
  App& a = Make(&fault_, scan_);
  Error err = a.MoveNotStarted(moved_, [&](const LPath& from, const LPath& to) {
    return CopyTree(fault_, from, to, &rolledBack_, [&] { Put(old_.Join("docs", "late.txt"), "came during the copy"); });
  });
  // Done, and not a plain success: what stayed behind is named, each file by its path.
  const auto* kept = IsKeptInOldRoot(err);
  ASSERT_NE(kept, nullptr) << err.Message();
  EXPECT_EQ(kept->Kept, std::vector<LPath>{old_.Join("docs", "late.txt")});
  EXPECT_NE(err.Message().find("kept " + old_.Join("docs", "late.txt").String()), std::string::npos) << err.Message();
  EXPECT_FALSE(rolledBack_);
  EXPECT_EQ(Read(moved_.Join("b.txt")), "beta");
  EXPECT_EQ(Read(moved_.Join("docs", "a.txt")), "alpha");
  EXPECT_FALSE(Read(old_.Join("b.txt")));
  EXPECT_FALSE(Read(old_.Join("docs", "a.txt")));
  EXPECT_EQ(Read(old_.Join("docs", "late.txt")), "came during the copy");
  EXPECT_TRUE(h_.log->Has("sync-move: kept " + old_.Join("docs", "late.txt").String()));
  EXPECT_EQ(RootFile(), moved_.String());
  EXPECT_TRUE(Stored(moved_));
}

// Written after the old root was listed but before the copy reached it: the copy takes it
// along, so it leaves the old root with the rest instead of standing in both.
TEST_F(MoveTest, AFileTheCopyTookAlongLeavesTheOldRootLikeTheRest) {
  RefuseRenames();
  App& a = Make(&fault_, scan_);
  Error err = a.MoveNotStarted(moved_, [&](const LPath& from, const LPath& to) {
    Put(old_.Join("docs", "late.txt"), "came before the copy reached it");
    return CopyTree(fault_, from, to, &rolledBack_);
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(rolledBack_);
  EXPECT_EQ(Read(moved_.Join("docs", "late.txt")), "came before the copy reached it");
  EXPECT_EQ(Read(moved_.Join("docs", "a.txt")), "alpha");
  EXPECT_FALSE(fsenv::Exists(fault_, old_).value_or(true)) << "the old root stayed";
  EXPECT_FALSE(h_.log->Has("sync-move: kept"));
  EXPECT_EQ(RootFile(), moved_.String());
}

TEST_F(MoveTest, ACopyThatLostAFileIsRemovedAndTheOldRootStays) {
  RefuseRenames();
  App& a = Make(&fault_, scan_);
  Error err = a.MoveNotStarted(moved_, [&](const LPath& from, const LPath& to) {
    return CopyTree(fault_, from, to, &rolledBack_, [&] { (void)fault_.Remove(moved_.Join("b.txt")); });
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the moved folder is not equal to the original folder");
  EXPECT_TRUE(rolledBack_);
  EXPECT_FALSE(fsenv::Exists(fault_, moved_).value_or(true));
  EXPECT_EQ(Read(old_.Join("b.txt")), "beta");
  EXPECT_EQ(RootFile(), old_.String());
  EXPECT_EQ(a.Config().first.LocalRoot, old_);
  EXPECT_TRUE(Stored(old_));
}

// The watch a later start sets up follows the files, also when the move went back as a whole.
TEST_F(MoveTest, AMoveThatWentBackLeavesTheWatchOnTheOldRoot) {
  local_->roots = std::make_shared<std::vector<LPath>>();
  RefuseRenames();
  App& a = Make(&fault_, scan_);
  Error err = a.MoveNotStarted(moved_, [&](const LPath& from, const LPath& to) {
    return CopyTree(fault_, from, to, &rolledBack_, [&] { (void)fault_.Remove(moved_.Join("b.txt")); });
  });
  ASSERT_TRUE(err);
  ASSERT_FALSE(local_->roots->empty());
  EXPECT_EQ(local_->roots->back(), old_);
  EXPECT_EQ(a.Config().first.LocalRoot, old_);
}

TEST_F(MoveTest, AFailedCheckAfterARenameKeepsFilesAndConfigurationTogether) {
  struct Case {
    std::string name;
    bool renameBackFails;
  };
  for (const Case& c : {Case{"renamed back", false}, Case{"cannot go back", true}}) {
    SCOPED_TRACE(c.name);
    // Something made at the old place meanwhile stops the rename back.
    scan_->FailScan(2, [&] {
      if (c.renameBackFails) Put(old_, "in the way");
    });
    App& a = Make(&fsenv::Default(), scan_);
    Error err = a.MoveNotStarted(moved_, {});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("local.tree.after.move"), std::string::npos) << err.Message();
    const LPath& where = c.renameBackFails ? moved_ : old_;
    EXPECT_EQ(Read(where.Join("docs", "a.txt")), "alpha");
    EXPECT_EQ(RootFile(), where.String());
    EXPECT_EQ(a.Config().first.LocalRoot, where);
    EXPECT_TRUE(Stored(where));
    app_.reset();
  }
}

TEST(SanitiseRealName, ReplacesOnlyTheNineForbiddenCharacters) {
  EXPECT_EQ(SanitiseRealName("A/B:C"), "A_B_C");
  EXPECT_EQ(SanitiseRealName("a?b*c<d\"e>f|g\\h"), "a_b_c_d_e_f_g_h");
  EXPECT_EQ(SanitiseRealName("Zoë Ångström"), "Zoë Ångström");
}

}  // namespace
}  // namespace qorsa::sync::app
