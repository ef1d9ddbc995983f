#include "exe/qorsad/daemon/syncapp/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "exe/qorsad/daemon/syncapp/internal.h"
#include "exe/qorsad/daemon/syncapp/syncapptest/syncapptest.h"
#include "pkg/cache/cache.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/testauth_test.h"
#include "pkg/report/workingtree/workingtree.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/pathfilter/pathfilter.h"
#include "sync/synctest/synctest.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/files.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::syncapp {
namespace {

using localpath::LPath;
using synctest::P;
using testsupport::Eventually;

class FakeExternal final : public External {
 public:
  void WatchForChange(AppStateFilter filter, AppStateCallback callback) override {
    std::lock_guard lock(mu);
    watchers.push_back({std::move(filter), std::move(callback)});
  }
  // Delivers one change to every watcher that wants it; a failing watcher is dropped.
  void Change(AppState from, AppState to) {
    std::lock_guard lock(mu);
    std::erase_if(watchers, [&](auto& w) { return w.first(from, to) && w.second(from, to); });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return watchers.size();
  }
  std::mutex mu;
  std::vector<std::pair<AppStateFilter, AppStateCallback>> watchers;
};

// The disk as the service sees it, with the free space a test sets.
class SpaceEnv final : public fsenv::WrapEnv {
 public:
  using WrapEnv::WrapEnv;
  Result<fsenv::SpaceInfo> StatFs(const LPath& path) override {
    auto info = base().StatFs(path);
    if (!info) return info;
    info->free = info->available = available.load();
    return info;
  }
  // A move's target on another file system that cannot be written: the rename and the copy
  // into it both fail.
  Error Rename(const LPath& from, const LPath& to) override {
    if (Refused(to)) return errors::New("invalid cross-device link");
    return base().Rename(from, to);
  }
  Result<std::unique_ptr<fsenv::WritableFile>> Create(const LPath& path, const fsenv::CreateOptions& options) override {
    if (Refused(path)) return errors::Fail(errors::New("no space left on device"));
    return base().Create(path, options);
  }
  std::atomic<int64_t> available{int64_t(1) << 40};
  std::string refusedUnder;

 private:
  bool Refused(const LPath& p) const { return !refusedUnder.empty() && p.String().starts_with(refusedUnder); }
};

// Status records sent by a stream, in order.
class Sent {
 public:
  Error Send(const api::StreamSyncStateResponse& m) {
    std::lock_guard lock(mu_);
    got_.push_back(m.state());
    return fail_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  void FailWith(Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::vector<status::Sync> got_;
  Error fail_;
};

class CachedRecord final : public cache::Cacheable {
 public:
  sync::Status status;
  std::string Save() const override { return status.Save(); }
  Error Load(std::string_view bytes) override { return status.Load(bytes); }
};

// One state stream on a task of its own; ended and waited for at the latest on destruction.
class StreamRun {
 public:
  StreamRun(Service& s, int64_t id, Sent& sent) {
    auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
    cancel_ = cancel;
    task_ = std::thread([this, &s, id, &sent, ctx = ctx] {
      Error e = s.StreamSyncState(ctx, id, [&sent](const api::StreamSyncStateResponse& m) { return sent.Send(m); });
      std::lock_guard lock(mu_);
      end_ = e;
      done_ = true;
    });
  }
  ~StreamRun() {
    cancel_();
    if (task_.joinable()) task_.join();
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  void Cancel() { cancel_(); }
  Error End() {
    if (task_.joinable()) task_.join();
    return end_;
  }

 private:
  std::mutex mu_;
  concurrent::CancelFunc cancel_;
  std::thread task_;
  Error end_;
  bool done_ = false;
};

// The service's log, which runs a hook on the first line that holds a part.
class HookedLog final : public trace::Tracer {
 public:
  HookedLog(std::shared_ptr<trace::Tracer> log, std::string part, std::function<void()> hook,
            std::function<void()> gone = nullptr)
      : log_(std::move(log)), part_(std::move(part)), hook_(std::move(hook)), gone_(std::move(gone)) {}
  ~HookedLog() override {
    if (gone_) gone_();
  }
  void ErrorLine(std::string line) override { Line(std::move(line)); }
  void Line(std::string line) override {
    std::function<void()> hook;
    if (line.find(part_) != std::string::npos) {
      std::lock_guard lock(mu_);
      hook = std::exchange(hook_, nullptr);
    }
    log_->Line(std::move(line));
    if (hook) hook();
  }

 private:
  std::shared_ptr<trace::Tracer> log_;
  const std::string part_;
  std::mutex mu_;
  std::function<void()> hook_;
  std::function<void()> gone_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The observer's ticker.
    ASSERT_TRUE(h_.clock.BlockUntil(1, std::chrono::seconds(30)));
    ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root));
    ww_ = std::make_shared<workingtree::WorkWatcherImpl>(trace::NewDiscardTracer(), h_.env, h_.clock, 2);
    // The status cache is a store on the real disk, in a folder of this test's own.
    std::string tmpl = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/syncservice-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
    const LPath cacheDir = localpath::NewFromAbsolute(scratch_).Join("cache");
    ASSERT_FALSE(fsenv::MakeDirAll(fsenv::Default(), cacheDir));
    auto c = cache::Cache::New(fsenv::Default(), cacheDir);
    ASSERT_TRUE(c) << c.error().Message();
    cache_ = std::move(*c);
    settings_.Change([](config::UserConfig* c) {
      c->mutable_sync()->set_enabled(true);
      c->mutable_sync()->set_triggered(false);
    });
  }
  void TearDown() override {
    // A root check in flight holds the service, which holds the registry: end the checks first.
    if (ww_) ww_->Stop();
    // A task of the service's own (a root poke) may still hold it and end it. The executor stops
    // only after that: the application's loop serves there, and an application ended on a stopped
    // executor waits for ever for the run its loop can no longer finish.
    svc_.reset();
    EXPECT_TRUE(Eventually([&] { return logs_->load() == 0; })) << "a sync service has not ended";
    ww_.reset();
    cache_.reset();
    if (!scratch_.empty()) (void)fsenv::RemoveAll(fsenv::Default(), localpath::NewFromAbsolute(scratch_));
  }

  Config MakeConfig() {
    Config cfg;
    cfg.Appdata = h_.data;
    cfg.Obs = h_.observer.get();
    cfg.WorkWatcher = ww_;
    cfg.Settings = settings_.Feed();
    cfg.Auth = auth_;
    cfg.Account = syncapptest::AccountNamed("Alice A");
    cfg.Events = std::make_shared<syncapptest::QuietEvents>();
    cfg.Cache = cache_.get();
    cfg.External = external_;
    cfg.rt = runtime::Runtime{.env = &space_, .clock = &h_.clock, .executor = &h_.executor};
    // Gone with the last of the service.
    logs_->fetch_add(1);
    cfg.Log = std::make_shared<HookedLog>(h_.log, "", nullptr, [logs = logs_] { logs->fetch_sub(1); });
    cfg.NewApp = syncapptest::HarnessApps(
        h_,
        [this](const sync::app::Config& c) {
          ++builds_;
          std::lock_guard lock(mu_);
          lastConfig_ = c;
        },
        &space_);
    return cfg;
  }

  Service& Make() {
    auto made = Service::New(MakeConfig());
    EXPECT_TRUE(made) << made.error().Message();
    svc_ = *made;
    return *svc_;
  }

