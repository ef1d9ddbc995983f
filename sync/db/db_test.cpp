#include "sync/db/db.h"

#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "pkg/file/fsenv/fsenv.h"
#include "sync/db/dbtest.h"
#include "sync/model/action.h"

namespace qorsa::db {
namespace db_test {
namespace {

using testing::P;
using testing::RecordJSON;
using testing::ScratchDir;
using testing::WriteStore;

// Gives each test its own directory, with the database file and the synced folder in separate
// subdirectories of it. The helpers use EXPECT and return a usable value on failure, because
// gtest's ASSERT macros only work in functions that return void.
class SyncDBTest : public ::testing::Test {
 protected:
  // Makes the synced folder but not the directory of the database file. Opening must be able to
  // create that one itself, and the first test checks the mode it gets.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().IsEmpty());
    file_ = dir_.path().Join("sync", "database");
    syncRoot_ = dir_.path().Join("root");
    ASSERT_FALSE(fsenv::MakeDirAll(env(), syncRoot_));
    root_ = syncRoot_.String();
  }

  fsenv::Env& env() { return fsenv::Default(); }

  // Answers nullptr after recording a failure, so a test that goes on to use the result checks it
  // first.
  std::shared_ptr<Database> Open() {
    auto d = Database::New(Dependencies{.env = env(), .noSync = true}, file_);
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d ? *d : nullptr;
  }

  // Records of the root written straight into a current file.
  std::shared_ptr<Database> OpenWith(const std::vector<testing::Record>& records) {
    // SetUp leaves this directory out, and here the file is written before Database::New gets a
    // chance to make it.
    EXPECT_FALSE(fsenv::MakeDirAll(env(), file_.MustDir()));
    WriteStore(file_, kCurrentVersion, root_, records);
    return Open();
  }

  // Lists the keys as the bucket holds them, without parsing the values, so unparsable and
  // unlinked records show up too. A missing bucket gives an empty list just as an empty one does;
  // tests that must tell them apart also ask LoadTree. Callers compare with lists in key order.
  std::vector<std::string> Keys(Database& d) {
    std::vector<std::string> keys;
    EXPECT_FALSE(d.UpdateForTest([&](kv::WriteTx& tx) -> Error {
      auto b = tx.GetBucket(root_);
      if (!b) return {};
      return b->ForEach([&](const kv::Entry& e) -> Error {
        keys.push_back(e.key);
        return {};
      });
    }));
    return keys;
  }

  // On failure the test is marked failed and an empty folder is returned, so callers can
  // dereference the result without a check.
  model::FolderRef MustGet(Database& d, const std::string& path) {
    auto f = d.Get(root_, P(path));
    EXPECT_TRUE(f.has_value()) << path << ": " << (f ? "" : f.error().Message());
    return f ? *f : model::NewFolder(P(path));
  }

  // 300 folders of 40 files under the root: a tree of more than a megabyte of records.
  static model::Tree SizedTree(std::vector<std::string>* names) {
    model::Tree t;
    auto top = model::NewFolder(P("/"));
    for (int i = 0; i < 300; ++i) {
      const std::string name = "folder" + std::to_string(i);
      names->push_back(name);
      top->AddFolder(name);
      auto f = model::NewFolder(P("/" + name));
      for (int k = 0; k < 40; ++k) {
        auto file = model::NewFile("file" + std::to_string(k) + ".txt", model::Time::FromUnix(1700000000 + k), 1000 + k);
        file->SetChecksum("00112233445566778899aabbccddeeff");
        f->AddFile(file);
      }
      // The root goes in last, once it links all 300 folders.
      t.Add(f);
    }
    t.Add(top);
    return t;
  }

  ScratchDir dir_;
  // file_ lies in "sync" and syncRoot_ is "root" beside it, so a test can delete the whole
  // directory of the store between rounds and leave the synced folder alone.
  localpath::LPath file_, syncRoot_;
  // The synced folder's path as a string, which is also the name of the bucket that holds its
  // records.
  Root root_;
};

TEST_F(SyncDBTest, NewFileHasVersionAndNoRoot) {
  auto d = Open();
  ASSERT_TRUE(d);
  struct stat st {};
  for (const std::string& f : {file_.String(), file_.String() + "-lock"}) {
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    // st_mode carries the file type as well; the mask leaves the permission bits alone to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  ASSERT_EQ(stat(file_.MustDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(d->UpdateForTest([](kv::WriteTx& tx) -> Error {
    // The version is stored as one raw byte of value 2, not as the digit "2".
    EXPECT_EQ(tx.GetBucket(kSettingsBucket)->Get(kVersionKey), std::string(1, '\x02'));
    return {};
  }));
  // LoadTree returns a tree beside its error. For an unknown root that tree has no folders but
  // still has "/" as its root, so a caller can use it without a special case.
  auto [tree, err] = d->LoadTree("/nowhere");
  EXPECT_TRUE(errors::Is(err, ErrMissingRoot()));
  EXPECT_EQ(err.Message(), "db.loadTree: can't load tree: /nowhere: Missing root");
  EXPECT_TRUE(tree.Folders().empty());
  EXPECT_EQ(tree.Root.String(), "/");
}

TEST_F(SyncDBTest, EnsureRootMakesOneEmptyRecordAndDropsDotSlash) {
  auto d = Open();
  // The first call has to create both the bucket and the record for "/"; loading then finds one
  // empty folder of generation 0.
  ASSERT_FALSE(d->EnsureRoot(root_));
  auto [tree, err] = d->LoadTree(root_);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(tree.Folders().size(), 1u);
  model::Folder* top = tree.TryGet(relativepath::Root());
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->Empty());
  EXPECT_EQ(top->Generation, 0u);

  // A root that stands as it should is not written again: a tree read before stays current.
  const auto stamp = d->ChangeStamp();
  ASSERT_FALSE(d->EnsureRoot(root_));
  EXPECT_EQ(d->ChangeStamp(), stamp);

  // This copies the shared pointer and not the database, so both names reach the same store.
  auto d2 = d;
  // The value is not JSON, so the key has to be dropped without its record being parsed. The
  // record for "/" already stands, which leaves the stray key as the only reason for the next
  // EnsureRoot to write.
  ASSERT_FALSE(d2->UpdateForTest([&](kv::WriteTx& tx) -> Error { return tx.GetBucket(root_)->Put("./", "x"); }));
  ASSERT_FALSE(d->EnsureRoot(root_));
  EXPECT_EQ(Keys(*d), std::vector<std::string>{"/"});
}

TEST_F(SyncDBTest, GetOfAbsentOrEmptyRecord) {
  // "/empty" has a key with an empty value, "/absent" has no key at all. Both must give the same
  // error.
  auto d = OpenWith({{"/", RecordJSON("/", {})}, {"/empty", ""}});
  for (const char* path : {"/absent", "/empty"}) {
    auto f = d->Get(root_, P(path));
    ASSERT_FALSE(f.has_value()) << path;
    EXPECT_TRUE(errors::Is(f.error(), ErrNoDataForKey())) << path;
    EXPECT_TRUE(IsNotExistError(f.error()));
  }
  // This error is made afresh and then wrapped, and still counts. Comparing with one particular
  // error object would not be enough to recognise it.
  EXPECT_TRUE(IsNotExistError(errors::Wrap(errors::New("No data for key"), "ctx")));
  EXPECT_FALSE(IsNotExistError(Error()));
  // A missing root is kept apart from a missing record: code that treats "no record yet" as normal
  // must not take an unknown root for it.
  EXPECT_FALSE(IsNotExistError(ErrMissingRoot()));
  auto f = d->Get("/other", P("/"));
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(errors::Is(f.error(), ErrMissingRoot()));
}

