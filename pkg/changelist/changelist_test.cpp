#include "pkg/changelist/changelist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "pkg/changelist/testitem.h"
#include "pkg/datetime/datetime.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/log/capturedlog.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::changelist {
namespace {
namespace changelist_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;


// Takes the same milliseconds as the items' stamps, so At(20000) is exactly the time of an item
// stamped 20000.
concurrent::Time At(int64_t ms) { return concurrent::Time(std::chrono::milliseconds(ms)); }

// Opens the log without a gathering interval, so the worker writes as soon as it gets a job. Tests
// still need WaitIdle, because Add returns before anything is stored.
class ChangeListTest : public ::testing::Test {
 protected:
  ChangeListTest() {
    char tmpl[] = "/tmp/changelist.XXXXXX";
    dir = localpath::NewFromAbsolute(mkdtemp(tmpl));
    auto db = CLDB::New(dir.Join("cl"), fsenv::Default(), concurrent::RealClock());
    EXPECT_TRUE(db) << db.error().Message();
    cldb = std::move(*db);
  }
  ~ChangeListTest() override {
    // Destroying the log joins the worker and closes the database, which has to happen before the
    // folder under it is removed.
    cldb.reset();
    std::filesystem::remove_all(dir.String());
  }

  // Renders each item as "Type path@millis", in the order the callback gets them, so one string
  // comparison covers kind, path, stamp and order.
  std::vector<std::string> Query(ChangeList& cl, QuerySettings q) {
    std::vector<std::string> out;
    Error err = cl.Query(q, [&](const Item& i) {
      out.push_back(::changelist::Type_Name(i.changetype()) + " " + i.path() + "@" +
                    std::to_string(i.timestampunixmillis()));
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }

  // Runs sql on the database file with a connection of its own; the first column of each row.
  std::vector<std::string> Sql(const std::string& sql) {
    // Being a separate connection, it sees committed rows alone. That lets a test tell what is in
    // the file from what still waits in the log's queue.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(cldb->FilePath().c_str(), &db), SQLITE_OK);
    std::vector<std::string> rows;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* p, int, char** vals, char**) {
          // SQLite hands over a NULL column as a null pointer, from which a std::string must not
          // be built. Returning 0 asks for the next row.
          static_cast<std::vector<std::string>*>(p)->push_back(vals[0] ? vals[0] : "NULL");
          return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    return rows;
  }

  LPath dir;
  std::unique_ptr<CLDB> cldb;
  LPath root = localpath::NewFromAbsolute("/home/u/Sync");
};

TEST_F(ChangeListTest, NewestItemsAtOrBeforeTheStart) {
  auto cl = cldb->ForPath(root);
  std::vector<Item> items;
  for (int i = 1; i <= 25; ++i) items.push_back(MakeItem(::changelist::Upload, "/f" + std::to_string(i), i * 1000));
  cl.Add(items);
  // It has the same stamp as /f20. If roots were mixed it would take one of the ten places and the
  // last result would be /f12 instead of /f11.
  cldb->ForPath(localpath::NewFromAbsolute("/other")).Add({MakeItem(::changelist::Upload, "/x", 20000)});
  cldb->WaitIdle();

  // Of the stamps 1000 to 25000, those up to 20000 qualify, and the ten newest of them are 20000
  // down to 11000.
  auto got = Query(cl, {At(20000), 10, AllTypes(), false});
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.front(), "Upload /f20@20000");
  EXPECT_EQ(got.back(), "Upload /f11@11000");
  // One millisecond before the oldest item finds nothing, while its exact stamp below finds it:
  // the start is inclusive.
  EXPECT_THAT(Query(cl, {At(999), 10, AllTypes(), false}), IsEmpty());
  auto n = Query(cl, {At(1000), 10, AllTypes(), false});
  EXPECT_THAT(n, ElementsAre("Upload /f1@1000"));
}

TEST_F(ChangeListTest, TypeFilters) {
  auto cl = cldb->ForPath(root);
  cl.Add({MakeItem(::changelist::Invalid, "/inv", 1), MakeItem(::changelist::Upload, "/up", 2),
          MakeItem(::changelist::Finished, "/fin", 3), MakeItem(::changelist::DeleteFile, "/del", 4)});
  cldb->WaitIdle();
  EXPECT_EQ(Query(cl, {At(10), 100, AllTypes(), false}).size(), 4u);  // Invalid too
  // Finished is the last of AllTypes. Leaving it out drops /inv as well as /fin, so an Invalid
  // item comes back for the full list but not for this shorter one.
  std::vector<Type> seven(AllTypes().begin(), AllTypes().end() - 1);  // no Finished
  EXPECT_THAT(Query(cl, {At(10), 100, seven, false}), ElementsAre("DeleteFile /del@4", "Upload /up@2"));
  EXPECT_THAT(Query(cl, {At(10), 100, {::changelist::Finished, ::changelist::Upload}, false}),
              ElementsAre("Finished /fin@3", "Upload /up@2"));
  // An empty list of kinds matches nothing; it does not mean "no filter".
  EXPECT_THAT(Query(cl, {At(10), 100, {}, false}), IsEmpty());
}

TEST_F(ChangeListTest, OnlyMostRecentEventDropsAdjacentRepeats) {
  auto cl = cldb->ForPath(root);
  cl.Add({MakeItem(::changelist::Upload, "/a", 1), MakeItem(::changelist::Upload, "/a", 2),
          MakeItem(::changelist::Upload, "/b", 3), MakeItem(::changelist::Download, "/b", 4),
          MakeItem(::changelist::Upload, "/b", 5)});
  cldb->WaitIdle();
  // Read from the newest: 5 is kept, 4 differs in kind, 3 differs from 4 and stays although it
  // equals 5, 2 is a new path, and 1 repeats 2 and is dropped.
  EXPECT_THAT(Query(cl, {At(10), 100, AllTypes(), true}),
              ElementsAre("Upload /b@5", "Download /b@4", "Upload /b@3", "Upload /a@2"));
  // The limit counts rows before the repeats are dropped.
  EXPECT_THAT(Query(cl, {At(2), 2, AllTypes(), true}), ElementsAre("Upload /a@2"));
}

TEST_F(ChangeListTest, QueryingANewRootAddsItsBucketRow) {
  auto cl = cldb->ForPath(localpath::NewFromAbsolute("/never"));
  EXPECT_THAT(Query(cl, {At(10), 10, AllTypes(), false}), IsEmpty());
  // A bucket row therefore does not prove that its root has items.
  EXPECT_THAT(Sql("SELECT path FROM buckets"), ElementsAre("/never"));
}

TEST_F(ChangeListTest, PathsAreParametersNotSql) {
  // Put into the SQL text, the quote and bracket would end the statement and start another. The
  // root goes through the buckets table and the quoted item path below through the items table.
  const std::string nasty = "/x'); DROP TABLE items; --";
  auto cl = cldb->ForPath(localpath::NewFromAbsolute(nasty));
  cl.Add({MakeItem(::changelist::Upload, "/it's", 1)});
  cldb->WaitIdle();
  EXPECT_THAT(Query(cl, {At(10), 10, AllTypes(), false}), ElementsAre("Upload /it's@1"));
  EXPECT_THAT(Sql("SELECT path FROM buckets"), ElementsAre(nasty));
}

TEST_F(ChangeListTest, TheDatabaseFileAndItsIndex) {
  struct stat st;
  ASSERT_EQ(stat(cldb->FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cldb->FilePath().String(), dir.Join("cl.sqlite").String());
  // The name filter leaves out the indexes SQLite makes by itself, for example for a UNIQUE
  // constraint.
  EXPECT_THAT(Sql("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"),
              ElementsAre("items_bucket_time"));
  // WAL mode and the vacuum setting are kept in the database file, so this fresh connection
  // reports what the log chose when it created the file.
  EXPECT_THAT(Sql("PRAGMA journal_mode"), ElementsAre("wal"));
  EXPECT_THAT(Sql("PRAGMA auto_vacuum"), ElementsAre("1"));
}

TEST_F(ChangeListTest, WatchersSeeMatchingItemsUntilTheirCallbackFails) {
  auto cl = cldb->ForPath(root);
  // The callback sends from the log's worker. Room for ten keeps a send from blocking it, which
  // would also block WaitIdle.
  auto seen = concurrent::Chan<std::string>::Make(10);
  std::thread watcher([&] {
    int calls = 0;
    Error err = cl.Watch({::changelist::Upload, ::changelist::Download}, [&](const Item& i) -> Error {
      seen.Send(i.path());
      if (++calls == 2) return errors::New("enough");
      return {};
    });
    seen.Send("ended: " + err.Message());
  });
  // The watcher registers on its own task; wait until an item reaches it.
  (void)testsupport::Eventually([&] {
    // WaitIdle returns after the probe was reported, so the loop stops at the first probe that got
    // through. The watcher has then used exactly one of its two calls, however many probes came
    // too early.
    cl.Add({MakeItem(::changelist::Upload, "/probe", 1)});
    cldb->WaitIdle();
    return seen.Len() > 0;
  }, 10s);
  EXPECT_EQ(seen.Recv(), std::optional<std::string>("/probe"));
  // /del is not among the watched kinds and does not count as a call. /down is the second call and
  // fails, so the watcher is removed before /after is reported, though all three came in one Add.
  cl.Add({MakeItem(::changelist::DeleteFile, "/del", 2), MakeItem(::changelist::Download, "/down", 3),
          MakeItem(::changelist::Upload, "/after", 4)});
  cldb->WaitIdle();
  EXPECT_EQ(seen.Recv(), std::optional<std::string>("/down"));
  EXPECT_EQ(seen.Recv(), std::optional<std::string>("ended: enough"));
  watcher.join();
  // The thread has been joined, so nothing can be sent after this look.
  EXPECT_FALSE(seen.TryRecv().has_value());  // "/after" reached no one
}

TEST_F(ChangeListTest, AWatcherWithAContextSeesWhatFollowsItsRegistrationAndEndsWithTheContext) {
  auto cl = cldb->ForPath(root);
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  auto registered = concurrent::Chan<concurrent::Unit>::Make(1);
  std::mutex mu;
  std::vector<std::string> seen;
  Error ended;
  // The thread gets a copy of the context under the same name.
  std::thread watcher([&, ctx = ctx] {
    ended = cldb->Watch(ctx, AllTypes(), [&](const Item& i) -> Error {
      std::lock_guard lock(mu);
      seen.push_back(i.path());
      return {};
    }, [&] { registered.Send(concurrent::Unit{}); });
  });
  ASSERT_TRUE(registered.Recv());
  cl.Add({MakeItem(::changelist::Upload, "/first", 1), MakeItem(::changelist::Finished, "/", 2)});
  cldb->WaitIdle();
  // Cancelling comes after WaitIdle, because a cancelled Watch may leave before the items have
  // reached it.
  cancel();
  watcher.join();
  EXPECT_TRUE(errors::Is(ended, concurrent::Canceled())) << ended.Message();
  // Watch has returned and taken its watcher out, so this item is stored without a callback. Had
  // one still run, it would show up in seen.
  cl.Add({MakeItem(::changelist::Upload, "/after", 3)});
  cldb->WaitIdle();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/first", "/"}));
}

TEST_F(ChangeListTest, AddsThatQueueUpWhileTheStoreIsBusyKeepTheirOrderAndTheirRoots) {
  auto cl = cldb->ForPath(root);
  auto other = cldb->ForPath(localpath::NewFromAbsolute("/other"));
  auto registered = concurrent::Chan<concurrent::Unit>::Make(1);
  auto holding = concurrent::Chan<concurrent::Unit>::Make(1);
  auto release = concurrent::Chan<concurrent::Unit>::Make(1);
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  std::mutex mu;
  std::vector<std::string> seen;
  std::thread watcher([&, ctx = ctx] {
    (void)cldb->Watch(ctx, AllTypes(), [&](const Item& i) -> Error {
      // The first item keeps the worker here while the rest queue up behind it.
      if (i.path() == "/hold") {
        // Callbacks run on the worker, so blocking here stops it between two batches. Add needs
        // just the queue's lock and goes on, and what follows piles up for one single batch.
        holding.Send(concurrent::Unit{});
        (void)release.Recv();
      }
      std::lock_guard lock(mu);
      seen.push_back(i.path());
      return {};
    }, [&] { registered.Send(concurrent::Unit{}); });
  });
  ASSERT_TRUE(registered.Recv());
  cl.Add({MakeItem(::changelist::Upload, "/hold", 1)});
  ASSERT_TRUE(holding.Recv());
  // Runs of one root, then the other, then single adds alternating between them.
  std::vector<std::string> want{"/hold"};
  std::vector<std::string> mine{"/hold"}, theirs;
  int64_t ms = 2;
  // Sends n items in one Add with rising stamps, and notes their paths both in the overall order
  // and in the order of their root.
  auto add = [&](ChangeList& to, std::vector<std::string>& paths, const std::string& path, int n) {
    std::vector<Item> items;
    for (int i = 0; i < n; ++i) {
      const std::string p = path + std::to_string(i);
      items.push_back(MakeItem(::changelist::Upload, p, ms++));
      want.push_back(p);
      paths.push_back(p);
    }
    to.Add(items);
  };
  // The worker joins neighbouring jobs of the same root: /a and /b become one entry of five items,
  // /x is the next, and the twenty alternating adds stay separate, giving 22 entries in the batch.
  add(cl, mine, "/a", 3);
  add(cl, mine, "/b", 2);
  add(other, theirs, "/x", 2);
  for (int i = 0; i < 20; ++i) {
    // Even numbers go to root and odd ones to /other, with paths such as "/s7-0".
    add(i % 2 ? other : cl, i % 2 ? theirs : mine, "/s" + std::to_string(i) + "-", 1);
  }
  release.Send(concurrent::Unit{});
  cldb->WaitIdle();
  cancel();
  watcher.join();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, want);  // each once, in the order added
  }
  // Ids follow the order of insertion, so this checks the order in the file apart from the order
  // of the callbacks.
  EXPECT_EQ(Sql("SELECT path FROM items ORDER BY id"), want);
  const std::string byRoot = "SELECT i.path FROM items i JOIN buckets b ON i.bucket_id = b.id WHERE b.path = ";
  EXPECT_EQ(Sql(byRoot + "'" + root.String() + "' ORDER BY i.id"), mine);
  EXPECT_EQ(Sql(byRoot + "'/other' ORDER BY i.id"), theirs);
}

TEST_F(ChangeListTest, ClosedLogs) {
  auto cl = cldb->ForPath(root);
  cl.Add({MakeItem(::changelist::Upload, "/before-close", 1)});
  ASSERT_FALSE(cldb->Close());  // what was added before is stored
  EXPECT_TRUE(cldb->Closed());
  // Add has no error to return: on a closed log the items are dropped, and the query after Open
  // shows that they were not kept for later.
  cl.Add({MakeItem(::changelist::Upload, "/while-closed", 2)});
  const std::string closed = "cldb: already closed";
  EXPECT_EQ(cl.Query({At(10), 10, AllTypes(), false}, [](const Item&) { return Error(); }).Message(), closed);
  // On a closed log Watch returns at once instead of blocking, so it can be called from the test's
  // own thread.
  EXPECT_EQ(cldb->Watch(AllTypes(), [](const Item&) { return Error(); }).Message(), closed);
  EXPECT_EQ(cldb->Reset().Message(), closed);
  EXPECT_EQ(cldb->DeleteRoot(root).Message(), closed);

  ASSERT_FALSE(cldb->Open());
  ASSERT_FALSE(cldb->Open());  // already open: nothing
  EXPECT_THAT(Query(cl, {At(10), 10, AllTypes(), false}), ElementsAre("Upload /before-close@1"));

  // A second root shows that DeleteRoot removes the named root and leaves the others.
  cldb->ForPath(localpath::NewFromAbsolute("/keep")).Add({MakeItem(::changelist::Upload, "/k", 1)});
  cldb->WaitIdle();
  ASSERT_FALSE(cldb->DeleteRoot(root));
  EXPECT_THAT(Sql("SELECT path FROM buckets"), ElementsAre("/keep"));
  ASSERT_FALSE(cldb->Reset());
  // Reset empties the tables but leaves them in place, so the count still has a table to read.
  EXPECT_THAT(Sql("SELECT count(*) FROM items"), ElementsAre("0"));

  // Logout closes the open log itself before it removes the file.
  ASSERT_FALSE(cldb->Logout());
  EXPECT_FALSE(std::filesystem::exists(cldb->FilePath().String()));
  EXPECT_TRUE(cldb->Closed());
}

// A log that gathers items for an interval of a fake clock, and a watcher that collects what it
// is told.
class GatheringTest : public ChangeListTest {
 protected:
  static constexpr auto kGather = 200ms;

