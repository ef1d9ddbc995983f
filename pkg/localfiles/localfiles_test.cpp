/*
 * Tests the checksum index, its path locks and the copying of local files against a real store
 * file in a temporary directory. LocalFilesTest supplies the directory, two root folders and
 * helpers that change or inspect the store file while the index is closed; CopyTest adds an open
 * index with both roots registered. Most checks queue entries, force a flush and compare what Find
 * returns, because Find sees stored paths only. Threaded tests cover queueing during flushes and
 * during a move.
 */
#include "pkg/localfiles/localfiles.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/capturedlog.h"
#include "pkg/localfiles/port.h"
#include "tools/testsupport/mapped.h"
#include "tools/testsupport/openfiles.h"

namespace qorsa::localfiles {
namespace {
namespace localfiles_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Checksums of the very texts that the copy tests write to disk, so a file with "content a"
// verifies as kSumA and one with "content b" does not.
const std::string kSumA = md5::Checksum("content a");
const std::string kSumB = md5::Checksum("content b");

std::vector<std::string> Texts(const std::vector<LPath>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// Starts without an open index, so that a test can shape the store file with Prepare before it
// calls Open.
class LocalFilesTest : public ::testing::Test {
 protected:
  LocalFilesTest() {
    // mkdtemp writes the final name into its argument, hence an array and not a string literal.
    char tmpl[] = "/tmp/localfiles.XXXXXX";
    dir = localpath::NewFromAbsolute(mkdtemp(tmpl));
    store = dir.Join("localfiles");
    rootA = dir.Join("a");
    rootB = dir.Join("b");
    std::filesystem::create_directories(rootA.String());
    std::filesystem::create_directories(rootB.String());
  }
  ~LocalFilesTest() override {
    // Tests that close the index for good also reset db, so this closes only what is still open.
    if (db) (void)db->Close();
    std::filesystem::remove_all(dir.String());
  }

  // The store refuses a second open of the same file, so an earlier index has to be closed first.
  // A failed assertion leaves only this helper, not the calling test.
  void Open() {
    auto opened = NewDB(fsenv::Default(), store);
    ASSERT_TRUE(opened.db) << opened.err.Message();
    ASSERT_FALSE(opened.err) << opened.err.Message();
    db = std::move(opened.db);
  }

  // Writes into the store file directly, with the index closed.
  void Prepare(const std::function<Error(kv::WriteTx&)>& fn) {
    auto kvdb = kv::DB::Open(store.String());
    ASSERT_TRUE(kvdb);
    ASSERT_FALSE((*kvdb)->Update(fn));
    ASSERT_FALSE((*kvdb)->Close());
  }

  // Opens the file itself and therefore needs the index closed, just like Prepare.
  std::vector<std::string> TopBuckets() {
    std::vector<std::string> names;
    auto kvdb = kv::DB::Open(store.String());
    EXPECT_TRUE(kvdb);
    (void)(*kvdb)->View([&](kv::ReadTx& tx) {
      return tx.ForEach([&](std::string_view n, kv::Bucket&) {
        names.emplace_back(n);
        return Error();
      });
    });
    (void)(*kvdb)->Close();
    return names;
  }

  void Write(const LPath& p, std::string_view content) {
    // Missing parent folders are made first; without them the stream would fail to open and write
    // nothing, with no error raised.
    std::filesystem::create_directories(p.Dir()->String());
    std::ofstream(p.String(), std::ios::trunc) << content;
  }
  // A file that cannot be opened reads as an empty string.
  std::string Read(const LPath& p) {
    std::ifstream f(p.String());
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<std::string> Listing(const LPath& d) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d.String())) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted for comparison.
    std::sort(out.begin(), out.end());
    return out;
  }