  void SetTriggered(bool on) {
    settings_.Change([on](config::UserConfig* c) { c->mutable_sync()->set_triggered(on); });
  }
  void SetEnabled(bool on) {
    settings_.Change([on](config::UserConfig* c) { c->mutable_sync()->set_enabled(on); });
  }
  void SetPaused(bool on) {
    settings_.Change([on](config::UserConfig* c) { c->mutable_user()->set_paused(on); });
  }
  // /a.txt was synced and is still remote; the local side has nothing. The root file is set.
  void SyncedFileGoneHere() {
    const std::vector<std::string> synced = {"/a.txt:4"};
    h_.Edit([&](model::Tree& local, model::Tree& remote) {
      local = modeltest::MakeTree({});
      remote = modeltest::MakeTree(synced);
    });
    ASSERT_FALSE(h_.database->ImportTree(Key(), modeltest::MakeTree(synced)));
    WriteRootFile(h_.root);
  }
  // A triggered service whose first round synced the files ("/a.txt:4": path and size) on both sides.
  Service& SyncedWhenTriggered(const std::vector<std::string>& synced) {
    WriteRootFile(h_.root);
    SetTriggered(true);
    Service& s = Make();
    h_.Edit([&](model::Tree& local, model::Tree& remote) {
      local = modeltest::MakeTree(synced);
      remote = modeltest::MakeTree(synced);
    });
    EXPECT_FALSE(s.Trigger(concurrent::Background(), {}));
    return s;
  }
  // As SyncedWhenTriggered for /a.txt; then /b.txt is new here, and the next round lists the
  // remote side (listing set) until its context ends, for 20 s at most.
  Service& SyncedWithALongRoundAhead(std::atomic<bool>& listing) {
    Service& s = SyncedWhenTriggered({"/a.txt:4"});
    h_.Edit([](model::Tree& local, model::Tree&) { local = modeltest::MakeTree({"/a.txt:4", "/b.txt:2"}); });
    h_.sources->RemoteSide().before = [&listing](const concurrent::Context& ctx) -> Error {
      listing = true;
      (void)testsupport::Eventually([&ctx] { return bool(ctx.Err()); }, std::chrono::seconds(20));
      return ctx.Err() ? ctx.Err() : errors::New("the round was never cancelled");
    };
    return s;
  }
  // The service's root file as set-up leaves it.
  void WriteRootFile(const LPath& root) {
    ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.data));
    ASSERT_FALSE(fsenv::WriteFile(h_.env, h_.data.Join("root"), root.String()));
  }
  bool RemoteHas(const std::string& path) {
    std::lock_guard lock(h_.world.mu);
    return h_.world.w.remote.ContainsFile(P(path));
  }
  bool LocalHas(const std::string& path) {
    std::lock_guard lock(h_.world.mu);
    return h_.world.w.local.ContainsFile(P(path));
  }
  int FullChecks() {
    int n = 0;
    for (const auto& l : h_.log->Lines()) n += l.find("sync full-check completed") != std::string::npos;
    return n;
  }
  bool FullCheckDone() { return FullChecks() > 0; }
  db::Root Key() { return db::Root(h_.root.ToBytes()); }

  synctest::Harness h_;
  SpaceEnv space_{h_.env};
  std::shared_ptr<workingtree::WorkWatcherImpl> ww_;
  std::string scratch_;
  std::unique_ptr<cache::Cache> cache_;
  std::shared_ptr<FakeExternal> external_ = std::make_shared<FakeExternal>();
  std::mutex mu_;
  syncapptest::SettingsFeed settings_;
  sync::app::Config lastConfig_;
  std::shared_ptr<syncapptest::FakeAuth> auth_ = std::make_shared<syncapptest::FakeAuth>();
  std::atomic<int> builds_{0};
  std::shared_ptr<Service> svc_;
  // The services' logs made and not yet gone.
  std::shared_ptr<std::atomic<int>> logs_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ServiceTest, NewRefusesAnIncompleteConfiguration) {
  struct Case {
    std::string name;
    std::function<void(Config&)> spoil;
    std::string named;  // in the refusal
  };
  std::vector<Case> cases = {
      {"no clock", [](Config& c) { c.rt.clock = nullptr; }, "runtime"},
      {"no data folder", [](Config& c) { c.Appdata = LPath(); }, "data folder"},
      {"no registry", [](Config& c) { c.WorkWatcher = nullptr; }, "busy-path registry"},
      {"no factory", [](Config& c) { c.NewApp = nullptr; }, "application factory"},
      {"no settings", [](Config& c) { c.Settings = nullptr; }, "settings feed"},
      {"no session", [](Config& c) { c.Auth = nullptr; }, "authentication"},
      {"no account", [](Config& c) { c.Account = nullptr; }, "account feed"},
      {"no event sources", [](Config& c) { c.Events = nullptr; }, "event sources"},
      {"no log", [](Config& c) { c.Log = nullptr; }, "log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = MakeConfig();
    c.spoil(cfg);
    auto made = Service::New(std::move(cfg));
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().Message().find(c.named), std::string::npos) << made.error().Message();
  }
}

TEST_F(ServiceTest, LifeCycleFromNotSetUpToReset) {
  Service& s = Make();
  // Not set up: no root file.
  Error e = s.Start();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("could not load sync root: ")) << e.Message();
  EXPECT_FALSE(s.SyncRoot());

  // Set up: the daemon then marks sync triggered; the application is built, not started.
  SetTriggered(true);
  ASSERT_FALSE(s.Setup(h_.root, {}));
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_EQ(fsenv::ReadFile(h_.env, h_.data.Join("root")).value_or(""), h_.root.String());
  auto why = s.SyncRoot();
  ASSERT_FALSE(why);
  EXPECT_EQ(why.error().Message(), "Sync not started");
  ASSERT_FALSE(s.Start());
  EXPECT_TRUE(h_.log->Has("sync: triggered. not starting"));
  EXPECT_FALSE(FullCheckDone());

  // Triggered: one round, and the application is stopped again.
  h_.Edit([](model::Tree&, model::Tree& remote) { remote = modeltest::MakeTree({"/a.txt:4"}); });
  std::vector<std::string> lines;
  ASSERT_FALSE(s.Trigger(concurrent::Background(), [&](const std::string& l) {
    lines.push_back(l);
    return Error();
  }));
  EXPECT_TRUE(LocalHas("/a.txt"));

  // Started: continuous.
  SetTriggered(false);
  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(Eventually([&] { return s.SyncRoot().has_value(); }));
  EXPECT_EQ(*s.SyncRoot(), h_.root);
  ASSERT_TRUE(s.WorkingTree());
  // A second start finds it running.
  ASSERT_FALSE(s.Start());
  EXPECT_EQ(builds_.load(), 1);

  // Stopped: the application is gone, the root file stays.
  ASSERT_FALSE(s.Stop());
  EXPECT_FALSE(s.WorkingTree());
  EXPECT_EQ(s.GetLog(1).error().Message(), ErrNotSetup().Message());
  EXPECT_EQ(*s.SyncRoot(), h_.root);

  // Reset: the data folder goes, and with it the set-up.
  ASSERT_FALSE(s.Deactivate());
  EXPECT_FALSE(fsenv::Exists(h_.env, h_.data).value_or(true));
  EXPECT_TRUE(h_.log->Has("sync reset successfully"));
  EXPECT_TRUE(s.Start());
  // Nothing to reset any more is still no error.
  ASSERT_FALSE(s.Deactivate());
}

// The end of a session keeps what the user set up, and only that: the next session takes the
// root and the selective-sync choice up again, with a last-synced state of its own.
TEST_F(ServiceTest, SuspendKeepsTheSetupAndDropsTheRest) {
  Service& s = Make();
  SetTriggered(true);
  ASSERT_FALSE(s.Setup(h_.root, {}));
  ASSERT_FALSE(pathfilter::SaveSelectiveData(h_.env, h_.data.Join("selective.dat"), {{.PathValue = P("/Music")}}));
  ASSERT_FALSE(fsenv::WriteFile(h_.env, h_.data.Join("cursor"), "c1"));
  ASSERT_FALSE(s.Suspend());
  EXPECT_EQ(fsenv::ReadFile(h_.env, h_.data.Join("root")).value_or(""), h_.root.String());
  EXPECT_EQ(s.GetSyncSelective().value_or(std::vector<std::string>{}), (std::vector<std::string>{"/Music"}));
  EXPECT_FALSE(fsenv::Exists(h_.env, h_.data.Join("cursor")).value_or(true));
  EXPECT_FALSE(fsenv::Exists(h_.env, h_.data.Join("database")).value_or(true));
  EXPECT_EQ(*s.SyncRoot(), h_.root);
  // A reset after it takes the set-up too.
  ASSERT_FALSE(s.Deactivate());
  EXPECT_FALSE(fsenv::Exists(h_.env, h_.data).value_or(true));
}

