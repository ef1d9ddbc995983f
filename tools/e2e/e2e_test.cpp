// The world's own limits, on the built qorsad.
#include <signal.h>

#include <gtest/gtest.h>

#include "tools/e2e/e2e.h"

namespace qorsa::e2e {
namespace {

// A daemon that cannot act on SIGTERM (stopped by SIGSTOP) outlasts the stop limit: the error
// carries its threads' stacks, taken before the kill, and the daemon is gone afterwards.
TEST(WorldTest, AStopPastTheLimitShowsTheDaemonsThreadsAndKillsIt) {
  auto w = World::Start({.DaemonStopLimit = 1s});
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_FALSE((*w)->StartDaemon());
  const pid_t pid = (*w)->DaemonPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  auto stopped = (*w)->StopDaemon();
  ASSERT_FALSE(stopped);
  const std::string msg = stopped.error().Message();
  EXPECT_TRUE(msg.starts_with("qorsad did not stop within the limit")) << msg;
  const auto dump = msg.find("--- qorsad's threads at the limit:");
  ASSERT_NE(dump, std::string::npos) << msg;
  // gdb names each thread and the daemon's main function is on the first one's stack.
  EXPECT_NE(msg.find("Thread ", dump), std::string::npos) << msg.substr(dump);
  EXPECT_NE(msg.find(" main ", dump), std::string::npos) << msg.substr(dump);
  EXPECT_FALSE((*w)->DaemonRunning());
  EXPECT_EQ(::kill(pid, 0), -1) << "the daemon was not reaped";
}

}  // namespace
}  // namespace qorsa::e2e