  LPath dir, store, rootA, rootB;
  std::unique_ptr<LocalFileDBImpl> db;
};

TEST_F(LocalFilesTest, StartupCheck) {
  // The version and the settings bucket vary separately, so that a bucket without a version can be
  // told from no bucket at all.
  struct Case {
    const char* name;
    std::optional<std::string> version;  // nothing: no "settings" bucket at all
    bool settingsWithoutVersion;
    bool keepsRoots;
    std::string logLine;
  };
  // Only a version that parses and matches by number keeps the roots. The update line needs two
  // parsed versions, so "one.two" and a missing version erase the roots without logging.
  const std::vector<Case> cases = {
      {"fresh store", std::nullopt, false, false, "localfiles.init => 1.1.0"},
      {"older version", "1.0.0", false, false, "localfiles.init updating from 1.0.0 to 1.1.0"},
      {"same version without build", "1.1", false, true, ""},
      {"same version", "1.1.0", false, true, ""},
      {"unparsable version", "one.two", false, false, ""},
      {"missing version", std::nullopt, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins with a new store file; the lock file beside it goes as well.
    std::filesystem::remove(store.String());
    std::filesystem::remove(store.String() + "-lock");
    Prepare([&](kv::WriteTx& tx) -> Error {
      if (c.version || c.settingsWithoutVersion) {
        auto s = tx.CreateBucket("settings");
        if (!s) return s.error();
        if (c.version) (void)s->Put("VERSION", *c.version);
      }
      // The root bucket shows whether the start-up check erased the roots or kept them.
      auto r = tx.CreateBucket(rootA.String());
      if (!r) return r.error();
      (void)r->Put(kSumA, R"({"list":["/x"]})");
      // Expected to vanish in every case, the matching versions included, because it is deleted
      // before the version is looked at.
      auto legacy = tx.CreateBucket("downloadedFilesBucket");
      return legacy ? Error() : legacy.error();
    });
    // Capturing has to start before Open, which runs the start-up check and logs from it.
    log::CapturedLog logged;
    Open();
    ASSERT_FALSE(db->Close());
    db.reset();
    if (!c.logLine.empty()) {
      EXPECT_TRUE(logged.Has(c.logLine)) << logged.lines();
    } else {
      // The prefix is common to both start-up messages, so this rules out either.
      EXPECT_FALSE(logged.Has("localfiles.init")) << logged.lines();
    }
    if (c.keepsRoots) {
      EXPECT_THAT(TopBuckets(), ElementsAre(rootA.String(), "settings"));
    } else {
      EXPECT_THAT(TopBuckets(), ElementsAre("settings"));
    }
  }
}

TEST_F(LocalFilesTest, QueueingNeedsARegisteredRootAboveThePath) {
  Open();
  ASSERT_FALSE(db->AddRoot(rootA));
  // A root is not below itself, so it cannot be queued as a path.
  EXPECT_EQ(db->Add(kSumA, rootA).Message(), "cannot find root for path " + rootA.String());
  EXPECT_EQ(db->Add(kSumA, rootB.Join("x")).Message(), "cannot find root for path " + rootB.Join("x").String());
  // "ax" begins with the text of root "a" but is not inside it; roots match by folder, not by text
  // prefix.
  EXPECT_EQ(db->Remove(kSumA, dir.Join("ax")).Message(), "cannot find root for path " + dir.Join("ax").String());
  EXPECT_FALSE(db->Add(kSumA, rootA.Join("x")));
}

TEST_F(LocalFilesTest, PendingEntriesAreSeenOnlyAfterAFlush) {
  Open();
  ASSERT_FALSE(db->AddRoot(rootA));
  ASSERT_FALSE(db->Add(kSumA, rootA.Join("f")));
  // Find does not flush, so the queued entry is still invisible.
  EXPECT_THAT(Texts(db->Find(kSumA).value()), IsEmpty());
  std::vector<std::string> seen;
  // kSumB has no entry, so the visitor runs once, for kSumA. FindChecksums flushes first, which
  // also makes the path visible to the Find below.
  ASSERT_FALSE(db->FindChecksums({kSumA, kSumB}, [&](const std::string& sum, const LPath& p, const LPath& root) {
    seen.push_back(sum + " " + p.String() + " " + root.String());
  }));
  EXPECT_THAT(seen, ElementsAre(kSumA + " " + rootA.Join("f").String() + " " + rootA.String()));
  EXPECT_THAT(Texts(db->Find(kSumA).value()), ElementsAre(rootA.Join("f").String()));
}

TEST_F(LocalFilesTest, The51stEntryOfOneRootFlushesEveryRoot) {
  Open();
  ASSERT_FALSE(db->AddRoot(rootA));
  ASSERT_FALSE(db->AddRoot(rootB));
  ASSERT_FALSE(db->Add(kSumB, rootB.Join("only")));
  // Exactly 50 entries sit at the limit without passing it, so nothing is written yet.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(db->Add(kSumA, rootA.Join("f" + std::to_string(i))));
  EXPECT_THAT(Texts(db->Find(kSumB).value()), IsEmpty());
  // The 51st entry passes the limit, and the flush it starts writes the single entry of the other
  // root too.
  ASSERT_FALSE(db->Add(kSumA, rootA.Join("f50")));
  EXPECT_EQ(db->Find(kSumA).value().size(), 51u);
  EXPECT_THAT(Texts(db->Find(kSumB).value()), ElementsAre(rootB.Join("only").String()));
}

// Flushes read pages all over the file, keyed by checksum as it is. Each flush gives back the
// pages it mapped, so that many uploads never hold the whole store resident; every path stays
// found, also after a reopen.
TEST_F(LocalFilesTest, FlushesKeepNoPagesMappedAndLoseNoPath) {
  Open();
  ASSERT_FALSE(db->AddRoot(rootA));
  constexpr int kFiles = 20000;
  // The long name makes the store big enough to measure: 20000 names of 150 bytes are 3 MB before
  // any checksum or page overhead.
  const std::string name(150, 'n');
  auto sum = [](int i) { return md5::Checksum("content " + std::to_string(i)); };
  long most = 0;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_FALSE(db->Add(sum(i), rootA.Join(name + std::to_string(i))));
    // Right after the flush that the 51st entry started.
    if (i % 51 == 50) most = std::max(most, testsupport::MappedKb(store.String()));
  }
  // 392 flushes cover 19992 entries; this one writes the last 8.
  ASSERT_FALSE(db->ForceFlush());
  auto all = [&]() {
    std::set<std::string> sums;
    for (int i = 0; i < kFiles; ++i) sums.insert(sum(i));
    int found = 0;
    EXPECT_FALSE(db->FindChecksums(sums, [&](const std::string& s, const LPath& p, const LPath& root) {
      // The digits after the long name give the file's number, so a path counts only if it was
      // stored under its own checksum.
      found += root.Equal(rootA) && s == sum(std::stoi(p.String().substr(rootA.Join(name).String().size())));
    }));
    return found;
  };
  ASSERT_EQ(all(), kFiles);
  // The full read just made does not give its pages back, so this shows how much of the store can
  // be mapped at once.
  const long whole = testsupport::MappedKb(store.String());
  ASSERT_GT(whole, 6000) << "the paths are too few to show flushes that keep the store mapped";
  EXPECT_LT(most, 200) << "flushing kept pages of the " << whole << " kB store mapped";

  ASSERT_FALSE(db->Close());
  db.reset();
  Open();
  // Registering the root again keeps the bucket and its stored paths.
  ASSERT_FALSE(db->AddRoot(rootA));
  EXPECT_EQ(all(), kFiles);
}

// Uploads queue their entries from many threads while earlier entries are being written: every
// path ends as its own thread's last call left it, whichever flush wrote it.
TEST_F(LocalFilesTest, EntriesQueuedFromManyThreadsReachTheStoreInTheirOrder) {
  Open();
  ASSERT_FALSE(db->AddRoot(rootA));
  constexpr int kThreads = 8, kPaths = 12, kRounds = 30;
  // Three checksums for twelve paths, so threads keep changing the same stored lists and not only
  // their own.
  const std::vector<std::string> sums = {kSumA, kSumB, md5::Checksum("content c")};
  // Path p of thread t is added and removed by turns under checksum sums[p % 3]; the last
  // round adds the even paths and leaves the odd ones removed.
  std::vector<std::thread> threads;
  // Failures in the threads are counted and checked once after the join.
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int p = 0; p < kPaths; ++p) {
          const LPath path = rootA.Join(fmt::format("t{}/p{}", t, p));
          const std::string& sum = sums[size_t(p) % sums.size()];
          failed += bool(db->Add(sum, path));
          // In rounds 0 to 28 every path is removed again; in round 29 only the odd ones are. That
          // makes 714 calls per thread and 5712 in all, so many flushes run while other threads
          // queue.
          if (r < kRounds - 1 || p % 2 == 1) failed += bool(db->Remove(sum, path));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failed.load(), 0);
  ASSERT_FALSE(db->ForceFlush());
  for (size_t i = 0; i < sums.size(); ++i) {
    std::vector<std::string> want;
    for (int t = 0; t < kThreads; ++t) {
      // Even paths only. For sums[0] these are p0 and p6 of each thread, 16 paths in all.
      for (int p = 0; p < kPaths; p += 2) {
        if (size_t(p) % sums.size() == i) want.push_back(rootA.Join(fmt::format("t{}/p{}", t, p)).String());
      }
    }
    auto got = db->Find(sums[i]);
    ASSERT_TRUE(got);
    // Order is left open, since it depends on how the threads interleave and a removal moves the
    // last path into the gap.
    EXPECT_THAT(Texts(*got), ::testing::UnorderedElementsAreArray(want)) << "checksum " << i;
  }
}

