#include "exe/qorsad/daemon/backup/history/history.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/log/capturedlog.h"

namespace qorsa::backuphistory {
namespace {
namespace history_test {

using localpath::NewFromAbsolute;

// Stands in for the backup database. A failed save leaves stored as it was, so a test can see that
// memory and database differ.
struct MemDB : Database {
  Result<HistoryMap> LoadBackupHistory() override {
    if (failLoad) return errors::Fail(errors::New("damaged"));
    return stored;
  }
  qorsa::Error SaveBackupHistory(const HistoryMap& h) override {
    ++saves;
    if (failSave) return errors::New("disk full");
    stored = h;
    return {};
  }
  HistoryMap stored;
  int saves = 0;
  bool failLoad = false, failSave = false;
};

class HistoryTest : public testing::Test {
 protected:
  void SetUp() override {
    auto [s, err] = StoryStore::Setup(db_, clock_);
    ASSERT_FALSE(err);
    store_ = s;
  }
  // Kept here as well as in the store, so that tests can flip its failure flags and read stored
  // directly. The clock is declared before store_ because the store keeps a reference to it, and
  // members are destroyed in reverse order.
  std::shared_ptr<MemDB> db_ = std::make_shared<MemDB>();
  concurrent::FakeClock clock_;
  std::shared_ptr<StoryStore> store_;
  const localpath::LPath root_ = NewFromAbsolute("/home/u/Docs");
};

TEST_F(HistoryTest, ASessionBecomesAnEntry) {
  // Worked out the way the store does it, in whole seconds, so the start time can be compared
  // exactly.
  const int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  auto s = store_->Start(root_);
  s->Add({3, 300});
  // Moves time while the session runs: the start stays at t0 and the end is taken at Finish, which
  // gives t0 + 90.
  clock_.Advance(std::chrono::seconds(90));
  s->Complete({1, 100});
  s->Complete({1, 100});
  s->SetTotal({50, 9000});
  s->SetTotal({40, 8000});  // replaces
  s->Finish();
  auto h = store_->History(root_);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].path(), "/home/u/Docs");
  EXPECT_EQ(h[0].started(), t0);
  EXPECT_EQ(h[0].ended(), t0 + 90);
  EXPECT_EQ(h[0].upload().started().files(), 3);
  EXPECT_EQ(h[0].upload().completed().files(), 2);
  EXPECT_EQ(h[0].upload().completed().bytes(), 200);
  EXPECT_EQ(h[0].total().files(), 40);
  EXPECT_FALSE(h[0].finished());  // one of three failed
  EXPECT_EQ(db_->stored.at("/home/u/Docs").size(), 1u);

  // The earlier entry had 3 files queued and 2 uploaded; this one has 0 and 0, which compare
  // equal. It is appended, so back() finds it.
  auto empty = store_->Start(root_);
  empty->Finish();
  EXPECT_TRUE(store_->History(root_).back().finished());  // nothing queued, nothing missing
  EXPECT_TRUE(store_->History(NewFromAbsolute("/other")).empty());
}

TEST_F(HistoryTest, KeepsTheLastTen) {
  // The totals run from 0 to 10 and serve as labels: after the eleventh finish the entry with
  // total 0 is gone, leaving 1 at the front and 10 at the back.
  for (int i = 0; i < 11; ++i) {
    auto s = store_->Start(root_);
    s->SetTotal({i, 0});
    s->Finish();
  }
  auto h = store_->History(root_);
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h.front().total().files(), 1);  // the first was dropped
  EXPECT_EQ(h.back().total().files(), 10);
  EXPECT_EQ(db_->stored.at(root_.String()).size(), 10u);
}

TEST_F(HistoryTest, OnlyTheFirstOfTwoSessionsIsKept) {
  auto a = store_->Start(root_);
  auto b = store_->Start(root_);
  b->SetTotal({2, 0});
  a->SetTotal({1, 0});
  log::CapturedLog logs;
  b->Finish();
  a->Finish();
  auto h = store_->History(root_);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].total().files(), 2);
  EXPECT_TRUE(logs.Has("WARNING: backup session finish, but not in started /home/u/Docs"));
}

TEST_F(HistoryTest, ClearAndFailures) {
  store_->Start(root_)->Finish();
  // Started before the clear, so that Clear has both a finished entry and a running session to
  // remove.
  auto running = store_->Start(root_);
  store_->Clear(root_);
  EXPECT_TRUE(store_->History(root_).empty());
  EXPECT_FALSE(db_->stored.contains(root_.String()));
  running->Finish();  // cleared while it ran: dropped
  EXPECT_TRUE(store_->All().empty());

  // Set only now, so that the saves above succeed and the warning can come only from the next
  // finish.
  db_->failSave = true;
  log::CapturedLog logs;
  store_->Start(root_)->Finish();
  EXPECT_TRUE(logs.Has("WARNING: backup history could not be saved: disk full"));
  EXPECT_EQ(store_->History(root_).size(), 1u);  // memory keeps it

  // A failed load still has to give a usable store, so both the error and the pointer are checked.
  auto bad = std::make_shared<MemDB>();
  bad->failLoad = true;
  auto [s, err] = StoryStore::Setup(bad, clock_);
  EXPECT_TRUE(err);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->All().empty());
}

