/*
 * Exercises the move from an old key/value change log to the SQLite item store, along with the
 * reader and parsers behind it. The fixture writes an old log at a temporary path, and the tests
 * then either open CLDB on that path, call ImportOldLog directly, or read through OldLogDB. Old
 * data is laid out as root buckets holding time-named sub-buckets, with a "history" entry giving
 * their order. The writer has to close its file before an import starts, because an open handle
 * makes the import report Busy. A fake clock pins the present, so which items count as future is
 * fixed.
 */
#include "pkg/changelist/oldlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/changelist/testitem.h"
#include "pkg/log/capturedlog.h"

namespace qorsa::changelist {
namespace {
namespace oldlog_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;


// One sub-bucket: its name (an RFC 3339 time) and its values by key.
struct Sub {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;
  bool listed = true;   // in "history"
  // Clearing this while listed stays set gives an index entry with no bucket behind it, one of the
  // damaged layouts tested below.
  bool present = true;  // exists as a bucket
};

std::string Encoded(const Item& i) { return i.SerializeAsString(); }
// Decimal text sorts like the numbers only when the lengths match, as they do within each
// sub-bucket written here.
std::string Key(int64_t ms) { return std::to_string(ms); }

// Gives each test its own temporary directory, a path p for the old log inside it, and a clock
// standing at kNow. GoogleTest builds a new fixture object per test, so no files or clock state
// carry over.
class OldLogTest : public ::testing::Test {
 protected:
  OldLogTest() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/oldlog.XXXXXX";
    dir = localpath::NewFromAbsolute(mkdtemp(tmpl));
    p = dir.Join("cl");
    // Items up to this moment are in the past.
    clock.Set(concurrent::Time(std::chrono::milliseconds(kNow)));
  }
  // Runs after the test body's locals are gone, so databases they own are released before the
  // directory is deleted.
  ~OldLogTest() override { std::filesystem::remove_all(dir.String()); }

  // Builds the whole log in one Update. A non-empty badHistory replaces the index of every root,
  // not just one. The ASSERT macros return from this helper only; the calling test carries on
  // after a failure here.
  void WriteOldLog(const std::map<std::string, std::vector<Sub>>& roots, const std::string& badHistory = "") {
    auto db = kv::DB::Open(p.String());
    ASSERT_TRUE(db);
    ASSERT_FALSE((*db)->Update([&](kv::WriteTx& tx) -> Error {
      for (const auto& [root, subs] : roots) {
        auto rb = tx.CreateBucket(root);
        if (!rb) return rb.error();
        std::vector<std::string> names;
        for (const auto& s : subs) {
          if (s.listed) names.push_back(s.name);
          // The name has already gone into names, so the index still lists the sub-bucket that is
          // skipped here.
          if (!s.present) continue;
          auto sb = rb->CreateBucket(s.name);
          if (!sb) return sb.error();
          for (const auto& [k, v] : s.values)
            if (Error e = sb->Put(k, v)) return e;
        }
        (void)rb->Put("history", badHistory.empty() ? EncodeHistoryIndex(names) : badHistory);
        // The last listed name becomes "current"; a root with no listed sub-bucket gets no such
        // entry.
        if (!names.empty()) (void)rb->Put("current", names.back());
      }
      return Error();
    }));
    // Without this close the import would find the file held open and leave it alone, as
    // AFileHeldOpenIsLeftForLater shows.
    ASSERT_FALSE((*db)->Close());
  }

  std::vector<std::string> Stored(CLDB& cl, const std::string& root) {
    std::vector<std::string> out;
    // Starting at twice kNow lets an item stamped kNow + 60000 show up if it was wrongly imported,
    // instead of being hidden by the query itself.
    QuerySettings q{concurrent::Time(std::chrono::milliseconds(2 * kNow)), 1000, AllTypes(), false};
    Error err = cl.ForPath(localpath::NewFromAbsolute(root)).Query(q, [&](const Item& i) {
      out.push_back(i.path() + "@" + std::to_string(i.timestampunixmillis()));
      return Error();
    });
    EXPECT_FALSE(err);
    return out;
  }

  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.String())) out.push_back(e.path().filename());
    // directory_iterator gives no fixed order, so the names are sorted to allow exact comparison.
    std::sort(out.begin(), out.end());
    return out;
  }

  // In UTC this is 2023-11-14T22:13:20, shortly after the sub-bucket times used below.
  static constexpr int64_t kNow = 1'700'000'000'000;
  LPath dir, p;
  concurrent::FakeClock clock;
};