// The renames and the filter refuse a root that has no bucket, while Save makes it. The refused
// calls come first, since after the Save the root would exist.
TEST_F(SyncDBTest, SaveCreatesTheRootOthersNeedIt) {
  auto d = Open();
  EXPECT_TRUE(errors::Is(d->RenameFolder(root_, P("/a"), P("/b")), ErrMissingRoot()));
  EXPECT_TRUE(errors::Is(d->RenameFile(root_, P("/a"), P("/b")), ErrMissingRoot()));
  EXPECT_TRUE(errors::Is(d->ApplyFilter(root_, {}, {}), ErrMissingRoot()));
  auto f = model::NewFolder(P("/Photos"));
  // Added in the order b, a, so that the check at the end can tell sorting from mere insertion
  // order.
  f->AddFile(model::NewFile("b.jpg", model::Time::FromUnix(5), 3));
  f->AddFile(model::NewFile("a.jpg", model::Time::FromUnix(5), 3));
  f->Generation = 7;
  ASSERT_FALSE(d->Save(root_, *f));
  auto got = MustGet(*d, "/Photos");
  EXPECT_EQ(got->Generation, 7u);
  ASSERT_EQ(got->Files().size(), 2u);
  EXPECT_EQ(got->Files()[0]->Name, "a.jpg");  // stored sorted
}

TEST_F(SyncDBTest, SaveAllStoresEveryFolderInOneTransactionOrNone) {
  auto d = Open();
  auto folder = [](const char* path, std::vector<const char*> names) {
    auto f = model::NewFolder(P(path));
    for (const char* n : names) f->AddFile(model::NewFile(n, model::Time::FromUnix(5), 3));
    return f;
  };
  int calls = 0;
  bool fail = true;
  // The hook runs the step in a transaction of its own making. With fail set it returns an error
  // after the step has done all its writes, so Update rolls back a complete batch and not one that
  // stopped halfway.
  d->SetUpdateHookForTest([&](kv::DB& store, const std::function<Error(kv::WriteTx&)>& step) -> Error {
    ++calls;
    return store.Update([&](kv::WriteTx& tx) -> Error {
      if (Error e = step(tx)) return e;
      return fail ? errors::New("disk full") : Error();
    });
  });
  model::FolderSlice folders{folder("/", {"r"}), folder("/a", {"y", "x"}), folder("/a/b", {})};
  EXPECT_EQ(d->SaveAll(root_, folders).Message(), "disk full");
  EXPECT_EQ(calls, 1);
  // The error is a missing root and not a missing record: creating the bucket belonged to the same
  // transaction and was undone with the rest.
  EXPECT_TRUE(errors::Is(d->Get(root_, P("/a")).error(), ErrMissingRoot()));

  calls = 0;
  fail = false;
  ASSERT_FALSE(d->SaveAll(root_, folders));
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(d->SaveAll(root_, {}));
  EXPECT_EQ(calls, 1);  // nothing to write, no transaction
  d->SetUpdateHookForTest(nullptr);
  EXPECT_TRUE(MustGet(*d, "/")->ContainsFile("r"));
  auto a = MustGet(*d, "/a");
  ASSERT_EQ(a->Files().size(), 2u);
  EXPECT_EQ(a->Files()[0]->Name, "x");
  EXPECT_TRUE(MustGet(*d, "/a/b")->Empty());
}

// One round of the folder clash test: whether "Docs" exists in the synced folder, and which keys
// must remain.
struct DupCase {
  const char* name;
  bool docsOnDisk;
  // In key order, with the surviving folder at index 1. The test takes the folder's name from
  // there: "/Docs" without its first character is "Docs".
  std::vector<std::string> keysLeft;
};

// Two folders that differ only in letter case cannot both stay. With "Docs" on disk, "/docs" goes
// together with "/docs/low"; with neither on disk, the lower-case one stays and "/Docs" goes
// together with "/Docs/in". Each loser has a child so that a repair that left part of the subtree
// behind would show in the keys.
TEST_F(SyncDBTest, DuplicateCaseFoldersKeepTheOneOnDisk) {
  for (const DupCase& c : std::vector<DupCase>{{"Docs on disk", true, {"/", "/Docs", "/Docs/in"}},
                                               {"Docs missing", false, {"/", "/docs", "/docs/low"}}}) {
    SCOPED_TRACE(c.name);
    (void)fsenv::RemoveAll(env(), file_.MustDir());
    (void)fsenv::RemoveAll(env(), syncRoot_.Join("Docs"));
    if (c.docsOnDisk) {
      ASSERT_FALSE(fsenv::MakeDirAll(env(), syncRoot_.Join("Docs")));
    }
    // "/" links both spellings, and each has a record and a child of its own, five records in all.
    // Three are left in either round.
    auto d = OpenWith({{"/", RecordJSON("/", {"Docs", "docs"})},
                       {"/Docs", RecordJSON("/Docs", {"in"})},
                       {"/Docs/in", RecordJSON("/Docs/in", {})},
                       {"/docs", RecordJSON("/docs", {"low"})},
                       {"/docs/low", RecordJSON("/docs/low", {})}});
    auto [tree, err] = d->LoadTree(root_);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Keys(*d), c.keysLeft);
    EXPECT_EQ(tree.Folders().size(), 3u);
    // The link to the loser must leave the stored parent as well, or the next load would find the
    // same clash again.
    EXPECT_EQ(MustGet(*d, "/")->Folders(), std::vector<std::string>{c.keysLeft[1].substr(1)});
    // The next round deletes the directory of the store, so the database is closed first.
    ASSERT_FALSE(d->Close());
  }
}

TEST_F(SyncDBTest, DuplicateCaseFilesLoseBoth) {
  // The file strings read name:size, with a checksum as an optional third part. A.txt and a.txt
  // clash, and b.txt shows that only the clashing entries go. Unlike with folders, neither of the
  // pair is kept.
  auto d = OpenWith({{"/", RecordJSON("/", {}, {"A.txt:1", "a.txt:2", "b.txt:3"})}});
  auto [tree, err] = d->LoadTree(root_);
  EXPECT_FALSE(err) << err.Message();
  auto stored = MustGet(*d, "/");
  // The tree that LoadTree returned and the record read back afterwards must both show the repair;
  // mending only the one in memory would bring the clash back on the next load.
  for (auto* f : {tree.TryGet(relativepath::Root()), stored.get()}) {
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Files().size(), 1u);
    EXPECT_EQ(f->Files()[0]->Name, "b.txt");
  }
}