// A root moved while uploads queue entries below it, some of them in a flush under way: every
// entry that was queued before the move is found below the new root.
TEST_F(LocalFilesTest, ARootMovedWhileItsEntriesAreWrittenKeepsEveryQueuedEntry) {
  Open();
  ASSERT_FALSE(db->AddRoot(rootA));
  constexpr int kThreads = 6;
  auto sum = [](int t, int i) { return md5::Checksum(fmt::format("{} {}", t, i)); };
  std::vector<int> queued(kThreads, 0);
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Until the move leaves the path without a root.
    threads.emplace_back([&, t] {
      // The first failing Add ends the loop, which happens once the move has unregistered rootA;
      // that entry is not counted.
      for (int i = 0; !db->Add(sum(t, i), rootA.Join(fmt::format("t{}/f{}", t, i))); ++i) {
        // Each thread writes its own element, and the vector is read only after the join, so plain
        // ints are enough.
        ++queued[size_t(t)];
        ++total;
      }
    });
  }
  while (total.load() < 600) std::this_thread::yield();
  // At least 600 entries are queued by now, far more than one flush takes, so the move meets
  // stored entries as well as pending ones.
  ASSERT_FALSE(db->MoveRoot(rootA, rootB));
  for (auto& th : threads) th.join();
  ASSERT_FALSE(db->ForceFlush());
  std::set<std::string> sums;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < queued[size_t(t)]; ++i) sums.insert(sum(t, i));
  }
  std::set<std::string> found;
  ASSERT_FALSE(db->FindChecksums(sums, [&](const std::string& s, const LPath& p, const LPath& root) {
    // Paths still listed under another root are not counted as found.
    if (root.Equal(rootB)) found.insert(s + " " + p.String());
  }));
  std::set<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < queued[size_t(t)]; ++i) want.insert(sum(t, i) + " " + rootB.Join(fmt::format("t{}/f{}", t, i)).String());
  }
  // The sizes are compared first, for a short message before the full sets are printed.
  EXPECT_EQ(found.size(), want.size());
  EXPECT_EQ(found, want);
}

