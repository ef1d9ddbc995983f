/*
 * Drives Observer, TransferGroup and View with a fake clock, so that the observer's loop ticks
 * only when a test advances time. The fixture owns the clock, the I/O statistics and the observer;
 * a Recorder registers as a watcher and passes each complete report from the loop's task to the
 * test through a channel. A typical test registers a Recorder, makes a group, moves transfers in
 * it, advances 50 ms and takes the report with Next. Changes made before the tick therefore arrive
 * together in one report. Values that need no report, such as meters and group counts, are read
 * straight from the group.
 */
#include "pkg/report/observe/observe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/log/capturedlog.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::observe {
namespace {
namespace observe_test {

using namespace std::chrono_literals;
using observation::ActionType;
using observation::GroupType;

// Step sizes are written as multiples of this, so the meters' limit of 8 MiB is 8388608 bytes.
constexpr int64_t MiB = 1024 * 1024;

// What one watcher received in one report.
struct Received {
  // Stays empty when no changed transfer passed the watcher's matcher; the batch comes with every
  // report all the same.
  std::vector<observation::File> files;
  observation::Batch batch;
};

// A watcher that hands over each report once its stats callback (the last of a report) ran.
class Recorder {
 public:
  // The callbacks capture this and may run as soon as the view is registered. That is why
  // registration happens in the body, when reports and current already exist.
  Recorder(Observer& o, Matcher m = MatchAll) {
    view = o.View(
        std::move(m),
        [this](const observation::File& f) {
          current.files.push_back(f);
          return Error();
        },
        [this](const observation::Batch& b) {
          current.batch = b;
          return Error();
        },
        [this](const observation::IOStats&) {
          // The exchange leaves an empty record behind, so the files of one report do not show up
          // in the next.
          reports.Send(std::exchange(current, {}));
          return Error();
        });
  }
  // The loop calls into this recorder until it has taken the cancel.
  ~Recorder() { view->Cancel(); }
  // A copy would leave the callbacks writing to the original recorder.
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Blocks until the loop has finished a report, so a test needs no sleep after a tick. Should the
  // channel give no value, the test is marked failed but goes on with an empty report.
  Received Next() {
    auto r = reports.Recv();
    EXPECT_TRUE(r.has_value());
    return r.value_or(Received{});
  }
  // Room for 100 reports, so the loop need not wait for a test that has not called Next yet.
  concurrent::Chan<Received> reports = concurrent::Chan<Received>::Make(100);
  std::shared_ptr<View> view;

 private:
  Received current;  // touched by the loop only
};

// The observer keeps references to the clock and the statistics, so it is declared after them: it
// is made last and destroyed first, which ends its loop while both still exist.
class ObserveTest : public ::testing::Test {
 protected:
  // Without this wait a test could advance the clock before the loop has armed its ticker, and
  // that tick would be lost.
  ObserveTest() : stats(clock), observer(clock, stats) { clock.BlockUntil(1); }  // the loop's ticker

  // One tick; when something changed the loop reports.
  void Tick() { clock.Advance(50ms); }

  // Makes a group on the fixture's clock and registers it. The Id stays 0, so each group draws a
  // number of its own and is not taken for a duplicate.
  std::shared_ptr<TransferGroup> Group(GroupType type, std::string name, bool upload = true, bool noTotals = false) {
    auto g = NewGroup(TransferGroupInfo{.Type = type,
                                        .Name = std::move(name),
                                        .LocalRoot = localpath::NewFromAbsolute("/home/u"),
                                        .RemoteRoot = RPath(remotepath::Backup, "/dev1"),
                                        .IsUpload = upload,
                                        .DontAddToBatchTotals = noTotals},
                      clock);
    observer.AddGroup(g);
    return g;
  }

  static RPath Remote(std::string p) { return RPath(remotepath::Backup, std::move(p)); }
  static LPath Local(std::string p) { return localpath::NewFromAbsolute(p); }

