// The application as the daemon runs it, between rounds: the realtime loop over the root on the
// in-memory disk, the account in the fake cloud on loopback, a fake clock. Local events are
// handed in as the daemon's watcher would report them, push events as its push connection would.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/executors.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/events/fswatch/fswatch.h"
#include "pkg/events/qnote/event.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/network/download/download.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/uploader.h"
#include "pkg/network/timeout/timeout.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/workingtree/workingtree.h"
#include "remote-log-server/client/client.h"
#include "sync/app/app.h"
#include "sync/app/apptest.h"
#include "sync/db/db.h"
#include "sync/synctest/cloudround/cloudround.h"
#include "sync/synctest/synctest.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/cloudtest/heldpost.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::sync::app {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMod = 1'700'000'000'000;
constexpr auto kLimit = 20s;  // real time a test waits for the loop at most

// The push connection of the account: the test pushes, the application's remote listening
// receives until it stops.
class PushedRemote final : public sync::app::RemoteEventProvider {
 public:
  Error Wait(sync::app::RemoteCallback cb) override { return WaitOrStop(std::move(cb), {}); }
  Error WaitOrStop(sync::app::RemoteCallback cb, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    callback_ = std::move(cb);
    cv_.notify_all();
    cv_.wait(lock, stop, [] { return false; });
    callback_ = nullptr;
    return errors::New("stopped");
  }
  // A push event of the path family for a path of the sync area.
  bool Push(const std::string& rel) {
    qnote::Event e;
    e.Family = qnote::FamilyPath;
    e.Type_ = qnote::TypeNewUpload;
    e.D.From = qnote::QnotePath("/u1/Qorsa/Sync" + rel);
    sync::app::RemoteCallback cb;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kLimit, [&] { return bool(callback_); })) return false;
      cb = callback_;
    }
    return !cb(e);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  sync::app::RemoteCallback callback_;
};

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/applive-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    scratch_ = localpath::NewFromAbsolute(tmpl);
    // The stores map files of their own on disk; the same folder exists in memory for the
    // application's other files in it.
    data_ = scratch_.Join("sync");
    ASSERT_FALSE(fsenv::MakeDirAll(fsenv::Default(), data_, 0700));
    ASSERT_FALSE(fsenv::MakeDirAll(mem_, data_, 0700));
    ASSERT_FALSE(fsenv::MakeDirAll(mem_, root_, 0755));

    auto cloud = cloudtest::Started();
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    cloud_->files().AddFolder(cloudtest::kUser, "/sync");
    // The cloud client and the transfers wait on the real clock: the fake answers in real time,
    // and a limit on the ticked clock would end a call a loaded machine is still answering.
    Error started = t_.Start(*cloud_, mem_, concurrent::RealClock(), scratch_.Join("localfiles.db"));
    ASSERT_FALSE(started) << started.Message();
    observer_ = observe::New(clock_, *t_.stats);
    watcher_ = std::make_shared<workingtree::WorkWatcherImpl>(trace::NewDiscardTracer(), mem_, clock_, 1);
  }

  void TearDown() override {
    if (app_) (void)app_->Stop();
    app_.reset();
    local_.reset();
    executor_.Stop();
    t_.Stop();
    observer_.reset();
    watcher_.reset();
    cloud_.reset();
    httputil::SetExtraRootsPem("");
    (void)fsenv::RemoveAll(fsenv::Default(), scratch_);
  }

  // The diagnostics collector of the fake, for the user the application names.
  std::shared_ptr<client::Client> Collector(const std::string& user) {
    ++collectorClients_;
    return std::make_shared<client::Client>(client::Options{.Http = httputil::NewHttpClient(),
                                                            .Clock = &concurrent::RealClock(),
                                                            .ApiKey = "KEY0123456789abcdefg",
                                                            .Username = user,
                                                            .Base = cloud_->Endpoints().Diagnostics});
  }

  App& Make(DebugUploadFlags reports = DebugUploadFlags::Off) {
    app::Config c;
    c.DebugMetadataUpload = reports;
    c.LocalRoot = root_;
    c.Appdata = data_;
    c.EventTracer = log_;
    c.SourceTracer = trace::NewDiscardTracer();
    c.RemoteEventProvider = remote_;
    c.LocalEventProvider = local_;
    c.Observer = observer_.get();
    c.Api = t_.api;
    c.LocalFileDB = t_.localFiles.get();
    c.Downloader = t_.loop.get();
    c.Uploader = t_.uploader;
    c.UserFullName = "Alice";
    c.WorkWatcher = watcher_;
    const runtime::Runtime rt{.env = &mem_, .clock = &clock_, .executor = &executor_};
    auto sent = std::make_shared<Reports>(
        ReportsDeps{.rt = rt, .newClient = [this](const std::string& u) { return Collector(u); }, .log = log_});
    auto made = App::New(std::move(c), Process{.rt = rt,
                                               .reports = std::move(sent),
                                               .crashHub = apptest::QuietCrashHub(),
                                               .log = log_,
                                               .newEngine = EngineOf});
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) std::abort();
    app_ = std::move(*made);
    return *app_;
  }

  // Started, past its first round, with the realtime loop running.
  App& Running() {
    App& a = Make();
    EXPECT_FALSE(a.Start(nullptr, false));
    EXPECT_TRUE(TickUntil([&] { return log_->Has("sync full-check completed"); }));
    return a;
  }

  // The clock moves a tick at a time (past the settle time within a few) until cond holds; a
  // tick every 5 ms leaves the application's loop time to take each one.
  bool TickUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      clock_.Advance(500ms);
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }

  // The lines logged so far that hold part.
  int Count(const std::string& part) {
    auto lines = log_->Lines();
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  int FullChecks() { return Count("sync full-check completed"); }

  LPath At(const std::string& rel) { return root_.JoinRel(relativepath::FromText(rel)); }
  void WriteLocal(const std::string& rel, const std::string& content) {
    ASSERT_FALSE(fsenv::MakeDirAll(mem_, *At(rel).Dir(), 0755));
    ASSERT_FALSE(fsenv::WriteFile(mem_, At(rel), content, 0644));
  }
  // As the watcher reports a change of the file.
  void Changed(const std::string& rel) { local_->Deliver(fswatch::Event(0, relativepath::FromText(rel), fswatch::EventType::Path)); }
  std::optional<std::string> ReadLocal(const std::string& rel) {
    auto b = fsenv::ReadFile(mem_, At(rel));
    if (!b) return std::nullopt;
    return *b;
  }
  std::optional<std::string> ReadRemote(const std::string& rel) {
    auto e = cloud_->files().Get(cloudtest::kUser, "/sync" + rel);
    if (!e || e->DeletedMs || e->Folder) return std::nullopt;
    return e->Content;
  }
  void RemoveRemote(const std::string& rel) {
    const std::string top = "/sync" + rel;
    cloud_->files().WithTree(cloudtest::kUser, [&](std::map<std::string, fakecloud::Entry>& tree) {
      std::erase_if(tree, [&](const auto& kv) { return kv.first == top || kv.first.starts_with(top + "/"); });
    });
  }
  // The contents of every file below the folder on one side, the staging folder left out.
  std::vector<std::string> LocalContents(const std::string& folder = "/") {
    std::vector<std::string> out;
    auto entries = mem_.ReadDir(At(folder));
    if (!entries) return out;
    for (const auto& e : *entries) {
      const std::string rel = (folder == "/" ? "" : folder) + "/" + e.name;
      if (rel == "/.qorsaclouddownload") continue;
      if (e.IsDir()) {
        auto below = LocalContents(rel);
        out.insert(out.end(), below.begin(), below.end());
      } else {
        out.push_back(ReadLocal(rel).value_or("?"));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> RemoteContents() {
    std::vector<std::string> out;
    cloud_->files().WithTree(cloudtest::kUser, [&](std::map<std::string, fakecloud::Entry>& tree) {
      for (const auto& [path, e] : tree) {
        if (path.starts_with("/sync/") && !e.Folder && !e.DeletedMs) out.push_back(e.Content);
      }
    });
    std::sort(out.begin(), out.end());
    return out;
  }
  // Both sides hold exactly these contents.
  bool BothHold(const std::vector<std::string>& want) { return LocalContents() == want && RemoteContents() == want; }

  // A synced file on both sides, through the first round.
  App& SyncedWith(const std::string& rel, const std::string& content) {
    cloud_->files().AddFile(cloudtest::kUser, "/sync" + rel, content, kMod);
    App& a = Running();
    EXPECT_EQ(ReadLocal(rel), content);
    return a;
  }

  memenv::MemEnv mem_;
  const LPath root_ = localpath::NewFromAbsolute("/home/u/Qorsa");
  LPath scratch_, data_;
  concurrent::FakeClock clock_;
  concurrent::ThreadExecutor executor_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  cloudround::Transfers t_;
  std::unique_ptr<observe::Observer> observer_;
  std::shared_ptr<workingtree::WorkWatcherImpl> watcher_;
  std::shared_ptr<synctest::LineLog> log_ = std::make_shared<synctest::LineLog>();
  std::shared_ptr<apptest::FakeLocal> local_ = std::make_shared<apptest::FakeLocal>();
  std::shared_ptr<PushedRemote> remote_ = std::make_shared<PushedRemote>();
  std::unique_ptr<App> app_;
  std::atomic<int> collectorClients_{0};
};

TEST_F(LiveTest, AWrittenLocalFileIsUploaded) {
  App& a = Running();
  WriteLocal("/docs/new.txt", "written here");
  Changed("/docs/new.txt");
  ASSERT_TRUE(TickUntil([&] { return ReadRemote("/docs/new.txt") == "written here"; }));
  EXPECT_EQ(FullChecks(), 1) << "the realtime loop did it, not another round";
  ASSERT_FALSE(a.Stop());
}

TEST_F(LiveTest, APushedPathEventDownloadsTheRemoteChange) {
  App& a = SyncedWith("/docs/a.txt", "first");
  cloud_->files().AddFile(cloudtest::kUser, "/sync/docs/a.txt", "second", kMod + 1000);
  cloud_->files().AddFile(cloudtest::kUser, "/sync/docs/b.txt", "new there", kMod);
  ASSERT_TRUE(remote_->Push("/docs/a.txt"));
  ASSERT_TRUE(remote_->Push("/docs/b.txt"));
  ASSERT_TRUE(TickUntil([&] { return ReadLocal("/docs/a.txt") == "second" && ReadLocal("/docs/b.txt") == "new there"; }));
  EXPECT_EQ(FullChecks(), 1) << "the realtime loop did it, not another round";
  ASSERT_FALSE(a.Stop());
}

// Another device rewrote the file within the second of its previous version and kept its size:
// only the checksum tells the versions apart, and the push must still bring it down, also when
// the previous version came down just before.
TEST_F(LiveTest, APushedChangeOfContentAloneIsDownloadedRightAfterADownload) {
  App& a = SyncedWith("/docs/a.txt", "first");
  cloud_->files().AddFile(cloudtest::kUser, "/sync/docs/a.txt", "second", kMod + 1000);
  ASSERT_TRUE(remote_->Push("/docs/a.txt"));
  ASSERT_TRUE(TickUntil([&] { return ReadLocal("/docs/a.txt") == "second"; }));
  for (const char* next : {"SECOND", "s-cond"}) {
    cloud_->files().AddFile(cloudtest::kUser, "/sync/docs/a.txt", next, kMod + 1000);
    ASSERT_TRUE(remote_->Push("/docs/a.txt"));
    ASSERT_TRUE(TickUntil([&] { return ReadLocal("/docs/a.txt") == next; })) << next;
  }
  EXPECT_EQ(FullChecks(), 1) << "the realtime loop did it, not another round";
  ASSERT_FALSE(a.Stop());
}

// A change that comes while a pass is uploading another is not lost with that pass: a later pass
// of the same realtime loop takes it up.
TEST_F(LiveTest, AChangeThatArrivesWhileAPassRunsGoesUpInALaterPass) {
  App& a = Running();
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  cloud_->faults().Set("POST /upload/*", fakecloud::Fault{.BeforeBody = [&] {
    std::unique_lock lock(mu);
    if (released) return;
    held = true;
    cv.notify_all();
    cv.wait_for(lock, kLimit, [&] { return released; });
  }});
  WriteLocal("/first.txt", "first");
  Changed("/first.txt");
  ASSERT_TRUE(TickUntil([&] {
    std::lock_guard lock(mu);
    return held;
  }));
  WriteLocal("/docs/second.txt", "second");
  Changed("/docs/second.txt");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(TickUntil([&] { return ReadRemote("/first.txt") == "first" && ReadRemote("/docs/second.txt") == "second"; }));
  EXPECT_EQ(FullChecks(), 1) << "the realtime loop did it, not another round";
  ASSERT_FALSE(a.Stop());
}

// A local edit while a remote change of the same file is on its way: neither version is lost.
TEST_F(LiveTest, ALocalEditMeetsARemoteChangeOfTheSameFile) {
  App& a = SyncedWith("/a.txt", "base");
  WriteLocal("/a.txt", "edited here");
  Changed("/a.txt");
  cloud_->files().AddFile(cloudtest::kUser, "/sync/a.txt", "edited there", kMod + 5000);
  // The local edit settles, and is acted on, before the push arrives.
  ASSERT_TRUE(TickUntil([&] { return log_->Has("sync.localaction.failed") || ReadRemote("/a.txt") == "edited here"; }));
  ASSERT_TRUE(remote_->Push("/a.txt"));
  ASSERT_TRUE(TickUntil([&] { return BothHold({"edited here", "edited there"}); }))
      << "local: " << testing::PrintToString(LocalContents()) << " remote: " << testing::PrintToString(RemoteContents());
  ASSERT_FALSE(a.Stop());
}

// A local edit and a remote delete of the same file, one of whose events is still on its way when
// a pass takes up the other: that pass finds the file changed on the late side too, the edit
// survives and goes up, and the late event changes nothing. Another synced file keeps the remote
// side from reading as emptied, whose guard would stop the loop before any of this.
class EditMeetsDeleteTest : public LiveTest {
 protected:
  void Run(bool editFirst) {
    cloud_->files().AddFile(cloudtest::kUser, "/sync/b.txt", "other", kMod);
    App& a = SyncedWith("/a.txt", "base");
    WriteLocal("/a.txt", "edited here");
    RemoveRemote("/a.txt");
    auto early = [&] { return editFirst ? (Changed("/a.txt"), true) : remote_->Push("/a.txt"); };
    auto late = [&] { return editFirst ? remote_->Push("/a.txt") : (Changed("/a.txt"), true); };
    const std::vector<std::string> want = {"edited here", "other"};
    ASSERT_TRUE(early());
    // Back in the realtime loop after the full check that the pass handed over to.
    ASSERT_TRUE(TickUntil([&] { return BothHold(want) && Count("sync event loop started") == 2; }))
        << "local: " << testing::PrintToString(LocalContents()) << " remote: " << testing::PrintToString(RemoteContents())
        << "\n" << testing::PrintToString(log_->Lines());
    const int passes = Count("=> [Idle]");
    ASSERT_TRUE(late());
    ASSERT_TRUE(TickUntil([&] { return Count("=> [Idle]") > passes; })) << testing::PrintToString(log_->Lines());
    EXPECT_EQ(LocalContents(), want);
    EXPECT_EQ(RemoteContents(), want);
    ASSERT_FALSE(a.Stop());
  }
};

TEST_F(EditMeetsDeleteTest, ARemoteDeleteMeetsAnUnsettledLocalEdit) { Run(false); }
TEST_F(EditMeetsDeleteTest, ALocalEditMeetsAnUnsettledRemoteDelete) { Run(true); }

// Excluding a folder mid-run forgets what sync knew below it and deletes nothing on either side.
TEST_F(LiveTest, ASelectiveChangeMidRunDropsTheRecordsBelowAndDeletesNothing) {
  cloud_->files().AddFile(cloudtest::kUser, "/sync/keep/k.txt", "kept", kMod);
  cloud_->files().AddFile(cloudtest::kUser, "/sync/photos/2020/p.jpg", "picture", kMod);
  App& a = Running();
  ASSERT_EQ(ReadLocal("/photos/2020/p.jpg"), "picture");
  ASSERT_FALSE(a.Stop());
  ASSERT_FALSE(a.SetSelective({"photos"}));
  ASSERT_FALSE(a.Start(nullptr, false));
  // Changes below the excluded folder are left alone from now on.
  WriteLocal("/photos/2020/later.jpg", "not synced");
  Changed("/photos/2020/later.jpg");
  WriteLocal("/keep/new.txt", "synced");
  Changed("/keep/new.txt");
  ASSERT_TRUE(TickUntil([&] {
    for (const auto& l : a.GetSyncLog(10))
      if (l.find(":: Upload /keep/new.txt") != std::string::npos) return true;
    return false;
  }));
  ASSERT_FALSE(a.Stop());
  EXPECT_EQ(ReadRemote("/keep/new.txt"), "synced");
  app_.reset();

  EXPECT_EQ(ReadLocal("/photos/2020/p.jpg"), "picture");
  EXPECT_EQ(ReadRemote("/photos/2020/p.jpg"), "picture");
  EXPECT_FALSE(ReadRemote("/photos/2020/later.jpg"));
  auto database = db::Database::New(db::Dependencies{.env = mem_}, data_.Join("database"));
  ASSERT_TRUE(database);
  ASSERT_FALSE((*database)->Open());
  auto [tree, err] = (*database)->LoadTree(db::Root(std::string(root_.ToBytes())));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(tree.TryGet(synctest::P("/photos/2020")));
  EXPECT_FALSE(tree.ContainsFile(synctest::P("/photos/2020/p.jpg")));
  EXPECT_TRUE(tree.ContainsFile(synctest::P("/keep/k.txt")));
  EXPECT_TRUE(tree.ContainsFile(synctest::P("/keep/new.txt")));
  ASSERT_FALSE((*database)->Close());
}

// A download the service refuses for no reason sync knows: every round fails with the same error,
// one worth a report, until the refusal is lifted.
class ReportTest : public LiveTest {
 protected:
  void RefuseTheDownload() {
    cloud_->files().AddFile(cloudtest::kUser, "/sync/r.txt", "refused content", kMod);
    cloud_->faults().Set("GET /dl/" + md5::Checksum("refused content"),
                         fakecloud::Fault{.FailNext = 1000, .Status = 403, .Body = "refused"});
  }
  int Failures() { return Count("sync.full.error"); }
  // The loop's wait passes and the next round fails too.
  bool NextFailure() {
    const int before = Failures();
    return TickUntil([&] { return Failures() > before; });
  }
  size_t Posts() { return cloud_->collectors().Trees().size(); }
};

TEST_F(ReportTest, AFailedRoundIsReportedOnceWhileReportsAreOn) {
  RefuseTheDownload();
  App& a = Make(DebugUploadFlags::Full);
  ASSERT_FALSE(a.Start(nullptr, false));
  ASSERT_TRUE(TickUntil([&] { return Failures() == 1; }));
  // Not ticked from here: the post's time limit runs on the application's clock.
  ASSERT_TRUE(testsupport::Eventually([&] { return Posts() == 1; })) << testing::PrintToString(log_->Lines());
  const auto post = cloud_->collectors().Trees()[0];
  EXPECT_EQ(post.Header("x-report-username"), cloudtest::kUser);
  ASSERT_FALSE(post.Parts.empty());
  EXPECT_EQ(post.Parts[0].Get("name"), "err.json");
  EXPECT_NE(post.Parts[0].Content.find("download"), std::string::npos) << post.Parts[0].Content;

  // The same failure round after round is sent no more.
  ASSERT_TRUE(NextFailure());
  ASSERT_TRUE(NextFailure());
  EXPECT_TRUE(testsupport::Eventually([&] { return Count("error already reported once") == 2; }));
  EXPECT_EQ(Posts(), 1u) << testing::PrintToString(log_->Lines());
  EXPECT_EQ(collectorClients_, 1);

  cloud_->faults().Clear();
  ASSERT_TRUE(TickUntil([&] { return ReadLocal("/r.txt") == "refused content"; }));
  ASSERT_FALSE(a.Stop());
  EXPECT_EQ(Posts(), 1u);
}

TEST_F(ReportTest, NothingIsSentWhileReportsAreOff) {
  RefuseTheDownload();
  App& a = Make(DebugUploadFlags::Off);
  ASSERT_FALSE(a.Start(nullptr, false));
  ASSERT_TRUE(TickUntil([&] { return Count("sync-debug-metadata-upload == off") == 1; }));
  // Turned on later, the failure met while off is not sent after the restart either.
  a.SetDebugMetadataUploadFlags(DebugUploadFlags::Full);
  ASSERT_TRUE(NextFailure());
  ASSERT_TRUE(testsupport::Eventually([&] { return Count("error already reported once") == 1; }));
  ASSERT_FALSE(a.Stop());
  app_.reset();  // waits for any post under way
  EXPECT_EQ(Posts(), 0u);
  EXPECT_EQ(Count("qorsad.sync.upload-diagnostics start"), 0);
}

// The collector takes the post and does not answer: the loop waits, restarts and syncs as
// before, and stops, while the post is held.
TEST_F(ReportTest, AStalledCollectorHoldsUpNeitherTheLoopNorItsStop) {
  auto held = cloudtest::HoldNext(cloud_->collectors(), "tree");
  RefuseTheDownload();
  App& a = Make(DebugUploadFlags::StackOnly);
  ASSERT_FALSE(a.Start(nullptr, false));
  ASSERT_TRUE(TickUntil([&] { return Failures() == 1; }));
  ASSERT_TRUE(held->WaitArrived(kLimit));
  cloud_->faults().Clear();
  // Well within the post's limit of two minutes: the post is still under way.
  clock_.Advance(kRestartAfterError);
  EXPECT_TRUE(testsupport::Eventually([&] { return ReadLocal("/r.txt") == "refused content"; }))
      << testing::PrintToString(log_->Lines());
  EXPECT_TRUE(testsupport::Eventually([&] { return FullChecks() == 1; }));
  EXPECT_FALSE(a.Stop());
  EXPECT_EQ(Count("qorsad.sync.upload-diagnostics ok"), 0) << "the post ended before the round and the stop";
  held->Release();
  app_.reset();  // waits for the post
  EXPECT_EQ(Count("qorsad.sync.upload-diagnostics ok"), 1);
}

}  // namespace
}  // namespace qorsa::sync::app