TEST_F(SyncDBTest, DuplicateRepairsOfDamagedRecordsEnd) {
  // Records whose path member is not their key, all with the same clashes: a repair must land
  // under the key it was read from, and repairs that undo each other must not go on for ever.
  std::string damaged = RecordJSON("/", {"D", "d"}, {"A:1", "a:1"});
  auto d = OpenWith({{"/", damaged}, {"/sub", damaged}, {"/sub/deeper", damaged}});
  auto [tree, err] = d->LoadTree(root_);
  // The folder clash of /sub names folders of "/", where the repair finds nothing more to do:
  // the load ends with the clash as its error.
  EXPECT_TRUE(errors::As<model::ErrDuplicateCaseErr>(err)) << err.Message();
  auto sub = d->Get(root_, P("/sub"));
  ASSERT_TRUE(sub.has_value());
  // A and a are gone here as well, which shows the repair was stored under "/sub" although the
  // record gives "/" as its path.
  EXPECT_TRUE((*sub)->Files().empty());
  EXPECT_TRUE(MustGet(*d, "/")->Files().empty());
}

TEST_F(SyncDBTest, MissingParentLinkIsMendedInTreeAndFile) {
  // "/a" has a record but no link in "/", so the link is added. The parent of "/x/orphan" has no
  // record at all, so there is nothing to put a link into.
  auto d = OpenWith({{"/", RecordJSON("/", {})},
                     {"/a", RecordJSON("/a", {})},
                     {"/x/orphan", RecordJSON("/x/orphan", {})}});
  auto [tree, err] = d->LoadTree(root_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(tree.TryGet(relativepath::Root())->ContainsFolder("a"));
  EXPECT_TRUE(MustGet(*d, "/")->ContainsFolder("a"));
  EXPECT_TRUE(tree.Contains(P("/x/orphan")));  // loaded, parent not made
  EXPECT_FALSE(tree.Contains(P("/x")));
}

// The bad record ends the load with an error, yet "/", which comes before "/b", is still in the
// tree returned with it.
TEST_F(SyncDBTest, UnparsableRecordFailsTheLoadWithWhatLoaded) {
  auto d = OpenWith({{"/", RecordJSON("/", {"b"})}, {"/b", "{not json"}});
  auto [tree, err] = d->LoadTree(root_);
  ASSERT_TRUE(err);
  // Only the start of the message is compared, as the rest depends on the JSON parser's own
  // wording.
  EXPECT_TRUE(err.Message().starts_with("db.loadTree: json.unmarshall: ")) << err.Message();
  EXPECT_TRUE(tree.Contains(relativepath::Root()));
}

TEST_F(SyncDBTest, RenameFileInAndAcrossFolders) {
  auto d = OpenWith({{"/", RecordJSON("/", {"d"}, {"a.txt:1:0123456789abcdef0123456789abcdef", "b.txt:2"})},
                     {"/d", RecordJSON("/d", {}, {"c.txt:9"})}});
  // Onto an existing name: one entry of it is left, the moved one.
  ASSERT_FALSE(d->RenameFile(root_, P("/a.txt"), P("/b.txt")));
  auto top = MustGet(*d, "/");
  ASSERT_EQ(top->Files().size(), 1u);
  EXPECT_EQ(top->Files()[0]->Name, "b.txt");
  // a.txt had size 1 and b.txt size 2, so a size of 1 under the name b.txt shows that the moved
  // entry won. The checksum must travel with it.
  EXPECT_EQ(top->Files()[0]->Size, 1);
  EXPECT_EQ(top->Files()[0]->Checksum(), "0123456789abcdef0123456789abcdef");

  ASSERT_FALSE(d->RenameFile(root_, P("/b.txt"), P("/d/c.txt")));
  EXPECT_TRUE(MustGet(*d, "/")->Files().empty());
  auto sub = MustGet(*d, "/d");
  ASSERT_EQ(sub->Files().size(), 1u);
  // The old c.txt had size 9; the 1 is that of the file first called a.txt, now moved a second
  // time.
  EXPECT_EQ(sub->Files()[0]->Size, 1);

  // A missing source is reported as file-rename when both paths share a parent and as file-move
  // when they do not. If the record of the source's parent is missing, the third message names
  // both paths.
  EXPECT_EQ(d->RenameFile(root_, P("/nope.txt"), P("/x.txt")).Message(), "cannot find src for file-rename: /nope.txt");
  EXPECT_EQ(d->RenameFile(root_, P("/nope.txt"), P("/d/x.txt")).Message(), "cannot find src for file-move: /nope.txt");
  EXPECT_EQ(d->RenameFile(root_, P("/q/a"), P("/d/a")).Message(), "Cannot find fromparent for file rename /q/a => /d/a");
}

// Renames recorded together: one write for all, each seeing what the ones before it did; one
// that cannot be recorded leaves its records as they were and the others go on.
TEST_F(SyncDBTest, RenameFilesRecordsManyInOneWrite) {
  std::vector<std::string> many;
  // File i has size i, so after the renames an entry can be told by its size whatever its name is
  // by then.
  for (int i = 0; i < 300; ++i) many.push_back("f" + std::to_string(i) + ":" + std::to_string(i));
  auto d = OpenWith({{"/", RecordJSON("/", {"d", "e"}, {"a.txt:1", "b.txt:2"})},
                     {"/d", RecordJSON("/d", {}, many)},
                     {"/e", RecordJSON("/e", {}, {"keep:7"})}});
  std::vector<std::pair<Path, Path>> renames;
  // Entry i of the answer belongs to rename i, so these 300 take the first places and the special
  // cases follow from index 300.
  for (int i = 0; i < 300; ++i) renames.emplace_back(P("/d/f" + std::to_string(i)), P("/d/g" + std::to_string(i)));
  // From, to and the expected message, where an empty message stands for success. The order
  // matters: the second rename moves a file that is only at its source because of the first, and
  // the last one takes the /d/g0 made by the 300 before.
  const std::vector<std::tuple<std::string, std::string, std::string>> more = {
      {"/a.txt", "/e/a.txt", ""},                                                    // across folders
      {"/e/a.txt", "/e/c.txt", ""},                                                  // of a file just moved
      {"/missing.txt", "/x.txt", "cannot find src for file-rename: /missing.txt"},  // stops nothing
      {"/b.txt", "/B.txt", ""},                                                      // letter case only
      {"/q/z", "/d/z", "Cannot find fromparent for file rename /q/z => /d/z"},
      {"/d/g0", "/e/keep", ""},  // onto a name: the moved entry is left
  };
  for (const auto& [from, to, err] : more) renames.emplace_back(P(from), P(to));
  int writes = 0;
  d->SetUpdateHookForTest([&](kv::DB& store, const std::function<Error(kv::WriteTx&)>& step) -> Error {
    ++writes;
    return store.Update(step);
  });
  auto each = d->RenameFiles(root_, renames);
  d->SetUpdateHookForTest(nullptr);
  // Failures of single renames are in the list. The outer error is for the call as a whole, such
  // as the unknown root at the end of this test.
  ASSERT_TRUE(each) << each.error().Message();
  EXPECT_EQ(writes, 1);
  ASSERT_EQ(each->size(), renames.size());
  for (std::size_t i = 0; i < 300; ++i) EXPECT_FALSE((*each)[i]) << (*each)[i].Message();
  for (std::size_t i = 0; i < more.size(); ++i) {
    EXPECT_EQ((*each)[300 + i].Message(), std::get<2>(more[i])) << std::get<0>(more[i]);
  }

  auto sub = MustGet(*d, "/d");
  // 300 files less g0, which the last rename moved out to "/e".
  ASSERT_EQ(sub->Files().size(), 299u);
  for (int i = 1; i < 300; ++i) {
    const model::File* f = sub->Find("g" + std::to_string(i));
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->Size, i);
    EXPECT_FALSE(sub->Find("f" + std::to_string(i)));
  }
  auto top = MustGet(*d, "/");
  // a.txt has gone to "/e" and the rename of /missing.txt added nothing. A change of letter case
  // alone must leave one entry, under the new spelling.
  ASSERT_EQ(top->Files().size(), 1u);
  EXPECT_EQ(top->Files()[0]->Name, "B.txt");
  auto e = MustGet(*d, "/e");
  // "/e" began with keep, got c.txt, and had keep replaced by the former g0, which makes two. Size
  // 0 is that of f0, where the old keep had 7.
  ASSERT_EQ(e->Files().size(), 2u);
  EXPECT_EQ(e->Find("c.txt")->Size, 1);
  EXPECT_EQ(e->Find("keep")->Size, 0) << "the moved entry replaces the one at its name";
  // The failed rename from "/q/z" must not leave a record for "/q".
  EXPECT_EQ(Keys(*d), (std::vector<std::string>{"/", "/d", "/e"}));

  EXPECT_TRUE(errors::Is(d->RenameFiles("/not/a/root", renames).error(), ErrMissingRoot()));
}

