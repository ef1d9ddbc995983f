// One table of behaviour run over the real Env in a temporary folder, the in-memory Env and the
// fault-injecting Env over the real one: whatever a service sees from one it sees from the others.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"

namespace qorsa::memenv {
namespace {
namespace conformance_test {

enum class Kind { kPosix, kMem, kFault };

// Drops the value of a Result and keeps its Error, empty on success, so that calls with different
// value types fit in one table of functions returning Error.
template <typename T>
Error Err(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Gives each instance a readable suffix in the test name. The test framework wants these unique
// and made of letters, digits or underscores.
std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kPosix: return "Posix";
    case Kind::kMem: return "Mem";
    case Kind::kFault: return "Fault";
  }
  return "?";
}

// Reading the mask means setting it, so it is 0 for a moment and then restored.
mode_t ProcessUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Runs each test body once per Kind through env_, which is the one Env the tests should use. Paths
// are built with P() below root_, a folder that starts out empty in every case, so a test can name
// its files freely. The helpers work through env_ too, so setup and checks see the same file
// system as the calls under test.
class Conformance : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // Read before the Env is chosen, because MemEnv takes the mask as an option: with the same
    // mask, the modes it gives can be compared with the real ones.
    umask_ = ProcessUmask();
    if (GetParam() == Kind::kMem) {
      mem_ = std::make_unique<MemEnv>(Options{.umask = umask_});
      root_ = localpath::NewFromAbsolute("/work");
      // The in-memory tree has no /work yet; on disk mkdtemp plays this part, also with mode 0700.
      ASSERT_FALSE(mem_->MakeDir(root_, 0700));
      env_ = mem_.get();
      // Leaves tmp_ empty, which tells TearDown that there is nothing on disk to remove.
      return;
    }
    char tmpl[] = "/tmp/conformance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = localpath::NewFromAbsolute(tmpl);
    tmp_ = root_;
    if (GetParam() == Kind::kFault) {
      // The fault Env passes through to the real one, so its files lie in the same kind of
      // temporary folder.
      fault_ = std::make_unique<faultenv::FaultEnv>(fsenv::Default());
      env_ = fault_.get();
    } else {
      env_ = &fsenv::Default();
    }
  }
  void TearDown() override {
    if (tmp_) {
      // Cleans up through the real Env directly, not through env_, so the fault Env has no part in
      // it.
      EXPECT_FALSE(fsenv::RemoveAll(fsenv::Default(), *tmp_));
    }
  }

  LPath P(const std::string& rel) const { return root_.Join(rel); }
  // ASSERT in a void helper returns from the helper alone: after a failure in File or Dir the test
  // is marked failed but its body runs on.
  void File(const std::string& rel, const std::string& bytes = "x") {
    ASSERT_FALSE(fsenv::WriteFile(*env_, P(rel), bytes)) << rel;
  }
  void Dir(const std::string& rel) { ASSERT_FALSE(env_->MakeDir(P(rel))) << rel; }
  // A failure comes back as its message in angle brackets, so a comparison with the expected
  // content fails and shows the reason.
  std::string Read(const std::string& rel) {
    auto b = fsenv::ReadFile(*env_, P(rel));
    return b ? *b : "<" + b.error().Message() + ">";
  }
  // Any failure counts as "not there", so a false answer does not tell a missing entry from one
  // that could not be examined.
  bool Exists(const std::string& rel) { return fsenv::Exists(*env_, P(rel)).value_or(false); }
  // The fault-injecting Env refuses to rename a folder (its crash model does not follow one).
  bool RenamesFolders() const { return GetParam() != Kind::kFault; }

  // Not owned: points at mem_, at fault_ or at the process-wide real Env.
  fsenv::Env* env_ = nullptr;
  std::unique_ptr<MemEnv> mem_;
  std::unique_ptr<faultenv::FaultEnv> fault_;
  LPath root_;
  // The folder on disk to remove at the end; empty for the in-memory Env.
  std::optional<LPath> tmp_;
  mode_t umask_ = 022;
};