TEST_F(LocalFilesTest, ListsKeepOnePathOnceAndLoseEmptyKeys) {
  Open();
  ASSERT_FALSE(db->AddRoot(rootA));
  // Added and removed within one flush: the entries are applied in order and leave nothing behind.
  ASSERT_FALSE(db->Add(kSumA, rootA.Join("gone")));
  ASSERT_FALSE(db->Remove(kSumA, rootA.Join("gone")));
  ASSERT_FALSE(db->Add(kSumA, rootA.Join("p")));
  // The same path with a trailing slash equals the first one, so it is not listed again and the
  // first text stays.
  ASSERT_FALSE(db->Add(kSumA, localpath::NewFromAbsolute(rootA.Join("p").String() + "/")));
  ASSERT_FALSE(db->Add(kSumA, rootA.Join("q")));
  ASSERT_FALSE(db->ForceFlush());
  EXPECT_THAT(Texts(db->Find(kSumA).value()), ElementsAre(rootA.Join("p").String(), rootA.Join("q").String()));

  ASSERT_FALSE(db->Add(kSumB, rootA.Join("b")));
  ASSERT_FALSE(db->Remove(kSumA, rootA.Join("p")));
  ASSERT_FALSE(db->Remove(kSumA, rootA.Join("q")));
  ASSERT_FALSE(db->Close());  // flushes
  db.reset();
  // Read directly from the store, because Find cannot tell a deleted key from an empty list.
  auto kvdb = kv::DB::Open(store.String());
  ASSERT_TRUE(kvdb);
  (void)(*kvdb)->View([&](kv::ReadTx& tx) {
    auto b = tx.GetBucket(rootA.String());
    EXPECT_TRUE(b.has_value());
    EXPECT_FALSE(b->Get(kSumA).has_value());  // the last path took the key with it
    // Pins the exact stored text, which has no spaces and a single "list" member.
    EXPECT_EQ(b->Get(kSumB).value_or(""), R"({"list":[")" + rootA.Join("b").String() + R"("]})");
    return Error();
  });
  (void)(*kvdb)->Close();
}

