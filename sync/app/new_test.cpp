#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "pkg/changelist/changelist.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/executors.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/file/fsutil/copywithrollback.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/log/capturedlog.h"
#include "pkg/network/download/download.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/uploader.h"
#include "pkg/network/timeout/timeout.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/workingtree/workingtree.h"
#include "remote-log-server/client/client.h"
#include "sync/app/app.h"
#include "sync/app/apptest.h"
#include "sync/app/assemble.h"
#include "sync/db/db.h"
#include "sync/pathfilter/pathfilter.h"
#include "sync/synctest/cloudround/cloudround.h"
#include "sync/synctest/synctest.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::sync::app {
namespace {

using changelist::Item;
using T = changelist::Type;
using testsupport::Eventually;

constexpr std::int64_t kMod = 1'700'000'000'000;

// Matches a part of a line, so an expectation can start at the "::" and leave out what stands
// before it.
bool Has(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// Collects the lines of a triggered round; the callback runs on the change log's task.
struct Lines {
  // Guards got, which the change log's task appends to while the test may read it through Get.
  std::mutex mu;
  std::vector<std::string> got;
  // The returned callback points at this object, which must therefore outlive the round. It
  // returns no error, so the stream goes on to the end of the round.
  LineCallback Callback() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      got.push_back(l);
      return Error();
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return got;
  }
};

// What a process hands an application: the real disk in a scratch folder, the fake cloud on
// loopback, a fake clock, and the transfer parts the daemon would share with it.
class NewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/appnew-XXXXXX";
    // mkdtemp replaces the X characters inside tmpl itself, so tmpl holds the real folder name
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    scratch_ = localpath::NewFromAbsolute(tmpl);
    root_ = scratch_.Join("Qorsa");
    // The data folder is named here but not created: making it is the job of App::New, and one
    // test checks that it stays absent on failure.
    data_ = scratch_.Join("data").Join("sync");
    ASSERT_FALSE(fsenv::MakeDirAll(env_, root_, 0755));

