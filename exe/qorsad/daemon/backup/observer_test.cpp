/*
 * Checks the hint names, the unregistering of callbacks and the warning about slow ones. Each
 * observer test pushes hints by hand at a backup without a scan, and a fake clock stands in for
 * real waiting.
 */
#include "exe/qorsad/daemon/backup/observer.h"

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/backup/backup.h"
#include "pkg/log/capturedlog.h"

namespace qorsa::backup {
namespace {
namespace observer_test {

using namespace std::chrono_literals;

TEST(BackupObserver, NamesOnlyForDefinedHints) {
  EXPECT_EQ(String(BackupUpdateHint(16)), "BackupExistsChange");
  EXPECT_EQ(String(BackupUpdateHint(0)), "BackupNoHint");
  // 4 is a gap between the defined values 3 and 5, and 17 lies just past the last one.
  EXPECT_EQ(String(BackupUpdateHint(4)), "");
  EXPECT_EQ(String(BackupUpdateHint(17)), "");
}

TEST(BackupObserver, ACallbackAnsweringFalseGetsNoLaterHints) {
  concurrent::FakeClock clock;
  BackupObserver obs(clock);
  auto b = Backup::NewBackup(localpath::NewFromAbsolute("/r"), "r", clock);
  std::vector<BackupUpdateHint> first, second;
  obs.OnUpdate([&](Backup&, BackupUpdateHint h) {
    first.push_back(h);
    // Answers false to BackupStop, so that hint is still received and BackupStart is the first one
    // missed. The second callback shows that the others go on undisturbed.
    return h != BackupUpdateHint::BackupStop;
  });
  obs.OnUpdate([&](Backup&, BackupUpdateHint h) {
    second.push_back(h);
    return true;
  });
  obs.pushUpdate(*b, BackupUpdateHint::BackupScan);  // no working tree: no flag, still delivered
  obs.pushUpdate(*b, BackupUpdateHint::BackupStop);
  obs.pushUpdate(*b, BackupUpdateHint::BackupStart);
  EXPECT_EQ(first, (std::vector{BackupUpdateHint::BackupScan, BackupUpdateHint::BackupStop}));
  EXPECT_EQ(second,
            (std::vector{BackupUpdateHint::BackupScan, BackupUpdateHint::BackupStop, BackupUpdateHint::BackupStart}));
}

TEST(BackupObserver, SlowCallbacksAreReported) {
  concurrent::FakeClock clock;
  BackupObserver obs(clock);
  auto b = Backup::NewBackup(localpath::NewFromAbsolute("/r"), "r", clock);
  obs.OnUpdate([&](Backup&, BackupUpdateHint) {
    // The callback moves the clock itself, so the observer measures 2s, above its limit of one
    // second, while the test takes no real time.
    clock.Advance(2s);
    return true;
  });
  log::CapturedLog logged;
  obs.pushUpdate(*b, BackupUpdateHint::BackupNoHint);
  EXPECT_TRUE(logged.Has("WARNING: observer.callback took 2s"));
}

}  // namespace observer_test
}  // namespace
}  // namespace qorsa::backup
