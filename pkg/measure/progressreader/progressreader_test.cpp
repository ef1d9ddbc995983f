/*
 * Tests the progress reader over a scripted stream, first alone and then around an abort reader,
 * and tests how the abort error is recognised. Script plays back its answers in order, and the
 * tests compare the positions seen by the callback with the reads and closes that reached Script.
 */
#include "pkg/measure/progressreader/progressreader.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "pkg/network/abortreader/abortreader.h"
#include "pkg/network/aborterror/aborterror.h"

namespace qorsa::progressreader {
namespace {
namespace progressreader_test {

// Answers each read with the next scripted piece or error.
struct Script final : io::ReadCloser {
  std::deque<Result<std::string>> answers;
  // The counters belong to the test, since the Script itself is moved into the reader and cannot
  // be asked for them later.
  int* reads;
  int* closes;
  Script(std::deque<Result<std::string>> a, int* r, int* c) : answers(std::move(a)), reads(r), closes(c) {}
  Result<size_t> Read(std::span<char> buf) override {
    ++*reads;
    // A script that has run out answers 0 bytes without an error.
    if (answers.empty()) return 0;
    auto a = std::move(answers.front());
    answers.pop_front();
    if (!a) return errors::Fail(a.error());
    // The piece is copied whole, so a scripted piece must fit the buffer the test passes: here at
    // most 3 bytes into 8.
    std::copy(a->begin(), a->end(), buf.begin());
    return a->size();
  }
  Error Close() override {
    ++*closes;
    return {};
  }
};

TEST(ProgressReader, ReportsPositionsOfReadsThatMovedBytes) {
  Error broken = errors::New("connection reset");
  int reads = 0, closes = 0;
  std::vector<int64_t> seen;
  auto r = New(std::make_unique<Script>(std::deque<Result<std::string>>{"abc", "", errors::Fail(broken), "de"},
                                        &reads, &closes),
               [&](int64_t n) { seen.push_back(n); }, nullptr);
  r->SetPosition(100);  // the bytes already on the other side
  char buf[8];
  EXPECT_EQ(r->Read(buf).value(), 3u);
  EXPECT_EQ(r->Read(buf).value(), 0u);
  auto failed = r->Read(buf);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(broken));  // passed on unchanged
  EXPECT_EQ(r->Read(buf).value(), 2u);
  // 100 + 3 gives 103 and 103 + 2 gives 105; the empty read and the failed one leave no entry.
  EXPECT_EQ(seen, (std::vector<int64_t>{103, 105}));
  EXPECT_EQ(r->Position(), 105);
}

TEST(ProgressReader, SecondCloseClosesTheStreamButNotTheCallback) {
  int reads = 0, closes = 0, callbacks = 0;
  auto r = New(std::make_unique<Script>(std::deque<Result<std::string>>{}, &reads, &closes), nullptr,
               [&] { ++callbacks; });
  EXPECT_FALSE(r->Close());
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(callbacks, 1);
  // The inner stream sees both calls, although the callback ran for the first one alone.
  EXPECT_EQ(closes, 2);
}

// The chain the uploader reads a file through: the abort check inside the progress count.
TEST(ProgressReader, AbortBetweenReadsStopsTheChainWithoutReadingOn) {
  int reads = 0, closes = 0;
  bool cancelled = false;
  std::vector<int64_t> seen;
  auto inner = std::make_unique<Script>(std::deque<Result<std::string>>{"ab", "cd"}, &reads, &closes);
  auto r = New(std::make_unique<abortreader::Reader>(std::move(inner), [&] { return cancelled; }),
               [&](int64_t n) { seen.push_back(n); }, nullptr);
  char buf[4];
  EXPECT_EQ(r->Read(buf).value(), 2u);
  cancelled = true;
  auto got = r->Read(buf);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(aborterror::ErrAborted()));
  // The second read ended at the predicate, so Script still holds "cd" and the position stays at
  // 2.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(seen, (std::vector<int64_t>{2}));
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(closes, 1);
}

TEST(AbortError, RecognisedBeneathLabelsAndNotByText) {
  EXPECT_TRUE(aborterror::IsAborted(aborterror::ErrAborted()));
  EXPECT_TRUE(aborterror::IsAborted(errors::Wrap(errors::Wrap(aborterror::ErrAborted(), "upload"), "queue")));
  EXPECT_TRUE(aborterror::IsAborted(errors::WithInner("upload stopped", aborterror::ErrAborted())));
  EXPECT_EQ(aborterror::ErrAborted().Message(), "Aborted");
  // The text is the same but it is another error value, so it does not count as an abort.
  EXPECT_FALSE(aborterror::IsAborted(errors::New("Aborted")));
  EXPECT_FALSE(aborterror::IsAborted(Error{}));
}

}  // namespace progressreader_test
}  // namespace
}  // namespace qorsa::progressreader
