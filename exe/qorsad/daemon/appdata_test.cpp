/*
 * Runs the listing over real files in a temporary directory and the free-space watch over a fake
 * clock, judging both by the text they log. The listing tests go through the AppdataTest fixture,
 * which builds the tree and clears the skip variable around each test. The watch runs on its own
 * thread, and the test drives it in lockstep: wait until it sleeps, change the free space, advance
 * a minute, wait until it sleeps again. Every check of the log or of the posts relies on that last
 * wait.
 */
#include "exe/qorsad/daemon/appdata.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/log/capturedlog.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {
namespace {
namespace appdata_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using log::CapturedLog;

// The watch posts from its own thread while the test counts, so posts is touched only with mu
// held.
struct RecordingHooks final : hook::Manager {
  std::mutex mu;
  std::vector<std::string> posts;
  void Post(const std::string& text) override {
    std::lock_guard lock(mu);
    posts.push_back(text);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return posts.size();
  }
};

class AppdataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/qorsa-appdata-XXXXXX";
    root_ = mkdtemp(tmpl);
    // A value inherited from the environment would suppress the listing and fail the tests for the
    // wrong reason.
    unsetenv("QORSAD_SKIP_APPDATA_DUMP");
  }
  void TearDown() override {
    unsetenv("QORSAD_SKIP_APPDATA_DUMP");
    fs::remove_all(root_);
  }
  void File(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // listing reads it. It creates no parent directories, hence the line above.
    std::ofstream(root_ + "/" + rel) << text;
  }
  std::string root_;
};

TEST_F(AppdataTest, ListingMarksStoreFilesAndSkipsCacheContents) {
  File("nstore", "abc");
  File("store", "");
  File("stores", "x");
  File("iconcache/a.png", "png");
  File("edgeCache/b", "b");
  File("db/data", "12345");
  CapturedLog logs;
  dumpAppdataInfo(fsenv::Default(), localpath::NewFromAbsolute(root_));
  std::string text = logs.lines();
  // MD5 of "abc" and of the empty text.
  EXPECT_NE(text.find("qorsad.appdata\t" + root_ + "/nstore - (900150983cd24fb0d6963f7d28e17f72|"), std::string::npos) << text;
  EXPECT_NE(text.find("qorsad.appdata\t" + root_ + "/store - (d41d8cd98f00b204e9800998ecf8427e|"), std::string::npos);
  // stores differs from store by one letter and is expected without a hash, so the marking goes by
  // the whole name and not by a prefix.
  EXPECT_NE(text.find("qorsad.appdata\t" + root_ + "/stores ("), std::string::npos);
  EXPECT_NE(text.find("|5)\n"), std::string::npos);  // db/data's size
  EXPECT_NE(text.find("qorsad.appdata\t" + root_ + "/iconcache\n"), std::string::npos);
  EXPECT_NE(text.find("qorsad.appdata\t" + root_ + "/edgeCache\n"), std::string::npos);
  EXPECT_EQ(text.find("a.png"), std::string::npos);
  EXPECT_EQ(text.find("edgeCache/b"), std::string::npos);
  // Directories come in name order, each followed by its own entries.
  EXPECT_LT(text.find("/db\n"), text.find("/db/data"));
  EXPECT_LT(text.find("/db/data"), text.find("/edgeCache\n"));
}

TEST_F(AppdataTest, SkipVariable) {
  File("nstore", "abc");
  struct Case {
    const char* value;
    bool listed;
  };
  // A variable that is set but empty counts as not set: the listing still appears.
  for (const Case& c : {Case{"1", false}, Case{"", true}}) {
    setenv("QORSAD_SKIP_APPDATA_DUMP", c.value, 1);
    CapturedLog logs;
    dumpAppdataInfo(fsenv::Default(), localpath::NewFromAbsolute(root_));
    EXPECT_EQ(logs.lines().find("nstore") != std::string::npos, c.listed) << "'" << c.value << "'";
  }
}

TEST_F(AppdataTest, UnreadableDirectoryLogsOneLine) {
  CapturedLog logs;
  dumpAppdataInfo(fsenv::Default(), localpath::NewFromAbsolute(root_ + "/missing"));
  EXPECT_NE(logs.lines().find("qorsad.appdata unable to readdir [" + root_ + "/missing] => "), std::string::npos)
      << logs.lines();
}

TEST(FreeSpaceWatchTest, WarnsEveryMinutePostsOncePerSpell) {
  constexpr int64_t MiB = 1024 * 1024;
  std::atomic<int64_t> free{60 * MiB};
  RecordingHooks hooks;
  concurrent::FakeClock clock;
  auto quit = concurrent::Chan<concurrent::Unit>::Make(0);
  CapturedLog logs;
  std::thread watch([&] { watchAppData([&] { return free.load(); }, hooks, clock, quit); });
  // The first wait makes sure the watch has its timer armed, as an advance before that would be
  // lost on it. The new value is stored and the log cleared before the clock moves, so what is
  // logged afterwards belongs to this one check.
  auto step = [&](int64_t next) {
    ASSERT_TRUE(clock.BlockUntil(1, 5000ms));
    free = next;
    logs.clear();
    clock.Advance(60s);
    ASSERT_TRUE(clock.BlockUntil(1, 5000ms));  // checked and waiting again
  };
  // The check made at once sees 60 MiB, above the threshold, and logs nothing.
  ASSERT_TRUE(clock.BlockUntil(1, 5000ms));
  EXPECT_EQ(logs.lines(), "");

  step(40 * MiB);
  EXPECT_NE(logs.lines().find("WARNING: Not enough free space for appdata 40.00MiB required 50.00MiB"), std::string::npos)
      << logs.lines();
  EXPECT_EQ(hooks.count(), 1u);
  // Still below the threshold: the warning is logged again, but the hook count stays at 1.
  step(40 * MiB);
  EXPECT_NE(logs.lines().find("WARNING: Not enough free space"), std::string::npos);
  EXPECT_EQ(hooks.count(), 1u);
  step(60 * MiB);
  EXPECT_NE(logs.lines().find("Free space for appdata problem resolved. got 60.00MiB required 50.00MiB"), std::string::npos);
  step(60 * MiB);
  EXPECT_EQ(logs.lines(), "");
  step(kAppdataFreeSpaceThreshold);  // exactly the threshold is enough
  EXPECT_EQ(logs.lines(), "");
  // The recovery to 60 MiB ended the first spell, so this shortage is a new one and brings the
  // second post.
  step(-1);  // a failed query counts as no space
  EXPECT_EQ(hooks.count(), 2u);
  {
    std::lock_guard lock(hooks.mu);
    EXPECT_EQ(hooks.posts[0], "WARNING: Not enough free space for qorsad appdata: 40.00MiB free. 50.00MiB required.\n");
  }
  // The watch runs until quit closes, so joining first would hang. The thread also refers to
  // locals of this test and must end before they do.
  quit.Close();
  watch.join();
}

}  // namespace appdata_test
}  // namespace
}  // namespace qorsa::daemon
