/*
 * Feeds paths straight into a PathWatch and checks what Take returns, without a stream or a clock.
 * Device names come from a closure that counts its calls, which shows when the list is fetched and
 * when the kept copy is used. The cases cover direct and nested matches, replaced watches, and
 * backup folders whose device name is not known.
 */
#include "exe/qorsad/daemon/observecalls/pathwatch.h"

#include <gtest/gtest.h>

namespace qorsa::observecalls {
namespace {

using remotepath::RPath;

// Device names from the test's own fetch.
class FetchedNames final : public DeviceNameSource {
 public:
  // The closures capture the test's locals by reference, so a test can change the answer between
  // two offers.
  explicit FetchedNames(std::function<Result<std::vector<std::string>>()> fetch) : fetch_(std::move(fetch)) {}
  Result<std::vector<std::string>> DeviceNames() override { return fetch_(); }

 private:
  std::function<Result<std::vector<std::string>>()> fetch_;
};

// Each pair is a path and whether changes deeper below it count too.
api::ObserveRemotePathEventsRequest Watches(std::vector<std::pair<std::string, bool>> ws) {
  api::ObserveRemotePathEventsRequest r;
  for (auto& [p, children] : ws) {
    auto* w = r.add_watches();
    w->set_path(p);
    w->set_notifyonchildchanges(children);
  }
  return r;
}

TEST(PathWatch, ReportsTheWatchedFolderOncePerCycle) {
  int fetches = 0;
  FetchedNames source([&]() -> Result<std::vector<std::string>> {
    ++fetches;
    return std::vector<std::string>{"Laptop"};
  });
  DeviceNames names(source);
  PathWatch w(&names);
  w.SetWatches(Watches({{"/sync/docs", false}, {"/archive/pc", true}, {"not a path", true}}));
  w.Offer(RPath(remotepath::Sync, "/docs/a.txt"));
  w.Offer(RPath(remotepath::Sync, "/docs/b.txt"));
  w.Offer(RPath(remotepath::Sync, "/docs/deeper/c.txt"));    // a child of a watch without children
  w.Offer(RPath(remotepath::Archive, "/pc/x/y/z.txt"));      // deep below a watch with children
  w.Offer(RPath(remotepath::Sync, "/other/a.txt"));
  w.Offer(RPath(remotepath::Sync, "/"));                      // a module root has no folder
  // The result follows the ordering of RPath in the pending set, not the order of the offers.
  EXPECT_EQ(w.Take(), (std::vector<std::string>{"/sync/docs", "/archive/pc"}));
  EXPECT_TRUE(w.Take().empty());
  EXPECT_EQ(fetches, 0);  // no backup watch, no device names needed
}

TEST(PathWatch, NewWatchesReplaceTheOld) {
  // Without a name source PathWatch treats the list of names as empty; these sync watches do not
  // consult it.
  PathWatch w(nullptr);
  w.SetWatches(Watches({{"/sync/a", false}}));
  w.SetWatches(Watches({{"/sync/b", false}}));
  w.Offer(RPath(remotepath::Sync, "/a/f"));
  w.Offer(RPath(remotepath::Sync, "/b/f"));
  EXPECT_EQ(w.Take(), std::vector<std::string>{"/sync/b"});
}

TEST(PathWatch, ABackupFolderNamedByAnUnknownDeviceCounts) {
  int fetches = 0;
  bool fail = true;
  FetchedNames source([&]() -> Result<std::vector<std::string>> {
    ++fetches;
    if (fail) return errors::Fail(errors::New("offline"));
    return std::vector<std::string>{"Laptop"};
  });
  DeviceNames names(source);
  PathWatch w(&names);
  // The watch says dev1 and the events say Laptop or Renamed, so the full paths differ and the
  // outcome rests on the device check.
  w.SetWatches(Watches({{"/backup/dev1/Docs", false}}));
  // While the names cannot be fetched, every device component counts as unknown.
  w.Offer(RPath(remotepath::Backup, "/Laptop/Docs/a.txt"));
  EXPECT_EQ(w.Take(), std::vector<std::string>{"/backup/Laptop/Docs"});
  fail = false;
  // This fetch succeeds and Laptop is a known name, so the same event is now dropped.
  w.Offer(RPath(remotepath::Backup, "/Laptop/Docs/a.txt"));
  EXPECT_TRUE(w.Take().empty());
  w.Offer(RPath(remotepath::Backup, "/Renamed/Docs/a.txt"));
  // Pics differs from Docs below the device, so this is turned down before the names are asked
  // for.
  w.Offer(RPath(remotepath::Backup, "/Renamed/Pics/a.txt"));
  EXPECT_EQ(w.Take(), std::vector<std::string>{"/backup/Renamed/Docs"});
  // One failed fetch and one successful one; the Renamed event was answered from the kept list.
  EXPECT_EQ(fetches, 2);  // kept once fetched
}

}  // namespace
}  // namespace qorsa::observecalls
