/*
 * Pins down how actions behave as values, how they are written, and how lists of them are thinned
 * out. Two short builders make actions and files; each file they build is a new object, which
 * matters because actions compare files by identity. The copy tests use the JSON form as a
 * snapshot to show that changing a copy leaves its source alone. The list tests check order as
 * well as content, since the first action on a path has to survive with its own record. The last
 * test goes through a real temporary folder.
 */
#include "sync/model/action.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/file/gziputil/gziputil.h"

namespace qorsa::model {
namespace action_test {

using relativepath::FromText;

// The arguments follow the order parent, file, folder name, rename source, rename target; an empty
// text leaves that part out. The default parent is the root, so a test that wants none has to pass
// an empty text.
Action A(ActionType t, std::string parent = "/", FileRef file = {}, std::string folder = {}, std::string from = {},
         std::string to = {}) {
  Action a;
  a.ActionType = t;
  a.Parent = FromText(parent);
  a.File = std::move(file);
  a.FolderName = std::move(folder);
  // Mutable() creates the rename when it is absent, so it is called only for a given end. An
  // action built without either end keeps an absent rename, which the tests below rely on.
  if (!from.empty()) a.Rename.Mutable().From = FromText(from);
  if (!to.empty()) a.Rename.Mutable().To = FromText(to);
  return a;
}

// Two calls with the same arguments give files that are equal in content but not in identity.
// Tests that expect equal actions share one FileRef instead.
FileRef F(std::string name, std::int64_t size = 5, std::int64_t sec = 60) {
  return NewFile(name, Time::FromUnix(sec), size);
}

TEST(Action, Names) {
  EXPECT_EQ(String(ActionType::CreateLocalFolder), "create-local-folder");
  EXPECT_EQ(String(ActionType::PersistBothDeletedKnownFolder), "persist-both-deleted-known-folder");
  EXPECT_EQ(String(ActionType::SyncComplete), "sync-complete");
  // 0 and 24 lie just outside the named range of 1 to 23, so they catch a wrong bound on either
  // end of the table.
  EXPECT_EQ(String(ActionType{0}), "unknown action 0");
  EXPECT_EQ(String(ActionType{24}), "unknown action 24");
}

// The rename lives out of line: each copy owns its own, a move hands it over, the empty rename
// is no rename, and the JSON form is the same either way.
TEST(Action, RenameIsCopiedMovedAndClearedApart) {
  // Three shapes of rename: absent, complete, and with a source only. The last one shows that a
  // value with one empty end is still held.
  const Action none = A(ActionType::Upload, "/d", F("f"));
  const Action one = A(ActionType::RenameLocalFile, "/e", F("f"), "", "/d/f", "/e/f");
  const Action half = A(ActionType::RenameRemoteFolder, "/", {}, "", "/a");
  for (const Action* a : {&none, &one, &half}) {
    const std::string json = a->String();
    Action copy = *a;
    EXPECT_TRUE(copy == *a) << json;
    EXPECT_EQ(copy.String(), json);
    // For the copy of none this creates a rename, for the others it changes one in place. Were the
    // value shared between copies, the snapshot of the source would change too.
    copy.Rename.Mutable().To = FromText("/elsewhere");
    EXPECT_EQ(copy.Rename->To.String(), "/elsewhere");
    EXPECT_EQ(a->String(), json) << "a copy's rename is its own";
    EXPECT_FALSE(copy == *a);
    // Starts without a rename, so assigning one has to create it; the copy above covers
    // construction instead.
    Action assigned = none;
    assigned = *a;
    EXPECT_EQ(assigned.String(), json);
    Action moved = std::move(assigned);
    EXPECT_EQ(moved.String(), json);
    EXPECT_EQ(moved.Rename->String(), a->Rename->String());
    // Assigning an empty value releases the held one, so the slot ends up like one that was never
    // set.
    moved.Rename = Rename{};
    EXPECT_TRUE(moved.Rename->From.IsEmpty() && moved.Rename->To.IsEmpty());
    EXPECT_TRUE(moved.Rename == none.Rename);
    EXPECT_EQ(a->String(), json);
  }
  EXPECT_EQ(one.Rename->String(), "/d/f => /e/f");
  EXPECT_EQ(one.PathString(), "/d/f => /e/f");
  EXPECT_TRUE(none.Rename->From.IsEmpty());
  // The stored form of a rename and of none.
  auto j = nlohmann::json::parse(one.String());
  EXPECT_EQ(j["Rename"], nlohmann::json({{"From", "/d/f"}, {"To", "/e/f"}}));
  // The Rename key is present even when there is no rename, unlike the other optional keys. A half
  // rename writes just the end it has.
  EXPECT_EQ(nlohmann::json::parse(none.String())["Rename"], nlohmann::json::object());
  EXPECT_EQ(nlohmann::json::parse(half.String())["Rename"], nlohmann::json({{"From", "/a"}}));
}

// The folder name lives out of line too: with and without one, an action survives a copy, an
// assignment and a move whole and equal, a copy's name is its own, and a name set empty is none.
TEST(Action, FolderNameIsCopiedMovedAndClearedApart) {
  const Action none = A(ActionType::Upload, "/d", F("f"));
  const Action shortName = A(ActionType::CreateRemoteFolder, "/d", {}, "n");
  const Action longName = A(ActionType::DeleteLocalFolder, "/d", {}, "a folder name longer than a short text");
  for (const Action* a : {&none, &shortName, &longName}) {
    const std::string json = a->String();
    const std::string path = a->Path().String();
    Action copy = *a;
    EXPECT_TRUE(copy == *a) << json;
    EXPECT_EQ(copy.String(), json);
    EXPECT_EQ(copy.Path().String(), path);
    // Assigns a literal through the converting operator. The result is /d/other for all three,
    // also for the one that has file f, because Path() prefers the folder name.
    copy.FolderName = "other";
    EXPECT_EQ(copy.Path().String(), "/d/other");
    EXPECT_EQ(a->String(), json) << "a copy's folder name is its own";
    EXPECT_FALSE(copy == *a);
    // Starts with a name, so assigning the action without one has to clear it, and assigning the
    // long one has to replace it.
    Action assigned = shortName;
    assigned = *a;
    EXPECT_TRUE(assigned == *a) << json;
    Action moved = std::move(assigned);
    EXPECT_TRUE(moved == *a) << json;
    EXPECT_EQ(moved.Path().String(), path);
    moved.FolderName = std::string();
    // Setting an empty text has to compare equal to never having had a name; the comparison goes
    // through the values, not through the pointers.
    EXPECT_TRUE(moved.FolderName == none.FolderName);
    EXPECT_TRUE(moved.FolderName->empty());
    EXPECT_EQ(a->String(), json);
  }
  EXPECT_EQ(*longName.FolderName, "a folder name longer than a short text");
  EXPECT_EQ(longName.Path().String(), "/d/a folder name longer than a short text");
  EXPECT_FALSE(shortName == longName);
  // The stored form: the name when there is one, no key without.
  EXPECT_EQ(nlohmann::json::parse(shortName.String())["FolderName"], "n");
  EXPECT_FALSE(nlohmann::json::parse(none.String()).contains("FolderName"));
  // An action written with a name in its initializer equals one given it afterwards.
  const Action literal{.ActionType = ActionType::CreateRemoteFolder, .Parent = FromText("/d"), .FolderName = "n"};
  // Shows that a plain literal can initialize the out-of-line field directly, and that the result
  // equals an action whose name was assigned later.
  EXPECT_TRUE(literal == shortName);
}

TEST(Action, PathsAndPredicates) {
  // Parent and file name give /d/f here, and the rename's source gives the same text once the file
  // is gone. Only the change to /x/y below proves that the source is being read.
  Action r = A(ActionType::RenameRemoteFile, "/d", F("f"), "", "/d/f", "/e/f");
  EXPECT_EQ(r.Path().String(), "/d/f");
  r.File = {};
  EXPECT_EQ(r.Path().String(), "/d/f");
  r.Rename.Mutable().From = FromText("/x/y");
  EXPECT_EQ(r.Path().String(), "/x/y");
  EXPECT_EQ(A(ActionType::CreateLocalFolder, "/", {}, "a").Path().String(), "/a");
  // With no folder name and no file, the text falls through to the rename although this type is
  // not among those that ask for it first.
  Action both = A(ActionType::BothRenamedFolder, "", {}, "", "/a", "/b");
  EXPECT_EQ(both.PathString(), "/a => /b");
  EXPECT_TRUE(both.IsLocal());
  EXPECT_TRUE(both.IsRemote());
  EXPECT_EQ(A(ActionType::RenameRemoteFolder, "/", {}, "", "/a", "/b").PrettyPrint(), "rename-remote \n\t/a\n\t/b");
  EXPECT_EQ(A(ActionType::Upload, "/d", F("f")).PrettyPrint(), "upload /d/f");
  EXPECT_TRUE((Rename{FromText("/Docs"), FromText("/docs")}.IsCaseRename()));
  // The trailing slash counts: Equal compares the bytes of both paths, so /a/ and /a differ.
  EXPECT_FALSE((Rename{FromText("/a/"), FromText("/b")}.Equal(Rename{FromText("/a"), FromText("/b")})));

  // One row for each type that satisfies at least one predicate, with the columns in the order of
  // the checks below. The row for 2 reads as local and nothing else; the row for 15 as a folder
  // removal on neither side. A type added to a predicate needs its row here.
  struct Pred {
    int value;
    bool createFolder, create, renameFolder, renameFile, removeFolder, remove, local, remote;
  } table[] = {
      {1, 1, 1, 0, 0, 0, 0, 1, 0},   {2, 0, 0, 0, 0, 0, 0, 1, 0},   {3, 0, 1, 0, 0, 0, 0, 0, 1},
      {5, 1, 1, 0, 0, 0, 0, 0, 1},   {6, 0, 0, 0, 0, 1, 1, 0, 1},   {7, 0, 0, 1, 0, 0, 0, 0, 1},
      {8, 0, 0, 1, 0, 0, 0, 1, 0},   {9, 0, 0, 0, 1, 0, 0, 1, 0},   {10, 0, 0, 0, 1, 0, 0, 0, 1},
      {11, 0, 0, 0, 0, 1, 1, 1, 0},  {12, 0, 0, 0, 0, 0, 1, 0, 1},  {13, 0, 0, 0, 0, 0, 1, 1, 0},
      {15, 0, 0, 0, 0, 1, 1, 0, 0},  {16, 0, 0, 0, 0, 0, 1, 0, 0},  {21, 0, 0, 1, 0, 0, 0, 1, 1},
  };
  for (const Pred& p : table) {
    Action a = A(ActionType{p.value});
    EXPECT_EQ(a.IsCreateFolder(), p.createFolder) << p.value;
    EXPECT_EQ(a.IsCreate(), p.create) << p.value;
    EXPECT_EQ(a.IsRenameFolder(), p.renameFolder) << p.value;
    EXPECT_EQ(a.IsRenameFile(), p.renameFile) << p.value;
    EXPECT_EQ(a.IsRemoveFolder(), p.removeFolder) << p.value;
    EXPECT_EQ(a.IsRemove(), p.remove) << p.value;
    EXPECT_EQ(a.IsLocal(), p.local) << p.value;
    EXPECT_EQ(a.IsRemote(), p.remote) << p.value;
  }
}

TEST(Action, JSONForm) {
  Action d = A(ActionType::Download, "/d", F("f"));
  // Compares the whole text, so the order of the keys is fixed as well. The modification time of
  // 60 seconds appears as 60000, in milliseconds.
  EXPECT_EQ(d.String(),
            R"({"ActionType":"download","Parent":"/d","File":{"modified":60000,"created":-6795364578871,)"
            R"("filename":"f","size":5,"checksum":""},"Rename":{}})");
  Action c = A(ActionType::CreateRemoteFolder, "/", {}, "n");
  // The follow-up action is written as a complete object of its own, including its empty Rename.
  c.Next = std::make_shared<Action>(A(ActionType::AddToParent, "/", {}, "n"));
  c.NeedsMetadata = true;
  c.IgnoreSaveError = true;
  EXPECT_EQ(c.String(),
            R"({"ActionType":"create-remote-folder","Parent":"/","FolderName":"n","Rename":{},)"
            R"("Next":{"ActionType":"add-to-parent","Parent":"/","FolderName":"n","Rename":{}},)"
            R"("NeedsMetadata":true,"IgnoreSaveError":true})");
  // An empty parent drops the Parent key, whereas the root is written as "/".
  EXPECT_EQ(A(ActionType::RenameLocalFolder, "", {}, "", "/a", "/b").String(),
            R"({"ActionType":"rename-local-folder","Rename":{"From":"/a","To":"/b"}})");
  // An empty list stays on one line in spite of the indented layout.
  EXPECT_EQ(MarshalActions({}), "[]");
}

TEST(Action, Lines) {
  // The two files differ in name, size and time, so swapped values would show: the line gives size
  // and seconds of File first, then those of Conflict.
  Action conflict = A(ActionType::Conflict, "/d", F("f", 5, 60));
  conflict.Conflict = F("f(copy)", 7, 61);
  struct Case {
    Action a;
    const char* line;
  } cases[] = {
      {A(ActionType::CreateLocalFolder, "/d", {}, "n"), "CreateLocalFolder /d/n"},
      {A(ActionType::Download, "/d", F("f")), "Download /d/f (5b)"},
      {A(ActionType::Upload, "/", F("f")), "Upload /f (5b)"},
      {A(ActionType::RenameRemoteFolder, "/", {}, "", "/a", "/b"), "RenameRemoteFolder /a => /b"},
      {A(ActionType::DeleteLocalFile, "/d", F("f")), "DeleteLocalFile /d/f"},
      {A(ActionType::PersistBothDeletedKnownFolder, "/d", {}, "n"), "PersistBothDeletedFolder /d/n"},
      {A(ActionType::PersistBothKnownFile, "/d", F("f")), "PersistBothKnownFile /d/f (5b)"},
      {conflict, "ConflictingFile /d/f (5/60) != (7/61)"},
      {A(ActionType::AnErrorOccurred), " An error occurred. Please restart with a full sync"},
      {A(ActionType::SyncComplete), "sync complete"},
  };
  for (const Case& c : cases) EXPECT_EQ(*c.a.Diff(), c.line);
  // 4, 16 and 20 are named types without a line; 0 and 24 are no types at all. Both kinds fail
  // with the name that String() gives them.
  for (int t : {4, 16, 20, 0, 24}) {
    auto line = A(ActionType{t}).Diff();
    ASSERT_FALSE(line) << t;
    EXPECT_EQ(line.error().Message(), String(ActionType{t}));
  }
  EXPECT_EQ(*String(ActionSlice{}), "");
  // The line break follows every line, the last one included.
  EXPECT_EQ(*String(ActionSlice{A(ActionType::SyncComplete)}), "sync complete\n");
}

TEST(Action, RemoveDuplicatesAndEquality) {
  // The file is shared on purpose: with separate objects the equality check below would fail
  // although the contents match.
  FileRef f = F("f");
  ActionSlice l{A(ActionType::Upload, "/d", f), A(ActionType::Upload, "/d", f), A(ActionType::Upload, "/e", f)};
  ActionSlice out = RemoveDuplicates(l);
  ASSERT_EQ(out.size(), 2u);
  // The same file name in another folder is another path, so the third action stays.
  EXPECT_EQ(out[1].Path().String(), "/e/f");
  EXPECT_TRUE(l[0] == A(ActionType::Upload, "/d", f));
  EXPECT_FALSE(l[0] == A(ActionType::Upload, "/d", F("f"))) << "files compare by identity";
}

// The first action on a path is the one kept, whatever the later ones would do: an upload and
// then a download of one file keep the upload; a differing repeat of the upload goes too.
TEST(Action, RemoveDuplicatesKeepsTheFirstActionOfAPath) {
  const Action up = A(ActionType::Upload, "/d", F("f"));
  Action bigger = A(ActionType::Upload, "/d", F("f"));
  // Changes only this action's file, since each F() call makes its own. The size is what later
  // tells this upload from the first one.
  bigger.File->Size = 99;
  const Action down = A(ActionType::Download, "/d", F("f", 7));
  const Action other = A(ActionType::Download, "/d", F("g"));
  const struct {
    const char* name;
    ActionSlice in, want;
  } cases[] = {
      {"upload then download", {up, down}, {up}},
      {"download then upload", {down, up}, {down}},
      {"differing repeats among others", {up, other, bigger, down, other}, {up, other}},
      {"a path that differs in case is another path", {up, A(ActionType::Download, "/d", F("F"))},
       {up, A(ActionType::Download, "/d", F("F"))}},
  };
  for (const auto& c : cases) {
    const ActionSlice got = RemoveDuplicates(c.in);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ActionType, c.want[i].ActionType) << c.name << " #" << i;
      EXPECT_EQ(got[i].Path().String(), c.want[i].Path().String()) << c.name << " #" << i;
      // Type and path are the same for the two uploads, so only the size shows whose record
      // survived: 5 for the first, 99 for the repeat.
      EXPECT_EQ(got[i].File->Size, c.want[i].File->Size) << c.name << " #" << i;
    }
  }
}