TEST_F(ServiceTest, StartStartsNothingWhenSyncMayNotRun) {
  struct Case {
    std::string name;
    bool enabled, paused, triggered;
    bool logsTriggered;
  };
  std::vector<Case> cases = {
      {"disabled", false, false, false, false},
      {"paused", true, true, false, false},
      {"triggered", true, false, true, true},
  };
  WriteRootFile(h_.root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnabled(c.enabled);
    SetTriggered(c.triggered);
    SetPaused(c.paused);
    Service& s = Make();
    EXPECT_FALSE(s.Start());
    EXPECT_EQ(builds_.load(), 0);
    EXPECT_FALSE(s.WorkingTree());
    EXPECT_EQ(h_.log->Has("sync: triggered. not starting"), c.logsTriggered);
  }
}

TEST_F(ServiceTest, StartIfNotDisabledDoesNothingAfterLogout) {
  WriteRootFile(h_.root);
  auth_->loggedOut = true;
  Service& s = Make();
  ASSERT_FALSE(s.StartIfNotDisabled());
  EXPECT_EQ(builds_.load(), 0);
  auth_->loggedOut = false;
  ASSERT_FALSE(s.StartIfNotDisabled());
  EXPECT_EQ(builds_.load(), 1);
  ASSERT_TRUE(Eventually([&] { return FullCheckDone(); }));
}

TEST_F(ServiceTest, TriggerOutsideTriggeredModeIsRefusedAndInsideItKeepsNoApplication) {
  WriteRootFile(h_.root);
  Service& s = Make();
  Error e = s.Trigger(concurrent::Background(), nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "sync is not setup as triggered. run 'qorsa-cli sync stop' and then retry");

  SetTriggered(true);
  h_.Edit([](model::Tree& local, model::Tree&) { local = modeltest::MakeTree({"/up.txt:3"}); });
  ASSERT_FALSE(s.Trigger(concurrent::Background(), {}));
  EXPECT_TRUE(RemoteHas("/up.txt"));
  EXPECT_EQ(builds_.load(), 1);
  // Used for the call only.
  EXPECT_EQ(s.GetSyncSelective().value_or(std::vector<std::string>{"kept"}), std::vector<std::string>{});
  EXPECT_FALSE(s.HasErrors());
  EXPECT_EQ(s.SetSyncDebugUploadFlags(settings::DebugUploadFlags::Full).Message(), ErrNotSetup().Message());
}

