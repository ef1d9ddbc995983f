// Files in the older layouts, written straight into the store, brought up to date by Open.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/db/db.h"
#include "exe/qorsad/daemon/exclude/e2/exclude.h"
#include "pkg/log/capturedlog.h"

namespace qorsa::database {
namespace {
namespace patch_test {

using localpath::NewFromAbsolute;

// bucket -> key -> value
using Layout = std::map<std::string, std::map<std::string, std::string>>;

// Builds small database files bucket by bucket, lets Database::Open migrate them, and compares the
// raw contents afterwards. Write and Read go through the key-value store alone, so the seeded
// layout and the result are seen without the code under test; Open is the step between them that
// runs the migration. All three work on the one file at path_, so whichever holds it has to let go
// before the next begins. Each test gets its own temporary directory.
class PatchTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/backupdb_patch.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = NewFromAbsolute(dir_, "db");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const Layout& layout) {
    auto db = kv::DB::Open(path_.String());
    ASSERT_TRUE(db);
    ASSERT_FALSE((*db)->Update([&](kv::WriteTx& tx) -> Error {
      for (const auto& [bucket, entries] : layout) {
        auto b = tx.CreateBucket(bucket);
        if (!b) return b.error();
        for (const auto& [k, v] : entries) {
          if (Error e = b->Put(k, v)) return e;
        }
      }
      return {};
    }));
    // Closed explicitly so that Open can take the same file next.
    ASSERT_FALSE((*db)->Close());
  }

  // Everything in the file, read back without the database layer.
  Layout Read() {
    Layout out;
    auto db = kv::DB::Open(path_.String());
    EXPECT_TRUE(db);
    // ASSERT macros need a void function, so a failed open is recorded by EXPECT and an empty
    // layout is returned.
    if (!db) return out;
    EXPECT_FALSE((*db)->View([&](kv::ReadTx& tx) -> Error {
      return tx.ForEach([&](std::string_view name, kv::Bucket& b) -> Error {
        // Indexing creates the entry even when the bucket has no keys, so empty buckets show up in
        // the result too.
        auto& entries = out[std::string(name)];
        return b.ForEach([&](const kv::Entry& e) -> Error {
          entries[e.key] = e.value;
          return {};
        });
      });
    }));
    return out;
  }

  Result<std::shared_ptr<Database>> Open() { return Database::Open(fsenv::Default(), path_, Options{.no_sync = true}); }

  // The version is stored as one raw byte: Version(5) is the byte 0x05, not the character '5'.
  static std::string Version(int v) { return std::string(1, static_cast<char>(v)); }
  static std::string Folder(std::string path, std::vector<std::string> folders = {}) {
    backupmodel::Folder f = backupmodel::NewFolder(NewFromAbsolute(path));
    for (auto& n : folders) f.AddFolder(n);
    return f.JSON();
  }
  static std::string RootRecord(std::string path) {
    backupmodel::Root r;
    r.Path = NewFromAbsolute(path);
    r.Name = r.Path.Base();
    r.Device = "d";
    return r.CompactJSON();
  }
  // The marker keeps an absent bucket or record apart from a folder that is present but lists no
  // children.
  static std::vector<std::string> Folders(const Layout& l, const std::string& bucket, const std::string& key) {
    auto b = l.find(bucket);
    if (b == l.end() || !b->second.contains(key)) return {"<missing>"};
    backupmodel::Folder f;
    EXPECT_FALSE(f.Load(b->second.at(key)));
    return f.Folders;
  }

  std::string dir_;
  localpath::LPath path_;
};

const std::string kConfig(kConfigBucket);
const std::string kBackup(kBackupBucket);
const std::string kExcludes(kExcludesBucket);
const std::string kHistory(kHistoryBucket);

TEST_F(PatchTest, NewFileGetsTheCurrentLayout) {
  log::CapturedLog logs;
  // The returned handle is a temporary, released at the end of this statement and so before Read
  // opens the file.
  ASSERT_TRUE(Open());
  Layout l = Read();
  EXPECT_EQ(l[kConfig], (std::map<std::string, std::string>{{"VERSION", Version(5)}}));
  EXPECT_EQ(l[kExcludes], (std::map<std::string, std::string>{{std::string(kExcludesVersionKey), std::string(4, '\0')}}));
  EXPECT_TRUE(logs.Has("db:updating version from 0 to 5"));
}

TEST_F(PatchTest, VersionsWithoutDataStepsOnlyChangeTheByte) {
  for (int v : {0, 2, 4, 5, 7}) {
    SCOPED_TRACE(v);
    // Write uses CreateBucket, so every round starts from an empty directory instead of the
    // previous round's file.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Layout before = {
        {kConfig, {{"VERSION", Version(v)}}},
        {kBackup, {{"/r", RootRecord("/r")}}},
        {"/r", {{"/r/a/b", Folder("/r/a/b")}}},  // a missing parent that only version 1 repairs
    };
    // The pattern is in decomposed form, so normalising it at one of these versions would change
    // the bytes and fail the comparison below.
    if (v != 7) before[kExcludes] = {{"/r", "{\"patterns\":[\"e\xCC\x81\"]}"}};
    Write(before);
    log::CapturedLog logs;
    ASSERT_TRUE(Open());
    Layout after = Read();
    // A stored 7 is above the current 5 and stays 7; 0, 2 and 4 become 5, and 5 is not rewritten,
    // hence no log line.
    EXPECT_EQ(after[kConfig]["VERSION"], Version(std::max(v, 5)));
    EXPECT_EQ(after["/r"], before["/r"]);
    EXPECT_EQ(logs.Has("db:updating version"), v < 5);
    if (v == 7) {
      EXPECT_EQ(after[kExcludes].size(), 1u);  // only the missing exclusion bucket is made
    } else {
      EXPECT_EQ(after[kExcludes]["/r"], before[kExcludes]["/r"]);
    }
  }
}