    auto cloud = cloudtest::Started();
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    // This is the remote counterpart of root_. ReadRemote and RemoteExists put the same prefix
    // before their paths.
    cloud_->files().AddFolder(cloudtest::kUser, "/sync");
    // The transfers are given the running cloud, so the cloud has to be started before them.
    Error started = t_.Start(*cloud_, env_, clock_, scratch_.Join("localfiles.db"));
    ASSERT_FALSE(started) << started.Message();
    observer_ = observe::New(clock_, stats_);
    watcher_ = std::make_shared<workingtree::WorkWatcherImpl>(trace::NewDiscardTracer(), env_, clock_, 1);
  }

  void TearDown() override {
    // The application goes first, since its record holds plain pointers into the observer and the
    // transfers that are taken down below.
    app_.reset();
    // The provider keeps the event sources' callback, and with it the cloud client's
    // connections, which the fake waits for.
    local_.reset();
    executor_.Stop();
    t_.Stop();
    observer_.reset();
    watcher_.reset();
    cloud_.reset();
    httputil::SetExtraRootsPem("");
    (void)fsenv::RemoveAll(env_, scratch_);
  }

  // A complete record that App::New accepts; tests change single fields of it. The observer, index
  // and downloader are passed as plain pointers and stay owned by the fixture.
  app::Config Record() {
    app::Config c;
    c.LocalRoot = root_;
    c.Appdata = data_;
    c.EventTracer = trace::NewDiscardTracer();
    c.SourceTracer = trace::NewDiscardTracer();
    c.RemoteEventProvider = std::make_shared<apptest::QuietRemote>();
    c.LocalEventProvider = local_;
    c.Observer = observer_.get();
    c.Api = t_.api;
    c.LocalFileDB = t_.localFiles.get();
    c.Downloader = t_.loop.get();
    c.Uploader = t_.uploader;
    c.UserFullName = "Alice";
    c.WorkWatcher = watcher_;
    return c;
  }

  Process Proc() {
    const runtime::Runtime rt{.env = &env_, .clock = &clock_, .executor = &executor_};
    // Without a collector's client: nothing is sent.
    return Process{.rt = rt,
                   .reports = std::make_shared<Reports>(ReportsDeps{.rt = rt, .log = trace::NewDiscardTracer()}),
                   .crashHub = apptest::QuietCrashHub(),
                   .log = trace::NewDiscardTracer(),
                   .newEngine = EngineOf};
  }

  App& Make(app::Config c) {
    auto made = App::New(std::move(c), Proc());
    EXPECT_TRUE(made) << made.error().Message();
    // The function returns a reference, so there is nothing to hand back without an application. A
    // fatal gtest assertion cannot be used here either, as those need a function that returns
    // void.
    if (!made) std::abort();
    app_ = std::move(*made);
    return *app_;
  }
  App& Make() { return Make(Record()); }

  void WriteLocal(const std::string& rel, const std::string& content) {
    localpath::LPath p = root_.JoinRel(relativepath::FromText(rel));
    // A failed ASSERT leaves this helper, not the test that called it; the test is still marked as
    // failed.
    ASSERT_FALSE(fsenv::MakeDirAll(env_, *p.Dir(), 0755));
    ASSERT_FALSE(fsenv::WriteFile(env_, p, content, 0644));
  }
  std::optional<std::string> ReadLocal(const std::string& rel) {
    auto b = fsenv::ReadFile(env_, root_.JoinRel(relativepath::FromText(rel)));
    // A read error of whatever kind counts as no content, so a comparison with an expected text
    // then simply fails.
    if (!b) return std::nullopt;
    return *b;
  }
  std::optional<std::string> ReadRemote(const std::string& rel) {
    auto e = cloud_->files().Get(cloudtest::kUser, "/sync" + rel);
    // A deleted entry and a folder both count as having no content. RemoteExists differs in that
    // it also says yes to a folder.
    if (!e || e->DeletedMs || e->Folder) return std::nullopt;
    return e->Content;
  }
  bool RemoteExists(const std::string& rel) {
    auto e = cloud_->files().Get(cloudtest::kUser, "/sync" + rel);
    return e && !e->DeletedMs;
  }
  // Rounds are stamped apart, so the change log's newest-first order is the order of rounds.
  Error Round(const LineCallback& line = {}) {
    clock_.Advance(std::chrono::seconds(1));
    // The round's own error is kept across the Stop, so the caller judges the sync and not the
    // shutdown.
    Error err = app_->TriggerSync(concurrent::Background(), line);
    (void)app_->Stop();
    return err;
  }
  std::vector<Item> Page(int count, std::int64_t startMs) {
    std::vector<Item> out;
    Error err = app_->GetChangeListSync(count, startMs, [&](const Item& i) {
      out.push_back(i);
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
  // The follows start on tasks of their own: a new file goes up round after round until seen()
  // holds. The line callback makes each round wait until every follower has had its changes.
  bool ProbeUntil(const std::function<bool()>& seen) {
    // Each attempt uses a fresh name, probe0.txt, then probe1.txt and so on, because a file that
    // is already synced would give the followers no new upload.
    int n = 0;
    return Eventually([&] {
      WriteLocal("/probe" + std::to_string(n++) + ".txt", "p");
      // The temporary Lines lives until the end of the full expression, and so through the whole
      // round that calls back into it.
      EXPECT_FALSE(Round(Lines().Callback()));
      return seen();
    });
  }
  // Read from the fake clock, in the unit that GetChangeListSync takes as its start.
  std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  }

  fsenv::Env& env_ = fsenv::Default();
  localpath::LPath scratch_, root_, data_;
  concurrent::FakeClock clock_;
  // Built from clock_, which must stay declared above it, since members are initialised in the
  // order of their declaration.
  iostats::IOStats stats_{clock_};
  concurrent::ThreadExecutor executor_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  cloudround::Transfers t_;
  std::unique_ptr<observe::Observer> observer_;
  std::shared_ptr<workingtree::WorkWatcherImpl> watcher_;
  std::shared_ptr<apptest::FakeLocal> local_ = std::make_shared<apptest::FakeLocal>();
  std::unique_ptr<App> app_;
};

TEST_F(NewTest, BuildsTheDataFolderAndTheRootFileAndRegistersTheRoot) {
  App& a = Make();
  auto written = fsenv::ReadFile(env_, data_.Join("root"));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, root_.ToBytes());
  // The change log is opened as "cl" but lies on the disk as "cl.sqlite", which is the name to
  // look for.
  for (const char* name : {"database", "cl.sqlite"}) {
    auto there = fsenv::Exists(env_, data_.Join(name));
    EXPECT_TRUE(there && *there) << name;
  }
  // Before a start, Config gives the configuration together with an error, so both halves of the
  // pair are checked.
  auto [cfg, err] = a.Config();
  EXPECT_EQ(cfg.LocalRoot, root_);
  EXPECT_EQ(err.Message(), "Sync not started");
}

TEST_F(NewTest, RefusesADataFolderThatCannotBeMadeWithTheFolderNamed) {
  faultenv::FaultEnv faults(env_);
  // The fault acts on the wrapped disk that the application gets. The fixture's env_ still works,
  // so the check at the end sees the real folder.
  faults.Inject(faultenv::Fault{.op = faultenv::Op::MakeDir, .err = EROFS});
  Process p = Proc();
  p.rt.env = &faults;
  auto made = App::New(Record(), p);
  ASSERT_FALSE(made);
  // The beginning of the message is compared, which leaves the text of the cause after it free to
  // vary.
  const std::string want = "sync.app.new appdata[" + data_.String() + "]: ";
  EXPECT_EQ(made.error().Message().substr(0, want.size()), want) << made.error().Message();
  EXPECT_TRUE(errors::Unwrap(made.error())) << "the cause is kept";
  auto there = fsenv::Exists(env_, data_);
  EXPECT_TRUE(there && !*there) << "nothing was opened in its place";
}

