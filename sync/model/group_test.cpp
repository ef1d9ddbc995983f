/*
 * Feeds small lists of sync actions to Group and checks the batches it returns. A and Ren build
 * the actions, and BatchOf turns an expected order into a comparison of batch indices, where a
 * smaller index is an earlier batch. The first tests take dependency rules, fixed orders, levels
 * and name clashes one at a time. The later ones run larger mixes and compare the output as a
 * whole, so that lost, repeated or altered actions show up too.
 */
#include <algorithm>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "sync/model/reconcile.h"

namespace qorsa::model {
namespace group_test {

using relativepath::FromText;
using T = ActionType;

// Empty strings mean that a part is left out: no file gives no File, and without from there is no
// Rename and to is ignored. A file has modification time 60 s and size 5, so two calls with the
// same arguments describe the same file, which the tests on repeated actions build on.
Action A(T t, std::string parent, std::string file = {}, std::string folder = {}, std::string from = {},
         std::string to = {}) {
  Action a;
  a.ActionType = t;
  a.Parent = FromText(parent);
  if (!file.empty()) a.File = NewFile(file, Time::FromUnix(60), 5);
  a.FolderName = folder;
  if (!from.empty()) a.Rename = Rename{FromText(from), FromText(to)};
  return a;
}
// The parent is taken from the source path, so Ren(t, "/d/f", "/g") has parent "/d". File and
// folder name stay empty even for renames of files; the paths are in Rename alone.
Action Ren(T t, std::string from, std::string to) {
  return A(t, FromText(from).DirOrRoot().String(), {}, {}, from, to);
}

// Index of the batch holding the action of that type and path, or -1.
int BatchOf(const std::vector<ActionSlice>& batches, const Action& a) {
  // Only type and path text are compared, so a freshly built action finds one in the output whose
  // File, Next or flags differ. The first match wins.
  for (std::size_t i = 0; i < batches.size(); ++i) {
    for (const Action& b : batches[i]) {
      if (b.ActionType == a.ActionType && b.PathString() == a.PathString()) return static_cast<int>(i);
    }
  }
  return -1;
}

TEST(Group, EveryDependencyRuleOrdersItsPair) {
  // One dependency: a must land in a later batch than waitsFor. The rule text reads "waiting kind
  // / kind waited for" and is printed when a check fails.
  struct Row {
    const char* rule;
    Action a, waitsFor;
  };
  // Each pair has just enough paths to touch its rule. In the first row the download of /x/f needs
  // folder x, which the other action creates in the root. The rows that ignore case use names such
  // as "a" and "A", which clash only when case is disregarded.
  const std::vector<Row> rows{
      {"local group / create-local-folder", A(T::Download, "/x", "f"), A(T::CreateLocalFolder, "/", {}, "x")},
      {"local group / rename-local-folder", A(T::Download, "/x", "f"), Ren(T::RenameLocalFolder, "/y", "/x")},
      {"download / rename-remote-folder", A(T::Download, "/x", "f"), Ren(T::RenameRemoteFolder, "/y", "/x")},
      {"remote group / create-remote-folder", A(T::DeleteRemoteFile, "/x/y", "f"), A(T::CreateRemoteFolder, "/", {}, "x")},
      {"remote group / rename-remote-folder", A(T::DeleteRemoteFile, "/x", "f"), Ren(T::RenameRemoteFolder, "/y", "/x")},
      {"upload / rename-local-folder", A(T::Upload, "/x", "f"), Ren(T::RenameLocalFolder, "/y", "/x")},
      {"create-local-folder / delete-local-file", A(T::CreateLocalFolder, "/", {}, "a"), A(T::DeleteLocalFile, "/", "a")},
      {"create-local-folder / rename-local-file", A(T::CreateLocalFolder, "/", {}, "a"), Ren(T::RenameLocalFile, "/a", "/b")},
      {"create-local-folder / delete-local-folder ignoring case", A(T::CreateLocalFolder, "/", {}, "a"),
       A(T::DeleteLocalFolder, "/", {}, "A")},
      {"download / delete-local-folder", A(T::Download, "/", "a"), A(T::DeleteLocalFolder, "/", {}, "a")},
      {"download / rename-local-folder source", A(T::Download, "/", "a"), Ren(T::RenameLocalFolder, "/a", "/b")},
      {"upload / delete-remote-folder", A(T::Upload, "/", "a"), A(T::DeleteRemoteFolder, "/", {}, "a")},
      {"upload / rename-remote-folder source", A(T::Upload, "/", "a"), Ren(T::RenameRemoteFolder, "/a", "/b")},
      {"upload / rename-local-folder above", A(T::Upload, "/x/y", "f"), Ren(T::RenameLocalFolder, "/q", "/x")},
      {"upload / create-remote-folder above", A(T::Upload, "/x/y", "f"), A(T::CreateRemoteFolder, "/", {}, "x")},
      {"create-remote-folder / delete-remote-file ignoring case", A(T::CreateRemoteFolder, "/", {}, "a"),
       A(T::DeleteRemoteFile, "/", "A")},
      {"create-remote-folder / rename-remote-file", A(T::CreateRemoteFolder, "/", {}, "a"), Ren(T::RenameRemoteFile, "/a", "/b")},
      {"create-remote-folder / delete-remote-folder ignoring case", A(T::CreateRemoteFolder, "/", {}, "a"),
       A(T::DeleteRemoteFolder, "/", {}, "A")},
      {"delete-remote-folder / rename-remote-file out", A(T::DeleteRemoteFolder, "/", {}, "d"),
       Ren(T::RenameRemoteFile, "/d/f", "/g")},
      {"delete-remote-folder / rename-remote-folder out", A(T::DeleteRemoteFolder, "/", {}, "d"),
       Ren(T::RenameRemoteFolder, "/d/s", "/t")},
      {"rename-remote-folder / delete-remote-file at target", Ren(T::RenameRemoteFolder, "/a", "/b"), A(T::DeleteRemoteFile, "/", "b")},
      {"rename-remote-folder / rename-remote-file from target", Ren(T::RenameRemoteFolder, "/a", "/b"),
       Ren(T::RenameRemoteFile, "/b", "/c")},
      {"rename-remote-folder / rename-remote-folder below", Ren(T::RenameRemoteFolder, "/a", "/b"),
       Ren(T::RenameRemoteFolder, "/a/s", "/t")},
      {"rename-local-folder / delete-local-file at target", Ren(T::RenameLocalFolder, "/a", "/b"), A(T::DeleteLocalFile, "/", "b")},
      {"rename-local-folder / rename-local-file from target", Ren(T::RenameLocalFolder, "/a", "/b"),
       Ren(T::RenameLocalFile, "/b", "/c")},
      {"rename-local-file / delete-local-folder at target", Ren(T::RenameLocalFile, "/a", "/b"), A(T::DeleteLocalFolder, "/", {}, "b")},
      {"rename-local-file / rename-local-folder from target", Ren(T::RenameLocalFile, "/a", "/b"),
       Ren(T::RenameLocalFolder, "/b", "/c")},
      {"rename-remote-file / delete-remote-folder ignoring case", Ren(T::RenameRemoteFile, "/a", "/b"),
       A(T::DeleteRemoteFolder, "/", {}, "B")},
      {"rename-remote-file / rename-remote-folder from target", Ren(T::RenameRemoteFile, "/a", "/b"),
       Ren(T::RenameRemoteFolder, "/b", "/c")},
      {"rename-remote-file / delete-remote-file ignoring case", Ren(T::RenameRemoteFile, "/a", "/b"), A(T::DeleteRemoteFile, "/", "B")},
      {"rename-remote-file / rename-remote-file from target", Ren(T::RenameRemoteFile, "/a", "/b"), Ren(T::RenameRemoteFile, "/B", "/c")},
      {"delete-local-folder / rename-local-file out", A(T::DeleteLocalFolder, "/", {}, "d"), Ren(T::RenameLocalFile, "/d/f", "/g")},
      {"delete-local-folder / rename-local-folder out", A(T::DeleteLocalFolder, "/", {}, "d"),
       Ren(T::RenameLocalFolder, "/d/s", "/t")},
  };
  for (const Row& r : rows) {
    // The waiting action comes first in the input, so only the rule can put it later.
    auto batches = Group({r.a, r.waitsFor});
    // A failed ASSERT leaves the whole test, so later rows are not tried, while a failed EXPECT
    // below lets the loop go on.
    ASSERT_TRUE(batches) << r.rule << ": " << batches.error().Message();
    int a = BatchOf(*batches, r.a), c = BatchOf(*batches, r.waitsFor);
    // Both indices are checked against -1 before they are compared; a missing waitsFor would
    // otherwise give -1 < a and pass as correctly ordered.
    ASSERT_GE(a, 0) << r.rule;
    ASSERT_GE(c, 0) << r.rule;
    // Strictly less: sharing a batch does not count as waiting.
    EXPECT_LT(c, a) << r.rule;
    // A batch may hold one kind of action only. front() is read inside the inner loop, so an empty
    // batch never reaches it.
    for (const ActionSlice& b : *batches) {
      for (const Action& x : b) EXPECT_EQ(x.ActionType, b.front().ActionType) << r.rule;
    }
  }
}

// Goes through the results that do not hang on a single rule: empty input, one kind, unrelated
// kinds, two levels, a cycle and two actions on one path.
TEST(Group, FixedOrdersAndLevels) {
  // No actions is a success with no batches, not an error.
  EXPECT_TRUE(Group({})->empty());

  // Only uploads: one batch, equal repeats reduced to one.
  Action up = A(T::Upload, "/d", "f");
  // Three actions go in and two come out, since up is given twice with equal content.
  auto only = Group({up, up, A(T::Upload, "/d", "g")});
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].size(), 2u);