TEST_P(Conformance, MistakesGiveTheSameErrorNumbers) {
  File("f", "old");
  File("g", "other");
  Dir("d");
  Dir("full");
  File("full/x");
  Dir("empty");
  struct Case {
    const char* name;
    std::function<Error(fsenv::Env&)> call;
    int want;
    // Marks the rows that rename a folder, which are skipped where RenamesFolders() is false.
    bool folderRename = false;
  };
  // The rows run in order on one tree and each must fail without a trace, since later rows use the
  // same names: "f" is the source of several renames and must still be there for the last of them.
  const Case cases[] = {
      {"open missing", [&](fsenv::Env& e) { return Err(e.Open(P("nope"))); }, ENOENT},
      {"open below a file", [&](fsenv::Env& e) { return Err(e.Open(P("f/x"))); }, ENOTDIR},
      {"create in a missing folder", [&](fsenv::Env& e) { return Err(e.Create(P("nope/x"))); }, ENOENT},
      {"create exclusive over a file", [&](fsenv::Env& e) { return Err(e.Create(P("f"), {.exclusive = true})); },
       EEXIST},
      {"create over a folder", [&](fsenv::Env& e) { return Err(e.Create(P("d"))); }, EISDIR},
      {"mkdir existing folder", [&](fsenv::Env& e) { return e.MakeDir(P("d")); }, EEXIST},
      {"mkdir over a file", [&](fsenv::Env& e) { return e.MakeDir(P("f")); }, EEXIST},
      {"mkdir in a missing folder", [&](fsenv::Env& e) { return e.MakeDir(P("nope/d")); }, ENOENT},
      {"remove missing", [&](fsenv::Env& e) { return e.Remove(P("nope")); }, ENOENT},
      {"remove a full folder", [&](fsenv::Env& e) { return e.Remove(P("full")); }, ENOTEMPTY},
      {"readdir of a file", [&](fsenv::Env& e) { return Err(e.ReadDir(P("f"))); }, ENOTDIR},
      {"list missing", [&](fsenv::Env& e) { return Err(e.List(P("nope"))); }, ENOENT},
      {"list a file", [&](fsenv::Env& e) { return Err(e.List(P("f"))); }, ENOTDIR},
      {"stat missing", [&](fsenv::Env& e) { return Err(e.Stat(P("nope"))); }, ENOENT},
      {"lstat below a file", [&](fsenv::Env& e) { return Err(e.Lstat(P("f/x"))); }, ENOTDIR},
      {"syncdir of a file", [&](fsenv::Env& e) { return e.SyncDir(P("f")); }, ENOTDIR},
      {"chmod missing", [&](fsenv::Env& e) { return e.Chmod(P("nope"), 0600); }, ENOENT},
      {"statfs missing", [&](fsenv::Env& e) { return Err(e.StatFs(P("nope"))); }, ENOENT},
      {"mount of missing", [&](fsenv::Env& e) { return Err(e.Mount(P("nope"))); }, ENOENT},
      {"realpath of missing", [&](fsenv::Env& e) { return Err(e.RealPath(P("nope"))); }, ENOENT},
      {"realpath below a file", [&](fsenv::Env& e) { return Err(e.RealPath(P("f/x"))); }, ENOTDIR},
      {"access missing", [&](fsenv::Env& e) { return e.Access(P("nope"), W_OK); }, ENOENT},
      {"access below a file", [&](fsenv::Env& e) { return e.Access(P("f/x"), F_OK); }, ENOTDIR},
      {"rename missing", [&](fsenv::Env& e) { return e.Rename(P("nope"), P("x")); }, ENOENT},
      {"rename into a missing folder", [&](fsenv::Env& e) { return e.Rename(P("f"), P("nope/f")); }, ENOENT},
      {"rename a file over a folder", [&](fsenv::Env& e) { return e.Rename(P("f"), P("empty")); }, EISDIR},
      {"no-replace over a file", [&](fsenv::Env& e) { return e.RenameNoReplace(P("f"), P("g")); }, EEXIST},
      {"no-replace over a folder", [&](fsenv::Env& e) { return e.RenameNoReplace(P("f"), P("d")); }, EEXIST},
      {"no-replace missing", [&](fsenv::Env& e) { return e.RenameNoReplace(P("nope"), P("x")); }, ENOENT},
      {"rename a folder over a file", [&](fsenv::Env& e) { return e.Rename(P("d"), P("f")); }, ENOTDIR, true},
      {"rename a folder over a full one", [&](fsenv::Env& e) { return e.Rename(P("d"), P("full")); }, ENOTEMPTY,
       true},
      {"rename a folder into itself", [&](fsenv::Env& e) { return e.Rename(P("d"), P("d/in")); }, EINVAL, true},
      {"no-replace folder over a folder", [&](fsenv::Env& e) { return e.RenameNoReplace(P("d"), P("empty")); },
       EEXIST, true},
  };
  for (const Case& c : cases) {
    if (c.folderRename && !RenamesFolders()) continue;
    Error err = c.call(*env_);
    // The row's name and the message tell which call went wrong; "no error" means that it
    // succeeded.
    EXPECT_EQ(errors::ErrnoOf(err), c.want) << c.name << ": " << (err ? err.Message() : "no error");
  }
  // No failed call changed anything.
  EXPECT_EQ(Read("f"), "old");
  EXPECT_EQ(Read("g"), "other");
  EXPECT_EQ(Read("full/x"), "x");
  auto names = env_->ReadDir(root_);
  ASSERT_TRUE(names);
  std::string listed;
  for (const auto& e : *names) listed += e.name + (e.IsDir() ? "/ " : " ");
  // The listing is in name order with "/" after folders. It also shows that no failed call left a
  // "nope" or an "x" behind.
  EXPECT_EQ(listed, "d/ empty/ f full/ g ");
}

