/*
 * Runs whole sync rounds between a local tree on a memory disk and a tree in a fake cloud service,
 * then checks that both sides agree and that no content is lost. A test plants files through a
 * Harness, calls Round and reads both sides back; the Harness holds the two trees, the sync
 * database and the error store that successive rounds share. An empty string from Differences or
 * Converge means there is nothing to complain about. A file counts as changed, renamed or deleted
 * only against a recorded earlier state, so tests of such changes run one round first and edit
 * afterwards.
 */
#include <gtest/gtest.h>

#include "pkg/network/apierror/apierror.h"
#include "sync/db/db.h"
#include "sync/synctest/cloudround/cloudround.h"
#include "tools/fakecloud/files.h"

namespace qorsa::cloudround {
namespace {
namespace round_test {

using Type = changelist::Type;

// Ends every line with a newline, the last one too, and gives an empty string for no lines. The
// tests stream it into failure messages to show what a round printed.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The names in a local folder that hold the marker.
std::vector<std::string> LocalNamesWith(Harness& h, const std::string& folder, const std::string& marker) {
  // Goes through direct children only and matches by name, not content. A folder that can't be
  // read gives an empty list instead of failing the test.
  std::vector<std::string> out;
  auto entries = h.mem().ReadDir(h.root().JoinRel(relativepath::FromText(folder)));
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.find(marker) != std::string::npos) out.push_back(e.name);
  }
  return out;
}

// A macro rather than a function, because a failing ASSERT returns from the function it stands in:
// inside a helper it would leave only the helper and the test would run on. The do/while makes it
// a single statement that takes a semicolon, also after an if. The round's result is dropped, so
// tests that need upToDate or lines call Round themselves.
#define ASSERT_ROUND(h)                                        \
  do {                                                         \
    RoundResult r_ = (h).Round();                              \
    ASSERT_FALSE(r_.err) << r_.err.Message();                  \
  } while (0)

// Starts from two trees that have never been synced, so there is no base to tell a change from a
// new file. The trees cover files on one side only, nested and empty folders, one identical file
// and one clash.
TEST(CloudRound, TwoFixtureTreesConvergeInOneRoundAndTheNextPlansNothing) {
  Harness h;
  ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
  h.WriteLocal("/docs/a.txt", "local a");
  h.WriteLocal("/docs/sub/b.txt", "local b");
  h.MkdirLocal("/empty-here");
  h.WriteLocal("/same.txt", "on both sides");
  // The clashing versions differ in content and in time: 5 seconds after kDefaultMod here, 9
  // seconds after it on the remote side. Further down, the remote version has to keep the plain
  // name and this one has to move to the copy.
  h.WriteLocal("/clash.txt", "my version", kDefaultMod + 5000);
  h.WriteRemote("/docs/c.txt", "remote c");
  h.WriteRemote("/photos/2024/p.jpg", "remote photo");
  h.MkdirRemote("/empty-there");
  h.WriteRemote("/same.txt", "on both sides");
  h.WriteRemote("/clash.txt", "their version", kDefaultMod + 9000);

  RoundResult first = h.Round();
  ASSERT_FALSE(first.err) << first.err.Message();
  // A round that had work to do must not call itself up to date. Later tests rely on the flag to
  // tell an idle round from a busy one.
  EXPECT_FALSE(first.upToDate);
  EXPECT_EQ(h.Differences(), "");
  EXPECT_EQ(h.ReadLocal("/photos/2024/p.jpg"), "remote photo");
  EXPECT_EQ(h.ReadRemote("/docs/sub/b.txt"), "local b");

  // Both versions of the clashing file are kept, under the same two names on both sides.
  auto copies = LocalNamesWith(h, "/", "conflicted copy");
  // Has to stop the test on failure, since copies[0] is read next and an empty list has no first
  // element.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(h.ReadLocal("/" + copies[0]), "my version");
  EXPECT_EQ(h.ReadRemote("/" + copies[0]), "my version");
  EXPECT_EQ(h.ReadLocal("/clash.txt"), "their version");
  EXPECT_EQ(h.ReadRemote("/clash.txt"), "their version");

  // The change log holds what the round did to each side.
  std::set<std::pair<int, std::string>> logged;
  // The set turns the log into a lookup by type and path, so order and repeated entries play no
  // part. Only the four listed entries are required; others, such as those for the clashing file,
  // may be there as well.
  for (const auto& item : h.ChangeLog()) logged.insert({int(item.changetype()), item.path()});
  for (const auto& [type, path] : std::vector<std::pair<Type, std::string>>{
           {::changelist::Upload, "/docs/a.txt"},
           {::changelist::Upload, "/docs/sub/b.txt"},
           {::changelist::Download, "/docs/c.txt"},
           {::changelist::Download, "/photos/2024/p.jpg"},
       }) {
    EXPECT_TRUE(logged.count({int(type), path})) << ::changelist::Type_Name(type) << " " << path;
  }

  // Comes last because the checks above are about the state that exactly one round leaves behind.
  EXPECT_EQ(h.Converge(), "");
}


// The same content on both sides with times in other seconds: the first round records it and
// the local file takes the remote time; nothing goes up or down then or later.
TEST(CloudRound, TheSameContentWithOtherTimesIsRecordedOnceAndNothingMovesAfterwards) {
  // One way in which equal content can meet with unequal times. The name also goes into the file's
  // content, and each case gets a fresh Harness, so no case sees another's files or database.
  struct Case {
    const char* name;
    std::string path;
    std::int64_t localMs, remoteMs;
    bool syncedBefore;  // both sides held an older version the database knows; both changed it
  };
  // Times are in milliseconds and the offsets are whole seconds: t0 + 7000 lies seven seconds
  // after t0. Each situation is listed with the local file older and newer, because the remote
  // time has to win either way, not the later one.
  const std::int64_t t0 = kDefaultMod;
  for (const Case& c : std::vector<Case>{
           {"new folder on both sides, local older", "/d/a.txt", t0, t0 + 7000, false},
           {"new folder on both sides, local newer", "/d/e/b.txt", t0 + 9000, t0, false},
           {"new file in the root on both sides, local older", "/c.txt", t0, t0 + 3000, false},
           {"new file in the root on both sides, local newer", "/c.txt", t0 + 3000, t0, false},
           {"both changed alike, local older", "/s/f.txt", t0 + 60'000, t0 + 65'000, true},
           {"both changed alike, local newer", "/s/f.txt", t0 + 65'000, t0 + 60'000, true},
       }) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
    // Syncing an older version first gives the database a base, so the next round meets two
    // changed files instead of two new ones. The macro returns from the whole test on failure, not
    // just from this case.
    if (c.syncedBefore) {
      h.WriteBoth(c.path, "old version");
      ASSERT_ROUND(h);
    }
    const std::string content = std::string("same on both sides: ") + c.name;
    h.WriteLocal(c.path, content, c.localMs);
    h.WriteRemote(c.path, content, c.remoteMs);
    // Taken after the remote write and before the round, so any upload of the file would raise the
    // count. Comparing with this number instead of a fixed one also fits the cases that synced an
    // older version before.
    const std::size_t revisions = h.files().Get(kUser, "/sync" + c.path)->Revisions.size();

    RoundResult first = h.Round();
    ASSERT_FALSE(first.err) << first.err.Message() << "\n" << Joined(first.lines);
    EXPECT_EQ(h.Differences(), "");
    auto info = h.mem().Stat(h.root().JoinRel(relativepath::FromText(c.path)));
    ASSERT_TRUE(info);
    // Joins seconds and nanoseconds into milliseconds: 5 s and 250,000,000 ns give 5250. The cast
    // comes before the multiplication so that it is done in 64 bits, and the division cuts off
    // anything below a millisecond.
    EXPECT_EQ(std::int64_t(info->mtime.tv_sec) * 1000 + info->mtime.tv_nsec / 1'000'000, c.remoteMs);
    // The first round may still have work, since it records the file and sets its time. From the
    // second on there must be none; a local time that failed to stick would show here as a round
    // that is not up to date.
    for (int round = 2; round <= 3; ++round) {
      RoundResult r = h.Round();
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_TRUE(r.upToDate) << "round " << round << "\n" << Joined(r.lines);
    }
    auto remote = h.files().Get(kUser, "/sync" + c.path);
    ASSERT_TRUE(remote);
    // No new revision means that no content went up in any of the three rounds, and the unchanged
    // time below means that the local time was not pushed to the service either.
    EXPECT_EQ(remote->Revisions.size(), revisions);
    EXPECT_EQ(remote->ModifiedMs, c.remoteMs);
    EXPECT_EQ(h.ReadLocal(c.path), content);
    EXPECT_TRUE(LocalNamesWith(h, "/", "conflicted copy").empty());
  }
}

