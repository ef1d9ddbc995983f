/*
 * Runs the backup database through its public calls against real files below /tmp, and reads raw
 * buckets through View where the stored form matters. Tests on the fixture start from a new, open
 * database; most fill it with AddRoot, SaveFolder and the like, then check results, error identity
 * and wording, log lines and the keys left behind. AddRoot has to come before folder records,
 * because it creates the bucket that the folder calls need. Some tests use Update to put damaged
 * or outdated values straight into a bucket and so reach the error and reopen paths. The last two
 * work without the fixture: one kills a forked writer during its commits, the other checks the
 * errors of an Unavailable object.
 */
#include "exe/qorsad/daemon/db/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/db/port.h"
#include "pkg/log/capturedlog.h"

namespace qorsa::database {
namespace {
namespace db_test {

using localpath::NewFromAbsolute;
using backupmodel::File;
using backupmodel::Folder;

// gtest builds a new fixture object for each TEST_F, so no record carries over from one test to
// the next. HasBucket and Keys look at the buckets themselves, which keeps a check independent of
// the call under test.
class DBTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/backupdb_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = NewFromAbsolute(dir_, "db");
    // The file is deleted after the test, so unflushed commits do no harm here. Five seconds
    // instead of the default sixty bound the wait for the file lock.
    auto d = Database::Open(fsenv::Default(), path_, Options{.lock_timeout = std::chrono::seconds(5), .no_sync = true});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null db_.
    // TearDown runs all the same.
    ASSERT_TRUE(d) << d.error().Message();
    db_ = *d;
  }
  void TearDown() override {
    // The reference goes before the directory does, so the database is not still held open while
    // its file is removed.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Fills the fields that AddRoot and SaveRoot insist on; a test blanks one of them to be refused.
  // The name is the last path component: "/old/docs" gives "docs".
  static backupmodel::Root MakeRoot(std::string path) {
    backupmodel::Root r;
    r.Path = NewFromAbsolute(path);
    r.Name = r.Path.Base();
    r.Device = "laptop";
    r.DeviceID = "0123456789abcdef0123456789abcdef";
    r.Username = "user@qorsa.example";
    return r;
  }

  // The state defaults to completed because Dump passes over entries in other states.
  static File Entry(std::string name, int64_t size, std::string sum = "", std::string_view state = backupmodel::kStateCompleted) {
    File f;
    f.Name = std::move(name);
    f.Size = size;
    f.Checksum = std::move(sum);
    f.State = std::string(state);
    return f;
  }

  // The folders argument only lists child names in this record. It creates no records for them, so
  // a test can list a child, such as "gone", that has none.
  static Folder Record(std::string path, std::vector<File> files, std::vector<std::string> folders = {}) {
    Folder f = backupmodel::NewFolder(NewFromAbsolute(path));
    for (auto& e : files) f.Add(e);
    for (auto& n : folders) f.AddFolder(n);
    return f;
  }

  // Error and Result convert to bool in opposite ways: an Error is true when it holds a failure, a
  // Result is true when it succeeded. EXPECT_FALSE around a call returning an Error therefore
  // demands success.
  bool HasBucket(std::string_view name) {
    bool found = false;
    EXPECT_FALSE(db_->View([&](kv::ReadTx& tx) -> Error {
      found = tx.GetBucket(name).has_value();
      return {};
    }));
    return found;
  }

  // A missing bucket gives an empty list, just like an empty one; use HasBucket where the
  // difference matters. The keys come in the store's byte order, which the comparisons in the
  // tests rely on.
  std::vector<std::string> Keys(std::string_view bucket) {
    std::vector<std::string> keys;
    EXPECT_FALSE(db_->View([&](kv::ReadTx& tx) -> Error {
      if (auto b = tx.GetBucket(bucket)) {
        return b->ForEach([&](const kv::Entry& e) -> Error {
          keys.push_back(e.key);
          return {};
        });
      }
      return {};
    }));
    return keys;
  }

  std::string dir_;
  localpath::LPath path_;
  std::shared_ptr<Database> db_;
};

TEST_F(DBTest, FreshFile) {
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto roots = db_->GetRoots();
  ASSERT_TRUE(roots);
  EXPECT_TRUE(roots->empty());
  // SaveRoot needs the bucket of the roots to exist and does not create it. The same call succeeds
  // at the end of the test, once AddRoot has made the bucket, whereas GetRoots reads its absence
  // as an empty list.
  EXPECT_TRUE(errors::Is(db_->SaveRoot(MakeRoot("/r")), ErrNoSuchBucket()));
  auto cfg = db_->LoadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, config::DeviceConfigData{});
  auto hist = db_->LoadBackupHistory();
  ASSERT_TRUE(hist);
  EXPECT_TRUE(hist->empty());
  auto v = db_->GetExcludeVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0u);
  EXPECT_TRUE(HasBucket(kExcludesBucket));
  // The version stamp is the only key: LoadConfig above returned an empty identity without an
  // error and without storing one.
  EXPECT_EQ(Keys(kConfigBucket), std::vector<std::string>{"VERSION"});

