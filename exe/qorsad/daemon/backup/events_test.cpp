#include "exe/qorsad/daemon/backup/events.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/log/capturedlog.h"

namespace qorsa::backup {
namespace {
namespace events_test {

using namespace std::chrono_literals;

struct Event final : events::LocalEvent {
  Event(relativepath::Path p, events::EventType t) : p_(std::move(p)), t_(t) {}
  Error Load(std::string_view) override { return {}; }
  relativepath::Path Path() const override { return p_; }
  std::string Save() const override { return p_.String(); }
  std::string String() const override { return p_.String(); }
  events::EventType Type() const override { return t_; }
  relativepath::Path p_;
  events::EventType t_;
};

// Watch stores the callback and returns at once, which lets stop join the receiver thread. The
// callback is kept after Stop, so a test can still make a late delivery.
struct FakeSource final : events::Watcher {
  Error Watch(events::LocalCallback cb) override {
    std::lock_guard lock(mu);
    callback = std::move(cb);
    cv.notify_all();
    return {};
  }
  void Stop() override { stopped = true; }
  // Blocks until the receiver thread has registered, which can be after NewFileEvents returns.
  events::LocalCallback Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return bool(callback); });
    return callback;
  }
  std::mutex mu;
  std::condition_variable cv;
  events::LocalCallback callback;
  std::atomic<bool> stopped{false};
};

// Ignores every entry named "skip".
struct SkipIgnorer final : ignores::Ignorer {
  bool CheckIgnoreFile() override { return false; }
  std::pair<bool, std::string> Ignore(const LPath& path, const LPath&, const fsenv::FileInfo&) override {
    return {path.Base() == "skip", "skip"};
  }
};

