#include "pkg/network/transfer/manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/errors/coded/coded.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/download/fixture_test.h"
#include "pkg/network/transfer/sides.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/trace/trace.h"
#include "pkg/report/workingtree/workingtree.h"
#include "tools/testsupport/asleep.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::transfer {
namespace {
namespace manager_test {

namespace fs = std::filesystem;
using download::Content;
using download::Lines;
using download::ReadAll;

// The manager works in the background, so tests wait for a state and do not assume it. The limit
// is generous because it costs time only when the state never comes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return testsupport::Eventually(pred, limit);
}

// Wraps the real performer: can hold items until released (or cancelled, which ends them as
// the download path does, with ErrAborted) and can fail chosen items.
class GatePerformer final : public Performer {
 public:
  explicit GatePerformer(std::shared_ptr<Performer> inner) : inner_(std::move(inner)) {}

  // Counts the call, waits at the gate if it is shut, then asks the failure hook, and only then
  // does the real download. An item cancelled at the gate reaches neither the hook nor the inner
  // performer.
  Error Start(TransferRequest& req) override {
    // Counted before the gate, so held items and repeated tries are included.
    ++started;
    concurrent::Chan<concurrent::Unit> open;
    {
      std::lock_guard lock(mu_);
      // Only the handle is copied under the lock. Waiting with the lock held would block Release,
      // which needs the same lock to open the gate.
      open = open_;
    }
    // An empty handle means the gate is open, and the item goes straight through.
    if (open) {
      ++held;
      bool cancelled = false;
      // Nothing is ever sent on the channel. Closing it makes the receive ready for every waiter
      // at once, and the request's context ends the wait if the transfer is paused, cancelled or
      // shut down first.
      concurrent::Select()
          .Recv(open, [](concurrent::Unit, bool) {})
          .Recv(req.Context.Done(), [&](concurrent::Unit, bool) { cancelled = true; })
          .Wait();
      // Lowered on both ways out, so the counter is the number of items waiting now and not a
      // running total.
      --held;
      if (cancelled) return aborterror::ErrAborted();
    }
    // Asked after the gate, so a test may set the hook while items are held and still have it
    // apply to them. The hook's empty error lets the item go on to the real performer.
    if (fail) {
      if (Error err = fail(req)) return err;
    }
    return inner_->Start(req);
  }
  // Shuts the gate for calls that arrive from now on; those already past it are not stopped. Call
  // it before the transfer begins to catch every item.
  void Hold() {
    std::lock_guard lock(mu_);
    open_ = concurrent::Chan<concurrent::Unit>::Make();
  }
  // Closing wakes all held items, and dropping the handle lets later ones pass without waiting.
  // With the gate already open this does nothing.
  void Release() {
    std::lock_guard lock(mu_);
    if (open_) open_.Close();
    open_ = {};
  }

  // Read without the lock, so set it before items run or while all running ones are held at the
  // gate.
  std::function<Error(const TransferRequest&)> fail;
  std::atomic<int> started{0};
  std::atomic<int> held{0};

 private:
  std::shared_ptr<Performer> inner_;
  std::mutex mu_;
  concurrent::Chan<concurrent::Unit> open_;
};

// The download side over a lister that the test controls.
class ScriptedLister final : public RemoteLister {
 public:
  // Hands over the whole scripted list in one batch, then reports its total once. Path and filter
  // are ignored, so odd names in the list reach the manager just as the test wrote them.
  Error ListDownloadableForPathFunc(const RPath&, const std::function<bool(const Count&)>& progress,
                                    const std::function<void(const std::vector<qftp::Downloadable>&)>& batch,
                                    qftp::SelectionFilter&) override {
    batch(items);
    Count c;
    for (const auto& d : items) c.AddFile(d.Size);
    progress(c);
    return Error();
  }
  // The source is declared a folder, so each item's destination is worked out from its path below
  // the source.
  Result<bool> PathIsFile(const RPath&) override { return false; }
  std::vector<qftp::Downloadable> items;
};

// A remote path shown as its own text.
class OwnText final : public PublicPaths {
 public:
  Result<std::string> PublicPath(const RPath& p) override { return p.String(); }
};

// The hidden-files setting as the test gives it; the path `always` and what is below it are
// always left out.
class TestRules final : public UploadRules {
 public:
  explicit TestRules(bool hidden = false, std::string always = "") : hidden_(hidden), always_(std::move(always)) {}
  bool IgnoreHiddenFiles() override { return hidden_; }
  bool AlwaysIgnored(const LPath& p, const LPath&, const std::vector<LPath>&) override {
    return !always_.empty() && (p.String() == always_ || p.String().starts_with(always_ + "/"));
  }