TEST_F(LocalFilesTest, RootsComeAndGo) {
  Open();
  ASSERT_FALSE(db->AddRoot(rootA));
  ASSERT_FALSE(db->Add(kSumA, rootA.Join("dropped")));
  ASSERT_FALSE(db->AddRoot(rootA));  // again: pending entries dropped
  ASSERT_FALSE(db->ForceFlush());
  EXPECT_THAT(Texts(db->Find(kSumA).value()), IsEmpty());

  EXPECT_TRUE(db->RemoveRoot(rootB));  // no bucket: an error
  // This entry is flushed, so the removal has to take stored paths away and not just pending ones.
  ASSERT_FALSE(db->Add(kSumA, rootA.Join("kept")));
  ASSERT_FALSE(db->ForceFlush());
  ASSERT_FALSE(db->RemoveRoot(rootA));
  EXPECT_THAT(Texts(db->Find(kSumA).value()), IsEmpty());
  EXPECT_TRUE(db->Add(kSumA, rootA.Join("x")));  // unregistered
}

TEST_F(LocalFilesTest, AMovedRootKeepsItsStoredAndPendingPathsBelowTheNewRoot) {
  Open();
  const LPath moved = dir.Join("moved");
  ASSERT_FALSE(db->AddRoot(rootA));
  ASSERT_FALSE(db->AddRoot(rootB));
  // Both roots store a path under the same checksum, so the move must leave the other root's path
  // alone.
  ASSERT_FALSE(db->Add(kSumA, rootA.Join("docs", "stored")));
  ASSERT_FALSE(db->Add(kSumA, rootB.Join("other")));
  ASSERT_FALSE(db->ForceFlush());
  // Left unflushed on purpose, to be still pending when the root moves.
  ASSERT_FALSE(db->Add(kSumB, rootA.Join("pending")));

  ASSERT_FALSE(db->MoveRoot(rootA, moved));
  // Seen without a flush, because stored paths are rewritten in the move's own transaction.
  EXPECT_THAT(Texts(db->Find(kSumA).value()),
              UnorderedElementsAre(moved.Join("docs", "stored").String(), rootB.Join("other").String()));
  ASSERT_FALSE(db->ForceFlush());
  // The pending entry was rewritten in the queue and needed the flush to become visible.
  EXPECT_THAT(Texts(db->Find(kSumB).value()), ElementsAre(moved.Join("pending").String()));
  // The new root takes entries, the old one is no longer registered.
  EXPECT_FALSE(db->Add(kSumB, moved.Join("new")));
  EXPECT_TRUE(db->Add(kSumB, rootA.Join("x")));
  // Takes effect only if the stored path really was rewritten, since a removal looks for an equal
  // path.
  ASSERT_FALSE(db->Remove(kSumA, moved.Join("docs", "stored")));
  ASSERT_FALSE(db->ForceFlush());
  EXPECT_THAT(Texts(db->Find(kSumA).value()), ElementsAre(rootB.Join("other").String()));
  ASSERT_FALSE(db->Close());
  db.reset();
  EXPECT_THAT(TopBuckets(), UnorderedElementsAre(rootB.String(), moved.String(), "settings"));
}

