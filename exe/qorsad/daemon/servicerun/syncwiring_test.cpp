#include "exe/qorsad/daemon/servicerun/syncwiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>

#include "exe/qorsad/daemon/appstate.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/executors.h"
#include "pkg/cache/cache.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/network/download/download.h"
#include "pkg/network/qftp/testauth_test.h"
#include "pkg/network/qftp/uploader.h"
#include "pkg/report/workingtree/workingtree.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::servicerun {
namespace {
namespace syncwiring_test {

using namespace std::chrono_literals;

// The UUID tells the phases of a test apart: "before" while the subscriber is alive, "after" once
// it has failed. The path lies under /alice, the user name that AliceAuth gives.
qnote::Event pathEvent(std::string uuid = "before") {
  qnote::Event e;
  e.UUID = std::move(uuid);
  e.Family = qnote::FamilyPath;
  e.Type_ = qnote::TypeNewUpload;
  e.D.From = qnote::QnotePath("/alice/Qorsa/Sync/a.txt");
  return e;
}

struct AliceAuth final : qnote::Auth {
  bool LoggedIn() override { return true; }
  std::string Token() override { return "tok-1"; }
  std::string Username() override { return "alice"; }
};

// Through the daemon's own push wiring: a sync subscriber that fails is gone for the next event.
TEST(SyncWiringTest, ARemoteProviderSubscribesToThePushEventsUntilItsCallbackFails) {
  auto push = std::make_shared<daemon::PushEvents>([] { return std::unique_ptr<qnote::QNote>(); },
                                                   std::make_shared<AliceAuth>(), concurrent::RealClock());
  auto watcher = fswatch::FSWatch::New(trace::NewDiscardTracer(), fsenv::Default());
  ASSERT_TRUE(watcher) << watcher.error().Message();
  auto remote = SyncEventProviders(std::move(*watcher), push)->Remote();
  std::mutex mu;
  std::vector<std::string> seen;
  auto waited = std::async(std::launch::async, [&] {
    return remote->Wait([&](const events::RemoteEvent& e) {
      std::lock_guard lock(mu);
      seen.push_back(static_cast<const qnote::Event&>(e).UUID);
      return errors::New("restart");
    });
  });
  // The subscription is in place once an event reaches the callback.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       waited.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until;) {
    ASSERT_FALSE(push->Deliver(pathEvent()));
    waited.wait_for(10ms);
  }
  ASSERT_EQ(waited.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waited.get().Message(), "restart");
  ASSERT_FALSE(push->Deliver(pathEvent("after")));
  push.reset();  // joins the deliveries
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "after"), 0) << "a removed subscriber got an event";
}

// The connection never changes, so every state change in the test comes from the Inputs flags.
class Online final : public connectionstate::State {
 public:
  bool Connected() override { return true; }
  bool Http2Fail() override { return false; }
  void OnLoggedIn() override {}
  void Add(std::shared_ptr<connectionstate::Subscriber>) override {}
};

// Only the pause and sync's errors change.
class Inputs final : public daemon::AppStateInputs {
 public:
  // The flags are shared with the test, which flips them after the inputs have been handed to the
  // application state.
  Inputs(std::shared_ptr<std::atomic<bool>> paused, std::shared_ptr<std::atomic<bool>> syncErr)
      : paused_(std::move(paused)), syncErr_(std::move(syncErr)) {}
  bool Paused() override { return paused_->load(); }
  bool Working() override { return false; }
  bool Maintenance() override { return false; }
  status::User User() override { return status::User(); }
  daemon::appStateError Error() override { return daemon::appStateError{.syncErr = syncErr_->load()}; }

 private:
  std::shared_ptr<std::atomic<bool>> paused_, syncErr_;
};

// The sync service, built before the daemon, watches at once; it hears of the daemon's
// application state entering and leaving Error, through the watchers StreamAppState follows too,
// until its callback fails.
TEST(SyncWiringTest, TheAppStateFeedPassesOnTheDaemonsChangesUntilTheWatcherFails) {
  using S = api::StreamAppStateResponse;
  auto watchers = std::make_shared<daemon::AppStateWatchers>();
  // The watch is registered before the application state exists. The two meet through the shared
  // watchers object, which is given to the configuration further down.
  auto feed = AppStateFeed(watchers);
  std::mutex mu;
  std::vector<std::pair<S::State, S::State>> seen;
  // Atomic because the test sets it without taking the mutex that the callback holds while reading
  // it.
  std::atomic<bool> failNext{false};
  feed->WatchForChange([](S::State from, S::State to) { return from == S::Error || to == S::Error; },
                       [&](S::State from, S::State to) -> Error {
                         std::lock_guard lock(mu);
                         seen.emplace_back(from, to);
                         return failNext ? errors::New("close me please") : Error();
                       });

  auto syncErr = std::make_shared<std::atomic<bool>>(false);
  auto paused = std::make_shared<std::atomic<bool>>(false);
  daemon::ApplicationStateConfig ac;
  ac.Inputs = std::make_shared<Inputs>(paused, syncErr);
  ac.State = std::make_shared<Online>();
  ac.Watchers = watchers;
  auto state = daemon::NewApplicationState(std::move(ac));
  state->Poke("start");
  ASSERT_EQ(state->Current(), S::Updated);

  auto seenCount = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  *paused = true;
  state->Poke("paused");  // no Error on either side: filtered out
  *paused = false;
  state->Poke("resumed");
  *syncErr = true;
  state->Poke("sync error");
  // The first change has to be recorded before failNext is set; otherwise its callback could
  // already see the flag and end the watch one change too early.
  ASSERT_TRUE(testsupport::Eventually([&] { return seenCount() >= 1; }));
  failNext = true;
  *syncErr = false;
  state->Poke("sync healthy");
  ASSERT_TRUE(testsupport::Eventually([&] { return seenCount() >= 2; }));
  *syncErr = true;
  // This change and the next would both pass the filter, as Updated to Error and Error to Updated.
  // If the failed watch were still in place, the list would hold four pairs and not two.
  state->Poke("sync error again");
  *syncErr = false;
  state->Poke("healthy again");
  state->Shutdown();  // waits for the deliveries under way
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::pair<S::State, S::State>>{{S::Updated, S::Error}, {S::Error, S::Updated}}));
}

