#include "pkg/file/fsenv/faultenv/faultenv.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pkg/file/fsenv/memenv/memenv.h"

namespace qorsa::faultenv {
namespace {
namespace faultenv_test {

namespace fs = std::filesystem;

// Everything below root: relative path -> content, "<dir>" for folders.
std::map<std::string, std::string> Tree(const std::string& root) {
  // Keys are relative to root, so an expected map does not depend on the random name of the temp
  // folder, and one map comparison covers names and contents together.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out[rel] = s.str();
    }
  }
  return out;
}

class FaultEnvTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/faultenv-XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl holds the real folder name only after this call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = localpath::NewFromAbsolute(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The starting disk: a durable file and a durable folder.
  void Fixture() {
    // Wipes first because the table tests call this once per case within the same temp folder. It
    // writes past the Env, so the Env finds these entries on first touch and counts them as
    // durable.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::ofstream(dir_ + "/old") << "durable";
    fs::create_directory(dir_ + "/d");
  }

  LPath P(std::string_view name) const { return root_.Join(name); }

  // Returns the first error. With append false an existing file is truncated by Create. sync
  // covers only the file's content; its name in the folder needs a separate SyncDir, which the
  // steps leave out on purpose where they test that.
  Error Write(fsenv::Env& env, std::string_view name, std::string_view bytes, bool sync, bool append = false) {
    auto f = env.Create(P(name), {.append = append});
    if (!f) return f.error();
    if (Error e = (*f)->Append(bytes)) return e;
    if (sync) {
      if (Error e = (*f)->Sync()) return e;
    }
    return (*f)->Close();
  }

  std::string dir_;
  LPath root_;
};

TEST_F(FaultEnvTest, CrashKeepsOnlyWhatWasSynced) {
  using Steps = std::function<void(FaultEnvTest&, FaultEnv&)>;
  using T = std::map<std::string, std::string>;
  const T start = {{"old", "durable"}, {"d", "<dir>"}};
  struct Case {
    const char* name;
    Steps steps;
    T dropped;  // after Crash(kDrop)
    T kept;     // after Crash(kKeep)
  };
  // Works on its own copy of t: sets the entries of more, then erases those of less. For example
  // with(start, {{"old", "new"}}) gives old = "new" beside the untouched d.
  auto with = [&](T t, std::initializer_list<std::pair<const std::string, std::string>> more,
                  std::initializer_list<std::string> less = {}) {
    for (auto& kv : more) t[kv.first] = kv.second;
    for (auto& k : less) t.erase(k);
    return t;
  };
  const std::vector<Case> cases = {
      {"new file, data not synced, folder synced",
       [](auto& t, auto& env) {
         // The folder sync makes the name durable but the content never was, so both modes leave
         // an empty f.
         ASSERT_FALSE(t.Write(env, "f", "x", false));
         ASSERT_FALSE(env.SyncDir(t.root_));
       },
       with(start, {{"f", ""}}), with(start, {{"f", ""}})},
      {"new file synced, folder not synced",
       [](auto& t, auto& env) { ASSERT_FALSE(t.Write(env, "f", "x", true)); }, start, with(start, {{"f", "x"}})},
      {"new file and folder synced",
       [](auto& t, auto& env) {
         ASSERT_FALSE(t.Write(env, "f", "x", true));
         ASSERT_FALSE(env.SyncDir(t.root_));
       },
       with(start, {{"f", "x"}}), with(start, {{"f", "x"}})},
      {"existing file truncated and rewritten without sync",
       [](auto& t, auto& env) { ASSERT_FALSE(t.Write(env, "old", "new", false)); }, start, start},
      {"append synced, then more not synced",
       [](auto& t, auto& env) {
         // The first call's Sync fixes "durable+a" as the content to return to; the "+b" after it
         // is lost in both modes.
         ASSERT_FALSE(t.Write(env, "old", "+a", true, true));
         ASSERT_FALSE(t.Write(env, "old", "+b", false, true));
       },
       with(start, {{"old", "durable+a"}}), with(start, {{"old", "durable+a"}})},
      {"rename over a file, folder not synced",
       [](auto& t, auto& env) {
         // tmp is durable under its own name before the rename. Dropping the rename therefore
         // brings back two files, tmp with "new" and old with "durable".
         ASSERT_FALSE(t.Write(env, "tmp", "new", true));
         ASSERT_FALSE(env.SyncDir(t.root_));
         ASSERT_FALSE(env.Rename(t.P("tmp"), t.P("old")));
       },
       with(start, {{"tmp", "new"}}), with(start, {{"old", "new"}})},
      {"rename then folder sync",
       [](auto& t, auto& env) {
         // tmp's name was never durable, but the one folder sync after the rename covers both its
         // creation and its move.
         ASSERT_FALSE(t.Write(env, "tmp", "new", true));
         ASSERT_FALSE(env.Rename(t.P("tmp"), t.P("old")));
         ASSERT_FALSE(env.SyncDir(t.root_));
       },
       with(start, {{"old", "new"}}), with(start, {{"old", "new"}})},
      {"rename into another folder, only the target's synced",
       [](auto& t, auto& env) {
         // The new name is durable in d while the removal from the root is not. After a drop the
         // file thus stands under both names; after a keep only under d/moved.
         ASSERT_FALSE(env.Rename(t.P("old"), t.P("d/moved")));
         ASSERT_FALSE(env.SyncDir(t.P("d")));
       },
       with(start, {{"d/moved", "durable"}}), with(start, {{"d/moved", "durable"}}, {"old"})},
      {"removal not synced",
       [](auto& t, auto& env) { ASSERT_FALSE(env.Remove(t.P("old"))); }, start, with(start, {}, {"old"})},
      {"new folder never synced, its synced file goes with it",
       [](auto& t, auto& env) {
         // Syncing n makes f durable inside n, but n's own name belongs to the root, which is
         // never synced, so a drop takes the whole folder away.
         ASSERT_FALSE(env.MakeDir(t.P("n")));
         ASSERT_FALSE(t.Write(env, "n/f", "x", true));
         ASSERT_FALSE(env.SyncDir(t.P("n")));
       },
       start, with(start, {{"n", "<dir>"}, {"n/f", "x"}})},
      {"folder removed without sync, and a file in it",
       [](auto& t, auto& env) {
         // d/f is made durable first, so a drop has to bring back the folder and then the file in
         // it.
         ASSERT_FALSE(t.Write(env, "d/f", "x", true));
         ASSERT_FALSE(env.SyncDir(t.P("d")));
         ASSERT_FALSE(env.Remove(t.P("d/f")));
         ASSERT_FALSE(env.Remove(t.P("d")));
       },
       with(start, {{"d/f", "x"}}), with(start, {}, {"d"})},
  };
  for (const Case& c : cases) {
    for (Entries mode : {Entries::kDrop, Entries::kKeep}) {
      SCOPED_TRACE(std::string(c.name) + (mode == Entries::kDrop ? " (drop)" : " (keep)"));
      Fixture();
      // Built after Fixture and anew for each run, so it carries no durable state over from the
      // case before.
      FaultEnv env(fsenv::Default());
      c.steps(*this, env);
      ASSERT_FALSE(env.Crash(mode));
      EXPECT_EQ(Tree(dir_), mode == Entries::kDrop ? c.dropped : c.kept);
      // After the crash everything there counts as durable.
      ASSERT_FALSE(env.Crash(Entries::kDrop));
      // The second crash must change nothing. After a keep this shows that names never synced were
      // taken over as durable by the first crash, or the drop would undo them here.
      EXPECT_EQ(Tree(dir_), mode == Entries::kDrop ? c.dropped : c.kept);
    }
  }
}

TEST_F(FaultEnvTest, InjectedFaultsFailTheChosenCallAndChangeNothing) {
  // Matches on the last part of the path only. base is captured by value, since the returned
  // function outlives this call.
  auto named = [](std::string base) { return [base](const LPath& p) { return p.Base() == base; }; };
  struct Case {
    const char* name;
    Fault fault;
    int failing;  // index of the step that must fail, -1 for none
    int err;
  };
  // Steps: 0 create a.tmp, 1 write, 2 sync, 3 close, 4 rename a.tmp -> a, 5 sync folder,
  // 6 create b, 7 write, 8 sync, 9 close.
  const std::vector<Case> cases = {
      {"every sync", {.op = Op::Sync}, 2, EIO},
      {"the second sync", {.op = Op::Sync, .nth = 2, .err = ENOSPC}, 8, ENOSPC},
      {"writes to one path", {.op = Op::Append, .where = named("b"), .err = EDQUOT}, 7, EDQUOT},
      {"a rename by its target", {.where = named("a")}, 4, EIO},
      {"the third call of any kind", {.nth = 3}, 2, EIO},
      {"a path never used", {.where = named("c")}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture();
    FaultEnv env(fsenv::Default());
    env.Inject(c.fault);
    std::unique_ptr<fsenv::WritableFile> a, b;
    // The steps share a and b by reference, so a file opened by one step is there for the later
    // ones. The loop stops at the first failure, so no step runs on a file whose Create failed.
    std::vector<std::function<Error()>> steps = {
        [&] {
          auto f = env.Create(P("a.tmp"));
          if (f) a = std::move(*f);
          return f ? Error() : f.error();
        },
        [&] { return a->Append("A"); },
        [&] { return a->Sync(); },
        [&] { return a->Close(); },
        [&] { return env.Rename(P("a.tmp"), P("a")); },
        [&] { return env.SyncDir(root_); },
        [&] {
          auto f = env.Create(P("b"));
          if (f) b = std::move(*f);
          return f ? Error() : f.error();
        },
        [&] { return b->Append("B"); },
        [&] { return b->Sync(); },
        [&] { return b->Close(); },
    };
    int failed = -1;
    for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
      Error e = steps[i]();
      if (e) {
        failed = i;
        EXPECT_EQ(errors::ErrnoOf(e), c.err) << e.Message();
        break;
      }
    }
    EXPECT_EQ(failed, c.failing);
    // The failed call had no effect, and the calls before it did.
    auto tree = Tree(dir_);
    // Step 0 makes a.tmp and step 4 renames it away, so it is left when steps 1 to 4 fail. A
    // failure at 4 is the rename itself, which must not have moved it.
    EXPECT_EQ(tree.contains("a.tmp"), failed >= 1 && failed <= 4);
    EXPECT_EQ(tree.contains("a"), failed == -1 || failed >= 5);
    // b is made in step 6, so it exists only when a later step failed or none did.
    EXPECT_EQ(tree.contains("b"), failed == -1 || failed >= 7);
    if (failed == 2) {
      // A failed sync made nothing durable.
      ASSERT_FALSE(env.Crash(Entries::kKeep));
      // The keep mode leaves the name a.tmp standing, so its empty content shows that the "A" was
      // not taken as durable.
      EXPECT_EQ(Tree(dir_)["a.tmp"], "");
    }
  }
}

TEST_F(FaultEnvTest, HaltStopsEverythingUntilTheCrash) {
  Fixture();
  FaultEnv env(fsenv::Default());
  auto f = env.Create(P("f"));
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->Append("synced"));
  ASSERT_FALSE((*f)->Sync());
  ASSERT_FALSE(env.SyncDir(root_));
  // The count starts here, not with the Env: the four calls before do not use it up. The next
  // Append is the one call let through, and the Sync after it is the first to fail.
  env.HaltAfter(1);
  ASSERT_FALSE((*f)->Append("+lost"));
  Error e = (*f)->Sync();
  EXPECT_EQ(errors::ErrnoOf(e), EIO);
  EXPECT_EQ(errors::ErrnoOf(env.Remove(P("old"))), EIO);
  EXPECT_TRUE(fs::exists(dir_ + "/old"));
  EXPECT_FALSE(env.Stat(P("old")));