  concurrent::FakeClock clock;
  iostats::IOStats stats;
  Observer observer;
};

TEST_F(ObserveTest, ProgressFeedsMetersOnlyBelowEightMiB) {
  Recorder rec(observer);
  auto g = Group(GroupType::BackupUpload, "b");
  TransferID id = g->StartWithSize(ActionType::Upload, Local("/home/u/a"), Remote("/dev1/a"), 30 * MiB);
  g->Progress(id, 0, 30 * MiB);
  g->Progress(id, 4 * MiB, 30 * MiB);
  // A jump of 16 MiB is too big for the meters, which stay at 4 MiB, but it moves the count: the
  // next step is measured from 20 MiB.
  g->Progress(id, 20 * MiB, 30 * MiB);
  EXPECT_EQ(g->UpDownRate().Status().Bytes, 4 * MiB);
  EXPECT_EQ(g->ChecksumRate().Status().Bytes, 0);
  g->Progress(id, 20 * MiB + 8 * MiB - 1, 30 * MiB);  // the largest step that still counts
  // 4 MiB from the first step plus 8 MiB - 1 from this one; the 16 MiB jump between them is left
  // out.
  EXPECT_EQ(g->UpDownRate().Status().Bytes, 12 * MiB - 1);
  g->Progress(id, 20 * MiB, 30 * MiB);  // a decrease counts for nothing
  EXPECT_EQ(g->UpDownRate().Status().Bytes, 12 * MiB - 1);
  Tick();
  Received r = rec.Next();
  ASSERT_EQ(r.files.size(), 1u);
  // The record shows the last count given, 20 MiB, although the transfer had been at 28 MiB - 1
  // before.
  EXPECT_EQ(r.files[0].completedbytes(), 20 * MiB);
  EXPECT_EQ(r.files[0].totalbytes(), 30 * MiB);
  EXPECT_EQ(r.files[0].action(), ActionType::Upload);
  EXPECT_EQ(r.files[0].path(), "/backup/dev1/a");
  EXPECT_EQ(r.files[0].localpath(), "/home/u/a");
  // In-flight bytes of the upload count as completed in the batch.
  ASSERT_EQ(r.batch.backupuploads_size(), 1);
  EXPECT_EQ(r.batch.backupuploads(0).completedbytes(), 20 * MiB);
  EXPECT_EQ(r.batch.alluploads().completedbytes(), 20 * MiB);
}

// A finished record carries the transfer's size as completedbytes and the progress it had made as
// totalbytes: 1000 and 300 for the first transfer, 50 and 0 for the second, which never moved.
TEST_F(ObserveTest, StoppedTransfersAreReportedOnceAsFinishedWithSwappedCounts) {
  Recorder rec(observer);
  auto g = Group(GroupType::BackupUpload, "b");
  TransferID ok = g->StartWithSize(ActionType::Upload, Local("/home/u/a"), Remote("/dev1/a"), 1000);
  TransferID bad = g->StartWithSize(ActionType::Upload, Local("/home/u/b"), Remote("/dev1/b"), 50);
  g->Progress(ok, 300, 1000);
  g->Stop(ok, true);
  g->Stop(bad, false);
  // Only the successful stop counts, and with the full size of 1000, not the 300 bytes last
  // reported.
  EXPECT_EQ(g->Completed().Files, 1);
  EXPECT_EQ(g->Completed().Bytes, 1000);

  Tick();
  Received r = rec.Next();
  ASSERT_EQ(r.files.size(), 2u);
  // The record's id is the low 32 bits of the TransferID.
  EXPECT_EQ(r.files[0].observationid(), static_cast<int64_t>(static_cast<uint32_t>(ok)));
  EXPECT_EQ(r.files[0].action(), ActionType::Finished);
  EXPECT_EQ(r.files[0].completedbytes(), 1000);
  EXPECT_EQ(r.files[0].totalbytes(), 300);
  EXPECT_EQ(r.files[1].action(), ActionType::Finished);
  EXPECT_EQ(r.files[1].completedbytes(), 50);
  EXPECT_EQ(r.files[1].totalbytes(), 0);
  EXPECT_LT(r.files[0].idx(), r.files[1].idx());

  g->Progress(ok, 1000, 1000);  // unknown now: ignored, no change
  // The report came at 50 ms of fake time and this reaches 4950 ms. The next one is due at 5050
  // ms, which the second of the three ticks below reaches.
  clock.Advance(4900ms);
  EXPECT_FALSE(rec.reports.TryRecv().has_value());
  // Nothing changed: the next report comes 5 s after the last, and repeats nothing.
  for (int i = 0; i < 3; ++i) Tick();
  r = rec.Next();
  EXPECT_TRUE(r.files.empty());
}

TEST_F(ObserveTest, UnknownStopIsLogged) {
  log::CapturedLog logged;
  auto g = Group(GroupType::BackupUpload, "b");
  // An id that was never started changes no count; the log line is its only effect.
  g->Stop(12345, true);
  EXPECT_TRUE(logged.Has("invalid observer.stop... panic in 0... 12345"));
  EXPECT_EQ(g->Completed().Files, 0);
}

// Two groups share the SyncUpload type, which has a single place in the batch, while restores,
// archives and backups have lists. The numbers are chosen so that a group counted in the wrong
// total would show.
TEST_F(ObserveTest, BatchPlacesGroupsByTypeAndSumsTotals) {
  Recorder rec(observer);
  auto first = Group(GroupType::SyncUpload, "first");
  auto second = Group(GroupType::SyncUpload, "second");
  auto down = Group(GroupType::Restore, "restore", /*upload=*/false);
  auto checks = Group(GroupType::SyncChecksum, "sync-checksums", true, /*noTotals=*/true);
  auto archive = Group(GroupType::Archive, "archive");
  auto limitedUp = Group(GroupType::BackupUpload, "limited");
  first->AddFile(10);
  second->AddFile(20);
  down->Add(measure::Count{3, 300, 0});
  down->Complete(measure::Count{1, 100, 0});
  checks->AddFile(1000);
  TransferID c = checks->Start(ActionType::Checksum, Local("/s/x"), Remote("/x"));
  checks->Progress(c, 400, 1000);
  // A live transfer with this action is enough to mark its whole group, and through it the upload
  // totals, as rate limited.
  TransferID l = limitedUp->Start(ActionType::RateLimited, Local("/l"), Remote("/l"));
  (void)l;

  Tick();
  Received r = rec.Next();
  const auto& b = r.batch;
  EXPECT_EQ(b.alluploads().name(), "upload-totals");
  EXPECT_EQ(b.alldownloads().name(), "download-totals");
  EXPECT_EQ(b.syncuploads().name(), "second");  // the later of two wins
  ASSERT_EQ(b.downloadrestores_size(), 1);
  EXPECT_EQ(b.downloadrestores(0).completedbytes(), 100);
  ASSERT_EQ(b.uploadarchives_size(), 1);
  ASSERT_EQ(b.backupuploads_size(), 1);
  EXPECT_EQ(b.backupuploads(0).ratelimitedfor(), 2);
  EXPECT_EQ(b.syncchecksums().name(), "sync-checksums");
  EXPECT_EQ(b.syncchecksums().completedbytes(), 400);  // in-flight checksum bytes count here
  // This is the 1000 from AddFile alone; the running transfer's own total is not added on top, or
  // it would be 2000.
  EXPECT_EQ(b.syncchecksums().totalbytes(), 1000);
  // Uploads: first, second, archive, limited; the checksum group adds nothing.
  EXPECT_EQ(b.alluploads().totalfiles(), 2);
  // 10 from first and 20 from second. The 1000 bytes of the checksum group stay out because it was
  // made with noTotals.
  EXPECT_EQ(b.alluploads().totalbytes(), 30);
  EXPECT_EQ(b.alluploads().ratelimitedfor(), 2);
  EXPECT_EQ(b.alldownloads().totalfiles(), 3);
  EXPECT_EQ(b.alldownloads().completedfiles(), 1);
  EXPECT_EQ(b.alldownloads().ratelimitedfor(), 0);
}

// The order of the groups matters: the download group is added last and is not limited, and it
// must not clear the mark that the upload group has already set.
TEST_F(ObserveTest, RateLimitOfALaterDownloadGroupStillMarksUploads) {
  Recorder rec(observer);
  auto up = Group(GroupType::BackupUpload, "up");
  (void)up->Start(ActionType::RateLimited, Local("/a"), Remote("/a"));
  auto down = Group(GroupType::Restore, "down", false);
  (void)down->Start(ActionType::Download, Local("/b"), Remote("/b"));
  Tick();
  EXPECT_EQ(rec.Next().batch.alluploads().ratelimitedfor(), 2);
  EXPECT_TRUE(observer.GetRateLimited());
}

// One matcher accepts the transfer's path, one accepts nothing and one wants another path.
// Matching filters File records only, so all three still see the group in their batch.
TEST_F(ObserveTest, OnlyMatchingWatchersGetFilesButAllGetTheBatch) {
  Recorder a(observer, [](const RPath& p) { return p.Path() == "/dev1/x"; });
  Recorder b(observer, MatchNone);
  Recorder c(observer, [](const RPath& p) { return p.Path() == "/other"; });
  auto g = Group(GroupType::BackupUpload, "b");
  (void)g->Start(ActionType::Upload, Local("/home/u/x"), Remote("/dev1/x"));
  Tick();
  Received ra = a.Next(), rb = b.Next(), rc = c.Next();
  EXPECT_EQ(ra.files.size(), 1u);
  EXPECT_TRUE(rb.files.empty());
  EXPECT_TRUE(rc.files.empty());
  for (const auto* r : {&ra, &rb, &rc}) EXPECT_EQ(r->batch.backupuploads_size(), 1);
}

// A transfer that was stopped but not yet reported outlives its group for one report, while one
// still running disappears with the group and gets no record.
TEST_F(ObserveTest, TransfersOfARemovedGroupAreReportedOnceEvenAfterGetRateLimited) {
  Recorder rec(observer);
  auto g = Group(GroupType::BackupUpload, "b");
  TransferID stopped = g->Start(ActionType::RateLimited, Local("/a"), Remote("/a"));
  TransferID live = g->Start(ActionType::Upload, Local("/b"), Remote("/b"));
  g->Stop(stopped, true);
  (void)live;
  observer.RemoveGroup(g);
  EXPECT_TRUE(observer.GetRateLimited());  // the stopped transfer waits in the unfinished list
  EXPECT_TRUE(observer.GetRateLimited());  // and stays there for the report
  Tick();
  Received r = rec.Next();
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].observationid(), static_cast<int64_t>(static_cast<uint32_t>(stopped)));
  EXPECT_EQ(r.files[0].action(), ActionType::Finished);
  // The group itself is gone from the batch, even though the record of its stopped transfer was
  // still delivered.
  EXPECT_EQ(r.batch.backupuploads_size(), 0);
  // The report has emptied the unfinished list, so nothing rate limited is left.
  EXPECT_FALSE(observer.GetRateLimited());
}

