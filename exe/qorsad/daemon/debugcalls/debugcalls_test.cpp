/*
 * Tests the debug calls through their public factory, with one fixture standing in for the remote,
 * local and diagnostics collaborators at once. Requests go in through the API object, the
 * fixture's overrides write what reached them into a list, and the tests compare that list, the
 * captured log lines and the returned errors. A single preset error makes the overrides fail on
 * demand. The network diagnostics run is not exercised here.
 */
#include "exe/qorsad/daemon/debugcalls/debugcalls.h"

#include <gtest/gtest.h>

#include "pkg/log/log.h"

namespace qorsa::debugcalls {
namespace {

// Backup paths name the device "Laptop", which is the device "dev1" inside the daemon.
struct LaptopPaths final : remote::PublicPaths {
  Result<remotepath::RPath> NewRemotePath(std::string_view text) override {
    // The prefix is 15 characters long, so substr(15) keeps what follows it:
    // "/backup/Laptop/Photos" becomes "/dev1/Photos" under the backup root, which prints as
    // "/backup/dev1/Photos". Text for another device falls through to the error below.
    if (text.starts_with("/backup/Laptop/")) return remotepath::RPath(remotepath::Backup, "/dev1/" + std::string(text.substr(15)));
    return errors::Fail(errors::Errorf("unknown device in {}", text));
  }
  Result<std::string> NewPublicPath(const remotepath::RPath& p) override { return p.String(); }
};

// Implements the three interfaces itself, so what the different collaborators receive lands in one
// list and its order can be compared.
class DebugCallsTest : public ::testing::Test, public RemotePaths, public LocalSide, public Diagnostics {
 protected:
  void SetUp() override {
    // The sink captures this fixture, which is why TearDown has to remove it before the fixture is
    // destroyed.
    log::SetOutput([this](std::string_view l) { lines_.emplace_back(l); });
    auto made = New(paths_, Remote(), Local(), Diag(), {});
    ASSERT_TRUE(made) << made.error().Message();
    calls = std::move(*made);
  }
  void TearDown() override { log::SetOutput(nullptr); }
  // Looks for s anywhere in a line, so a test can leave out the reason that follows the path.
  bool Logged(const std::string& s) const {
    for (const auto& l : lines_) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }

  // Not owned: the fixture outlives the calls.
  std::shared_ptr<RemotePaths> Remote() { return {std::shared_ptr<RemotePaths>(), this}; }
  // The aliasing constructor joins an empty owner to this: the pointer is not null, so New accepts
  // it, yet dropping the last copy deletes nothing.
  std::shared_ptr<LocalSide> Local() { return {std::shared_ptr<LocalSide>(), this}; }
  std::shared_ptr<Diagnostics> Diag() { return {std::shared_ptr<Diagnostics>(), this}; }

  Error Delete(const concurrent::Context&, const remotepath::RPath& p) override {
    // Recorded before answering, so a call that is told to fail still shows up in the list.
    calls_.push_back("delete " + p.String());
    return answer_;
  }
  Error Move(const remotepath::RPath& a, const remotepath::RPath& b, const std::string& conflict) override {
    calls_.push_back("move " + a.String() + " " + b.String() + " " + conflict);
    return answer_;
  }
  Error Copy(const remotepath::RPath& a, const remotepath::RPath& b, const std::string& conflict) override {
    calls_.push_back("copy " + a.String() + " " + b.String() + " " + conflict);
    return answer_;
  }
  Result<std::vector<std::string>> Why() override {
    if (answer_) return errors::Fail(answer_);
    // Out of alphabetical order, so a dump that sorted its paths would be noticed.
    return std::vector<std::string>{"/home/u/b", "/home/u/a"};
  }
  void TriggerMissingFsEvents() override { calls_.push_back("fs"); }
  void TriggerMissingPushEvents() override { calls_.push_back("push"); }
  Result<network_debugger::DebugInfo> Info() override { return errors::Fail(errors::ErrNotImplemented()); }
  Result<std::string> AllocateDebug(const concurrent::Context&, const remotepath::RPath&, const std::string&,
                                    int64_t) override {
    return errors::Fail(errors::ErrNotImplemented());
  }

