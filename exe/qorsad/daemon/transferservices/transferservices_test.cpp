#include "exe/qorsad/daemon/transferservices/transferservices.h"

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/testsupport/eventually.h"

#include "pkg/crypto/md5/md5.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/download/fixture_test.h"
#include "pkg/network/qftp/upload_request.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/trace/trace.h"
#include "pkg/report/workingtree/workingtree.h"

namespace qorsa::transferservices {
namespace {
namespace transferservices_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using localpath::LPath;
using remotepath::RPath;

using testsupport::Eventually;

// A downloader whose downloads last until their context ends.
class EndlessDownloader final : public download::iDownloader {
 public:
  // The counters belong to the test and are held by reference, so they must be declared before the
  // loop that owns this downloader and so outlive it.
  EndlessDownloader(std::atomic<int>& started, std::atomic<int>& ended) : started_(started), ended_(ended) {}
  Error download(download::wrappedDownloadRequest& w) override {
    concurrent::Context ctx = *w.data->Context;
    ++started_;
    // Nothing but the end of the context wakes this wait, so a download nobody cancels would never
    // return.
    concurrent::Select().Recv(ctx.Done()).Wait();
    // Counted before the return, so a Stop that waits for the download to come back cannot finish
    // ahead of this count.
    ++ended_;
    return ctx.Err();
  }
  void setDownloadRate(int64_t) override {}

 private:
  std::atomic<int>& started_;
  std::atomic<int>& ended_;
};

TEST(OwnedDownloadLoopTest, StopCancelsDownloadsUnderWayThenRefusesNewOnes) {
  std::atomic<int> started{0}, ended{0};
  auto endless = std::make_unique<EndlessDownloader>(started, ended);
  // Both limits, 4 and 30, are above the two downloads of this test, so the two can be under way
  // at the same time.
  auto loop = std::make_shared<OwnedDownloadLoop>(download::NewLoop(
      nullptr, throttler::NewSimpleThrottler(4), throttler::NewThrottler(30), nullptr, nullptr, std::move(endless),
      download::Options{.Clock = &concurrent::RealClock()}));
  // The callers never cancel: only the stop can end their downloads.
  auto run = [&] {
    // The async policy gives Start a thread of its own. A deferred call would not run before
    // get(), and the started count would never reach 2.
    return std::async(std::launch::async, [&] {
      // The request lives on this thread's stack, which is enough because Start blocks until the
      // download has ended.
      download::DownloadRequest req;
      req.SourcePath = RPath(remotepath::Sync, "/a");
      return loop->Start(req, false);
    });
  };
  auto first = run();
  auto second = run();
  // Stop must find both downloads inside the engine. One that came later would be refused with
  // ErrStopped instead of being cancelled, and ended would stay below 2.
  ASSERT_TRUE(Eventually([&] { return started == 2; }));
  loop->Stop();
  // Read without any waiting: the count has to be complete at the moment Stop returns.
  EXPECT_EQ(ended, 2) << "Stop returned before a download ended";
  // The callers' futures are set a moment after their Start has returned.
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(20s), std::future_status::ready);
    Error err = f->get();
    // These calls were accepted before the stop, so they end as aborted; ErrStopped is for calls
    // that come afterwards.
    EXPECT_TRUE(errors::Is(err, aborterror::ErrAborted())) << err.Message();
  }
  download::DownloadRequest late;
  EXPECT_TRUE(errors::Is(loop->Start(late, true), ErrStopped()));
  // The count is unchanged, so the late request was refused before it reached the engine.
  EXPECT_EQ(started, 2);
  loop->SetDownloadRate(1000);  // a stopped loop takes settings without failing
}

