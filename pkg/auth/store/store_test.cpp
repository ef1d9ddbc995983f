/*
 * Checks the token store against real files in a temporary directory made anew for each fixture
 * test. The tests write through the store and then look at the file from outside, as raw bytes or
 * through the key/value layer, to see what is on disk. Each step closes its store, or lets it go
 * out of scope, before the same path is opened again. The last test works without files and feeds
 * hand-written JSON to the table decoder.
 */
#include "pkg/auth/store/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <set>

#include <gtest/gtest.h>

#include "pkg/encode/base64/base64.h"

namespace qorsa::store {
namespace {
namespace store_test {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable string.
    std::string t = (fs::temp_directory_path() / "store.XXXXXX").string();
    dir_ = mkdtemp(t.data());
    path_ = localpath::NewFromAbsolute(dir_ + "/nstore");
    key_ = *crypto::NewKey();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<TokenStore> Open(const crypto::Key& key) {
    auto s = TokenStore::New(fsenv::Default(), path_, key);
    // An ASSERT cannot be used in a function that returns a value, so a failure is noted and the
    // caller gets a null pointer.
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  std::string FileBytes() {
    std::ifstream in(path_.String(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> SetAsideFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("nstore.unreadable-")) out.push_back(e.path().string());
    }
    return out;
  }
  // Puts raw bytes as the record, as a damaged or foreign file would hold them.
  void WriteRawRecord(const std::string& bytes) {
    auto db = kv::DB::Open(path_.String());
    ASSERT_TRUE(db);
    // An Error is true when it holds a failure, so ASSERT_FALSE is the check for success here and
    // in the tests.
    ASSERT_FALSE((*db)->Update([&](kv::WriteTx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists(kBucket);
      if (!b) return b.error();
      return b->Put(kRecord, bytes);
    }));
    ASSERT_FALSE((*db)->Close());
  }

  std::string dir_;
  fsenv::LPath path_;
  crypto::Key key_;
};

TEST_F(StoreTest, ANewFileIsPrivateEmptyAndKeepsNoTokenInTheClear) {
  auto s = Open(key_);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Exists());
  auto missing = s->Load("f28348c705f2cd340cb88361e10a7849");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("not found"), std::string::npos);

  const std::string doc = R"({"token": {"access_token": "AT-very-secret-1", "refresh_token": "RT-very-secret-2"}})";
  ASSERT_FALSE(s->Store("f28348c705f2cd340cb88361e10a7849", doc));
  ASSERT_FALSE(s->Close());
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string bytes = FileBytes();
  EXPECT_EQ(bytes.find("AT-very-secret-1"), std::string::npos);
  EXPECT_EQ(bytes.find("RT-very-secret-2"), std::string::npos);
  // The table holds values as Base64, so an unencrypted record would not show the tokens
  // themselves. The first 20 characters stand for exactly the first 15 bytes of the document, so
  // no padding or later byte affects them.
  EXPECT_EQ(bytes.find(base64::Encode(doc).substr(0, 20)), std::string::npos);

  auto again = Open(key_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Refused());
  EXPECT_EQ(*again->Load("f28348c705f2cd340cb88361e10a7849"), doc);
}

// Writes the same name and value five times. The nonce is the start of each record, and the set
// drops repeats, so a reused nonce would leave fewer than five.
TEST_F(StoreTest, EveryWriteHasAFreshNonce) {
  auto s = Open(key_);
  std::set<std::string> nonces;
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(s->Store("a", "same"));
    std::string sealed;
    // Read the record back through a second handle is refused in-process, so close and reopen.
    ASSERT_FALSE(s->Close());
    auto db = kv::DB::Open(path_.String());
    ASSERT_TRUE(db);
    ASSERT_FALSE((*db)->View([&](kv::ReadTx& tx) -> Error {
      sealed = *tx.GetBucket(kBucket)->Get(kRecord);
      return {};
    }));
    (void)(*db)->Close();
    nonces.insert(sealed.substr(0, crypto::kNonceSize));
    s = Open(key_);
  }
  EXPECT_EQ(nonces.size(), 5u);
}