TEST_F(NewTest, RefusesARecordWithoutItsCloudClientOrTransfers) {
  // Each case takes one part out of an otherwise complete record, so a refusal can be traced to
  // that part.
  for (int i = 0; i < 3; ++i) {
    app::Config c = Record();
    if (i == 0) c.Api.files = nullptr;
    if (i == 1) c.Downloader = nullptr;
    if (i == 2) c.LocalFileDB = nullptr;
    auto made = App::New(std::move(c), Proc());
    EXPECT_FALSE(made) << "case " << i;
  }
}

// What the daemon always hands over is refused when missing, by its name, before anything is made.
TEST_F(NewTest, NamesThePartTheRecordOrTheProcessLacks) {
  struct Case {
    const char* refusal;
    std::function<void(app::Config&, Process&)> leaveOut;
  };
  const Case cases[] = {
      {"sync.app.new: the record lacks its cloud connection", [](app::Config& c, Process&) { c.Api.connection = nullptr; }},
      {"sync.app.new: the record lacks its busy-path registry", [](app::Config& c, Process&) { c.WorkWatcher = nullptr; }},
      {"sync.app.new: the record lacks its event tracer", [](app::Config& c, Process&) { c.EventTracer = nullptr; }},
      {"sync.app.new: the record lacks its source tracer", [](app::Config& c, Process&) { c.SourceTracer = nullptr; }},
      {"sync.app.new: the process lacks its engine factory", [](app::Config&, Process& p) { p.newEngine = nullptr; }},
      {"sync.app.new: the process lacks its reports", [](app::Config&, Process& p) { p.reports = nullptr; }},
      {"sync.app.new: the process lacks its crash hub", [](app::Config&, Process& p) { p.crashHub = nullptr; }},
      {"sync.app.new: the process lacks its log", [](app::Config&, Process& p) { p.log = nullptr; }},
  };
  for (const Case& c : cases) {
    app::Config record = Record();
    Process p = Proc();
    c.leaveOut(record, p);
    auto made = App::New(std::move(record), std::move(p));
    ASSERT_FALSE(made) << c.refusal;
    EXPECT_EQ(made.error().Message(), c.refusal);
  }
  auto there = fsenv::Exists(env_, data_.Join("root"));
  EXPECT_TRUE(there && !*there) << "a refused application wrote its root file";
}

// The parts of a root are not built without the performer's two logs or the root they share
// with the change log; with every part given they are.
TEST_F(NewTest, TheRootsPartsAreRefusedWithoutThePerformersLogsOrTheSharedRoot) {
  ASSERT_FALSE(fsenv::MakeDirAll(env_, data_, 0700));
  auto database = db::Database::New(db::Dependencies{.env = env_}, data_.Join("database"));
  ASSERT_TRUE(database) << database.error().Message();
  auto complete = [&] {
    return PartsDeps{.rt = {.env = &env_, .clock = &clock_, .executor = &executor_},
                     .root = root_,
                     .appdata = data_,
                     .api = t_.api,
                     .localFiles = t_.localFiles.get(),
                     .downloader = t_.loop.get(),
                     .uploader = t_.uploader,
                     .observer = observer_.get(),
                     .database = *database,
                     .changes = std::make_shared<cloudround::RecordedChangeList>(),
                     .filter = pathfilter::New(trace::NewDiscardTracer(), DownloadStaging(),
                                               [](const Error&, bool) {}, {}),
                     .sharedFolderIcon = {},
                     .sourceTracer = trace::NewDiscardTracer(),
                     .performerLog = trace::NewDiscardTracer(),
                     .performerErrors = trace::NewDiscardTracer(),
                     .current = std::make_shared<CurrentRoot>(root_)};
  };
  struct Case {
    const char* name;
    std::function<void(PartsDeps&)> leaveOut;
  };
  const Case cases[] = {
      {"performer log", [](PartsDeps& d) { d.performerLog = nullptr; }},
      {"performer errors", [](PartsDeps& d) { d.performerErrors = nullptr; }},
      {"shared root", [](PartsDeps& d) { d.current = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartsDeps d = complete();
    c.leaveOut(d);
    auto built = BuildParts(d);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Message(), "sync.app.parts: a dependency is missing");
  }
  {
    const PartsDeps d = complete();
    auto built = BuildParts(d);
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ(built->current, d.current) << "the parts follow a root of their own";
  }
  (void)(*database)->Close();
}

TEST_F(NewTest, ATriggeredRoundSyncsBothWaysAndStreamsEachChange) {
  WriteLocal("/up.txt", "from here");
  WriteLocal("/docs/inner.txt", "nested");
  // A local file in the download staging folder, which the filter is told of as its downloadroot.
  // It must neither go up nor appear in the streamed lines.
  WriteLocal("/.qorsaclouddownload/partial", "half a download");
  cloud_->files().AddFile(cloudtest::kUser, "/sync/down.txt", "from there", kMod);
  Make();
  Lines lines;
  Error err = Round(lines.Callback());
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(ReadRemote("/up.txt"), "from here");
  EXPECT_EQ(ReadRemote("/docs/inner.txt"), "nested");
  EXPECT_EQ(ReadLocal("/down.txt"), "from there");
  EXPECT_FALSE(RemoteExists("/.qorsaclouddownload")) << "the staging folder is never synced";

  auto got = lines.Get();
  EXPECT_TRUE(Has(got, ":: Upload /up.txt"));
  EXPECT_TRUE(Has(got, ":: Upload /docs/inner.txt"));
  EXPECT_TRUE(Has(got, ":: Download /down.txt"));
  EXPECT_TRUE(Has(got, ":: CreateFolder /docs"));
  // Calling back() on an empty vector is undefined, so an empty stream has to end the test here.
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().find(":: Finished"), std::string::npos) << "the round's last change is its end";
  EXPECT_FALSE(Has(got, "qorsaclouddownload"));

  // A staging file arriving on the remote side is not fetched either.
  cloud_->files().AddFile(cloudtest::kUser, "/sync/.qorsaclouddownload/theirs", "x", kMod);
  ASSERT_FALSE(Round());
  EXPECT_FALSE(ReadLocal("/.qorsaclouddownload/theirs"));
}