// A record read through the cache is read once while the database is unchanged, and read again
// after any write, so a lookup never answers a record older than the last write.
TEST_F(SyncDBTest, ASharedRecordIsReadAgainOnlyAfterAWrite) {
  auto d = OpenWith({{"/", RecordJSON("/", {"d"}, {"a.txt:1"})}, {"/d", RecordJSON("/d", {}, {"x:1", "y:2"})}});
  // Turns a failure into a null reference after recording it, so the callers can compare the
  // pointers directly.
  auto shared = [&](const std::string& path) {
    auto f = d->GetShared(root_, P(path));
    EXPECT_TRUE(f) << path << ": " << (f ? "" : f.error().Message());
    return f ? *f : model::FolderRef();
  };
  // The same object, never read again, while nothing is written; two records held at once.
  const model::FolderRef first = shared("/d");
  const model::FolderRef top = shared("/");
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(shared("/d").get(), first.get());
    ASSERT_TRUE(shared("/d")->Find("x"));
  }
  EXPECT_EQ(shared("/").get(), top.get());

  // Any other write: read again, and the new state answers.
  ASSERT_FALSE(d->RenameFile(root_, P("/d/x"), P("/d/z")));
  const model::FolderRef after = shared("/d");
  EXPECT_NE(after.get(), first.get());
  EXPECT_FALSE(after->Find("x"));
  EXPECT_TRUE(after->Find("z"));

  // A save holds what it wrote, and the records held beside it stay.
  const model::FolderRef topNow = shared("/");
  // Get hands out an object of the caller's own, so this edit touches no shared record until Save.
  model::FolderRef edit = MustGet(*d, "/d");
  edit->AddFile(model::NewFile("w", model::Time::FromUnix(1), 3));
  ASSERT_FALSE(d->Save(root_, *edit));
  EXPECT_TRUE(shared("/d")->Find("w"));
  EXPECT_EQ(shared("/").get(), topNow.get());

  // A missing record is no record to keep.
  EXPECT_TRUE(IsNotExistError(d->GetShared(root_, P("/nope")).error()));
  model::FolderRef made = model::NewFolder(P("/nope"));
  ASSERT_FALSE(d->Save(root_, *made));
  EXPECT_TRUE(d->GetShared(root_, P("/nope")));
}

// Moving "/a" has to rewrite the key of every record below it, so "/a/b/c" becomes
// "/keep/x/y/z/b/c". It also has to create "/keep/x" and "/keep/x/y", which have no records yet,
// and link each level into the one above. The five records become seven.
TEST_F(SyncDBTest, RenameFolderToDeepNewAncestors) {
  auto d = OpenWith({{"/", RecordJSON("/", {"a", "keep"})},
                     {"/a", RecordJSON("/a", {"b"}, {"f:1"})},
                     {"/a/b", RecordJSON("/a/b", {"c"})},
                     {"/a/b/c", RecordJSON("/a/b/c", {}, {"g:2"})},
                     {"/keep", RecordJSON("/keep", {})}});
  ASSERT_FALSE(d->RenameFolder(root_, P("/a"), P("/keep/x/y/z")));
  EXPECT_EQ(Keys(*d), (std::vector<std::string>{"/", "/keep", "/keep/x", "/keep/x/y", "/keep/x/y/z",
                                                "/keep/x/y/z/b", "/keep/x/y/z/b/c"}));
  EXPECT_EQ(MustGet(*d, "/")->Folders(), std::vector<std::string>{"keep"});
  EXPECT_EQ(MustGet(*d, "/keep")->Folders(), std::vector<std::string>{"x"});
  EXPECT_EQ(MustGet(*d, "/keep/x")->Folders(), std::vector<std::string>{"y"});
  EXPECT_EQ(MustGet(*d, "/keep/x/y")->Folders(), std::vector<std::string>{"z"});
  auto moved = MustGet(*d, "/keep/x/y/z");
  // The path is stored inside the record as well as in its key, and both must change.
  EXPECT_EQ(moved->Path.String(), "/keep/x/y/z");
  EXPECT_EQ(moved->Folders(), std::vector<std::string>{"b"});
  EXPECT_EQ(moved->Files().size(), 1u);
  EXPECT_EQ(MustGet(*d, "/keep/x/y/z/b/c")->Files().size(), 1u);

  // Into a folder below itself would lose the subtree.
  EXPECT_TRUE(d->RenameFolder(root_, P("/keep"), P("/keep/x/keep")));
  // Still the seven keys from before: the refused move must not have written any part of its work.
  EXPECT_EQ(Keys(*d).size(), 7u);

  auto [tree, err] = d->LoadTree(root_);
  EXPECT_FALSE(err);
  // The files f and g, each moved with its folder and counted once.
  EXPECT_EQ(tree.Stats().Files, 2);
}

TEST_F(SyncDBTest, DeleteRemovesTheSubtreeButNotAnUnparsableRecord) {
  auto d = OpenWith({{"/", RecordJSON("/", {"a", "b"})},
                     {"/a", RecordJSON("/a", {"x", "bad"})},
                     {"/a/x", RecordJSON("/a/x", {})},
                     {"/a/bad", "{"},
                     {"/b", RecordJSON("/b", {})}});
  ASSERT_FALSE(d->Delete(root_, P("/a")));
  // "/a/bad" stays because its record cannot be read, although its parent is gone. The link in "/"
  // goes all the same, so no folder leads to it any more.
  EXPECT_EQ(Keys(*d), (std::vector<std::string>{"/", "/a/bad", "/b"}));
  EXPECT_EQ(MustGet(*d, "/")->Folders(), std::vector<std::string>{"b"});
  // Deleting "/" takes its own record and "/b", but again not "/a/bad". DropRoot is what clears
  // such leftovers.
  ASSERT_FALSE(d->Delete(root_, P("/")));
  EXPECT_EQ(Keys(*d), std::vector<std::string>{"/a/bad"});
}