TEST_F(PatchTest, VersionOneGetsMissingParentsAndCountsThem) {
  Write({
      {kConfig, {{"VERSION", Version(1)}}},
      {kBackup, {{"/r", RootRecord("/r")}, {"/s", RootRecord("/s")}}},
      {"/r", {{"/r", Folder("/r")}, {"/r/a/b/c", Folder("/r/a/b/c")}, {"/r/a/b/d", Folder("/r/a/b/d")}}},
      // The root's own record is missing: a top-level folder is never repaired.
      {"/s", {{"/s/top", Folder("/s/top")}}},
      {kHistory, {{"backup_history", "\x0a\x00"}}},
  });
  log::CapturedLog logs;
  {
    auto d = Open();
    ASSERT_TRUE(d) << d.error().Message();
  }
  Layout l = Read();
  EXPECT_EQ(Folders(l, "/r", "/r"), std::vector<std::string>{"a"});
  EXPECT_EQ(Folders(l, "/r", "/r/a"), std::vector<std::string>{"b"});
  EXPECT_EQ(Folders(l, "/r", "/r/a/b"), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(l["/s"].size(), 1u);
  EXPECT_EQ(l[kConfig]["VERSION"], Version(5));
  // The 2 counts the folders c and d, not the records created. Visiting c creates a and b; d is
  // counted again because b, made during the repair, was never itself visited, and then d is only
  // added to b's list.
  EXPECT_TRUE(logs.Has("Fixed 2 missing parent folders for database patch to v2")) << logs.lines();
}

TEST_F(PatchTest, AFailedStepKeepsTheOldVersion) {
  Layout before = {
      {kConfig, {{"VERSION", Version(1)}}},
      {"/r", {{"/r", Folder("/r")}, {"/r/a/b", "{damaged"}}},
  };
  Write(before);
  auto d = Open();
  ASSERT_FALSE(d);
  Layout l = Read();
  // The error returns before the version is stamped, so the next open tries the same step again.
  // The exclusion bucket is made in an earlier transaction of its own, which is why only these two
  // buckets are compared.
  EXPECT_EQ(l[kConfig]["VERSION"], Version(1));
  EXPECT_EQ(l["/r"], before["/r"]);  // the repair's transaction was undone

  // A parent whose own parent record is missing cannot be repaired.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directory(dir_);
  Write({{kConfig, {{"VERSION", Version(1)}}}, {"/q", {{"/q/a/b", Folder("/q/a/b")}}}});
  log::CapturedLog logs;
  d = Open();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Message().starts_with("could not fix missing parents for [/q/a/b]: ")) << d.error().Message();
  // The counter goes up before the repair is attempted, so the failing folder is included.
  EXPECT_TRUE(logs.Has("Could not fix 1 missing parent folders"));
}

TEST_F(PatchTest, VersionThreeNormalisesStoredPatterns) {
  exclude::ModelData m;
  m.Version = 1;
  m.Root = "/r";
  // An e followed by the combining acute accent (CC 81) composes to the single character C3 A9
  // expected below; the plain pattern has nothing to compose.
  m.Patterns = {{"caf" "e\xCC\x81", std::nullopt}, {"plain", std::nullopt}};
  Write({
      {kConfig, {{"VERSION", Version(3)}}},
      {kBackup, {{"/r", RootRecord("/r")}, {"/s", RootRecord("/s")}}},
      {"/r", {}},
      {"/s", {}},
      {kExcludes, {{"/r", exclude::WriteModel(m)}}},
  });
  ASSERT_TRUE(Open());
  Layout l = Read();
  exclude::ModelData r;
  ASSERT_FALSE(exclude::ReadModel(l[kExcludes]["/r"], r));
  ASSERT_EQ(r.Patterns.size(), 2u);
  EXPECT_EQ(r.Patterns[0].line, "caf\xC3\xA9");
  EXPECT_EQ(r.Patterns[1].line, "plain");
  EXPECT_TRUE(l[kExcludes].contains("/s"));  // a root without pattern data gains a record
  EXPECT_EQ(l[kConfig]["VERSION"], Version(5));
}

}  // namespace patch_test
}  // namespace
}  // namespace qorsa::database