// The request's cancel ends its triggered round within a second. The round holds no lock the
// readers need; a selective change waits for it; the next round runs in full.
TEST_F(ServiceTest, ACancelledTriggerEndsItsRoundWithinASecond) {
  std::atomic<bool> listing{false};
  Service& s = SyncedWithALongRoundAhead(listing);
  ASSERT_FALSE(HasFailure());
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  auto round = std::async(std::launch::async, [&s, ctx = ctx] { return s.Trigger(ctx, {}); });
  ASSERT_TRUE(Eventually([&] { return listing.load(); }));

  auto readers = std::async(std::launch::async, [&s] { return s.HasErrors() || s.IsRestarting(); });
  ASSERT_EQ(readers.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "a reader waited for the round";
  EXPECT_FALSE(readers.get());
  auto change = std::async(std::launch::async, [&s] { return s.SetSyncSelective({"/x"}); });
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "a selective change went ahead under a round that holds the application";

  cancel();
  ASSERT_EQ(round.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "the round outlived its request";
  Error ended = round.get();
  EXPECT_NE(ended.Message().find("cancel"), std::string::npos) << ended.Message();
  ASSERT_EQ(change.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(change.get().Message(), ErrNotSetup().Message());
  EXPECT_FALSE(RemoteHas("/b.txt"));

  h_.sources->RemoteSide().before = nullptr;
  ASSERT_FALSE(s.Trigger(concurrent::Background(), {}));
  EXPECT_TRUE(RemoteHas("/b.txt"));
}

// A stop and a change of the diagnostic level answer while a triggered round runs; the stop
// ends the round within a second, and the next round builds its application afresh.
TEST_F(ServiceTest, AStopDuringALongTriggeredRoundAnswersAtOnceAndEndsTheRound) {
  std::atomic<bool> listing{false};
  Service& s = SyncedWithALongRoundAhead(listing);
  ASSERT_FALSE(HasFailure());
  auto round = std::async(std::launch::async, [&s] { return s.Trigger(concurrent::Background(), {}); });
  ASSERT_TRUE(Eventually([&] { return listing.load(); }));

  auto level = std::async(std::launch::async, [&s] { return s.SetSyncDebugUploadFlags(settings::DebugUploadFlags::Full); });
  ASSERT_EQ(level.wait_for(std::chrono::milliseconds(500)), std::future_status::ready) << "the level waited for the round";
  EXPECT_EQ(level.get().Message(), ErrNotSetup().Message());
  auto stop = std::async(std::launch::async, [&s] { return s.Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::milliseconds(500)), std::future_status::ready) << "the stop waited for the round";
  EXPECT_FALSE(stop.get());
  ASSERT_EQ(round.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "the round outlived the stop";
  Error ended = round.get();
  EXPECT_NE(ended.Message().find("cancel"), std::string::npos) << ended.Message();
  EXPECT_FALSE(RemoteHas("/b.txt"));
  EXPECT_FALSE(s.Running());

  h_.sources->RemoteSide().before = nullptr;
  const int built = builds_.load();
  ASSERT_FALSE(s.Trigger(concurrent::Background(), {}));
  EXPECT_TRUE(RemoteHas("/b.txt"));
  EXPECT_EQ(builds_.load(), built + 1);
}

// The mass-deletion stop holds until the user confirms, once: the next round carries the
// deletions out, whichever mode runs it, and a confirmation with nothing held back lets nothing
// through later.
TEST_F(ServiceTest, AConfirmationLetsTheNextRoundCarryOutHeldBackDeletions) {
  const std::vector<std::string> synced = {"/a.txt:4", "/b.txt:5"};
  Service& s = SyncedWhenTriggered(synced);
  ASSERT_FALSE(HasFailure());
  s.ConfirmMassDeletion();  // nothing is held back: this confirms nothing

  h_.Edit([](model::Tree& local, model::Tree&) { local = modeltest::MakeTree({}); });
  for (int round = 0; round < 2; ++round) {
    Error e = s.Trigger(concurrent::Background(), {});
    const auto* b = syncerrors::IsBlockingError(e);
    ASSERT_NE(b, nullptr) << e.Message();
    EXPECT_EQ(b->Code(), syncerrors::kMassDeletionNeedsConfirmation);
    EXPECT_NE(e.Message().find("qorsa-cli sync start --force"), std::string::npos) << e.Message();
    EXPECT_TRUE(RemoteHas("/a.txt")) << "round " << round;
  }
  // The files came back before the user confirmed: the stop no longer waits, and a
  // confirmation now lets nothing through later.
  h_.Edit([&](model::Tree& local, model::Tree&) { local = modeltest::MakeTree(synced); });
  ASSERT_FALSE(s.Trigger(concurrent::Background(), {}));
  s.ConfirmMassDeletion();
  h_.Edit([](model::Tree& local, model::Tree&) { local = modeltest::MakeTree({}); });
  ASSERT_NE(syncerrors::IsBlockingError(s.Trigger(concurrent::Background(), {})), nullptr);
  EXPECT_TRUE(RemoteHas("/a.txt"));

  s.ConfirmMassDeletion();
  ASSERT_FALSE(s.Trigger(concurrent::Background(), {}));
  EXPECT_FALSE(RemoteHas("/a.txt"));
  EXPECT_FALSE(RemoteHas("/b.txt"));

  // Automatic mode: the stop ends the loop, and a start with the confirmation goes ahead.
  h_.Edit([](model::Tree& local, model::Tree& remote) {
    local = modeltest::MakeTree({"/c.txt:1", "/d.txt:2"});
    remote = modeltest::MakeTree({"/c.txt:1", "/d.txt:2"});
  });
  ASSERT_FALSE(s.Trigger(concurrent::Background(), {}));
  h_.Edit([](model::Tree&, model::Tree& remote) { remote = modeltest::MakeTree({}); });
  SetTriggered(false);
  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(Eventually([&] { return syncerrors::IsBlockingError(s.CriticalError()) != nullptr; }));
  EXPECT_TRUE(LocalHas("/c.txt"));
  s.ConfirmMassDeletion();
  ASSERT_FALSE(s.Start());
  EXPECT_TRUE(Eventually([&] { return !LocalHas("/c.txt") && !LocalHas("/d.txt"); }));
  ASSERT_FALSE(s.Stop());
}

// A confirmed round that ends before it saw what it would delete (its listing failed, or `sync
// stop` came while it listed) leaves the confirmation for the next round, in a new application.
TEST_F(ServiceTest, AConfirmationOutlivesARoundStoppedBeforeItsDeletions) {
  const std::vector<std::string> synced = {"/a.txt:4", "/b.txt:5"};
  Service& s = SyncedWhenTriggered(synced);
  ASSERT_FALSE(HasFailure());
  h_.Edit([](model::Tree& local, model::Tree&) { local = modeltest::MakeTree({}); });
  ASSERT_NE(syncerrors::IsBlockingError(s.Trigger(concurrent::Background(), {})), nullptr);
  s.ConfirmMassDeletion();

  h_.sources->RemoteSide().before = [](const concurrent::Context&) { return errors::New("listing broke"); };
  EXPECT_EQ(s.Trigger(concurrent::Background(), {}).Message(), "Could not perform triggered sync: listing broke");
  EXPECT_TRUE(RemoteHas("/a.txt"));

  // `sync start --force`, then `sync stop` while the round lists.
  std::atomic<bool> listing{false}, cancelled{false};
  h_.sources->RemoteSide().before = [&](const concurrent::Context& ctx) -> Error {
    listing = true;
    (void)testsupport::Eventually([&ctx] { return bool(ctx.Err()); }, std::chrono::seconds(20));
    cancelled = bool(ctx.Err());
    return ctx.Err() ? ctx.Err() : errors::New("the stop never came");
  };
  SetTriggered(false);
  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(Eventually([&] { return listing.load(); }));
  ASSERT_FALSE(s.Stop());
  EXPECT_TRUE(cancelled);
  h_.sources->RemoteSide().before = nullptr;
  EXPECT_TRUE(RemoteHas("/a.txt"));

  SetTriggered(true);
  ASSERT_FALSE(s.Trigger(concurrent::Background(), {}));
  EXPECT_FALSE(RemoteHas("/a.txt"));
  EXPECT_FALSE(RemoteHas("/b.txt"));
}

TEST_F(ServiceTest, SetupChecksItsTarget) {
  Service& s = Make();
  // A file where the root should be.
  const LPath file = h_.root.Join("file");
  ASSERT_FALSE(fsenv::WriteFile(h_.env, file, "x"));
  Error e = s.Setup(file, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "sync-root is not a folder: " + file.String());
  EXPECT_EQ(builds_.load(), 0);

  // A missing root is made; the probe folder does not stay.
  const LPath fresh = h_.root.Join("new", "Sync");
  ASSERT_FALSE(s.Setup(fresh, {"/skip"}));
  EXPECT_TRUE(fsenv::Exists(h_.env, fresh).value_or(false));
  EXPECT_FALSE(fsenv::Exists(h_.env, fresh.Join(".qorsadpermissiontest")).value_or(true));
  EXPECT_EQ(lastConfig_.SelectivelyIgnoredPaths, std::vector<std::string>{"/skip"});
  EXPECT_EQ(s.GetSyncSelective().value_or(std::vector<std::string>{}), std::vector<std::string>{"/skip"});

  // Again at the same root, also with a trailing "/": nothing is rebuilt.
  ASSERT_FALSE(s.Setup(fresh, {}));
  ASSERT_FALSE(s.Setup(localpath::FromBytes(fresh.String() + "/"), {}));
  EXPECT_TRUE(h_.log->Has("warning: sync root already set to " + fresh.String()));
  EXPECT_EQ(builds_.load(), 1);
  // Elsewhere: refused.
  EXPECT_TRUE(errors::Is(s.Setup(h_.root, {}), ErrAlreadySetup()));
}

// The daemon's data folder holds the sync database: a root there, inside it or around it would
// have sync scan and upload it while writing it.
TEST_F(ServiceTest, SetupRefusesTheDataFolderWhatIsInItAndWhatHoldsIt) {
  Service& s = Make();
  const LPath data = h_.data.Dir().value();
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.data));
  struct Case {
    LPath root;
    std::string why;
  };
  const Case cases[] = {
      {data, "it is the data folder of qorsad; choose another folder"},
      {localpath::FromBytes(data.String() + "/"), "it is the data folder of qorsad; choose another folder"},
      {h_.data.Join("new", "Sync"), "it is inside the data folder of qorsad (" + data.String() + "); choose another folder"},
      {data.Dir().value(), "it holds the data folder of qorsad (" + data.String() + "); choose a folder that does not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.String());
    for (bool nonExisting : {false, true}) {
      Error e = nonExisting ? s.SetupWithNonExistingRoot(c.root) : s.Setup(c.root, {});
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), "cannot sync " + c.root.String() + ": " + c.why);
    }
  }
  EXPECT_FALSE(fsenv::Exists(h_.env, h_.data.Join("new")).value_or(true)) << "a refused root was made";
  EXPECT_EQ(builds_.load(), 0);
  EXPECT_FALSE(fsenv::Exists(h_.env, h_.data.Join("root")).value_or(true));
  // A root beside the data folder is taken.
  EXPECT_FALSE(s.Setup(data.Dir().value().Join("Qorsa2"), {}));
}

// A triggered round that failed is the status until a round completes, also when the round had
// an application of its own that went with it; a stop forgets it. Downloads refused for lack of
// disk space fail the round, each refused file an error of its path.
TEST_F(ServiceTest, TheStatusShowsTheLastRoundsFailureUntilARoundCompletes) {
  WriteRootFile(h_.root);
  SetTriggered(true);
  Service& s = Make();
  h_.Edit([](model::Tree& local, model::Tree& remote) {
    local = modeltest::MakeTree({"/up.txt:3"});
    remote = modeltest::MakeTree({"/down.txt:5", "/d/two.txt:7"});
  });
  h_.performer->SetFreeSpace(100 << 20);
  Error failed = s.Trigger(concurrent::Background(), {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(builds_.load(), 1);
  status::Sync st = s.Status();
  ASSERT_TRUE(st.has_unhandlederror());
  EXPECT_EQ(st.unhandlederror().message(),
            "2 downloads need more room on the local disk: Cannot download 1 files. Required space 209715205 < free "
            "space 104857600");
  ASSERT_EQ(st.nonblockingerrors_size(), 2);
  for (const auto& e : st.nonblockingerrors()) EXPECT_EQ(e.code(), ::qerror::NotEnoughDiskSpace) << e.path();
  EXPECT_TRUE(RemoteHas("/up.txt")) << "the rest of the plan was not performed";
  // Still not kept: the commands of a stopped sync answer as before.
  EXPECT_EQ(s.SetSyncDebugUploadFlags(settings::DebugUploadFlags::Full).Message(), ErrNotSetup().Message());
  // The next round meets the refusal again.
  ASSERT_TRUE(s.Trigger(concurrent::Background(), {}));
  EXPECT_TRUE(s.Status().has_unhandlederror());

  h_.performer->SetFreeSpace(int64_t(1) << 40);
  ASSERT_FALSE(s.Trigger(concurrent::Background(), {}));
  st = s.Status();
  EXPECT_FALSE(st.has_unhandlederror()) << st.unhandlederror().message();
  EXPECT_EQ(st.nonblockingerrors_size(), 0);
  EXPECT_EQ(st.count().files(), 3);
  EXPECT_GT(st.lastupdatems(), 0);
  EXPECT_TRUE(LocalHas("/d/two.txt"));

  h_.performer->SetFreeSpace(100 << 20);
  h_.Edit([](model::Tree&, model::Tree& remote) { remote = modeltest::MakeTree({"/up.txt:3", "/down.txt:5", "/d/two.txt:7", "/new.txt:1"}); });
  ASSERT_TRUE(s.Trigger(concurrent::Background(), {}));
  ASSERT_TRUE(s.Status().has_unhandlederror());
  ASSERT_FALSE(s.Stop());
  EXPECT_FALSE(s.Status().has_unhandlederror());
  EXPECT_EQ(s.Status().nonblockingerrors_size(), 0);
}

// A blocking error met by a triggered round whose application went with it is the status's
// blocking error, until a round no longer meets it.
TEST_F(ServiceTest, TheBlockingErrorOfATriggeredRoundStaysInTheStatus) {
  ASSERT_NO_FATAL_FAILURE(SyncedFileGoneHere());  // an emptied side: the mass-deletion stop
  SetTriggered(true);
  Service& s = Make();
  Error stopped = s.Trigger(concurrent::Background(), {});
  ASSERT_TRUE(syncerrors::IsBlockingError(stopped)) << stopped.Message();
  status::Sync st = s.Status();
  ASSERT_TRUE(st.has_blockingerror());
  EXPECT_EQ(st.blockingerror().code(), syncerrors::kMassDeletionNeedsConfirmation);
  EXPECT_EQ(st.blockingerror().message(), syncerrors::IsBlockingError(stopped)->Error());
  EXPECT_EQ(st.rootpath(), h_.root.String());

  h_.Edit([](model::Tree& local, model::Tree&) { local = modeltest::MakeTree({"/a.txt:4"}); });
  ASSERT_FALSE(s.Trigger(concurrent::Background(), {}));
  EXPECT_FALSE(s.Status().has_blockingerror());
}

TEST_F(ServiceTest, SetupElsewhereLeavesTheStoredRootAlone) {
  // The stored root's case differs from a folder on disk only in the requested spelling.
  const LPath stored = h_.root.Join("Stored");
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, stored));
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root.Join("Other")));
  WriteRootFile(stored);
  Service& s = Make();
  EXPECT_TRUE(errors::Is(s.Setup(h_.root.Join("other"), {}), ErrAlreadySetup()));
  EXPECT_EQ(fsenv::ReadFile(h_.env, h_.data.Join("root")).value_or(""), stored.String());
}