  const std::vector<Call> calls = env.Calls();
  // Halted calls are recorded too: Create, Append, Sync, SyncDir and Append went through, then
  // Sync, Remove and Stat failed.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].op, Op::Create);
  EXPECT_EQ(calls[0].path, dir_ + "/f");
  EXPECT_EQ(calls[3].op, Op::SyncDir);
  EXPECT_EQ(calls[6].op, Op::Remove);

  ASSERT_FALSE(env.Crash());
  // f returns to the content of its one successful Sync, and its name stays because the root was
  // synced before the halt.
  EXPECT_EQ(Tree(dir_), (std::map<std::string, std::string>{{"old", "durable"}, {"d", "<dir>"}, {"f", "synced"}}));
  // The files of before the crash are gone with it; the Env itself serves again.
  EXPECT_EQ(errors::ErrnoOf((*f)->Append("x")), EIO);
  EXPECT_TRUE(env.Stat(P("old")));
}

TEST_F(FaultEnvTest, CrashPutsBackPermissions) {
  Fixture();
  FaultEnv env(fsenv::Default());
  ASSERT_FALSE(env.Chmod(P("old"), 0640));
  // Leaves unsynced content, so that the crash has to put the old bytes back. The 0640 set before
  // must come through that.
  ASSERT_FALSE(Write(env, "old", "changed", false));
  ASSERT_FALSE(env.Crash());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/old").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Tree(dir_)["old"], "durable");
}