 private:
  bool hidden_;
  std::string always_;
};

// Lets the upload direction be configured without a network: each upload succeeds at once and
// leaves only its remote destination behind. The lock allows calls from several threads.
class RecordingUploader final : public Performer {
 public:
  Error Start(TransferRequest& req) override {
    std::lock_guard lock(mu);
    got.push_back(req.DestPath.Remote.String());
    return Error();
  }
  std::mutex mu;
  std::vector<std::string> got;
};

class ManagerTest : public download::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    appdata_ = dir_.Join("appdata");
    fs::create_directories(appdata_.String());
    dest_ = dir_.Join("out", "dest");
    fs::create_directories(dir_.Join("out").String());
    lister_ = NewRemoteLister(api_.downloads, api_.files);
    gate_ = std::make_shared<GatePerformer>(std::make_shared<CheckedDownloadPerformer>(*loop_, fsenv::Default()));
    uploads_ = std::make_shared<RecordingUploader>();
    observer_ = observe::New(concurrent::RealClock(), stats_);
    watcher_ = std::make_shared<workingtree::WorkWatcherImpl>(trace::NewDiscardTracer(), fsenv::Default(),
                                                              concurrent::RealClock(), 1);
  }
  void TearDown() override {
    mgr_.reset();
    if (watcher_) watcher_->Stop();
    CloudFixture::TearDown();
  }

  void Make(std::shared_ptr<RemoteLister> lister = nullptr) {
    Config cfg;
    cfg.Appdata = appdata_;
    cfg.LocalFileDB = db_.get();
    cfg.Observer = observer_.get();
    cfg.WorkWatcher = watcher_.get();
    cfg.Notify = [this](const api::Notification& n) {
      std::lock_guard lock(mu_);
      notes_.push_back(n);
    };
    cfg.DownloadFileApi = std::make_shared<RemoteApi>(lister ? lister : lister_, fsenv::Default());
    cfg.DownloadPerformer = gate_;
    cfg.UploadFileApi = std::make_shared<LocalApi>(fsenv::Default(), std::make_shared<TestRules>());
    cfg.Paths = std::make_shared<OwnText>();
    cfg.Fs = &fsenv::Default();
    cfg.Clock = &concurrent::RealClock();
    cfg.UploadPerformer = uploads_;
    auto m = New(cfg);
    ASSERT_TRUE(m) << m.error().Message();
    mgr_ = *m;
  }

  // Files under /sync/src on the fake; their contents by name.
  std::map<std::string, std::string> PutTree(int n, const std::string& folder = "src") {
    std::map<std::string, std::string> out;
    for (int i = 0; i < n; ++i) {
      // Odd numbers go into a subfolder: three files become f0.bin, sub/f1.bin and f2.bin.
      std::string name = (i % 2 ? "sub/" : "") + std::string("f") + std::to_string(i) + ".bin";
      std::string content = Content(100 + i, i + 1);
      files().AddFile("alice", "/sync/" + folder + "/" + name, content, 1700000000000 + i);
      // The key is the path below the source folder, so joining it to the destination gives the
      // place where the downloaded file should be.
      out[name] = content;
    }
    return out;
  }

  // Does the two steps a client does: prepare lists the source and yields an ID, begin names the
  // destination. The destination member is read at the call, so a test changes it between two
  // calls to keep their files apart. Returns an empty ID when preparing fails. With no retries
  // each item is tried once.
  std::string PrepareAndBegin(const std::string& folder = "src", int maxRetries = 0) {
    DownloadBatchRequest req;
    req.RemotePath = RPath(remotepath::Sync, "/" + folder);
    req.MaxRetries = maxRetries;
    auto id = mgr_->PrepareDownload(req, [](const Count&) { return true; });
    EXPECT_TRUE(id) << id.error().Message();
    if (!id) return "";
    // An error object is true when it holds an error, so expecting false means success. A Result
    // is the other way round and is true when it holds a value.
    EXPECT_FALSE(mgr_->BeginDownload(*id, dest_));
    return *id;
  }

  // Asks the manager anew each time and returns a copy, so a test that needs several fields of one
  // entry takes it once and keeps it.
  std::vector<TransferState> History() { return mgr_->ListDownloadStates().Completed; }

  LPath appdata_, dest_;
  std::shared_ptr<RemoteLister> lister_;
  std::shared_ptr<GatePerformer> gate_;
  std::shared_ptr<RecordingUploader> uploads_;
  iostats::IOStats stats_{concurrent::RealClock()};
  std::unique_ptr<observe::Observer> observer_;
  std::shared_ptr<workingtree::WorkWatcherImpl> watcher_;
  std::shared_ptr<TransferBatchManager> mgr_;
  std::mutex mu_;
  std::vector<api::Notification> notes_;
};

TEST_F(ManagerTest, NotMadeWithoutAFileSystemOrAClock) {
  concurrent::FakeClock clock;
  struct Case {
    fsenv::Env* fs;
    concurrent::Clock* clock;
  };
  // Each case leaves out exactly one of the two required parts, so neither check can hide behind
  // the other.
  for (const Case& c : {Case{nullptr, &clock}, Case{&fsenv::Default(), nullptr}}) {
    Config cfg;
    cfg.Appdata = appdata_;
    cfg.Fs = c.fs;
    cfg.Clock = c.clock;
    auto m = New(cfg);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "transfers: no file system or clock given");
  }
  // The refusal has to come before the queue folders are made.
  EXPECT_FALSE(fs::exists(appdata_.Join("downloads").String()));
}

TEST_F(ManagerTest, NotMadeWithoutARequiredPartWhichTheRefusalNames) {
  const std::vector<std::pair<std::string, std::function<void(Config&)>>> cases = {
      {"local-file index", [](Config& c) { c.LocalFileDB = nullptr; }},
      {"transfer observer", [](Config& c) { c.Observer = nullptr; }},
      {"work watcher", [](Config& c) { c.WorkWatcher = nullptr; }},
      {"notification sink", [](Config& c) { c.Notify = nullptr; }},
      {"public paths", [](Config& c) { c.Paths = nullptr; }},
      {"download source", [](Config& c) { c.DownloadFileApi = nullptr; }},
      {"download performer", [](Config& c) { c.DownloadPerformer = nullptr; }},
      {"upload source", [](Config& c) { c.UploadFileApi = nullptr; }},
      {"upload performer", [](Config& c) { c.UploadPerformer = nullptr; }},
  };
  for (const auto& [name, drop] : cases) {
    Config cfg;
    cfg.Appdata = appdata_;
    cfg.LocalFileDB = db_.get();
    cfg.Observer = observer_.get();
    cfg.WorkWatcher = watcher_.get();
    cfg.Notify = [](const api::Notification&) {};
    cfg.Paths = std::make_shared<OwnText>();
    cfg.DownloadFileApi = std::make_shared<RemoteApi>(lister_, fsenv::Default());
    cfg.DownloadPerformer = gate_;
    cfg.UploadFileApi = std::make_shared<LocalApi>(fsenv::Default(), std::make_shared<TestRules>());
    cfg.UploadPerformer = uploads_;
    cfg.Fs = &fsenv::Default();
    cfg.Clock = &concurrent::RealClock();
    drop(cfg);
    auto m = New(cfg);
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().Message(), "transfers: no " + name + " given");
  }
  EXPECT_FALSE(fs::exists(appdata_.Join("downloads").String()));
}

TEST_F(ManagerTest, RefusedWhileStoppedWithNothingOnDisk) {
  Make();
  // Making the manager may already put folders into the data directory, so the listing is compared
  // with the one taken before the refused calls and is not expected to be empty.
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(appdata_.String())) out.push_back(e.path().string());
    return out;
  };
  auto before = listing();
  DownloadBatchRequest req;
  req.RemotePath = RPath(remotepath::Sync, "/src");
  auto id = mgr_->PrepareDownload(req, nullptr);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "cannot start a new download when stopped");
  EXPECT_EQ(mgr_->RetryUpload("x", nullptr).Message(), "cannot retry a upload when stopped");
  EXPECT_EQ(listing(), before);
  ASSERT_FALSE(mgr_->Start(false));
  EXPECT_FALSE(mgr_->Start(false));  // a second start does nothing
}

// A single downloaded file gets the time of its arrival, access and modification alike.
TEST_F(ManagerTest, ASingleFileGetsThePresentTime) {
  PutTree(1);
  Make();
  ASSERT_FALSE(mgr_->Start(false));
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  DownloadBatchRequest req;
  req.RemotePath = RPath(remotepath::Sync, "/src/f0.bin");
  auto id = mgr_->PrepareDownload(req, [](const Count&) { return true; });
  ASSERT_TRUE(id) << id.error().Message();
  // For a single file the destination is the full path of the file, new name included, not the
  // folder to put it in.
  ASSERT_FALSE(mgr_->BeginDownload(*id, dest_.Join("f0.bin")));
  ASSERT_TRUE(WaitFor([&] { return History().size() == 1; }));
  ASSERT_TRUE(History()[0].Errors.empty());
  struct stat st {};
  ASSERT_EQ(stat(dest_.Join("f0.bin").c_str(), &st), 0);
  const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  for (const timespec& t : {st.st_mtim, st.st_atim}) {
    // Seconds and nanoseconds become milliseconds: 1700000000 s and 500000000 ns give
    // 1700000000500.
    const int64_t ms = int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    // A second of slack on either side allows for file systems with coarse time stamps. The time
    // given to the fake file lies years outside this window, so copying it would be noticed.
    EXPECT_GE(ms, before - 1000);
    EXPECT_LE(ms, after + 1000);
  }
}