TEST(Action, RemoveDuplicatesInPlaceKeepsTheFirstOfEachInOrder) {
  FileRef f = F("f"), g = F("g"), h = F("h");
  const Action a = A(ActionType::Upload, "/d", f), b = A(ActionType::Download, "/d", g);
  const Action c = A(ActionType::RenameRemoteFile, "/e", h, "", "/d/h", "/e/h");
  // The same move from another source is another action on the same target path.
  const Action c2 = A(ActionType::RenameRemoteFile, "/e", h, "", "/x/h", "/e/h");
  // Repeats stand both next to their first action and further away. The first ones are at
  // positions 0, 2, 4 and 6 and have to close up to 0 to 3 without changing order.
  ActionSlice l{a, a, b, a, c, b, c2, c};
  RemoveDuplicatesInPlace(l);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_TRUE(l[0] == a);
  EXPECT_TRUE(l[1] == b);
  EXPECT_TRUE(l[2] == c);
  EXPECT_TRUE(l[3] == c2);
  // A later action on a path is dropped against the entry moved forward, not the one at its place.
  l = {a, a, b, A(ActionType::Download, "/d", F("g", 7))};
  // By the time the last download is reached, b has moved from position 2 to 1. The later one has
  // the same path but size 7, so equality with b shows that the first record was kept.
  RemoveDuplicatesInPlace(l);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[1] == b);
}