// Filled by the handler thread. Tests read calls without the lock once WaitFor has returned, while
// the handler has no further batch due.
struct Requests {
  void Add(bool full, std::vector<LPath> folders) {
    std::lock_guard lock(mu);
    calls.push_back({full, std::move(folders)});
    cv.notify_all();
  }
  // Waits (real time) for the n-th request.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    // n is the total since the fixture was set up, not the number of new requests.
    return cv.wait_for(lock, limit, [&] { return calls.size() >= n; });
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  struct Call {
    bool full;
    std::vector<LPath> folders;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
};

class FileEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("fileevents-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "skip");
    std::filesystem::create_directories(dir_ / "a");
    root_ = localpath::NewFromAbsolute(dir_.string());
    source_ = std::make_shared<FakeSource>();
    struct Target final : FileEventsTarget {
      explicit Target(FileEventsTest& t) : t(t) {}
      Error EventScan(std::vector<LPath> f) override {
        t.requests_.Add(false, std::move(f));
        return Error();
      }
      Error FullScan() override {
        t.requests_.Add(true, {});
        return Error();
      }
      FileEventsTest& t;
    };
    fe_ = FileEvents::NewFileEvents(root_, std::make_shared<Target>(*this), std::make_shared<SkipIgnorer>(), source_, nullptr, clock_, fsenv::Default());
    callback_ = source_->Wait();
  }
  void TearDown() override {
    fe_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Delivers one event and waits until the handler has taken it.
  void Emit(std::string_view rel, events::EventType type = events::EventType::Path) {
    callback_(Event(relativepath::New(std::string(rel)), type));
    ++sent_;
    while (fe_->Taken() < sent_) std::this_thread::yield();
  }
  LPath Abs(std::string_view rel) { return rel.empty() ? root_ : root_.JoinRel(relativepath::New(std::string(rel))); }

  std::filesystem::path dir_;
  LPath root_;
  concurrent::FakeClock clock_;
  std::shared_ptr<FakeSource> source_;
  Requests requests_;
  std::unique_ptr<FileEvents> fe_;
  events::LocalCallback callback_;
  uint64_t sent_ = 0;
};

// 2900 ms is just short of the quiet time, and the further 100 ms make exactly 3 s.
TEST_F(FileEventsTest, AWriteGivesAnEventScanOfItsFolderAfterThreeQuietSeconds) {
  Emit("/a/b.txt");
  clock_.Advance(2900ms);
  // The handler hands on from a task of its own: that it does not yet takes a real pause to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests_.Size(), 0u);
  clock_.Advance(100ms);
  ASSERT_TRUE(requests_.WaitFor(1));
  EXPECT_FALSE(requests_.calls[0].full);
  EXPECT_EQ(requests_.calls[0].folders, std::vector<LPath>{Abs("/a")});
}

// The cases share one FileEvents, so n runs on across them and each case must yield exactly one
// request. The clock stands still while events are sent, so even 150 of them form one batch.
TEST_F(FileEventsTest, BatchesBecomeFoldersOrAFullScan) {
  auto many = [](int n) {
    std::vector<std::string> v;
    // Every path has its own parent, so n paths give n folders.
    for (int i = 0; i < n; ++i) v.push_back(fmt::format("/d{}/f", i));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool missing;
    bool full;
    size_t folders;
  } cases[] = {
      {"two files of the root", {"/x.txt", "/y.txt"}, false, false, 1},
      {"the root itself", {""}, false, false, 1},
      {"one path fifty times", std::vector<std::string>(50, "/a/b.txt"), false, false, 1},
      {"exactly 100 folders", many(100), false, false, 100},
      {"150 folders", many(150), false, true, 0},
      {"events were missed", {"/a/b.txt"}, true, true, 0},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CapturedLog logged;
    for (const auto& p : c.paths) Emit(p);
    if (c.missing) Emit("", events::EventType::EventsMissing);
    clock_.Advance(3s);
    ASSERT_TRUE(requests_.WaitFor(++n));
    const auto& call = requests_.calls[n - 1];
    EXPECT_EQ(call.full, c.full);
    EXPECT_EQ(call.folders.size(), c.folders);
    // Picks the "150 folders" case, where the logged number is that of distinct folders.
    if (c.paths.size() == 150) {
      EXPECT_TRUE(logged.Has(fmt::format("Scanning tree, not 150 event paths for {}", root_.String())));
    }
  }
  // Files directly in the root and the root's own empty path both lead to a scan of the root.
  EXPECT_EQ(requests_.calls[0].folders, std::vector<LPath>{root_});
  EXPECT_EQ(requests_.calls[1].folders, std::vector<LPath>{root_});
}

// A file rewritten every 2 s never gives 3 quiet seconds; the batch still goes within a minute.
TEST_F(FileEventsTest, EventsThatKeepComingAreHandedOnAfterAMinute) {
  // 30 rounds of 2 s reach exactly 60 s. The last event comes at 58 s, so quiet would not fire
  // before 61 s.
  for (int i = 0; i < 30; ++i) {
    Emit("/a/log.txt");
    clock_.Advance(2s);
    // Leaving early keeps the clock at the time of the hand-over, so one before the cap fails the
    // last check.
    if (requests_.Size() > 0) break;
  }
  ASSERT_TRUE(requests_.WaitFor(1));
  EXPECT_EQ(requests_.calls[0].folders, std::vector<LPath>{Abs("/a")});
  // Handed on at the cap: 60 s after the first event, not earlier.
  EXPECT_GE(clock_.Now() - concurrent::FakeClock().Now(), 60s);
}

TEST_F(FileEventsTest, EventsBelowAnIgnoredFolderAreDropped) {
  Emit("/skip/x.txt");  // below an existing ignored folder
  // Ends the batch whose one path is ignored: no request follows, and the handler starts
  // collecting anew.
  clock_.Advance(3s);
  // That the batch is dropped, not handed on, takes a real pause to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests_.Size(), 0u);
  // An ignored entry that is gone cannot be tested, so its folder is scanned.
  Emit("/a/skip");
  clock_.Advance(3s);
  ASSERT_TRUE(requests_.WaitFor(1));
  EXPECT_EQ(requests_.calls[0].folders, std::vector<LPath>{Abs("/a")});
}

TEST_F(FileEventsTest, StopDiscardsTheBatchBeingCollected) {
  log::CapturedLog logged;
  Emit("/a/b.txt");
  // Returns after the handler thread is joined, so its log line and the source's flag can be
  // checked without waiting.
  fe_->stop();
  EXPECT_TRUE(source_->stopped);
  // Well past the quiet time: a batch that had survived the stop would be due by now.
  clock_.Advance(10s);
  // A handler that outlived the stop would hand the batch on now; a real pause lets it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests_.Size(), 0u);
  EXPECT_TRUE(logged.Has("Stopped backup events for " + root_.String()));
  // A delivery after the stop gives up instead of waiting for ever.
  callback_(Event(relativepath::New("a"), events::EventType::Path));
}

}  // namespace events_test
}  // namespace
}  // namespace qorsa::backup
