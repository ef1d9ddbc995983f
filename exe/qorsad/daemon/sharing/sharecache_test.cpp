/*
 * Checks the share cache against a fake service held in memory, without a network. The fake counts
 * its listings, which lets the tests tell an answer from the set apart from one that asked the
 * service again. Between them the tests cover the single load, the retry after a failure, changes
 * by share calls and by events, and what a load does to earlier events. Each test builds its own
 * service and cache, so no state passes from one to another.
 */
#include "exe/qorsad/daemon/sharing/sharecache.h"

#include <gtest/gtest.h>

namespace qorsa::sharing {
namespace {

using remotepath::RPath;

// A service that counts its listings and can be made unreachable.
struct FakeService final : ShareService {
  std::vector<RPath> listed;
  int loads = 0;
  bool down = false;

  Result<std::vector<RPath>> SharedPaths() override {
    ++loads;
    if (down) return errors::Fail(errors::New("connection refused"));
    return listed;
  }
  Result<std::string> Enable(const RPath& p, bool folder, const std::string&) override {
    // The name stands in for the kind of the item: "/dir" counts as a folder and "/f.txt" as a
    // file, so a test picks a mismatch through the folder argument alone.
    bool isFolder = p.Path().ends_with("dir");
    if (isFolder && !folder) return errors::Fail(errors::New("the path isn't a file"));
    if (!isFolder && folder) return errors::Fail(errors::New("the path isn't a folder"));
    return "https://web.example/s/" + p.Base();
  }
  Error Disable(const RPath&) override {
    if (down) return errors::New("connection refused");
    return {};
  }
  Result<qftp::ShareInfo> Info(const RPath&) override { return errors::Fail(errors::New("not asked here")); }