TEST_F(ServiceTest, SetupTakesTheSpellingOnDiskOnceItSucceeded) {
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root.Join("Photos")));
  Service& s = Make();
  ASSERT_FALSE(s.Setup(h_.root.Join("photos"), {}));
  EXPECT_EQ(fsenv::ReadFile(h_.env, h_.data.Join("root")).value_or(""), h_.root.Join("Photos").String());
  EXPECT_EQ(lastConfig_.LocalRoot, h_.root.Join("Photos"));
}

// After the root went away, the old records would plan the deletion of everything it held.
TEST_F(ServiceTest, SetupAfterTheRootWentAwayMergesAndDeletesNothing) {
  struct Case {
    std::string name;
    bool recreate;        // the user made the folder again, empty
    bool recordedFirst;   // a start saw the root missing before the set-up
  };
  std::vector<Case> cases = {
      {"root missing, seen by a start", false, true},
      {"root re-created empty", true, true},
      {"root missing, daemon restarted", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> synced = {"/a.txt:4", "/docs/", "/docs/b.txt:5"};
    h_.Edit([&](model::Tree& local, model::Tree& remote) {
      local = modeltest::MakeTree({});
      remote = modeltest::MakeTree(synced);
    });
    if (!h_.database->IsOpen()) {
      ASSERT_FALSE(h_.database->Open());
    }
    ASSERT_FALSE(h_.database->ImportTree(Key(), modeltest::MakeTree(synced)));
    WriteRootFile(h_.root);
    ASSERT_FALSE(fsenv::RemoveAll(h_.env, h_.root));
    const int rounds = FullChecks();
    Service& s = Make();
    if (c.recordedFirst) {
      ASSERT_TRUE(s.Start());
      ASSERT_TRUE(IsBlockingCode(s.CriticalError(), ::qerror::RootDeleted));
    }
    if (c.recreate) {
      ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root));
    }

    ASSERT_FALSE(s.Setup(h_.root, {}));
    EXPECT_FALSE(s.CriticalError());
    ASSERT_FALSE(s.Start());
    ASSERT_TRUE(Eventually([&] { return FullChecks() > rounds; }));
    EXPECT_TRUE(RemoteHas("/a.txt"));
    EXPECT_TRUE(RemoteHas("/docs/b.txt"));
    // Merged: what only the remote side holds came down.
    EXPECT_TRUE(LocalHas("/a.txt"));
    EXPECT_TRUE(LocalHas("/docs/b.txt"));
    EXPECT_FALSE(s.CriticalError());
    ASSERT_FALSE(s.Deactivate());
    svc_.reset();
  }
}

// The registry saw the root gone; before its report is through, the user makes the folder again
// and sets sync up there. The report must not put back the error the set-up cleared.
TEST_F(ServiceTest, ASetUpMadeWhileTheReportOfTheGoneRootIsOnItsWayStands) {
  ASSERT_NO_FATAL_FAILURE(SyncedFileGoneHere());
  ASSERT_FALSE(fsenv::RemoveAll(h_.env, h_.root));
  std::promise<void> reached, setUp;
  std::shared_future<void> setUpDone = setUp.get_future().share();
  Config cfg = MakeConfig();
  cfg.Log = std::make_shared<HookedLog>(cfg.Log, "warning: sync root disappeared", [&reached, setUpDone] {
    reached.set_value();
    (void)setUpDone.wait_for(std::chrono::seconds(30));
  });
  auto made = Service::New(std::move(cfg));
  ASSERT_TRUE(made) << made.error().Message();
  svc_ = *made;
  Service& s = *svc_;
  ASSERT_TRUE(IsBlockingCode(s.Start(), ::qerror::RootDeleted));
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root));
  Error err = s.Setup(h_.root, {});
  setUp.set_value();
  ASSERT_FALSE(err) << err.Message();
  // The registry's checks end, the report among them.
  ww_->Stop();
  EXPECT_FALSE(s.CriticalError()) << s.CriticalError().Message();
  EXPECT_FALSE(s.Status().has_blockingerror());
}

// The application tells of its critical error while the service's last other holder lets go: the
// service must still end, not wait on the application's loop for the run that is telling it.
TEST_F(ServiceTest, AServiceLetGoWhileItsApplicationTellsOfACriticalErrorEnds) {
  // The first round would delete the synced file on the remote side: a critical error.
  ASSERT_NO_FATAL_FAILURE(SyncedFileGoneHere());
  struct Moments {
    std::promise<void> told, released, ended;
  };
  auto m = std::make_shared<Moments>();
  std::shared_future<void> released = m->released.get_future().share();
  Config cfg = MakeConfig();
  cfg.Log = std::make_shared<HookedLog>(
      cfg.Log, "warning: sync critical error",
      [m, released] {
        m->told.set_value();
        (void)released.wait_for(std::chrono::seconds(30));
      },
      [m] { m->ended.set_value(); });
  auto made = Service::New(std::move(cfg));
  ASSERT_TRUE(made) << made.error().Message();
  svc_ = *made;
  made = Result<std::shared_ptr<Service>>(nullptr);
  ASSERT_FALSE(svc_->Start());
  const bool told = m->told.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  svc_.reset();
  m->released.set_value();
  ASSERT_TRUE(told) << testing::PrintToString(h_.log->Lines());
  EXPECT_EQ(m->ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(ServiceTest, ADeletedRootThatComesBackRestartsSyncAsAMerge) {
  ASSERT_NO_FATAL_FAILURE(SyncedFileGoneHere());
  ASSERT_FALSE(fsenv::RemoveAll(h_.env, h_.root));
  Service& s = Make();
  Sent sent;
  StreamRun stream(s, 1, sent);
  ASSERT_TRUE(Eventually([&] { return sent.Count() >= 1 && external_->Count() == 1; }));
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(IsBlockingCode(s.CriticalError(), ::qerror::RootDeleted));
  status::Sync st = s.Status();
  EXPECT_EQ(st.rootpath(), h_.root.String());
  EXPECT_EQ(st.blockingerror().code(), ::qerror::RootDeleted);
  EXPECT_EQ(st.blockingerror().message(), "the sync root has been deleted");

  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root));
  // The registry's check of the root finds it again.
  auto tree = s.WorkingTree();
  ASSERT_TRUE(tree);
  (*tree)->Poke();
  ASSERT_TRUE(Eventually([&] { return FullCheckDone(); }));
  ASSERT_TRUE(Eventually([&] { return !s.CriticalError(); }));
  EXPECT_TRUE(RemoteHas("/a.txt"));
  EXPECT_TRUE(LocalHas("/a.txt"));

  // Gone again: the watch records it itself, whether or not the loop found it gone first.
  ASSERT_FALSE(fsenv::RemoveAll(h_.env, h_.root));
  (*s.WorkingTree())->Poke();
  ASSERT_TRUE(Eventually([&] {
    return IsBlockingCode(s.CriticalError(), ::qerror::RootDeleted) && h_.log->Has("warning: sync root disappeared");
  }));
  // The stream ends with its first failed send.
  sent.FailWith(errors::New("client gone"));
  ASSERT_TRUE(Eventually([&] {
    external_->Change(api::StreamAppStateResponse::Updated, api::StreamAppStateResponse::Error);
    h_.clock.Advance(std::chrono::milliseconds(100));
    return stream.Done();
  }));
  EXPECT_EQ(stream.End().Message(), "client gone");
}