// Every round after the first runs after a Stop: its local checksums are what lets a rename
// go out as a move and an equal file on both sides count as one.
TEST_F(NewTest, RoundsAfterAStopStillChecksumLocalFiles) {
  WriteLocal("/a.txt", "renamed later");
  Make();
  ASSERT_FALSE(Round());
  ASSERT_EQ(ReadRemote("/a.txt"), "renamed later");
  localpath::LPath from = root_.JoinRel(relativepath::FromText("/a.txt"));
  ASSERT_FALSE(env_.Rename(from, root_.JoinRel(relativepath::FromText("/c.txt"))));
  WriteLocal("/same.txt", "both wrote this");
  // Neither side has synced this file before, so equal checksums are what tells a common file from
  // a conflict.
  cloud_->files().AddFile(cloudtest::kUser, "/sync/same.txt", "both wrote this", kMod);
  cloud_->log().Clear();
  Lines lines;
  Error err = Round(lines.Callback());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadRemote("/c.txt"), "renamed later");
  EXPECT_FALSE(RemoteExists("/a.txt"));
  auto got = lines.Get();
  // An upload here would mean that /c.txt was sent as a new file instead of moved, or that
  // /same.txt was sent although the remote side already had it.
  EXPECT_FALSE(Has(got, ":: Upload")) << testing::PrintToString(got);
  EXPECT_FALSE(Has(got, "conflict")) << testing::PrintToString(got);
  EXPECT_EQ(ReadLocal("/same.txt"), "both wrote this");
}

// A link inside the root where a folder new on the remote side belongs: nothing is written
// through it, the path is an error of its own, and nothing remote goes because of it.
TEST_F(NewTest, ALinkWhereARemoteFolderBelongsIsAnErrorOfThatPathAndNothingIsWrittenThroughIt) {
  const localpath::LPath outside = scratch_.Join("outside");
  ASSERT_FALSE(fsenv::MakeDirAll(env_, outside, 0755));
  // Two depths are tried: docs should receive a file directly, while deep would first need a
  // folder of its own, so a write of either kind would show up in outside.
  for (const char* name : {"docs", "deep"}) {
    ASSERT_EQ(::symlink(outside.String().c_str(), root_.Join(name).String().c_str()), 0);
  }
  cloud_->files().AddFile(cloudtest::kUser, "/sync/docs/d.txt", "into the link", kMod);
  cloud_->files().AddFile(cloudtest::kUser, "/sync/deep/sub/s.txt", "below the link", kMod);
  cloud_->files().AddFile(cloudtest::kUser, "/sync/plain.txt", "elsewhere", kMod);
  App& a = Make();
  // The second round starts with the paths still blocked. If it took the absent local files for
  // deletions, the remote checks below would fail.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Error err = Round();
    // A blocked path does not make the round fail; it is found through GetSyncErrors instead.
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadLocal("/plain.txt"), "elsewhere") << "the rest of the tree syncs";
    auto listed = fsenv::Default().ReadDir(outside);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty()) << "nothing was written outside the root";
    EXPECT_EQ(ReadRemote("/docs/d.txt"), "into the link");
    EXPECT_EQ(ReadRemote("/deep/sub/s.txt"), "below the link");
    std::set<std::string> paths;
    // The error is expected at the path of the link, /docs and /deep, not at the files below it.
    for (const auto& r : a.GetSyncErrors()) paths.insert(r.path());
    EXPECT_TRUE(paths.count("/docs")) << testing::PrintToString(paths);
    EXPECT_TRUE(paths.count("/deep")) << testing::PrintToString(paths);
  }
}

TEST_F(NewTest, ALineCallbackFailureEndsOnlyTheStreamNotTheRound) {
  WriteLocal("/a.txt", "a");
  WriteLocal("/b.txt", "b");
  Make();
  int calls = 0;
  Error err = Round([&](const std::string&) {
    ++calls;
    return errors::New("the caller went away");
  });
  EXPECT_FALSE(err) << err.Message();
  // Two uploads and the end of the round would give at least three lines, so a count of one shows
  // that the stream stopped at the first error. The remote files show that the round went on.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ReadRemote("/a.txt"), "a");
  EXPECT_EQ(ReadRemote("/b.txt"), "b");
}