  GatheringTest() {
    // The base fixture has already opened a log on this path; it is closed before the gathering
    // one opens the same file.
    cldb.reset();
    auto db = CLDB::New(dir.Join("cl"), fsenv::Default(), clock, kGather);
    EXPECT_TRUE(db) << db.error().Message();
    cldb = std::move(*db);
    // Shared, because the constructor can leave as soon as the future is ready, while set_value is
    // still finishing on the watcher's thread.
    auto registered = std::make_shared<std::promise<void>>();
    auto ready = registered->get_future();
    watcher = std::thread([this, registered, ctx = ctx.first] {
      (void)cldb->Watch(ctx, AllTypes(), [this](const Item& i) -> Error {
        std::lock_guard lock(mu);
        seen.push_back(i.path());
        seenCv.notify_all();
        return {};
      }, [registered] { registered->set_value(); });
    });
    // Without this wait a test could add items before the watcher is registered, and SeenOnce
    // would wait for paths that never come.
    ready.wait();
  }
  ~GatheringTest() override {
    // Watch uses the log, so it has to return before the base destructor releases it. A test may
    // have cancelled and joined already, hence the check for joinable.
    ctx.second();
    if (watcher.joinable()) watcher.join();
  }

  // The worker waits out its interval: the items cannot have been written yet.
  void Gathering() { ASSERT_TRUE(clock.BlockUntil(1, 30s)) << "the worker never started its interval"; }
  // The paths the watcher was told of once it holds n, or what it holds after a generous bound.
  std::vector<std::string> SeenOnce(size_t n) {
    std::unique_lock lock(mu);
    // The bound turns a lost item into a failed comparison that shows what did arrive, not into a
    // hung test.
    seenCv.wait_for(lock, 30s, [&] { return seen.size() >= n; });
    return seen;
  }
  size_t Stored() { return std::stoul(Sql("SELECT count(*) FROM items").at(0)); }