  // None of the four paths touches another, so the order can come only from the kinds. The input
  // starts with the upload, yet remote folder creation is expected first.
  auto four = Group({A(T::Upload, "/", "u"), A(T::Download, "/", "d"), A(T::CreateLocalFolder, "/", {}, "l"),
                     A(T::CreateRemoteFolder, "/", {}, "r")});
  ASSERT_TRUE(four);
  std::vector<T> kinds;
  for (const ActionSlice& b : *four) kinds.push_back(b[0].ActionType);
  EXPECT_EQ(kinds, (std::vector<T>{T::CreateRemoteFolder, T::CreateLocalFolder, T::Upload, T::Download}));

  // The upload to /x waits for folder x, while the deletion in /y waits for nothing. The first
  // level therefore holds the creation and the deletion, and the upload follows alone in the
  // second, although it came first in the input.
  auto levels = Group({A(T::Upload, "/x", "f"), A(T::CreateRemoteFolder, "/", {}, "x"), A(T::DeleteRemoteFile, "/y", "g")});
  ASSERT_TRUE(levels);
  // The vector is reused, so the kinds of the previous case must go first.
  kinds.clear();
  for (const ActionSlice& b : *levels) kinds.push_back(b[0].ActionType);
  EXPECT_EQ(kinds, (std::vector<T>{T::CreateRemoteFolder, T::DeleteRemoteFile, T::Upload}));