TEST_F(SyncDBTest, DropRootForgetsEveryRecordOfTheRootOnly) {
  // Delete leaves the unparsable and the unlinked record; a dropped root loads empty.
  auto d = OpenWith({{"/", RecordJSON("/", {"a"})},
                     {"/a", RecordJSON("/a", {"bad"})},
                     {"/a/bad", "{"},
                     {"/orphan", RecordJSON("/orphan", {})}});
  // A second root in the same file, which the drop must leave in place.
  ASSERT_FALSE(d->EnsureRoot("/other"));
  ASSERT_FALSE(d->DropRoot(root_));
  EXPECT_TRUE(Keys(*d).empty());
  auto [tree, err] = d->LoadTree(root_);
  // Keys gives an empty list for an empty bucket too, so it takes this error to show that the root
  // itself is gone.
  EXPECT_TRUE(errors::Is(err, ErrMissingRoot()));
  ASSERT_FALSE(d->EnsureRoot(root_));
  auto [fresh, again] = d->LoadTree(root_);
  ASSERT_FALSE(again);
  EXPECT_EQ(fresh.Stats().Files, 0);
  EXPECT_TRUE(d->Get("/other", P("/")));
  // Nothing to drop is no error.
  EXPECT_FALSE(d->DropRoot("/never"));
}

TEST_F(SyncDBTest, MoveRoot) {
  auto d = OpenWith({{"/", RecordJSON("/", {"a"})}, {"/a", RecordJSON("/a", {})}});
  ASSERT_FALSE(d->EnsureRoot("/taken"));
  // A root is not moved onto an existing one, and the refusal leaves the source with both its
  // records.
  EXPECT_TRUE(errors::Is(d->MoveRoot(root_, "/taken"), kv::ErrBucketExists()));
  EXPECT_EQ(Keys(*d).size(), 2u);
  Error e = d->MoveRoot("/none", "/else");
  // A source that does not exist has its own error here, ErrNoSuchBucket, not the ErrMissingRoot
  // that loading such a root gives.
  EXPECT_TRUE(errors::Is(e, ErrNoSuchBucket()));
  EXPECT_EQ(e.Message(), "bucket /none: No such bucket");
  ASSERT_FALSE(d->MoveRoot(root_, "/new"));
  EXPECT_TRUE(Keys(*d).empty());
  auto [tree, err] = d->LoadTree("/new");
  EXPECT_FALSE(err);
  EXPECT_EQ(tree.Folders().size(), 2u);
}

TEST_F(SyncDBTest, FindChecksumsReportsTheFirstFile) {
  const std::string s1(32, 'a'), s2(32, 'b'), s3(32, 'c');
  auto d = OpenWith({{"/", RecordJSON("/", {"d"}, {"x:1:" + s1, "y:1:" + s1})},
                     {"/d", RecordJSON("/d", {}, {"z:1:" + s1, "w:1:" + s2})}});
  std::set<std::string> wanted{s1, s2, s3};
  std::vector<std::pair<std::string, std::string>> found;
  // Each checksum found is taken out of wanted, so the caller reads what is missing from what is
  // left. s1 belongs to /x, /y and /d/z but is reported once, for /x; s3 belongs to no file and
  // stays.
  ASSERT_FALSE(d->FindChecksums(root_, wanted, [&](const std::string& c, const Path& p) {
    found.emplace_back(c, p.String());
  }));
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{s1, "/x"}, {s2, "/d/w"}}));
  EXPECT_EQ(wanted, std::set<std::string>{s3});
  std::set<std::string> none{s1};
  // An unknown root counts as one without files and gives no error, unlike LoadTree.
  EXPECT_FALSE(d->FindChecksums("/nowhere", none, [](const std::string&, const Path&) {}));
}