// The clock is never advanced here: a poll is answered without waiting for a tick.
TEST_F(ObserveTest, PollGroupAndDuplicateGroups) {
  auto g = Group(GroupType::Restore, "restore", false);
  g->Add(measure::Count{2, 200, 0});
  TransferID t = g->StartWithSize(ActionType::Download, Local("/a"), Remote("/a"), 100);
  g->Progress(t, 50, 100);
  auto polled = observer.PollGroup("restore");
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->groupid(), g->Info().Id);
  // Only the 200 bytes given to Add; the size of 100 from StartWithSize belongs to the live
  // transfer.
  EXPECT_EQ(polled->totalbytes(), 200);
  EXPECT_EQ(polled->completedbytes(), 0);  // live transfers are not counted here
  auto missing = observer.PollGroup("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "cannot find group nope");

  log::CapturedLog logged;
  // The twin has a name of its own but the same Id, and the Id decides: it is refused, so polling
  // its name finds nothing.
  auto twin = NewGroup(TransferGroupInfo{.Type = GroupType::Restore, .Id = g->Info().Id, .Name = "twin"}, clock);
  observer.AddGroup(twin);
  EXPECT_TRUE(logged.Has("WARNING: AddGroup called with existing group: twin"));
  EXPECT_FALSE(observer.PollGroup("twin"));
}