  // Each rename's target is the other's source, so each waits for the other and no order exists.
  // Group has to report that instead of returning some of the batches.
  auto cycle = Group({Ren(T::RenameRemoteFile, "/a", "/b"), Ren(T::RenameRemoteFile, "/b", "/a")});
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().Message(), "Circular dependency found in actions");

  // Of two different actions on one path in one batch the first stays, and the grouping goes on.
  Action other = A(T::Upload, "/d", "f");
  // A is called again for other so that it has a File of its own. Size 7 against 5 makes it differ
  // from up while type and path stay the same.
  other.File->Size = 7;
  auto clash = Group({up, other, A(T::Upload, "/d", "g"), A(T::DeleteRemoteFile, "/e", "x")});
  ASSERT_TRUE(clash) << clash.error().Message();
  // Four actions go in. The size 7 upload is dropped, which leaves one batch with the uploads of f
  // and g and one with the deletion.
  ASSERT_EQ(clash->size(), 2u);
  ASSERT_EQ((*clash)[0].size(), 2u);
  // Compares the whole action, because type and path alone would not tell up from the dropped one.
  EXPECT_TRUE((*clash)[0][0] == up);
  EXPECT_EQ((*clash)[0][1].Path().String(), "/d/g");
}

// A file going up and a folder coming down both claim /a. Group is expected to add a rename of the
// cloud's folder and to rewrite the paths of the actions at and below it.
TEST(Group, FileFolderClashMovesTheCloudsOneAside) {
  // Even in a mix that the fixed orders would take, the clash is cleaned up first, and what
  // comes down from the folder moved aside follows it.
  Action up = A(T::Upload, "/", "a");
  Action clf = A(T::CreateLocalFolder, "/", {}, "a");
  clf.Next = std::make_shared<const Action>(A(T::AddToParent, "/", {}, "a"));
  Action down = A(T::Download, "/a", "n");
  Action sub = A(T::CreateLocalFolder, "/a", {}, "s");
  auto batches = Group({up, clf, down, sub, A(T::CreateRemoteFolder, "/", {}, "r")});
  ASSERT_TRUE(batches) << batches.error().Message();
  const std::string aside = "/a( Conflict with file )";
  Action rename = Ren(T::RenameRemoteFolder, "/a", aside);
  int r = BatchOf(*batches, rename);
  // Checked first because -1 would pass the comparison below. A lost upload fails there as well,
  // since no valid r is less than -1.
  ASSERT_GE(r, 0);
  EXPECT_LT(r, BatchOf(*batches, up));
  EXPECT_EQ(BatchOf(*batches, clf), -1) << "no local folder under the file's name";
  // A wants the folder name apart from its parent, so the leading "/" is cut off and "a( Conflict
  // with file )" remains.
  int moved = BatchOf(*batches, A(T::CreateLocalFolder, "/", {}, aside.substr(1)));
  ASSERT_GE(moved, 0);
  // The download was given as /a/n and must now be found as /a( Conflict with file )/n, after the
  // creation of its folder.
  int n = BatchOf(*batches, A(T::Download, aside, "n"));
  ASSERT_GE(n, 0) << "the download follows the folder";
  EXPECT_LT(moved, n);
  EXPECT_GE(BatchOf(*batches, A(T::CreateLocalFolder, aside, {}, "s")), 0);

  // A folder created in the cloud where a file comes down: the cloud's file moves aside.
  auto f = Group({A(T::CreateRemoteFolder, "/", {}, "b"), A(T::Download, "/", "b"), A(T::DeleteLocalFile, "/z", "q")});
  ASSERT_TRUE(f);
  Action fileAside = Ren(T::RenameRemoteFile, "/b", "/b( Conflict with folder )");
  // The mirrored case: the folder keeps the name /b, the cloud's file is renamed before the folder
  // is created, and no download to /b remains.
  int fa = BatchOf(*f, fileAside);
  ASSERT_GE(fa, 0);
  EXPECT_LT(fa, BatchOf(*f, A(T::CreateRemoteFolder, "/", {}, "b")));
  EXPECT_EQ(BatchOf(*f, A(T::Download, "/", "b")), -1);
}