// A store fault fails the chosen commit of the chosen store and rolls it back; the store's other
// writes, other stores and the file calls go on, and the fault's error is the commit's result.
TEST_F(FaultEnvTest, AStoreFaultFailsTheChosenCommitAndRollsItBack) {
  memenv::MemEnv memory;
  // The temp folder exists on the disk only; the same path is made in memory so that P() serves
  // both bases.
  ASSERT_FALSE(fsenv::MakeDirAll(memory, root_));
  for (fsenv::Env* base : {&fsenv::Default(), static_cast<fsenv::Env*>(&memory)}) {
    SCOPED_TRACE(base == &memory ? "in memory" : "on disk");
    FaultEnv env(*base);
    // Declared after env, so the stores are destroyed before the Env they must not outlive.
    auto store = env.OpenStore(P("store"), {.no_sync = true});
    ASSERT_TRUE(store) << store.error().Message();
    auto other = env.OpenStore(P("other"), {.no_sync = true});
    ASSERT_TRUE(other) << other.error().Message();
    // Creates the bucket on first use and returns what Update gives, so a failed commit shows up
    // as put's own error.
    auto put = [](kv::DB& db, std::string_view key) {
      return db.Update([&](kv::WriteTx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("b");
        if (!b) return b.error();
        return b->Put(key, "v");
      });
    };
    // A missing bucket and a missing key both count as not found; an error of the View itself
    // fails the test.
    auto has = [](kv::DB& db, std::string_view key) {
      bool found = false;
      EXPECT_FALSE(db.View([&](kv::ReadTx& tx) -> Error {
        auto b = tx.GetBucket("b");
        found = b && b->Get(key).has_value();
        return {};
      }));
      return found;
    };
    // nth counts only commits that match where. On this store "first" is 1 and passes, "second" is
    // 2 and fails, "third" is 3 and passes; the other store's "second" is not counted.
    env.Inject(
        {.op = Op::StoreCommit, .where = [&](const LPath& p) { return p == P("store"); }, .nth = 2, .err = ENOSPC});
    EXPECT_FALSE(put(**store, "first"));
    Error failed = put(**store, "second");
    EXPECT_EQ(errors::ErrnoOf(failed), ENOSPC) << failed.Message();
    EXPECT_FALSE(put(**store, "third"));
    EXPECT_FALSE(put(**other, "second"));
    EXPECT_TRUE(has(**store, "first"));
    EXPECT_FALSE(has(**store, "second"));
    EXPECT_TRUE(has(**store, "third"));
    EXPECT_TRUE(has(**other, "second"));
    // Neither the file calls nor a halt reach the store.
    env.HaltAfter(0);
    EXPECT_FALSE(put(**store, "halted"));
    // Two stores were opened and commits made, yet the list is empty.
    EXPECT_TRUE(env.Calls().empty());
    (void)(*store)->Close();
    (void)(*other)->Close();
  }
}