  auto [id, err] = db_->AddRoot(MakeRoot("/r"));
  EXPECT_FALSE(err);
  EXPECT_EQ(id, "/r");
  EXPECT_TRUE(HasBucket(kBackupBucket));
  EXPECT_TRUE(HasBucket("/r"));
  EXPECT_FALSE(db_->SaveRoot(MakeRoot("/r")));
}

TEST_F(DBTest, RootRecords) {
  backupmodel::Root noName = MakeRoot("/x");
  noName.Name = "";
  auto [id, err] = db_->AddRoot(noName);
  EXPECT_EQ(id, "/x");
  // The message shows the values it found: the device is set, the empty second bracket is the
  // missing name. The id comes back along with the failure, but no bucket is created.
  EXPECT_EQ(err.Message(), "Cannot save a root without device[laptop] or mountpoint[]");
  EXPECT_FALSE(HasBucket("/x"));
  // SaveRoot also wants the DeviceID, whose value its message shows after the bar.
  backupmodel::Root noID = MakeRoot("/x");
  noID.DeviceID = "";
  EXPECT_EQ(db_->SaveRoot(noID).Message(), "Cannot save a root without device[laptop|] or mountpoint[x]");

  // A bucket left behind by an earlier root of the same path starts empty again.
  ASSERT_FALSE(db_->AddRoot(MakeRoot("/r")).second);
  ASSERT_FALSE(db_->SaveFolder("/r", Record("/r/a", {Entry("f", 1)})));
  ASSERT_FALSE(db_->AddRoot(MakeRoot("/r")).second);
  EXPECT_TRUE(Keys("/r").empty());

  // The byte E9 alone is é in Latin-1 and not valid UTF-8. Such a path must come back from the
  // JSON record byte for byte.
  ASSERT_FALSE(db_->AddRoot(MakeRoot("/b/\xE9t\xE9")).second);
  backupmodel::Root saved = MakeRoot("/a");
  saved.AutoRepairVersion = 1;
  saved.LastScan = datetime::Time::FromUnix(1'700'000'000, 5).In(3600);
  ASSERT_FALSE(db_->AddRoot(saved).second);
  // Saving a root that was already added replaces the record under the same key, so the list below
  // has three roots and not four.
  ASSERT_FALSE(db_->SaveRoot(saved));
  auto roots = db_->GetRoots();
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 3u);
  EXPECT_EQ((*roots)[0], saved);  // byte order of the paths
  EXPECT_EQ((*roots)[1].Path.String(), "/b/\xE9t\xE9");

  ASSERT_FALSE(db_->RemoveRoot(saved));
  EXPECT_FALSE(HasBucket("/a"));
  EXPECT_EQ(db_->GetRoots()->size(), 2u);

  // One record that does not parse makes GetRoots fail as a whole, with the key in the message,
  // even though the other roots are readable.
  ASSERT_FALSE(db_->Update([](kv::WriteTx& tx) -> Error { return tx.GetBucket(kBackupBucket)->Put("/bad", "{oops"); }));
  auto broken = db_->GetRoots();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("json.Unmarshal /bad: ")) << broken.error().Message();
}