TEST_F(SyncDBTest, PendingTransfersOutliveAReopenStayOutOfTheTreeAndClear) {
  const std::string sum(32, 'e');
  auto d = OpenWith({{"/", RecordJSON("/", {"d"}, {})}, {"/d", RecordJSON("/d", {}, {})}});
  ASSERT_TRUE(d);
  auto transfer = [&](model::ActionType t, const std::string& parent, const std::string& name) {
    model::Action a;
    a.ActionType = t;
    a.Parent = P(parent);
    a.File = model::NewFile();
    a.File->Name = name;
    a.File->Size = 7;
    a.File->SetChecksum(sum);
    return a;
  };
  auto none = d->Pending(root_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  ASSERT_FALSE(d->NotePending(root_, {transfer(model::ActionType::Upload, "/d", "up.txt")}));
  // A second call adds to what the first noted: both transfers must be there after the reopen.
  ASSERT_FALSE(d->NotePending(root_, {transfer(model::ActionType::Download, "/", "down.txt")}));
  ASSERT_FALSE(d->Close());
  d = Open();
  ASSERT_TRUE(d);

  auto pending = d->Pending(root_);
  ASSERT_TRUE(pending) << pending.error().Message();
  // A set, as this test makes no demand on the order in which the transfers come back.
  std::set<std::tuple<bool, std::string, std::string>> got;
  for (const PendingTransfer& p : *pending) {
    // Each transfer comes back as a folder that holds just the one file. The folder's path is the
    // action's parent, so joining the two names gives the full path.
    ASSERT_EQ(p.folder->Files().size(), 1u);
    const model::FileRef& f = p.folder->Files().front();
    EXPECT_EQ(f->Size, 7);
    got.insert({p.upload, p.folder->Path.Join(f->Name).String(), f->Checksum()});
  }
  EXPECT_EQ(got, (std::set<std::tuple<bool, std::string, std::string>>{{true, "/d/up.txt", sum},
                                                                        {false, "/down.txt", sum}}));

  // The notes are no records: the stored tree and the checksum search do not see them.
  auto [tree, err] = d->LoadTree(root_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(tree.ContainsFile(P("/d/up.txt")));
  EXPECT_FALSE(tree.ContainsFile(P("/down.txt")));
  std::set<std::string> wanted{sum};
  ASSERT_FALSE(d->FindChecksums(root_, wanted, [](const std::string&, const Path&) {}));
  // Had the search looked at the notes, this checksum would have been found and taken out of the
  // set.
  EXPECT_EQ(wanted, std::set<std::string>{sum});

  ASSERT_FALSE(d->ClearPending(root_));
  auto cleared = d->Pending(root_);
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_TRUE(cleared->empty());
  // Clearing when nothing is noted is no error.
  EXPECT_FALSE(d->ClearPending(root_));
}

// Many transfers are noted and cleared in several writes, none of them the whole list, and all
// of them are noted and then cleared.
TEST_F(SyncDBTest, ManyPendingTransfersAreNotedAndClearedInParts) {
  auto d = OpenWith({{"/", RecordJSON("/", {"d"}, {})}, {"/d", RecordJSON("/d", {}, {})}});
  ASSERT_TRUE(d);
  constexpr int kTransfers = 4500;
  model::ActionSlice transfers;
  std::set<std::pair<bool, std::string>> want;
  for (int i = 0; i < kTransfers; ++i) {
    model::Action a;
    // Every third transfer is a download, so the 4500 are 1500 downloads and 3000 uploads. Both
    // kinds have to survive being split into parts.
    a.ActionType = i % 3 ? model::ActionType::Upload : model::ActionType::Download;
    a.Parent = P("/d");
    a.File = model::NewFile("f" + std::to_string(i), model::Time::FromUnix(100), i);
    transfers.push_back(a);
    want.insert({i % 3 != 0, "/d/f" + std::to_string(i)});
  }
  int writes = 0;
  d->SetUpdateHookForTest([&](kv::DB& store, const std::function<Error(kv::WriteTx&)>& step) -> Error {
    ++writes;
    return store.Update(step);
  });
  ASSERT_FALSE(d->NotePending(root_, transfers));
  // A lower bound is enough, since the point is that the list is not written in one go; the exact
  // size of a part may change without breaking this test.
  EXPECT_GE(writes, 3);
  auto pending = d->Pending(root_);
  ASSERT_TRUE(pending) << pending.error().Message();
  std::set<std::pair<bool, std::string>> got;
  for (const PendingTransfer& p : *pending) got.insert({p.upload, p.folder->Path.Join(p.folder->Files().front()->Name).String()});
  EXPECT_EQ(got, want);

  // Counting starts again so that the writes of the clearing are judged on their own.
  writes = 0;
  ASSERT_FALSE(d->ClearPending(root_));
  d->SetUpdateHookForTest(nullptr);
  EXPECT_GE(writes, 3);
  auto cleared = d->Pending(root_);
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_TRUE(cleared->empty());
}

// Clearing reads every noted record from the map. The pages it faults in go as it clears, so
// that it never holds the whole bucket's; a stop between parts, also after pages went, leaves
// exactly the transfers not yet cleared, as a reopen reads them, and the tree's records stay.
TEST_F(SyncDBTest, ClearingTransfersGivesBackTheirPagesAndAStopKeepsTheRest) {
  auto d = OpenWith({{"/", RecordJSON("/", {"d"}, {})}, {"/d", RecordJSON("/d", {}, {"kept.txt:5"})}});
  ASSERT_TRUE(d);
  constexpr int kTransfers = 24000, kPart = 2000, kStopAt = 9;
  const std::string name(200, 'n');
  model::ActionSlice transfers;
  std::vector<std::string> keys;
  for (int i = 0; i < kTransfers; ++i) {
    model::Action a;
    a.ActionType = i % 2 ? model::ActionType::Upload : model::ActionType::Download;
    a.Parent = P("/d");
    a.File = model::NewFile(name + std::to_string(i), model::Time::FromUnix(100), i);
    a.File->SetChecksum("00112233445566778899aabbccddeeff");
    transfers.push_back(a);
    keys.push_back((i % 2 ? "up:/d/" : "down:/d/") + a.File->Name);
  }
  std::sort(keys.begin(), keys.end());
  ASSERT_FALSE(d->NotePending(root_, transfers));
  auto noted = [&]() {
    std::vector<std::string> got;
    auto pending = d->Pending(root_);
    EXPECT_TRUE(pending) << pending.error().Message();
    if (!pending) return got;
    for (const PendingTransfer& p : *pending) {
      EXPECT_EQ(p.folder->Files().front()->Checksum(), "00112233445566778899aabbccddeeff");
      got.push_back((p.upload ? "up:" : "down:") + p.folder->Path.Join(p.folder->Files().front()->Name).String());
    }
    return got;
  };
  ASSERT_EQ(noted(), keys);
  const std::string file = file_.String();
  const long whole = testing::MappedKb(file);
  // The records read are far more than this; a machine short of memory may have taken the pages
  // back already, and then nothing here can be measured.
  if (whole <= 12000) GTEST_SKIP() << "only " << whole << " kB of the noted records stayed mapped after reading them all";
  d->ReleaseMappedPages();

  int writes = 0;
  long most = 0;
  auto hook = [&](kv::DB& store, const std::function<Error(kv::WriteTx&)>& step) -> Error {
    if (++writes == kStopAt) return errors::New("stopped");
    Error e = store.Update(step);
    most = std::max(most, testing::MappedKb(file));
    return e;
  };
  d->SetUpdateHookForTest(hook);
  EXPECT_TRUE(d->ClearPending(root_));
  EXPECT_LT(most, whole / 4) << "clearing kept much of the " << whole << " kB of records mapped";
  const std::vector<std::string> rest(keys.begin() + (kStopAt - 1) * kPart, keys.end());
  EXPECT_EQ(noted(), rest);
  ASSERT_FALSE(d->Close());
  d = Open();
  ASSERT_TRUE(d);
  EXPECT_EQ(noted(), rest);

  d->ReleaseMappedPages();
  most = 0;
  d->SetUpdateHookForTest(hook);
  ASSERT_FALSE(d->ClearPending(root_));
  d->SetUpdateHookForTest(nullptr);
  EXPECT_LT(most, whole / 4);
  EXPECT_LT(testing::MappedKb(file), 400) << "the last part's pages stayed mapped";
  EXPECT_TRUE(noted().empty());
  ASSERT_EQ(MustGet(*d, "/d")->Files().size(), 1u);
  EXPECT_EQ(MustGet(*d, "/d")->Files().front()->Name, "kept.txt");
}

TEST_F(SyncDBTest, AttemptGetRootAnswersTheLastExisting) {
  auto d = Open();
  auto none = d->AttemptGetRoot();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errors::Is(none.error(), ErrMissingRoot()));
  localpath::LPath a = dir_.path().Join("a"), b = dir_.path().Join("b");
  ASSERT_FALSE(fsenv::MakeDirAll(env(), a));
  ASSERT_FALSE(fsenv::MakeDirAll(env(), b));
  // Three roots are stored, but no directory is made for "c", so the answer must pass over it and
  // fall on "b".
  for (const auto& r : {a.String(), b.String(), dir_.path().Join("c").String()}) ASSERT_FALSE(d->EnsureRoot(r));
  // Shared folders are kept in a bucket of their own beside the roots, and that bucket must not be
  // answered as a root.
  ASSERT_FALSE(d->SetSharedFolders({}));
  auto got = d->AttemptGetRoot();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->String(), b.String());
}

TEST_F(SyncDBTest, BatchesApplyInOneCommit) {
  auto d = OpenWith({{"/", RecordJSON("/", {"d"}, {"old:1"})}, {"/d", RecordJSON("/d", {})}});
  auto file = [](const char* name, int size) { return model::NewFile(name, model::Time::FromUnix(9), size); };
  model::ActionSlice files;
  // The four actions touch three records: "/" gains n1 and loses old, "/d" gains n2, and "/new",
  // which has no record yet, gets one with n3.
  files.push_back({.ActionType = model::ActionType::PersistBothKnownFile, .Parent = P("/"), .File = file("n1", 1)});
  files.push_back({.ActionType = model::ActionType::DeleteLocalFile, .Parent = P("/"), .File = file("old", 1)});
  files.push_back({.ActionType = model::ActionType::Download, .Parent = P("/d"), .File = file("n2", 2)});
  files.push_back({.ActionType = model::ActionType::Upload, .Parent = P("/new"), .File = file("n3", 3)});
  ASSERT_FALSE(d->PersistBothKnownFiles(root_, files));
  ASSERT_EQ(MustGet(*d, "/")->Files().size(), 1u);
  EXPECT_EQ(MustGet(*d, "/")->Files()[0]->Name, "n1");
  EXPECT_TRUE(MustGet(*d, "/d")->ContainsFile("n2"));
  EXPECT_TRUE(MustGet(*d, "/new")->ContainsFile("n3"));

  // A failure anywhere in the batch keeps all of it out.
  ASSERT_FALSE(d->UpdateForTest([&](kv::WriteTx& tx) -> Error { return tx.GetBucket(root_)->Put("/bad", "["); }));
  model::ActionSlice failing;
  failing.push_back({.ActionType = model::ActionType::PersistBothKnownFile, .Parent = P("/"), .File = file("n4", 1)});
  failing.push_back({.ActionType = model::ActionType::PersistBothKnownFile, .Parent = P("/bad"), .File = file("n5", 1)});
  Error err = d->PersistBothKnownFiles(root_, failing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("root: " + root_ + " folder: /bad: ")) << err.Message();
  EXPECT_FALSE(MustGet(*d, "/")->ContainsFile("n4"));

  // A created folder with its chained link in the parent.
  model::Action create{.ActionType = model::ActionType::CreateLocalFolder, .Parent = P("/d"), .FolderName = "sub"};
  create.Next = std::make_shared<model::Action>(
      model::Action{.ActionType = model::ActionType::AddToParent, .Parent = P("/d"), .FolderName = "sub"});
  ASSERT_FALSE(d->PersistBothKnownFolders(root_, {create}));
  EXPECT_TRUE(MustGet(*d, "/d")->ContainsFolder("sub"));
  // Adding the link must keep the files already stored in "/d".
  EXPECT_TRUE(MustGet(*d, "/d")->ContainsFile("n2"));
  EXPECT_TRUE(MustGet(*d, "/d/sub")->Empty());
}

