#include "pkg/term/terminal/terminal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "tools/testsupport/eventually.h"

namespace qorsa::terminal {
namespace {
namespace terminal_test {

TEST(TerminalTest, CursorSequencesAreExact) {
  EXPECT_EQ(CursorSequence(false), std::string("\x1b[?25l"));
  EXPECT_EQ(CursorSequence(false).size(), 6u);
  EXPECT_EQ(CursorSequence(true), std::string("\x1b[?25h"));
  EXPECT_EQ(escape("[%dA", 3), std::string("\x1b[3A"));
}

TEST(TerminalTest, TwoInterruptsCallTheCallbackOnceAndKeepTheProcess) {
  std::atomic<int> calls{0};
  CatchCtrlC([&] { calls++; });
  std::raise(SIGINT);
  std::raise(SIGINT);
  (void)testsupport::Eventually([&] { return calls.load() > 0; }, std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second call would have come by now
  EXPECT_EQ(calls.load(), 1);  // and we are still running
}

}  // namespace terminal_test
}  // namespace
}  // namespace qorsa::terminal