TEST_F(ManagerTest, DownloadOfAFolderEndsInTheHistory) {
  auto tree = PutTree(5);
  Make();
  ASSERT_FALSE(mgr_->Start(false));
  DownloadBatchRequest req;
  req.RemotePath = RPath(remotepath::Sync, "/src");
  std::vector<Count> seen;
  auto id = mgr_->PrepareDownload(req, [&](const Count& c) {
    seen.push_back(c);
    return true;
  });
  ASSERT_TRUE(id) << id.error().Message();
  // The ID is ten lowercase hex digits, and it also names the transfer's queue folder, as the next
  // checks on disk show.
  EXPECT_EQ(id->size(), 10u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Files, 5);
  EXPECT_TRUE(fs::exists(appdata_.Join("downloads", *id, "db").String()));
  // A download needs somewhere to go: refused, and the transfer stays pending.
  EXPECT_EQ(mgr_->BeginDownload(*id, LPath()).Message(), "no download destination given");
  // A wrong ID is refused without using up the pending transfer, which is why the right ID still
  // works on the next call. That call does use it up, so a repeat finds nothing pending.
  EXPECT_EQ(mgr_->BeginDownload("0000000000", dest_).Message(),
            fmt::format("pending transfer ID [{}] does not match provided ID [0000000000]", *id));
  ASSERT_FALSE(mgr_->BeginDownload(*id, dest_));
  EXPECT_EQ(mgr_->BeginDownload(*id, dest_).Message(), "no pending transfer");
  Error waited = mgr_->WaitForDownload(*id);
  // Already finished before the wait began is also fine: then it is in the history.
  if (waited) {
    EXPECT_EQ(waited.Message(), fmt::format("could not find transfer with ID {}", *id));
  }
  ASSERT_TRUE(WaitFor([&] { return History().size() == 1; }));
  for (const auto& [name, content] : tree) EXPECT_EQ(ReadAll(dest_.Join(name)), content) << name;
  auto h = History()[0];
  EXPECT_EQ(h.TransferID, *id);
  EXPECT_EQ(h.Total.Files, 5);
  EXPECT_EQ(h.Remaining.Files, 0);
  EXPECT_TRUE(h.Errors.empty());
  EXPECT_FALSE(h.CriticalError);
  // The queue folder lasts only as long as the transfer. After that the history entry is all that
  // is kept.
  EXPECT_FALSE(fs::exists(appdata_.Join("downloads", *id).String()));
  {
    // Read without a further wait, so the test relies on the notification having gone out by the
    // time the entry shows in the history.
    std::lock_guard lock(mu_);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0].notification(), api::Notification::DownloadComplete);
    EXPECT_EQ(notes_[0].files().files(), 5);
  }
  auto listed = mgr_->ListDownloads();
  // With nothing running, the current download is still present in the message but has an empty ID
  // and the start time of a default state, the same number that the records test expects.
  EXPECT_EQ(listed.currentdownload().id(), "");
  EXPECT_EQ(listed.currentdownload().startedtimems(), -6795364578871);
  ASSERT_EQ(listed.completeddownloads_size(), 1);
  EXPECT_EQ(listed.completeddownloads(0).remote(), "/sync/src");
  EXPECT_GT(listed.completeddownloads(0).completedtimems(), 0);
  // The history outlives the manager.
  mgr_.reset();
  Make();
  // The entry is there before the new manager is started: the history is read from disk without
  // Start.
  ASSERT_EQ(History().size(), 1u);
  EXPECT_EQ(History()[0].TransferID, *id);
}

TEST_F(ManagerTest, PauseKeepsTheTransferAndResumeFinishesIt) {
  auto tree = PutTree(4);
  Lines lines;
  Make();
  ASSERT_FALSE(mgr_->Start(false));
  gate_->Hold();
  std::string id = PrepareAndBegin();
  // Waiting until all four items are held makes sure the pause meets every one of them in flight
  // and none finished.
  ASSERT_TRUE(WaitFor([&] { return gate_->held == 4; }));
  ASSERT_FALSE(mgr_->Pause());
  EXPECT_EQ(mgr_->Pause().Message(), "cannot pause unidirectional manager: already paused");
  EXPECT_TRUE(lines.Has("Transfer " + id + " paused"));
  auto st = mgr_->ListDownloadStates();
  EXPECT_EQ(st.Current.TransferID, id);
  // The pause ended the held items with an abort, yet all four still count as remaining and none
  // as failed.
  EXPECT_EQ(st.Current.Remaining.Files, 4);
  EXPECT_TRUE(st.Completed.empty());
  // Opened only after the pause, so no item could slip through and finish before it.
  gate_->Release();
  ASSERT_FALSE(mgr_->Resume());
  EXPECT_EQ(mgr_->Resume().Message(), "cannot resume unidirectional manager: already running");
  ASSERT_TRUE(WaitFor([&] { return History().size() == 1; }));
  EXPECT_EQ(History()[0].TransferID, id);
  EXPECT_TRUE(History()[0].Errors.empty());
  for (const auto& [name, content] : tree) EXPECT_EQ(ReadAll(dest_.Join(name)), content) << name;
}

TEST_F(ManagerTest, ARunningTransferIsAGroupOfTheReportAndARootOfTheRegistryUntilItEnds) {
  PutTree(2);
  Make();
  ASSERT_FALSE(mgr_->Start(false));
  gate_->Hold();
  std::string id = PrepareAndBegin();
  ASSERT_TRUE(WaitFor([&] { return gate_->held == 2; }));
  auto group = observer_->PollGroup(id);
  ASSERT_TRUE(group) << group.error().Message();
  EXPECT_EQ(group->totalfiles(), 2);
  auto roots = [&] {
    std::vector<std::string> out;
    for (const auto& t : watcher_->WorkingTrees()) out.push_back(t->Root().String());
    return out;
  };
  EXPECT_EQ(roots(), std::vector<std::string>{dest_.String()});
  gate_->Release();
  ASSERT_TRUE(WaitFor([&] { return History().size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return !observer_->PollGroup(id) && roots().empty(); }));
}

