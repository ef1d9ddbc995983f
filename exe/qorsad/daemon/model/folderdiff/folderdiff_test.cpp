/*
 * Checks how folder records are compared, printed and built from a remote listing. Entry and Make
 * build small records in memory, and the tests run Diff, ToModel and Compare on them and look at
 * names, counts and pointer identity. The Compare test feeds results of Diff onward, so it also
 * depends on how Diff sorts entries.
 */
#include "exe/qorsad/daemon/model/folderdiff/folderdiff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorsa::folderdiff {
namespace {
namespace folderdiff_test {

using backupmodel::Time;

// Shared default time: entries made without an explicit one have equal Modified values and differ
// only in what a case sets.
const Time kT = Time::FromUnix(1'700'000'000, 0);

File Entry(std::string name, int64_t size, Time mod = kT, std::string_view state = backupmodel::kStateCompleted) {
  File f;
  f.Name = std::move(name);
  f.Size = size;
  f.Modified = mod;
  f.State = std::string(state);
  return f;
}

// Goes through Add and AddFolder, so a repeated name would be merged rather than listed twice.
Folder Make(std::vector<File> files, std::vector<std::string> folders = {}) {
  Folder f = backupmodel::NewFolder(localpath::NewFromAbsolute("/r/d"));
  for (auto& e : files) f.Add(e);
  for (auto& n : folders) f.AddFolder(n);
  return f;
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<File>>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f->Name);
  return out;
}

using Names_ = std::vector<std::string>;

// Two cases pin the limits of File::Changed. An added state in the reference makes a file modified
// although size and time match, with a net change of zero. A time 300 microseconds later falls in
// the same millisecond, so that file stays unchanged.
TEST(Diff, SortsEveryEntryIntoItsList) {
  struct Case {
    const char* what;
    Folder ref, scanned;
    Names_ added, deleted, modified, same, addedDirs, deletedDirs, dirs;
    backupmodel::Count diff, total;
  } cases[] = {
      {"both empty", Make({}), Make({}), {}, {}, {}, {}, {}, {}, {}, {0, 0}, {0, 0}},
      {"no reference", Make({}), Make({Entry("a", 3), Entry("b", 4)}, {"x", "y"}), {"a", "b"}, {}, {}, {}, {"x", "y"},
       {}, {}, {2, 7}, {2, 7}},
      {"grown file", Make({Entry("a", 10)}), Make({Entry("a", 25)}), {}, {}, {"a"}, {}, {}, {}, {}, {0, 15}, {1, 25}},
      {"never confirmed", Make({Entry("a", 5, kT, backupmodel::kStateAdded)}), Make({Entry("a", 5, kT, backupmodel::kStateAdded)}),
       {}, {}, {"a"}, {}, {}, {}, {}, {0, 0}, {1, 5}},
      {"under a millisecond", Make({Entry("a", 5)}), Make({Entry("a", 5, kT.Add(std::chrono::microseconds(300)))}), {},
       {}, {}, {"a"}, {}, {}, {}, {0, 0}, {1, 5}},
      {"deleted locally", Make({Entry("a", 5), Entry("b", 2)}), Make({Entry("b", 2)}), {}, {"a"}, {}, {"b"}, {}, {}, {},
       {-1, -5}, {1, 2}},
      {"folders", Make({}, {"keep", "gone"}), Make({}, {"new", "keep"}), {}, {}, {}, {}, {"new"}, {"gone"}, {"keep"},
       {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    FolderDiff d = Diff(c.ref, c.scanned);
    EXPECT_EQ(Names(d.AddedFiles), c.added) << c.what;
    EXPECT_EQ(Names(d.DeletedFiles), c.deleted) << c.what;
    EXPECT_EQ(Names(d.ModifiedFiles), c.modified) << c.what;
    EXPECT_EQ(Names(d.Files), c.same) << c.what;
    EXPECT_EQ(d.AddedFolders, c.addedDirs) << c.what;
    EXPECT_EQ(d.DeletedFolders, c.deletedDirs) << c.what;
    EXPECT_EQ(d.Folders, c.dirs) << c.what;
    EXPECT_EQ(d.Diff, c.diff) << c.what;
    EXPECT_EQ(d.Total, c.total) << c.what;
    // Unchanged files and folders present on both sides do not make a difference, so c.same and
    // c.dirs are left out.
    EXPECT_EQ(d.HasDiff(), !(c.added.empty() && c.deleted.empty() && c.modified.empty() && c.addedDirs.empty() &&
                             c.deletedDirs.empty()))
        << c.what;
  }
}

TEST(Diff, ListsHoldTheRecordsOwnEntries) {
  File ref = Entry("a", 10);
  ref.Checksum = "stored";
  Folder stored = Make({ref, Entry("same", 1)});
  Folder scanned = Make({Entry("a", 25), Entry("same", 1)});
  FolderDiff d = Diff(stored, scanned);
  ASSERT_EQ(d.ModifiedFiles.size(), 1u);
  // Compares addresses, not values: a copy with equal fields would fail here.
  EXPECT_EQ(d.ModifiedFiles[0].get(), scanned.Get("a"));  // the scanned entry
  ASSERT_EQ(d.Files.size(), 1u);
  EXPECT_EQ(d.Files[0].get(), stored.Get("same"));  // the reference's entry
  // A write through the diff must show up in the scanned record, as both share one File.
  d.ModifiedFiles[0]->Checksum = "uploaded";
  EXPECT_EQ(scanned.Get("a")->Checksum, "uploaded");
}

TEST(Diff, StringLeavesOutEmptyLists) {
  FolderDiff d = Diff(Make({}), Make({Entry("a", 1)}));
  std::string s = d.String();
  EXPECT_NE(s.find("\"AddedFiles\""), std::string::npos);
  EXPECT_EQ(s.find("\"DeletedFiles\""), std::string::npos);
  // Pins the one-space indent per level and Files coming before Bytes.
  EXPECT_NE(s.find("\n \"Total\": {\n  \"Files\": 1,\n  \"Bytes\": 1\n }"), std::string::npos) << s;
}

TEST(ToModel, RemoteListingBecomesARecord) {
  pathitem::PathItem listing;
  auto add = [&](std::string name, pathitem::ItemType type, int64_t size, std::string sum) {
    auto* c = listing.add_children();
    c->set_name(std::move(name));
    c->set_type(type);
    c->set_size(size);
    c->set_checksum(std::move(sum));
    c->set_modified_at_millis(1'700'000'000'123);
    c->set_created_at_millis(1'600'000'000'000);
  };
  // A folder and a file may share the name a, since the record keeps them apart. The second folder
  // a is dropped as a duplicate.
  add("a", pathitem::FOLDER, 0, "");
  add("a", pathitem::FILE, 4, "c1");
  add("a", pathitem::FOLDER, 0, "");
  add("b", pathitem::FILE, 5, "c2");
  add("b", pathitem::FILE, 6, "c3");  // a later child of the same name overwrites
  Folder f = ToModel(localpath::NewFromAbsolute("/r/x"), listing);
  EXPECT_EQ(f.Path.String(), "/r/x");
  EXPECT_EQ(f.Folders, std::vector<std::string>{"a"});
  ASSERT_EQ(f.Files.size(), 2u);
  EXPECT_EQ(f.Get("a")->Checksum, "c1");
  EXPECT_EQ(f.Get("b")->Size, 6);
  EXPECT_EQ(f.Get("b")->Checksum, "c3");
  EXPECT_EQ(f.Get("b")->State, "Completed");
  EXPECT_EQ(backupmodel::Millis(f.Get("b")->Modified), 1'700'000'000'123);
  EXPECT_EQ(backupmodel::Millis(f.Get("b")->Created), 1'600'000'000'000);
}

TEST(Compare, CountsOnlyWhatLocalChangesDoNotExplain) {
  Folder remote = Make({Entry("r1", 10), Entry("r2", 20), Entry("both", 1)}, {"rdir"});
  Folder scanned = Make({Entry("both", 1), Entry("new", 7), Entry("l1", 3)}, {"ldir", "l2"});
  FolderDiff r = Diff(remote, scanned);

  // With no local diff everything counts: r1 and r2 give 2 files and 30 bytes remotely, new and l1
  // give 2 files and 10 bytes locally.
  DiffComparison none = Compare(r, nullptr);
  EXPECT_EQ(none.RemoteOnly, (measure::Count{2, 30, 1}));
  EXPECT_EQ(none.LocalOnly, (measure::Count{2, 10, 2}));

  // Stored record: "new" was added locally since the last backup, "r2" deleted locally.
  Folder stored = Make({Entry("both", 1), Entry("r2", 20), Entry("l1", 3)});
  FolderDiff l = Diff(stored, scanned);
  DiffComparison c = Compare(r, &l);
  // r2 was deleted locally, so only the 10 bytes of r1 remain.
  EXPECT_EQ(c.RemoteOnly, (measure::Count{1, 10, 1}));
  // new is explained, which leaves l1 with 3 bytes. Both folders still count, although the local
  // diff lists them as added too.
  EXPECT_EQ(c.LocalOnly, (measure::Count{1, 3, 2}));
  EXPECT_TRUE(c.HasDiff());
  EXPECT_EQ(c.Diff().Deleted, c.RemoteOnly);
  EXPECT_FALSE(DiffComparison{}.HasDiff());
}

}  // namespace folderdiff_test
}  // namespace
}  // namespace qorsa::folderdiff
