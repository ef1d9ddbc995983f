/*
 * Tests the queue on real files in a temporary folder made for each test. The tests cover order,
 * file names and removal on Close, then memory use and file growth over many records, and last the
 * cases where a file is left over, locked by someone else or cannot be opened or removed. The
 * growth tests depend on the reclaim limits in diskqueue.cpp, so a change there can alter what
 * they exercise.
 */
#include "pkg/file/diskqueue/diskqueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace qorsa::diskqueue {
namespace {
namespace diskqueue_test {

using localpath::NewFromAbsolute;

struct Item : Persistable {
  explicit Item(std::string t) : text(std::move(t)) {}
  std::string JSON() const override { return text; }
  std::string text;
};

// The real file system, except that removals fail.
class NoRemoveEnv : public fsenv::WrapEnv {
 public:
  NoRemoveEnv() : WrapEnv(fsenv::Default()) {}
  // EIO is an error the test can recognise later, to show that Close passes on the result of this
  // call.
  Error Remove(const LPath& p) override { return errors::PathError("remove", p.String(), EIO); }
};

// Kilobytes of the file's pages mapped into this process.
int64_t residentKB(const std::string& path) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inFile = false;
  int64_t kb = 0;
  while (std::getline(in, line)) {
    // A mapping starts with a line such as "7f10-7f20 r--p ...", with a hex digit first and a dash
    // before the first space. The digit alone is not enough, since "Anonymous:" also starts with a
    // hex letter.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(' ') > line.find('-')) {
      // The path ends the line, so the end is compared. This leaves out the "-lock" file beside
      // it, and a mapping of another file switches the counting off again.
      inFile = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
    } else if (inFile && line.rfind("Rss:", 0) == 0) {
      // Skips the four characters of "Rss:"; atoll passes over the spaces and stops at the unit. A
      // file can have several mappings, so the values are added up.
      kb += std::atoll(line.c_str() + 4);
    }
  }
  return kb;
}

class QueueTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/diskqueue_test.XXXXXX";
    // mkdtemp replaces the X characters in the array itself, which is why the template cannot be a
    // string literal.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  LPath Dir() { return NewFromAbsolute(dir_); }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }
  std::string dir_;
};

TEST_F(QueueTest, RecordsComeBackInTheOrderWritten) {
  auto q = Queue::New(fsenv::Default(), Dir(), 0);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ((*q)->Path().String(), dir_ + "/queue.0.q");
  struct stat st{};
  ASSERT_EQ(stat((*q)->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ((*q)->Len(), 0);
  // Nothing has been written yet, so not even the bucket exists; the counters answer before the
  // store is asked.
  EXPECT_TRUE(errors::Is((*q)->Dequeue().error(), ErrQueueEmpty()));

  // Eleven records: number 10 sorts before 2 as text, but comes back after 9.
  for (int i = 0; i < 11; ++i) ASSERT_FALSE((*q)->Enqueue(Item("item " + std::to_string(i))));
  EXPECT_EQ((*q)->Len(), 11);
  for (int i = 0; i < 11; ++i) {
    auto r = (*q)->Dequeue();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "item " + std::to_string(i));
  }
  EXPECT_EQ((*q)->Len(), 0);
  EXPECT_TRUE(errors::Is((*q)->Dequeue().error(), ErrQueueEmpty()));

  ASSERT_FALSE((*q)->Close());
  EXPECT_FALSE(Exists("queue.0.q"));
  EXPECT_FALSE(Exists("queue.0.q-lock"));
  // Close has dropped the store, so a later write gets an error.
  EXPECT_TRUE(errors::Is((*q)->Enqueue(Item("late")), kv::ErrDatabaseNotOpen()));
  EXPECT_EQ((*q)->Len(), 0);  // a failed write does not count

  // The file was removed, so the same number is free again.
  auto again = Queue::New(fsenv::Default(), Dir(), 0);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Path().String(), dir_ + "/queue.0.q");
  EXPECT_EQ((*again)->Len(), 0);
}

TEST_F(QueueTest, ReadingBackDoesNotKeepTheFileInMemory) {
  auto q = Queue::New(fsenv::Default(), Dir(), 0);
  ASSERT_TRUE(q);
  const std::string path = (*q)->Path().String();
  // 4 MB in records of about the size a parked folder of a hundred files has.
  constexpr int kRecords = 100;
  for (int i = 0; i < kRecords; ++i) {
    // The number at the end makes each record unique, since the fill letter repeats after 26. The
    // total is 4,000,190 bytes in 100 records, just below both reclaim limits (4,194,304 bytes and
    // 256 records), so no reclaim runs and the check below is about reading alone.
    ASSERT_FALSE((*q)->Enqueue(Item(std::string(40000, char('a' + i % 26)) + std::to_string(i))));
  }
  for (int i = 0; i < kRecords; ++i) {
    auto r = (*q)->Dequeue();
    ASSERT_TRUE(r);
    ASSERT_EQ(*r, std::string(40000, char('a' + i % 26)) + std::to_string(i));
  }
  // The limit is 1024 KB, about a quarter of what was read.
  EXPECT_LT(residentKB(path), 1 << 10);
}