// An uploader whose uploads wait until the test lets them go: a blocking one at the gate, a
// started one until EndStarted.
class HeldUploader final : public qftp::UnavailableUploader {
 public:
  // The entry is counted before the wait, so the test can tell that the upload is inside. A
  // promise gives out its future once, so one HeldUploader can take a single blocking upload.
  Error Upload(qftp::UploadRequest&, bool) override {
    ++entered;
    gate.get_future().wait();
    return Error();
  }
  // Keeps the callback and returns at once; the upload counts as unfinished until EndStarted calls
  // it.
  void Start(qftp::UploadRequest&, bool, qftp::UploadDone done) override {
    std::lock_guard lock(mu);
    started.push_back(std::move(done));
  }
  void EndStarted() {
    std::vector<qftp::UploadDone> all;
    {
      // The callbacks are swapped out under the lock and called after it is released. A callback
      // may then call Start again without a deadlock, and none is called twice.
      std::lock_guard lock(mu);
      all.swap(started);
    }
    for (auto& done : all) done(Error());
  }
  std::atomic<int> entered{0};
  std::promise<void> gate;
  std::mutex mu;
  std::vector<qftp::UploadDone> started;
};

TEST(OwnedUploaderTest, StopWaitsForUploadsUnderWayAndRefusesNewOnes) {
  auto held = std::make_shared<HeldUploader>();
  std::weak_ptr<HeldUploader> watch = held;
  OwnedUploader up(held);
  held.reset();
  qftp::UploadFileRequest req;
  auto upload = std::async(std::launch::async, [&] { return up.Upload(req, false); });
  ASSERT_TRUE(Eventually([&] {
    auto h = watch.lock();
    return h && h->entered == 1;
  }));
  // A started upload is under way until its outcome has been passed on.
  qftp::UploadFileRequest startedReq;
  std::optional<Error> startedOut;
  up.Start(startedReq, true, [&](const Error& err) { startedOut = err; });
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    up.Stop();
    stopped = true;
  });
  // While the stop waits, nothing new gets in.
  qftp::UploadFileRequest other;
  ASSERT_TRUE(Eventually([&] { return errors::Is(up.ForceUpload(other), ErrStopped()); })) << "the stop never began";
  // A stop that did not wait for the upload would return within this pause.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped) << "the pipeline ended under an upload";
  EXPECT_TRUE(errors::Is(up.Upload(other, true), ErrStopped()));
  std::optional<Error> late;
  up.Start(other, false, [&](const Error& err) { late = err; });
  ASSERT_TRUE(late);
  EXPECT_TRUE(errors::Is(*late, ErrStopped()));
  if (auto h = watch.lock()) h->gate.set_value();
  EXPECT_FALSE(upload.get());
  // As above: a stop that did not wait for the started upload would return within this pause.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped) << "the pipeline ended under a started upload";
  if (auto h = watch.lock()) h->EndStarted();
  ASSERT_TRUE(startedOut);
  EXPECT_FALSE(*startedOut);
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(watch.expired()) << "the pipeline outlived the stop";
  EXPECT_TRUE(errors::Is(up.Reupload("d41d8cd98f00b204e9800998ecf8427e", localpath::NewFromAbsolute("/x")), ErrStopped()));
  up.ClearLockError();
  up.SetUploadRate(10);
}

// The services as the daemon gets them, on the fake cloud.
// A remote path shown as its own text.
class OwnText final : public transfer::PublicPaths {
 public:
  Result<std::string> PublicPath(const RPath& p) override { return p.String(); }
};

// A remote path shown with a mark of the manager's showing.
class Shown final : public transfer::PublicPaths {
 public:
  Result<std::string> PublicPath(const RPath& p) override { return "shown:" + p.String(); }
};