// An error from a callback releases Wait but does not unsubscribe the view. Both local variables
// are captured by reference, so the view has to be cancelled before the test returns.
TEST_F(ObserveTest, FirstCallbackErrorReleasesWaitButCallbacksGoOnUntilCancel) {
  std::atomic<int> batches{0};
  auto done = concurrent::Chan<concurrent::Unit>::Make(100);
  auto view = observer.View(
      MatchAll, [](const observation::File&) { return Error(); },
      [&](const observation::Batch&) {
        ++batches;
        return errors::New("client gone");
      },
      [&](const observation::IOStats&) {
        // The stats callback runs last, even after the batch callback failed, so receiving from
        // done means that one whole report is over.
        done.Send({});
        return Error();
      });
  Tick();
  done.Recv();
  view->Wait();  // returns: the batch callback failed
  clock.Advance(5s);
  done.Recv();
  EXPECT_EQ(batches.load(), 2);
  view->Cancel();
  clock.Advance(5s);
  // The probe's report proves that the loop went on reporting after the cancel; without it an
  // unchanged count could simply mean that nothing had run yet.
  Recorder probe(observer);
  clock.Advance(5s);
  probe.Next();
  EXPECT_EQ(batches.load(), 2);
}

// The loop takes a tick on its own task: wait, in real time, until it let its timers go.
bool NoTimerPendingSoon(concurrent::FakeClock& clock) {
  return testsupport::Eventually([&] { return clock.Pending() == 0; }, 30s);
}