  concurrent::FakeClock clock;
  std::pair<concurrent::Context, concurrent::CancelFunc> ctx = concurrent::WithCancel(concurrent::Background());
  std::mutex mu;
  std::condition_variable seenCv;
  std::vector<std::string> seen;
  std::thread watcher;
};

TEST_F(GatheringTest, ItemsWaitForTheIntervalThenGoInOneWriteInTheirOrder) {
  auto cl = cldb->ForPath(root);
  cl.Add({MakeItem(::changelist::Upload, "/a", 1)});
  // The timer must exist before the clock moves; an earlier Advance would be lost and the interval
  // would start from the later time.
  Gathering();
  // These arrive inside the running interval and do not prolong it: it still ends 200 ms after it
  // began.
  cl.Add({MakeItem(::changelist::Upload, "/b", 2), MakeItem(::changelist::Download, "/c", 3)});
  cldb->ForPath(localpath::NewFromAbsolute("/other")).Add({MakeItem(::changelist::Upload, "/x", 4)});
  cl.Add({MakeItem(::changelist::DeleteFile, "/d", 5)});
  // At 199 of 200 ms nothing may be stored or reported; the last millisecond below sets it off.
  clock.Advance(kGather - 1ms);
  EXPECT_EQ(Stored(), 0u);
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(seen, IsEmpty());
  }
  clock.Advance(1ms);
  // /x belongs to another root and sits between /c and /d. Joining all jobs of a root, not just
  // neighbours, would move /d ahead of it.
  EXPECT_THAT(SeenOnce(5), ElementsAre("/a", "/b", "/c", "/x", "/d"));
  cldb->WaitIdle();
  EXPECT_THAT(Sql("SELECT path FROM items ORDER BY id"), ElementsAre("/a", "/b", "/c", "/x", "/d"));

