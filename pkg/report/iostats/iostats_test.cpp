/*
 * Drives the collector through its wrappers and checks the snapshot that GetIOStats returns. Most
 * tests run on a fake clock, so time moves only when a test advances it. Each test makes its own
 * collector, and a file's life is spelled out by the wrapper's scope: making it announces the
 * file, reads and writes add bytes, and closing or releasing it completes the file. Small fake
 * streams supply the failures and the close counts that the string streams cannot.
 */
#include "pkg/report/iostats/iostats.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qorsa::iostats {
namespace {
namespace iostats_test {

using namespace std::chrono_literals;

// Fails each read with the error given at construction, so a test can choose between an ordinary
// failure and end of data.
class FailingReader : public io::Reader {
 public:
  explicit FailingReader(Error err) : err_(std::move(err)) {}
  Result<size_t> Read(std::span<char>) override { return errors::Fail(err_); }

 private:
  Error err_;
};

// Close fails on each call and counts the calls, so a test can see both that the inner close ran
// and that its error came back through the wrapper.
class CountingCloser : public ReadCloser {
 public:
  explicit CountingCloser(std::string data) : data_(std::move(data)), r_(data_) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  Error Close() override {
    ++closes;
    return errors::New("close failed");
  }
  int closes = 0;

 private:
  // Must stay declared before r_, which is built from it: members are initialized in declaration
  // order.
  std::string data_;
  io::StringReader r_;
};

// The result points into s, so s must outlive it; null means that the tag has no group.
const observation::IOStatGroup* Tag(const observation::IOStats& s, const std::string& tag) {
  for (const auto& g : s.bytag())
    if (g.tag() == tag) return &g;
  return nullptr;
}

TEST(IOStats, ReadToEndAndCloseTwiceCountsOnce) {
  concurrent::FakeClock clock;
  IOStats stats(clock);
  io::StringReader src("0123456789");
  auto w = stats.WrapReader(Source::Disk, src, 10, {"backup", "Docs"});
  // Smaller than the ten bytes of data, so at least three reads are needed and the byte count has
  // to add up across them.
  std::array<char, 4> buf;
  for (;;) {
    auto n = w->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
  }
  EXPECT_FALSE(w->Close());
  EXPECT_FALSE(w->Close());
  w.reset();  // released after closing: not counted again

  auto s = stats.GetIOStats();
  EXPECT_EQ(s.all().tag(), "All");
  for (const auto* g : {&s.all(), Tag(s, "backup"), Tag(s, "Docs")}) {
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->diskread().completedbytes(), 10);
    EXPECT_EQ(g->diskread().totalbytes(), 10);
    EXPECT_EQ(g->diskread().completedfiles(), 1);
    EXPECT_EQ(g->diskread().totalfiles(), 1);
    EXPECT_EQ(g->diskwrite().totalfiles(), 0);
    EXPECT_EQ(g->networkread().totalfiles(), 0);
  }
}

TEST(IOStats, RoutesByActionAndSource) {
  concurrent::FakeClock clock;
  IOStats stats(clock);
  io::StringWriter sink;
  io::StringReader src("abc");
  // The temporary wrapper dies at the end of the statement, and that alone completes the file.
  stats.WrapWriter(Source::Network, sink, 5)->Write("hello").value();
  (void)stats.WrapReader(Source::Network, src, 3)->Read(std::span<char>(std::array<char, 8>().data(), 8));
  io::StringWriter disk;
  stats.WrapWriter(Source::Disk, disk, 2)->Write("xy").value();
  auto s = stats.GetIOStats().all();
  EXPECT_EQ(s.networkwrite().completedbytes(), 5);
  EXPECT_EQ(s.networkwrite().completedfiles(), 1);  // released unclosed: completed
  // The announced size, counted when the wrapper was made, whatever the read delivered.
  EXPECT_EQ(s.networkread().totalbytes(), 3);
  EXPECT_EQ(s.diskwrite().completedbytes(), 2);
  EXPECT_EQ(s.diskread().totalfiles(), 0);
  EXPECT_EQ(sink.str(), "hello");
}

TEST(IOStats, ReadCloserCountsOnlyWhenClosedAndClosesInnerOnce) {
  concurrent::FakeClock clock;
  IOStats stats(clock);
  CountingCloser unclosed("ab");
  // Releasing this kind of wrapper unclosed neither completes the file nor closes the inner
  // reader.
  stats.WrapReadCloser(Source::Disk, unclosed, 2).reset();
  EXPECT_EQ(stats.GetIOStats().all().diskread().completedfiles(), 0);
  EXPECT_EQ(unclosed.closes, 0);

  CountingCloser inner("ab");
  auto w = stats.WrapReadCloser(Source::Disk, inner, 2);
  EXPECT_EQ(w->Close().Message(), "close failed");
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(inner.closes, 1);
  // The file counts as completed although the inner close failed; the unclosed one before it adds
  // nothing.
  EXPECT_EQ(stats.GetIOStats().all().diskread().completedfiles(), 1);
}

TEST(IOStats, ReadErrorsAreLabelledButEndOfDataIsNot) {
  IOStats stats(concurrent::RealClock());
  FailingReader bad(errors::New("disk gone"));
  auto w = stats.WrapReader(Source::Disk, bad, 1);
  std::array<char, 4> buf;
  auto n = w->Read(buf);
  ASSERT_FALSE(n);
  // An ordinary error gains a prefix naming the wrapper, while end of data below must come through
  // unchanged so that callers can still recognise it.
  EXPECT_EQ(n.error().Message(), "iostats.reader: disk gone");

  FailingReader eof(errors::ErrEOF());
  auto e = stats.WrapReader(Source::Disk, eof, 1)->Read(buf);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().SameAs(errors::ErrEOF()));
}