TEST_F(QueueTest, TheFileGrowsToTheLargestBacklogNotToEverythingQueued) {
  auto q = Queue::New(fsenv::Default(), Dir(), 0);
  ASSERT_TRUE(q);
  const std::string path = (*q)->Path().String();
  // Rounds of 2 MB parked and read back, as a long scan parks and resumes folder after folder.
  constexpr int kRounds = 8, kRecords = 500;
  // The number runs on across rounds, so record 0 of round 1 ends in 500 and cannot be mistaken
  // for one of round 0.
  auto record = [](int round, int i) { return std::string(4000, char('a' + i % 26)) + std::to_string(round * kRecords + i); };
  std::uintmax_t afterFirst = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kRecords; ++i) ASSERT_FALSE((*q)->Enqueue(Item(record(round, i))));
    for (int i = 0; i < kRecords; ++i) {
      auto r = (*q)->Dequeue();
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(*r, record(round, i));
    }
    // The size after one full backlog is the measure for the rest. Reclaims run at every 256th
    // read, so they also fall in the middle of later rounds: the second comes 12 reads into round
    // 1.
    if (round == 0) afterFirst = std::filesystem::file_size(path);
  }
  EXPECT_EQ((*q)->Len(), 0);
  // About 16 MB pass through in all, so a file that kept everything would be near eight times the
  // first size.
  EXPECT_LT(std::filesystem::file_size(path), 2 * afterFirst);
  // Reading on after a reclaim still finds what came later.
  ASSERT_FALSE((*q)->Enqueue(Item("last")));
  EXPECT_EQ(*(*q)->Dequeue(), "last");
}

TEST_F(QueueTest, OldRecordsOfALeftFileAreNeverRead) {
  {
    // Left behind by an earlier run.
    auto db = kv::DB::Open(dir_ + "/queue.3.q");
    ASSERT_TRUE(db);
    // The inner block closes this store before the queue opens the file, since its lock would
    // otherwise make New move on to number 4.
    ASSERT_FALSE((*db)->Update([](kv::WriteTx& tx) -> Error {
      auto b = tx.CreateBucket("upload_queue");
      return b ? b->Put("0", "stale") : b.error();
    }));
  }
  ASSERT_TRUE(Exists("queue.3.q"));
  auto q = Queue::New(fsenv::Default(), Dir(), 3);
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->Len(), 0);
  EXPECT_TRUE(errors::Is((*q)->Dequeue().error(), ErrQueueEmpty()));
  // Written under key "0", where "stale" was, so reading "fresh" back shows that the old value was
  // replaced.
  ASSERT_FALSE((*q)->Enqueue(Item("fresh")));
  EXPECT_EQ(*(*q)->Dequeue(), "fresh");
}

TEST_F(QueueTest, SkipsNumbersOthersHold) {
  // Another process holds queue.0.q: its lock is not given up within the second.
  int fd = ::open((dir_ + "/queue.0.q").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, so a second open of the file conflicts with it
  // even within one process.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  auto q = Queue::New(fsenv::Default(), Dir(), 0);
  ASSERT_TRUE(q) << q.error().Message();
  // Shows that New waited out the lock timeout on number 0 before it moved on.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ((*q)->Path().String(), dir_ + "/queue.1.q");
  // This process's own open queue is skipped at once.
  auto next = Queue::New(fsenv::Default(), Dir(), 1);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->Path().String(), dir_ + "/queue.2.q");
  close(fd);
}

TEST_F(QueueTest, FailuresAreReported) {
  auto none = Queue::New(fsenv::Default(), NewFromAbsolute(dir_, "missing"), 7);
  ASSERT_FALSE(none);
  // The last number tried is 7 + 255 = 262, and its error is the one returned.
  EXPECT_NE(none.error().Message().find("queue.262.q"), std::string::npos) << none.error().Message();

  // Declared before the queue, which keeps a reference to it and so must be destroyed first.
  NoRemoveEnv env;
  auto q = Queue::New(env, Dir(), 0);
  ASSERT_TRUE(q);
  Error err = (*q)->Close();
  // The store itself closed, so the error comes from removing the queue file; the failed removal
  // of the "-lock" file is not reported.
  EXPECT_EQ(errors::ErrnoOf(err), EIO);
  EXPECT_TRUE(Exists("queue.0.q"));
}

}  // namespace diskqueue_test
}  // namespace
}  // namespace qorsa::diskqueue
