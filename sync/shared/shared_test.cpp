/*
 * Drives the manager returned by Folders through its public calls, with a scripted listing, a
 * counting store, a memory file system, a fake clock and a hand-run executor in place of the real
 * dependencies. A test sets what the store holds before it builds the manager, since the stored
 * list is read at construction, then sets a listing and calls Check or sends an event. Results are
 * read from the manager's answers, the count of writes, the count of listings and captured log
 * lines. Nothing timed runs until the clock is advanced and the executor is then run.
 */
#include "sync/shared/shared.h"

#include <gtest/gtest.h>

#include "pkg/concurrent/executors.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/log/capturedlog.h"
#include "tools/testsupport/meanwhile.h"

namespace qorsa::shared {
namespace {

using relativepath::Path;

Path P(std::string_view s) { return relativepath::New(s); }

class FakeApi final : public CustomFolderApi {
 public:
  Result<std::vector<qftp::CollaborativeFolder>> ListCollaborativeFolders() override {
    ++calls;
    return answer;
  }
  Result<std::vector<qftp::CollaborativeFolder>> answer = std::vector<qftp::CollaborativeFolder>{};
  int calls = 0;
};

class FakeStore final : public db::SharedFolderDB {
 public:
  Result<model::SharedFolders> GetSharedFolders() override { return stored; }
  // Counts attempts, failed ones included; a failed write leaves the stored list as it was.
  Error SetSharedFolders(const model::SharedFolders& f) override {
    ++writes;
    if (failWrite) return errors::New("disk full");
    stored = f;
    return {};
  }
  Result<model::SharedFolders> stored = model::SharedFolders();
  int writes = 0;
  bool failWrite = false;
};

// Renders each entry as path@owner, such as /A@bob, so one comparison covers both the folders and
// their owners.
std::vector<std::string> Paths(const model::SharedFolders& f) {
  std::vector<std::string> out;
  for (const auto& e : f.Entries()) out.push_back(e.Path.String() + "@" + e.Owner);
  return out;
}

class SharedTest : public ::testing::Test {
 protected:
  // The manager keeps raw pointers to the fixture's store, environment, clock and executor, so it
  // must not outlive the fixture. The icon path only switches marking on; no file needs to exist
  // there.
  std::shared_ptr<SharedFolders> Make(bool icon) {
    Dependencies d;
    d.api = api_;
    d.root = localpath::NewFromAbsolute("/root");
    if (icon) d.icon = localpath::NewFromAbsolute("/icons/shared.png");
    d.store = &store_;
    d.env = &env_;
    d.clock = &clock_;
    d.executor = &executor_;
    auto m = Folders(d);
    EXPECT_TRUE(m);
    return *m;
  }
  // Sets what the next listing returns; the manager's own list stays unchanged until a Check.
  void List(std::vector<std::pair<std::string, std::string>> folders) {
    std::vector<qftp::CollaborativeFolder> out;
    for (auto& [p, o] : folders) out.push_back({P(p), o});
    api_->answer = out;
  }

