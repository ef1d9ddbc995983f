/*
 * Checks what opening the sync database does to store files of different schema versions. A
 * typical test writes raw records with WriteStore, opens the file through Database, which runs the
 * upgrade, closes it, and reads the version and records back through the plain kv store. The close
 * comes before the reading because an open database holds the file's lock.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/file/fsenv/fsenv.h"
#include "sync/db/db.h"
#include "sync/db/dbtest.h"
#include "sync/model/dumpreader.h"

namespace qorsa::db {
namespace patch_test {
namespace {

using testing::Record;
using testing::P;
using testing::RecordJSON;
using testing::ScratchDir;
using testing::WriteStore;

const std::string kRoot = "/home/user/Sync";

class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = dir_.path().Join("database"); }

  Result<std::shared_ptr<Database>> Open() {
    return Database::New(Dependencies{.env = fsenv::Default(), .noSync = true}, file_);
  }

  // version stays -1 when no version key is stored, apart from 0 for an empty value or a zero
  // byte; UpgradeInTx takes all of these as version 0.
  struct Stored {
    int version = -1;
    std::vector<std::pair<std::string, std::string>> records;
  };
  Stored Read() {
    Stored s;
    auto store = kv::DB::Open(file_.String(), kv::Options{.read_only = true});
    EXPECT_TRUE(store.has_value());
    if (!store) return s;
    EXPECT_FALSE((*store)->View([&](kv::ReadTx& tx) -> Error {
      if (auto set = tx.GetBucket(kSettingsBucket)) {
        if (auto v = set->Get(kVersionKey)) s.version = v->empty() ? 0 : static_cast<unsigned char>((*v)[0]);
      }
      if (auto b = tx.GetBucket(kRoot)) {
        return b->ForEach([&](const kv::Entry& e) -> Error {
          s.records.emplace_back(e.key, e.value);
          return {};
        });
      }
      return {};
    }));
    return s;
  }
  // Keys come in byte order, not as written, so expected lists must be sorted that way:
  // "/ABCDEFG~1" before "/ABCDEF~X.TXT", as G is 0x47 and ~ is 0x7E.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    for (auto& [k, v] : Read().records) keys.push_back(k);
    return keys;
  }

  ScratchDir dir_;
  localpath::LPath file_;
};

// A record without a path takes it from its key, so "noslash" ends at "/noslash"; "/Docs/" and the
// NFD key give way to the paths inside their records. /PROGRA~1 passes the first patch and is
// dropped by the second.
TEST_F(PatchTest, FromZeroThroughOneAndTwo) {
  const std::string nfd = "/Cafe\xcc\x81", nfc = "/Caf\xc3\xa9";
  std::string noPath = R"({"generation": 4, "files": [], "folders": []})";
  WriteStore(file_, -1, kRoot,
             {{"/", RecordJSON("/", {"Docs", "Caf\xc3\xa9", "noslash", "PROGRA~1"})},
              {"/Docs/", RecordJSON("/Docs", {}, {"a:1"})},
              {nfd, RecordJSON(nfc, {})},
              {"noslash", noPath},
              {"/PROGRA~1", RecordJSON("/PROGRA~1", {})}});
  auto d = Open();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_FALSE((*d)->Close());
  Stored s = Read();
  EXPECT_EQ(s.version, 2);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"/", nfc, "/Docs", "/noslash"}));
  for (auto& [key, value] : s.records) {
    auto f = model::json::ReadFolderRecord(value);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)->Path.String(), key);  // every record under its own path
  }
}

// PROGRA~1 fits the eight characters of a short name; ABCDEFG~1 has nine, and ABCDEF~X has no
// digit after the tilde. Sub goes too, because a component above it matches.
TEST_F(PatchTest, FromOnePurgesShortNamesOnly) {
  WriteStore(file_, 1, kRoot,
             {{"/", RecordJSON("/", {"Docs", "ABCDEFG~1", "ABCDEF~X.TXT"})},
              {"/Docs", RecordJSON("/Docs", {"PROGRA~1"}, {"DOCUM~12.TXT:1"})},
              {"/Docs/PROGRA~1", RecordJSON("/Docs/PROGRA~1", {"Sub"})},
              {"/Docs/PROGRA~1/Sub", RecordJSON("/Docs/PROGRA~1/Sub", {})},
              {"/ABCDEFG~1", RecordJSON("/ABCDEFG~1", {})},
              {"/ABCDEF~X.TXT", RecordJSON("/ABCDEF~X.TXT", {})}});
  auto d = Open();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_FALSE((*d)->Close());
  EXPECT_EQ(Keys(), (std::vector<std::string>{"/", "/ABCDEFG~1", "/ABCDEF~X.TXT", "/Docs"}));
  ASSERT_FALSE((*d)->Open());
  auto docs = (*d)->Get(kRoot, relativepath::FromText("/Docs"));
  ASSERT_TRUE(docs.has_value());
  EXPECT_TRUE((*docs)->ContainsFolder("PROGRA~1"));  // only records go
  EXPECT_TRUE((*docs)->ContainsFile("DOCUM~12.TXT"));
}

// Both patches are skipped at version 2, so even a record under a short-name path stays.
TEST_F(PatchTest, AtTwoNothingChanges) {
  std::vector<Record> records{{"/", RecordJSON("/", {"PROGRA~1"})}, {"/PROGRA~1", RecordJSON("/PROGRA~1", {})}};
  WriteStore(file_, 2, kRoot, records);
  auto d = Open();
  ASSERT_TRUE(d.has_value());
  ASSERT_FALSE((*d)->Close());
  EXPECT_EQ(Keys(), (std::vector<std::string>{"/", "/PROGRA~1"}));
  EXPECT_EQ(Read().version, 2);
}

// The value that is not JSON would fail to load with another error, so ErrNewerVersion shows that
// the version is checked before records are read.
TEST_F(PatchTest, NewerVersionIsRefusedAndLeftAlone) {
  WriteStore(file_, 3, kRoot, {{"/", RecordJSON("/", {"PROGRA~1"})}, {"/PROGRA~1", "not even json"}});
  auto before = fsenv::ReadFile(fsenv::Default(), file_);
  ASSERT_TRUE(before.has_value());
  auto d = Open();
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(errors::Is(d.error(), ErrNewerVersion()));
  EXPECT_NE(d.error().Message().find("version 3"), std::string::npos) << d.error().Message();
  EXPECT_NE(d.error().Message().find("version 2"), std::string::npos) << d.error().Message();
  auto after = fsenv::ReadFile(fsenv::Default(), file_);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(*before == *after);
  EXPECT_EQ(Read().version, 3);
  // The file lock was let go: the file opens again (and is refused again).
  EXPECT_TRUE(errors::Is(Open().error(), ErrNewerVersion()));
}

// /a/ would move to /a, but /b fails to load and the error undoes the whole transaction. With no
// version stored, the next open starts from 0 again.
TEST_F(PatchTest, FailedUpgradeStoresNothing) {
  WriteStore(file_, -1, kRoot, {{"/a/", RecordJSON("/a", {})}, {"/b", "{broken"}});
  auto d = Open();
  ASSERT_FALSE(d.has_value());
  Stored s = Read();
  EXPECT_EQ(s.version, -1);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"/a/", "/b"}));
}

// This value is a JSON array, not a folder record. RootBuckets must leave its bucket out, or
// PatchToV1 would try to load it as one.
TEST_F(PatchTest, SharedFolderListSurvivesTheUpgrade) {
  WriteStore(file_, -1, std::string(kSharedFoldersBucket), {{std::string(kSharedFoldersKey), R"([{"Path": "/T", "Owner": "o"}])"}});
  auto d = Open();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  auto got = (*d)->GetSharedFolders();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Count(), 1u);
}

}  // namespace
}  // namespace patch_test
}  // namespace qorsa::db