TEST_P(Conformance, ContentCreationTruncationAppendAndReads) {
  File("f", "hello world");
  auto w = env_->Create(P("f"));  // truncates
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Append("abc"));
  ASSERT_FALSE((*w)->Sync());
  ASSERT_FALSE((*w)->Close());
  // Without truncation the three bytes would have overwritten only the start, giving "abclo
  // world".
  EXPECT_EQ(Read("f"), "abc");
  auto a = env_->Create(P("f"), {.append = true});
  ASSERT_TRUE(a);
  ASSERT_FALSE((*a)->Append("def"));
  ASSERT_FALSE((*a)->Close());
  EXPECT_EQ(Read("f"), "abcdef");

  auto r = env_->Open(P("f"));
  ASSERT_TRUE(r);
  char buf[4];
  // The file has 6 bytes, so from offset 4 only 2 are left for a buffer of 4: a short read, not an
  // error.
  EXPECT_EQ((*r)->ReadAt(std::span<char>(buf, 4), 4).value(), 2u);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ((*r)->Read(std::span<char>(buf, 4)).value(), 4u);  // ReadAt left the position at 0
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // An offset past the end is treated like the end itself.
  EXPECT_EQ((*r)->ReadAt(std::span<char>(buf, 4), 10).value(), 0u);
  EXPECT_EQ((*r)->Stat().value().size, 6);
  // An open file keeps its content when its name is removed.
  ASSERT_FALSE(env_->Remove(P("f")));
  // The earlier Read moved the position to 4, so the last 2 of the 6 bytes remain. ReadAt did not
  // count.
  EXPECT_EQ((*r)->Read(std::span<char>(buf, 4)).value(), 2u);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_FALSE((*r)->Close());
  EXPECT_FALSE(Exists("f"));
}