  // The next item opens an interval of its own.
  cl.Add({MakeItem(::changelist::Upload, "/e", 6)});
  Gathering();
  // The worker is waiting again, so the file still holds the first five items and not /e.
  EXPECT_EQ(Stored(), 5u);
  clock.Advance(kGather);
  EXPECT_EQ(SeenOnce(6).back(), "/e");
}

// Whoever waits for the log, queries it, closes it or fills a batch does not wait for the clock.
TEST_F(GatheringTest, WaitingQueryingClosingAndALargeBatchWriteAtOnce) {
  auto cl = cldb->ForPath(root);
  size_t queried = 0;
  struct Case {
    const char* name;
    size_t items;
    std::function<void()> then;
  };
  const Case cases[] = {
      {"wait for idle", 3, [&] { cldb->WaitIdle(); }},
      {"query", 3, [&] { queried = Query(cl, {At(10), 100, AllTypes(), false}).size(); }},
      {"close", 3, [&] {
         // Close flushes the queue without the clock, and Open makes the log usable for the next
         // case. The watcher stays registered throughout.
         ASSERT_FALSE(cldb->Close());
         ASSERT_FALSE(cldb->Open());
       }},
      {"large batch", CLDB::kGatherItems, [] {}},
  };
  size_t want = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items;
    for (size_t i = 0; i < c.items; ++i) items.push_back(MakeItem(::changelist::Upload, "/f" + std::to_string(i), 1));
    // A first item starts the interval, so that the rest arrive while it runs.
    cl.Add({items.front()});
    // One item is already queued, so a large batch adds 1999 more and reaches exactly the 2000 at
    // which the worker stops waiting. One fewer would leave it to the clock.
    items.erase(items.begin());
    Gathering();
    cl.Add(items);
    // Off the test's task: a worker that keeps waiting for the clock fails the case instead of
    // hanging the test.
    auto done = std::async(std::launch::async, c.then);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    // Rows are not cleared between cases, so the total grows: 3, 6, 9, then 2009.
    want += c.items;
    // This comes before WaitIdle, which would force the write by itself and hide a case that does
    // not. For the large batch the item count alone has to bring it about.
    EXPECT_EQ(SeenOnce(want).size(), want);
    cldb->WaitIdle();
    EXPECT_EQ(Stored(), want);
  }
  // Three items of the first case and three of its own, below the query's limit of 100.
  EXPECT_EQ(queried, 6u) << "the query saw what was still gathering";
}