// Tells two kinds of absence apart: without the root's bucket the calls fail, while a folder
// without a record inside an existing bucket is a success holding nullopt.
TEST_F(DBTest, FolderRecords) {
  auto none = db_->GetFolder("/r", NewFromAbsolute("/r"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "No bucket for id /r");
  EXPECT_TRUE(errors::Is(db_->SaveFolder("/r", Record("/r", {})), ErrNoSuchBucket()));
  EXPECT_TRUE(db_->ForEachFolder("/r", [](Folder&) { return Error(); }).Message() == "/r: No such bucket");

  ASSERT_FALSE(db_->AddRoot(MakeRoot("/r")).second);
  auto missing = db_->GetFolder("/r", NewFromAbsolute("/r/never"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // Names that are not UTF-8 come back byte for byte.
  Folder odd = Record("/r/caf\xE9", {Entry("na\xEFve\xFF.txt", 7)}, {"sub\x80"});
  ASSERT_FALSE(db_->SaveFolder("/r", odd));
  auto back = db_->GetFolder("/r", NewFromAbsolute("/r/caf\xE9"));
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->JSON(), odd.JSON());
  EXPECT_NE((*back)->Get("na\xEFve\xFF.txt"), nullptr);

  // A tree: /r -> a -> b, a holds two files, b one; /r/a/gone is listed but has no record.
  ASSERT_FALSE(db_->SaveFolder("/r", Record("/r", {Entry("top", 100)}, {"a"})));
  ASSERT_FALSE(db_->SaveFolder("/r", Record("/r/a", {Entry("x", 1), Entry("y", 2)}, {"b", "gone"})));
  ASSERT_FALSE(db_->SaveFolder("/r", Record("/r/a/b", {Entry("z", 4)})));
  auto count = db_->CountRoot("/r");
  ASSERT_TRUE(count);
  // The tree gives 100 + 1 + 2 + 4 = 107 bytes in four files, and the 7-byte entry saved before it
  // makes 114 in five. CountRoot takes in each record of the bucket, also that one, which no
  // parent lists.
  EXPECT_EQ(count->Files, 5);
  EXPECT_EQ(count->Bytes, 114);

  log::CapturedLog logs;
  auto removed = db_->RemoveFolder("/r", NewFromAbsolute("/r/a"));
  ASSERT_TRUE(removed);
  // x, y and z make 3 entries of 1 + 2 + 4 = 7 bytes. The listed child without a record is logged
  // and adds nothing; it does not stop the removal.
  EXPECT_EQ(*removed, (backupmodel::Count{3, 7}));
  EXPECT_TRUE(logs.Has("Unable to serialize data for /r/a/gone"));
  EXPECT_EQ(Keys("/r"), (std::vector<std::string>{"/r", "/r/caf\xE9"}));
  // RemoveFolder leaves the parent's record alone, so /r still lists "a". Dropping the name takes
  // a separate save of the parent.
  EXPECT_EQ((*db_->GetFolder("/r", NewFromAbsolute("/r")))->Folders, std::vector<std::string>{"a"});

  // Removing a folder that has no record succeeds with a zero count; only the missing bucket below
  // is an error.
  auto nothing = db_->RemoveFolder("/r", NewFromAbsolute("/r/nope"));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, backupmodel::Count{});
  EXPECT_EQ(db_->RemoveFolder("/q", NewFromAbsolute("/q")).error().Message(), "No bucket for id /q");

  std::vector<std::string> seen;
  ASSERT_FALSE(db_->ForEachFolder("/r", [&](Folder& f) {
    seen.push_back(f.Path.String());
    return Error();
  }));
  EXPECT_EQ(seen.size(), 2u);
  // An error returned by the callback comes back to the caller with its identity intact.
  Error stop = errors::New("stop");
  EXPECT_TRUE(errors::Is(db_->ForEachFolder("/r", [&](Folder&) { return stop; }), stop));
}

// The path may name a file entry or a folder. /r/g has no folder record and is found as an entry
// in the record of /r, so only that entry is marked; /r has a record of its own, so the whole tree
// below it is.
TEST_F(DBTest, MarkDirty) {
  ASSERT_FALSE(db_->AddRoot(MakeRoot("/r")).second);
  ASSERT_FALSE(db_->SaveFolder("/r", Record("/r", {Entry("f", 1), Entry("g", 1)}, {"a", "gone"})));
  ASSERT_FALSE(db_->SaveFolder("/r", Record("/r/a", {Entry("h", 1)}, {"b"})));
  ASSERT_FALSE(db_->SaveFolder("/r", Record("/r/a/b", {Entry("i", 1)})));
  ASSERT_FALSE(db_->SaveFolder("/r", Record("/r/gone/c", {Entry("j", 1)})));  // below a missing record
  // Dereferences without checking, so the folder must have a record and the record must hold the
  // name.
  auto dirty = [&](const char* folder, const char* name) {
    return (*db_->GetFolder("/r", NewFromAbsolute(folder)))->Get(name)->Dirty;
  };

  EXPECT_TRUE(errors::Is(db_->MarkDirty("/r", NewFromAbsolute("/r/unlisted")), ErrNoValueForKey()));
  EXPECT_TRUE(errors::Is(db_->MarkDirty("/q", NewFromAbsolute("/q/x")), ErrNoSuchBucket()));
  ASSERT_FALSE(db_->MarkDirty("/r", NewFromAbsolute("/r/g")));
  EXPECT_TRUE(dirty("/r", "g"));
  EXPECT_FALSE(dirty("/r", "f"));

  log::CapturedLog logs;
  ASSERT_FALSE(db_->MarkDirty("/r", NewFromAbsolute("/r")));
  EXPECT_TRUE(dirty("/r", "f"));
  EXPECT_TRUE(dirty("/r/a", "h"));
  EXPECT_TRUE(dirty("/r/a/b", "i"));
  // The walk goes from a record to the children it lists. /r/gone has no record and so leads no
  // further, and the entry in /r/gone/c stays unmarked although its record is in the bucket.
  EXPECT_FALSE(dirty("/r/gone/c", "j"));
  EXPECT_TRUE(logs.Has("No data for folder??? /r/gone"));
}

// The import does not create the root's bucket: AddRoot must have run for the same path, or
// nothing can be stored.
TEST_F(DBTest, ImportBackupFolders) {
  EXPECT_EQ(db_->ImportBackupFolders(MakeRoot("/r"), {Record("/r", {})}).Message(), "No bucket for id /r");
  ASSERT_FALSE(db_->AddRoot(MakeRoot("/r")).second);
  ASSERT_FALSE(db_->ImportBackupFolders(MakeRoot("/r"), {Record("/r", {}, {"a"}), Record("/r/a", {Entry("f", 3)})}));
  EXPECT_EQ(db_->CountRoot("/r")->Bytes, 3);
}

TEST_F(DBTest, RelocateMovesEverythingAndReportsProgress) {
  ASSERT_FALSE(db_->AddRoot(MakeRoot("/old/docs")).second);
  ASSERT_FALSE(db_->SaveRoot(MakeRoot("/old/docs")));
  ASSERT_FALSE(db_->SaveFolder("/old/docs", Record("/old/docs", {Entry("f", 1)}, {"a"})));
  ASSERT_FALSE(db_->SaveFolder("/old/docs", Record("/old/docs/a", {}, {"e\xCC\x81"})));  // decomposed é kept
  ASSERT_FALSE(db_->SaveFolder("/old/docs", Record("/old/docs/a/e\xCC\x81", {Entry("g", 2)})));
  ASSERT_FALSE(db_->SaveExcludes("/old/docs", "patterns"));

  std::vector<std::pair<int64_t, int64_t>> calls;
  auto moved = db_->RelocateBackup("/old/docs", NewFromAbsolute("/old/docs"), NewFromAbsolute("/new/papers"),
                                   [&](int64_t done, int64_t total) { calls.emplace_back(done, total); });
  ASSERT_TRUE(moved) << moved.error().Message();
  // The total counts the folder records, three here. The root record and the pattern data move too
  // but are not reported.
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(moved->Path.String(), "/new/papers");
  // The name is taken anew from the last component of the new path.
  EXPECT_EQ(moved->Name, "papers");
  EXPECT_FALSE(HasBucket("/old/docs"));
  EXPECT_EQ(Keys("/new/papers"),
            (std::vector<std::string>{"/new/papers", "/new/papers/a", "/new/papers/a/e\xCC\x81"}));
  // The path is stored inside the record as well as in its key, and both must change together.
  // Checking the keys alone would not notice a record that still carries its old path.
  EXPECT_EQ((*db_->GetFolder("/new/papers", NewFromAbsolute("/new/papers/a/e\xCC\x81")))->Path.String(),
            "/new/papers/a/e\xCC\x81");
  EXPECT_EQ(Keys(kBackupBucket), std::vector<std::string>{"/new/papers"});
  EXPECT_FALSE(db_->GetExcludes("/old/docs")->has_value());
  EXPECT_EQ(db_->GetExcludes("/new/papers")->value_or(""), "patterns");

  // This returns a Result, so false means failure: moving a root onto its own path is refused, and
  // its bucket stays in place.
  EXPECT_FALSE(db_->RelocateBackup("/new/papers", NewFromAbsolute("/new/papers"), NewFromAbsolute("/new/papers"),
                                   [](int64_t, int64_t) {}));
  EXPECT_TRUE(HasBucket("/new/papers"));
  // The bucket named by the id exists, but the old path has no root record, so the move fails at
  // that lookup.
  auto noRoot = db_->RelocateBackup("/new/papers", NewFromAbsolute("/elsewhere"), NewFromAbsolute("/x"),
                                    [](int64_t, int64_t) {});
  ASSERT_FALSE(noRoot);
  EXPECT_EQ(noRoot.error().Message(), "getRoot: No value for key");
}

TEST_F(DBTest, RelocateRollsBackAfterAFailure) {
  ASSERT_FALSE(db_->AddRoot(MakeRoot("/old")).second);
  ASSERT_FALSE(db_->SaveFolder("/old", Record("/old", {Entry("f", 1)}, {"a", "b"})));
  ASSERT_FALSE(db_->SaveFolder("/old", Record("/old/b", {})));
  ASSERT_FALSE(db_->SaveExcludes("/old", "patterns"));
  // The second record in key order is damaged: the move fails half-way.
  ASSERT_FALSE(db_->Update([](kv::WriteTx& tx) -> Error { return tx.GetBucket("/old")->Put("/old/a", "{damaged"); }));

  std::vector<std::pair<int64_t, int64_t>> calls;
  auto moved = db_->RelocateBackup("/old", NewFromAbsolute("/old"), NewFromAbsolute("/new"),
                                   [&](int64_t done, int64_t total) { calls.emplace_back(done, total); });
  ASSERT_FALSE(moved);
  // Progress is reported while the transaction is still open: the first record was announced as 1
  // of 3 before /old/a failed to parse. A caller must therefore not take a progress call as proof
  // that anything was stored.
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{1, 3}}));
  EXPECT_FALSE(HasBucket("/new"));
  // All changes belong to one transaction, so the failure undoes the finished part too: records,
  // root entry and pattern data are as before, and the new bucket is gone.
  EXPECT_EQ(Keys("/old"), (std::vector<std::string>{"/old", "/old/a", "/old/b"}));
  EXPECT_EQ(Keys(kBackupBucket), std::vector<std::string>{"/old"});
  EXPECT_EQ(db_->GetExcludes("/old")->value_or(""), "patterns");
}