// A long list of repeats in no order: the first of each path stays, in order, with its record,
// also where later actions on a path differ from the first.
TEST(Action, RemoveDuplicatesInPlaceOnALongShuffledList) {
  // 300 actions with distinct paths: every fifth is a file rename, 60 in all, and the other 240
  // are downloads. The 17 folders are shared, so the file number is what keeps the paths apart.
  std::vector<Action> distinct;
  for (int i = 0; i < 300; ++i) {
    const std::string dir = "/d" + std::to_string(i % 17);
    distinct.push_back(i % 5 == 0 ? A(ActionType::RenameLocalFile, dir, F("f" + std::to_string(i)), "",
                                      "/s" + std::to_string(i) + "/f" + std::to_string(i), dir + "/f" + std::to_string(i))
                                  : A(ActionType::Download, dir, F("f" + std::to_string(i))));
  }
  // The fixed seed gives the same list on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  ActionSlice l;
  for (int i = 0; i < 3000; ++i) {
    // 3000 draws from 300 actions make repeats certain. A replaced file keeps its name, so the
    // path stays the same while the identity of the record changes.
    Action a = distinct[rng() % distinct.size()];
    // Every third repeat carries a record of its own, as a differing action on the same path.
    if (i % 3 == 0) a.File = F(a.File->Name, static_cast<int64_t>(i));
    l.push_back(std::move(a));
  }
  ActionSlice want;
  std::set<std::string> seen;
  for (const Action& a : l) {
    // The expected list comes from a plain set of path texts: an action is kept when its text is
    // inserted for the first time. Renames contribute both ends, downloads their single path.
    if (seen.insert(a.PathString()).second) want.push_back(a);
  }
  ActionSlice got = l;
  RemoveDuplicatesInPlace(got);
  // Equality includes the identity of the files, so keeping a later action on the same path would
  // fail even with the order intact.
  EXPECT_EQ(got, want);
}