TEST_F(LocalFilesTest, MovingARootWithoutABucketRegistersTheNewRoot) {
  Open();
  const LPath moved = dir.Join("moved");
  // rootA was never added, so there is no bucket to take over and the move still succeeds.
  ASSERT_FALSE(db->MoveRoot(rootA, moved));
  EXPECT_FALSE(db->Add(kSumA, moved.Join("f")));
  ASSERT_FALSE(db->ForceFlush());
  EXPECT_THAT(Texts(db->Find(kSumA).value()), ElementsAre(moved.Join("f").String()));
  // A value the index cannot read fails the move and stays where it was.
  ASSERT_FALSE(db->Close());
  db.reset();
  Prepare([&](kv::WriteTx& tx) -> Error {
    auto r = tx.CreateBucket(rootB.String());
    return r->Put(kSumA, "{not json");
  });
  Open();
  // The new bucket is created before the bad value is read, so the failure has to undo that as
  // well.
  EXPECT_TRUE(db->MoveRoot(rootB, dir.Join("elsewhere")));
  ASSERT_FALSE(db->Close());
  db.reset();
  // "elsewhere" is absent: the failed transaction left nothing behind.
  EXPECT_THAT(TopBuckets(), UnorderedElementsAre(rootB.String(), moved.String(), "settings"));
}

TEST_F(LocalFilesTest, AReopenedIndexWritesToTheNewFileWithoutTheOldRoots) {
  Open();
  ASSERT_FALSE(db->AddRoot(rootA));
  ASSERT_FALSE(db->Add(kSumA, rootA.Join("old")));
  ASSERT_FALSE(db->ForceFlush());
  // Belongs to a root of the old file and must not turn up in the new one.
  ASSERT_FALSE(db->Add(kSumB, rootA.Join("pending")));
  // The file goes while the index holds it open, as a logout's clean-up does.
  std::filesystem::remove(store.String());
  // Confirms the setup: the removed file is still held open, so writes would go to a file without
  // a name.
  EXPECT_FALSE(testsupport::DeletedOpenFilesUnder(dir.String()).empty());
  ASSERT_FALSE(db->Reopen());
  // Reopen let go of the old file's handle.
  EXPECT_THAT(testsupport::DeletedOpenFilesUnder(dir.String()), IsEmpty());
  EXPECT_THAT(Texts(db->Find(kSumA).value()), IsEmpty());
  EXPECT_TRUE(db->Add(kSumB, rootA.Join("x")));  // the old file's roots are gone

  ASSERT_FALSE(db->AddRoot(rootB));
  ASSERT_FALSE(db->Add(kSumB, rootB.Join("new")));
  // Close flushes, so the entry just queued is on disk before the index opens again.
  ASSERT_FALSE(db->Close());
  // A closed index opens again too, and what it was given last is in the file on disk.
  ASSERT_FALSE(db->Reopen());
  EXPECT_THAT(Texts(db->Find(kSumB).value()), ElementsAre(rootB.Join("new").String()));
  ASSERT_FALSE(db->Close());
  db.reset();
  EXPECT_THAT(TopBuckets(), UnorderedElementsAre(rootB.String(), "settings"));
}

TEST_F(LocalFilesTest, ADamagedValueFailsTheFlushAndKeepsTheEntries) {
  Prepare([&](kv::WriteTx& tx) -> Error {
    // With the current version stored, the start-up check keeps the damaged bucket; without it the
    // bucket would be erased before the test begins.
    auto s = tx.CreateBucket("settings");
    (void)s->Put("VERSION", "1.1.0");
    auto r = tx.CreateBucket(rootA.String());
    return r->Put(kSumA, "{not json");
  });
  Open();
  ASSERT_FALSE(db->AddRoot(rootA));
  ASSERT_FALSE(db->Add(kSumA, rootA.Join("x")));
  // The stored value must be parsed before a path can be added to it, so the whole flush fails.
  EXPECT_TRUE(db->ForceFlush());
  EXPECT_TRUE(db->ForceFlush());  // still dirty: tried again
  EXPECT_FALSE(db->Find(kSumA));
  EXPECT_TRUE(db->Close());  // the flush fails, so the store stays open
  // Drops the damaged bucket together with the pending entry, which lets the flush inside the next
  // Close succeed.
  ASSERT_FALSE(db->RemoveRoot(rootA));
  ASSERT_FALSE(db->Close());
  db.reset();
}