TEST_F(OldLogTest, NoOldFileNoImport) {
  log::CapturedLog logged;
  auto cl = CLDB::New(p, fsenv::Default(), clock);
  ASSERT_TRUE(cl);
  EXPECT_FALSE(logged.Has("import"));
  EXPECT_FALSE(logged.Has("patch completed"));
}

// The first root holds six entries, of which three arrive: the Invalid type, the undecodable bytes
// and the item 60 seconds ahead of the clock are left out. One bad value therefore costs only
// itself, unlike a bad index, which rejects the whole file.
TEST_F(OldLogTest, ImportsEveryRootOnceAndRemovesTheFile) {
  WriteOldLog({
      {"/home/u/Sync",
       {{"2023-11-14T22:00:00Z",
         {{Key(kNow - 5000), Encoded(MakeItem(::changelist::Upload, "/a", kNow - 5000))},
          {Key(kNow - 4000), Encoded(MakeItem(::changelist::Download, "/b", kNow - 4000))}}},
        {"2023-11-14T22:10:00+01:00",  // 21:10 UTC: started before the first, listed after it
         {{Key(kNow - 3000), Encoded(MakeItem(::changelist::Invalid, "/invalid", kNow - 3000))},
          {Key(kNow - 2000), "\xff\xff not an item"},
          {Key(kNow - 1000), Encoded(MakeItem(::changelist::RenameFile, "/c", kNow - 1000))},
          {Key(kNow + 60000), Encoded(MakeItem(::changelist::Upload, "/future", kNow + 60000))}}}}},
      {"/other", {{"2023-11-14T22:00:00Z", {{Key(kNow - 10), Encoded(MakeItem(::changelist::DeleteFile, "/d", kNow - 10))}}},
                  {"2023-11-14T22:13:19Z", {{Key(kNow - 5), Encoded(MakeItem(::changelist::CreateFolder, "/e", kNow - 5))}}}}},
  });
  log::CapturedLog logged;
  auto cl = CLDB::New(p, fsenv::Default(), clock);
  ASSERT_TRUE(cl) << cl.error().Message();
  // Newest first by item time, even though /c sits in the sub-bucket with the earlier start.
  EXPECT_THAT(Stored(**cl, "/home/u/Sync"), ElementsAre("/c@" + std::to_string(kNow - 1000),
                                                      "/b@" + std::to_string(kNow - 4000),
                                                      "/a@" + std::to_string(kNow - 5000)));
  EXPECT_THAT(Stored(**cl, "/other"), ElementsAre("/e@" + std::to_string(kNow - 5), "/d@" + std::to_string(kNow - 10)));
  EXPECT_TRUE(logged.Has("cldb: starting import of data for 2 buckets"));
  EXPECT_TRUE(logged.Has("cldb: 3 events imported for /home/u/Sync"));
  EXPECT_TRUE(logged.Has("cldb: 2 events imported for /other"));
  EXPECT_TRUE(logged.Has("Unable to unmarshal item =>"));
  // The test never advances the fake clock, so the reported duration is zero.
  EXPECT_TRUE(logged.Has("cldb: patch completed in 0s"));
  // The old "cl" is gone, with no lock file left beside it. The -shm and -wal files belong to
  // SQLite's write-ahead logging and are present while the store is open.
  EXPECT_THAT(Files(), ElementsAre("cl.sqlite", "cl.sqlite-shm", "cl.sqlite-wal"));

  // Lets go of the first instance before the same path is opened again.
  cl->reset();
  auto again = CLDB::New(p, fsenv::Default(), clock);  // nothing left to import: no duplicates
  ASSERT_TRUE(again);
  EXPECT_EQ(Stored(**again, "/home/u/Sync").size(), 3u);
}