TEST_F(DBTest, FindChecksumsReportsEachChecksumOnce) {
  ASSERT_FALSE(db_->AddRoot(MakeRoot("/r")).second);
  ASSERT_FALSE(db_->SaveFolder("/r", Record("/r", {Entry("a", 1, "c1"), Entry("b", 1, "c2")})));
  ASSERT_FALSE(db_->SaveFolder("/r", Record("/r/s", {Entry("again", 1, "c1"), Entry("c", 1, "c3")})));
  stringset::StringSet set;
  for (const char* s : {"c1", "c3", "c9"}) set.Add(s);
  std::vector<std::string> found;
  ASSERT_FALSE(db_->FindChecksums(set, [&](const std::string& sum, const LPath& file, const LPath& root) {
    found.push_back(sum + " " + file.String() + " " + root.String());
  }));
  // Records are visited in key order, so c1 is met first in /r and leaves the set, which is why
  // "again" in /r/s is not reported. c2 is stored but was not asked for; c9 was asked for but is
  // not stored, so it remains in the set.
  EXPECT_EQ(found, (std::vector<std::string>{"c1 /r/a /r", "c3 /r/s/c /r"}));
  EXPECT_EQ(set.Len(), 1u);
  EXPECT_TRUE(set.Contains("c9"));

  // A root record without its bucket ends the search with an error naming it.
  ASSERT_FALSE(db_->Update([](kv::WriteTx& tx) -> Error { return tx.GetBucket(kBackupBucket)->Put("/a", "{}"); }));
  Error err = db_->FindChecksums(set, [](const std::string&, const LPath&, const LPath&) {});
  // The context put in front of the error keeps its identity, so both this check and the exact
  // text hold.
  EXPECT_TRUE(errors::Is(err, ErrNoSuchBucket()));
  EXPECT_EQ(err.Message(), "no bucket matching [/a]: No such bucket");
}