TEST_P(Conformance, ModesTimesAndIds) {
  // These permissions are wide so that the umask has bits to take away: with 022 the file gets
  // 0644 and the folder 0755.
  auto w = env_->Create(P("f"), {.perm = 0666});
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Close());
  ASSERT_FALSE(env_->MakeDir(P("d"), 0777));
  auto f = env_->Stat(P("f"));
  auto d = env_->Stat(P("d"));
  ASSERT_TRUE(f && d);
  EXPECT_TRUE(f->IsRegular());
  EXPECT_TRUE(d->IsDir());
  EXPECT_EQ(f->mode & 07777, 0666 & ~umask_);
  EXPECT_EQ(d->mode & 07777, 0777 & ~umask_);
  EXPECT_EQ(f->dev, d->dev);
  EXPECT_NE(f->ino, d->ino);

  ASSERT_FALSE(env_->Chmod(P("f"), 0640));
  // The nanoseconds use all nine digits, so an Env that rounds to micro- or milliseconds fails.
  timespec t{1'600'000'000, 123'456'789};
  ASSERT_FALSE(env_->SetTimes(P("f"), t, t));
  auto after = env_->Lstat(P("f"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->mode & 07777, 0640u);
  EXPECT_EQ(after->mtime.tv_sec, t.tv_sec);
  EXPECT_EQ(after->mtime.tv_nsec, t.tv_nsec);

  // A file keeps its id through a rename, and the replaced target's id goes with it.
  File("g", "g");
  ASSERT_FALSE(env_->Rename(P("f"), P("g")));
  auto g = env_->Stat(P("g"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ino, f->ino);
  // The bits travel with the moved file: File made "g" with the default 0600, while "f" had been
  // set to 0640.
  EXPECT_EQ(g->mode & 07777, 0640u);
  EXPECT_FALSE(Exists("f"));
}

TEST_P(Conformance, ListingGivesTypesAndTheIdsOfLstat) {
  Dir("d");
  // Made in the order b, a, c, so the listing has to sort to put "a" at index 0.
  File("d/b", "bb");
  Dir("d/a");
  File("d/c", "");
  auto l = env_->List(P("d"));
  ASSERT_TRUE(l);
  ASSERT_EQ((*l)->Size(), 3u);
  EXPECT_EQ((*l)->Name(0), "a");
  EXPECT_TRUE((*l)->IsDir(0));
  EXPECT_EQ((*l)->Type(1), static_cast<mode_t>(S_IFREG));
  // Info and Lstat reach the same entry by different ways, through the opened folder and by path,
  // and must agree for files and folders alike.
  for (std::size_t i = 0; i < (*l)->Size(); ++i) {
    auto info = (*l)->Info(i);
    auto want = env_->Lstat(P("d/" + (*l)->Name(i)));
    ASSERT_TRUE(info && want);
    EXPECT_EQ(info->ino, want->ino) << (*l)->Name(i);
    EXPECT_EQ(info->dev, want->dev);
    EXPECT_EQ(info->mode, want->mode);
    EXPECT_EQ(info->size, want->size);
  }
  // An entry gone since the listing is not there.
  ASSERT_FALSE(env_->Remove(P("d/c")));
  // The listing still has its three entries, with "c" at index 2; the loss shows only when Info
  // examines the entry.
  EXPECT_EQ(errors::ErrnoOf(Err((*l)->Info(2))), ENOENT);
  // ListInfo makes a new listing, so "c" is simply absent and "b" is the second of two.
  auto all = fsenv::ListInfo(*env_, P("d"));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].name, "b");
  EXPECT_EQ((*all)[1].info.size, 2);

  if (!RenamesFolders()) return;
  // Info looks in the folder as it was opened, wherever it went since.
  auto l2 = env_->List(P("d"));
  ASSERT_TRUE(l2);
  ASSERT_FALSE(env_->Rename(P("d"), P("moved")));
  // Index 1 is "b" with 2 bytes. A lookup by the old path "d/b" would find nothing after the
  // rename.
  EXPECT_EQ((*l2)->Info(1).value().size, 2);
}

TEST_P(Conformance, RenameNoReplaceMovesOnlyOntoNothing) {
  File("f", "f");
  ASSERT_FALSE(env_->RenameNoReplace(P("f"), P("g")));
  EXPECT_FALSE(Exists("f"));
  EXPECT_EQ(Read("g"), "f");
  File("h", "h");
  // A refused move has to leave both files as they were, source included, which the next two reads
  // check.
  EXPECT_EQ(errors::ErrnoOf(env_->RenameNoReplace(P("h"), P("g"))), EEXIST);
  EXPECT_EQ(Read("g"), "f");
  EXPECT_EQ(Read("h"), "h");
  if (!RenamesFolders()) return;
  Dir("d");
  File("d/x", "x");
  // The folder moves with its content under the new name.
  ASSERT_FALSE(env_->RenameNoReplace(P("d"), P("e")));
  EXPECT_EQ(Read("e/x"), "x");
  EXPECT_FALSE(Exists("d"));
}

