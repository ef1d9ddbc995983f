/*
 * Checks which lines each tracer lets through and how the format and "ln" forms build them. The
 * fixture redirects the process log into a vector for the length of one test; the last test uses a
 * Tracer of its own instead and leaves the log alone.
 */
#include "pkg/report/trace/trace.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace qorsa::trace {
namespace {
namespace trace_test {

// Captures the process log for one test.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags_ = log::GetFlags();
    // With no flags set the log puts nothing in front of a line, so whole lines can be compared.
    log::SetFlags(0);
    log::SetOutput([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The output callback captures this fixture and must be gone before the fixture is.
    log::SetOutput(nullptr);
    log::SetFlags(flags_);
  }
  std::vector<std::string> lines_;
  int flags_ = 0;
};

TEST_F(TraceTest, StdlogWritesEveryKindOfLine) {
  auto t = NewStdlogTracer();
  t->Printf("copied {} of {} files", 3, 5);
  t->Println("folder", 7, "done");
  // An error value is formatted as its message.
  t->Errorf("copy {}: {}", "/a", errors::New("disk full"));
  t->Errorln("failed", errors::New("boom"), 1.5);
  EXPECT_EQ(lines_, (std::vector<std::string>{"copied 3 of 5 files\n", "folder 7 done\n", "copy /a: disk full\n",
                                              "failed boom 1.5\n"}));
}

TEST_F(TraceTest, DevnullKeepsOnlyErrors) {
  auto t = NewDevnullTracer();
  t->Printf("copied {} of {} files", 3, 5);
  t->Println("folder", 7);
  EXPECT_TRUE(lines_.empty());
  t->Errorf("copied {} of {} files", 3, 5);
  t->Errorln("a", "b");
  // The Printf with the same text left nothing, so the first line can only come from Errorf.
  EXPECT_EQ(lines_, (std::vector<std::string>{"copied 3 of 5 files\n", "a b\n"}));
}

TEST_F(TraceTest, DiscardDropsErrorsToo) {
  auto t = NewDiscardTracer();
  t->Printf("copied {} files", 3);
  t->Errorf("copy {}: {}", "/a", errors::New("disk full"));
  t->Errorln("failed");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(TraceTest, LnFormsWithOneOrNoValue) {
  auto t = NewStdlogTracer();
  t->Println("only");
  // Joining no values gives an empty text, which the log still writes as a line.
  t->Println();
  EXPECT_EQ(lines_, (std::vector<std::string>{"only\n", "\n"}));
}

TEST(Tracer, FakesImplementTheTwoSinks) {
  struct Recorder : Tracer {
    std::vector<std::string> errors, lines;
    void ErrorLine(std::string l) override { errors.push_back(std::move(l)); }
    void Line(std::string l) override { lines.push_back(std::move(l)); }
  } r;
  Tracer& t = r;
  t.Errorf("x={}", 1);
  t.Println("y", 2);
  // No newline here: the ones in the tests above are added by the log, not by Tracer.
  EXPECT_EQ(r.errors, std::vector<std::string>{"x=1"});
  EXPECT_EQ(r.lines, std::vector<std::string>{"y 2"});
}

}  // namespace trace_test
}  // namespace
}  // namespace qorsa::trace