// The batch's own index must store what the record's ApplyAction, one action after the other,
// would have made of it.
TEST_F(SyncDBTest, BatchOfFileActionsMatchesApplyingThemOneByOne) {
  // A fixed seed gives the same sequence of numbers on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(7);
  const model::ActionType kinds[] = {model::ActionType::Download, model::ActionType::Upload,
                                     model::ActionType::PersistBothKnownFile, model::ActionType::DeleteLocalFile,
                                     model::ActionType::BothDeletedFile, model::ActionType::Conflict,
                                     model::ActionType::AddToParent};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Some starting records hold one name twice.
    model::FolderRef startRecord = model::NewFolder(P("/box"));
    startRecord->AddFolder("s0");
    for (int i = 0; i < 3; ++i) startRecord->AddFile(model::NewFile("f" + std::to_string(i), model::Time::FromUnix(1), 1));
    // Put straight into the list and not through AddFile, in rounds 0, 4, 8, 12 and 16.
    if (round % 4 == 0) startRecord->MutableFiles().push_back(model::NewFile("f1", model::Time::FromUnix(1), 5));
    std::string start = startRecord->Value();
    model::FolderRef expected = model::NewFolder(P("/box"));
    // Loaded from the same string that goes into the store, so both sides start from exactly what
    // parsing makes of it.
    ASSERT_FALSE(expected->Load(start));
    auto d = OpenWith({{"/", RecordJSON("/", {"box"})}, {"/box", start}});
    model::ActionSlice actions;
    for (int i = 0; i < 40; ++i) {
      auto file = [&] {
        // Eight possible names, of which f0 to f2 are there at the start. Forty actions on so few
        // names give replacements, deletions of absent files and names that come back after a
        // deletion.
        return model::NewFile("f" + std::to_string(rng() % 8), model::Time::FromUnix(rng() % 100), rng() % 100);
      };
      model::Action a{.ActionType = kinds[rng() % std::size(kinds)], .Parent = P("/box"), .File = file()};
      // The second file draws its own name, so a conflict can concern two different entries.
      if (a.ActionType == model::ActionType::Conflict) a.Conflict = file();
      if (a.ActionType == model::ActionType::AddToParent) {
        a.FolderName = "s" + std::to_string(rng() % 3);  // a folder action on the same record
        a.File = model::FileRef();
      }
      ASSERT_FALSE(expected->ApplyAction(a));
      actions.push_back(a);
    }
    ASSERT_FALSE(d->PersistBothKnownFolders(root_, actions));
    // Comparing the serialised records covers order and every stored member, not just the names.
    EXPECT_EQ(MustGet(*d, "/box")->Value(), expected->Value());
    ASSERT_FALSE(d->Close());
    (void)fsenv::RemoveAll(env(), file_.MustDir());
  }
}

// Reads of the record written or read last come from memory: they must still answer what the
// file holds, whatever the caller does with what it was given and whatever was written since.
TEST_F(SyncDBTest, TheRecordHeldInMemoryAnswersAsTheFileDoes) {
  auto d = OpenWith({{"/", RecordJSON("/", {"box"})}, {"/box", RecordJSON("/box", {}, {"a:1"})}});
  // Reads through Get each time and lists name:size, so both a lost entry and an outdated one
  // would show.
  auto names = [&](Database& db) {
    std::vector<std::string> out;
    const model::FolderRef box = MustGet(db, "/box");
    for (const auto& f : box->Files()) out.push_back(f->Name + ":" + std::to_string(f->Size));
    return out;
  };
  // What a read handed out is the caller's own.
  MustGet(*d, "/box")->AddFile(model::NewFile("stray", model::Time::FromUnix(1), 9));
  EXPECT_EQ(names(*d), (std::vector<std::string>{"a:1"}));

  // What was saved is held as written; the saved object stays the caller's.
  model::FolderRef box = MustGet(*d, "/box");
  box->AddFile(model::NewFile("b", model::Time::FromUnix(1), 2));
  ASSERT_FALSE(d->Save(root_, *box));
  box->AddFile(model::NewFile("unsaved", model::Time::FromUnix(1), 3));
  EXPECT_EQ(names(*d), (std::vector<std::string>{"a:1", "b:2"}));

  // Every other write of the record is seen.
  ASSERT_FALSE(d->RenameFile(root_, P("/box/a"), P("/box/c")));
  EXPECT_EQ(names(*d), (std::vector<std::string>{"b:2", "c:1"}));
  ASSERT_FALSE(d->PersistBothKnownFiles(
      root_, {{.ActionType = model::ActionType::Download, .Parent = P("/box"),
               .File = model::NewFile("d", model::Time::FromUnix(1), 4)}}));
  EXPECT_EQ(names(*d), (std::vector<std::string>{"b:2", "c:1", "d:4"}));

  // A save that failed is not held.
  model::FolderRef next = MustGet(*d, "/box");
  next->AddFile(model::NewFile("e", model::Time::FromUnix(1), 5));
  // The step is never run, so nothing reaches the file, and the record that Save was given must
  // not be answered later as if it had been stored.
  d->SetUpdateHookForTest([](kv::DB&, const std::function<Error(kv::WriteTx&)>&) { return errors::New("disk full"); });
  EXPECT_TRUE(d->Save(root_, *next));
  d->SetUpdateHookForTest({});
  EXPECT_EQ(names(*d), (std::vector<std::string>{"b:2", "c:1", "d:4"}));

  // And a reopened file reads what the held record said.
  ASSERT_FALSE(d->Close());
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(names(*again), (std::vector<std::string>{"b:2", "c:1", "d:4"}));
}