TEST_F(ObserveTest, IdleLoopArmsNoTimerAndTheNextChangeGetsItsTickWithin50ms) {
  Tick();  // the first report, to no one
  ASSERT_TRUE(NoTimerPendingSoon(clock));
  clock.Advance(1h + 7ms);  // nothing fires, and off the old 50 ms grid
  EXPECT_EQ(clock.Pending(), 0u);

  // The change itself starts the ticker again, before the loop even looks.
  auto g = Group(GroupType::SyncUpload, "s");
  // Read right after AddGroup with no wait, so the timer must have been armed by the call itself
  // and not by the loop.
  EXPECT_EQ(clock.Pending(), 1u);
  Recorder rec(observer);
  TransferID t = g->StartWithSize(ActionType::Upload, Local("/a"), Remote("/a"), 100);
  // No fake time passes between AddGroup and here, so the tick is due exactly 50 ms after the
  // group was added: nothing at 49 ms, the report at 50 ms.
  clock.Advance(49ms);
  EXPECT_FALSE(rec.reports.TryRecv().has_value());
  clock.Advance(1ms);
  Received r = rec.Next();
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].action(), ActionType::Upload);

  // A running transfer keeps the 50 ms schedule even while it makes no progress.
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(clock.Pending(), 1u);
  g->Progress(t, 40, 100);
  Tick();
  r = rec.Next();
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].completedbytes(), 40);
  g->Stop(t, true);
  Tick();
  r = rec.Next();
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].action(), ActionType::Finished);
  // Idle again with a watcher: only the 5 s report, on the schedule of the last one.
  clock.Advance(4950ms);
  EXPECT_FALSE(rec.reports.TryRecv().has_value());
  clock.Advance(50ms);
  EXPECT_TRUE(rec.Next().files.empty());
}

// The counter is shared by the whole process, so the number drawn depends on which tests ran
// before; the checks compare instead of expecting a fixed value. An Id that is not zero is kept as
// given.
TEST(ObserveGroup, IdsAreDrawnWhenZero) {
  concurrent::FakeClock clock;
  TransferGroup a(TransferGroupInfo{}, clock);
  TransferGroup b(TransferGroupInfo{.Id = 77}, clock);
  EXPECT_GT(a.Info().Id, 0);
  EXPECT_EQ(b.Info().Id, 77);
  EXPECT_GT(NextGroupID(), a.Info().Id);
}

TEST_F(ObserveTest, UpdateActionResetsCompletedAndMeter) {
  Recorder rec(observer);
  auto g = Group(GroupType::SyncUpload, "s");
  TransferID t = g->StartWithSize(ActionType::Checksum, Local("/a"), Remote("/a"), 100);
  g->Progress(t, 60, 100);
  EXPECT_EQ(g->ChecksumRate().Status().Bytes, 60);
  EXPECT_FALSE(g->UpdateAction(t, ActionType::Upload));
  // Counted from 0 again, this is an increase of 10. Measured against the earlier 60 it would be a
  // decrease and feed no meter.
  g->Progress(t, 10, 100);
  EXPECT_EQ(g->UpDownRate().Status().Bytes, 10);
  Tick();
  Received r = rec.Next();
  // The change of action and both progress calls fall into one tick, so the transfer appears once,
  // in its latest state.
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].action(), ActionType::Upload);
  EXPECT_EQ(r.files[0].completedbytes(), 10);
}

}  // namespace observe_test
}  // namespace
}  // namespace qorsa::observe