TEST(Action, ReduceRenameFolders) {
  auto R = [](std::string from, std::string to) { return A(ActionType::RenameLocalFolder, "/", {}, "", from, to); };
  auto paths = [](const ActionSlice& l) {
    std::vector<std::string> out;
    for (const Action& a : l) out.push_back(a.Rename->String());
    return out;
  };
  // An exact repeat counts as implied, because nothing is left over on either side.
  EXPECT_EQ(paths(ReduceRenameFolders({R("/a", "/b"), R("/a", "/b")})), (std::vector<std::string>{"/a => /b"}));
  // Only earlier renames count. The child comes first here, so nothing implies it yet, and the
  // parent is not implied by its child; both stay.
  EXPECT_EQ(paths(ReduceRenameFolders({R("/a/c", "/b/c"), R("/a", "/b")})),
            (std::vector<std::string>{"/a/c => /b/c", "/a => /b"}));
  // /a/c => /b/c follows from /a => /b and goes, /a/c => /x/c does not and stays. For /a/c/d =>
  // /b/c/d the kept /a/c => /x/c does not fit, but /a => /b does, with c/d left on both sides, so
  // one fitting ancestor is enough.
  EXPECT_EQ(paths(ReduceRenameFolders({R("/a", "/b"), R("/a/c", "/b/c"), R("/a/c", "/x/c"), R("/a/c/d", "/b/c/d")})),
            (std::vector<std::string>{"/a => /b", "/a/c => /x/c"}));
}