TEST_F(DBTest, DumpLeavesOutUnconfirmedEntries) {
  // Without the bucket of the roots Dump fails, unlike GetRoots, which returns an empty list.
  EXPECT_TRUE(errors::Is(db_->Dump([](std::string_view) { return Error(); }), ErrNoSuchBucket()));
  ASSERT_FALSE(db_->AddRoot(MakeRoot("/r")).second);
  ASSERT_FALSE(db_->SaveFolder("/r", Record("/r", {Entry("done", 3, "abc"), Entry("new", 4, "", backupmodel::kStateAdded)})));
  ASSERT_FALSE(db_->SaveFolder("/r", Record("/r/empty", {})));
  std::vector<std::string> out;
  ASSERT_FALSE(db_->Dump([&](std::string_view j) {
    out.emplace_back(j);
    return Error();
  }));
  // The folder is given relative to its root, with "/" for the root itself. A folder without
  // entries still gets a record, with an empty list.
  EXPECT_EQ(out, (std::vector<std::string>{
                     R"({"backuproot":"/r","folder":"/","files":[{"name":"done","md5":"abc","size":3}]})",
                     R"({"backuproot":"/r","folder":"/empty","files":[]})"}));
}

TEST_F(DBTest, DeviceIdentityRecord) {
  config::DeviceConfigData d{"My laptop", "0123456789abcdef0123456789abcdef", "remote-1"};
  ASSERT_FALSE(db_->SaveConfig(d));
  EXPECT_EQ(*db_->LoadConfig(), d);
  std::string stored;
  ASSERT_FALSE(db_->View([&](kv::ReadTx& tx) -> Error {
    // The identity is stored under a key that has the same name as its bucket.
    stored = tx.GetBucket(kConfigBucket)->Get(kConfigBucket).value_or("");
    return {};
  }));
  EXPECT_EQ(stored, R"({"DeviceName":"My laptop","DeviceID":"0123456789abcdef0123456789abcdef","DeviceRemoteID":"remote-1"})");

  // Cut-off JSON must give an error and not an empty identity, which would look like a device that
  // was never set up.
  ASSERT_FALSE(db_->Update([](kv::WriteTx& tx) -> Error { return tx.GetBucket(kConfigBucket)->Put(kConfigBucket, "[1"); }));
  auto bad = db_->LoadConfig();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("LoadConfig.json unmarshalling: "));
}

