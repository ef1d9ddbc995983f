// The world's own limits, on the built qorsad.
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/e2e/e2e.h"

namespace qorsa::e2e {
namespace {

// The frames ("#3  0x... in f (...) at ...") that gdb's "thread apply all bt" prints below the
// header of the thread with that LWP ("Thread 1 (Thread 0x... (LWP 42) "name"):").
std::vector<std::string> ThreadStack(const std::string& dump, pid_t lwp) {
  const std::string mark = "(LWP " + std::to_string(lwp) + ")";
  std::vector<std::string> frames;
  bool inside = false;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Thread ")) {
      if (inside) break;
      inside = line.find(mark) != std::string::npos;
    } else if (inside && line.starts_with("#")) {
      frames.push_back(line);
    }
  }
  return frames;
}

// Whether a frame is in the function main: "#7  0x... in main (argc=..." or "#7  main (...".
bool CallsMain(const std::string& frame) {
  std::istringstream words(frame);
  std::string word;
  words >> word;  // the frame number
  if (!(words >> word)) return false;
  if (word.starts_with("0x") && !(words >> word && word == "in" && words >> word)) return false;
  return word == "main";
}

TEST(WorldTest, ThreadStackReadsTheFramesOfOneThread) {
  const std::string dump =
      "\nThread 2 (Thread 0x7f01 (LWP 43) \"main loop\"):\n#0  0x0001 in poll () from libc.so.6\n"
      "#1  0x0002 in main_loop (x=1) at a.cpp:3\n\n"
      "Thread 1 (Thread 0x7f00 (LWP 42) \"qorsad\"):\n#0  0x0003 in __futex_wait () from libc.so.6\n"
      "#1  0x0004 in main (argc=3, argv=0x7ffd) at main.cpp:12\n"
      "[Inferior 1 (process 42) detached]\n";
  const std::vector<std::string> one = ThreadStack(dump, 42);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_TRUE(CallsMain(one[1]));
  EXPECT_FALSE(CallsMain(one[0]));
  const std::vector<std::string> two = ThreadStack(dump, 43);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FALSE(std::any_of(two.begin(), two.end(), CallsMain)) << "main_loop and a thread named main are not main";
  EXPECT_TRUE(ThreadStack(dump, 4).empty());
  EXPECT_TRUE(CallsMain("#5  main (argc=1) at main.cpp:1"));
}

// A daemon that cannot act on SIGTERM (stopped by SIGSTOP) outlasts the stop limit: the error
// carries its threads' stacks, taken before the kill, and the daemon is gone afterwards.
// Whether the process has a handler of its own for the signal (SigCgt in its status): until then
// the signal's default effect ends it at once, even while it is stopped.
bool Catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

TEST(WorldTest, AStopPastTheLimitShowsTheDaemonsThreadsAndKillsIt) {
  auto w = World::Start({.DaemonStopLimit = 1s});
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_FALSE((*w)->StartDaemon());
  const pid_t pid = (*w)->DaemonPid();
  ASSERT_GT(pid, 0);
  // A daemon stopped before it takes SIGTERM over would be ended by the stop's signal outright,
  // leaving nothing to show.
  ASSERT_TRUE(Eventually([&] { return Catches(pid, SIGTERM); }, 30s)) << "qorsad never took SIGTERM over";
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  auto stopped = (*w)->StopDaemon();
  ASSERT_FALSE(stopped);
  const std::string msg = stopped.error().Message();
  EXPECT_TRUE(msg.starts_with("qorsad did not stop within the limit")) << msg;
  const auto dump = msg.find("--- qorsad's threads at the limit:");
  ASSERT_NE(dump, std::string::npos) << msg;
  // The daemon's main thread (the one whose LWP is the process id) is there with its stack, and
  // the daemon's main function is one of its frames, whatever the threads are named.
  const std::vector<std::string> stack = ThreadStack(msg.substr(dump), pid);
  EXPECT_FALSE(stack.empty()) << msg.substr(dump);
  EXPECT_TRUE(std::any_of(stack.begin(), stack.end(), CallsMain)) << msg.substr(dump);
  EXPECT_FALSE((*w)->DaemonRunning());
  EXPECT_EQ(::kill(pid, 0), -1) << "the daemon was not reaped";
}

// Whether the process is gone: no such process, or a zombie nobody has reaped yet.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) == -1) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 1, 2, " Z") == 0;
}

// A benchmark or test killed outright runs no destructor: its daemon must not outlive it.
TEST(WorldTest, TheDaemonEndsWithTheProgramThatStartedIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Named by the parent and handed down: the child of a threadsafe death test runs this body
  // again as a process of its own.
  const char* given = std::getenv("QORSA_TEST_DAEMON_PID_FILE");
  const std::string pidFile = given ? given : ::testing::TempDir() + "qorsad-pid-" + std::to_string(::getpid());
  ::setenv("QORSA_TEST_DAEMON_PID_FILE", pidFile.c_str(), 1);
  std::remove(pidFile.c_str());
  // A daemon that outlives the child holds the death test's pipe open, and the wait for the
  // child would never end: a watchdog ends it and marks the test failed.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, outlived = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, 30s, [&] { return done; })) return;
    pid_t orphan = 0;
    std::ifstream(pidFile) >> orphan;
    if (orphan > 0 && ::kill(orphan, SIGKILL) == 0) outlived = true;
  });
  EXPECT_EXIT(
      {
        auto w = World::Start({});
        if (!w || (*w)->StartDaemon()) ::_exit(3);
        { std::ofstream(pidFile) << (*w)->DaemonPid(); }
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_FALSE(outlived) << "qorsad outlived its program";
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  std::remove(pidFile.c_str());
  ASSERT_GT(pid, 0) << "the world's daemon never started";
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 10s)) << "qorsad " << pid << " outlived its program";
  if (!Gone(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace qorsa::e2e
