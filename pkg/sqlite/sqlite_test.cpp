#include "pkg/sqlite/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace qorsa::sqlite {
namespace {
namespace sqlite_test {

namespace fs = std::filesystem;

// Refuses the commits it is told to, with the error it is given.
class Refuse final : public kv::CommitCheck {
 public:
  Error BeforeCommit() override {
    ++asked;
    return refuse ? errors::PathError("store commit", "db", EIO) : Error();
  }
  bool refuse = false;
  int asked = 0;
};

int64_t Rows(DB& db) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.Handle(), "SELECT count(*) FROM t", -1, &s, nullptr), SQLITE_OK);
  int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  return n;
}

enum class Backend { kFile, kMemory };

class SqliteTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sqlite_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/db.sqlite";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<DB> MustOpen(Options o = {}) {
    auto db = GetParam() == Backend::kFile ? DB::Open(path_, o) : DB::OpenMemory(memory_, path_, o);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
    return db ? std::move(*db) : nullptr;
  }

  std::string dir_, path_;
  std::shared_ptr<MemoryFile> memory_ = NewMemoryFile();
};

// What is committed is there at the next open, and only there: another file in memory starts empty.
TEST_P(SqliteTest, KeepsWhatWasCommittedAcrossOpens) {
  {
    auto db = MustOpen();
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);"));
    ASSERT_FALSE(db->Close());
    EXPECT_FALSE(db->Close()) << "a second close is no error";
  }
  auto again = MustOpen();
  ASSERT_TRUE(again);
  EXPECT_EQ(Rows(*again), 2);
  EXPECT_EQ(again->Path(), path_);
  if (GetParam() == Backend::kMemory) {
    EXPECT_FALSE(fs::exists(path_)) << "nothing reaches the disk";
    auto other = DB::OpenMemory(NewMemoryFile(), "other");
    ASSERT_TRUE(other);
    Error err = (*other)->Exec("SELECT count(*) FROM t");
    EXPECT_NE(err.Message().find("no such table"), std::string::npos) << err.Message();
  }
}

// A refused commit rolls back what it would have written, in a transaction or a lone statement,
// and the caller gets the check's own error; the commits after it go through.
TEST_P(SqliteTest, ARefusedCommitRollsBackWithTheChecksError) {
  auto check = std::make_shared<Refuse>();
  auto db = MustOpen({.commit_check = check});
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Exec("CREATE TABLE t (v INTEGER)"));
  check->refuse = true;
  for (const char* write : {"BEGIN; INSERT INTO t VALUES (1); COMMIT;", "INSERT INTO t VALUES (2)"}) {
    SCOPED_TRACE(write);
    Error err = db->Exec(write);
    EXPECT_EQ(errors::ErrnoOf(err), EIO) << err.Message();
    EXPECT_TRUE(sqlite3_get_autocommit(db->Handle())) << "no transaction is left open";
    EXPECT_EQ(Rows(*db), 0);
  }
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->Handle(), "INSERT INTO t VALUES (3)", -1, &s, nullptr), SQLITE_OK);
  int rc = sqlite3_step(s);
  EXPECT_EQ(errors::ErrnoOf(db->Failure(rc)), EIO) << "a failed step gives the check's error too";
  sqlite3_finalize(s);
  EXPECT_NE(errors::ErrnoOf(db->Failure(rc)), EIO) << "the refusal is given once";

  check->refuse = false;
  const int asked = check->asked;
  ASSERT_FALSE(db->Exec("INSERT INTO t VALUES (4)"));
  EXPECT_EQ(check->asked, asked + 1);
  EXPECT_EQ(Rows(*db), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, SqliteTest, ::testing::Values(Backend::kFile, Backend::kMemory),
                         [](const auto& info) { return info.param == Backend::kFile ? "File" : "Memory"; });

// A new file gets the mode asked for; a missing folder fails the open as the file system does.
TEST(SqliteFileTest, CreatesTheFileWithItsModeInAnExistingFolder) {
  char tmpl[] = "/tmp/sqlite_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const mode_t mask = ::umask(022);
  auto db = DB::Open(dir + "/db", {.mode = 0640});
  ::umask(mask);
  ASSERT_TRUE(db) << db.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  auto missing = DB::Open(dir + "/none/db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::ErrnoOf(missing.error()), ENOENT) << missing.error().Message();
  fs::remove_all(dir);
}

}  // namespace sqlite_test
}  // namespace
}  // namespace qorsa::sqlite