TEST(PathList, Parse) {
  struct Case {
    std::string in;
    bool ok;
    std::vector<std::string> want;
  };
  // An absent or null list means no paths, and backslashes come back as slashes. Wrong types, a
  // bare array, cut-off JSON and empty input are errors.
  const std::vector<Case> cases = {
      {R"({"list":["/a","/b c"]})", true, {"/a", "/b c"}},
      {R"({"list":["\\a\\b"]})", true, {"/a/b"}},
      {R"({})", true, {}},
      {R"({"list":null})", true, {}},
      {R"({"list":"/a"})", false, {}},
      {R"({"list":[1]})", false, {}},
      {R"(["/a"])", false, {}},
      {"{", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParsePathList(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(Texts(*got), c.want) << c.in;
    }
  }
  // A quote inside a path is escaped, so the value stays valid JSON.
  EXPECT_EQ(EncodePathList({localpath::NewFromAbsolute("/a\"b")}), R"({"list":["/a\"b"]})");
}

TEST(PathLocks, SamePathWaitsOthersDoNot) {
  PathLocker locker;
  auto a = locker.WaitForLock(localpath::NewFromAbsolute("/x"));
  auto other = locker.WaitForLock(localpath::NewFromAbsolute("/x/"));  // another text: no wait
  std::promise<void> got;
  std::thread t([&] {
    auto second = locker.WaitForLock(localpath::NewFromAbsolute("/x"));
    got.set_value();
    second->Release();
  });
  auto f = got.get_future();
  // Still waiting after 50 ms, because the first lock on the same text is held.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  // Must come before the join, since the thread ends only after it has had the lock.
  a->Release();
  // The five seconds are an upper limit; a working lock is handed over long before.
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  t.join();
  other->Release();

  Unavailable none;  // the stand-in's locks work too
  auto l = none.WaitForLock(localpath::NewFromAbsolute("/x"));
  EXPECT_TRUE(none.ForceFlush());
  l->Release();
}

// Opens the index with both roots registered, so candidates can be queued under one root and
// copied into the other.
class CopyTest : public LocalFilesTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_FALSE(db->AddRoot(rootA));
    ASSERT_FALSE(db->AddRoot(rootB));
  }
  bool Copy(const LPath& dest, const std::string& sum = kSumA) {
    LocalCopyRequest req;
    req.DestPath = dest;
    req.Checksum = sum;
    // The length of "content a" and of "content b", so a mismatch in these tests is one of content
    // and not of size.
    req.Size = 9;
    return TryCopyFromDBPath(*db, req, fsenv::Default(), stats);
  }
  iostats::IOStats stats{concurrent::RealClock()};
};

TEST_F(CopyTest, CopiesAVerifiedCandidate) {
  log::CapturedLog logged;
  LPath src = rootA.Join("src.txt");
  Write(src, "content a");
  ASSERT_FALSE(db->Add(kSumA, rootA.Join("vanished.txt")));  // listed first, gone from disk
  ASSERT_FALSE(db->Add(kSumA, src));
  // Neither "new" nor "folder" exists yet; the copy has to create them.
  LPath dest = rootB.Join("new/folder/dest.txt");
  EXPECT_TRUE(Copy(dest));
  EXPECT_EQ(Read(dest), "content a");
  EXPECT_TRUE(logged.Has("localdb.found " + kSumA + " in file " + src.String() + ", copied to " + dest.String()));
  EXPECT_FALSE(logged.Has("localdb.checksumerr"));  // the vanished one is skipped silently
  // Only the finished file remains, with no temporary file beside it.
  EXPECT_THAT(Listing(*dest.Dir()), ElementsAre("dest.txt"));
  auto s = stats.GetIOStats().all();
  // Nine bytes is one reading of the source; the vanished candidate adds nothing.
  EXPECT_EQ(s.diskread().completedbytes(), 9);
  EXPECT_EQ(s.diskwrite().completedbytes(), 9);
  EXPECT_EQ(s.diskwrite().completedfiles(), 1);
  // A candidate that is missing from disk is passed over, but its entry stays in the index.
  EXPECT_THAT(Texts(db->Find(kSumA).value()), ::testing::Contains(rootA.Join("vanished.txt").String()));
}