class BuildTest : public download::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    appdata_ = dir_.Join("appdata");
    fs::create_directories(appdata_.String());
    auto opened = localfiles::NewDB(fsenv::Default(), appdata_.Join("localfiles"));
    ASSERT_TRUE(opened.db) << opened.err.Message();
    local_ = std::move(opened.db);
  }
  void TearDown() override {
    // t_ is null when Build failed, as a failed assertion inside Make leaves only Make. The
    // manager goes before StopLoops, which requires it, and the database is closed after the
    // services that share it are released.
    if (t_ && t_->Manager) (void)t_->Manager->Shutdown();
    if (t_) t_->StopLoops();
    t_.reset();
    if (local_) (void)local_->Close();
    CloudFixture::TearDown();
  }

  // ports fills what the manager tells and asks of the rest.
  void Make(settings::UserSettings user, const std::function<void(Deps&)>& ports = nullptr) {
    Deps d;
    d.rt.env = &fsenv::Default();
    d.rt.clock = &concurrent::RealClock();
    d.Appdata = appdata_;
    d.User = std::move(user);
    d.Uploads = api_.uploads;
    d.Downloads = api_.downloads;
    d.Files = api_.files;
    d.Photos = api_.photos;
    d.Paths = std::make_shared<OwnText>();
    d.Notify = [](const api::Notification&) {};
    settings::Settings all;
    *all.mutable_user() = d.User;
    d.Settings = std::make_shared<SettingsFeed>(std::move(all));
    d.LocalFiles = local_;
    d.Observer = observe::New(concurrent::RealClock(), stats_);
    d.Stats = &stats_;
    d.Work = workingtree::NewWorkWatcher(trace::NewDevnullTracer(), fsenv::Default(), concurrent::RealClock());
    if (ports) ports(d);
    auto built = Build(std::move(d));
    ASSERT_TRUE(built) << built.error().Message();
    t_ = std::move(*built);
  }

  LPath appdata_;
  std::shared_ptr<localfiles::LocalFileDB> local_;
  // Build gets a plain pointer to these counters. Declared before t_, they are destroyed after it.
  iostats::IOStats stats_{concurrent::RealClock()};
  std::unique_ptr<TransferServices> t_;
};

TEST_F(BuildTest, RefusesAMissingPartByNameWithNothingOnDisk) {
  const std::vector<std::pair<std::string, std::function<void(Deps&)>>> cases = {
      {"transfers: the runtime has no file system or clock", [](Deps& d) { d.rt.clock = nullptr; }},
      {"transfers: no input/output statistics", [](Deps& d) { d.Stats = nullptr; }},
      {"transfers: no public paths", [](Deps& d) { d.Paths = nullptr; }},
      {"transfers: no notifications", [](Deps& d) { d.Notify = nullptr; }},
      {"transfers: no settings", [](Deps& d) { d.Settings = nullptr; }},
  };
  for (const auto& [want, drop] : cases) {
    Deps d;
    d.rt.env = &fsenv::Default();
    d.rt.clock = &concurrent::RealClock();
    d.Appdata = appdata_;
    d.Paths = std::make_shared<OwnText>();
    d.Notify = [](const api::Notification&) {};
    d.Settings = std::make_shared<SettingsFeed>(settings::Settings());
    d.Stats = &stats_;
    drop(d);
    auto built = Build(std::move(d));
    ASSERT_FALSE(built) << want;
    EXPECT_EQ(built.error().Message(), want);
  }
  EXPECT_FALSE(fs::exists(appdata_.Join("downloads").String()));
}

// The three configured limits are all different, so a value that went to the wrong throttler would
// show.
TEST_F(BuildTest, ThrottlersFollowTheSettingsAndTheVisibleOnesAreFixed) {
  settings::UserSettings user;
  user.set_maxdownloads(3);
  user.set_maxuploads(5);
  user.set_maxchecksumthreads(2);
  Make(user);
  EXPECT_EQ(t_->Slots.Download->TotalSlots(), 3);
  EXPECT_EQ(t_->Slots.Upload->TotalSlots(), 5);
  EXPECT_EQ(t_->Slots.Checksum->TotalSlots(), 2);
  EXPECT_EQ(t_->Slots.VisibleDownload->TotalSlots(), 30);
  EXPECT_EQ(t_->Slots.VisibleUpload->TotalSlots(), 30);
}