TEST(Action, SaveWritesGzippedJSON) {
  std::string dir = (std::filesystem::temp_directory_path() / "modelactionsXXXXXX").string();
  // mkdtemp writes the final name into the buffer it is given, so dir holds the real folder from
  // here on.
  ASSERT_TRUE(mkdtemp(dir.data()));
  // The folder dumps does not exist yet, so Save has to create it before it can write the file.
  localpath::LPath file = localpath::NewFromAbsolute(dir, "dumps", "actions.gz");
  ActionSlice l{A(ActionType::SyncComplete)};
  // An Error is true when something failed, so success is checked with ASSERT_FALSE; the Result
  // values below are true on success.
  ASSERT_FALSE(Save(l, fsenv::Default(), file));
  auto bytes = fsenv::ReadFile(fsenv::Default(), file);
  ASSERT_TRUE(bytes);
  auto plain = gziputil::UnGZIP(*bytes);
  ASSERT_TRUE(plain);
  // The unpacked text shows the one-space indent at each level and the root parent that the
  // builder fills in by default.
  EXPECT_EQ(*plain, "[\n {\n  \"ActionType\": \"sync-complete\",\n  \"Parent\": \"/\",\n  \"Rename\": {}\n }\n]");
  std::filesystem::remove_all(dir);
}

}  // namespace action_test
}  // namespace qorsa::model