TEST_F(DBTest, BackupHistory) {
  auto entry = [](std::string path, int64_t started, int64_t completed) {
    ::backuphistory::History h;
    h.set_path(path);
    h.mutable_upload()->mutable_started()->set_files(started);
    // With a count of zero the completed part is not set at all, so the 0/0 entry below tests an
    // absent message and not a stored zero.
    if (completed) h.mutable_upload()->mutable_completed()->set_files(completed);
    return h;
  };
  HistoryMap in;
  // Finished is derived on loading from started == completed: 3/3 is finished, 3/2 is not, and 0/0
  // is.
  in["/r"] = {entry("/r", 3, 3), entry("/r", 3, 2), entry("/r", 0, 0)};
  in["/bad\xE9"] = {entry("/bad\xE9", 1, 1)};
  log::CapturedLog logs;
  ASSERT_FALSE(db_->SaveBackupHistory(in));
  EXPECT_TRUE(logs.Has("not stored: the path is not UTF-8"));
  auto out = db_->LoadBackupHistory();
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->size(), 1u);
  const auto& list = out->at("/r");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].finished());
  EXPECT_FALSE(list[1].finished());
  EXPECT_TRUE(list[2].finished());  // a missing count reads as zero

  // Each of these bytes has the varint continuation bit set, so the first field tag never ends and
  // protobuf cannot parse the value.
  ASSERT_FALSE(db_->Update([](kv::WriteTx& tx) -> Error { return tx.GetBucket(kHistoryBucket)->Put(kHistoryKey, "\xFF\xFF\xFF"); }));
  EXPECT_FALSE(db_->LoadBackupHistory());
}

TEST_F(DBTest, ExcludeData) {
  ASSERT_FALSE(db_->SaveExcludes("/r", "one"));
  ASSERT_FALSE(db_->SaveExcludes("/a", "two"));
  ASSERT_FALSE(db_->SetExcludeVersion(0x01020304));
  EXPECT_EQ(*db_->GetExcludeVersion(), 0x01020304u);
  std::string raw;
  ASSERT_FALSE(db_->View([&](kv::ReadTx& tx) -> Error {
    raw = tx.GetBucket(kExcludesBucket)->Get(kExcludesVersionKey).value_or("");
    return {};
  }));
  // The most significant byte comes first. Four different bytes make a swapped order visible,
  // which a small number such as 1 would show less fully.
  EXPECT_EQ(raw, std::string("\x01\x02\x03\x04", 4));
  auto all = db_->GetAllExcludes();
  ASSERT_TRUE(all);
  // The version lies in the same bucket under its own key, but GetAllExcludes leaves it out: three
  // keys are stored, two are returned.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Key, "/a");
  EXPECT_EQ((*all)[1].Value, "one");
  ASSERT_FALSE(db_->RemoveExcludes("/a"));
  EXPECT_FALSE(db_->GetExcludes("/a")->has_value());
  EXPECT_EQ(db_->GetAllExcludes()->size(), 1u);
}