// Collects what a stream download writes, piece by piece.
struct Pieces final : io::Writer {
  // Keeps the writes apart so that a test can count them, and reports the full size as taken.
  Result<size_t> Write(std::string_view data) override {
    got.emplace_back(data);
    return data.size();
  }
  std::string All() const {
    std::string s;
    for (const auto& p : got) s += p;
    return s;
  }
  std::vector<std::string> got;
};

TEST_F(BuildTest, PipeStreamsOneFileAndRefusesFolders) {
  settings::UserSettings user;
  user.set_maxdownloads(2);
  Make(user);
  std::string big = download::Content(3'000'000, 5);
  files().AddFile("alice", "/sync/docs/big.bin", big);
  files().AddFile("alice", "/sync/docs/empty.txt", "");
  Pieces out;
  ASSERT_FALSE(t_->Pipe->Pipe(concurrent::Background(), RPath(remotepath::Sync, "/docs/big.bin"), out));
  // Comparing checksums keeps a mismatch from printing megabytes of content.
  EXPECT_EQ(md5::Checksum(out.All()), md5::Checksum(big));
  EXPECT_GT(out.got.size(), 1u) << "the file came as one piece";
  Pieces none;
  // An empty file is a success without content, unlike the folder and the missing path below,
  // which return errors.
  ASSERT_FALSE(t_->Pipe->Pipe(concurrent::Background(), RPath(remotepath::Sync, "/docs/empty.txt"), none));
  EXPECT_EQ(none.All(), "");
  Pieces folder;
  EXPECT_EQ(t_->Pipe->Pipe(concurrent::Background(), RPath(remotepath::Sync, "/docs"), folder).Message(),
            "cannot download folder into stdout");
  EXPECT_TRUE(folder.got.empty());
  EXPECT_TRUE(t_->Pipe->Pipe(concurrent::Background(), RPath(remotepath::Sync, "/docs/missing"), folder));
  // A context that has ended gets nothing written.
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  // Cancelled before the call rather than during it, so the outcome does not depend on how fast
  // the transfer runs.
  cancel();
  Pieces cancelled;
  EXPECT_TRUE(t_->Pipe->Pipe(ctx, RPath(remotepath::Sync, "/docs/big.bin"), cancelled));
  EXPECT_TRUE(cancelled.got.empty());
}