// The same for a SQLite store: the chosen commit fails its statement with the fault's error and
// leaves nothing of its write; the next commit goes through.
TEST_F(FaultEnvTest, AStoreFaultFailsTheChosenCommitOfASqlStore) {
  memenv::MemEnv memory;
  ASSERT_FALSE(fsenv::MakeDirAll(memory, root_));
  for (fsenv::Env* base : {&fsenv::Default(), static_cast<fsenv::Env*>(&memory)}) {
    SCOPED_TRACE(base == &memory ? "in memory" : "on disk");
    FaultEnv env(*base);
    auto db = env.OpenSqlStore(P("cl.sqlite"), {});
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE((*db)->Exec("CREATE TABLE IF NOT EXISTS t (v TEXT); DELETE FROM t;"));
    env.Inject({.op = Op::StoreCommit,
                .where = [&](const LPath& p) { return p == P("cl.sqlite"); },
                .nth = 2,
                .err = ENOSPC});
    EXPECT_FALSE((*db)->Exec("INSERT INTO t VALUES ('first')"));
    Error failed = (*db)->Exec("BEGIN; INSERT INTO t VALUES ('second'); COMMIT;");
    EXPECT_EQ(errors::ErrnoOf(failed), ENOSPC) << failed.Message();
    EXPECT_FALSE((*db)->Exec("INSERT INTO t VALUES ('third')"));
    std::vector<std::string> kept;
    sqlite3_exec(
        (*db)->Handle(), "SELECT v FROM t ORDER BY rowid",
        [](void* out, int, char** v, char**) {
          static_cast<std::vector<std::string>*>(out)->push_back(v[0]);
          return 0;
        },
        &kept, nullptr);
    EXPECT_EQ(kept, (std::vector<std::string>{"first", "third"}));
    EXPECT_TRUE(env.Calls().empty());
    ASSERT_FALSE((*db)->Close());
  }
}

}  // namespace faultenv_test
}  // namespace
}  // namespace qorsa::faultenv