TEST_F(NewTest, TheSyncLogListsTheNewestChangesFirst) {
  WriteLocal("/a.txt", "a");
  App& a = Make();
  EXPECT_TRUE(a.GetSyncLog(10).empty()) << "nothing recorded yet";
  ASSERT_FALSE(Round());

  WriteLocal("/b.txt", "b");
  ASSERT_FALSE(Round());

  auto all = a.GetSyncLog(10);
  ASSERT_EQ(all.size(), 4u);  // upload, end, upload, end
  // Index 0 is the end of the second round and 1 its upload; 2 is the end of the first round and 3
  // its upload.
  EXPECT_NE(all[0].find(":: Finished"), std::string::npos);
  EXPECT_NE(all[1].find(":: Upload /b.txt"), std::string::npos);
  EXPECT_NE(all[3].find(":: Upload /a.txt"), std::string::npos);
  // A smaller count gives the newest part of the same list: here the two lines of the second
  // round.
  EXPECT_EQ(a.GetSyncLog(2), std::vector<std::string>(all.begin(), all.begin() + 2));
  // Stopped between rounds, the log still answers.
  ASSERT_FALSE(a.Stop());
  EXPECT_EQ(a.GetSyncLog(10), all);
}

TEST_F(NewTest, TheChangeListPageFoldsRepeatsAndKeepsFolderChangesOut) {
  WriteLocal("/dir/f.txt", "one");
  App& a = Make();
  // Taken before Round first advances the clock, so each recorded change carries a later time than
  // this.
  const std::int64_t beforeAll = NowMs();
  ASSERT_FALSE(Round());
  ASSERT_FALSE(Round());  // nothing to do: another end of a round
  ASSERT_FALSE(Round());
  // The sync log keeps what the page folds: five lines here become two items below.
  ASSERT_EQ(a.GetSyncLog(10).size(), 5u);  // folder, upload, three ends

  auto page = Page(10, 0);
  ASSERT_EQ(page.size(), 2u) << "three ends in a row fold into the newest; the folder is left out";
  EXPECT_EQ(page[0].changetype(), T::Finished);
  EXPECT_EQ(page[1].changetype(), T::Upload);
  EXPECT_EQ(page[1].path(), "/dir/f.txt");
  // The content "one" is three bytes long.
  EXPECT_EQ(page[1].size(), 3);

  struct Case {
    int count;
    std::int64_t start;
    size_t want;
  };
  // A count of 1 gives the newest item alone. A start before the first round gives nothing, as the
  // page runs back in time from its start, while 0 sets no such limit. A count of 0 gives an empty
  // page.
  for (const Case& c : {Case{1, 0, 1}, Case{10, beforeAll, 0}, Case{0, 0, 0}}) {
    EXPECT_EQ(Page(c.count, c.start).size(), c.want) << c.count << " from " << c.start;
  }
  // The first callback failure ends the page and is its result.
  int seen = 0;
  Error err = a.GetChangeListSync(10, 0, [&](const Item&) {
    ++seen;
    return errors::New("enough");
  });
  EXPECT_EQ(err.Message(), "enough");
  // The page would hold two items, so one call shows that the error ended it early.
  EXPECT_EQ(seen, 1);
}

