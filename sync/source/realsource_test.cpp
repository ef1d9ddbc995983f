/*
 * Exercises the database and local tree sources of one sync root, and the functions FilterFolder
 * and FilterTree that thin folders and trees. The fixture saves records straight into a real
 * database with Store and writes files to an in-memory disk with File; the sources then read both
 * sides through one exclude filter. That filter and the tracer keep what passed through them, so
 * tests check the questions asked and the lines traced as well as the results. The scripted cloud
 * is only handed over as a dependency, and no test here reads from it.
 */
#include "sync/source/realsource.h"

#include <gtest/gtest.h>

#include "pkg/concurrent/clock.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "sync/db/dbtest.h"
#include "sync/source/sourcetest_test.h"

namespace qorsa::source {
namespace {

using testing::ExcludeFilter;
using testing::KeepTracer;
using testing::P;

// Keeps the order in which the folder yields its files, so a comparison with a list checks order
// as well as content.
std::vector<std::string> Names(const model::Folder& f) {
  std::vector<std::string> out;
  for (const auto& file : f.Files()) out.push_back(file->Name);
  return out;
}

// Gives each file the same time and a size of 10 bytes, so byte totals are ten times the number of
// files. The folders are only names in this record; a subfolder's own record has to be built
// separately.
model::FolderRef Record(const std::string& path, std::vector<std::string> files, std::vector<std::string> folders) {
  model::FolderRef f = model::NewFolder(P(path));
  for (const auto& n : files) f->AddFile(model::NewFile(n, model::Time::FromUnix(1700000000), 10));
  for (const auto& n : folders) f->AddFolder(n);
  return f;
}

// A sync root on the in-memory disk, a real sync database in a scratch folder, a scripted cloud.
class RealSourceTest : public ::testing::Test {
 protected:
  // The root folder and the database's entry for the root come first, since tests store records
  // under that root at once. ASSERT in here stops a test before it runs on a half-built fixture.
  void SetUp() override {
    ASSERT_FALSE(fsenv::MakeDirAll(mem_, root_, 0700));
    auto fs = filesystem::NewFilesystem(
        filesystem::Options{.tracer = trace::NewDiscardTracer(), .kind = filesystem::FileSystemType::OsFS, .env = &mem_});
    ASSERT_TRUE(fs);
    fs_ = *fs;
    // The database lives in the scratch folder of the real disk, while the synced files live in
    // mem_, so neither sees the other's files.
    auto d = db::Database::New(db::Dependencies{.env = fsenv::Default(), .noSync = true},
                               scratch_.path().Join("database"));
    ASSERT_TRUE(d) << d.error().Message();
    db_ = *d;
    ASSERT_FALSE(db_->EnsureRoot(root_.String()));
    cache_ = NewCursorCache(mem_, localpath::NewFromAbsolute("/data")).cache;
    remote_ = std::make_shared<testing::ScriptedRemote>();
    src_ = Make(filter_);
  }
  // Returns a value, so it cannot use ASSERT, which needs a void function; a failed construction
  // is recorded by EXPECT and gives null.
  std::unique_ptr<Root> Make(std::shared_ptr<pathfilter::Filter> filter) {
    auto r = NewRealSource(Dependencies{.localRoot = root_, .remote = remote_, .db = db_, .trace = trace_,
                                        .cache = cache_, .fs = fs_, .filter = std::move(filter), .clock = &clock_});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
  // Creates the parent folders first, so a test can name a deep path such as /a/b/y without
  // preparing /a/b.
  void File(const std::string& rel, std::string_view content) {
    localpath::LPath p = root_.JoinRel(P(rel));
    ASSERT_FALSE(fsenv::MakeDirAll(mem_, *p.Dir(), 0700));
    ASSERT_FALSE(fsenv::WriteFile(mem_, p, content));
  }
  // Writes past the sources, so excluded folders do reach the database and a test can watch them
  // being dropped.
  void Store(const model::FolderRef& f) { ASSERT_FALSE(db_->Save(root_.String(), *f)); }

  // Members are destroyed from the bottom up: src_ goes before the clock it points to, the
  // database before its scratch folder, and mem_ last, after the cache and filesystem built on it.
  memenv::MemEnv mem_;
  localpath::LPath root_ = localpath::NewFromAbsolute("/home/u/Qorsa");
  db::testing::ScratchDir scratch_;
  std::shared_ptr<filesystem::FileSystem> fs_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<testing::ScriptedRemote> remote_;
  std::shared_ptr<ExcludeFilter> filter_ = std::make_shared<ExcludeFilter>(std::set<std::string>{"/excluded"});
  std::shared_ptr<KeepTracer> trace_ = std::make_shared<KeepTracer>();
  concurrent::FakeClock clock_;
  std::unique_ptr<Root> src_;
};

// The cache, the filesystem, the filter and the clock are left out here.
TEST_F(RealSourceTest, MissingDependencyIsRefused) {
  auto r = NewRealSource(Dependencies{.localRoot = root_, .remote = remote_, .db = db_, .trace = trace_});
  EXPECT_FALSE(r);
}

TEST_F(RealSourceTest, DatabaseTreeDropsExcludedRecordsAndStoresTheThinnedOnes) {
  Store(Record("/", {"top.txt"}, {"keep", "excluded"}));
  Store(Record("/keep", {"a", "b"}, {}));
  Store(Record("/excluded", {"x", "y", "z"}, {"deeper"}));
  Store(Record("/excluded/deeper", {"w"}, {}));

  auto t = src_->Database().Tree(concurrent::Background());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(t->tree.Contains(P("/excluded")));
  EXPECT_FALSE(t->tree.Contains(P("/excluded/deeper")));
  EXPECT_EQ(t->tree.TryGet(P("/"))->Folders(), (model::StringSlice{"keep"}));
  // Three files of 10 bytes, top.txt, a and b, make 30 bytes; the folders are the root and /keep.
  // Nothing from the excluded folders is counted.
  EXPECT_EQ(t->count, (measure::Count{.Files = 3, .Bytes = 30, .Folders = 2}));
  EXPECT_EQ(t->tree.Stats().Count(), t->count);

  // The database itself no longer holds what the filter excludes, and the root record lost the name.
  EXPECT_TRUE(db::IsNotExistError(db_->Get(root_.String(), P("/excluded")).error()));
  EXPECT_TRUE(db::IsNotExistError(db_->Get(root_.String(), P("/excluded/deeper")).error()));
  auto top = db_->Get(root_.String(), P("/"));
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)->Folders(), (model::StringSlice{"keep"}));
}

TEST_F(RealSourceTest, DatabaseSingleFoldersAreFilteredInMemoryOnly) {
  Store(Record("/", {"top.txt"}, {"keep", "excluded"}));
  auto f = src_->Database().Folder(P("/"));
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Folders(), (model::StringSlice{"keep"}));
  auto stored = db_->Get(root_.String(), P("/"));
  ASSERT_TRUE(stored);
  // Both names are still stored: reading one folder filters the returned copy, while reading the
  // whole tree writes the thinned record back.
  EXPECT_EQ((*stored)->Folders().size(), 2u);
  // Every question about database paths carries the remote flag clear.
  for (const auto& [path, remote] : filter_->asked) EXPECT_FALSE(remote) << path;
}

