// The watcher on the real kernel notifier, on temporary trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "pkg/concurrent/clock.h"
#include "pkg/events/fswatch/fswatch.h"

namespace qorsa::fswatch {
namespace {
namespace inotify_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Quiet : public trace::Tracer {
  void ErrorLine(std::string) override {}
  void Line(std::string) override {}
};

class InotifyTest : public ::testing::Test {
 protected:
  InotifyTest() {
    char tmpl[] = "/tmp/inotify.XXXXXX";
    dir = localpath::NewFromAbsolute(mkdtemp(tmpl));
    root = dir.Join("root");
    fs::create_directories(root.String());
    auto made = FSWatch::New(std::make_shared<Quiet>(), fsenv::Default());
    EXPECT_TRUE(made) << made.error().Message();
    fsw = std::move(*made);
  }
  ~InotifyTest() override {
    if (w) w->Stop();
    fsw.reset();
    fs::remove_all(dir.String());
  }

  void Start() {
    w = fsw->NewWatch(root);
    ASSERT_FALSE(w->Watch([this](const events::LocalEvent& e) { seen.TrySend(e.String()); }));
  }

  // Waits for an event with this text; false after 5 s. Events passed on the way are kept.
  bool WaitFor(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      if (std::find(got.begin(), got.end(), text) != got.end()) return true;
      auto left = until - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      std::optional<std::string> s;
      concurrent::Select()
          .Recv(seen, [&](std::string t) { s = std::move(t); })
          .Recv(concurrent::RealClock().After(std::chrono::duration_cast<concurrent::Duration>(left)))
          .Wait();
      if (s) got.push_back(std::move(*s));
    }
  }
  bool Got(const std::string& text) { return std::find(got.begin(), got.end(), text) != got.end(); }

  static void Touch(const LPath& p) { std::ofstream(p.String()) << "x"; }

  LPath dir, root;
  std::unique_ptr<FSWatch> fsw;
  std::shared_ptr<RootWatch> w;
  concurrent::Chan<std::string> seen = concurrent::Chan<std::string>::Make(100000);
  std::vector<std::string> got;
};

TEST_F(InotifyTest, ATreeCreatedAtOnceIsReportedWhole) {
  Start();
  fs::create_directories(root.Join("a/b/c").String());
  Touch(root.Join("a/b/c/deep.txt"));
  EXPECT_TRUE(WaitFor("Path /a"));
  EXPECT_TRUE(WaitFor("Path /a/b"));
  EXPECT_TRUE(WaitFor("Path /a/b/c"));
  EXPECT_TRUE(WaitFor("Path /a/b/c/deep.txt"));
  // And the new folders are watched from now on.
  Touch(root.Join("a/b/c/later.txt"));
  EXPECT_TRUE(WaitFor("Path /a/b/c/later.txt"));
}

TEST_F(InotifyTest, AFolderMovedWithinTheTreeReportsUnderItsNewPath) {
  fs::create_directories(root.Join("from/sub/inner").String());
  fs::create_directories(root.Join("to").String());
  Start();
  fs::rename(root.Join("from/sub").String(), root.Join("to/moved").String());
  EXPECT_TRUE(WaitFor("Path /from/sub"));  // the old name, as a change
  EXPECT_TRUE(WaitFor("Path /to/moved"));  // the new one, as created
  Touch(root.Join("to/moved/inner/f.txt"));
  EXPECT_TRUE(WaitFor("Path /to/moved/inner/f.txt"));
  EXPECT_FALSE(Got("Path /from/sub/inner/f.txt"));
  EXPECT_TRUE(w->Paths().contains(root.Join("to/moved/inner")));
  EXPECT_FALSE(w->Paths().contains(root.Join("from/sub/inner")));
}

TEST_F(InotifyTest, AFolderMovedOutStopsReporting) {
  fs::create_directories(root.Join("leaving/inner").String());
  Start();
  fs::rename(root.Join("leaving").String(), dir.Join("outside").String());
  EXPECT_TRUE(WaitFor("Path /leaving"));
  Touch(dir.Join("outside/inner/f.txt"));
  Touch(root.Join("marker"));  // reported after anything the outside file could have caused
  EXPECT_TRUE(WaitFor("Path /marker"));
  for (const auto& g : got) EXPECT_THAT(g, ::testing::Not(::testing::HasSubstr("f.txt")));
  // A folder made again under the old name is watched afresh.
  fs::create_directories(root.Join("leaving/inner").String());
  EXPECT_TRUE(WaitFor("Path /leaving/inner"));
  Touch(root.Join("leaving/inner/back.txt"));
  EXPECT_TRUE(WaitFor("Path /leaving/inner/back.txt"));
}

TEST_F(InotifyTest, RemovingTheRootIsRootDisappeared) {
  fs::create_directories(root.Join("sub").String());
  Touch(root.Join("sub/f"));
  Start();
  fs::remove_all(root.String());
  EXPECT_TRUE(WaitFor("RootDisappeared /"));
  EXPECT_EQ(std::count(got.begin(), got.end(), "RootDisappeared /"), 1);
  EXPECT_FALSE(Got("Path /"));
}

TEST_F(InotifyTest, MovingTheRootAwayIsRootDisappeared) {
  Start();
  fs::rename(root.String(), dir.Join("elsewhere").String());
  EXPECT_TRUE(WaitFor("RootDisappeared /"));
}

TEST_F(InotifyTest, AnOverflowedQueueIsEventsMissing) {
  // Hold the event task in the first callback while the kernel's queue fills up. Only the
  // missing-events report is kept: tens of thousands of path events come before it, and a busy
  // machine may take a while to hand them all over.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  std::promise<void> missing;
  std::atomic<bool> reported{false};
  w = fsw->NewWatch(root);
  ASSERT_FALSE(w->Watch([&, released](const events::LocalEvent& e) {
    if (first.exchange(false)) released.wait();
    if (e.Type() == events::EventType::EventsMissing && !reported.exchange(true)) missing.set_value();
  }));
  Touch(root.Join("first"));
  for (int i = 0; i < 40000; ++i) {
    int fd = ::open(root.Join("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  release.set_value();
  EXPECT_EQ(missing.get_future().wait_for(60s), std::future_status::ready);
  w->Stop();
  w.reset();
}

}  // namespace inotify_test
}  // namespace
}  // namespace qorsa::fswatch