TEST(IOStats, RateIsZeroWithoutTotalBytesAndFollowsTheClockOtherwise) {
  concurrent::FakeClock clock;
  IOStats stats(clock);
  io::StringWriter sink;
  auto empty = stats.WrapWriter(Source::Disk, sink, 0);
  (void)empty->Write("abcdefghij");
  // Lets time pass after the write, so that the zero rate below comes from the announced size of 0
  // and not from a clock that stood still.
  clock.Advance(200ms);
  EXPECT_EQ(stats.GetIOStats().all().diskwrite().totalfiles(), 1);
  EXPECT_EQ(stats.GetIOStats().all().diskwrite().rate(), 0);

  // A steady stream on a fresh collector reads its true rate.
  IOStats fresh(clock);
  std::string block(10000, 'x');
  // Ten blocks of 10,000 bytes over one second give 100,000 bytes a second; the large announced
  // size only has to be above zero.
  auto w = fresh.WrapWriter(Source::Network, sink, 1'000'000);
  for (int i = 0; i < 10; ++i) {
    (void)w->Write(block);
    clock.Advance(100ms);
  }
  // 10,000 bytes every 100 ms.
  EXPECT_EQ(fresh.GetIOStats().all().networkwrite().rate(), 100'000);
}

TEST(IOStats, ClearTagAndRemoveFile) {
  concurrent::FakeClock clock;
  IOStats stats(clock);
  io::StringWriter sink;
  stats.WrapWriter(Source::Disk, sink, 4, {"t"})->Write("abcd").value();
  stats.ClearTag("t");
  EXPECT_EQ(Tag(stats.GetIOStats(), "t"), nullptr);  // the pointer is not followed

  // A removed file of a tag without a group touches only All, and creates no group.
  stats.RemoveFile(Action::Write, Source::Disk, 4, {"t"});
  auto s = stats.GetIOStats();
  EXPECT_EQ(Tag(s, "t"), nullptr);
  // All held one completed file of 4 bytes, and the removal takes both counts back to 0.
  EXPECT_EQ(s.all().diskwrite().completedfiles(), 0);
  EXPECT_EQ(s.all().diskwrite().completedbytes(), 0);

  stats.WrapWriter(Source::Disk, sink, 1, {"t"})->Write("z").value();
  auto after = stats.GetIOStats();
  const auto* g = Tag(after, "t");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->diskwrite().totalfiles(), 1);  // started again from zero
  EXPECT_EQ(g->diskwrite().completedbytes(), 1);
}

TEST(IOStats, CallbacksRunOutsideTheLockAfterEveryChange) {
  IOStats stats(concurrent::RealClock());
  // Plain variables are enough, because callbacks run on the task that made the change, which is
  // this one.
  int calls = 0;
  int64_t seen = -1;
  stats.Observe([&] {
    ++calls;
    seen = stats.GetIOStats().all().diskwrite().completedbytes();  // would deadlock under the lock
  });
  io::StringWriter sink;
  {
    auto w = stats.WrapWriter(Source::Disk, sink, 3);  // announce
    (void)w->Write("abc");                             // bytes
  }                                                    // completed
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(seen, 3);
}

TEST(IOStats, ToStrings) {
  EXPECT_EQ(ToString(Action::Read), "read");
  EXPECT_EQ(ToString(Action::Write), "write");
  // A value outside the enum must give a fixed text. The source check below uses 1, which is the
  // number of Action::Read.
  EXPECT_EQ(ToString(static_cast<Action>(9)), "unknown action");
  EXPECT_EQ(ToString(Source::Disk), "disk");
  EXPECT_EQ(ToString(Source::Network), "network");
  EXPECT_EQ(ToString(static_cast<Source>(1)), "unknown source");
}

}  // namespace iostats_test
}  // namespace
}  // namespace qorsa::iostats