  LaptopPaths paths_;
  // The object under test; calls_ below is the record of what reached the overrides.
  std::unique_ptr<localapi::DebugApi> calls;
  std::vector<std::string> calls_, lines_;
  // Empty means success. Once set, Delete, Move, Copy and Why all answer with it.
  Error answer_;
};

TEST_F(DebugCallsTest, PathOperationsTranslateDeviceNamesAndRejectConflicts) {
  api::DeletePathRequest del;
  del.set_remotepath("/backup/Laptop/Photos");
  ASSERT_TRUE(calls->DeletePath(del));
  api::MovePathRequest mv;
  mv.set_remotepath("/backup/Laptop/Photos");
  mv.set_targetpath("/backup/Laptop/Pictures");
  ASSERT_TRUE(calls->MovePath(mv));
  api::CopyPathRequest cp;
  cp.set_remotepath("/backup/Laptop/a/b");
  cp.set_targetpath("/backup/Laptop/a/c");
  ASSERT_TRUE(calls->CopyPath(cp));
  // The device name is replaced in both source and target, and the conflict word is added by the
  // calls, as no request carries it.
  EXPECT_EQ(calls_, (std::vector<std::string>{"delete /backup/dev1/Photos",
                                               "move /backup/dev1/Photos /backup/dev1/Pictures REJECT_CONFLICTS",
                                               "copy /backup/dev1/a/b /backup/dev1/a/c REJECT_CONFLICTS"}));
}

TEST_F(DebugCallsTest, UntranslatablePathsAreLoggedAndNothingIsSent) {
  api::DeletePathRequest del;
  del.set_remotepath("/backup/Other/x");
  EXPECT_FALSE(calls->DeletePath(del));
  EXPECT_TRUE(Logged("could not create remotePath from /backup/Other/x"));
  // The source is good and only the target fails, which proves that both are translated before
  // anything is sent.
  api::MovePathRequest mv;
  mv.set_remotepath("/backup/Laptop/x");
  mv.set_targetpath("/backup/Other/y");
  auto moved = calls->MovePath(mv);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Message(), "unknown device in /backup/Other/y");
  EXPECT_TRUE(Logged("could not create targetPath from /backup/Other/y"));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(DebugCallsTest, TheServicesErrorComesBackUnchanged) {
  answer_ = errors::New("conflict: target exists");
  api::CopyPathRequest cp;
  cp.set_remotepath("/backup/Laptop/a");
  cp.set_targetpath("/backup/Laptop/b");
  auto r = calls->CopyPath(cp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "conflict: target exists");
  // Why answers with the same preset error, so this covers the path that has no translation step.
  auto busy = calls->WorkWatcherDebugDump({});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "conflict: target exists");
}

TEST_F(DebugCallsTest, BusyPathsInTheRegistrysOrder) {
  auto busy = calls->WorkWatcherDebugDump({});
  ASSERT_TRUE(busy);
  ASSERT_EQ(busy->active_paths_size(), 2);
  EXPECT_EQ(busy->active_paths(0), "/home/u/b");
  EXPECT_EQ(busy->active_paths(1), "/home/u/a");
}

TEST_F(DebugCallsTest, OneTriggerPerCallTheFileSystemsFirst) {
  api::DebugRequest both;
  both.set_triggermissingfsevent(true);
  both.set_triggermissingqnoteevent(true);
  ASSERT_TRUE(calls->Debug(both));
  // Both flags were set, yet the push trigger neither ran nor logged.
  EXPECT_EQ(calls_, std::vector<std::string>{"fs"});
  EXPECT_TRUE(Logged("DEBUG TriggerMissingFsEvent"));
  EXPECT_FALSE(Logged("DEBUG TriggerMissingQNoteEvent"));

  api::DebugRequest push;
  push.set_triggermissingqnoteevent(true);
  ASSERT_TRUE(calls->Debug(push));
  ASSERT_TRUE(calls->Debug(api::DebugRequest()));  // neither: nothing
  // The list still holds "fs" from the first request, so just one entry was added by the two later
  // ones.
  EXPECT_EQ(calls_, (std::vector<std::string>{"fs", "push"}));
}

// Each part the calls stand on is required: leaving one out is refused by its name.
TEST_F(DebugCallsTest, AnUnsetPartIsRefusedByName) {
  // Each line leaves out a single part, so the name in the message can come only from that part's
  // check.
  EXPECT_EQ(New(paths_, nullptr, Local(), Diag(), {}).error().Message(), "debug calls: no RemotePaths");
  EXPECT_EQ(New(paths_, Remote(), nullptr, Diag(), {}).error().Message(), "debug calls: no LocalSide");
  EXPECT_EQ(New(paths_, Remote(), Local(), nullptr, {}).error().Message(), "debug calls: no Diagnostics");
}

}  // namespace
}  // namespace qorsa::debugcalls