// An absent folder and an excluded one are both left out without an error, so a caller has to test
// for a path before using it.
TEST_F(RealSourceTest, MinimalTreeSkipsAbsentFoldersOnEverySide) {
  Store(Record("/", {}, {"keep"}));
  Store(Record("/keep", {"a"}, {}));
  File("/keep/a", "0123456789");
  // One loop holds both sources to the same contract; /keep has the single file a on each side.
  for (Source* s : {&src_->Database(), &src_->Local()}) {
    auto t = s->MinimalTree({P("/keep"), P("/nowhere"), P("/excluded")});
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_TRUE(t->Contains(P("/keep")));
    EXPECT_FALSE(t->Contains(P("/nowhere")));
    EXPECT_FALSE(t->Contains(P("/excluded")));
    EXPECT_EQ(t->Stats().Files, 1);
  }
  // The last word of the trace line is false for the absent /nowhere and true for /keep, which
  // exists.
  EXPECT_NE(std::find(trace_->lines.begin(), trace_->lines.end(), "Getting db /nowhere false"), trace_->lines.end());
  EXPECT_NE(std::find(trace_->lines.begin(), trace_->lines.end(), "Getting fs /keep true"), trace_->lines.end());
}

TEST_F(RealSourceTest, SubTreeWalksDepthFirstAndAFilteredRootGivesNothing) {
  File("/a/x", "1");
  File("/a/b/y", "2");
  File("/a/c/z", "3");
  File("/excluded/q", "4");
  Store(Record("/a", {"x"}, {"b", "c"}));
  Store(Record("/a/b", {"y"}, {}));
  Store(Record("/a/c", {"z"}, {}));
  for (Source* s : {&src_->Database(), &src_->Local()}) {
    auto walk = s->SubTree(P("/a"));
    ASSERT_TRUE(walk) << walk.error().Message();
    std::vector<std::string> order;
    for (const auto& f : *walk) order.push_back(f->Path.String());
    // A folder before its subfolders; the last listed subfolder first.
    EXPECT_EQ(order, (std::vector<std::string>{"/a", "/a/c", "/a/b"}));

    // An excluded root is a success with an empty list, not an error; the trace lines checked
    // below tell which source left it out.
    auto none = s->SubTree(P("/excluded"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  EXPECT_NE(std::find(trace_->lines.begin(), trace_->lines.end(), "pf.fs-subtree => filtered root /excluded"),
            trace_->lines.end());
  EXPECT_NE(std::find(trace_->lines.begin(), trace_->lines.end(), "pf.db-subtree => filtered root /excluded"),
            trace_->lines.end());
}

TEST_F(RealSourceTest, LocalTreeCountIsZeroWhileTheTreeHoldsTheNumbers) {
  File("/a.txt", "hello");
  File("/d/b.txt", "hi");
  File("/excluded/c.txt", "no");
  auto t = src_->Local().Tree(concurrent::Background());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->count, measure::Count{});
  // The sizes are 5 bytes for hello and 2 for hi, 7 in all; the file under /excluded adds nothing
  // to either number.
  EXPECT_EQ(t->tree.Stats().Files, 2);
  EXPECT_EQ(t->tree.Stats().Bytes, 7);
  EXPECT_FALSE(t->tree.Contains(P("/excluded")));
}

TEST_F(RealSourceTest, LocalTreeStopsWhenTheContextEnds) {
  File("/a.txt", "hello");
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  // Cancelling before the call makes the outcome independent of how fast a scan runs.
  cancel();
  EXPECT_FALSE(src_->Local().Tree(ctx));
}

TEST_F(RealSourceTest, AGetterKeepsTheSettingsItWasMadeWith) {
  Store(Record("/", {"top.txt"}, {"keep", "excluded", "later"}));
  File("/later/f", "1");
  // Both references are taken before the setters run and must stay usable afterwards, so a walk in
  // progress does not change its filter or root halfway.
  Source& before = src_->Database();
  Source& localBefore = src_->Local();
  src_->SetPathfilter(std::make_shared<ExcludeFilter>(std::set<std::string>{"/later"}));
  src_->SetLocalRoot(localpath::NewFromAbsolute("/elsewhere"));

  auto old = before.Folder(P("/"));
  ASSERT_TRUE(old);
  // The old filter drops excluded and keeps later; the new one would do the reverse, so this list
  // shows which of them was asked.
  EXPECT_EQ((*old)->Folders(), (model::StringSlice{"keep", "later"}));
  EXPECT_TRUE(localBefore.Folder(P("/later")));  // still the old root

  // New getters use the new filter and the new root (which the database knows nothing of).
  EXPECT_FALSE(src_->Database().Folder(P("/")));
  EXPECT_FALSE(src_->Local().Folder(P("/later")));
}

// The record sits at /d, so the excluded entries are full paths below it, while the wanted lists
// hold bare names.
TEST(FilterFolder, RemovesEveryExcludedEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> files, folders, excluded;
    std::vector<std::string> wantFiles, wantFolders;
    bool changed;
  };
  // The adjacent pair s2 and s3 catches a removal loop that skips the entry after the one it
  // erased. The last case excludes only /d itself, and its entries go because they lie below it.
  const Case cases[] = {
      {"no subfolders, filtered files", {"a", "b", "c"}, {}, {"/d/a", "/d/c"}, {"b"}, {}, true},
      {"two adjacent filtered subfolders", {"f"}, {"s1", "s2", "s3", "s4"}, {"/d/s2", "/d/s3"}, {"f"}, {"s1", "s4"}, true},
      {"nothing filtered", {"f"}, {"s"}, {"/other"}, {"f"}, {"s"}, false},
      {"inside an excluded folder everything goes", {"f"}, {"s"}, {"/d"}, {}, {}, true},
  };
  for (const Case& c : cases) {
    model::FolderRef f = Record("/d", c.files, c.folders);
    ExcludeFilter filter(std::set<std::string>(c.excluded.begin(), c.excluded.end()));
    EXPECT_EQ(FilterFolder(filter, *f, true), c.changed) << c.name;
    EXPECT_EQ(Names(*f), c.wantFiles) << c.name;
    EXPECT_EQ(f->Folders(), c.wantFolders) << c.name;
    // The filter is new for each case, so this looks at that case's questions alone: the remote
    // flag must arrive as it was passed.
    for (const auto& [path, remote] : filter.asked) EXPECT_TRUE(remote) << c.name;
  }
}

}  // namespace
}  // namespace qorsa::source

