#include "exe/qorsad/daemon/log/logger.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "exe/qorsad/daemon/log/testdir.h"

namespace qorsa::daemonlog {
namespace {
namespace logger_test {

using namespace std::chrono_literals;
using testing::ReadAll;
using testing::TempDir;

// The logger is declared last and so destroyed first, while the directory, mutex and text that its
// diag callback uses still exist. The callback holds the fixture's address, so a fixture has to
// stay where it was built.
struct Fixture {
  explicit Fixture(size_t queue = kFollowerQueueLines, std::string file = "") {
    LoggerOptions o;
    o.file.path = localpath::NewFromAbsolute(file.empty() ? dir.Join("qorsabackup.log") : file);
    o.file.clock = &concurrent::RealClock();
    o.file.env = &fsenv::Default();
    o.follower_queue = queue;
    o.diag = [this](std::string_view s) {
      std::lock_guard lock(mu);
      diag += s;
    };
    logger = std::make_unique<Logger>(std::move(o));
  }
  std::string Diag() {
    std::lock_guard lock(mu);
    return diag;
  }
  TempDir dir;
  std::mutex mu;
  std::string diag;
  std::unique_ptr<Logger> logger;
};

// Takes only what is already queued: with a zero timeout, an empty queue ends the loop whether the
// follower is still joined or closed.
std::vector<std::string> Drain(Follower& f) {
  std::vector<std::string> out;
  std::string line;
  while (f.Next(line, 0ns) == Follower::Status::kLine) out.push_back(line);
  return out;
}

TEST(LoggerTest, StalledFollowerDoesNotStallTheLoggerOrTheOtherFollower) {
  Fixture fx(/*queue=*/8);
  auto stalled = fx.logger->Join();
  auto reader = fx.logger->Join();
  // The stalled follower's reader is held on a latch until every line has been written.
  std::latch release(1);
  std::vector<std::string> held;
  std::jthread t([&] {
    release.wait();
    held = Drain(*stalled);
  });
  constexpr int kLines = 2000;
  // In a function of its own, so that a failed assertion still frees the held reader.
  auto writeAll = [&] {
    for (int i = 0; i < kLines; ++i) {
      const std::string want = "line " + std::to_string(i) + "\n";
      ASSERT_TRUE(fx.logger->Write(want).has_value());
      // The other follower gets each line while the stalled one's queue stays full.
      std::string line;
      // Reading each line before the next is written keeps at most one line in this queue, so its
      // capacity of 8 is never reached. The 60 seconds are just an upper bound.
      ASSERT_EQ(reader->Next(line, 60s), Follower::Status::kLine) << i;
      ASSERT_EQ(line, want);
    }
  };
  writeAll();
  EXPECT_EQ(reader->Dropped(), 0u);
  release.count_down();
  t.join();
  ASSERT_EQ(held.size(), 8u);  // its queue filled, the rest was dropped
  EXPECT_EQ(held.front(), "line 0\n");
  EXPECT_EQ(held.back(), "line 7\n");
  // Of 2000 lines, 0 to 7 fill the queue and the other 1992 are counted as dropped.
  EXPECT_EQ(stalled->Dropped(), static_cast<uint64_t>(kLines - 8));
}

TEST(LoggerTest, TwoFollowersBothReceiveEveryLine) {
  Fixture fx;
  auto a = fx.logger->Join();
  auto b = fx.logger->Join();
  ASSERT_TRUE(fx.logger->Write("one\n").has_value());
  ASSERT_TRUE(fx.logger->Write("two\n").has_value());
  std::vector<std::string> want = {"one\n", "two\n"};
  EXPECT_EQ(Drain(*a), want);
  EXPECT_EQ(Drain(*b), want);
  EXPECT_EQ(ReadAll(fx.dir.Join("qorsabackup.log")), "one\ntwo\n");
}

TEST(LoggerTest, LeaveClosesTheQueueAndKeepsTheOthersOrder) {
  Fixture fx;
  auto a = fx.logger->Join();
  auto b = fx.logger->Join();
  auto c = fx.logger->Join();
  fx.logger->Leave(b);
  fx.logger->Leave(b);  // a second leave does nothing
  std::string line;
  // Nothing was written before the leave, so the queue is empty and Next reports the close at
  // once, without using up the second.
  EXPECT_EQ(b->Next(line, 1s), Follower::Status::kClosed);
  EXPECT_EQ(fx.logger->Followers(), 2u);
  ASSERT_TRUE(fx.logger->Write("x\n").has_value());
  EXPECT_EQ(Drain(*a).size(), 1u);
  EXPECT_EQ(Drain(*c).size(), 1u);
  EXPECT_EQ(Drain(*b).size(), 0u);
  std::string d = fx.Diag();
  EXPECT_TRUE(RE2::PartialMatch(d, R"(log\.attached  0x[0-9a-f]+ \[3 now\]\n)")) << d;
  EXPECT_TRUE(RE2::PartialMatch(d, R"(log\.detatched 0x[0-9a-f]+ \[2 now\]\n)")) << d;
  EXPECT_EQ(d.find("[1 now]\nlog.detatched"), std::string::npos);
}

TEST(LoggerTest, LeaveWakesAWaitingFollower) {
  Fixture fx;
  auto f = fx.logger->Join();
  std::jthread t([&] {
    // Nothing shows that Next has begun to wait: a real pause lets it, so that the leave wakes it.
    std::this_thread::sleep_for(20ms);
    fx.logger->Leave(f);
  });
  std::string line;
  EXPECT_EQ(f->Next(line, 10s), Follower::Status::kClosed);
}

TEST(LoggerTest, AfterCloseWritesSucceedAndGoNowhere) {
  Fixture fx;
  auto f = fx.logger->Join();
  ASSERT_TRUE(fx.logger->Write("kept\n").has_value());
  ASSERT_FALSE(fx.logger->Close());
  auto r = fx.logger->Write("dropped\n");
  ASSERT_TRUE(r.has_value());
  // The length of "dropped\n", newline included, although nothing was written.
  EXPECT_EQ(*r, 8u);
  EXPECT_EQ(Drain(*f), std::vector<std::string>{"kept\n"});
  EXPECT_EQ(ReadAll(fx.dir.Join("qorsabackup.log")), "kept\n");
}

TEST(LoggerTest, CleanStartsAnEmptyFileAndLeavesRotatedFiles) {
  Fixture fx;
  { std::ofstream(fx.dir.Join("qorsabackup-2099-01-01T00-00-00.000.log.gz")) << "z"; }
  ASSERT_TRUE(fx.logger->Write("before\n").has_value());
  ASSERT_FALSE(fx.logger->Clean());
  ASSERT_TRUE(fx.logger->Write("after\n").has_value());
  EXPECT_EQ(ReadAll(fx.dir.Join("qorsabackup.log")), "after\n");
  // Clean resets only the current log, so a rotated file beside it has to survive.
  EXPECT_TRUE(std::filesystem::exists(fx.dir.Join("qorsabackup-2099-01-01T00-00-00.000.log.gz")));
}

TEST(LoggerTest, FailedCleanKeepsWritingToTheOpenFile) {
  TempDir dir;
  std::string file = dir.Join("qorsabackup.log");
  // With this mode, users other than the owner can enter the directory but cannot create or delete
  // entries in it.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  { std::ofstream(file) << ""; }
  // Giving the file to user 65534 lets the child write it, while the directory keeps its owner.
  // Changing the owner like this normally takes root.
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  // Deleting from a directory it may not write fails for an unprivileged user (not for root).
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed before the user, because a process that has given up root may no longer
    // change its group.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    LoggerOptions o;
    o.file.path = localpath::NewFromAbsolute(file);
    o.file.clock = &concurrent::RealClock();
    o.file.env = &fsenv::Default();
    o.diag = [](std::string_view) {};
    Logger logger(std::move(o));
    auto f = logger.Join();
    // Each exit code marks the step that failed, since the parent cannot see assertions made in
    // the child. Leaving by _exit also skips destructors, so the child does not remove the
    // directory the parent still reads.
    if (!logger.Write("one\n")) _exit(11);
    if (!logger.Clean()) _exit(12);  // must fail
    if (!logger.Write("two\n")) _exit(13);
    std::string line;
    if (f->Next(line, 0ns) != Follower::Status::kLine || line != "one\n") _exit(14);
    if (f->Next(line, 0ns) != Follower::Status::kLine || line != "two\n") _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The second line follows the first in the same file, which shows that the failed Clean neither
  // emptied nor closed it.
  EXPECT_EQ(ReadAll(file), "one\ntwo\n");
}

TEST(LoggerTest, FailedFileWriteStillReachesFollowersAsAnEmptyLine) {
  // Linux accepts opening /dev/full for writing but fails each write with a "no space" error.
  Fixture fx(kFollowerQueueLines, "/dev/full");
  auto f = fx.logger->Join();
  auto r = fx.logger->Write("lost\n");
  EXPECT_FALSE(r.has_value());
  // A starting value other than empty shows that Next really assigned the empty line.
  std::string line = "unset";
  ASSERT_EQ(f->Next(line, 0ns), Follower::Status::kLine);
  EXPECT_EQ(line, "");
  EXPECT_NE(fx.Diag().find("Error writing to log: "), std::string::npos) << fx.Diag();
}

}  // namespace logger_test
}  // namespace
}  // namespace qorsa::daemonlog