// Downloads that are never asked for.
class IdleDownloads final : public download::ILoop {
 public:
  void SetDownloadRate(int64_t) override {}
  Error Start(download::DownloadRequest&, bool) override { return errors::New("not here"); }
};

// Whatever the running program always has, the wiring refuses to go without, naming it, before
// anything is built.
TEST(SyncWiringTest, WireSyncRefusesToGoWithoutARequiredPartAndNamesIt) {
  char tmpl[] = "/tmp/syncwiring-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const localpath::LPath dir = localpath::NewFromAbsolute(tmpl);
  concurrent::FakeClock clock;
  concurrent::ThreadExecutor executor(1);
  const runtime::Runtime rt{&fsenv::Default(), &clock, &executor};
  config::RunTimeConfig cfg;
  cfg.AppdataPath = dir;
  auto localFiles = localfiles::NewDB(fsenv::Default(), dir.Join("localfiles"));
  ASSERT_TRUE(localFiles.db) << localFiles.err.Message();
  auto statusCache = cache::Cache::New(fsenv::Default(), dir);
  ASSERT_TRUE(statusCache) << statusCache.error().Message();
  auto crashClient = crash::Client::New({});
  ASSERT_TRUE(crashClient) << crashClient.error().Message();
  IdleDownloads downloads;
  // What WireSync takes besides the feeds, the facade and the busy-path registry.
  struct Given {
    SyncParts parts;
    std::shared_ptr<qftp::Uploader> uploader;
    localfiles::LocalFileDB* files = nullptr;
    std::shared_ptr<fswatch::FSWatch> watcher;
  };
  auto complete = [&] {
    auto watcher = fswatch::FSWatch::New(trace::NewDiscardTracer(), fsenv::Default());
    EXPECT_TRUE(watcher) << watcher.error().Message();
    return Given{
        .parts = {.Api = qftp::NewClients(std::make_shared<qftp::TestAuth>("tok-1"), endpoints::Endpoints{}, clock),
                  .Downloads = &downloads,
                  .Push = std::make_shared<daemon::PushEvents>([] { return std::unique_ptr<qnote::QNote>(); },
                                                               std::make_shared<AliceAuth>(), clock),
                  .Cache = statusCache->get(),
                  .CrashHub = std::make_shared<crash::Hub>(*crashClient),
                  .ReportClients = [](const std::string&) { return std::shared_ptr<client::Client>(); }},
        .uploader = std::make_shared<qftp::UnavailableUploader>(),
        .files = localFiles.db.get(),
        .watcher = watcher ? std::shared_ptr<fswatch::FSWatch>(std::move(*watcher)) : nullptr};
  };
  struct Case {
    std::string name;
    std::function<void(Given&)> leaveOut;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"connection", [](Given& g) { g.parts.Api.connection = nullptr; }, "sync: no cloud connection"},
      {"files", [](Given& g) { g.parts.Api.files = nullptr; }, "sync: no files client"},
      {"sharing", [](Given& g) { g.parts.Api.sharing = nullptr; }, "sync: no sharing client"},
      {"push client", [](Given& g) { g.parts.Api.push = nullptr; }, "sync: no push client"},
      {"downloads", [](Given& g) { g.parts.Downloads = nullptr; }, "sync: no downloader"},
      {"uploader", [](Given& g) { g.uploader = nullptr; }, "sync: no uploader"},
      {"local files", [](Given& g) { g.files = nullptr; }, "sync: no local-file index"},
      {"file watcher", [](Given& g) { g.watcher = nullptr; }, "sync: no file watcher"},
      {"push events", [](Given& g) { g.parts.Push = nullptr; }, "sync: no push events"},
      {"crash hub", [](Given& g) { g.parts.CrashHub = nullptr; }, "sync: no crash hub"},
      {"report clients", [](Given& g) { g.parts.ReportClients = nullptr; }, "sync: no report clients"},
  };
  auto wire = [&](const std::function<void(Given&)>& leaveOut) {
    Given g = complete();
    leaveOut(g);
    return WireSync(cfg, rt, std::make_shared<config::SettingsFeed>(config::UserConfig{}),
                    std::make_shared<daemon::AppStateWatchers>(),
                    std::make_shared<loop::Feed<account::Account>>(account::Account{}),
                    std::make_shared<auth::Unavailable>(), nullptr, g.uploader, g.files,
                    workingtree::NewWorkWatcher(trace::NewDiscardTracer(), fsenv::Default(), clock, 1), g.watcher,
                    std::move(g.parts));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wired = wire(c.leaveOut);
    ASSERT_FALSE(wired);
    EXPECT_EQ(wired.error().Message(), c.refusal);
  }
  {
    auto wired = wire([](Given&) {});
    ASSERT_TRUE(wired) << wired.error().Message();
    EXPECT_TRUE(wired->Sync && wired->RemoteTop);
  }
  (void)localFiles.db->Close();
  statusCache->reset();
  executor.Stop();
  std::filesystem::remove_all(tmpl);
}

}  // namespace syncwiring_test
}  // namespace
}  // namespace qorsa::servicerun
