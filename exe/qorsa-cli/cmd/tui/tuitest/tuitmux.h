// What the tmux tests of the terminal UI share: the test program started in a tmux server of its
// own, and the checks that the terminal came back as it was.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/e2e/tmux/tmux.h"

namespace qorsa::tuitmux {

using namespace std::chrono_literals;

inline std::unique_ptr<tmux::Session> Start(std::vector<std::string> args, std::vector<std::string> env = {},
                                     int width = 140, int height = 40) {
  std::vector<std::string> argv = {QORSA_TUI_TEST_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  tmux::Options o;
  o.width = width;
  o.height = height;
  o.env = std::move(env);
  auto s = tmux::Session::Start(argv, o);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

#define REQUIRE_TMUX() \
  if (!tmux::Available()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)"

// After the program has ended: its exit code, and the terminal as it was before.
inline void ExpectRestored(const tmux::Session& s, int code) {
  auto c = s.WaitExit();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, code) << s.Screen();
  auto alt = s.AlternateScreen();
  ASSERT_TRUE(alt);
  EXPECT_FALSE(*alt);
  auto cursor = s.Tmux({"display-message", "-p", "-t", "t", "#{cursor_flag}"});
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, "1\n");  // visible again
  EXPECT_EQ(s.Screen().find("bottom line"), std::string::npos);  // the drawn screen has gone
}

}  // namespace qorsa::tuitmux