// Depth d adds two actions: at index 2d the upload of a file into the folder of that depth, at 2d
// + 1 the creation of the next folder inside it.
TEST(Group, ManyActionsKeepTheirDependencies) {
  // Nested folder creations with files in each: every level waits for the one above.
  ActionSlice in;
  std::string path;
  for (int d = 0; d < 30; ++d) {
    in.push_back(A(T::Upload, path.empty() ? "/" : path, "f" + std::to_string(d)));
    in.push_back(A(T::CreateRemoteFolder, path.empty() ? "/" : path, {}, "d" + std::to_string(d)));
    path += "/d" + std::to_string(d);
  }
  in.push_back(A(T::DeleteLocalFile, "/x", "y"));
  auto batches = Group(in);
  ASSERT_TRUE(batches);
  // With i = 2d, in[i - 1] creates the folder that both in[i] and in[i + 1] go into. The loop
  // starts at 2 because depth 0 lies in the root, and the bound leaves out the deletion added
  // last, at index 60.
  for (std::size_t i = 2; i < in.size() - 1; i += 2) {
    EXPECT_LT(BatchOf(*batches, in[i - 1]), BatchOf(*batches, in[i + 1])) << in[i + 1].PathString();
    EXPECT_LT(BatchOf(*batches, in[i - 1]), BatchOf(*batches, in[i])) << in[i].PathString();
  }
}

// Kinds spread over several levels and interleaved in the input: every action lands once, in
// its level's batch, the batches level by level and by kind within a level, each in input order.
TEST(Group, LevelsTakeEveryActionOnceInOrder) {
  // Nine actions, with the upload of /a/b/g given twice, so eight are expected. /h, /a, /c and
  // /z/q wait for nothing, /a/f and /a/b wait for /a, and the files in /a/b wait for that folder.
  ActionSlice in{A(T::Upload, "/a/b", "g"),         A(T::CreateRemoteFolder, "/a", {}, "b"),
                 A(T::Upload, "/", "h"),            A(T::CreateRemoteFolder, "/", {}, "a"),
                 A(T::Upload, "/a", "f"),           A(T::DeleteRemoteFile, "/z", "q"),
                 A(T::CreateRemoteFolder, "/", {}, "c"), A(T::Upload, "/a/b", "g"),
                 A(T::Upload, "/a/b", "e")};
  auto batches = Group(std::move(in));
  ASSERT_TRUE(batches) << batches.error().Message();
  std::vector<std::vector<std::string>> got;
  for (const ActionSlice& b : *batches) {
    std::vector<std::string> names;
    for (const Action& a : b) names.push_back(String(a.ActionType) + " " + a.PathString());
    got.push_back(names);
  }
  // Within a level the upload stands before the folder creation here, unlike in the fixed order
  // that FixedOrdersAndLevels checks for unrelated kinds.
  const std::vector<std::vector<std::string>> want{
      {"upload /h"},
      {"create-remote-folder /a", "create-remote-folder /c"},
      {"delete-remote-file /z/q"},
      {"upload /a/f"},
      {"create-remote-folder /a/b"},
      {"upload /a/b/g", "upload /a/b/e"},
  };
  EXPECT_EQ(got, want);
}

