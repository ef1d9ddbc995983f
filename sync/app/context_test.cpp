#include "sync/app/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "pkg/report/observe/observe.h"
#include "sync/filesystem/filesystem.h"
#include "sync/synctest/synctest.h"
#include "tools/testsupport/meanwhile.h"

namespace qorsa::sync::app {
namespace {

using namespace std::chrono_literals;

// Reports progress in the given steps of the file's size; none for an empty file.
class FakeChecksummer final : public Checksummer {
 public:
  // Each file has 100 bytes, reported at 50 and 100, except one named "empty": its size 0 skips
  // the loop, so no progress is told.
  Result<sync::Checksummed> ChecksumFilepathWithReporter(
      const LPath& path, const std::function<void(std::int64_t, std::int64_t)>& progress) override {
    ++calls;
    std::int64_t size = path.Base() == "empty" ? 0 : 100;
    for (std::int64_t done = 50; done <= size; done += 50) progress(done, size);
    return sync::Checksummed{"0123456789abcdef0123456789abcdef", size};
  }
  // Atomic because the concurrent test computes checksums from several tasks at once.
  std::atomic<int> calls{0};
};

class ContextTest : public ::testing::Test {
 protected:
  concurrent::FakeClock clock;
  iostats::IOStats stats{clock};
  std::unique_ptr<observe::Observer> observer = observe::New(clock, stats);
  std::shared_ptr<FakeChecksummer> sums = std::make_shared<FakeChecksummer>();
  std::shared_ptr<synctest::LineLog> log = std::make_shared<synctest::LineLog>();
  const LPath root = localpath::NewFromAbsolute("/home/u/Qorsa");
  Context ctx{ContextDeps{.observer = observer.get(), .checksummer = sums, .clock = clock, .log = *log}, root};
};

TEST_F(ContextTest, EachChangeOfStateIsLoggedOnceWithTheTimeSpentBefore) {
  // The context was made at the clock's starting time, so this is the 1.5s of the first line.
  clock.Advance(1500ms);
  ctx.UpdateState(::status::Evaluating);
  // The repeated state must add no line, which the comparison of the whole list below would show.
  ctx.UpdateState(::status::Evaluating);
  clock.Advance(250ms);
  ctx.UpdateState(::status::Idle);
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"sync.state [Idle] => [Evaluating] after 1.5s",
                                                    "sync.state [Evaluating] => [Idle] after 250ms"}));
  EXPECT_EQ(ctx.State(), ::status::Idle);
}

TEST_F(ContextTest, ChecksumsOfARoundCountInTheChecksumGroupWhileItEvaluates) {
  ctx.UpdateState(::status::Evaluating);
  auto sum = ctx.Checksum(root.Join("a.txt"));
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->Size, 100);
  // This file never reports progress, so it is counted after the checksum returns: two files in
  // all, but only the 100 bytes of the first.
  ASSERT_TRUE(ctx.Checksum(root.Join("empty")).has_value());
  auto group = observer->PollGroup("sync-checksums");
  ASSERT_TRUE(group.has_value()) << group.error().Message();
  EXPECT_EQ(group->totalfiles(), 2) << "an empty file without progress still counts";
  EXPECT_EQ(group->totalbytes(), 100);

  ctx.UpdateState(::status::Idle);
  EXPECT_FALSE(observer->PollGroup("sync-checksums").has_value()) << "the group goes when the round ends";
}