// Takes one folder down and another up through a started manager, then stops everything and checks
// that the parts refuse new work.
TEST_F(BuildTest, DownloadsAFolderAndUploadsOneThroughTheRealPipeline) {
  settings::UserSettings user;
  user.set_maxdownloads(4);
  user.set_maxuploads(4);
  user.set_maxchecksumthreads(2);
  std::mutex mu;
  std::vector<api::Notification> notes;
  Make(user, [&](Deps& d) {
    d.Notify = [&](const api::Notification& n) {
      // The manager may notify from another thread while the test reads, so both sides take this
      // lock.
      std::lock_guard lock(mu);
      notes.push_back(n);
    };
    d.Paths = std::make_shared<Shown>();
    settings::Settings all;
    // The setting is put in the feed alone and not in d.User, so the hidden file below stays
    // behind only if the manager reads the feed.
    all.mutable_user()->set_ignorehiddenfiles(true);
    d.Settings = std::make_shared<SettingsFeed>(std::move(all));
  });
  ASSERT_FALSE(t_->Manager->Start(false));

  std::map<std::string, std::string> tree;
  for (int i = 0; i < 6; ++i) {
    // Odd numbers go into a subfolder: 0 gives f0.bin and 1 gives sub/f1.bin, so the download has
    // to create a folder too.
    std::string name = (i % 2 ? "sub/" : "") + std::string("f") + std::to_string(i) + ".bin";
    // The sizes run from 1000 to 2665 in steps of 333, so content that ended up under another name
    // fails its checksum.
    tree[name] = download::Content(1000 + i * 333, i + 1);
    files().AddFile("alice", "/sync/src/" + name, tree[name], 1700000000000 + i);
  }
  transfer::DownloadBatchRequest down;
  down.RemotePath = RPath(remotepath::Sync, "/src");
  // Preparing needs the remote side alone and yields an id. The local folder is named in
  // BeginDownload, and WaitForDownload blocks until the batch has ended.
  auto id = t_->Manager->PrepareDownload(down, [](const transfer::Count&) { return true; });
  ASSERT_TRUE(id) << id.error().Message();
  LPath dest = dir_.Join("dest");
  fs::create_directories(dest.String());
  ASSERT_FALSE(t_->Manager->BeginDownload(*id, dest));
  ASSERT_FALSE(t_->Manager->WaitForDownload(*id));
  // The files are expected directly below dest, without a folder named after the remote src.
  for (const auto& [name, content] : tree) {
    EXPECT_EQ(md5::Checksum(download::ReadAll(localpath::NewFromAbsolute(dest.String() + "/" + name))),
              md5::Checksum(content))
        << name;
  }
  auto listed = t_->Manager->ListDownloads();
  ASSERT_EQ(listed.completeddownloads_size(), 1);
  // The prefix comes from the Shown port, which proves that the manager shows paths through what
  // it was given.
  EXPECT_EQ(listed.completeddownloads(0).remote(), "shown:" + down.RemotePath.String());
  EXPECT_EQ(listed.completeddownloads(0).numerrors(), 0);
  // The notification may come after WaitForDownload has returned, so it is polled for.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !notes.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(notes[0].notification(), api::Notification::DownloadComplete);
    EXPECT_EQ(notes[0].files().files(), 6);
  }

  // Hidden files stay home while the daemon's setting says so.
  LPath src = dir_.Join("up");
  fs::create_directories(src.Join("inner").String());
  std::map<std::string, std::string> sent{{"a.txt", "alpha"}, {"inner/b.bin", download::Content(70000, 9)}};
  for (const auto& [name, content] : sent) download::WriteAll(localpath::NewFromAbsolute(src.String() + "/" + name), content);
  download::WriteAll(src.Join(".secret"), "hidden");
  transfer::UploadBatchRequest up;
  up.LocalPath = src;
  up.RemotePath = RPath(remotepath::Archive, "/dest");
  auto [uid, err] = t_->Manager->BeginUpload(up, [](const transfer::Count&) { return true; });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(t_->Manager->WaitForUpload(uid));
  auto uploads = t_->Manager->ListUploads();
  ASSERT_EQ(uploads.completeduploads_size(), 1);
  EXPECT_EQ(uploads.completeduploads(0).numerrors(), 0);
  std::string stored;
  // The stored names are gathered just for the failure message below.
  files().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
    for (const auto& [k, _] : t) stored += k + "\n";
  });
  for (const auto& [name, content] : sent) {
    auto e = files().Get("alice", RPath(remotepath::Archive, "/dest/" + name).String());
    ASSERT_TRUE(e) << name << " not in\n" << stored;
    EXPECT_EQ(e->Md5, md5::Checksum(content)) << name;
  }
  // This absence means something because the batch has ended and its visible files have been
  // found.
  EXPECT_FALSE(files().Get("alice", RPath(remotepath::Archive, "/dest/.secret").String()));

  // Once stopped, the loop and the pipeline take no more work.
  ASSERT_FALSE(t_->Manager->Shutdown());
  // The manager is already shut down, as StopLoops requires. Doing it here also ends the
  // notifications before the locals they write to go out of scope; TearDown then repeats both
  // calls.
  t_->StopLoops();
  download::DownloadRequest late;
  EXPECT_TRUE(errors::Is(t_->Downloads->Start(late, true), ErrStopped()));
  qftp::UploadFileRequest lateUp;
  EXPECT_TRUE(errors::Is(t_->Uploader->Upload(lateUp, false), ErrStopped()));
}

}  // namespace transferservices_test
}  // namespace
}  // namespace qorsa::transferservices