TEST(HistoryStore, SurvivesARestartInTheBackupDatabase) {
  char tmpl[] = "/tmp/history_test.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  concurrent::FakeClock clock;
  const auto path = localpath::NewFromAbsolute(dir, "db");
  {
    // This scope drops the store and the database handle before the same path is opened again.
    auto db = database::Database::Open(fsenv::Default(), path, {.no_sync = true});
    ASSERT_TRUE(db);
    auto [s, err] = StoryStore::Setup(FromBackupDatabase(*db), clock);
    ASSERT_FALSE(err);
    auto a = s->Start(NewFromAbsolute("/a"));
    a->Add({1, 5});
    a->Complete({1, 5});
    a->Finish();
    // The finish saves an entry for /b and the clear saves the map without it, so the second
    // opening shows that removals reach the file too.
    s->Start(NewFromAbsolute("/b"))->Finish();
    s->Clear(NewFromAbsolute("/b"));
  }
  auto db = database::Database::Open(fsenv::Default(), path, {.no_sync = true});
  ASSERT_TRUE(db);
  auto [s, err] = StoryStore::Setup(FromBackupDatabase(*db), clock);
  ASSERT_FALSE(err);
  auto all = s->All();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all.at("/a").size(), 1u);
  EXPECT_TRUE(all.at("/a")[0].finished());
  db->reset();
  std::filesystem::remove_all(dir);
}

// A save that the backup database's store cannot commit is logged and kept in memory, and the
// next save writes it with the rest: nothing is lost across a restart. A commit that fails with a
// bad file descriptor reopens the file and is written at once.
TEST(HistoryStore, ASaveTheStoreFailsIsLoggedKeptAndWrittenByTheNext) {
  struct Case {
    int err;
    bool writtenAtOnce;
    std::string logged;
  };
  // With ENOSPC the save fails, so the entry is missing on disk until the next save. With EBADF
  // the commit is retried, so the entry is there at once and only the retry is logged.
  const Case cases[] = {
      {ENOSPC, false, "WARNING: backup history could not be saved:"},
      {EBADF, true, "Retrying query on error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    char tmpl[] = "/tmp/history_test.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    concurrent::FakeClock clock;
    const auto path = localpath::NewFromAbsolute(dir, "db");
    {
      faultenv::FaultEnv env(fsenv::Default());
      auto db = database::Database::Open(env, path, {.no_sync = true});
      ASSERT_TRUE(db) << db.error().Message();
      auto [s, err] = StoryStore::Setup(FromBackupDatabase(*db), clock);
      ASSERT_FALSE(err);
      // Armed after the store is set up, so that the fault meets the commit made by the first
      // finish and not one made while opening.
      env.Inject({.op = faultenv::Op::StoreCommit,
                  .where = [&](const localpath::LPath& p) { return p == path; },
                  .nth = 1,
                  .err = c.err});
      log::CapturedLog logs;
      s->Start(NewFromAbsolute("/a"))->Finish();
      EXPECT_TRUE(logs.Has(c.logged));
      EXPECT_EQ(s->History(NewFromAbsolute("/a")).size(), 1u) << "memory keeps the entry";
      // Asks the database itself, since the store would answer from memory and hide the failed
      // save.
      auto onDisk = (*db)->LoadBackupHistory();
      ASSERT_TRUE(onDisk) << onDisk.error().Message();
      EXPECT_EQ(onDisk->contains("/a"), c.writtenAtOnce);
      // The fault is used up by now. This save writes the whole map, and so carries /a along with
      // /b.
      s->Start(NewFromAbsolute("/b"))->Finish();
      ASSERT_FALSE((*db)->Close());
    }
    auto db = database::Database::Open(fsenv::Default(), path, {.no_sync = true});
    ASSERT_TRUE(db) << db.error().Message();
    auto [s, err] = StoryStore::Setup(FromBackupDatabase(*db), clock);
    ASSERT_FALSE(err);
    auto all = s->All();
    // A missing path would give an empty list here and fail the size check without throwing.
    EXPECT_EQ(all["/a"].size(), 1u);
    EXPECT_EQ(all["/b"].size(), 1u);
    ASSERT_FALSE((*db)->Close());
    std::filesystem::remove_all(dir);
  }
}

}  // namespace history_test
}  // namespace
}  // namespace qorsa::backuphistory