// Sync finds the root gone on its own, and the root is made again before the registry's next
// look: the registry must still learn of both, or sync stays blocked although the root is back.
TEST_F(ServiceTest, ARootMadeAgainBeforeTheRegistryLookedStillRestartsSync) {
  ASSERT_NO_FATAL_FAILURE(SyncedFileGoneHere());
  // The registry knows the root while it is there.
  auto seen = ww_->New(h_.root);
  seen->Poke();
  ww_->WaitIdle();
  ASSERT_TRUE(ww_->RootExists(h_.root));
  Service& s = Make();

  ASSERT_FALSE(fsenv::RemoveAll(h_.env, h_.root));
  ASSERT_TRUE(IsBlockingCode(s.Start(), ::qerror::RootDeleted));
  ASSERT_TRUE(Eventually([&] { return !ww_->RootExists(h_.root); }));
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root));
  // Only the registry's own round of checks, on its clock, may find it back.
  ASSERT_TRUE(Eventually([&] {
    h_.clock.Advance(std::chrono::seconds(5));
    return FullCheckDone() && !s.CriticalError();
  }));
  EXPECT_TRUE(LocalHas("/a.txt"));
  ww_->Remove(seen);
}

TEST_F(ServiceTest, StopForgetsTheCriticalErrorWithoutTellingTheStreams) {
  WriteRootFile(h_.root);
  ASSERT_FALSE(fsenv::RemoveAll(h_.env, h_.root));
  Service& s = Make();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.CriticalError());
  // The registry's report of the missing root, which the start asked for, is in before the stop.
  ASSERT_TRUE(Eventually([&] { return !ww_->RootExists(h_.root); }));
  ww_->WaitIdle();
  ASSERT_FALSE(s.Stop());
  EXPECT_FALSE(s.CriticalError());
}

TEST_F(ServiceTest, StatusRecords) {
  Service& s = Make();
  // Disabled: nothing but the flag.
  SetEnabled(false);
  status::Sync off = s.Status();
  EXPECT_FALSE(off.enabled());
  EXPECT_TRUE(off.rootpath().empty());
  EXPECT_TRUE(off.has_count());
  EXPECT_EQ(off.count().files(), 0);
  EXPECT_EQ(off.syncstate(), ::status::Idle);

  // Set up in triggered mode, never started: Stuck shows as Idle.
  SetEnabled(true);
  SetTriggered(true);
  ASSERT_FALSE(h_.database->ImportTree(Key(), modeltest::MakeTree({"/a.txt:4", "/b.txt:6"})));
  ASSERT_FALSE(s.Setup(h_.root, {}));
  status::Sync idle = s.Status();
  EXPECT_EQ(idle.rootpath(), h_.root.String());
  EXPECT_FALSE(idle.automatic());
  EXPECT_EQ(idle.count().files(), 2);
  EXPECT_EQ(idle.count().bytes(), 10);
  EXPECT_EQ(idle.syncstate(), ::status::Idle);

  // Running: the healthy record.
  SetTriggered(false);
  h_.Edit([](model::Tree& local, model::Tree& remote) {
    local = modeltest::MakeTree({"/a.txt:4", "/b.txt:6"});
    remote = modeltest::MakeTree({"/a.txt:4", "/b.txt:6"});
  });
  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(Eventually([&] { return FullCheckDone(); }));
  status::Sync running = s.Status();
  EXPECT_TRUE(running.automatic());
  EXPECT_EQ(running.rootpath(), h_.root.String());
  EXPECT_EQ(running.count().files(), 2);
  EXPECT_FALSE(running.has_blockingerror());
  SetPaused(true);
  EXPECT_TRUE(s.Status().paused());
  SetPaused(false);

  // No application: the cached status answers, saved by the 5-second pacer.
  ASSERT_TRUE(Eventually([&] {
    (void)s.Status();
    h_.clock.Advance(std::chrono::seconds(5));
    CachedRecord record;
    return !cache_->Load("sync.status", record) && record.status.LocalCount.Files == 2;
  }));
  ASSERT_FALSE(s.Stop());
  status::Sync cached = s.Status();
  EXPECT_EQ(cached.rootpath(), h_.root.String());
  EXPECT_EQ(cached.count().files(), 2);
  EXPECT_EQ(cached.count().bytes(), 10);
}