// Each case damages the log differently and expects the same outcome: the database opens, the old
// file is renamed, and /x is absent. Where only /b is broken, the sound root /a must not be
// imported either, so the import is all or nothing across roots.
TEST_F(OldLogTest, ADamagedFileIsMovedAsideAndNothingOfItIsImported) {
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"index is not JSON",
       [&] {
         WriteOldLog({{"/a", {{"2023-11-14T22:00:00Z", {{Key(1), Encoded(MakeItem(::changelist::Upload, "/x", 1))}}}}},
                      {"/b", {{"2023-11-14T22:00:00Z", {}}}}},
                     "{not json");
       }},
      {"index names a missing sub-bucket",
       [&] {
         WriteOldLog({{"/a", {{"2023-11-14T22:00:00Z", {{Key(1), Encoded(MakeItem(::changelist::Upload, "/x", 1))}}}}},
                      {"/b", {{"2023-11-14T22:00:00Z", {}, true, false}}}});
       }},
      {"index names a bucket that is not a time",
       [&] { WriteOldLog({{"/a", {{"yesterday", {{Key(1), Encoded(MakeItem(::changelist::Upload, "/x", 1))}}}}}}); }},
      {"not a key/value file at all", [&] { std::ofstream(p.String()) << "garbage, not a store"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left a store and a moved file behind; an empty directory keeps the count
    // of damaged files at one per case.
    std::filesystem::remove_all(dir.String());
    std::filesystem::create_directory(dir.String());
    c.write();
    log::CapturedLog logged;
    auto cl = CLDB::New(p, fsenv::Default(), clock);
    ASSERT_TRUE(cl) << cl.error().Message();  // sync still starts
    EXPECT_THAT(Stored(**cl, "/a"), IsEmpty());
    // Only the start of the new name is compared, since the part after "damaged-" is not fixed
    // here.
    EXPECT_TRUE(logged.Has("could not be imported, moved it to " + p.String() + ".damaged-")) << logged.lines();
    auto files = Files();
    EXPECT_FALSE(std::filesystem::exists(p.String()));
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("cl.damaged-"); }),
              1);
    EXPECT_FALSE(std::filesystem::exists(p.String() + "-lock"));
  }
}

// Walks through three results in turn: Busy while another handle is open, Imported once it is
// closed, then NoOldLog because the file has been removed.
TEST_F(OldLogTest, AFileHeldOpenIsLeftForLater) {
  WriteOldLog({{"/a", {{"2023-11-14T22:00:00Z", {{Key(1), Encoded(MakeItem(::changelist::Upload, "/x", 1))}}}}}});
  auto held = kv::DB::Open(p.String());
  ASSERT_TRUE(held);
  auto store = ItemStore::New(dir.Join("cl.sqlite"), fsenv::Default());
  ASSERT_TRUE(store);
  EXPECT_EQ(ImportOldLog(p, **store, fsenv::Default(), clock), ImportResult::Busy);
  EXPECT_TRUE(std::filesystem::exists(p.String()));
  ASSERT_FALSE((*held)->Close());
  EXPECT_EQ(ImportOldLog(p, **store, fsenv::Default(), clock), ImportResult::Imported);
  EXPECT_EQ(ImportOldLog(p, **store, fsenv::Default(), clock), ImportResult::NoOldLog);
  // A single item after three calls means neither the busy attempt nor the repeat added a copy.
  EXPECT_EQ((*store)->Get("/a", 10).value().size(), 1u);
}