TEST_P(Conformance, RemoveAllHasOneMeaningForMissing) {
  // A missing path counts as already removed, so the ENOENT behind it does not surface; the same
  // holds for the ENOTDIR of "f/below".
  EXPECT_FALSE(fsenv::RemoveAll(*env_, P("nope")));
  File("f");
  EXPECT_FALSE(fsenv::RemoveAll(*env_, P("f/below")));  // a file where a folder should be
  Dir("t");
  Dir("t/a");
  Dir("t/a/b");
  File("t/a/b/c");
  File("t/z");
  ASSERT_FALSE(fsenv::RemoveAll(*env_, P("t")));
  EXPECT_FALSE(Exists("t"));
  // A plain file is accepted as well as a folder.
  ASSERT_FALSE(fsenv::RemoveAll(*env_, P("f")));
  EXPECT_FALSE(Exists("f"));
}

TEST_P(Conformance, RemoveAllIsBounded) {
  std::string rel = "deep";
  Dir(rel);
  // Puts 513 folders below "deep", one more than the limit of 512. The one-letter names keep the
  // whole path to little more than 1000 bytes, well within what a Linux system call takes.
  for (int i = 0; i < fsenv::kMaxRemoveDepth + 1; ++i) {
    rel += "/d";
    Dir(rel);
  }
  EXPECT_EQ(errors::ErrnoOf(fsenv::RemoveAll(*env_, P("deep"))), ELOOP);
  // The innermost folder still stands, so the refusal came before the removal reached the bottom.
  EXPECT_TRUE(Exists(rel));
  // Taken apart from below, it goes.
  std::string half = "deep";
  // Half is 256 levels down. Removing that folder takes it and the 257 levels below it, leaving
  // 255 below "deep", so both removals stay under the limit.
  for (int i = 0; i < fsenv::kMaxRemoveDepth / 2; ++i) half += "/d";
  ASSERT_FALSE(fsenv::RemoveAll(*env_, P(half)));
  ASSERT_FALSE(fsenv::RemoveAll(*env_, P("deep")));
  EXPECT_FALSE(Exists("deep"));
}

TEST_P(Conformance, ReplaceFileSwapsTheWholeContent) {
  // There is no old file yet: replacing also creates.
  ASSERT_FALSE(fsenv::ReplaceFile(*env_, P("state"), "one", 0600));
  EXPECT_EQ(Read("state"), "one");
  File("state.tmp", "left over");
  // The leftover has wider bits than the 0600 asked for. If it were truncated and reused, its 0644
  // would pass to "state" with the rename, so the mode check below proves that it was made anew.
  ASSERT_FALSE(env_->Chmod(P("state.tmp"), 0644));
  ASSERT_FALSE(fsenv::ReplaceFile(*env_, P("state"), "two", 0600));
  EXPECT_EQ(Read("state"), "two");
  EXPECT_FALSE(Exists("state.tmp"));
  EXPECT_EQ(env_->Stat(P("state")).value().mode & 07777, 0600u);
  // With its folder missing, not even the temporary file can be created; ReplaceFile does not make
  // folders.
  EXPECT_EQ(errors::ErrnoOf(fsenv::ReplaceFile(*env_, P("nope/state"), "x")), ENOENT);
}

TEST_P(Conformance, SpaceAndMount) {
  File("f", std::string(10000, 'x'));
  auto s = env_->StatFs(P("f"));
  ASSERT_TRUE(s);
  EXPECT_GT(s->total, 0);
  // Free space includes the privileged reserve and available space does not, so the order is
  // available, free, total.
  EXPECT_LE(s->available, s->free);
  EXPECT_LE(s->free, s->total);
  EXPECT_FALSE(s->fsid.empty());
  auto m = env_->Mount(P("f"));
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->point.empty());
  EXPECT_EQ(m->point[0], '/');
  EXPECT_FALSE(m->type.empty());
  auto again = env_->Mount(root_);
  ASSERT_TRUE(again);
  // The file and its folder lie on one mount, so both lookups must give the same id.
  EXPECT_EQ(again->id, m->id);
}

TEST_P(Conformance, RealPathAndAccessOfWhatIsThere) {
  Dir("d");
  File("d/f");
  // The temporary folder may itself be reached through a link, so the expected paths are built
  // from the resolved root and not from root_.
  auto base = env_->RealPath(root_);
  ASSERT_TRUE(base) << base.error().Message();
  for (const char* rel : {"d", "d/f"}) {
    auto real = env_->RealPath(P(rel));
    ASSERT_TRUE(real) << rel;
    EXPECT_EQ(real->String(), base->Join(rel).String());
    // An empty Error means that access is granted: this process made both entries and may write to
    // them.
    EXPECT_FALSE(env_->Access(P(rel), W_OK)) << rel;
  }
}