// Mixes where the largest kind comes first, last, interleaved, tied or alone, with the simple
// orders and with levels: every action comes out exactly once with its fields and its records
// (compared by identity).
TEST(Group, EveryMixComesOutWholeAndInOrder) {
  // n is copied before a.Next is set, so the chain ends after one record. Copies of the action
  // share that record, which lets the comparison at the end notice if Group replaced it.
  auto withNext = [](Action a) {
    Action n = a;
    n.ActionType = T::AddToParent;
    a.Next = std::make_shared<const Action>(n);
    a.NeedsMetadata = true;
    return a;
  };
  auto uploads = [](int n, const std::string& parent) {
    ActionSlice out;
    for (int i = 0; i < n; ++i) out.push_back(A(T::Upload, parent, "u" + std::to_string(i)));
    return out;
  };
  auto cat = [](std::initializer_list<ActionSlice> parts) {
    ActionSlice out;
    for (const ActionSlice& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Gives six downloads, folders c0, c2 and c4 and uploads g0 and g3, so downloads are the largest
  // kind and the others are scattered among them.
  ActionSlice interleaved;
  for (int i = 0; i < 6; ++i) {
    interleaved.push_back(A(T::Download, "/d", "f" + std::to_string(i)));
    if (i % 2 == 0) interleaved.push_back(withNext(A(T::CreateLocalFolder, "/", {}, "c" + std::to_string(i))));
    if (i % 3 == 0) interleaved.push_back(A(T::Upload, "/", "g" + std::to_string(i)));
  }
  // No mix repeats an action or has a file and a folder clash, so Group has nothing to drop or
  // rename and the output must equal the input.
  const struct {
    const char* name;
    ActionSlice in;
  } mixes[] = {
      {"largest first", cat({uploads(5, "/a"), {withNext(A(T::CreateRemoteFolder, "/", {}, "a"))}})},
      {"largest last", cat({{withNext(A(T::CreateRemoteFolder, "/", {}, "a"))}, uploads(5, "/a")})},
      {"nested folders, uploads on two levels",
       cat({uploads(3, "/a/b"), {A(T::CreateRemoteFolder, "/a", {}, "b"), A(T::CreateRemoteFolder, "/", {}, "a")},
            uploads(4, "/a")})},
      {"uploads on one level behind nested folders",
       cat({uploads(4, "/a/b"), {A(T::CreateRemoteFolder, "/a", {}, "b"), A(T::CreateRemoteFolder, "/", {}, "a")}})},
      {"interleaved", interleaved},
      {"tied", {A(T::Upload, "/", "x"), Ren(T::RenameLocalFile, "/p", "/q"), Ren(T::RenameLocalFile, "/r", "/s"),
                A(T::Upload, "/", "y")}},
      {"one kind", uploads(7, "/")},
      {"one of each", {A(T::DeleteLocalFile, "/z", "q"), Ren(T::RenameRemoteFolder, "/m", "/n")}},
  };
  for (const auto& mix : mixes) {
    auto batches = Group(mix.in);
    ASSERT_TRUE(batches) << mix.name << ": " << batches.error().Message();
    // Actions are collected by kind on both sides, so the comparison does not depend on how the
    // kinds were split into batches.
    std::map<T, ActionSlice> got, want;
    for (const ActionSlice& b : *batches) {
      for (const Action& a : b) got[a.ActionType].push_back(a);
    }
    for (const Action& a : mix.in) want[a.ActionType].push_back(a);
    // Levels reorder a kind across batches; within one, LevelsTakeEveryActionOnceInOrder checks it.
    for (auto* m : {&got, &want}) {
      // Both sides are sorted by path. In the nested mix the input has the uploads to /a/b before
      // those to /a, while the levels put them the other way round.
      for (auto& [t, l] : *m) std::ranges::stable_sort(l, {}, [](const Action& a) { return a.PathString(); });
    }
    // Comparing the maps also catches a missing or extra action and a kind that was not in the
    // input.
    EXPECT_TRUE(got == want) << mix.name;
  }
}

}  // namespace group_test
}  // namespace qorsa::model