TEST_F(DBTest, ResetLeavesAFreshFile) {
  ASSERT_FALSE(db_->AddRoot(MakeRoot("/r")).second);
  ASSERT_FALSE(db_->SaveConfig({"n", "i", "r"}));
  log::CapturedLog logs;
  ASSERT_FALSE(db_->Reset());
  // Reset deletes the stamp along with its bucket, and a missing version counts as 0, hence "from
  // 0". The bucket of the roots does not come back until the next AddRoot.
  EXPECT_TRUE(logs.Has("db:updating version from 0 to 5"));
  EXPECT_FALSE(HasBucket("/r"));
  EXPECT_FALSE(HasBucket(kBackupBucket));
  EXPECT_EQ(Keys(kConfigBucket), std::vector<std::string>{"VERSION"});
}

TEST_F(DBTest, BadFileDescriptorReopensAndRetries) {
  // A version byte the reopen's check will stamp again: proof that the file was reopened.
  ASSERT_FALSE(db_->Update([](kv::WriteTx& tx) -> Error {
    return tx.GetBucket(kConfigBucket)->Put(kVersionKey, std::string(1, '\x02'));
  }));
  const Error ebadf = errors::PathError("write", path_.String(), EBADF);
  // The step runs again from its start at each attempt. Whatever it changes outside the
  // transaction, like this counter, adds up over the attempts, so real steps must cope with being
  // repeated.
  int attempts = 0;
  log::CapturedLog logs;
  Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
    // Attempts 1 and 2 fail and the third goes through, which is the last one allowed.
    if (++attempts < 3) return ebadf;
    auto b = tx.CreateBucketIfNotExists("third");
    return b ? Error() : b.error();
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(HasBucket("third"));
  EXPECT_TRUE(logs.Has("Retrying query on errorwrite " + path_.String() + ": bad file descriptor"));
  EXPECT_TRUE(logs.Has("db:updating version from 2 to 5"));

  attempts = 0;
  err = db_->Update([&](kv::WriteTx&) -> Error {
    ++attempts;
    // The capital B differs from the error used above: the condition is recognised by this wording
    // too. With each attempt failing, the last error is returned after the third.
    return errors::New("kv: put: Bad file descriptor");  // the store's own wording
  });
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(err.Message(), "kv: put: Bad file descriptor");

  attempts = 0;
  err = db_->Update([&](kv::WriteTx&) -> Error {
    ++attempts;
    // A failure of another kind is returned at once, without a reopen or a second attempt.
    return errors::New("other failure");
  });
  EXPECT_EQ(attempts, 1);
}

TEST_F(DBTest, AHeldLockFailsTheOpenAfterItsTimeOut) {
  const auto other = NewFromAbsolute(dir_, "held");
  int fd = ::open(other.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, not to the process, so this descriptor shuts out
  // the database's own one even though both are in the same process.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // another holder of the file
  log::CapturedLog logs;
  auto start = std::chrono::steady_clock::now();
  auto d = Database::Open(fsenv::Default(), other, Options{.lock_timeout = std::chrono::milliseconds(200), .no_sync = true});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), kv::ErrTimeout()));
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_TRUE(logs.Has("Error opening database timeout"));
  close(fd);
  // Closing the only descriptor released the lock. The file is still empty, as created above, and
  // opens as a new database.
  EXPECT_TRUE(Database::Open(fsenv::Default(), other, Options{.lock_timeout = std::chrono::milliseconds(200), .no_sync = true}));
}