  // Not owned: the service outlives its cache.
  std::shared_ptr<ShareService> Self() { return {std::shared_ptr<ShareService>(), this}; }
};

// Takes the type as a plain number, so that tests can use the same numbers as the switch in
// OnEvent.
qnote::Event ShareEvent(int type, const std::string& from) {
  qnote::Event e;
  e.Family = qnote::FamilyPath;
  e.Type_ = static_cast<qnote::EventType>(type);
  e.D.From = qnote::QnotePath(from);
  return e;
}

TEST(ShareCache, LoadsOnceAndAnswersFromTheSet) {
  FakeService svc;
  svc.listed = {RPath(remotepath::Sync, "/a.txt")};
  ShareCache c(svc.Self());
  EXPECT_EQ(c.IsShared(RPath(remotepath::Sync, "/a.txt")).value(), true);
  EXPECT_EQ(c.IsShared(RPath(remotepath::Sync, "/b.txt")).value(), false);
  // The module is part of the key: the same "/a.txt" under Archive is another path.
  EXPECT_EQ(c.IsShared(RPath(remotepath::Archive, "/a.txt")).value(), false);
  EXPECT_EQ(svc.loads, 1);
}

TEST(ShareCache, AnUnreachableServiceIsAnErrorAndTheNextCallLoadsAgain) {
  FakeService svc;
  svc.down = true;
  ShareCache c(svc.Self());
  auto r = c.IsShared(RPath(remotepath::Sync, "/a.txt"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "connection refused");
  EXPECT_FALSE(c.IsShared(RPath(remotepath::Sync, "/a.txt")).has_value());
  // Two failed questions make two listings, which shows that a failure is not remembered as an
  // empty set.
  EXPECT_EQ(svc.loads, 2);
  svc.down = false;
  svc.listed = {RPath(remotepath::Sync, "/a.txt")};
  EXPECT_EQ(c.IsShared(RPath(remotepath::Sync, "/a.txt")).value(), true);
  // The third listing succeeds and is the one that gets kept.
  EXPECT_EQ(svc.loads, 3);
}

TEST(ShareCache, ShareAndUnshareChangeTheSetOnlyOnSuccess) {
  FakeService svc;
  ShareCache c(svc.Self());
  RPath file(remotepath::Sync, "/f.txt"), dir(remotepath::Sync, "/dir");
  // Loads the empty listing first. Otherwise the first IsShared further down would load and clear
  // what the shares had inserted.
  ASSERT_TRUE(c.IsShared(file).has_value());

  // A folder shared as a file is refused by the service, so the path must not reach the set.
  auto wrong = c.SharePath(dir, false, "");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "the path isn't a file");
  EXPECT_FALSE(c.IsShared(dir).value());

  EXPECT_EQ(c.SharePath(file, false, "").value(), "https://web.example/s/f.txt");
  EXPECT_EQ(c.SharePath(dir, true, "pw").value(), "https://web.example/s/dir");
  EXPECT_TRUE(c.IsShared(file).value());
  EXPECT_TRUE(c.IsShared(dir).value());

  svc.down = true;
  // True means an error came back here; the file stays shared because the service never confirmed
  // the unshare.
  EXPECT_TRUE(c.UnsharePath(file));
  EXPECT_TRUE(c.IsShared(file).value());
  svc.down = false;
  EXPECT_FALSE(c.UnsharePath(file));
  EXPECT_FALSE(c.IsShared(file).value());
  // Still the one load from the start: neither shares nor failures make the cache list again.
  EXPECT_EQ(svc.loads, 1);
}

TEST(ShareCache, ShareEventsChangeTheSetWithoutAServiceRequest) {
  FakeService svc;
  ShareCache c(svc.Self());
  RPath p(remotepath::Sync, "/docs/a.txt");
  // Does the one load now, so that the events that follow edit a loaded set.
  ASSERT_FALSE(c.IsShared(p).value());
  // The event type to send and whether the path must read as shared afterwards. Types 38 and 41
  // each follow a sharing event and expect true, which shows that they leave the set alone.
  struct Case {
    int type;
    bool shared;
  };
  // Each step starts from the state the one before left.
  for (Case k : {Case{36, true}, Case{38, true}, Case{34, false}, Case{35, true}, Case{41, true}, Case{33, false},
                 Case{37, true}, Case{40, false}, Case{39, true}, Case{42, false}}) {
    // The Sync path converts to "/docs/a.txt" without a device name, so no translation is needed.
    c.OnEvent(ShareEvent(k.type, "/alice/Qorsa/Sync/docs/a.txt"), nullptr);
    EXPECT_EQ(c.IsShared(p).value(), k.shared) << "event type " << k.type;
  }
  EXPECT_EQ(svc.loads, 1);
}

TEST(ShareCache, BackupPathsOfEventsNeedTheDeviceTranslation) {
  FakeService svc;
  ShareCache c(svc.Self());
  RPath p(remotepath::Backup, "/dev-1/docs/a.txt");
  // Without a translation the device name cannot become an identifier: ignored.
  c.OnEvent(ShareEvent(36, "/alice/Laptop/docs/a.txt"), nullptr);
  // This question also performs the load, so the later events are not cleared by it.
  EXPECT_FALSE(c.IsShared(p).value());
  remotepath::Translate tr = [](std::string_view name) -> Result<std::string> {
    if (name == "Laptop") return std::string("dev-1");
    return errors::Fail(errors::New("no such device"));
  };
  // A translation that fails for the name drops the event in the same way as a missing one.
  c.OnEvent(ShareEvent(36, "/alice/Unknown/docs/a.txt"), tr);
  c.OnEvent(ShareEvent(36, "/alice/Laptop/docs/a.txt"), tr);
  EXPECT_TRUE(c.IsShared(p).value());
  // The unknown device must not slip into the set under its untranslated name either.
  EXPECT_FALSE(c.IsShared(RPath(remotepath::Backup, "/Unknown/docs/a.txt")).value());
}

TEST(ShareCache, EventsBeforeTheFirstLoadAreReplacedByTheServiceAnswer) {
  FakeService svc;
  svc.listed = {RPath(remotepath::Sync, "/listed")};
  ShareCache c(svc.Self());
  // Inserted into a set that has not been loaded; the question on the next line loads, clears it
  // and takes the listing, which lacks "/early".
  c.OnEvent(ShareEvent(36, "/alice/Qorsa/Sync/early"), nullptr);
  EXPECT_FALSE(c.IsShared(RPath(remotepath::Sync, "/early")).value());
  EXPECT_TRUE(c.IsShared(RPath(remotepath::Sync, "/listed")).value());
}

}  // namespace
}  // namespace qorsa::sharing