  std::shared_ptr<FakeApi> api_ = std::make_shared<FakeApi>();
  FakeStore store_;
  memenv::MemEnv env_;
  concurrent::FakeClock clock_;
  concurrent::ManualExecutor executor_;
};

TEST_F(SharedTest, AFolderAnswersAsSharedAndWhatLiesInsideAsHavingASharedParent) {
  model::SharedFolders stored;
  stored.Add(P("/Team"), "bob");
  store_.stored = stored;
  auto m = Make(false);
  // Until the first check the stored list answers.
  auto is = m->IsSharedFolder(P("/Team/"));
  ASSERT_TRUE(is);
  EXPECT_EQ(is->Owner, "bob");
  // A folder is not its own parent, so the two questions never both match on the same entry.
  EXPECT_FALSE(m->HasSharedFolderParent(P("/Team")));
  auto inside = m->HasSharedFolderParent(P("/Team/a/b.txt"));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->Path, P("/Team"));
  EXPECT_FALSE(m->IsSharedFolder(P("/Team/a")));
  // Matching goes by whole path elements: /Teamwork shares its first letters with /Team but does
  // not lie inside it.
  EXPECT_FALSE(m->HasSharedFolderParent(P("/Teamwork/a")));
}

// A manager made for a later sync must know the shares before its first round ends.
TEST_F(SharedTest, WithoutAnIconTheListIsStoredForTheNextManager) {
  auto m = Make(false);
  List({{"/New", "carol"}});
  m->Check();
  EXPECT_TRUE(m->IsSharedFolder(P("/New")));
  EXPECT_EQ(store_.writes, 1);
  // The same listing again gives an empty difference, so the store is not written a second time.
  m->Check();
  EXPECT_EQ(store_.writes, 1);

  // This manager never runs a check, so its answer can only come from what the first one stored.
  auto next = Make(false);
  auto found = next->HasSharedFolderParent(P("/New/a.txt"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Owner, "carol");
}

TEST_F(SharedTest, ChangesAreStoredAndAnOwnerChangeAloneIsNone) {
  auto m = Make(true);
  List({{"/A", "bob"}});
  m->Check();
  EXPECT_EQ(Paths(*store_.stored), std::vector<std::string>{"/A@bob"});
  EXPECT_EQ(store_.writes, 1);

  List({{"/A", "dave"}});
  m->Check();
  // The new list replaces the old one in memory before the difference is judged, and the
  // difference looks at folders that came or went. The answer is therefore dave while the store is
  // not written.
  EXPECT_EQ(m->IsSharedFolder(P("/A"))->Owner, "dave");
  EXPECT_EQ(store_.writes, 1);

  List({{"/B", "bob"}});
  m->Check();
  EXPECT_EQ(Paths(*store_.stored), std::vector<std::string>{"/B@bob"});
  EXPECT_FALSE(m->IsSharedFolder(P("/A")));
}

TEST_F(SharedTest, AFailedListingKeepsThePreviousList) {
  auto m = Make(true);
  List({{"/A", "bob"}});
  m->Check();
  // A failed listing returns before the list is replaced, so /A stays known and nothing is
  // written.
  api_->answer = errors::Fail(errors::New("offline"));
  m->Check();
  EXPECT_TRUE(m->IsSharedFolder(P("/A")));
  EXPECT_EQ(store_.writes, 1);

  // A store that fails leaves the next check to try again.
  store_.failWrite = true;
  List({{"/C", "bob"}});
  m->Check();
  EXPECT_TRUE(m->IsSharedFolder(P("/C")));
}

TEST_F(SharedTest, ShareEventsStartACheckOneSecondLater) {
  auto m = Make(true);
  m->OnRemoteEvent(38);  // an invitation sent
  // Two seconds is past the one-second delay, so zero listings shows that no check was scheduled
  // at all.
  clock_.Advance(std::chrono::seconds(2));
  executor_.RunAll();
  EXPECT_EQ(api_->calls, 0);

  for (int type : {kAcceptShareFolderInvite, kInitShareFolder, kLeaveShareFolder, kUnshareSharedFolder}) {
    int before = api_->calls;
    m->OnRemoteEvent(type);
    // The timer only posts the check to the executor, so both steps are needed: at 999 ms there is
    // nothing to run, and the last millisecond completes the second.
    clock_.Advance(std::chrono::milliseconds(999));
    executor_.RunAll();
    EXPECT_EQ(api_->calls, before) << type;
    clock_.Advance(std::chrono::milliseconds(1));
    executor_.RunAll();
    EXPECT_EQ(api_->calls, before + 1) << type;
  }

  // A check still waiting when the manager goes does nothing.
  m->OnRemoteEvent(kInitShareFolder);
  int before = api_->calls;
  // Drops the only owning reference. The pending callback holds a weak one, so it finds no manager
  // and makes no listing.
  m.reset();
  clock_.Advance(std::chrono::seconds(1));
  executor_.RunAll();
  EXPECT_EQ(api_->calls, before);
}

TEST_F(SharedTest, TheFirstCheckMarksEveryFolderOnDiskAndLaterOnesOnlyNewOnes) {
  ASSERT_FALSE(env_.MakeDir(localpath::NewFromAbsolute("/root"), 0755));
  ASSERT_FALSE(env_.MakeDir(localpath::NewFromAbsolute("/root/A"), 0755));
  ASSERT_FALSE(env_.MakeDir(localpath::NewFromAbsolute("/root/B"), 0755));
  model::SharedFolders stored;
  stored.Add(P("/A"), "bob");
  store_.stored = stored;
  auto m = Make(true);
  // Equal to the stored list, so the first check finds no change and still marks /A, because no
  // earlier check has marked anything.
  List({{"/A", "bob"}});
  log::CapturedLog lines;
  m->Check();
  EXPECT_EQ(lines.Count("sfm: set => /root/A"), 1);
  m->Check();
  EXPECT_EQ(lines.Count("sfm: set => /root/A"), 1);
  // Only /B and /Missing are new, so /A is not marked again. /Missing has no directory under the
  // root, and a mark is logged only where the path exists.
  List({{"/A", "bob"}, {"/B", "bob"}, {"/Missing", "bob"}});
  m->Check();
  EXPECT_EQ(lines.Count("sfm: set => /root/A"), 1);
  EXPECT_EQ(lines.Count("sfm: set => /root/B"), 1);
  EXPECT_EQ(lines.Count("sfm: set => /root/Missing"), 0);
}

// A listing that changes owner on every call.
class TurningApi final : public CustomFolderApi {
 public:
  Result<std::vector<qftp::CollaborativeFolder>> ListCollaborativeFolders() override {
    // Odd calls list /Team and /Other, even calls /Team alone. Since /Other comes and goes, every
    // check sees a change.
    if (++calls % 2) return std::vector<qftp::CollaborativeFolder>{{P("/Team"), "bob"}, {P("/Other"), "ann"}};
    return std::vector<qftp::CollaborativeFolder>{{P("/Team"), "carol"}};
  }
  int calls = 0;
};

// The performer asks from the round's workers while a push event's check replaces the list: each
// answer comes from one whole listing.
TEST_F(SharedTest, QuestionsDuringChecksAnswerFromOneWholeListing) {
  auto turning = std::make_shared<TurningApi>();
  Dependencies d{.api = turning, .root = localpath::NewFromAbsolute("/root"), .store = &store_, .env = &env_,
                 .clock = &clock_, .executor = &executor_};
  auto made = Folders(d);
  ASSERT_TRUE(made);
  std::shared_ptr<SharedFolders> m = *made;
  // Fills the list before the questions start; on an empty list they would find no folder and
  // count as wrong.
  m->Check();
  const int wrong = testsupport::FailedChecksMeanwhile(
      6,
      [&] {
        // Each question reads its own snapshot, and a check may fall between the two, so their
        // owners are not compared with each other.
        auto parent = m->HasSharedFolderParent(P("/Team/plan.txt"));
        auto is = m->IsSharedFolder(P("/Team"));
        return parent && (parent->Owner == "bob" || parent->Owner == "carol") && is && is->Path.String() == "/Team";
      },
      [&] {
        // With the check above this makes 5001 listings, an odd number, so the final list is the
        // one that holds /Other.
        for (int i = 0; i < 5000; ++i) m->Check();
      });
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(m->HasSharedFolderParent(P("/Other/x"))->Owner, "ann") << "the last listing, the 5001st, answers";
}

}  // namespace
}  // namespace qorsa::shared