// The place of this line does not matter: the framework combines tests and parameters when it
// starts, so the test defined after it also runs for all three kinds.
INSTANTIATE_TEST_SUITE_P(Envs, Conformance, ::testing::Values(Kind::kPosix, Kind::kMem, Kind::kFault), KindName);

// A store lives with its file: kept across opens and renames, gone with the file; a missing
// folder, a folder at the path and a second open fail alike.
TEST_P(Conformance, AStoreLivesWithItsFile) {
  fsenv::Env& env = *env_;
  // Stores v under "k" in one write transaction, making the bucket on first use. The Error of Put
  // is handed back to Update.
  auto put = [](kv::DB& db, const std::string& v) {
    return db.Update([&](kv::WriteTx& tx) -> Error { return tx.CreateBucketIfNotExists("b")->Put("k", v); });
  };
  // Gives nullopt when the bucket or the key is missing. The value is kept in a string of its own,
  // so it can be used after the read transaction has ended.
  auto get = [](kv::DB& db) {
    std::optional<std::string> v;
    EXPECT_FALSE(db.View([&](kv::ReadTx& tx) -> Error {
      if (auto b = tx.GetBucket("b")) v = b->Get("k");
      return {};
    }));
    return v;
  };
  EXPECT_EQ(errors::ErrnoOf(env.OpenStore(P("missing/db"), {}).error()), ENOENT);
  EXPECT_EQ(errors::ErrnoOf(env.OpenStore(root_, {}).error()), EISDIR);
  // Read-only does not create the file, so the name is still free for the open that follows.
  EXPECT_EQ(errors::ErrnoOf(env.OpenStore(P("db"), kv::Options{.read_only = true}).error()), ENOENT);

  auto db = env.OpenStore(P("db"), {});
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  // The first handle is still open at this point, which is what makes the second open fail.
  EXPECT_TRUE(errors::Is(env.OpenStore(P("db"), {}).error(), kv::ErrDatabaseOpen()));
  EXPECT_EQ(env.Stat(P("db")).value().mode & 07777, 0600);
  ASSERT_FALSE(put(**db, "one"));
  // Closed before the reopening under the new name, as a store that is still open refuses a second
  // handle.
  ASSERT_FALSE((*db)->Close());

  ASSERT_FALSE(env.Rename(P("db"), P("moved")));
  auto again = env.OpenStore(P("moved"), {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(get(**again), "one");
  ASSERT_FALSE((*again)->Close());

  ASSERT_FALSE(env.Remove(P("moved")));
  auto fresh = env.OpenStore(P("moved"), {});
  ASSERT_TRUE(fresh.has_value());
  // Same name, new file: neither the bucket nor the key of the removed store comes back.
  EXPECT_EQ(get(**fresh), std::nullopt);
}

// A SQLite store lives with its file as a key/value store does; a new one gets the mode asked for.
TEST_P(Conformance, ASqlStoreLivesWithItsFile) {
  fsenv::Env& env = *env_;
  auto rows = [](sqlite::DB& db) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db.Handle(), "SELECT count(*) FROM t", -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return int64_t{-1};  // no table
    }
    int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -2;
    sqlite3_finalize(s);
    return n;
  };
  EXPECT_EQ(errors::ErrnoOf(env.OpenSqlStore(P("missing/db"), {}).error()), ENOENT);
  EXPECT_EQ(errors::ErrnoOf(env.OpenSqlStore(root_, {}).error()), EISDIR);

  auto db = env.OpenSqlStore(P("db"), {.mode = 0640});
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_EQ(env.Stat(P("db")).value().mode & 07777, 0640 & ~umask_);
  ASSERT_FALSE((*db)->Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);"));
  ASSERT_FALSE((*db)->Close());

  ASSERT_FALSE(env.Rename(P("db"), P("moved")));
  auto again = env.OpenSqlStore(P("moved"), {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(rows(**again), 1);
  ASSERT_FALSE((*again)->Close());

  ASSERT_FALSE(env.Remove(P("moved")));
  auto fresh = env.OpenSqlStore(P("moved"), {});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(rows(**fresh), -1);
}

}  // namespace conformance_test
}  // namespace
}  // namespace qorsa::memenv