TEST_F(ManagerTest, CancelDropsTheCurrentTransferAndStartsTheNext) {
  PutTree(2, "one");
  PutTree(2, "two");
  Lines lines;
  Make();
  ASSERT_FALSE(mgr_->Start(false));
  gate_->Hold();
  std::string first = PrepareAndBegin("one");
  ASSERT_TRUE(WaitFor([&] { return gate_->held == 2; }));
  // The second transfer gets its own destination, so its files cannot be mistaken for those of the
  // first.
  dest_ = dir_.Join("out", "dest2");
  std::string second = PrepareAndBegin("two");
  auto st = mgr_->ListDownloadStates();
  EXPECT_EQ(st.Current.TransferID, first);
  ASSERT_EQ(st.Queue.size(), 1u);
  EXPECT_EQ(st.Queue[0].TransferID, second);
  // Positions count the waiting transfers from 1; the running one has no place in the queue.
  EXPECT_EQ(st.Queue[0].Position, 1);
  // This list covers the running transfer as well as the waiting one.
  EXPECT_EQ(mgr_->CurrentDownloads().size(), 2u);
  gate_->Release();
  ASSERT_FALSE(mgr_->CancelDownload(first));
  // Neither this nor the folder check waits, so the cancel must have stopped the transfer and
  // removed its queue by the time it returns.
  EXPECT_TRUE(lines.Has("Transfer " + first + " aborted"));
  EXPECT_FALSE(fs::exists(appdata_.Join("downloads", first).String()));
  ASSERT_TRUE(WaitFor([&] { return History().size() == 1; }));
  EXPECT_EQ(History()[0].TransferID, second);
  EXPECT_EQ(mgr_->CancelDownload("nope").Message(), "No such transfer to cancel: nope");
  ASSERT_FALSE(mgr_->CancelDownload(second));  // only in the history: the entry goes
  EXPECT_TRUE(History().empty());
}