TEST_F(NewTest, TheFollowsPassNewChangesUntilTheirCallbackFails) {
  WriteLocal("/keep.txt", "keep");
  WriteLocal("/gone.txt", "gone");
  WriteLocal("/old.txt", "old");
  App& a = Make();
  ASSERT_FALSE(Round());

  // Guards streamed and watched, which the two follower tasks fill while the test reads them.
  std::mutex mu;
  std::vector<Item> streamed;
  std::vector<std::string> watched;
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  // The init capture gives the task its own copy of the context; cancel in the test still ends it.
  auto stream = std::async(std::launch::async, [&, ctx = ctx] {
    return a.StreamSyncChangeList(ctx, [&](const Item& i) {
      std::lock_guard lock(mu);
      streamed.push_back(i);
      return Error();
    });
  });
  auto watch = std::async(std::launch::async, [&] {
    // This follow has a context that is not cancelled. It ends through the error its callback
    // returns at the first probe upload.
    return a.WatchSyncLog(concurrent::Background(), [&](const std::string& l) -> Error {
      std::lock_guard lock(mu);
      watched.push_back(l);
      if (l.find(":: Upload /probe") != std::string::npos) return errors::New("seen enough");
      return {};
    });
  });
  ASSERT_TRUE(ProbeUntil([&] {
    std::lock_guard lock(mu);
    // A wait of zero seconds asks whether the watch has returned without blocking the next
    // attempt.
    return !streamed.empty() && watch.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  Error watchEnd = watch.get();
  EXPECT_EQ(watchEnd.Message(), "seen enough");
  {
    // The probes are thrown away, so what is counted below comes from the one round that follows.
    std::lock_guard lock(mu);
    streamed.clear();
  }

  // Each kind of change once; the stream passes files only, and no ends of rounds.
  ASSERT_FALSE(fsenv::RemoveAll(env_, root_.Join("gone.txt")));
  ASSERT_FALSE(env_.Rename(root_.Join("old.txt"), root_.Join("new.txt")));
  WriteLocal("/made/inside.txt", "x");
  cloud_->files().AddFile(cloudtest::kUser, "/sync/theirs.txt", "t", kMod);
  // A line callback makes the round wait until the followers have seen every change.
  ASSERT_FALSE(Round(Lines().Callback()));
  cancel();
  // Besides checking the result, get() waits for the task to return, after which nothing more is
  // added to streamed.
  EXPECT_TRUE(errors::Is(stream.get(), concurrent::Canceled()));

  std::lock_guard lock(mu);
  std::map<T, std::vector<std::string>> byType;
  for (const auto& i : streamed) {
    byType[i.changetype()].push_back(i.path() + (i.movepath().empty() ? "" : " => " + i.movepath()));
  }
  // The order of changes within a round is not part of the expectation, so the paths are sorted
  // before they are compared.
  for (auto& [type, paths] : byType) std::sort(paths.begin(), paths.end());
  EXPECT_EQ(byType[T::Download], std::vector<std::string>{"/theirs.txt"});
  for (T kept : {T::CreateFolder, T::DeleteFolder, T::RenameFolder, T::Finished}) {
    EXPECT_EQ(byType.count(kept), 0u) << ::changelist::Type_Name(kept);
  }
  // A local rename goes up as a rename, or as an upload and a deletion.
  using V = std::vector<std::string>;
  // count must be asked before operator[] is used with RenameFile, because operator[] inserts an
  // empty entry for a missing key and would make the kind look present.
  if (byType.count(T::RenameFile)) {
    EXPECT_EQ(byType[T::RenameFile], V{"/old.txt => /new.txt"});
    EXPECT_EQ(byType[T::Upload], V{"/made/inside.txt"});
    EXPECT_EQ(byType[T::DeleteFile], V{"/gone.txt"});
  } else {
    EXPECT_EQ(byType[T::Upload], (V{"/made/inside.txt", "/new.txt"}));
    EXPECT_EQ(byType[T::DeleteFile], (V{"/gone.txt", "/old.txt"}));
  }
}

TEST_F(NewTest, AFollowOutlivesItsApplicationUntilItsContextEnds) {
  Make();
  // Atomic because the follower's task raises it while the test polls it.
  std::atomic<int> seen{0};
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  auto stream = std::async(std::launch::async, [&, ctx = ctx] {
    return app_->StreamSyncChangeList(ctx, [&](const Item&) {
      ++seen;
      return Error();
    });
  });
  // One change seen proves that the task is already inside StreamSyncChangeList. Without this wait
  // the task could reach for app_ after the reset below.
  ASSERT_TRUE(ProbeUntil([&] { return seen > 0; }));
  // The application is destroyed while the follow is still running, so the follow has to live on
  // what it holds itself until cancel ends it.
  app_.reset();
  cancel();
  EXPECT_TRUE(errors::Is(stream.get(), concurrent::Canceled()));
}

TEST_F(NewTest, AfterARootMoveRoundsDownloadAndRecordInTheNewRoot) {
  WriteLocal("/a.txt", "a");
  App& a = Make();
  ASSERT_FALSE(Round());
  const localpath::LPath moved = scratch_.Join("Moved");
  // Both roots lie in the same scratch folder, so a rename can do the move. The copy function
  // returns an error, which would fail the move if it were used.
  Error err = a.MoveLocalRoot(moved, [](const localpath::LPath&, const localpath::LPath&) {
    return Copied{.err = errors::New("a rename was expected"), .rollback = {}};
  });
  ASSERT_FALSE(err) << err.Message();
  // The application already works in the new place; this line makes the fixture's file helpers
  // follow it.
  root_ = moved;
  cloud_->files().AddFile(cloudtest::kUser, "/sync/b.txt", "b", kMod);
  err = Round();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadLocal("/b.txt"), "b");
  // Looks below the old root, where a staging folder would appear if the download had still used
  // the old path.
  auto staged = fsenv::Exists(env_, scratch_.Join("Qorsa").Join(".qorsaclouddownload"));
  EXPECT_FALSE(staged && *staged) << "downloads are staged below the new root";
  EXPECT_TRUE(Has(a.GetSyncLog(10), ":: Download /b.txt"));
  EXPECT_EQ(Page(1, 0).size(), 1u);
}

// Across file systems the root is copied: what the copy holds leaves the old root, a file sync
// ignores too, while a file written there after the copy passed stays, and the move, done all the
// same, names it.
TEST_F(NewTest, AMoveByCopyNamesWhatStayedInTheOldRoot) {
  faultenv::FaultEnv faults(env_);
  Process p = Proc();
  p.rt.env = &faults;
  WriteLocal("/a.txt", "a");
  WriteLocal("/sub/b.txt", "b");
  WriteLocal("/.DS_Store", "ignored by sync");
  auto made = App::New(Record(), p);
  ASSERT_TRUE(made) << made.error().Message();
  app_ = std::move(*made);
  ASSERT_FALSE(Round());
  ASSERT_EQ(ReadRemote("/sub/b.txt"), "b");

  const localpath::LPath old = root_, moved = scratch_.Join("Moved");
  // EXDEV is what a rename across file systems gives. The condition limits the fault to the old
  // root itself, so renames of other paths still work.
  faults.Inject(faultenv::Fault{.op = faultenv::Op::Rename,
                                .where = [old](const localpath::LPath& at) { return at == old; },
                                .err = EXDEV});
  ASSERT_FALSE(fsenv::MakeDirAll(env_, moved, 0755)) << "the service makes the target first";
  // Shared because the rollback function returned below keeps its own hold on the copier after the
  // copy callback has ended.
  auto copier = std::make_shared<fsutil::CopyWithRollback>(fsutil::NewCopyWithRollback(env_));
  Error err = app_->MoveLocalRoot(moved, [&](const localpath::LPath& from, const localpath::LPath& to) {
    auto [rollbacker, copyErr] = copier->Copy(from, to);
    (void)rollbacker;
    // Written while the copy ran, after it had passed.
    WriteLocal("/late.txt", "written during the copy");
    return Copied{.err = copyErr, .rollback = [copier](const Error& cause) { return copier->Rollback(cause); }};
  });
  // The move returns an error although it is done: this kind of error carries the list of files
  // that stayed behind.
  const auto* kept = IsKeptInOldRoot(err);
  ASSERT_NE(kept, nullptr) << err.Message();
  std::set<std::string> named;
  for (const auto& k : kept->Kept) named.insert(k.String());
  // /a.txt, /sub/b.txt and /.DS_Store were copied and so are not named; the late file is the one
  // path left.
  EXPECT_EQ(named, (std::set<std::string>{old.Join("late.txt").String()}));
  // A failed check counts as "still there", so a disk error cannot pass for a removed file.
  EXPECT_FALSE(fsenv::Exists(env_, old.Join(".DS_Store")).value_or(true)) << "the copy holds it";
  for (const auto& k : named) EXPECT_NE(err.Message().find(k), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find(moved.String()), std::string::npos) << err.Message();
  // root_ still names the old root at this point, so this reads the file that was left there.
  EXPECT_EQ(ReadLocal("/late.txt"), "written during the copy") << "nothing left behind is deleted";

  // The move itself is done: rounds run at the new root.
  root_ = moved;
  EXPECT_EQ(ReadLocal("/sub/b.txt"), "b");
  EXPECT_FALSE(fsenv::Exists(env_, old.Join("sub")).value_or(true)) << "what was copied left the old root";
  cloud_->files().AddFile(cloudtest::kUser, "/sync/new.txt", "after the move", kMod);
  ASSERT_FALSE(Round());
  EXPECT_EQ(ReadLocal("/new.txt"), "after the move");
  EXPECT_TRUE(RemoteExists("/a.txt"));
}

// The local-file index follows the root: what it knew below the old root is below the new one,
// and what is downloaded after the move is recorded there.
TEST_F(NewTest, AfterARootMoveTheLocalFileIndexFollowsTheRoot) {
  cloud_->files().AddFile(cloudtest::kUser, "/sync/docs/a.txt", "before the move", kMod);
  App& a = Make();
  ASSERT_FALSE(Round());
  ASSERT_EQ(ReadLocal("/docs/a.txt"), "before the move");
  const localpath::LPath old = root_;
  auto known = [&](const std::string& content) {
    // The index is flushed before each lookup by checksum. A lookup that fails comes back as an
    // empty list.
    EXPECT_FALSE(t_.localFiles->ForceFlush());
    return t_.localFiles->Find(md5::Checksum(content)).value_or(std::vector<localpath::LPath>{});
  };
  // Without this check an empty answer would let the loop below pass without looking at a single
  // path.
  ASSERT_FALSE(known("before the move").empty());
  for (const auto& p : known("before the move")) ASSERT_TRUE(old.IsParentOf(p)) << p.String();

  const localpath::LPath moved = scratch_.Join("Moved");
  // No copy function is given, so the move has to manage with a rename inside the scratch folder.
  Error err = a.MoveLocalRoot(moved, {});
  ASSERT_FALSE(err) << err.Message();
  root_ = moved;
  for (const auto& p : known("before the move")) {
    EXPECT_TRUE(moved.IsParentOf(p)) << p.String();
    EXPECT_FALSE(old.IsParentOf(p)) << p.String();
  }
  cloud_->files().AddFile(cloudtest::kUser, "/sync/new.txt", "after the move", kMod);
  ASSERT_FALSE(Round());
  ASSERT_EQ(ReadLocal("/new.txt"), "after the move");
  auto after = known("after the move");
  ASSERT_FALSE(after.empty()) << "the new root is registered";
  for (const auto& p : after) EXPECT_TRUE(moved.IsParentOf(p)) << p.String();
}

// The sync service builds an application for a triggered round when it holds none, and drops it
// after the round: with the process's reports the round's failure is sent once, and the post
// outlives the application that started it.
TEST_F(NewTest, ApplicationsBuiltInTurnSendTheirFailureOnce) {
  cloud_->files().AddFile(cloudtest::kUser, "/sync/r.txt", "refused content", kMod);
  // The fault is keyed by the checksum of the content, which is part of the download path. A
  // thousand failures are meant to outlast the requests of both rounds, so neither can succeed by
  // retrying.
  cloud_->faults().Set("GET /dl/" + md5::Checksum("refused content"),
                       fakecloud::Fault{.FailNext = 1000, .Status = 403, .Body = "refused"});
  auto log = std::make_shared<synctest::LineLog>();
  Process p = Proc();
  const std::string base = cloud_->Endpoints().Diagnostics;
  // The reports live in the Process value, and each application gets a copy that shares them. That
  // is how the second one can know what the first has sent.
  p.reports = std::make_shared<Reports>(ReportsDeps{
      .rt = p.rt,
      .newClient =
          [base](const std::string& user) {
            return std::make_shared<client::Client>(client::Options{.Http = httputil::NewHttpClient(),
                                                                    .Clock = &concurrent::RealClock(),
                                                                    .ApiKey = "KEY0123456789abcdefg",
                                                                    .Username = user,
                                                                    .Base = base});
          },
      .log = log});
  for (int round = 0; round < 2; ++round) {
    app::Config c = Record();
    c.DebugMetadataUpload = DebugUploadFlags::Full;
    auto made = App::New(std::move(c), p);
    ASSERT_TRUE(made) << made.error().Message();
    // Here an error is the expected result, as the refused download makes the round fail.
    EXPECT_TRUE((*made)->TriggerSync(concurrent::Background())) << "round " << round;
    EXPECT_FALSE((*made)->Stop());
  }
  // The applications are gone by now, but a post may still be under way, so the count has to wait
  // for it.
  p.reports->Wait();
  // Two rounds failed and one tree arrived; the second failure leaves a line in the log instead.
  EXPECT_EQ(cloud_->collectors().Trees().size(), 1u) << testing::PrintToString(log->Lines());
  EXPECT_TRUE(log->Has("error already reported once"));
}

TEST_F(NewTest, AStartedApplicationSyncsAndStops) {
  WriteLocal("/started.txt", "s");
  App& a = Make();
  ASSERT_FALSE(a.Start({}, false));
  // Start does not hand back the result of a round, so the outcome is polled for.
  EXPECT_TRUE(Eventually([&] { return ReadRemote("/started.txt") == "s"; }));
  // Two lines are the least that a round with one upload leaves: the upload and the end.
  EXPECT_TRUE(Eventually([&] { return a.GetSyncLog(10).size() >= 2; })) << "the log was open for the round";
  ASSERT_FALSE(a.Stop());
  EXPECT_FALSE(a.IsRunning());
  // Started again after a stop, the change log records again.
  WriteLocal("/again.txt", "g");
  ASSERT_FALSE(a.Start({}, false));
  EXPECT_TRUE(Eventually([&] { return ReadRemote("/again.txt") == "g"; }));
  // The file reaching the cloud does not prove that its change was recorded, so the log is polled
  // separately.
  EXPECT_TRUE(Eventually([&] { return Has(a.GetSyncLog(10), ":: Upload /again.txt"); }));
  ASSERT_FALSE(a.Stop());
}

// The change log is a store of the runtime's disk like the others: a round whose record cannot be
// committed logs it and still streams its lines, and the next round's write carries that record,
// so the sync log misses nothing.
TEST_F(NewTest, ARecordTheChangeLogCouldNotCommitGoesWithTheNextRound) {
  faultenv::FaultEnv faults(env_);
  std::atomic<bool> failing = false;
  const localpath::LPath file = data_.Join("cl.sqlite");
  faults.Inject({.op = faultenv::Op::StoreCommit, .where = [&](const localpath::LPath& p) {
                   return failing && p == file;
                 }});
  // The application goes before the Env it was given.
  struct Drop {
    std::unique_ptr<App>& app;
    ~Drop() { app.reset(); }
  } drop{app_};
  Process p = Proc();
  p.rt.env = &faults;
  auto made = App::New(Record(), p);
  ASSERT_TRUE(made) << made.error().Message();
  app_ = std::move(*made);
  log::CapturedLog logged;

  WriteLocal("/a.txt", "a");
  failing = true;
  Lines lines;
  ASSERT_FALSE(Round(lines.Callback()));
  EXPECT_EQ(ReadRemote("/a.txt"), "a");
  EXPECT_TRUE(Has(lines.Get(), ":: Upload /a.txt")) << "the round's lines still show it";
  EXPECT_TRUE(logged.Has("cldb: failed to add items to sqlite: store commit " + file.String())) << logged.lines();

  failing = false;
  WriteLocal("/b.txt", "b");
  ASSERT_FALSE(Round());
  auto all = app_->GetSyncLog(10);
  ASSERT_EQ(all.size(), 4u) << testing::PrintToString(all);  // both rounds' upload and end
  EXPECT_TRUE(Has(all, ":: Upload /a.txt"));
  EXPECT_TRUE(Has(all, ":: Upload /b.txt"));
}

}  // namespace
}  // namespace qorsa::sync::app
