/*
 * Checks the line format and that lines stay whole across threads, using the real process log. The
 * fixture collects lines in a vector and then restores the process-wide settings, so one test's
 * prefix or flags do not reach the next.
 */
#include "pkg/log/log.h"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qorsa::log {
namespace {
namespace log_test {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOutput([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override {
    // The output holds this, so it must be dropped before the fixture is destroyed.
    SetOutput(nullptr);
    SetPrefix("");
    SetFlags(LstdFlags);
  }
  // Needs no mutex of its own: Print calls the output under the log's lock, and readers wait for
  // the join.
  std::vector<std::string> lines;
};

TEST_F(LogTest, PrefixFlagsAndNewline) {
  SetPrefix("pid:42 ");
  SetFlags(LstdFlags);
  Printf("qorsad.init.done => {}", "ok");
  Print("already ended\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(pid:42 \d{4}/\d\d/\d\d \d\d:\d\d:\d\d qorsad\.init\.done => ok\n)")))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("already ended\n"));
  EXPECT_FALSE(lines[1].ends_with("\n\n"));

  SetFlags(0);
  Print("bare");
  EXPECT_EQ(lines.back(), "pid:42 bare\n");
  SetFlags(Lmicroseconds | LUTC);
  Print("x");
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(pid:42 \d\d:\d\d:\d\d\.\d{6} x\n)"))) << lines.back();
}

TEST_F(LogTest, LinesFromManyTasksStayWhole) {
  SetFlags(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Printf("task {} line {}", t, i);
    });
  }
  for (auto& t : ts) t.join();
  // 4 threads times 200 lines.
  ASSERT_EQ(lines.size(), 800u);
  for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, std::regex(R"(task \d line \d+\n)"))) << l;
}

}  // namespace log_test
}  // namespace
}  // namespace qorsa::log