namespace qorsa::source {
namespace {

// Builds a root, 20 parents and one excluded subfolder x under each, 41 folders together.
TEST(FilterTree, EveryParentThatLosesASubfolderIsChangedWhateverTheOrder) {
  // Many parents, so that the tree's own order visits some before and some after their child.
  model::Tree tree;
  std::set<std::string> excluded;
  model::FolderRef root = model::NewFolder(relativepath::Root());
  for (int i = 0; i < 20; ++i) {
    const std::string parent = "/p" + std::to_string(i);
    root->AddFolder(parent.substr(1));
    tree.Add(Record(parent, {"f"}, {"x"}));
    tree.Add(Record(parent + "/x", {"g"}, {}));
    excluded.insert(parent + "/x");
  }
  tree.Add(root);
  ExcludeFilter filter(excluded);
  FilteredTree out = FilterTree(filter, tree, false);
  EXPECT_EQ(out.removed.size(), 20u);
  std::set<std::string> changed;
  for (const auto& f : out.changed) changed.insert(f->Path.String());
  for (int i = 0; i < 20; ++i) {
    const std::string parent = "/p" + std::to_string(i);
    EXPECT_TRUE(changed.contains(parent)) << parent;
    EXPECT_TRUE(tree.TryGet(P(parent))->Folders().empty()) << parent;
  }
  // The root keeps all 20 of its subfolder names, so losing folders further down must not mark it
  // as changed.
  EXPECT_FALSE(changed.contains("/"));
  // The root and the 20 parents remain once the 20 subfolders are gone.
  EXPECT_EQ(tree.Stats().Folders, 21);
}

}  // namespace
}  // namespace qorsa::source