TEST_F(ServiceTest, QueryPathSyncStatus) {
  Service& s = Make();
  EXPECT_EQ(s.QueryPathSyncStatus(h_.root, true).error().Message(), ErrNotSetup().Message());
  h_.Edit([](model::Tree& local, model::Tree& remote) {
    local = modeltest::MakeTree({"/docs/", "/docs/a.txt:4"});
    remote = modeltest::MakeTree({"/docs/", "/docs/a.txt:4"});
  });
  ASSERT_FALSE(s.Setup(h_.root, {}));
  ASSERT_FALSE(s.Start());
  ASSERT_TRUE(Eventually([&] { return FullCheckDone(); }));
  auto tree = s.WorkingTree();
  ASSERT_TRUE(tree);
  ASSERT_FALSE((*tree)->Add(h_.root.Join("busy.txt")));
  struct Case {
    LPath path;
    bool folder;
    api::NodeStatus want;
  };
  std::vector<Case> cases = {
      {h_.root.Join("docs", "a.txt"), false, api::NodeUpdated},
      {h_.root.Join("docs"), true, api::NodeUpdated},
      {h_.root.Join("busy.txt"), false, api::NodeWorking},
      {h_.root.Join("docs", "unknown.txt"), false, api::NoNodeStatus},
      {localpath::NewFromAbsolute("/elsewhere/a.txt"), false, api::NoNodeStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.String());
    auto got = s.QueryPathSyncStatus(c.path, c.folder);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(ServiceTest, ANewerStreamReplacesTheOlderAtTheNextBusyPathUpdate) {
  Service& s = Make();
  Sent first, second;
  StreamRun one(s, 1, first);
  ASSERT_TRUE(Eventually([&] { return first.Count() == 1 && external_->Count() == 1; }));
  StreamRun two(s, 2, second);
  ASSERT_TRUE(Eventually([&] { return second.Count() == 1 && external_->Count() == 2; }));
  // The older stream's application-state callback asks to be dropped at the next change.
  external_->Change(api::StreamAppStateResponse::Updated, api::StreamAppStateResponse::Error);
  EXPECT_EQ(external_->Count(), 1u);
  EXPECT_FALSE(one.Done());

  const LPath other = localpath::NewFromAbsolute("/other");
  auto tree = ww_->New(other);
  // The older stream subscribes to the registry after its first send: an update before that
  // passes it by, and the next one ends it.
  ASSERT_TRUE(Eventually([&] {
    ww_->ForceNotifyAll(other);
    return one.Done();
  }));
  EXPECT_EQ(one.End().Message(), "replaced");
  EXPECT_FALSE(two.Done());
  two.Cancel();
  EXPECT_TRUE(two.End());
  ww_->Remove(tree);
}

TEST_F(ServiceTest, AStreamSendsTheNewestStatusAtMostOncePerInterval) {
  // No application: only this test's updates of the root reach the stream.
  WriteRootFile(h_.root);
  auto tree = ww_->New(h_.root);
  Service& s = Make();
  Sent sent;
  StreamRun stream(s, 1, sent);
  // Once the stream listens to the registry, an update of the sync root sends.
  ASSERT_TRUE(Eventually([&] {
    ww_->ForceNotifyAll(h_.root);
    h_.clock.Advance(std::chrono::milliseconds(100));
    return sent.Count() >= 2;
  }));
  // The stream's pacer waits from this instant, then has run and waits again. A count of
  // pending timers does not show that: the observer's ticker stays pending until its loop,
  // which may lag, sees the first tick and stops it.
  auto interval = [&] {
    ASSERT_TRUE(h_.clock.BlockUntilArmed(std::chrono::milliseconds(100), std::chrono::seconds(30)));
    h_.clock.Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(h_.clock.BlockUntilArmed(std::chrono::milliseconds(100), std::chrono::seconds(30)));
  };
  interval();  // runs what the loop above may have left
  const size_t before = sent.Count();
  for (int i = 0; i < 5; ++i) ww_->ForceNotifyAll(h_.root);
  EXPECT_EQ(sent.Count(), before);
  interval();
  EXPECT_EQ(sent.Count(), before + 1);
  // Nothing newer was asked for: the next interval sends nothing.
  interval();
  EXPECT_EQ(sent.Count(), before + 1);
  ww_->Remove(tree);
}

TEST_F(ServiceTest, SelectiveSync) {
  Service& s = Make();
  EXPECT_EQ(s.GetSyncSelective().error().Message(), ErrNotSetup().Message());
  EXPECT_EQ(s.SetSyncSelective({"/x"}).Message(), ErrNotSetup().Message());
  // Without an application: what "selective.dat" holds.
  ASSERT_FALSE(pathfilter::SaveSelectiveData(
      h_.env, h_.data.Join("selective.dat"),
      {{.PathValue = P("/Music")}, {.PathValue = {}, .Pattern = "*.tmp"}, {.PathValue = P("/Films")}}));
  EXPECT_EQ(s.GetSyncSelective().value_or(std::vector<std::string>{}), (std::vector<std::string>{"/Music", "/Films"}));

  struct Case {
    std::string name;
    bool triggered, paused;
    bool restarted;
  };
  std::vector<Case> cases = {
      {"automatic", false, false, true},
      {"triggered", true, false, false},
      {"paused", false, true, false},
  };
  ASSERT_FALSE(s.Setup(h_.root, {}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTriggered(false);
    SetPaused(false);
    ASSERT_FALSE(s.Start());
    ASSERT_TRUE(s.Running());
    SetTriggered(c.triggered);
    SetPaused(c.paused);
    ASSERT_FALSE(s.SetSyncSelective({"/Music"}));
    EXPECT_EQ(s.GetSyncSelective().value_or(std::vector<std::string>{}), std::vector<std::string>{"/Music"});
    EXPECT_EQ(s.Running(), c.restarted);
  }
}

TEST_F(ServiceTest, LocalSelectiveMetadataListsTheTopLevelWithoutSyncFolders) {
  Service& s = Make();
  EXPECT_TRUE(s.SyncLocalSelectiveMetadata(false, [](const std::string&, bool, int64_t) { return Error(); }));
  WriteRootFile(h_.root);
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root.Join("docs", "deep")));
  ASSERT_FALSE(fsenv::WriteFile(h_.env, h_.root.Join("docs", "a.txt"), "12345"));
  ASSERT_FALSE(fsenv::WriteFile(h_.env, h_.root.Join("docs", "deep", "b.txt"), "123"));
  ASSERT_FALSE(fsenv::WriteFile(h_.env, h_.root.Join("docs", ".DS_Store"), "filtered"));
  ASSERT_FALSE(fsenv::WriteFile(h_.env, h_.root.Join("top.txt"), "12"));
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root.Join(".qorsacloud")));
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root.Join(".qorsaclouddownload")));
  struct Entry {
    std::string name;
    bool folder;
    int64_t bytes;
    bool operator==(const Entry&) const = default;
  };
  for (bool sizes : {false, true}) {
    SCOPED_TRACE(sizes);
    std::vector<Entry> got;
    ASSERT_FALSE(s.SyncLocalSelectiveMetadata(sizes, [&](const std::string& n, bool f, int64_t b) {
      got.push_back({n, f, b});
      return Error();
    }));
    std::vector<Entry> want = {{"docs", true, sizes ? 8 : 0}, {"top.txt", false, sizes ? 2 : 0}};
    EXPECT_EQ(got, want);
  }
  // A failing callback ends the listing with its error.
  int calls = 0;
  Error stop = s.SyncLocalSelectiveMetadata(false, [&](const std::string&, bool, int64_t) {
    ++calls;
    return errors::New("enough");
  });
  EXPECT_EQ(stop.Message(), "enough");
  EXPECT_EQ(calls, 1);
  // An unreadable root is an empty listing.
  ASSERT_FALSE(fsenv::RemoveAll(h_.env, h_.root));
  calls = 0;
  ASSERT_FALSE(s.SyncLocalSelectiveMetadata(true, [&](const std::string&, bool, int64_t) {
    ++calls;
    return Error();
  }));
  EXPECT_EQ(calls, 0);
}

class MoveTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    h_.Edit([](model::Tree& local, model::Tree& remote) {
      local = modeltest::MakeTree({"/a.txt:1000"});
      remote = modeltest::MakeTree({"/a.txt:1000"});
    });
    Service& s = Make();
    ASSERT_FALSE(s.Setup(h_.root, {}));
    ASSERT_FALSE(s.Start());
    ASSERT_TRUE(Eventually([&] { return FullCheckDone(); }));
  }
  int32_t Code(const Error& e) {
    auto q = coded::ToQerror(errors::Cause(e));
    return q ? q->code() : -1;
  }
  const LPath parent_ = localpath::NewFromAbsolute("/home/u/targets");
};

TEST_F(MoveTest, TargetsThatAreRefused) {
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, parent_.Join("withfolder", "empty")));
  ASSERT_FALSE(fsenv::WriteFile(h_.env, parent_.Join("file"), "x"));
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, parent_.Join("withfile")));
  ASSERT_FALSE(fsenv::WriteFile(h_.env, parent_.Join("withfile", "note.txt"), "x"));
  struct Case {
    std::string name;
    LPath target;
    int32_t code;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a file", parent_.Join("file"), 210, "sync move destination " + parent_.Join("file").String() + " must be a folder"},
      {"a folder with a folder", parent_.Join("withfolder"), 211,
       "sync move destination " + parent_.Join("withfolder").String() + " must be empty"},
      {"a folder with a file", parent_.Join("withfile"), 211, ""},
      {"the root", h_.root, 214,
       "sync move destination " + h_.root.String() + " cannot be equal or a child of source"},
      {"the root with a slash", localpath::FromBytes(h_.root.String() + "/"), 214, ""},
      {"inside the root", h_.root.Join("sub"), 214, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = svc_->Move(c.target);
    ASSERT_TRUE(e);
    EXPECT_EQ(Code(e), c.code) << e.Message();
    if (!c.message.empty()) {
      EXPECT_EQ(coded::MessageOf(errors::Cause(e)), c.message);
    }
  }
  // Nor into the daemon's data folder.
  const LPath data = h_.data.Dir().value();
  Error inData = svc_->Move(data.Join("Sync"));
  ASSERT_TRUE(inData);
  EXPECT_EQ(inData.Message(), "cannot sync " + data.Join("Sync").String() + ": it is inside the data folder of qorsad (" +
                                  data.String() + "); choose another folder");
  EXPECT_FALSE(fsenv::Exists(h_.env, data.Join("Sync")).value_or(true));
  // Nothing was stopped or moved.
  EXPECT_TRUE(svc_->SyncRoot());
  EXPECT_FALSE(fsenv::Exists(h_.env, h_.root.Join("sub")).value_or(true));
}

TEST_F(MoveTest, TheFreeSpaceMustCoverTheTreeAndTheMargin) {
  const int64_t need = svc_->Status().count().bytes();
  ASSERT_EQ(need, 1000);
  const LPath target = parent_.Join("Moved");
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, parent_));
  space_.available = need + 209715200 - 1;
  Error e = svc_->Move(target);
  ASSERT_TRUE(e);
  EXPECT_EQ(Code(e), 212);
  EXPECT_EQ(coded::MessageOf(errors::Cause(e)),
            fmt::format("not enough space in sync dest: needs {}, have {}", need, need + 209715200 - 1));
  // The target made by the check stays; sync still runs at the old root.
  EXPECT_TRUE(fsenv::Exists(h_.env, target).value_or(false));
  EXPECT_EQ(*svc_->SyncRoot(), h_.root);

  space_.available = need + 209715200;
  ASSERT_FALSE(fsenv::WriteFile(h_.env, target.Join(".DS_Store"), ""));
  ASSERT_FALSE(svc_->Move(target)) << "exactly the margin is enough";
  EXPECT_EQ(fsenv::ReadFile(h_.env, h_.data.Join("root")).value_or(""), target.String());
  auto now = svc_->SyncRoot();
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_EQ(*now, target);
  // Sync started again at the new root.
  EXPECT_TRUE(h_.log->Has("sync.local.events.restarted (app start)"));
  EXPECT_TRUE(svc_->Running());
  EXPECT_EQ((*svc_->WorkingTree())->Root(), target);
}