TEST_F(ContextTest, AStoppingApplicationGetsNoChecksumsAndPathsOutsideTheRootAreLogged) {
  ctx.UpdateState(::status::Evaluating);
  // A path outside the root still gets its checksum; only the transfer is left out.
  ASSERT_TRUE(ctx.Checksum(localpath::NewFromAbsolute("/elsewhere/f")).has_value());
  EXPECT_TRUE(log->Has("Invalid parent ??? /elsewhere/f /home/u/Qorsa"));
  EXPECT_EQ(observer->PollGroup("sync-checksums")->totalfiles(), 0) << "no transfer for a path outside the root";

  ctx.SetCancelled(true);
  // The fake counts its calls, so an unchanged number shows that the refusal came before the
  // checksummer was asked.
  const int before = sums->calls;
  auto refused = ctx.Checksum(root.Join("a.txt"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().SameAs(sync::ErrActionCancelled()));
  EXPECT_EQ(sums->calls, before) << "the file is not touched";
}

// The round changes the state while the status reads it, the round's workers checksum and a move
// sets the root: each reads one whole state, and neither the round's changes nor the move are
// lost to the other.
TEST_F(ContextTest, StateChecksumsAndAMoveFromSeveralTasksStayConsistent) {
  const LPath moved = localpath::NewFromAbsolute("/media/disk/Qorsa");
  const int wrong = testsupport::FailedChecksMeanwhile(
      4,
      [&] {
        const auto st = ctx.State();
        // While the root is the moved one, this path lies outside it and takes the way without a
        // transfer; the checksum must succeed either way. Stuck is not set in this test, so seeing
        // it would be wrong too.
        return (st == ::status::Idle || st == ::status::Evaluating || st == ::status::Working) &&
               ctx.Checksum(root.Join("a.txt")).has_value();
      },
      [&] {
        // Moves run on a thread of their own, so that they and the state changes replace each
        // other's snapshots and have to retry.
        std::thread mover([&] {
          for (int i = 0; i < 2000; ++i) ctx.MoveLocalRoot(i % 2 ? root : moved);
          // The loop ends with i = 1999, which is odd and sets the old root, so the final move is
          // made explicitly.
          ctx.MoveLocalRoot(moved);
        });
        // Each turn makes a group, carries it through Working and drops it at Idle.
        for (int i = 0; i < 2000; ++i) {
          ctx.UpdateState(::status::Evaluating);
          ctx.UpdateState(::status::Working);
          ctx.UpdateState(::status::Idle);
        }
        // Fixes the final root before the checks below; a thread destroyed while still joinable
        // would end the process.
        mover.join();
      });
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(ctx.State(), ::status::Idle);
  EXPECT_FALSE(observer->PollGroup("sync-checksums").has_value()) << "no group outlives its evaluation";

  // A fresh evaluation takes the root from the snapshot, which shows whether the last move
  // survived.
  ctx.UpdateState(::status::Evaluating);
  ASSERT_TRUE(ctx.Checksum(moved.Join("b.txt")).has_value());
  auto group = observer->PollGroup("sync-checksums");
  ASSERT_TRUE(group.has_value());
  // Had a state change put the old root back, this path would lie outside it and the count would
  // be 0.
  EXPECT_EQ(group->totalfiles(), 1) << "the move held through the round's changes";
  const auto lines = log->Lines();
  // The 2000 turns of the loop and the one evaluation after it make 2001. A retried swap that
  // logged each attempt would give more, a lost change fewer.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("sync.state [Idle] => [Evaluating]"); }),
            2001)
      << "each change is logged once";
}

TEST(FileSystemChecksummer, GivesTheFilesMD5AndReportsItsProgress) {
  auto fs = filesystem::NewFilesystem(
      filesystem::Options{.tracer = trace::NewDiscardTracer(), .kind = filesystem::FileSystemType::MemFS});
  ASSERT_TRUE(fs.has_value()) << fs.error().Message();
  const LPath file = localpath::NewFromAbsolute("/r/f.txt");
  // An Error converts to true when it holds a failure, so success is asserted as false here and
  // for Close.
  ASSERT_FALSE((*fs)->MkdirAll(localpath::NewFromAbsolute("/r"), 0700));
  auto w = (*fs)->Create(file);
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_TRUE((*w)->Write("hello").has_value());
  ASSERT_FALSE((*w)->Close());
  // Progress never gives -1, so the last checks also fail if the callback was not called at all.
  std::int64_t lastDone = -1, lastTotal = -1;
  auto sum = ChecksummerOf(*fs)->ChecksumFilepathWithReporter(file, [&](std::int64_t done, std::int64_t total) {
    lastDone = done;
    lastTotal = total;
  });
  ASSERT_TRUE(sum.has_value()) << sum.error().Message();
  // The MD5 of the five bytes written above, as 32 lower-case digits.
  EXPECT_EQ(sum->Checksum, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(sum->Size, 5);
  EXPECT_EQ(lastDone, 5);
  EXPECT_EQ(lastTotal, 5);
}

}  // namespace
}  // namespace qorsa::sync::app