TEST_F(GatheringTest, ALogClosedForGoodMidIntervalStoresItsItems) {
  cldb->ForPath(root).Add({MakeItem(::changelist::Upload, "/last", 1)});
  Gathering();
  // The watcher must be out of Watch before the log is destroyed.
  ctx.second();
  watcher.join();
  // The clock is not advanced: the destructor's stop flag ends the interval, and the worker writes
  // what is queued before it exits.
  cldb.reset();
  auto again = CLDB::New(dir.Join("cl"), fsenv::Default(), clock, kGather);
  ASSERT_TRUE(again) << again.error().Message();
  cldb = std::move(*again);
  EXPECT_THAT(Sql("SELECT path FROM items"), ElementsAre("/last"));
}

// A sync that keeps adding items must not hold up a caller that waits for, or queries, what was
// added before it: here every item reported makes the watcher add the next, so the queue is never
// empty after a write.
TEST_F(ChangeListTest, AWaiterIsNotHeldUpByItemsAddedAfterItsCall) {
  auto cl = cldb->ForPath(root);
  auto ctx = concurrent::WithCancel(concurrent::Background());
  std::atomic<bool> stop = false;
  auto registered = std::make_shared<std::promise<void>>();
  auto ready = registered->get_future();
  std::thread watcher([&, registered] {
    (void)cldb->Watch(ctx.first, AllTypes(), [&](const Item& i) -> Error {
      // Adding from a callback cannot deadlock: the worker holds the watchers' lock here, and Add
      // takes the store's and the queue's. Each echo is stamped one later than its cause, so
      // /first stays the one item at or before At(1).
      if (!stop) cl.Add({MakeItem(::changelist::Upload, "/echo", i.timestampunixmillis() + 1)});
      return {};
    }, [registered] { registered->set_value(); });
  });
  ready.wait();
  cl.Add({MakeItem(::changelist::Upload, "/first", 1)});
  auto waited = std::async(std::launch::async, [&] {
    // WaitIdle notes how many jobs were queued when it was called and waits for that number, not
    // for an empty queue.
    cldb->WaitIdle();
    return Query(cl, {At(1), 1, AllTypes(), false});
  });
  const bool returned = waited.wait_for(30s) == std::future_status::ready;
  // Ends the echoes and joins the thread before the assertion, since returning with a joinable
  // std::thread would terminate the program.
  stop = true;
  ctx.second();
  watcher.join();
  ASSERT_TRUE(returned) << "WaitIdle waited for items added after it";
  EXPECT_THAT(waited.get(), ElementsAre("Upload /first@1"));
}