// The watch of a root that was once deleted stays with the registry; after a move the old
// path going away is no concern of sync's.
TEST_F(MoveTest, TheOldRootGoingAwayAfterAMoveLeavesSyncHealthy) {
  ASSERT_FALSE(svc_->Stop());
  ASSERT_FALSE(fsenv::RemoveAll(h_.env, h_.root));
  ASSERT_TRUE(IsBlockingCode(svc_->Start(), ::qerror::RootDeleted));
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, h_.root));
  auto tree = svc_->WorkingTree();
  ASSERT_TRUE(tree);
  (*tree)->Poke();
  ASSERT_TRUE(Eventually([&] { return !svc_->CriticalError() && svc_->Running(); }));

  const LPath target = parent_.Join("Moved");
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, parent_));
  ASSERT_FALSE(svc_->Move(target));
  ASSERT_TRUE(Eventually([&] { return svc_->Running(); }));
  auto disappeared = [&] {
    size_t n = 0;
    for (const auto& l : h_.log->Lines()) n += l.find("warning: sync root disappeared") != std::string::npos;
    return n;
  };
  const size_t before = disappeared();
  // Another user of the registry watches the old path and sees it gone; the report reaches the
  // service's watch (registered earlier, so told first), and nothing may come of it.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  ww_->OnExistsChange([reported, old = h_.root](const LPath& p, bool exists) {
    if (SameRoot(p, old) && !exists) *reported = true;
    return !*reported;
  });
  auto old = ww_->New(h_.root);
  old->Poke();
  ASSERT_TRUE(Eventually([&] { return reported->load(); }));
  EXPECT_FALSE(svc_->CriticalError()) << svc_->CriticalError().Message();
  EXPECT_FALSE(svc_->Status().has_blockingerror());
  EXPECT_EQ(disappeared(), before);
  ww_->Remove(old);
}

// A move that fails as a whole leaves the files where they were, and sync goes on there as it ran
// before the move.
TEST_F(MoveTest, AFailedMoveLeavesSyncRunningAtTheOldRoot) {
  const LPath target = parent_.Join("Moved");
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, parent_));
  ASSERT_FALSE(fsenv::WriteFile(h_.env, h_.root.Join("a.txt"), "alpha"));
  space_.refusedUnder = target.String();
  Error err = svc_->Move(target);
  ASSERT_TRUE(err);
  EXPECT_EQ(fsenv::ReadFile(h_.env, h_.data.Join("root")).value_or(""), h_.root.String());
  EXPECT_TRUE(Eventually([&] { return svc_->Running(); })) << "sync stayed stopped after the failed move: " << err.Message();
  EXPECT_FALSE(svc_->CriticalError()) << svc_->CriticalError().Message();
  EXPECT_EQ(fsenv::ReadFile(h_.env, h_.root.Join("a.txt")).value_or(""), "alpha");
}

TEST_F(MoveTest, InTriggeredModeAMoveDoesNotStartSync) {
  SetTriggered(true);
  const LPath target = parent_.Join("Moved");
  ASSERT_FALSE(fsenv::MakeDirAll(h_.env, parent_));
  ASSERT_FALSE(svc_->Move(target));
  EXPECT_TRUE(h_.log->Has("sync-move: creating new sync root " + target.String()));
  EXPECT_FALSE(svc_->Running());
  EXPECT_FALSE(h_.log->Has("sync.local.events.restarted (app start)"));
  EXPECT_EQ(fsenv::ReadFile(h_.env, h_.data.Join("root")).value_or(""), target.String());
}

TEST_F(ServiceTest, ResolveSyncErrorRepairsOnlyRemoteTrailingCharacterNames) {
  Service& s = Make();
  auto request = [](int code, std::string path, std::vector<std::string> info) {
    api::ResolveSyncErrorRequest r;
    auto* e = r.mutable_nonblockingerror();
    e->set_code(static_cast<::qerror::SyncFileErrorCode>(code));
    e->set_path(std::move(path));
    for (auto& i : info) e->add_info(std::move(i));
    return r;
  };
  const auto ctx = concurrent::Background();
  EXPECT_EQ(s.ResolveSyncError(ctx, api::ResolveSyncErrorRequest{}).error().Message(), "TODO");
  EXPECT_EQ(s.ResolveSyncError(ctx, request(101, "/a", {"x"})).error().Message(), "TODO");
  EXPECT_EQ(s.ResolveSyncError(ctx, request(105, "/a ", {})).error().Message(), "TODO");
  // No application: nothing is renamed, and the answer says why.
  EXPECT_TRUE(errors::Is(s.ResolveSyncError(ctx, request(105, "/a ", {" "})).error(), ErrNotSetup()));

  ASSERT_FALSE(s.Setup(h_.root, {}));
  auto local = syncerrors::NewInvalidTrailingCharacterError(P("/local "), " ", false);
  h_.store->Report(local);
  auto remote = syncerrors::NewInvalidTrailingCharacterError(P("/remote "), " ", false);
  remote->SetRemote(true);
  h_.store->Report(remote);
  // A local name is the user's to fix; an unknown one is not touched either.
  EXPECT_TRUE(s.ResolveSyncError(ctx, request(105, "/local ", {" "})).error());
  EXPECT_TRUE(s.ResolveSyncError(ctx, request(105, "/unknown ", {" "})).error());
  // The reported character must be the stored one.
  EXPECT_TRUE(s.ResolveSyncError(ctx, request(105, "/remote ", {"."})).error());
  // Without a cloud client the rename cannot happen, and the error stays.
  EXPECT_EQ(s.ResolveSyncError(ctx, request(105, "/remote ", {" "})).error().Message(), "cloud service not available");
  EXPECT_TRUE(h_.store->Find(P("/remote ")));
  EXPECT_TRUE(h_.store->Find(P("/local ")));
}

// The rename goes to the cloud only for the name that is still there.
TEST_F(ServiceTest, ResolveSyncErrorRenamesTheRemoteItemAndClearsItsError) {
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud));
  cloud->files().AddFile(cloudtest::kUser, "/sync/notes ", "n");
  Config cfg = MakeConfig();
  cfg.Api = qftp::NewClients(std::make_shared<qftp::TestAuth>(cloudtest::kToken), cloud->Endpoints(),
                                concurrent::RealClock());
  auto made = Service::New(std::move(cfg));
  ASSERT_TRUE(made);
  svc_ = *made;
  ASSERT_FALSE(svc_->Setup(h_.root, {}));
  for (const char* path : {"/notes ", "/gone "}) {
    auto e = syncerrors::NewInvalidTrailingCharacterError(P(path), " ", false);
    e->SetRemote(true);
    h_.store->Report(e);
  }
  auto request = [](const std::string& path) {
    api::ResolveSyncErrorRequest r;
    auto* e = r.mutable_nonblockingerror();
    e->set_code(::qerror::InvalidTrailingCharacter);
    e->set_path(path);
    e->add_info(" ");
    return r;
  };
  // Renamed or removed since it was reported: nothing to rename, the error stays.
  EXPECT_FALSE(svc_->ResolveSyncError(concurrent::Background(), request("/gone ")));
  EXPECT_TRUE(h_.store->Find(P("/gone ")));

  auto fixed = svc_->ResolveSyncError(concurrent::Background(), request("/notes "));
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_TRUE(cloud->files().Get(cloudtest::kUser, "/sync/notes").has_value());
  EXPECT_FALSE(cloud->files().Get(cloudtest::kUser, "/sync/notes ").has_value());
  EXPECT_FALSE(h_.store->Find(P("/notes ")));
  EXPECT_TRUE(h_.log->Has("sync: resolving error by renaming path: '/sync/notes ' => '/sync/notes'"));
  svc_.reset();
  httputil::SetExtraRootsPem("");
}

}  // namespace
}  // namespace qorsa::syncapp