TEST_F(SyncDBTest, ApplyFilterAndImportTree) {
  auto d = OpenWith({{"/", RecordJSON("/", {"a", "b"})}, {"/a", RecordJSON("/a", {})}, {"/b", RecordJSON("/b", {})}});
  auto top = model::NewFolder(P("/"));
  top->AddFolder("b");
  // The first list names the folders whose records go, the second the records to store. The new
  // "/" links only "b", which keeps it in step with the removal of "/a".
  ASSERT_FALSE(d->ApplyFilter(root_, {model::NewFolder(P("/a"))}, {top}));
  EXPECT_EQ(Keys(*d), (std::vector<std::string>{"/", "/b"}));
  EXPECT_EQ(MustGet(*d, "/")->Folders(), std::vector<std::string>{"b"});

  model::Tree t;
  auto r = model::NewFolder(P("/"));
  r->AddFolder("z");
  t.Add(r);
  t.Add(model::NewFolder(P("/z")));
  ASSERT_FALSE(d->ImportTree("/imported", t));
  auto [tree, err] = d->LoadTree("/imported");
  EXPECT_FALSE(err);
  EXPECT_EQ(tree.Folders().size(), 2u);
}

// A whole tree's read leaves none of the file's pages in the process, and reads after it map
// them again as they need them.
TEST_F(SyncDBTest, LoadingTheTreeGivesBackTheFilePagesItMapped) {
  auto d = Open();
  ASSERT_TRUE(d);
  std::vector<std::string> names;
  ASSERT_FALSE(d->ImportTree(root_, SizedTree(&names)));
  const std::string file = file_.String();
  // Reads every folder record just to fault in the file's pages; without that the low figure after
  // LoadTree would prove nothing.
  for (const std::string& name : names) MustGet(*d, "/" + name);
  ASSERT_GT(testing::MappedKb(file), 1000) << "reading the records did not map the file";

  auto [tree, err] = d->LoadTree(root_);
  ASSERT_FALSE(err) << err.Message();
  // The 300 folders and the root make 301, and 300 * 40 files make 12000. The sizes 1000 to 1039
  // of one folder sum to 40 * 1000 + 780.
  EXPECT_EQ(tree.ReloadStats(), (model::TreeStats{.Folders = 301, .Files = 12000, .Bytes = 300 * (40 * 1000 + 780)}));
  EXPECT_LT(testing::MappedKb(file), 200);
  EXPECT_EQ(MustGet(*d, "/folder7")->Files().size(), 40u);
}

// A plan reads records from all over the file and writes them back changed: the write gives back
// the pages those reads mapped, and what it wrote reads back the same, also after a reopen.
TEST_F(SyncDBTest, AWriteOfManyRecordsGivesBackThePagesTheReadsBeforeItMapped) {
  auto d = Open();
  ASSERT_TRUE(d);
  std::vector<std::string> names;
  model::Tree want = SizedTree(&names);
  ASSERT_FALSE(d->ImportTree(root_, want));
  // Lets go of what the import mapped, so that the figure measured before the save comes from the
  // reads in the loop.
  d->ReleaseMappedPages();
  const std::string file = file_.String();
  model::FolderSlice changed;
  for (const std::string& name : names) {
    auto f = MustGet(*d, "/" + name);
    f->AddFile(model::NewFile("new.txt", model::Time::FromUnix(1700000100), 7));
    changed.push_back(f);
    // The tree has folder objects of its own, so the same change is made there to get the expected
    // state.
    want.TryGet(P("/" + name))->AddFile(model::NewFile("new.txt", model::Time::FromUnix(1700000100), 7));
  }
  // The files were added to the folders directly and not through the tree, so its totals are
  // counted again.
  want.ReloadStats();
  ASSERT_GT(testing::MappedKb(file), 1000) << "reading the records did not map the file";
  ASSERT_FALSE(d->SaveAll(root_, changed));
  EXPECT_LT(testing::MappedKb(file), 200);
  // The first pass reads through the database that did the write, the second through the one
  // reopened at the end of the first. Both must find 300 * 41 = 12300 files.
  for (int pass = 0; pass < 2; ++pass) {
    auto [tree, err] = d->LoadTree(root_);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(tree.SameAs(want));
    EXPECT_EQ(tree.ReloadStats().Files, 12300);
    ASSERT_FALSE(d->Close());
    d = Open();
    ASSERT_TRUE(d);
  }
}

TEST_F(SyncDBTest, SharedFolders) {
  auto d = Open();
  auto none = d->GetSharedFolders();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Count(), 0u);
  model::SharedFolders s;
  s.Add(P("/Team"), "ann");
  // Written through SharedFolderDB and read through the database itself, which must come to the
  // same stored value.
  ASSERT_FALSE(d->SharedFolderDB().SetSharedFolders(s));
  auto got = d->GetSharedFolders();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Count(), 1u);
  EXPECT_EQ(got->Entries()[0], (model::SharedFolder{P("/Team"), "ann"}));
  ASSERT_FALSE(d->UpdateForTest([](kv::WriteTx& tx) -> Error {
    // A stored JSON null must read as no shared folders and not as an error.
    return tx.GetBucket(kSharedFoldersBucket)->Put(kSharedFoldersKey, "null");
  }));
  got = d->GetSharedFolders();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Count(), 0u);
}

TEST_F(SyncDBTest, WritesRetryOnBadFileDescriptor) {
  auto d = Open();
  int calls = 0;
  // The error is wrapped, so the retry has to look through the wrapping to find EBADF.
  Error badfd = errors::Wrap(errors::Errno(EBADF), "write");
  d->SetUpdateHookForTest([&](kv::DB&, const std::function<Error(kv::WriteTx&)>&) -> Error {
    ++calls;
    return badfd;
  });
  Error e = d->EnsureRoot(root_);
  // Three tries in all, after which the caller gets the last error as it was, with the database
  // still open for later calls.
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(e.SameAs(badfd));
  EXPECT_TRUE(d->IsOpen());

  calls = 0;
  d->SetUpdateHookForTest([&](kv::DB& store, const std::function<Error(kv::WriteTx&)>& step) -> Error {
    // Only the first try fails. The second runs the step for real, and the load below shows that
    // its result was stored.
    if (++calls == 1) return badfd;
    return store.Update(step);
  });
  ASSERT_FALSE(d->EnsureRoot(root_));
  EXPECT_EQ(calls, 2);
  d->SetUpdateHookForTest(nullptr);
  auto [tree, err] = d->LoadTree(root_);
  EXPECT_FALSE(err);

  calls = 0;
  d->SetUpdateHookForTest([&](kv::DB&, const std::function<Error(kv::WriteTx&)>&) -> Error {
    ++calls;
    return errors::New("disk full");
  });
  EXPECT_EQ(d->EnsureRoot("/another").Message(), "disk full");
  // Any other error, here a full disk, is returned at once: one call and no retry.
  EXPECT_EQ(calls, 1);
}

TEST_F(SyncDBTest, CloseAndOpenAgain) {
  auto d = Open();
  ASSERT_FALSE(d->Close());
  EXPECT_FALSE(d->IsOpen());
  EXPECT_TRUE(errors::Is(d->EnsureRoot(root_), kv::ErrDatabaseNotOpen()));
  // The same object is opened again after the closed one has refused a write, so holders of the
  // shared pointer need not replace it.
  ASSERT_FALSE(d->Open());
  EXPECT_TRUE(d->IsOpen());
  EXPECT_FALSE(d->EnsureRoot(root_));
}

}  // namespace
}  // namespace db_test
}  // namespace qorsa::db