// Item times are 10 to 40 ms after the epoch, hence the 1970 sub-bucket. Reading goes from newest
// to oldest, so with dedupe on, the delete of /p at 40 is met first and hides the transfers of /p
// at 20 and 10.
TEST_F(OldLogTest, ReaderHonoursStartCountTypesAndDedupe) {
  WriteOldLog({{"/a",
                {{"1970-01-01T00:00:00Z",
                  {{Key(10), Encoded(MakeItem(::changelist::Upload, "/p", 10))},
                   {Key(20), Encoded(MakeItem(::changelist::Download, "/p", 20))},
                   {Key(30), Encoded(MakeItem(::changelist::Upload, "/q", 30))},
                   {Key(40), Encoded(MakeItem(::changelist::DeleteFile, "/p", 40))}}}}}});
  auto db = kv::DB::Open(p.String());
  ASSERT_TRUE(db);
  OldLogDB reader(**db, "/a");
  auto run = [&](QuerySettings q) {
    std::vector<std::string> out;
    EXPECT_FALSE(reader.QueryRange(q, [&](const Item& i) {
      out.push_back(i.path() + "@" + std::to_string(i.timestampunixmillis()));
      return Error();
    }));
    return out;
  };
  const auto now = concurrent::Time(std::chrono::milliseconds(kNow));
  EXPECT_THAT(run({now, 2, AllTypes(), false}), ElementsAre("/p@40", "/q@30"));
  // The start is inclusive: the item at exactly 30 is returned and the one at 40 is not.
  EXPECT_THAT(run({concurrent::Time(std::chrono::milliseconds(30)), 10, AllTypes(), false}),
              ElementsAre("/q@30", "/p@20", "/p@10"));
  EXPECT_THAT(run({now, 10, {::changelist::Upload}, false}), ElementsAre("/q@30", "/p@10"));
  // A path counts as met even when its item is of a type not asked for.
  EXPECT_THAT(run({now, 10, {::changelist::Upload, ::changelist::Download}, true}), ElementsAre("/q@30"));
  // Before the sub-bucket's start time it is skipped.
  EXPECT_THAT(run({concurrent::Time(std::chrono::milliseconds(0)) - std::chrono::hours(1), 10, AllTypes(), false}),
              IsEmpty());
  // A root that does not exist reads as empty, not as an error. The callback would fail if it ran,
  // so a clean result shows it was not called.
  OldLogDB none(**db, "/missing");
  EXPECT_FALSE(none.GetAll(kNow, [](const Item&) { return errors::New("never called"); }));
  // An error from the callback ends the read and comes back with its message intact.
  Error stop = reader.GetAll(kNow, [](const Item&) { return errors::New("stop"); });
  EXPECT_EQ(stop.Message(), "stop");
  ASSERT_FALSE((*db)->Close());
}

// Malformed item keys give 0 instead of an error, while a bucket name that is not a time gives no
// value at all. An offset is applied: 23:13:20+01:00 is the same instant as 22:13:20Z.
TEST(OldLogFormat, Parsers) {
  EXPECT_EQ(ItemKeyToMillis("1700000000123"), 1700000000123);
  EXPECT_EQ(ItemKeyToMillis("12x"), 0);
  EXPECT_EQ(ItemKeyToMillis(""), 0);
  EXPECT_EQ(ItemKeyToMillis("-5"), -5);
  EXPECT_EQ(BucketStartMillis("2023-11-14T22:13:20Z").value(), 1700000000000);
  EXPECT_EQ(BucketStartMillis("2023-11-14T23:13:20+01:00").value(), 1700000000000);
  EXPECT_FALSE(BucketStartMillis("14/11/2023"));

  struct Case {
    std::string json;
    bool ok;
    std::vector<std::string> names;
  };
  // The first row passes through EncodeHistoryIndex, checking that parsing undoes encoding. A null
  // or absent "Buckets" is a valid empty index, but an object in its place, a non-object element
  // or empty input is refused.
  const std::vector<Case> cases = {
      {EncodeHistoryIndex({"2023-11-14T22:13:20Z", "b"}), true, {"2023-11-14T22:13:20Z", "b"}},
      {R"({"Buckets":null})", true, {}},
      {R"({})", true, {}},
      {R"({"Buckets":[{"Name":"!!"}]})", false, {}},
      {R"({"Buckets":[{"Name":5}]})", false, {}},
      {R"({"Buckets":{}})", false, {}},
      {R"({"Buckets":[7]})", false, {}},
      {"[]", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseHistoryIndex(c.json);
    EXPECT_EQ(got.has_value(), c.ok) << c.json;
    if (got) {
      EXPECT_EQ(*got, c.names) << c.json;
    }
  }
  // Pins the layout as well as the content: the key stands on its own line, indented by one space.
  EXPECT_THAT(EncodeHistoryIndex({"x"}), ::testing::HasSubstr("\n \"Buckets\""));
}

}  // namespace oldlog_test
}  // namespace
}  // namespace qorsa::changelist