using Step = std::function<void(Harness&, const std::string& dir)>;

// One change to a synced folder of its own: before is written locally and synced, then change
// happens, and after another round check looks at the outcome. All scenarios share one account
// and one round, each in the folder named after it.
struct Scenario {
  // Also the name of the scenario's folder, so it must be unique and a name that both sides
  // accept. Two scenarios with one name would write into the same folder.
  std::string name;
  // Each step gets the folder as a path with a leading slash and none at the end, such as
  // "/both-changed", and appends "/f.txt" to it. A step must stay inside that folder, because all
  // scenarios are in the trees at the same time.
  Step before, change, check;
};

// Two spellings of one visible name. Here the accented letter is a single code point of two bytes;
// in the next constant it is a plain e followed by a combining accent. They look alike but differ
// byte for byte, so a comparison without normalizing takes them for two names.
const std::string kCafeNFC = "Caf\xc3\xa9";
const std::string kCafeNFD = "Cafe\xcc\x81";

// Builds the table and runs nothing. The steps are called after this function has returned, so the
// helper lambdas below are captured by value; a capture by reference would point at locals that
// are gone.
std::vector<Scenario> Scenarios() {
  // Returns a step, so it can stand as a scenario's check as it is, or be called at once with (h,
  // d) where a check has several parts. A nullopt content demands that the path is absent on both
  // sides.
  auto expectBoth = [](std::string rel, std::optional<std::string> content) {
    return [rel, content](Harness& h, const std::string& d) {
      EXPECT_EQ(h.ReadLocal(d + rel), content) << d + rel;
      EXPECT_EQ(h.ReadRemote(d + rel), content) << d + rel;
    };
  };
  // Each scenario's files get a time of their own, so that no rename is found across scenarios
  // (the trees compare files by size and time).
  auto mod = [](const std::string& d) { return kDefaultMod + std::int64_t(std::hash<std::string>()(d) % 100'000) * 1000; };
  // The starting point for single-file scenarios. mod(d) adds 0 to 99,999 whole seconds to
  // kDefaultMod, picked by a hash of the folder name: a remainder of 12,345 gives 12,345,000 ms.
  // The content names the folder too, so text found later can be traced to its scenario.
  auto one = [=](Harness& h, const std::string& d) { h.WriteBoth(d + "/f.txt", "v1 " + d, mod(d)); };
  // The starting point for folder scenarios: one folder to move or delete, with a nested level,
  // and a sibling that should survive. All three files share one time, and a.txt and b.txt also
  // have the same length, so size and time alone don't tell those two apart.
  auto tree = [=](Harness& h, const std::string& d) {
    h.WriteBoth(d + "/sub/a.txt", "a " + d, mod(d));
    h.WriteBoth(d + "/sub/deeper/b.txt", "b " + d, mod(d));
    h.WriteBoth(d + "/other/keep.txt", "keep " + d, mod(d));
  };
  // For scenarios that start from nothing: their folder doesn't exist on either side until the
  // change step writes into it.
  auto none = [](Harness&, const std::string&) {};
  // A folder that bob shared with the account, holding one file.
  auto share = [=](Harness& h, const std::string& d) {
    // The mount has to exist before the file is written, so that t.txt lands inside bob's share
    // and not in a plain folder. The file beside the share gets a time one second later than the
    // one in it.
    h.files().MountShare(kUser, "/sync" + d + "/Team", "bob");
    h.WriteBoth(d + "/Team/t.txt", "team " + d, mod(d));
    h.WriteBoth(d + "/f.txt", "v1 " + d, mod(d) + 1000);
  };
  return {
      {"share-mounted-there", none,
       [](Harness& h, const std::string& d) {
         // Mounted in the change step, after the first round, so the share shows up as a new
         // remote folder that has to be downloaded.
         h.files().MountShare(kUser, "/sync" + d + "/Team", "bob");
         h.WriteRemote(d + "/Team/t.txt", "shared with us");
       },
       expectBoth("/Team/t.txt", "shared with us")},
      {"share-left-there", share,
       [](Harness& h, const std::string& d) { h.files().LeaveShare(kUser, "/sync" + d + "/Team"); },
       [=](Harness& h, const std::string& d) {
         // Leaving the share must take the local copy away as well, while the file next to the
         // share stays on both sides.
         expectBoth("/Team/t.txt", std::nullopt)(h, d);
         expectBoth("/f.txt", "v1 " + d)(h, d);
       }},
      {"share-file-changed-here", share,
       [](Harness& h, const std::string& d) { h.WriteLocal(d + "/Team/t.txt", "changed for bob", kDefaultMod + 60'000); },
       expectBoth("/Team/t.txt", "changed for bob")},
      // The service refuses moves between users; the file is uploaded there and deleted here.
      {"file-moved-into-share-here", share,
       [](Harness& h, const std::string& d) { h.RenameLocal(d + "/f.txt", d + "/Team/f.txt"); },
       [=](Harness& h, const std::string& d) {
         expectBoth("/Team/f.txt", "v1 " + d)(h, d);
         expectBoth("/f.txt", std::nullopt)(h, d);
       }},
      {"file-moved-out-of-share-there", share,
       [](Harness& h, const std::string& d) {
         // Plays the move as the service would show it: one file gone and another appearing with
         // the same content and a new time. The old path must vanish locally even though it isn't
         // reported as a rename.
         h.RemoveRemote(d + "/Team/t.txt");
         h.WriteRemote(d + "/t.txt", "team " + d, kDefaultMod + 60'000);
       },
       [=](Harness& h, const std::string& d) {
         expectBoth("/t.txt", "team " + d)(h, d);
         expectBoth("/Team/t.txt", std::nullopt)(h, d);
       }},
      {"local-new-file", none, [](Harness& h, const std::string& d) { h.WriteLocal(d + "/n.txt", "new"); },
       expectBoth("/n.txt", "new")},
      {"remote-new-file", none, [](Harness& h, const std::string& d) { h.WriteRemote(d + "/n.txt", "new"); },
       expectBoth("/n.txt", "new")},
      {"local-new-folder", none,
       [](Harness& h, const std::string& d) {
         h.WriteLocal(d + "/x/y/n.txt", "deep");
         h.MkdirLocal(d + "/x/empty");
       },
       expectBoth("/x/y/n.txt", "deep")},
      {"remote-new-folder", none,
       [](Harness& h, const std::string& d) {
         h.WriteRemote(d + "/x/y/n.txt", "deep");
         h.MkdirRemote(d + "/x/empty");
       },
       expectBoth("/x/y/n.txt", "deep")},
      {"local-changed-file", one,
       [](Harness& h, const std::string& d) { h.WriteLocal(d + "/f.txt", "v2 changed here", kDefaultMod + 60'000); },
       expectBoth("/f.txt", "v2 changed here")},
      {"remote-changed-file", one,
       [](Harness& h, const std::string& d) { h.WriteRemote(d + "/f.txt", "v2 changed there", kDefaultMod + 60'000); },
       expectBoth("/f.txt", "v2 changed there")},
      // Rewritten within the second of the synced version, same size: the checksum tells.
      {"remote-rewritten-in-the-same-second", one,
       [=](Harness& h, const std::string& d) { h.WriteRemote(d + "/f.txt", "V1 " + d, mod(d)); },
       [=](Harness& h, const std::string& d) { expectBoth("/f.txt", "V1 " + d)(h, d); }},
      {"local-deleted-file", one, [](Harness& h, const std::string& d) { h.RemoveLocal(d + "/f.txt"); },
       expectBoth("/f.txt", std::nullopt)},
      {"remote-deleted-file", one, [](Harness& h, const std::string& d) { h.RemoveRemote(d + "/f.txt"); },
       expectBoth("/f.txt", std::nullopt)},
      {"local-deleted-folder", tree, [](Harness& h, const std::string& d) { h.RemoveLocal(d + "/sub"); },
       [=](Harness& h, const std::string& d) {
         // Looks at the nested file, to prove that the deletion reached below the top folder; the
         // sibling proves that it went no further.
         expectBoth("/sub/deeper/b.txt", std::nullopt)(h, d);
         expectBoth("/other/keep.txt", "keep " + d)(h, d);
       }},
      {"remote-deleted-folder", tree, [](Harness& h, const std::string& d) { h.RemoveRemote(d + "/sub"); },
       [=](Harness& h, const std::string& d) {
         expectBoth("/sub/a.txt", std::nullopt)(h, d);
         expectBoth("/other/keep.txt", "keep " + d)(h, d);
       }},
      {"local-renamed-file", one, [](Harness& h, const std::string& d) { h.RenameLocal(d + "/f.txt", d + "/g.txt"); },
       [=](Harness& h, const std::string& d) {
         expectBoth("/g.txt", "v1 " + d)(h, d);
         expectBoth("/f.txt", std::nullopt)(h, d);
       }},
      {"remote-renamed-file", one,
       [](Harness& h, const std::string& d) { h.RenameRemote(d + "/f.txt", d + "/g.txt"); },
       [=](Harness& h, const std::string& d) {
         expectBoth("/g.txt", "v1 " + d)(h, d);
         expectBoth("/f.txt", std::nullopt)(h, d);
       }},
      {"local-moved-file", tree,
       [](Harness& h, const std::string& d) { h.RenameLocal(d + "/sub/a.txt", d + "/other/a.txt"); },
       [=](Harness& h, const std::string& d) {
         expectBoth("/other/a.txt", "a " + d)(h, d);
         expectBoth("/sub/a.txt", std::nullopt)(h, d);
       }},
      {"remote-moved-file", tree,
       [](Harness& h, const std::string& d) { h.RenameRemote(d + "/sub/a.txt", d + "/other/a.txt"); },
       [=](Harness& h, const std::string& d) {
         expectBoth("/other/a.txt", "a " + d)(h, d);
         expectBoth("/sub/a.txt", std::nullopt)(h, d);
       }},
      {"local-renamed-folder", tree, [](Harness& h, const std::string& d) { h.RenameLocal(d + "/sub", d + "/moved"); },
       [=](Harness& h, const std::string& d) {
         expectBoth("/moved/deeper/b.txt", "b " + d)(h, d);
         expectBoth("/sub/a.txt", std::nullopt)(h, d);
       }},
      {"remote-renamed-folder", tree,
       [](Harness& h, const std::string& d) { h.RenameRemote(d + "/sub", d + "/other/moved"); },
       [=](Harness& h, const std::string& d) {
         expectBoth("/other/moved/deeper/b.txt", "b " + d)(h, d);
         expectBoth("/sub/a.txt", std::nullopt)(h, d);
       }},
      {"both-new-same-content", none,
       [](Harness& h, const std::string& d) {
         h.WriteLocal(d + "/n.txt", "same");
         h.WriteRemote(d + "/n.txt", "same");
       },
       [=](Harness& h, const std::string& d) {
         expectBoth("/n.txt", "same")(h, d);
         // Equal content is no conflict, so two new files must fold into one without a copy being
         // made.
         EXPECT_TRUE(LocalNamesWith(h, d, "conflicted copy").empty());
       }},
      {"both-deleted-file", one,
       [](Harness& h, const std::string& d) {
         h.RemoveLocal(d + "/f.txt");
         h.RemoveRemote(d + "/f.txt");
       },
       expectBoth("/f.txt", std::nullopt)},
      {"both-renamed-file-alike", one,
       [](Harness& h, const std::string& d) {
         // Both sides already agree when the round begins, but the database still knows the old
         // name. The round has to take over the new name without bringing f.txt back.
         h.RenameLocal(d + "/f.txt", d + "/g.txt");
         h.RenameRemote(d + "/f.txt", d + "/g.txt");
       },
       [=](Harness& h, const std::string& d) {
         expectBoth("/g.txt", "v1 " + d)(h, d);
         expectBoth("/f.txt", std::nullopt)(h, d);
       }},
      {"both-renamed-folder-alike", tree,
       [](Harness& h, const std::string& d) {
         h.RenameLocal(d + "/sub", d + "/moved");
         h.RenameRemote(d + "/sub", d + "/moved");
       },
       [=](Harness& h, const std::string& d) { expectBoth("/moved/a.txt", "a " + d)(h, d); }},
      {"local-case-rename", one, [](Harness& h, const std::string& d) { h.RenameLocal(d + "/f.txt", d + "/F.txt"); },
       [=](Harness& h, const std::string& d) {
         expectBoth("/F.txt", "v1 " + d)(h, d);
         // Compares the path that the service has stored, so the new spelling must have arrived
         // there and not merely be found by a lookup.
         EXPECT_EQ(h.files().Get(kUser, "/sync" + d + "/F.txt")->Path, "/sync" + d + "/F.txt");
       }},
      {"remote-case-rename", one,
       [](Harness& h, const std::string& d) { h.RenameRemote(d + "/f.txt", d + "/F.txt"); },
       [=](Harness& h, const std::string& d) {
         expectBoth("/F.txt", "v1 " + d)(h, d);
         // The memory disk keeps names apart by case, so a leftover under the old spelling would
         // be seen as a second file.
         EXPECT_FALSE(h.ReadLocal(d + "/f.txt"));
       }},
      {"local-case-rename-folder", tree,
       [](Harness& h, const std::string& d) { h.RenameLocal(d + "/sub", d + "/Sub"); },
       [=](Harness& h, const std::string& d) { expectBoth("/Sub/a.txt", "a " + d)(h, d); }},
      // Conflicts: whatever the outcome, no version is lost and both sides agree.
      {"both-changed", one,
       [](Harness& h, const std::string& d) {
         h.WriteLocal(d + "/f.txt", "mine", kDefaultMod + 60'000);
         h.WriteRemote(d + "/f.txt", "theirs", kDefaultMod + 90'000);
       },
       [](Harness& h, const std::string& d) {
         // Counts by content, because what matters is that each version survives exactly once,
         // whichever name it ends up under. Only the local side is counted; the Differences call
         // in the test ties the remote side to it.
         EXPECT_EQ(h.LocalCopies(d, "mine"), 1);
         EXPECT_EQ(h.LocalCopies(d, "theirs"), 1);
         EXPECT_EQ(LocalNamesWith(h, d, "conflicted copy").size(), 1u);
       }},
      {"both-new-different", none,
       [](Harness& h, const std::string& d) {
         h.WriteLocal(d + "/n.txt", "mine new");
         h.WriteRemote(d + "/n.txt", "theirs new", kDefaultMod + 1000);
       },
       [](Harness& h, const std::string& d) {
         EXPECT_EQ(h.LocalCopies(d, "mine new"), 1);
         EXPECT_EQ(h.LocalCopies(d, "theirs new"), 1);
       }},
      {"changed-here-deleted-there", one,
       [](Harness& h, const std::string& d) {
         // An edit beats a deletion: the edited file has to survive and return to the side that
         // deleted it. The next scenario is the mirror image.
         h.WriteLocal(d + "/f.txt", "kept here", kDefaultMod + 60'000);
         h.RemoveRemote(d + "/f.txt");
       },
       [](Harness& h, const std::string& d) { EXPECT_EQ(h.LocalCopies(d, "kept here"), 1); }},
      {"deleted-here-changed-there", one,
       [](Harness& h, const std::string& d) {
         h.RemoveLocal(d + "/f.txt");
         h.WriteRemote(d + "/f.txt", "kept there", kDefaultMod + 60'000);
       },
       [](Harness& h, const std::string& d) { EXPECT_EQ(h.LocalCopies(d, "kept there"), 1); }},
      {"renamed-here-changed-there", one,
       [](Harness& h, const std::string& d) {
         // A rename meets an edit of the same file. The check asks for at least one copy of the
         // edited text, so an outcome that leaves it under both names passes too.
         h.RenameLocal(d + "/f.txt", d + "/g.txt");
         h.WriteRemote(d + "/f.txt", "changed there", kDefaultMod + 60'000);
       },
       [](Harness& h, const std::string& d) { EXPECT_GE(h.LocalCopies(d, "changed there"), 1); }},
      {"changed-here-renamed-there", one,
       [](Harness& h, const std::string& d) {
         h.WriteLocal(d + "/f.txt", "changed here", kDefaultMod + 60'000);
         h.RenameRemote(d + "/f.txt", d + "/g.txt");
       },
       [](Harness& h, const std::string& d) { EXPECT_GE(h.LocalCopies(d, "changed here"), 1); }},
      {"both-renamed-apart", one,
       [](Harness& h, const std::string& d) {
         // Neither new name is preferred. One copy of the content is enough, and which name it
         // bears is left open.
         h.RenameLocal(d + "/f.txt", d + "/mine.txt");
         h.RenameRemote(d + "/f.txt", d + "/theirs.txt");
       },
       [](Harness& h, const std::string& d) { EXPECT_GE(h.LocalCopies(d, "v1 " + d), 1); }},
      {"folder-deleted-here-filled-there", tree,
       [](Harness& h, const std::string& d) {
         // The file was added after the state that the deletion was based on, so deleting the
         // folder must not take it along. What becomes of the folder's older files is not checked
         // here.
         h.RemoveLocal(d + "/sub");
         h.WriteRemote(d + "/sub/later.txt", "added there");
       },
       [](Harness& h, const std::string& d) { EXPECT_EQ(h.LocalCopies(d, "added there"), 1); }},
      {"folder-deleted-there-filled-here", tree,
       [](Harness& h, const std::string& d) {
         h.RemoveRemote(d + "/sub");
         h.WriteLocal(d + "/sub/later.txt", "added here");
       },
       [](Harness& h, const std::string& d) { EXPECT_EQ(h.LocalCopies(d, "added here"), 1); }},
      {"folder-renamed-here-filled-there", tree,
       [](Harness& h, const std::string& d) {
         // The new file is written under the old folder name while the local side has already
         // moved on. It must arrive exactly once, and the nested file must not be doubled by the
         // move.
         h.RenameLocal(d + "/sub", d + "/moved");
         h.WriteRemote(d + "/sub/later.txt", "added there");
       },
       [](Harness& h, const std::string& d) {
         EXPECT_EQ(h.LocalCopies(d, "added there"), 1);
         EXPECT_EQ(h.LocalCopies(d, "b " + d), 1);
       }},
      // Where neither side keeps the old folder, its record goes in this round too (Converge
      // compares the database with both sides).
      {"folder-renamed-here-deleted-there", tree,
       [](Harness& h, const std::string& d) {
         // The rename outweighs the deletion: the files live on under the new name and go back up
         // to the side that had deleted them.
         h.RenameLocal(d + "/sub", d + "/archive");
         h.RemoveRemote(d + "/sub");
       },
       [=](Harness& h, const std::string& d) {
         expectBoth("/archive/deeper/b.txt", "b " + d)(h, d);
         expectBoth("/sub/a.txt", std::nullopt)(h, d);
       }},
      {"folder-renamed-apart", tree,
       [](Harness& h, const std::string& d) {
         // Unlike a file renamed apart, a folder must end up under both names on both sides, so
         // its content is there twice and only the old name disappears.
         h.RenameLocal(d + "/sub", d + "/L");
         h.RenameRemote(d + "/sub", d + "/R");
       },
       [=](Harness& h, const std::string& d) {
         expectBoth("/L/deeper/b.txt", "b " + d)(h, d);
         expectBoth("/R/deeper/b.txt", "b " + d)(h, d);
         expectBoth("/sub/a.txt", std::nullopt)(h, d);
       }},
      // Each side keeps the folder its own side moved, and receives the other's.
      {"crossing-folder-moves", tree,
       [](Harness& h, const std::string& d) {
         // Carrying out both moves as they stand would put each folder inside the other. Locally
         // sub now lies in /other/sub, remotely other lies in /sub/other; afterwards both places
         // exist on both sides, and the files are gone from where they started.
         h.RenameLocal(d + "/sub", d + "/other/sub");
         h.RenameRemote(d + "/other", d + "/sub/other");
       },
       [=](Harness& h, const std::string& d) {
         expectBoth("/other/sub/deeper/b.txt", "b " + d)(h, d);
         expectBoth("/sub/other/keep.txt", "keep " + d)(h, d);
         expectBoth("/other/sub/a.txt", "a " + d)(h, d);
         expectBoth("/sub/a.txt", std::nullopt)(h, d);
         expectBoth("/other/keep.txt", std::nullopt)(h, d);
       }},
      {"local-nfd-name", none,
       [](Harness& h, const std::string& d) { h.WriteLocal(d + "/" + kCafeNFD + ".txt", "accent"); },
       [=](Harness& h, const std::string& d) { EXPECT_EQ(h.ReadRemote(d + "/" + kCafeNFC + ".txt"), "accent"); }},
      {"remote-nfc-name", none,
       [](Harness& h, const std::string& d) { h.WriteRemote(d + "/" + kCafeNFC + "/r.txt", "accent there"); },
       expectBoth("/" + kCafeNFC + "/r.txt", "accent there")},
  };
}

// Runs the table in one shared Harness: all before steps, a round, all change steps, a round, then
// all checks. Every change is thus settled in the same round, and a scenario that disturbs its
// neighbours shows up as a failure of theirs.
TEST(CloudRound, EveryScenarioConvergesInOneRound) {
  Harness h;
  ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
  auto scenarios = Scenarios();
  // Enough untouched files that the changes stay far from the mass-deletion guard's share.
  for (int i = 0; i < 40; ++i) h.WriteBoth("/ballast/" + std::to_string(i), "ballast " + std::to_string(i));
  for (const auto& s : scenarios) s.before(h, "/" + s.name);
  // This round records the base. Without it the change steps would act on files unknown to the
  // database, and renames and deletions would look like plain additions or nothing at all.
  ASSERT_ROUND(h);
  ASSERT_EQ(h.Differences(), "");
  for (const auto& s : scenarios) s.change(h, "/" + s.name);
  RoundResult r = h.Round();
  ASSERT_FALSE(r.err) << r.err.Message() << "\n" << Joined(r.lines);
  EXPECT_EQ(h.Differences(), "");
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The checks run before Converge so that they judge the result of a single round; later rounds
    // could hide a change that was carried over only in part.
    s.check(h, "/" + s.name);
  }
  EXPECT_EQ(h.Converge(), "");
}


// Tells whether a path has a stored error, not how often, since the set merges repeats.
std::set<std::string> StoredErrorPaths(Harness& h) {
  std::set<std::string> out;
  for (const auto& r : h.errorStore().Get()) out.insert(r.path());
  return out;
}

// Each side holds a file of its own under the excluded folder, so a leak in either direction would
// be seen. Differences must come back empty although these folders differ, which means that it
// leaves excluded paths out.
TEST(CloudRound, ExcludedFoldersStayWhereTheyAreOnBothSides) {
  Harness h(Options{.excluded = {"/private"}});
  ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
  h.WriteLocal("/private/mine.txt", "local secret");
  h.WriteRemote("/private/theirs.txt", "remote secret");
  h.WriteLocal("/public/a.txt", "public");
  h.WriteRemote("/public/b.txt", "public too");
  ASSERT_ROUND(h);
  EXPECT_EQ(h.Differences(), "");
  EXPECT_EQ(h.ReadRemote("/public/a.txt"), "public");
  EXPECT_FALSE(h.ReadRemote("/private/mine.txt"));
  EXPECT_FALSE(h.ReadLocal("/private/theirs.txt"));

  // Removing the excluded folder on one side touches nothing on the other.
  h.RemoveLocal("/private");
  // A deletion outside the excluded folder, made for the same round. It has to be carried over,
  // which shows that the round does pass on deletions and that /private was spared by the
  // exclusion.
  h.RemoveRemote("/public/b.txt");
  ASSERT_ROUND(h);
  EXPECT_EQ(h.ReadRemote("/private/theirs.txt"), "remote secret");
  EXPECT_FALSE(h.ReadLocal("/public/b.txt"));
  EXPECT_EQ(h.Converge(), "");
}

// Mixes names that can be repaired with names that cannot, on both sides, next to one ordinary
// file. None of them may fail the round as a whole.
TEST(CloudRound, NamesThatCannotBeSyncedAreFixedOrKeptBackAndReported) {
  Harness h;
  ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
  h.WriteLocal("/n/ok.txt", "fine");
  h.WriteLocal("/n/con", "reserved here");
  h.WriteLocal("/n/a:b.txt", "refused character");
  h.WriteLocal("/n/trail.txt ", "trailing blank");
  h.WriteRemote("/n/aux", "reserved there");
  h.WriteRemote("/n/x|y.txt", "refused there");
  RoundResult r = h.Round();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(h.Differences(), "");

  // A name the local side can change is changed and synced.
  EXPECT_EQ(h.ReadRemote("/n/ab.txt"), "refused character");
  // The name is repaired by dropping what is refused: "a:b.txt" arrives as "ab.txt", and
  // "trail.txt " loses its final blank.
  EXPECT_EQ(h.ReadRemote("/n/trail.txt"), "trailing blank");
  // The others stay on their side, each reported once under its path.
  EXPECT_EQ(h.ReadLocal("/n/con"), "reserved here");
  EXPECT_FALSE(h.ReadRemote("/n/con"));
  EXPECT_EQ(h.ReadRemote("/n/aux"), "reserved there");
  EXPECT_FALSE(h.ReadLocal("/n/aux"));
  EXPECT_FALSE(h.ReadLocal("/n/x|y.txt"));
  auto reported = StoredErrorPaths(h);
  for (const char* p : {"/n/con", "/n/aux", "/n/x|y.txt"}) EXPECT_TRUE(reported.count(p)) << p;
  // The ordinary file is the control: having bad names beside it in the folder must not get it
  // reported.
  EXPECT_FALSE(reported.count("/n/ok.txt"));
  EXPECT_EQ(h.Converge(), "");
}

TEST(CloudRound, NamesTheServiceStoresDecomposedMatchTheComposedOnes) {
  Harness h;
  ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
  // Has to be set before the first remote write, because the names written from here on are to be
  // stored decomposed even when they are passed in composed form.
  h.files().StoreNamesNFD(true);
  h.WriteRemote("/" + kCafeNFC + "/menu.txt", "from the service");
  h.WriteLocal("/" + kCafeNFC + "/local.txt", "from here");
  h.WriteLocal("/R" + kCafeNFD + "sume/cv.txt", "decomposed here");
  ASSERT_ROUND(h);
  EXPECT_EQ(h.Differences(), "");
  EXPECT_EQ(h.ReadLocal("/" + kCafeNFC + "/menu.txt"), "from the service");
  // Asks for the decomposed spelling to show that the local file joined the folder already there,
  // and not a second one with the composed spelling.
  auto e = h.files().Get(kUser, "/sync/" + kCafeNFD + "/local.txt");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Content, "from here");
  // Every later round finds the folders the same on both sides: nothing is deleted and fetched again.
  EXPECT_EQ(h.Converge(), "");
  // An edit after both sides have settled: it must reach the existing local file under its
  // composed name, so the match between the spellings has to hold for changes as well as for new
  // files.
  h.WriteRemote("/" + kCafeNFC + "/menu.txt", "changed there", kDefaultMod + 60'000);
  ASSERT_ROUND(h);
  EXPECT_EQ(h.ReadLocal("/" + kCafeNFC + "/menu.txt"), "changed there");
  EXPECT_EQ(h.Converge(), "");
}

// Names that differ only in letter case, or only in their Unicode form, added on both sides with
// the same content. Twins on disk stop the scan; the round that would bring them there stops the
// same way before it transfers anything, naming both paths, and nothing is lost on either side.
TEST(CloudRound, CaseAndUnicodeTwinsFromBothSidesStopCleanlyNamingBothPaths) {
  Harness h;
  ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
  h.WriteBoth("/keep.txt", "synced before");
  ASSERT_ROUND(h);
  const std::string nfc = "/folder/" + kCafeNFC + ".txt", nfd = "/folder/" + kCafeNFD + ".txt";
  h.WriteLocal("/folder/HeLlO,wOrLd!.txt", "greeting");
  h.WriteLocal(nfc, "accent");
  h.WriteRemote("/folder/hello,WORLD!.txt", "greeting");
  h.WriteRemote(nfd, "accent");
  // The second round starts from the state that the first one stopped in. It must stop in the same
  // way, which shows that the failed round left nothing behind that changes the outcome.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RoundResult r = h.Round();
    const auto* b = syncerrors::IsBlockingError(r.err);
    // Must end the test on failure, as b is dereferenced below to read the two paths.
    ASSERT_NE(b, nullptr) << r.err.Message() << "\n" << Joined(r.lines);
    EXPECT_NE(r.err.Message().find("Case Collision in tree"), std::string::npos) << r.err.Message();
    // A set, because it doesn't matter which twin comes as Path and which as Path2. Of the two
    // pairs planted, the one that differs in letter case is the one the error has to name.
    std::set<std::string> named{b->Path().String(), b->Path2().String()};
    EXPECT_EQ(named, (std::set<std::string>{"/folder/HeLlO,wOrLd!.txt", "/folder/hello,WORLD!.txt"}));
    for (const auto& l : r.lines) EXPECT_EQ(l.find("path not found"), std::string::npos) << l;
    EXPECT_EQ(h.ReadLocal("/folder/HeLlO,wOrLd!.txt"), "greeting");
    EXPECT_FALSE(h.ReadLocal("/folder/hello,WORLD!.txt")) << "no twin is made on disk";
    EXPECT_EQ(h.ReadRemote("/folder/hello,WORLD!.txt"), "greeting");
    EXPECT_EQ(h.ReadLocal(nfc), "accent");
    EXPECT_EQ(h.ReadLocal("/keep.txt"), "synced before");
    EXPECT_EQ(h.ReadRemote("/keep.txt"), "synced before");
  }
  // Once the user renames one twin, sync goes on.
  h.RenameLocal("/folder/HeLlO,wOrLd!.txt", "/folder/greeting.txt");
  // Only the case twin has been renamed; the pair that differs in Unicode form is still there.
  // That this round succeeds shows that such a pair alone doesn't stop it.
  ASSERT_ROUND(h);
  EXPECT_EQ(h.ReadRemote("/folder/greeting.txt"), "greeting");
  EXPECT_EQ(h.ReadLocal("/folder/hello,WORLD!.txt"), "greeting");
  EXPECT_EQ(h.Converge(), "");
}

// A kill between a finished transfer and its record leaves the file on both sides and unknown to
// the sync database; a rename of it on either side must then not bring the old name back.
TEST(CloudRound, ARenameAfterATransferWhoseRecordWasLostKeepsOneCopy) {
  struct Case {
    const char* name;
    bool upload;         // the unrecorded transfer went up, else down
    bool renameLocally;  // the later rename is made on the local side, else in the cloud
    bool landed = true;  // else the kill came before the file reached its destination
  };
  // The last two rows take the file away from its destination again, so it is left on the source
  // side only. They are therefore combined just with a rename on that side: after an upload that
  // never landed, the cloud has nothing to rename.
  for (const Case& c : std::vector<Case>{{"uploaded, renamed locally", true, true},
                                         {"uploaded, renamed remotely", true, false},
                                         {"downloaded, renamed locally", false, true},
                                         {"downloaded, renamed remotely", false, false},
                                         {"upload never landed, renamed locally", true, true, false},
                                         {"download never landed, renamed remotely", false, false, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
    const std::string content = std::string("moved file of ") + c.name;
    if (c.upload) h.WriteLocal("/x.txt", content);
    else h.WriteRemote("/x.txt", content);

    // Once the file has landed every write of the sync database fails, as if the process died
    // after the transfer and before its record.
    h.database().SetUpdateHookForTest([&](kv::DB& store, const std::function<Error(kv::WriteTx&)>& step) {
      // Looked up anew at each write: until the file is at its destination the write goes through
      // to the store, and from then on each one fails. The records made before the transfer are
      // kept, and the one that would follow it is lost.
      const bool landed = c.upload ? h.ReadRemote("/x.txt").has_value() : h.ReadLocal("/x.txt").has_value();
      return landed ? errors::New("killed before the record") : store.Update(step);
    });
    RoundResult killed = h.Round();
    // Taken out before anything else happens, since the rounds below need working writes and the
    // hook refers to this case's locals.
    h.database().SetUpdateHookForTest(nullptr);
    ASSERT_TRUE(killed.err);
    // Confirms the starting point: the round failed, yet the file is on both sides. Without that,
    // the rename below would test an ordinary sync.
    ASSERT_EQ(h.ReadLocal("/x.txt"), content);
    ASSERT_EQ(h.ReadRemote("/x.txt"), content);
    // The hook can only cut in after the file has landed, so a transfer that never arrived is made
    // up by removing the destination's copy afterwards.
    if (!c.landed && c.upload) h.RemoveRemote("/x.txt");
    if (!c.landed && !c.upload) h.RemoveLocal("/x.txt");

    if (c.renameLocally) h.RenameLocal("/x.txt", "/y.txt");
    else h.RenameRemote("/x.txt", "/y.txt");
    ASSERT_ROUND(h);
    EXPECT_EQ(h.ReadLocal("/y.txt"), content);
    EXPECT_EQ(h.ReadRemote("/y.txt"), content);
    // The old name must be gone from both sides. A side that took the unrecorded x.txt for a new
    // file would copy it back across and leave two files.
    EXPECT_EQ(h.ReadLocal("/x.txt"), std::nullopt);
    EXPECT_EQ(h.ReadRemote("/x.txt"), std::nullopt);
    EXPECT_EQ(h.Converge(), "");
  }
}

// The round's database and local-file index are stores in the memory disk: both are there and
// held open by the round's parts, and nothing of them is on the real disk.
TEST(CloudRound, TheRoundKeepsItsStoresInTheEnv) {
  Harness h;
  ASSERT_FALSE(h.SetupError()) << h.SetupError().Message();
  h.WriteLocal("/up.txt", "from here");
  h.WriteRemote("/down.txt", "from there");
  ASSERT_ROUND(h);
  EXPECT_EQ(h.Differences(), "");
  const auto data = localpath::NewFromAbsolute("/home/u/.qorsa/sync");
  for (const char* name : {"database", "localfiles.db"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(h.mem().Stat(data.Join(name)).has_value());
    // Opening a store a second time is used as the probe: it must fail with ErrDatabaseOpen, which
    // shows that the Harness still holds it. The assert comes first because error() may be read
    // only when there is no value.
    auto again = h.mem().OpenStore(data.Join(name), {});
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(errors::Is(again.error(), kv::ErrDatabaseOpen())) << again.error().Message();
  }
  // Reads the recorded tree through the database that the round itself used, by the sync root's
  // path. Both the uploaded and the downloaded file must be in it.
  auto [tree, err] = h.database().LoadTree(h.root().String());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(tree.ContainsFile(synctest::P("/up.txt")));
  EXPECT_TRUE(tree.ContainsFile(synctest::P("/down.txt")));
  EXPECT_FALSE(*fsenv::Exists(fsenv::Default(), data.MustDir()));
}

}  // namespace round_test
}  // namespace
}  // namespace qorsa::cloudround