TEST_F(StoreTest, ClearRemovesTheFileAndTheNextStoreMakesItAgain) {
  auto s = Open(key_);
  ASSERT_FALSE(s->Store("a", "1"));
  ASSERT_FALSE(s->Clear());
  EXPECT_FALSE(s->Exists());
  // This second call runs with no open handle, and the Store after it has to open the file itself.
  EXPECT_FALSE(s->Clear()) << "clearing a file that is already gone";
  ASSERT_FALSE(s->Store("b", "2"));
  EXPECT_TRUE(s->Exists());
  ASSERT_FALSE(s->Close());
  auto again = Open(key_);
  EXPECT_EQ(*again->Load("a"), "1");  // the table in memory was written whole
  EXPECT_EQ(*again->Load("b"), "2");
}

TEST_F(StoreTest, AStoreOfAnotherKeyIsSetAsideAndTheStoreStartsEmpty) {
  {
    // The end of this block destroys the first store, whose destructor closes the file before its
    // bytes are read and another key opens it.
    auto s = Open(key_);
    ASSERT_FALSE(s->Store("a", "1"));
  }
  std::string before = FileBytes();
  auto other = Open(*crypto::NewKey());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Refused());
  EXPECT_NE(other->Refused().Message().find("message authentication failed"), std::string::npos)
      << other->Refused().Message();
  EXPECT_FALSE(other->Load("a"));
  auto aside = SetAsideFiles();
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  ASSERT_FALSE(other->Store("b", "2"));
}

TEST_F(StoreTest, ARecordCutAtEveryLengthIsRefusedCleanly) {
  auto sealed = SealTable(key_, {{"f28348c705f2cd340cb88361e10a7849", "{\"token\":{}}"}});
  ASSERT_TRUE(sealed);
  // Short cuts miss part of the nonce, and longer ones fail authentication. Length 0 is an error
  // here, while an empty record in a file is read as no record.
  for (size_t n = 0; n < sealed->size(); n++) {
    auto t = OpenTable(key_, sealed->substr(0, n));
    EXPECT_FALSE(t) << n;
  }
  EXPECT_TRUE(OpenTable(key_, *sealed));

  // Through the file: an empty record is an empty table, a short one is set aside with its reason.
  WriteRawRecord("");
  {
    auto s = Open(key_);
    EXPECT_FALSE(s->Refused());
  }
  WriteRawRecord(sealed->substr(0, 5));
  auto s = Open(key_);
  ASSERT_TRUE(s->Refused());
  EXPECT_NE(s->Refused().Message().find("ciphertext too short (5,32) [12] != [12]"), std::string::npos)
      << s->Refused().Message();
}

TEST_F(StoreTest, AFileCutShortIsSetAsideWithoutACrash) {
  {
    auto s = Open(key_);
    ASSERT_FALSE(s->Store("a", std::string(3000, 'x')));
  }
  std::string whole = FileBytes();
  for (size_t n = 0; n < whole.size(); n += 509) {
    // Files set aside in the round before are removed, so each round starts with the cut file
    // alone.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    {
      std::ofstream out(path_.String(), std::ios::binary);
      out.write(whole.data(), std::streamsize(n));
    }
    auto s = TokenStore::New(fsenv::Default(), path_, key_);
    // New has to succeed at each sampled length, starting with an empty file at n = 0, and the cut
    // entry must not be found.
    ASSERT_TRUE(s) << n << ": " << s.error().Message();
    EXPECT_FALSE((*s)->Load("a")) << n;
  }
}

TEST(Table, DecodesOnlyObjectsOfBase64Texts) {
  // "MQ==" is Base64 for "1"; the same text without its padding must be refused. The JSON is
  // encrypted directly because SealTable does not produce the bad forms.
  auto key = *crypto::NewKey();
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"a":"MQ=="})", true},
      {R"({})", true},
      {R"([])", false},
      {R"({"a":1})", false},
      {R"({"a":"MQ"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto t = OpenTable(key, *key.Encrypt(c.json));
    EXPECT_EQ(bool(t), c.ok) << c.json;
  }
}

}  // namespace store_test
}  // namespace
}  // namespace qorsa::store