// The store remembers each root's bucket row between writes; a root deleted or reset and then
// written again must get a row of its own, holding only what came after.
TEST_F(ChangeListTest, ARootWrittenAgainAfterItsDeletionOrAResetHasABucketOfItsOwn) {
  const std::string byRoot = "SELECT i.path FROM items i JOIN buckets b ON i.bucket_id = b.id WHERE b.path = '" +
                             root.String() + "' ORDER BY i.id";
  struct Case {
    const char* name;
    std::function<Error(CLDB&)> drop;
  };
  const Case cases[] = {
      {"deleted root", [&](CLDB& db) { return db.DeleteRoot(root); }},
      {"reset log", [](CLDB& db) { return db.Reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, so each starts without a bucket row.
    ASSERT_FALSE(cldb->Reset());
    auto cl = cldb->ForPath(root);
    cl.Add({MakeItem(::changelist::Upload, "/old", 1)});
    cldb->WaitIdle();
    ASSERT_FALSE(c.drop(*cldb));
    // The remembered id has to go along with the row. Otherwise /new would be stored under an id
    // without a bucket, and the join in byRoot would not find it.
    EXPECT_THAT(Sql("SELECT path FROM buckets"), IsEmpty());
    cl.Add({MakeItem(::changelist::Upload, "/new", 2)});
    // A second Add checks that the new row is found again and not added twice.
    cl.Add({MakeItem(::changelist::Download, "/newer", 3)});
    cldb->WaitIdle();
    EXPECT_THAT(Sql("SELECT path FROM buckets"), ElementsAre(root.String()));
    EXPECT_THAT(Sql(byRoot), ElementsAre("/new", "/newer"));
    EXPECT_THAT(Query(cl, {At(10), 10, AllTypes(), false}), ElementsAre("Download /newer@3", "Upload /new@2"));
  }
}

// A write whose commit fails is logged and its watchers are told all the same, once; its items
// are kept and go again with each later write (a query's and a close's among them), across a
// close and an open of the log, until one commits. Only the newest kKeptItems are kept, and a
// reset drops them.
TEST(ChangeListFaults, AFailedWriteIsLoggedAndItsItemsGoAgainUntilOneCommits) {
  memenv::MemEnv mem;
  const LPath dir = localpath::NewFromAbsolute("/data/sync");
  ASSERT_FALSE(fsenv::MakeDirAll(mem, dir));
  faultenv::FaultEnv env(mem);
  std::atomic<bool> failing = false;
  env.Inject({.op = faultenv::Op::StoreCommit, .where = [&](const LPath&) { return failing.load(); }});
  // A gathering interval on a clock that never moves: only the waits below write, so each is one
  // attempt (written at once, a failed write could be kept before the wait, which tries it again).
  concurrent::FakeClock clock;
  auto made = CLDB::New(dir.Join("cl"), env, clock, std::chrono::hours(1));
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<CLDB> cldb = std::move(*made);
  auto cl = cldb->ForPath(localpath::NewFromAbsolute("/home/u/Sync"));

  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  auto registered = concurrent::Chan<concurrent::Unit>::Make(1);
  std::mutex mu;
  std::vector<std::string> seen;
  std::thread watcher([&, ctx = ctx] {
    (void)cldb->Watch(ctx, AllTypes(), [&](const Item& i) -> Error {
      std::lock_guard lock(mu);
      seen.push_back(i.path());
      return {};
    }, [&] { registered.Send(concurrent::Unit{}); });
  });
  // Also when an assertion ends the test early.
  struct Join {
    std::thread& t;
    concurrent::CancelFunc& cancel;
    ~Join() {
      cancel();
      t.join();
    }
  } join{watcher, cancel};
  ASSERT_TRUE(registered.Recv());
  auto stored = [&] {
    std::vector<std::string> out;
    Error err = cl.Query({At(100'000), 10'000, AllTypes(), false}, [&](const Item& i) {
      out.push_back(i.path());
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  };

  log::CapturedLog logged;
  const std::string failure = "cldb: failed to add items to sqlite: store commit " + dir.Join("cl.sqlite").String();
  failing = true;
  cl.Add({MakeItem(::changelist::Upload, "/a", 1)});
  cldb->WaitIdle();
  EXPECT_EQ(logged.Count(failure), 1) << logged.lines();
  Error queried = cl.Query({At(10), 10, AllTypes(), false}, [](const Item&) { return Error(); });
  EXPECT_EQ(errors::ErrnoOf(queried), EIO) << "the query's own write failed: " << queried.Message();
  ASSERT_FALSE(cldb->Close());
  EXPECT_EQ(logged.Count(failure), 3) << "the query and the close tried again";

  failing = false;
  ASSERT_FALSE(cldb->Open());
  cl.Add({MakeItem(::changelist::Download, "/b", 2)});
  cldb->WaitIdle();
  EXPECT_THAT(stored(), ElementsAre("/b", "/a"));
  EXPECT_EQ(logged.Count(failure), 3);

  failing = true;
  std::vector<Item> many;
  for (int i = 0; i < 2500; ++i) many.push_back(MakeItem(::changelist::Upload, "/n" + std::to_string(i), 10 + i));
  cl.Add(many);
  cldb->WaitIdle();
  failing = false;
  cldb->WaitIdle();
  auto after = stored();
  ASSERT_EQ(after.size(), 2u + CLDB::kKeptItems);
  EXPECT_EQ(after.front(), "/n2499");
  EXPECT_EQ(after[CLDB::kKeptItems - 1], "/n500") << "the oldest of the kept";
  EXPECT_EQ(after[CLDB::kKeptItems], "/b");

  // What is kept goes with what is stored: a reset drops both.
  failing = true;
  cl.Add({MakeItem(::changelist::Upload, "/before-reset", 5000)});
  cldb->WaitIdle();
  failing = false;
  ASSERT_FALSE(cldb->Reset());
  cl.Add({MakeItem(::changelist::Upload, "/after-reset", 5001)});
  cldb->WaitIdle();
  EXPECT_THAT(stored(), ElementsAre("/after-reset"));

  cancel();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u + many.size()) << "each item told once";
  EXPECT_EQ(seen[0], "/a");
  EXPECT_EQ(seen[1], "/b");
}

TEST(ChangeListNew, NeedsAFolder) {
  // A bare name has no folder in which to put the database.
  auto db = CLDB::New(localpath::FromBytes("cl"), fsenv::Default(), concurrent::RealClock());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "cldb: localPath is invalid");
  // The path is well formed but its folder does not exist: New does not create it, and the error
  // comes from opening the store.
  auto missing = CLDB::New(localpath::NewFromAbsolute("/nonexistent-folder-for-cl/cl"), fsenv::Default(), concurrent::RealClock());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("cldb: open"));
}

TEST(ItemText, RenamesShowTheirTarget) {
  // The expected time comes from the same formatter, so the test holds in any time zone.
  const std::string when = datetime::LocalTimeString(At(1700000000123));
  EXPECT_EQ(ItemToString(MakeItem(::changelist::RenameFolder, "/a", 1700000000123, "/b")), when + " :: RenameFolder /a => /b");
  EXPECT_EQ(ItemToString(MakeItem(::changelist::RenameFile, "/a", 1700000000123, "/b")), when + " :: RenameFile /a => /b");
  EXPECT_EQ(ItemToString(MakeItem(::changelist::Upload, "/a", 1700000000123, "/ignored")), when + " :: Upload /a");
  // 3 is not a named kind, so the type's name is empty and the number is printed instead.
  EXPECT_EQ(ItemToString(MakeItem(static_cast<Type>(3), "/a", 1700000000123)), when + " :: 3 /a");
}

TEST(ItemText, StampsBeyondTheClockDoNotOverflow) {
  // Stamps read back from disk can hold anything; the text stays defined at both ends.
  for (int64_t millis : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), int64_t{69242844270821375}}) {
    EXPECT_THAT(ItemToString(MakeItem(::changelist::Upload, "/a", millis)), ::testing::EndsWith(" :: Upload /a")) << millis;
  }
}

}  // namespace changelist_test
}  // namespace
}  // namespace qorsa::changelist