TEST_F(CopyTest, DestinationAlreadyRightOrNothingToCopy) {
  log::CapturedLog logged;
  EXPECT_FALSE(Copy(rootB.Join("x")));  // no candidates

  LPath dest = rootB.Join("d.txt");
  Write(dest, "content a");
  ASSERT_FALSE(db->Add(kSumA, dest));
  // True without a copy, because the destination itself is listed and its content verifies.
  EXPECT_TRUE(Copy(dest));
  EXPECT_TRUE(logged.Has("localdb.foundinplace " + kSumA + " ok in file " + dest.String() + " => nocopy"));

  Write(dest, "content b");  // changed since: the entry goes, nothing is copied
  EXPECT_FALSE(Copy(dest));
  ASSERT_FALSE(db->ForceFlush());
  EXPECT_THAT(Texts(db->Find(kSumA).value()), IsEmpty());
  EXPECT_THAT(Texts(db->Find(kSumB).value()), IsEmpty());  // the download lists it again itself
  // The false result leaves the file as it was, for the caller's download to replace.
  EXPECT_EQ(Read(dest), "content b");
}

TEST_F(CopyTest, AStaleCandidateIsNeverCopiedAndIsRelisted) {
  log::CapturedLog logged;
  LPath src = rootA.Join("src.txt");
  Write(src, "content b");  // indexed as a, changed since
  ASSERT_FALSE(db->Add(kSumA, src));
  LPath dest = rootB.Join("dest.txt");
  // Existing content makes an unwanted overwrite visible.
  Write(dest, "old");
  EXPECT_FALSE(Copy(dest));
  EXPECT_EQ(Read(dest), "old");
  EXPECT_TRUE(logged.Has("localdb.checksumerr " + src.String() + ": expected checksum " + kSumA +
                         " != actual checksum " + kSumB));
  // The corrections are only queued by the failed copy, so they are flushed before Find looks.
  ASSERT_FALSE(db->ForceFlush());
  EXPECT_THAT(Texts(db->Find(kSumA).value()), IsEmpty());
  // The candidate is moved to the checksum it really has, where a later request can find it.
  EXPECT_THAT(Texts(db->Find(kSumB).value()), ElementsAre(src.String()));
}

TEST_F(CopyTest, RefusesALinkAtTheDestinationAndLeavesNoTemporaryFile) {
  log::CapturedLog logged;
  LPath src = rootA.Join("src.txt");
  Write(src, "content a");
  ASSERT_FALSE(db->Add(kSumA, src));
  // Lies outside both roots; writing through the link would destroy it.
  LPath target = dir.Join("outside.txt");
  Write(target, "precious");
  LPath dest = rootB.Join("link.txt");
  std::filesystem::create_symlink(target.String(), dest.String());
  EXPECT_FALSE(Copy(dest));
  EXPECT_EQ(Read(target), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(dest.String()));
  EXPECT_TRUE(logged.Has("localdb.copy error copying from " + src.String()));
  // The refused copy adds no file to the folder.
  EXPECT_THAT(Listing(rootB), ElementsAre("link.txt"));
}

TEST_F(CopyTest, AMismatchOnTheWayLeavesTheDestinationUntouched) {
  LPath src = rootA.Join("src.txt");
  Write(src, "content a");
  LPath dest = rootB.Join("dest.txt");
  Write(dest, "old");
  // The size is right but the wanted checksum is that of other content, so the mismatch shows only
  // once the bytes are read.
  Error err = CopyVerified(fsenv::Default(), stats, src, dest, kSumB, 9);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("changed while it was copied"));
  EXPECT_EQ(Read(dest), "old");
  EXPECT_THAT(Listing(rootB), ElementsAre("dest.txt"));
  std::filesystem::create_directory(rootB.Join("adir").String());
  // A folder at the destination is refused even though source and checksum match.
  EXPECT_TRUE(CopyVerified(fsenv::Default(), stats, src, rootB.Join("adir"), kSumA, 9));
  // With the right checksum the same call replaces the existing regular file.
  ASSERT_FALSE(CopyVerified(fsenv::Default(), stats, src, dest, kSumA, 9));
  EXPECT_EQ(Read(dest), "content a");
}

}  // namespace localfiles_test
}  // namespace
}  // namespace qorsa::localfiles
