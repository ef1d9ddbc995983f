/*
 * Runs the cache against a real cache.bolt in a fresh temporary folder per test, so file mode,
 * locking and deletion are those of the system. Text stands in for the real records and can be
 * told to fail on decoding. The tests follow a value through Save, Close, a second New, Reset and
 * Reopen, and the last one has a forked child hold the file while the parent tries to open it.
 */
#include "pkg/cache/cache.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tools/testsupport/openfiles.h"

namespace qorsa::cache {
namespace {
namespace cache_test {

using namespace std::chrono_literals;

// Its bytes are its value. Saving "corrupt" works and loading it back fails, which separates a
// decoding error from a missing key.
struct Text : Cacheable {
  Text() = default;
  explicit Text(std::string v) : value(std::move(v)) {}
  std::string value;
  std::string Save() const override { return value; }
  Error Load(std::string_view bytes) override {
    if (bytes == "corrupt") return errors::New("bad json");
    value = bytes;
    return {};
  }
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/cache_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = localpath::NewFromAbsolute(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_.String()); }
  localpath::LPath dir_;
};

TEST_F(CacheTest, SaveLoadResetAndReopen) {
  auto c = Cache::New(fsenv::Default(), dir_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  Text t;
  EXPECT_TRUE(errors::Is((*c)->Load("account", t), ErrNotFound()));  // no bucket yet
  EXPECT_FALSE((*c)->Save("account", Text("first")));
  EXPECT_FALSE((*c)->Save("account", Text("second")));
  EXPECT_FALSE((*c)->Save("devices", Text("[]")));
  // The bucket exists by now, so this is the missing key, not the missing bucket.
  EXPECT_TRUE(errors::Is((*c)->Load("ls.devices", t), ErrNotFound()));
  ASSERT_FALSE((*c)->Load("account", t));
  EXPECT_EQ(t.value, "second");
  // The record's own decoding error comes back as it is.
  EXPECT_FALSE((*c)->Save("sync.status", Text("corrupt")));
  EXPECT_EQ((*c)->Load("sync.status", t).Message(), "bad json");

  ASSERT_FALSE((*c)->Close());
  // New runs while c still holds the old Cache, which is why that one is closed first.
  c = Cache::New(fsenv::Default(), dir_);
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE((*c)->Load("devices", t));
  EXPECT_EQ(t.value, "[]");
  ASSERT_FALSE((*c)->Reset());
  for (const char* key : {"account", "devices", "sync.status"}) {
    EXPECT_TRUE(errors::Is((*c)->Load(key, t), ErrNotFound())) << key;
  }
  EXPECT_FALSE((*c)->Reset());  // an empty cache resets too
  EXPECT_FALSE((*c)->Save("account", Text("after")));
  ASSERT_FALSE((*c)->Load("account", t));
  EXPECT_EQ(t.value, "after");

  struct stat st;
  ASSERT_EQ(stat(dir_.Join("cache.bolt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CacheTest, ReopenLeavesADeletedOrClosedFileForANewOne) {
  auto c = Cache::New(fsenv::Default(), dir_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_FALSE((*c)->Save("account", Text("old")));
  struct Case {
    // The cases share one cache in this order: the second starts from the store the first
    // reopened.
    const char* name;
    bool closeFirst;
  } cases[] = {{"deleted under the open store", false}, {"closed, then deleted", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.closeFirst) {
      ASSERT_FALSE((*c)->Close());
    }
    std::filesystem::remove(dir_.Join("cache.bolt").String());
    ASSERT_FALSE((*c)->Reopen());
    // A deleted file still held open would mean the old store was kept and writes go nowhere.
    EXPECT_TRUE(testsupport::DeletedOpenFilesUnder(dir_.String()).empty());
    EXPECT_FALSE(testsupport::OpenFilesUnder(dir_.String()).empty());
    Text t;
    EXPECT_TRUE(errors::Is((*c)->Load("account", t), ErrNotFound()));
    ASSERT_FALSE((*c)->Save("account", Text(tc.name)));
  }
  // What was written after the reopen is in the file on disk.
  ASSERT_FALSE((*c)->Close());
  auto again = Cache::New(fsenv::Default(), dir_);
  ASSERT_TRUE(again.has_value());
  Text t;
  ASSERT_FALSE((*again)->Load("account", t));
  EXPECT_EQ(t.value, "closed, then deleted");
}

TEST_F(CacheTest, SecondDaemonGivesUpAfterTheLockTimeout) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto c = Cache::New(fsenv::Default(), dir_);
    // _exit skips the fixture's teardown, which would delete the parent's folder. It also closes
    // the pipe, so the parent's read gets 0 bytes and fails.
    if (!c) _exit(2);
    (void)!write(fds[1], "x", 1);
    pause();
    _exit(0);
  }
  // With its own write end open, the parent would wait forever if the child died early.
  close(fds[1]);
  char ch;
  ASSERT_EQ(read(fds[0], &ch, 1), 1);
  auto c = Cache::New(fsenv::Default(), dir_, 100ms);
  // The child goes before the assertions, since a failed one returns and would leave it paused.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(errors::Is(c.error(), kv::ErrTimeout()));
}

}  // namespace cache_test
}  // namespace
}  // namespace qorsa::cache