// A client waiting on a queued transfer learns of its cancel, reset or shutdown at once, as
// one waiting on the running transfer does.
TEST_F(ManagerTest, WaitersOfAQueuedTransferReturnWhenItIsCancelledResetOrShutDown) {
  const std::map<std::string, std::function<Error(TransferBatchManager&, const std::string&)>> ends{
      {"cancel", [](TransferBatchManager& m, const std::string& id) { return m.CancelDownload(id); }},
      {"reset", [](TransferBatchManager& m, const std::string&) { return m.Reset(); }},
      {"shutdown", [](TransferBatchManager& m, const std::string&) { return m.Shutdown(); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    PutTree(2, "one");
    PutTree(2, "two");
    Make();
    ASSERT_FALSE(mgr_->Start(false));
    gate_->Hold();
    dest_ = dir_.Join("out", name + "1");
    std::string running = PrepareAndBegin("one");
    ASSERT_TRUE(WaitFor([&] { return gate_->held == 2; }));
    dest_ = dir_.Join("out", name + "2");
    std::string queued = PrepareAndBegin("two");
    std::atomic<pid_t> queuedWaiter{0}, runningWaiter{0};
    auto waitQueued = std::async(std::launch::async, [&] {
      queuedWaiter = testsupport::ThreadId();
      return mgr_->WaitForDownload(queued);
    });
    auto waitRunning = std::async(std::launch::async, [&] {
      runningWaiter = testsupport::ThreadId();
      return mgr_->WaitForDownload(running);
    });
    // Both clients wait before the end comes.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return testsupport::Asleep(queuedWaiter) && testsupport::Asleep(runningWaiter); }));
    EXPECT_FALSE(end(*mgr_, queued));
    ASSERT_EQ(waitQueued.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(errors::Is(waitQueued.get(), aborterror::ErrAborted()));
    if (name == "cancel") {
      EXPECT_EQ(waitRunning.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
      ASSERT_FALSE(mgr_->CancelDownload(running));
    }
    ASSERT_EQ(waitRunning.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(errors::Is(waitRunning.get(), aborterror::ErrAborted()));
    gate_->Release();
    mgr_.reset();
  }
}

TEST_F(ManagerTest, RetryRunsTheFailedItemsAndKeepsTheEntryUntilTheNewQueueExists) {
  auto tree = PutTree(3);
  Make();
  ASSERT_FALSE(mgr_->Start(false));
  std::atomic<bool> failing{true};
  gate_->fail = [&](const TransferRequest& r) {
    // The flag is atomic because the test clears it while the manager's threads may be reading it.
    if (failing && r.SourcePath.Remote.Base() == "f2.bin") return errors::New("service said no");
    return Error();
  };
  std::string id = PrepareAndBegin("src", 2);
  ASSERT_TRUE(WaitFor([&] { return History().size() == 1; }));
  auto h = History()[0];
  ASSERT_EQ(h.Errors.size(), 1u);
  EXPECT_EQ(h.Errors[0].Attempts, 3);  // tried MaxRetries + 1 times
  EXPECT_EQ(h.Errors[0].Errors.back().Message, "service said no");
  // Two good files are started once each, and the failing one three times, its first try and two
  // retries: five in all.
  EXPECT_EQ(gate_->started, 2 + 3);

  // The old folder still there: the retry is refused and the failed items stay listed.
  fs::create_directories(appdata_.Join("downloads", id).String());
  Error refused = mgr_->RetryDownload(id, nullptr);
  EXPECT_EQ(refused.Message(), "newqueue: A queue with that name already exists");
  ASSERT_EQ(History().size(), 1u);
  fs::remove_all(appdata_.Join("downloads", id).String());

  failing = false;
  std::vector<Count> progress;
  ASSERT_FALSE(mgr_->RetryDownload(id, [&](const Count& c) {
    progress.push_back(c);
    return true;
  }));
  // The retry reports its size in a single call and counts only the failed file, not the three of
  // the whole transfer.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].Files, 1);
  // The old entry also makes the history one long, so the size alone proves nothing. An entry
  // without errors can only come from the retry.
  ASSERT_TRUE(WaitFor([&] { return History().size() == 1 && History()[0].Errors.empty(); }));
  auto again = History()[0];
  EXPECT_EQ(again.TransferID, id);
  // The retried transfer keeps its ID, its first start time and its full total of three files,
  // although only one file ran again.
  EXPECT_EQ(UnixMilli(again.StartedTime), UnixMilli(h.StartedTime));
  EXPECT_EQ(again.Total.Files, 3);
  EXPECT_EQ(ReadAll(dest_.Join("f2.bin")), tree["f2.bin"]);
  EXPECT_EQ(mgr_->RetryDownload(id, nullptr).Message(), "Cannot retry a successful transfer");
  // Asking to retry a transfer without errors is refused, but the entry leaves the history all the
  // same.
  EXPECT_TRUE(History().empty());
}

TEST_F(ManagerTest, CriticalErrorsEndTheTransfer) {
  struct Case {
    std::string name;
    std::function<void()> arrange;  // run while the first items are held
    int code;
    // Empty where the expected text contains the temporary path, which is filled in below.
    std::string message;
  };
  std::vector<Case> cases = {
      {"destination folder removed",
       [this] { fs::remove_all(dir_.Join("out").String()); }, 100, ""},
      {"disk full",
       [this] {
         gate_->fail = [](const TransferRequest& r) {
           return errors::PathError("write", r.DestPath.Local.String(), ENOSPC);
         };
       },
       101, "Download cannot continue as there is not enough space on the local destination"},
  };
  PutTree(6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager must be gone before its data directory is deleted. The later lines undo what the
    // previous case changed, including the destination's parent, which the first case removes.
    mgr_.reset();
    fs::remove_all(appdata_.String());
    fs::create_directories(dir_.Join("out").String());
    gate_->fail = nullptr;
    gate_->started = 0;
    Make();
    ASSERT_FALSE(mgr_->Start(false));
    gate_->Hold();
    // Three retries would allow 6 × 4 = 24 starts, so a count that stays at 6 shows that the
    // critical error stopped further tries.
    std::string id = PrepareAndBegin("src", 3);
    ASSERT_TRUE(WaitFor([&] { return gate_->held == 6; }));
    c.arrange();
    // The arranged trouble is in place before the gate opens, so all six items run into it.
    gate_->Release();
    ASSERT_TRUE(WaitFor([&] { return History().size() == 1; }));
    auto h = History()[0];
    ASSERT_TRUE(h.CriticalError);
    EXPECT_EQ(int(h.CriticalError->code()), c.code);
    std::string want = c.message.empty()
                           ? fmt::format("Download destination: '{}' does not exist.", dir_.Join("out").String())
                           : c.message;
    EXPECT_EQ(h.CriticalError->message(), want);
    // Six items were in flight, but the transfer counts a single error.
    EXPECT_EQ(h.ErrorCount(), 1);
    // Nothing is tried again after the critical error.
    EXPECT_EQ(gate_->started, 6);
    std::lock_guard lock(mu_);
    // Notes from the earlier case are not cleared, so only the last one is looked at.
    ASSERT_FALSE(notes_.empty());
    EXPECT_EQ(notes_.back().notification(), api::Notification::DownloadError);
  }
}

TEST_F(ManagerTest, AnAbortedErrorWithoutCancellationIsAnItemFailure) {
  PutTree(2);
  Make();
  ASSERT_FALSE(mgr_->Start(false));
  // This is the same error that a held item returns on cancellation. The manager may not take it
  // for a cancel when nobody cancelled; it has to record a failure for this file and finish the
  // other one.
  gate_->fail = [](const TransferRequest& r) {
    if (r.SourcePath.Remote.Base() == "f0.bin") return aborterror::ErrAborted();  // an idle time-out
    return Error();
  };
  std::string id = PrepareAndBegin("src", 1);
  ASSERT_TRUE(WaitFor([&] { return History().size() == 1; }));
  auto h = History()[0];
  ASSERT_EQ(h.Errors.size(), 1u);
  EXPECT_EQ(h.Errors[0].RemotePath.Base(), "f0.bin");
  EXPECT_FALSE(h.CriticalError);
}

TEST_F(ManagerTest, ARestartInTheMiddleRunsTheRestAfterTheNextStart) {
  auto tree = PutTree(4);
  Make();
  ASSERT_FALSE(mgr_->Start(false));
  gate_->Hold();
  std::string id = PrepareAndBegin();
  ASSERT_TRUE(WaitFor([&] { return gate_->held == 4; }));
  ASSERT_FALSE(mgr_->Shutdown());
  // Unlike a cancel or reset, a shutdown keeps the queue on disk, and the next manager continues
  // from it.
  EXPECT_TRUE(fs::exists(appdata_.Join("downloads", id, "db").String()));
  mgr_.reset();
  // Opened only after the first manager is gone, so everything that arrives in the destination is
  // the work of the second.
  gate_->Release();
  Make();
  // Start alone continues the transfer: it is neither prepared nor begun again, and it ends under
  // its old ID.
  ASSERT_FALSE(mgr_->Start(false));
  ASSERT_TRUE(WaitFor([&] { return History().size() == 1; }));
  EXPECT_EQ(History()[0].TransferID, id);
  EXPECT_TRUE(History()[0].Errors.empty());
  for (const auto& [name, content] : tree) EXPECT_EQ(ReadAll(dest_.Join(name)), content) << name;
}

TEST_F(ManagerTest, ResetAtLogoutDeletesEveryQueueAndTheHistory) {
  PutTree(2, "one");
  PutTree(2, "two");
  Make();
  ASSERT_FALSE(mgr_->Start(false));
  // The test sets up one transfer in each state, finished, running and waiting, so the reset has
  // to deal with all three.
  std::string done = PrepareAndBegin("one");
  ASSERT_TRUE(WaitFor([&] { return History().size() == 1; }));
  gate_->Hold();
  std::string running = PrepareAndBegin("two");
  ASSERT_TRUE(WaitFor([&] { return gate_->held == 2; }));
  dest_ = dir_.Join("out", "d3");
  std::string waiting = PrepareAndBegin("one");
  ASSERT_FALSE(mgr_->Reset());
  gate_->Release();
  EXPECT_TRUE(History().empty());
  EXPECT_FALSE(fs::exists(appdata_.Join("downloads", running).String()));
  EXPECT_FALSE(fs::exists(appdata_.Join("downloads", waiting).String()));
  // The next account finds nothing to run.
  mgr_.reset();
  Make();
  // The second manager reads the same data directory, so any queue left behind would show up as a
  // current download.
  ASSERT_FALSE(mgr_->Start(false));
  EXPECT_TRUE(mgr_->CurrentDownloadIDs().empty());
}

TEST_F(ManagerTest, StateStreamSendsOnChangesUntilSendFails) {
  PutTree(2);
  Make();
  ASSERT_FALSE(mgr_->Start(false));
  std::mutex mu;
  std::vector<api::StreamTransfersStateResponse> got;
  Error ended;
  std::thread stream([&] {
    ended = mgr_->StreamTransfersState(concurrent::Background(), [&](const api::StreamTransfersStateResponse& m) -> Error {
      std::lock_guard lock(mu);
      got.push_back(m);
      // The first message with a finished transfer is answered with an error, which ends the
      // stream and becomes its result.
      if (m.downloadlist().completed_size() > 0) return errors::New("client gone");
      return Error();
    });
  });
  // The stream only hears of changes after it has started watching: poke it (clearing the still
  // empty history) until it has, or a quick transfer would end unseen and the stream wait for ever.
  ASSERT_TRUE(WaitFor([&] {
    (void)mgr_->ClearAllDownloadHistory();
    // The callback fills this list on the stream's thread. The lock is taken after the call to the
    // manager, so a send that needs it is not held up during that call.
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  std::string id = PrepareAndBegin();
  // After the join the stream's result can be read without a lock.
  stream.join();
  EXPECT_EQ(ended.Message(), "client gone");
  std::lock_guard lock(mu);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().downloadlist().completed(0).id(), id);
  EXPECT_EQ(got.back().downloadlist().completed(0).total().files(), 2);
  bool sawPreparingOrRunning = false;
  // The last message shows the finished state, so an earlier one must have shown this transfer
  // being prepared or run.
  for (const auto& m : got) {
    if (m.downloadlist().has_preparing() || m.downloadlist().current().id() == id) sawPreparingOrRunning = true;
  }
  EXPECT_TRUE(sawPreparingOrRunning);
}

TEST_F(ManagerTest, StateStreamEndsWithItsContextWhileNothingChanges) {
  Make();
  ASSERT_FALSE(mgr_->Start(false));
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  std::atomic<int> sent{0};
  std::promise<Error> ended;
  // The context is copied into the thread under its own name, while everything else is captured by
  // reference and must outlive the join.
  std::thread stream([&, ctx = ctx] {
    ended.set_value(mgr_->StreamTransfersState(ctx, [&](const api::StreamTransfersStateResponse&) -> Error {
      ++sent;
      return Error();
    }));
  });
  auto result = ended.get_future();
  // Still running after 100 ms, with no message sent: the stream does not open with the current
  // state but waits for a first change.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the stream ignored its context";
  stream.join();
  EXPECT_TRUE(errors::Is(result.get(), concurrent::Canceled()));
  EXPECT_EQ(sent, 0);
  // Its observer is gone: a later change reaches nobody.
  PutTree(1);
  std::string id = PrepareAndBegin();
  ASSERT_FALSE(mgr_->WaitForDownload(id));
  EXPECT_EQ(sent, 0);
}

TEST_F(ManagerTest, RemoteNamesCannotLeaveTheDestination) {
  auto lister = std::make_shared<ScriptedLister>();
  std::string good = "good content";
  files().AddFile("alice", "/sync/src/ok.txt", good);
  // Size and checksums always fit the content, so the path is the only thing that can make an item
  // fail.
  auto item = [&](const std::string& path, const std::string& content) {
    qftp::Downloadable d;
    d.Path = RPath(remotepath::Sync, path);
    d.Checksum = md5::Checksum(content);
    d.Size = int64_t(content.size());
    d.ContentRef.mutable_file_revision()->set_username("alice");
    d.ContentRef.mutable_file_revision()->set_checksum(d.Checksum);
    return d;
  };
  // Five paths are bad: one climbs out, one ends in a parent step, one has a zero byte inside, one
  // an empty step and one a dot step. Only ok.txt is good. The zero byte needs the explicit length
  // of 8, or the string would end at "/src/a".
  lister->items = {item("/src/../../escape.txt", good), item("/src/..", good),
                   item(std::string("/src/a\0b", 8), good), item("/src//abs", good),
                   item("/src/./dot", good), item("/src/ok.txt", good)};
  Make(lister);
  ASSERT_FALSE(mgr_->Start(false));
  DownloadBatchRequest req;
  req.RemotePath = RPath(remotepath::Sync, "/src");
  req.MaxRetries = 1;
  // Preparing works without a progress callback.
  auto id = mgr_->PrepareDownload(req, nullptr);
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_FALSE(mgr_->BeginDownload(*id, dest_));
  ASSERT_TRUE(WaitFor([&] { return History().size() == 1; }));
  auto h = History()[0];
  EXPECT_EQ(h.Errors.size(), 5u);
  EXPECT_EQ(ReadAll(dest_.Join("ok.txt")), good);
  // Only the destination and the program's own folders were written.
  std::vector<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(dir_.String())) {
    std::string p = e.path().string();
    if (p.starts_with(dest_.String()) || p.starts_with(appdata_.String())) continue;
    // Matching by prefix also covers files the database keeps beside itself under a longer name.
    if (p == dir_.Join("out").String() || p.starts_with(dir_.Join("localfiles.db").String())) continue;
    outside.push_back(p);
  }
  // The first path is read only when the check fails, and then the list is not empty.
  EXPECT_TRUE(outside.empty()) << outside[0];
  // Only the good file reached the performer. The bad names were turned down before that, despite
  // the allowed retry.
  EXPECT_EQ(gate_->started, 1);
}

// --- pieces -----------------------------------------------------------------------------------

TEST(ResolverTest, MapsBetweenRoots) {
  RPath rroot(remotepath::Sync, "/docs");
  LPath lroot = localpath::NewFromAbsolute("/home/u/docs");
  TransferLocationResolver r(rroot, lroot);
  struct Case {
    std::string remote;
    bool isFile;
    std::string want;  // "" for an error
  };
  // With the file flag unset, a path must lie at or below the remote root. With it set, a sibling
  // is mapped beside the local root: /sib.txt lies next to /docs, so it becomes /home/u/sib.txt. A
  // path such as /docs/a/../../x starts below the root but climbs out and is an error.
  std::vector<Case> cases = {
      {"/docs/a/b.txt", false, "/home/u/docs/a/b.txt"},
      {"/docs", false, "/home/u/docs"},
      {"/other/x", false, ""},
      {"/docs/../etc/passwd", false, ""},
      {"/docs/a/../../x", false, ""},
      {std::string("/docs/a\0b", 9), false, ""},
      {"/docs//x", false, ""},
      {"/docs", true, "/home/u/docs"},
      {"/sib.txt", true, "/home/u/sib.txt"},
  };
  for (const auto& c : cases) {
    auto got = r.ToLocalPath(RPath(remotepath::Sync, c.remote), c.isFile);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.remote << " gave " << (got ? got->String() : "");
    } else {
      ASSERT_TRUE(got) << c.remote << ": " << got.error().Message();
      EXPECT_EQ(got->String(), c.want) << c.remote;
    }
  }
  // For a single file both roots name the file itself, so the local name may differ from the
  // remote one.
  TransferLocationResolver single(RPath(remotepath::Sync, "/docs/report.pdf"),
                                  localpath::NewFromAbsolute("/home/u/mine.pdf"));
  auto one = single.ToLocalPath(RPath(remotepath::Sync, "/docs/report.pdf"), true);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->String(), "/home/u/mine.pdf");
  auto outside = r.ToRemotePath(localpath::NewFromAbsolute("/elsewhere/x"), false);
  EXPECT_FALSE(outside);
  // The same mapping in the other direction, as an upload needs it: the part below the local root,
  // a/b, is put under the remote destination.
  auto up = TransferLocationResolver(RPath(remotepath::Archive, "/dst"), lroot)
                .ToRemotePath(localpath::NewFromAbsolute("/home/u/docs/a/b"), false);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->String(), "/archive/dst/a/b");
}

TEST(SelectionTest, FilterAndCounts) {
  RPath root(remotepath::Sync, "/src");
  auto item = [](std::string p, std::string type) {
    qftp::PathItem i;
    i.Path = RPath(remotepath::Sync, p);
    i.Type = type;
    return i;
  };
  SelectionFilter inc(root, {{"photos", true}}, {});
  EXPECT_FALSE(inc.LeftOut(RPath(remotepath::Sync, "/src/photos")));
  EXPECT_FALSE(inc.LeftOut(RPath(remotepath::Sync, "/src/photos/2020/x.jpg")));
  // The name shares its first letters with the chosen folder but is not below it, so comparing
  // text alone would wrongly let it in.
  EXPECT_TRUE(inc.LeftOut(RPath(remotepath::Sync, "/src/photos2")));
  auto kept = inc.Filter({item("/src/photos", "FOLDER"), item("/src/other", "FILE")});
  ASSERT_EQ(kept.size(), 1u);
  // Filtering also counts what it keeps: the one folder that stayed.
  EXPECT_EQ(inc.SelectionCount.Folders, 1);
  SelectionFilter exc(root, {}, {{"tmp", true}});
  EXPECT_TRUE(exc.LeftOut(RPath(remotepath::Sync, "/src/tmp")));
  // Exclusions name entries directly below the source. The same name deeper down is kept.
  EXPECT_FALSE(exc.LeftOut(RPath(remotepath::Sync, "/src/a/tmp")));

  TransferInformation info;
  // The flag tells a folder from a file, which is how the counts come out as one of each without
  // looking at the source.
  info.IncludeOnlyThese = {{"a", true}, {"b.txt", false}};
  auto s = GetSelectionOf(info, false);
  EXPECT_EQ(s.Selection, Selection::MultiSelect);
  EXPECT_EQ(s.SelectionCount.Folders, 1);
  EXPECT_EQ(s.SelectionCount.Files, 1);
  EXPECT_EQ(GetSelectionOf(TransferInformation{}, true).Selection, Selection::SingleFile);
  TransferInformation ex;
  ex.ExcludeOnlyThese = {{"x", false}};
  EXPECT_EQ(GetSelectionOf(ex, false).Selection, Selection::MultiSelect);
}

class LocalListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/transfer-local-XXXXXX";
    base_ = mkdtemp(tmpl);
    root_ = base_ + "/up";
    fs::create_directories(root_ + "/sub");
  }
  void TearDown() override { fs::remove_all(base_); }
  void Write(const std::string& rel, const std::string& content) { std::ofstream(root_ + "/" + rel) << content; }
  // Runs the listing on the temporary tree and returns paths below its root, sorted because the
  // order of a folder listing is not fixed. The sizes of the batches are stored when the caller
  // asks for them.
  std::vector<std::string> List(LocalApi& api, TransferInformation info, std::vector<size_t>* batches = nullptr) {
    std::vector<std::string> out;
    info.SourcePath.Local = localpath::NewFromAbsolute(root_);
    qftp::NullSelectionFilter none;
    Error err = api.ListTransferrable(
        info, none, [](const Count&) { return true; },
        [&](std::vector<transferqueue::Item> items) {
          if (batches) batches->push_back(items.size());
          for (auto& i : items) out.push_back(i.LocalPath.String().substr(root_.size()));
        });
    EXPECT_FALSE(err) << err.Message();
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string base_, root_;
};

TEST_F(LocalListTest, SymbolicLinksAreFollowedOnlyInsideTheTree) {
  Write("a.txt", "aaa");
  std::ofstream(base_ + "/secret") << "outside";
  fs::create_symlink(root_ + "/a.txt", root_ + "/inside-link");
  fs::create_symlink(base_ + "/secret", root_ + "/outside-link");
  fs::create_symlink("../../secret", root_ + "/sub/relative-out");
  fs::create_symlink(root_ + "/sub", root_ + "/dir-link");
  fs::create_symlink(root_ + "/missing", root_ + "/dangling");
  Lines lines;
  LocalApi api(fsenv::Default(), std::make_shared<TestRules>());
  auto got = List(api, {});
  EXPECT_EQ(got, (std::vector<std::string>{"/a.txt", "/inside-link"}));
  EXPECT_TRUE(lines.Has("skipping symbolic link " + root_ + "/outside-link"));
  EXPECT_TRUE(lines.Has("skipping symbolic link " + root_ + "/sub/relative-out"));
}

TEST_F(LocalListTest, HiddenEntriesIncludesAndBatches) {
  for (int i = 0; i < 250; ++i) Write("sub/f" + std::to_string(i), "x");
  fs::create_directories(root_ + "/.cache");
  fs::create_directories(root_ + "/sub/.cache");
  Write(".cache/c", "x");
  Write("sub/.cache/c", "x");
  Write("b.txt", "b");
  LocalApi api(fsenv::Default(), std::make_shared<TestRules>(/*hidden=*/true));
  std::vector<size_t> batches;
  auto all = List(api, {}, &batches);
  EXPECT_EQ(all.size(), 251u);
  EXPECT_EQ(batches, (std::vector<size_t>{100, 100, 51}));
  TransferInformation inc;
  inc.IncludeOnlyThese = {{".cache", true}, {"b.txt", false}};
  EXPECT_EQ(List(api, inc), (std::vector<std::string>{"/.cache/c", "/b.txt"}));
}

TEST_F(LocalListTest, AnAlwaysIgnoredFolderIsLeftOutWithWhatItHolds) {
  Write("a.txt", "a");
  Write("sub/b.txt", "b");
  fs::create_directories(root_ + "/sub/deeper");
  Write("sub/deeper/c.txt", "c");
  Write("sub2.txt", "s");
  LocalApi api(fsenv::Default(), std::make_shared<TestRules>(false, root_ + "/sub"));
  EXPECT_EQ(List(api, {}), (std::vector<std::string>{"/a.txt", "/sub2.txt"}));
  // A file the rules name is left out as well, however the folder is listed.
  LocalApi file(fsenv::Default(), std::make_shared<TestRules>(false, root_ + "/sub/deeper/c.txt"));
  EXPECT_EQ(List(file, {}), (std::vector<std::string>{"/a.txt", "/sub/b.txt", "/sub2.txt"}));
}

TEST(MakeDirsBelowTest, RefusesALinkOnTheWay) {
  char tmpl[] = "/tmp/transfer-mkdirs-XXXXXX";
  std::string base = mkdtemp(tmpl);
  fs::create_directories(base + "/root");
  fs::create_directories(base + "/elsewhere");
  fs::create_symlink(base + "/elsewhere", base + "/root/link");
  LPath root = localpath::NewFromAbsolute(base + "/root");
  EXPECT_FALSE(MakeDirsBelow(fsenv::Default(), root, relativepath::New("a", "b")));
  EXPECT_TRUE(fs::is_directory(base + "/root/a/b"));
  // The link leads to a real folder, so ordinary folder making would go through it and create x
  // elsewhere. An error is expected here.
  EXPECT_TRUE(MakeDirsBelow(fsenv::Default(), root, relativepath::New("link", "x")));
  EXPECT_FALSE(fs::exists(base + "/elsewhere/x"));
  fs::remove_all(base);
}

TEST(MakeDirsBelowTest, StopsAtTheFirstStepThatIsNoFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> rel;
    int want;  // 0: made
  };
  const Case cases[] = {
      {"fresh folders", {"a", "b", "c"}, 0},
      {"some already there", {"old", "new"}, 0},
      {"a file on the way", {"file", "x"}, ENOTDIR},
      {"a file at the end", {"old", "file2"}, ENOTDIR},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh disk in memory, so folders made by one cannot help the next.
    memenv::MemEnv disk;
    const LPath root = localpath::NewFromAbsolute("/dl");
    ASSERT_FALSE(fsenv::MakeDirAll(disk, root.Join("old")));
    ASSERT_FALSE(fsenv::WriteFile(disk, root.Join("file"), "x"));
    ASSERT_FALSE(fsenv::WriteFile(disk, root.Join("old", "file2"), "x"));
    relativepath::Path rel;
    for (const auto& n : c.rel) rel = rel.Join(n);
    Error err = MakeDirsBelow(disk, root, rel);
    if (c.want == 0) {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      LPath at = root;
      for (const auto& n : c.rel) at = at.Join(n);
      auto st = disk.Stat(at);
      EXPECT_TRUE(st && st->IsDir()) << c.name;
    } else {
      EXPECT_EQ(errors::ErrnoOf(err), c.want) << c.name << ": " << (err ? err.Message() : "no error");
    }
  }
}

TEST(MakeDirsBelowTest, AFailedFolderIsTheAnswerAndNothingIsMadeBelowIt) {
  memenv::MemEnv disk;
  faultenv::FaultEnv fault(disk);
  const LPath root = localpath::NewFromAbsolute("/dl");
  ASSERT_FALSE(disk.MakeDir(root));
  // Only making the folder named b fails. The wrapper passes other calls on to the disk, which can
  // then be asked directly what was really made.
  fault.Inject({.op = faultenv::Op::MakeDir, .where = [](const LPath& p) { return p.Base() == "b"; }, .err = ENOSPC});
  Error err = MakeDirsBelow(fault, root, relativepath::New("a", "b", "c"));
  EXPECT_EQ(errors::ErrnoOf(err), ENOSPC) << (err ? err.Message() : "no error");
  EXPECT_TRUE(fsenv::Exists(disk, root.Join("a")).value_or(false));
  // If the lookup itself fails, the fallback is the value that fails the check; that is why it is
  // false above and true here.
  EXPECT_FALSE(fsenv::Exists(disk, root.Join("a", "b")).value_or(true));
  // A root that is not there is not made here.
  EXPECT_EQ(errors::ErrnoOf(MakeDirsBelow(disk, localpath::NewFromAbsolute("/gone"), relativepath::New("a"))), ENOENT);
}

// A download is begun only with room for it beside the reserve; a refusal states what it
// needs, the reserve counted once.
TEST(CheckFreeSpaceTest, NeedsTheBytesAndTheReserveAndSaysSo) {
  // The test keeps its own copy of the reserve, so a change to the real one has to be repeated
  // here.
  constexpr std::int64_t kReserve = 209715200;
  struct Case {
    std::int64_t capacity;
    bool refused;
  };
  // The bytes needed are 1000. Reserve plus 1000 is just enough, one byte less is refused, and 1
  // << 20 bytes do not even cover the reserve.
  for (const Case c : {Case{kReserve + 1000, false}, Case{kReserve + 999, true}, Case{1 << 20, true}}) {
    memenv::MemEnv disk(memenv::Options{.capacity = c.capacity});
    // Only /dl exists. The check must cope with a destination whose folder has yet to be made.
    const LPath dest = localpath::NewFromAbsolute("/dl/new/file.bin");
    ASSERT_FALSE(disk.MakeDir(localpath::NewFromAbsolute("/dl")));
    // No lister is given, as this check asks only the disk.
    RemoteApi api(nullptr, disk);
    Error err = api.CheckFreeSpace(EitherPath{dest, {}}, measure::Count{.Files = 2, .Bytes = 1000});
    if (!c.refused) {
      EXPECT_FALSE(err) << c.capacity << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.capacity;
    EXPECT_EQ(coded::MessageOf(err), fmt::format("Cannot download 2 files. Required space {} < free space {}",
                                         kReserve + 1000, c.capacity));
  }
}

TEST(RecordsTest, StateJsonRoundTripAndMessage) {
  TransferState s;
  s.TransferID = "0123456789";
  s.Local = localpath::NewFromAbsolute("/l");
  s.Remote = RPath(remotepath::Sync, "/r");
  s.Total = {3, 10, 2};
  s.StartedTime = datetime::Time::FromUnix(1700000000, 5);
  s.CompletedTime = datetime::Time::FromUnix(0, 0);
  transferqueue::Item it;
  it.RemotePath = RPath(remotepath::Sync, "/r/x");
  it.Size = 7;
  s.Errors = {it};
  qerror::TransferError ce;
  ce.set_code(qerror::TransferError::NotEnoughSpace);
  ce.set_message("full");
  s.CriticalError = ce;
  auto back = DecodeState(EncodeState(s));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->TransferID, s.TransferID);
  EXPECT_EQ(back->Total, s.Total);
  EXPECT_EQ(UnixMilli(back->StartedTime), UnixMilli(s.StartedTime));
  ASSERT_EQ(back->Errors.size(), 1u);
  ASSERT_TRUE(back->CriticalError);
  EXPECT_EQ(back->CriticalError->code(), qerror::TransferError::NotEnoughSpace);
  OwnText own;
  auto t = StateToTransfer(s, own);
  EXPECT_EQ(t.total().files(), 3);
  EXPECT_EQ(t.total().folders(), 0);
  EXPECT_EQ(t.numerrors(), 1);
  EXPECT_EQ(t.errors().bytes(), 7);
  EXPECT_EQ(t.completedtimems(), 0);
  EXPECT_EQ(StateToTransfer(TransferState{}, own).startedtimems(), -6795364578871);
  EXPECT_FALSE(DecodeState("{not json"));
  EXPECT_NE(MakeID(EitherPath{{}, s.Remote}, concurrent::RealClock().Now()),
            MakeID(EitherPath{{}, s.Remote}, concurrent::RealClock().Now()));
}

}  // namespace manager_test
}  // namespace
}  // namespace qorsa::transfer