// A process killed at any point of a run of commits leaves a file that opens, holding every
// record set exactly as one commit left it: the last one it reported done, or the one after.
// Each commit rewrites all the records of one root at once (enough of them to span many
// pages); each round starts a writer that commits without pause and kills it as soon as it
// reports its n-th commit (n = 0, 1, 2 in turn), so that the kill lands at a varying point of
// the commit under way.
TEST(DatabaseCrash, EveryRecordSetIsTheOldOrTheNewOneAfterAKillDuringItsCommits) {
  char tmpl[] = "/tmp/backupdb_crash.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const localpath::LPath path = NewFromAbsolute(dir, "db");
  constexpr int kFolders = 24, kFiles = 40;
  // Each entry carries the version twice, as its size and as its checksum, so that any single
  // entry read back tells which commit wrote it. One set is 24 x 40 = 960 entries.
  auto records = [&](int version) {
    std::vector<KeyValuePair> out;
    for (int i = 0; i < kFolders; ++i) {
      Folder f = backupmodel::NewFolder(NewFromAbsolute("/r/f" + std::to_string(i)));
      for (int j = 0; j < kFiles; ++j) {
        File e;
        e.Name = "file" + std::to_string(j) + std::string(40, 'n');
        e.Size = version;
        e.Checksum = std::to_string(version);
        e.State = std::string(backupmodel::kStateCompleted);
        f.Add(e);
      }
      out.push_back(KeyValuePair{std::string(f.Path.ToBytes()), f.JSON()});
    }
    return out;
  };
  BucketID id;
  {
    // Default options, unlike the fixture: commits are flushed here.
    auto db = Database::Open(fsenv::Default(), path);
    ASSERT_TRUE(db) << db.error().Message();
    backupmodel::Root root;
    root.Path = NewFromAbsolute("/r");
    root.Name = "r";
    root.Device = "laptop";
    root.DeviceID = "0123456789abcdef0123456789abcdef";
    auto [added, err] = (*db)->AddRoot(root);
    ASSERT_FALSE(err);
    id = added;
    ASSERT_FALSE((*db)->SaveFolderRecords(id, records(0)));
    ASSERT_FALSE((*db)->Close());
  }

  for (int round = 0; round < 16; ++round) {
    const int reports = round % 3;
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(reports) + " reported commits");
    auto before = Database::Open(fsenv::Default(), path);
    ASSERT_TRUE(before) << before.error().Message();
    // The writer continues from the version the previous round left in the file, read from one
    // entry, since the round's final check found all entries alike.
    const int start = int((*(*before)->GetFolder(id, NewFromAbsolute("/r/f0")))->Files[0]->Size);
    // The parent must give up the file lock before the fork, or the child could not open the
    // database.
    ASSERT_FALSE((*before)->Close());
    before->reset();

    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit or the kill, so it never returns into gtest or runs the
    // exit handlers copied from the parent. The exit codes 2, 3 and 4 tell a failed open, commit
    // and report apart.
    if (child == 0) {
      ::close(pipefd[0]);
      auto db = Database::Open(fsenv::Default(), path);
      if (!db) ::_exit(2);
      for (int v = start + 1;; ++v) {
        if ((*db)->SaveFolderRecords(id, records(v))) ::_exit(3);
        // The number is sent only after its commit has returned, so a version read from the pipe
        // is one whose commit was reported done. A write this small is atomic on a pipe, so the
        // parent never sees half a number.
        if (::write(pipefd[1], &v, sizeof v) != sizeof v) ::_exit(4);
      }
    }
    ::close(pipefd[1]);
    // Holds the last version the child announced. After the kill the rest of the pipe is drained
    // into it, since the child may have committed more before the signal landed. The drain can end
    // only because the parent closed its own write end.
    int reported = start, v = 0;
    // With reports at 0 nothing is awaited, and the kill may come even before the child has opened
    // the file.
    for (int seen = 0; seen < reports && ::read(pipefd[0], &v, sizeof v) == sizeof v; ++seen) reported = v;
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting for the child's end ensures that its file lock is gone and its last report is in the
    // pipe.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << WEXITSTATUS(status);
    while (::read(pipefd[0], &v, sizeof v) == sizeof v) reported = v;
    ::close(pipefd[0]);

    auto after = Database::Open(fsenv::Default(), path);
    ASSERT_TRUE(after) << after.error().Message();
    std::set<int64_t> versions;
    for (int i = 0; i < kFolders; ++i) {
      auto f = (*after)->GetFolder(id, NewFromAbsolute("/r/f" + std::to_string(i)));
      ASSERT_TRUE(f && f->has_value()) << "folder " << i;
      ASSERT_EQ((*f)->Files.size(), size_t(kFiles));
      for (const auto& e : (*f)->Files) {
        versions.insert(e->Size);
        EXPECT_EQ(e->Checksum, std::to_string(e->Size));
      }
    }
    ASSERT_EQ(versions.size(), 1u) << "records of different commits side by side";
    const int64_t got = *versions.begin();
    // The child can die after a commit and before reporting it. With 7 as the last report, 7 and 8
    // are both right; 6 would be a lost commit.
    EXPECT_TRUE(got == reported || got == reported + 1) << "stored " << got << " after " << reported << " reported";
    ASSERT_FALSE((*after)->Close());
  }
  std::filesystem::remove_all(dir);
}

// Close has a message of its own, while the operations report the store's error for a database
// that is not open.
TEST(Unavailable, FailsEveryOperation) {
  Unavailable db;
  EXPECT_EQ(db.Close().Message(), "backup database not available");
  EXPECT_TRUE(errors::Is(db.GetRoots().error(), kv::ErrDatabaseNotOpen()));
  EXPECT_TRUE(errors::Is(db.SaveConfig({}), kv::ErrDatabaseNotOpen()));
}

}  // namespace db_test
}  // namespace
}  // namespace qorsa::database
