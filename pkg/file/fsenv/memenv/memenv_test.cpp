/*
 * Checks the in-memory environment through its public calls and the fsenv helpers: the accounting
 * of space against a small capacity, where times come from, and how paths with dots and the root
 * are treated. An Error counts as true when it holds a failure, so ASSERT_FALSE around a call
 * means that it must succeed.
 */
#include "pkg/file/fsenv/memenv/memenv.h"

#include <gtest/gtest.h>

namespace qorsa::memenv {
namespace {
namespace memenv_test {

LPath P(const std::string& p) { return localpath::NewFromAbsolute(p); }

TEST(MemEnv, WritesBeyondTheCapacityFailWithoutSpaceAndRemovalsGiveItBack) {
  MemEnv env(Options{.capacity = 10});
  ASSERT_FALSE(fsenv::WriteFile(env, P("/a"), "12345678"));
  // 8 + 3 = 11 bytes would pass the capacity of 10, and the refused write must leave 2 available.
  EXPECT_EQ(errors::ErrnoOf(fsenv::WriteFile(env, P("/b"), "123")), ENOSPC);
  EXPECT_EQ(env.StatFs(P("/")).value().available, 2);
  // Truncation and removal give the space back; replacing a file by rename drops the old one.
  ASSERT_FALSE(fsenv::WriteFile(env, P("/a"), "1"));
  ASSERT_FALSE(fsenv::WriteFile(env, P("/b"), "123456789"));
  EXPECT_EQ(env.Used(), 10);
  ASSERT_FALSE(env.Rename(P("/b"), P("/a")));
  EXPECT_EQ(env.Used(), 9);
  ASSERT_FALSE(fsenv::RemoveAll(env, P("/a")));
  EXPECT_EQ(env.Used(), 0);
}

TEST(MemEnv, TimesComeFromTheClockOrMoveOnWithEveryChange) {
  concurrent::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  MemEnv timed(Options{.clock = &clock});
  ASSERT_FALSE(fsenv::WriteFile(timed, P("/f"), "x"));
  EXPECT_EQ(timed.Stat(P("/f")).value().mtime.tv_sec, 1'700'000'000);

  MemEnv counted;
  ASSERT_FALSE(fsenv::WriteFile(counted, P("/f"), "x"));
  // Stat does not move the counter, so the difference measured below comes from the second write
  // alone.
  auto before = counted.Stat(P("/f")).value().mtime;
  ASSERT_FALSE(fsenv::WriteFile(counted, P("/f"), "y"));
  auto after = counted.Stat(P("/f")).value().mtime;
  EXPECT_TRUE(after.tv_sec > before.tv_sec || (after.tv_sec == before.tv_sec && after.tv_nsec > before.tv_nsec));
}

TEST(MemEnv, PathsAreTakenLexically) {
  MemEnv env;
  ASSERT_FALSE(env.MakeDir(P("/a")));
  ASSERT_FALSE(fsenv::WriteFile(env, P("/a/./f"), "x"));
  // "/a/../a/f" is reduced to a and f before the tree is walked.
  EXPECT_EQ(fsenv::ReadFile(env, P("/a/../a/f")).value(), "x");
  EXPECT_EQ(errors::ErrnoOf(env.Remove(P("/"))), EBUSY);
  EXPECT_EQ(errors::ErrnoOf(env.Rename(P("/a"), P("/"))), EBUSY);
}


}  // namespace memenv_test
}  // namespace
}  // namespace qorsa::memenv
