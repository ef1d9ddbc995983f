#include "pkg/kv/kv.h"

#include <lmdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <fstream>

#include <gtest/gtest.h>
#include <lmdb.h>

#include "tools/testsupport/asleep.h"
#include "tools/testsupport/eventually.h"
#include "tools/testsupport/mapped.h"
#include "tools/testsupport/rawlmdb.h"

namespace qorsa::kv {
namespace {
namespace kv_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<DB> MustOpen(Options o = {}) {
    auto db = DB::Open(path_, o);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
    return db ? std::move(*db) : nullptr;
  }

  std::string dir_, path_;
};

// The behaviour every back end shares: each case runs on the file and in memory.
enum class Backend { kFile, kMemory };

class KvBothTest : public KvTest, public ::testing::WithParamInterface<Backend> {
 protected:
  std::unique_ptr<DB> MustOpen(Options o = {}) {
    if (GetParam() == Backend::kFile) return KvTest::MustOpen(o);
    auto db = DB::OpenMemory(memory_, path_, o);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
    return db ? std::move(*db) : nullptr;
  }

  std::shared_ptr<MemoryFile> memory_ = NewMemoryFile();
};

INSTANTIATE_TEST_SUITE_P(Backends, KvBothTest, ::testing::Values(Backend::kFile, Backend::kMemory),
                         [](const auto& info) { return info.param == Backend::kFile ? "File" : "Memory"; });

std::vector<std::string> Keys(Cursor& c, bool reverse = false) {
  std::vector<std::string> out;
  for (auto e = reverse ? c.Last() : c.First(); e; e = reverse ? c.Prev() : c.Next()) out.push_back(e->key);
  return out;
}

// Writes entries straight into the byte store under the layout, as a damaged file holds them.
void WriteRawEntries(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  ASSERT_EQ(testsupport::WriteRawLmdb(path, entries), "");
}

// A store key: the namespace as 8 big-endian bytes, then the segment.
std::string NsKey(std::uint64_t ns, std::string_view seg) {
  std::string k;
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<char>((ns >> (i * 8)) & 0xff));
  k.append(seg);
  return k;
}

// The store's own format record read back damaged: refused as a store of another format, on
// every open, never a crash.
TEST_F(KvTest, AnUnreadableFormatRecordIsAnUnknownFormat) {
  const std::vector<std::string> formats = {"", "b", "xqorsa-kv/1", "vqorsa-kv/2"};
  for (const std::string& format : formats) {
    fs::remove(path_);
    fs::remove(path_ + "-lock");
    WriteRawEntries(path_, {{NsKey(UINT64_MAX, "format"), format}});
    for (int open = 0; open < 2; ++open) {
      auto db = DB::Open(path_, {});
      ASSERT_FALSE(db) << "format " << format;
      EXPECT_EQ(db.error().Message(), "kv: " + path_ + ": unknown format");
    }
  }
}

// A damaged entry between sound ones: the walks in both directions pass over it, give the same
// entries, and the transaction reports the damage.
TEST_F(KvTest, BothWalksPassOverADamagedEntryAlike) {
  const std::string bucket = std::string("b") + NsKey(1, "").substr(0, 8);
  const std::string loop = std::string("o") + NsKey(1, "").substr(0, 8);
  struct Case {
    std::string name, key, value;
  };
  const std::vector<Case> cases = {
      {"empty value", NsKey(1, "m"), ""},
      {"short bucket id", NsKey(1, "m"), "b123"},
      {"overflow node of a short key", NsKey(1, "m"), std::string("o") + NsKey(2, "").substr(0, 8)},
      {"overflow node back to its level", NsKey(1, std::string(496, 'm') + '\0'), loop},
      {"value under a segment too long for one level", NsKey(1, std::string(497, 'm')), "v2"},
      {"overflow node without its marker", NsKey(1, std::string(496, 'm') + '\t'),
       std::string("o") + NsKey(2, "").substr(0, 8)},
  };
  for (const Case& c : cases) {
    fs::remove(path_);
    fs::remove(path_ + "-lock");
    WriteRawEntries(path_, {{NsKey(UINT64_MAX, "format"), "vqorsa-kv/1"},
                            {NsKey(UINT64_MAX, "next_id"), std::string("v") + NsKey(3, "").substr(0, 8)},
                            {NsKey(0, "b"), bucket},
                            {NsKey(1, "a"), "v1"},
                            {c.key, c.value},
                            {NsKey(1, "z"), "v3"}});
    auto db = MustOpen();
    ASSERT_TRUE(db);
    std::vector<std::string> forward, backward;
    Error err = db->View([&](ReadTx& tx) -> Error {
      auto b = tx.GetBucket("b");
      if (!b) return errors::New("no bucket");
      Cursor cur = b->NewCursor();
      forward = Keys(cur);
      backward = Keys(cur, true);
      return {};
    });
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), "kv: damaged entry") << c.name;
    EXPECT_EQ(forward, (std::vector<std::string>{"a", "z"})) << c.name;
    EXPECT_EQ(backward, (std::vector<std::string>{"z", "a"})) << c.name;
  }
}

// A damaged file whose overflow node leads back to its own level: walks pass over the damage
// instead of running for ever.
TEST_F(KvTest, AnOverflowNodeThatLeadsBackIsDamageNotALoop) {
  {
    auto db = MustOpen();
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Update([](WriteTx& tx) -> Error {
      auto b = tx.CreateBucket("b");
      if (!b) return b.error();
      if (Error e = b->Put("a", "1")) return e;
      return b->Put(std::string(1200, 'k'), "long");
    }));
    ASSERT_FALSE(db->Close());
  }
  {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_open(env, path_.c_str(), MDB_NOSUBDIR, 0600), 0);
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
    MDB_cursor* c = nullptr;
    ASSERT_EQ(mdb_cursor_open(txn, dbi, &c), 0);
    std::string bucketId, overflowKey;
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      std::string_view val(static_cast<const char*>(v.mv_data), v.mv_size);
      if (val.size() == 9 && val[0] == 'b') bucketId = std::string(val.substr(1));
      if (val.size() == 9 && val[0] == 'o' && overflowKey.empty()) overflowKey.assign(static_cast<const char*>(k.mv_data), k.mv_size);
    }
    mdb_cursor_close(c);
    ASSERT_EQ(bucketId.size(), 8u);
    ASSERT_FALSE(overflowKey.empty());
    std::string looped = "o" + bucketId;
    MDB_val ok{overflowKey.size(), overflowKey.data()}, ov{looped.size(), looped.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &ok, &ov, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
  auto db = MustOpen();
  ASSERT_TRUE(db);
  for (bool reverse : {false, true}) {
    std::vector<std::string> keys;
    Error err = db->View([&](ReadTx& tx) -> Error {
      auto b = tx.GetBucket("b");
      if (!b) return errors::New("no bucket");
      Cursor c = b->NewCursor();
      keys = Keys(c, reverse);
      return {};
    });
    ASSERT_TRUE(err) << "reverse " << reverse;
    EXPECT_EQ(err.Message(), "kv: damaged entry");
    EXPECT_LE(keys.size(), 1u);
  }
}

TEST_P(KvBothTest, PutGetDeleteAndBucketRules) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Update([](WriteTx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    EXPECT_TRUE(errors::Is(tx.CreateBucket("b").error(), ErrBucketExists()));
    EXPECT_TRUE(tx.CreateBucketIfNotExists("b").has_value());
    EXPECT_TRUE(errors::Is(tx.CreateBucket("").error(), ErrBucketNameRequired()));
    EXPECT_FALSE(b->Put("k", "v1"));
    EXPECT_FALSE(b->Put("k", "v2"));
    EXPECT_FALSE(b->Put("empty", ""));
    EXPECT_TRUE(errors::Is(b->Put("", "x"), ErrKeyRequired()));
    auto nested = b->CreateBucket("sub");
    EXPECT_TRUE(nested.has_value());
    // A name is either a value or a bucket.
    EXPECT_TRUE(errors::Is(b->Put("sub", "x"), ErrIncompatibleValue()));
    EXPECT_TRUE(errors::Is(b->CreateBucket("k").error(), ErrIncompatibleValue()));
    EXPECT_TRUE(errors::Is(b->Delete("sub"), ErrIncompatibleValue()));
    EXPECT_TRUE(errors::Is(b->DeleteBucket("k"), ErrIncompatibleValue()));
    EXPECT_TRUE(errors::Is(b->DeleteBucket("nope"), ErrBucketNotFound()));
    EXPECT_FALSE(b->Delete("missing"));
    return {};
  }));
  ASSERT_FALSE(db->View([](ReadTx& tx) -> Error {
    auto b = tx.GetBucket("b");
    EXPECT_TRUE(b.has_value());
    if (!b) return {};
    EXPECT_EQ(b->Get("k"), "v2");
    EXPECT_EQ(b->Get("empty"), "");
    EXPECT_EQ(b->Get("sub"), std::nullopt);  // a bucket has no value
    EXPECT_EQ(b->Get("missing"), std::nullopt);
    EXPECT_EQ(b->Stats().KeyN, 3);
    EXPECT_FALSE(tx.GetBucket("k").has_value());
    EXPECT_TRUE(errors::Is(b->Put("x", "y"), ErrTxNotWritable()));
    Cursor c = b->NewCursor();
    auto e = c.First();
    EXPECT_EQ(e->key, "empty");
    e = c.Next();
    EXPECT_EQ(e->key, "k");
    EXPECT_FALSE(e->is_bucket);
    e = c.Next();
    EXPECT_EQ(e->key, "sub");
    EXPECT_TRUE(e->is_bucket);
    EXPECT_FALSE(c.Next());
    return {};
  }));
}

TEST_P(KvBothTest, NestedBucketsAndRecursiveDrop) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  const std::string long_name(700, 'n');
  ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error {
    auto a = tx.CreateBucket("a");
    auto ab = a->CreateBucket("b");
    auto abc = ab->CreateBucket(long_name);
    EXPECT_TRUE(abc.has_value());
    EXPECT_FALSE(abc->Put("deep", "1"));
    EXPECT_FALSE(abc->Put(std::string(600, 'k'), "long"));
    EXPECT_FALSE(ab->Put("mid", "2"));
    auto other = tx.CreateBucket("other");
    return other->Put("deep", "other");  // same key in another bucket stays apart
  }));
  ASSERT_FALSE(db->View([&](ReadTx& tx) -> Error {
    auto abc = tx.GetBucket("a")->GetBucket("b")->GetBucket(long_name);
    EXPECT_TRUE(abc.has_value());
    EXPECT_EQ(abc->Get("deep"), "1");
    EXPECT_EQ(abc->Get(std::string(600, 'k')), "long");
    EXPECT_EQ(tx.GetBucket("other")->Get("deep"), "other");
    std::vector<std::string> names;
    (void)tx.ForEach([&](std::string_view n, Bucket&) -> Error {
      names.emplace_back(n);
      return {};
    });
    EXPECT_THAT(names, ::testing::ElementsAre("a", "other"));
    return {};
  }));
  ASSERT_FALSE(db->Update([](WriteTx& tx) -> Error { return tx.DeleteBucket("a"); }));
  ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error {
    EXPECT_FALSE(tx.GetBucket("a"));
    // Re-created empty: nothing of the old tree shows through.
    auto a = tx.CreateBucket("a");
    EXPECT_EQ(a->Stats().KeyN, 0);
    EXPECT_FALSE(a->GetBucket("b"));
    EXPECT_EQ(tx.GetBucket("other")->Get("deep"), "other");
    return {};
  }));
}

// Keys around and beyond LMDB's key limit, with bytes 0x00 and 0xff, in exact byte order.
std::vector<std::string> OrderingKeys() {
  std::vector<std::string> keys;
  const std::string base(511, 'p');
  for (char c : {'\0', 'a', 'b', '\xff'}) {
    keys.push_back(base + c + std::string(88, 'z'));  // 600 bytes, differ only after byte 511
    keys.push_back(base + c + std::string(88, 'a'));
  }
  keys.push_back(base);
  keys.push_back(base.substr(0, 496));
  keys.push_back(base.substr(0, 495));
  keys.push_back(base.substr(0, 497));
  keys.push_back(base.substr(0, 496) + '\0');
  keys.push_back(base.substr(0, 496) + '\xff');
  keys.push_back(std::string(1500, 'p'));
  keys.push_back(std::string(992, 'p') + "q");
  keys.push_back(std::string(992, 'p'));
  keys.push_back(std::string(993, 'p'));
  keys.push_back(std::string(600, 'o'));
  keys.push_back(std::string(600, 'q'));
  keys.push_back("p");
  keys.push_back(std::string(1, '\0'));
  keys.push_back("\xff");
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

TEST_P(KvBothTest, LongKeysKeepByteOrder) {
  const auto sorted = OrderingKeys();
  auto shuffled = sorted;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  {
    auto db = MustOpen();
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error {
      auto b = tx.CreateBucket(std::string(800, 'B'));
      for (auto& k : shuffled) {
        if (Error e = b->Put(k, "v" + std::to_string(k.size()))) return e;
      }
      return {};
    }));
  }
  auto db = MustOpen();  // order survives a reopen
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->View([&](ReadTx& tx) -> Error {
    auto b = tx.GetBucket(std::string(800, 'B'));
    EXPECT_TRUE(b.has_value());
    Cursor c = b->NewCursor();
    EXPECT_EQ(Keys(c), sorted);
    auto reversed = sorted;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(Keys(c, true), reversed);
    EXPECT_EQ(b->Stats().KeyN, static_cast<std::int64_t>(sorted.size()));
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      EXPECT_EQ(b->Get(sorted[i]), "v" + std::to_string(sorted[i].size()));
      auto e = c.Seek(sorted[i]);
      EXPECT_TRUE(e && e->key == sorted[i]) << i;
      // Just above a key seeks to the next one; walking back from there returns to it.
      e = c.Seek(sorted[i] + '\0');
      if (i + 1 < sorted.size()) {
        EXPECT_TRUE(e && e->key == sorted[i + 1]) << i;
        auto p = c.Prev();
        EXPECT_TRUE(p && p->key == sorted[i]) << i;
      } else {
        EXPECT_FALSE(e) << i;
      }
    }
    // A long key that is not stored but shares a stored overflow prefix.
    const std::string probe = std::string(511, 'p') + 'a' + std::string(88, 'm');
    auto e = c.Seek(probe);
    EXPECT_TRUE(e && e->key == *std::upper_bound(sorted.begin(), sorted.end(), probe));
    return {};
  }));
}

TEST_P(KvBothTest, DeletingLongKeysLeavesNoTrace) {
  const auto keys = OrderingKeys();
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    for (auto& k : keys) {
      if (Error e = b->Put(k, "x")) return e;
    }
    return {};
  }));
  // Delete every other key through a cursor walk, then the rest by name.
  ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error {
    auto b = tx.GetBucket("b");
    Cursor c = b->NewCursor();
    bool odd = false;
    std::vector<std::string> seen;
    for (auto e = c.First(); e; e = c.Next()) {
      seen.push_back(e->key);
      if ((odd = !odd)) {
        if (Error err = c.Delete()) return err;
      }
    }
    EXPECT_EQ(seen, keys);  // deletes under the cursor skip nothing
    return {};
  }));
  ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error {
    auto b = tx.GetBucket("b");
    EXPECT_EQ(b->Stats().KeyN, static_cast<std::int64_t>(keys.size() / 2));
    for (auto& k : keys) {
      if (Error e = b->Delete(k)) return e;
    }
    Cursor c = b->NewCursor();
    EXPECT_FALSE(c.First());
    EXPECT_FALSE(c.Last());
    EXPECT_FALSE(c.Seek(""));
    return {};
  }));
}

TEST_P(KvBothTest, ReadOnceReadsWhatGetReads) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  const std::string longKey(700, 'k'), big(50000, 'b');
  ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error {
    auto b = tx.CreateBucket("q");
    if (!b) return b.error();
    if (Error e = b->Put("small", "s")) return e;
    if (Error e = b->Put("big", big)) return e;
    if (Error e = b->Put(longKey, big + "L")) return e;
    if (!b->CreateBucket("nested")) return errors::New("nested");
    // In a write transaction the values live in its own pages, which must stay as they are.
    EXPECT_EQ(b->ReadOnce("big"), big);
    EXPECT_EQ(b->Get("big"), big);
    EXPECT_EQ(b->ReadOnce("small"), "s");
    EXPECT_EQ(b->Get("small"), "s");
    return {};
  }));
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(db->View([&](ReadTx& tx) -> Error {
      auto b = tx.GetBucket("q");
      EXPECT_TRUE(b);
      if (!b) return {};
      EXPECT_EQ(b->ReadOnce("big"), big);
      EXPECT_EQ(b->ReadOnce("big"), big);  // faulted in again
      EXPECT_EQ(b->Get("big"), big);
      EXPECT_EQ(b->ReadOnce("small"), "s");
      EXPECT_EQ(b->ReadOnce(longKey), big + "L");
      EXPECT_EQ(b->ReadOnce("missing"), std::nullopt);
      EXPECT_EQ(b->ReadOnce("nested"), std::nullopt);
      EXPECT_EQ(b->ReadOnce(""), std::nullopt);
      return {};
    }));
  }
}

using testsupport::MappedKb;

// The pages a whole read faulted in leave the process; the data reads as before, and the store
// goes on being written and read.
TEST_F(KvTest, ReleasedMapPagesAreReadAgainOnDemand) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  const std::string value(1000, 'v');
  ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    for (int i = 0; i < 4000; ++i) {
      if (Error e = b->Put("k" + std::to_string(i), value + std::to_string(i))) return e;
    }
    return {};
  }));
  auto readAll = [&] {
    int good = 0;
    EXPECT_FALSE(db->View([&](ReadTx& tx) -> Error {
      auto b = tx.GetBucket("b");
      if (!b) return errors::New("no bucket");
      for (int i = 0; i < 4000; ++i) good += b->Get("k" + std::to_string(i)) == value + std::to_string(i);
      return {};
    }));
    return good;
  };
  ASSERT_EQ(readAll(), 4000);
  const long before = MappedKb(path_);
  ASSERT_GT(before, 3000) << "the read did not map the file";
  db->ReleaseMappedPages();
  EXPECT_LT(MappedKb(path_), 200);
  EXPECT_EQ(readAll(), 4000);
  EXPECT_GT(MappedKb(path_), 3000);

  db->ReleaseMappedPages();
  ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error { return tx.GetBucket("b")->Put("k1", "changed"); }));
  ASSERT_FALSE(db->View([&](ReadTx& tx) -> Error {
    EXPECT_EQ(tx.GetBucket("b")->Get("k1"), "changed");
    EXPECT_EQ(tx.GetBucket("b")->Get("k2"), value + "2");
    return {};
  }));
  ASSERT_FALSE(db->Close());
  db->ReleaseMappedPages();  // a closed store has no map
}

// A grow makes the map anew elsewhere: a release after it gives back the new map's pages, never
// memory where the old one was, and many releases in a row keep the records as they are.
TEST_F(KvTest, ReleasesFollowTheMapWhenItGrows) {
  Options o;
  o.map_size_hint = 1 << 20;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  const std::string value(1000, 'v');
  auto write = [&](int from, int to) {
    ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      for (int i = from; i < to; ++i) {
        if (Error e = b->Put("k" + std::to_string(i), value + std::to_string(i))) return e;
      }
      return {};
    }));
  };
  auto readAll = [&](int n) {
    int good = 0;
    EXPECT_FALSE(db->View([&](ReadTx& tx) -> Error {
      auto b = tx.GetBucket("b");
      if (!b) return errors::New("no bucket");
      for (int i = 0; i < n; ++i) good += b->Get("k" + std::to_string(i)) == value + std::to_string(i);
      return {};
    }));
    return good;
  };
  write(0, 300);
  ASSERT_EQ(readAll(300), 300);
  db->ReleaseMappedPages();
  EXPECT_LT(MappedKb(path_), 100);
  const std::size_t before = db->MapSize();
  // Memory taken while the map grows could come to lie where the old map was.
  std::vector<std::string> beside;
  for (int part = 0; part < 8; ++part) {
    write(300 + part * 1000, 300 + (part + 1) * 1000);
    beside.emplace_back(1 << 20, static_cast<char>('a' + part));
  }
  ASSERT_GT(db->MapSize(), before) << "the map did not grow";
  ASSERT_EQ(readAll(8300), 8300);
  ASSERT_GT(MappedKb(path_), 6000) << "the read did not map the file";
  for (int i = 0; i < 3; ++i) db->ReleaseMappedPages();
  EXPECT_LT(MappedKb(path_), 200) << "the release missed the grown map";
  for (int part = 0; part < 8; ++part) {
    EXPECT_EQ(beside[part], std::string(1 << 20, static_cast<char>('a' + part)));
  }
  EXPECT_EQ(readAll(8300), 8300);
}

TEST_P(KvBothTest, ErrorFromUpdateRollsBack) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Update([](WriteTx& tx) -> Error { return tx.CreateBucket("b")->Put("k", "old"); }));
  Error boom = errors::New("boom");
  Error got = db->Update([&](WriteTx& tx) -> Error {
    EXPECT_FALSE(tx.GetBucket("b")->Put("k", "new"));
    EXPECT_TRUE(tx.CreateBucket("c").has_value());
    return boom;
  });
  EXPECT_TRUE(got.SameAs(boom));
  ASSERT_FALSE(db->View([](ReadTx& tx) -> Error {
    EXPECT_EQ(tx.GetBucket("b")->Get("k"), "old");
    EXPECT_FALSE(tx.GetBucket("c"));
    return {};
  }));
}

TEST_P(KvBothTest, ReadersSeeCommittedStateBesideAWriter) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Update([](WriteTx& tx) -> Error { return tx.CreateBucket("b")->Put("k", "1"); }));
  std::atomic<int> phase{0};
  std::thread writer([&] {
    EXPECT_FALSE(db->Update([&](WriteTx& tx) -> Error {
      EXPECT_FALSE(tx.GetBucket("b")->Put("k", "2"));
      phase = 1;
      (void)testsupport::Eventually([&] { return phase == 2; }, std::chrono::minutes(5));
      return {};
    }));
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return phase == 1; }, std::chrono::minutes(5)));
  ASSERT_FALSE(db->View([](ReadTx& tx) -> Error {
    EXPECT_EQ(tx.GetBucket("b")->Get("k"), "1");
    return {};
  }));
  phase = 2;
  writer.join();
  ASSERT_FALSE(db->View([](ReadTx& tx) -> Error {
    EXPECT_EQ(tx.GetBucket("b")->Get("k"), "2");
    return {};
  }));
}

// Views keep their LMDB snapshot between calls while nothing is committed; none may read an
// older state than the last Update that returned, in this thread or another.
TEST_P(KvBothTest, AViewSeesEveryUpdateThatReturned) {
  Options o;
  o.no_sync = true;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  auto read = [&](std::string_view bucket, std::string_view key) {
    std::optional<std::string> v;
    EXPECT_FALSE(db->View([&](ReadTx& tx) -> Error {
      if (auto b = tx.GetBucket(bucket)) v = b->Get(key);
      return {};
    }));
    return v;
  };
  auto put = [&](std::string_view key, std::string_view value) {
    return db->Update([&](WriteTx& tx) -> Error { return (*tx.CreateBucketIfNotExists("b")).Put(key, value); });
  };
  ASSERT_FALSE(put("k", "0"));
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(read("b", "k"), std::to_string(i - 1));
    EXPECT_EQ(read("b", "k"), std::to_string(i - 1));
    ASSERT_FALSE(put("k", std::to_string(i)));
    EXPECT_EQ(read("b", "k"), std::to_string(i));
  }
  // The snapshot knows where "b" lives; a bucket made anew under that name lives elsewhere.
  ASSERT_FALSE(db->Update([](WriteTx& tx) -> Error {
    if (Error e = tx.DeleteBucket("b")) return e;
    return tx.CreateBucket("b")->Put("k", "new");
  }));
  EXPECT_EQ(read("b", "k"), "new");
  ASSERT_FALSE(db->Update([](WriteTx& tx) -> Error { return tx.DeleteBucket("b"); }));
  EXPECT_EQ(read("b", "k"), std::nullopt);
  // A rolled back Update leaves the state as it was.
  ASSERT_FALSE(put("k", "kept"));
  EXPECT_EQ(read("b", "k"), "kept");
  EXPECT_TRUE(db->Update([](WriteTx& tx) -> Error {
    (void)tx.GetBucket("b")->Put("k", "dropped");
    return errors::New("no");
  }));
  EXPECT_EQ(read("b", "k"), "kept");

  // A write in another thread, then a read here; a write here, then a read in another thread.
  for (int i = 0; i < 30; ++i) {
    std::thread([&] { EXPECT_FALSE(put("m", "there" + std::to_string(i))); }).join();
    EXPECT_EQ(read("b", "m"), "there" + std::to_string(i));
    ASSERT_FALSE(put("m", "here" + std::to_string(i)));
    std::thread([&] { EXPECT_EQ(read("b", "m"), "here" + std::to_string(i)); }).join();
  }

  // Readers in several threads, beside a writer that publishes each number once its Update has
  // returned: a reader never reads a number older than one it saw published before its View.
  ASSERT_FALSE(put("n", "0"));
  std::atomic<int> published{0};
  std::atomic<bool> stop{false};
  std::atomic<int> behind{0}, views{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const int want = published.load();
        auto v = read("b", "n");
        if (!v || std::stoi(*v) < want) ++behind;
        ++views;
      }
    });
  }
  // The readers must have read before the writes start, and again every few writes, so the
  // reads interleave with the writes however the threads are scheduled.
  auto waitForViews = [&](int atLeast) {
    while (views.load() < atLeast) std::this_thread::yield();
  };
  waitForViews(4);
  for (int i = 1; i <= 300; ++i) {
    ASSERT_FALSE(put("n", std::to_string(i)));
    published.store(i);
    if (i % 30 == 0) waitForViews(views.load() + 4);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(behind.load(), 0);
  EXPECT_GT(views.load(), 0);
  EXPECT_EQ(read("b", "n"), "300");
}

// LMDB reuses a page only once no reader can still see it: a snapshot kept for the next View
// must not stop that for the writes that come while no View runs.
TEST_F(KvTest, AKeptSnapshotDoesNotHoldBackPageReuse) {
  Options o;
  o.no_sync = true;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  const std::string big(64 << 10, 'x');
  ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error { return tx.CreateBucket("b")->Put("big", big); }));
  ASSERT_FALSE(db->View([](ReadTx& tx) -> Error {
    EXPECT_TRUE(tx.GetBucket("b")->Get("big"));
    return {};
  }));
  // Without reuse every rewrite adds its 64 KiB: 25 MiB.
  for (int i = 0; i < 400; ++i) {
    ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error { return tx.GetBucket("b")->Put("big", big); }));
  }
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 2 << 20);
}

TEST_F(KvTest, MapGrowsWithTheData) {
  Options o;
  o.map_size_hint = 64 << 10;
  auto db = MustOpen(o);
  ASSERT_TRUE(db);
  const std::size_t start = db->MapSize();
  const std::string value(1000, 'v');
  // One large transaction (re-run after growth) and many small ones.
  int runs = 0;
  ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error {
    ++runs;
    auto b = tx.CreateBucketIfNotExists("b");
    for (int i = 0; i < 3000; ++i) {
      if (Error e = b->Put("big" + std::to_string(i), value)) return e;
    }
    return {};
  }));
  EXPECT_GT(runs, 1);
  // With a View after each, so that the map grows while a snapshot is kept.
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(db->Update([&](WriteTx& tx) -> Error { return tx.GetBucket("b")->Put("small" + std::to_string(i), value); }));
    ASSERT_FALSE(db->View([&](ReadTx& tx) -> Error {
      EXPECT_EQ(tx.GetBucket("b")->Get("small" + std::to_string(i)), value);
      return {};
    }));
  }
  EXPECT_GT(db->MapSize(), start);
  ASSERT_FALSE(db->View([&](ReadTx& tx) -> Error {
    EXPECT_EQ(tx.GetBucket("b")->Stats().KeyN, 3200);
    EXPECT_EQ(tx.GetBucket("b")->Get("big2999"), value);
    return {};
  }));
}

TEST_F(KvTest, FileModeAndSecondOpenInProcess) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  auto again = DB::Open(path_, Options{.lock_timeout = 10s});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), ErrDatabaseOpen()));
  ASSERT_FALSE(db->Close());
  EXPECT_TRUE(errors::Is(db->View([](ReadTx&) -> Error { return {}; }), ErrDatabaseNotOpen()));
  EXPECT_TRUE(MustOpen());
}

// A store kept by a static object that was made before the first open closes at exit, after
// the statics made during that open are gone. A fresh process, so that open is the first.
TEST_F(KvTest, StoreHeldByAStaticClosesCleanlyAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::unique_ptr<DB> kept;
        auto db = DB::Open(path_);
        if (!db) std::_Exit(3);
        kept = std::move(*db);
        // This process made its own folder; an open store's files can go before it closes.
        fs::remove_all(dir_);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(KvTest, AFileCutShortIsRefusedNotMapped) {
  {
    auto db = MustOpen();
    ASSERT_FALSE(db->Update([](WriteTx& tx) -> Error {
      auto b = tx.CreateBucket("b");
      if (!b) return b.error();
      for (int i = 0; i < 200; i++) {
        if (Error e = b->Put("key" + std::to_string(i), std::string(100, 'v'))) return e;
      }
      return {};
    }));
    ASSERT_FALSE(db->Close());
  }
  std::string whole;
  {
    std::ifstream in(path_, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(whole.size(), 4 * 4096u);
  for (size_t n : {size_t(2 * 4096), size_t(3 * 4096), whole.size() - 4096}) {
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out.write(whole.data(), std::streamsize(n));
    }
    auto db = DB::Open(path_);
    ASSERT_FALSE(db.has_value()) << n;
    EXPECT_NE(db.error().Message().find("cut short"), std::string::npos) << db.error().Message();
  }
}

// LMDB itself leaves a file shorter than its meta's last page when a commit freed its highest
// pages before they were written: such a file is whole and opens, and nothing in it is lost.
TEST_F(KvTest, AFileWhoseHighestPagesWereFreedUnwrittenOpens) {
  std::map<std::string, std::string> want;
  std::uint64_t size = 0, meta = 0;
  {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_mapsize(env, std::size_t{1} << 28);
    ASSERT_EQ(mdb_env_open(env, path_.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644), 0);
    // Puts and deletes with values large and small, until a commit ends short; with this seed
    // the sixth does.
    std::mt19937 rng(9);
    for (int commit = 0; commit < 200 && size >= meta; ++commit) {
      MDB_txn* txn = nullptr;
      MDB_dbi dbi;
      ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
      ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
      for (int n = int(rng() % 200); n > 0; --n) {
        std::string k = "k" + std::to_string(rng() % 500);
        MDB_val key{k.size(), k.data()};
        if (rng() % 3) {
          std::string v(rng() % 3 == 0 ? 5000 + rng() % 20000 : rng() % 300, 'v');
          v.replace(0, std::min(v.size(), k.size()), k, 0, std::min(v.size(), k.size()));
          MDB_val val{v.size(), v.data()};
          ASSERT_EQ(mdb_put(txn, dbi, &key, &val, 0), 0);
          want[k] = v;
        } else {
          (void)mdb_del(txn, dbi, &key, nullptr);
          want.erase(k);
        }
      }
      ASSERT_EQ(mdb_txn_commit(txn), 0);
      MDB_envinfo info;
      MDB_stat st;
      mdb_env_info(env, &info);
      mdb_env_stat(env, &st);
      meta = (std::uint64_t(info.me_last_pgno) + 1) * st.ms_psize;
      size = fs::file_size(path_);
    }
    mdb_env_close(env);
  }
  ASSERT_LT(size, meta) << "no commit ended short of its last page";

  {
    auto db = DB::Open(path_);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_FALSE((*db)->Update([](WriteTx& tx) -> Error { return tx.CreateBucket("after")->Put("k", "v"); }));
    ASSERT_FALSE((*db)->Close());
  }
  // Every record is still there, as LMDB reads it.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_open(env, path_.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0644), 0);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  for (const auto& [k, v] : want) {
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
    ASSERT_EQ(mdb_get(txn, dbi, &key, &val), 0) << k;
    EXPECT_EQ(std::string(static_cast<const char*>(val.mv_data), val.mv_size), v) << k;
  }
  mdb_txn_abort(txn);
  mdb_env_close(env);
}

TEST_F(KvTest, ReadOnlyOpen) {
  ASSERT_TRUE(DB::Open(path_, Options{.read_only = true}).error());  // no file yet
  {
    auto db = MustOpen();
    ASSERT_FALSE(db->Update([](WriteTx& tx) -> Error { return tx.CreateBucket("b")->Put("k", "v"); }));
  }
  auto db = MustOpen(Options{.read_only = true});
  ASSERT_TRUE(db);
  EXPECT_TRUE(errors::Is(db->Update([](WriteTx&) -> Error { return {}; }), ErrDatabaseReadOnly()));
  ASSERT_FALSE(db->View([](ReadTx& tx) -> Error {
    EXPECT_EQ(tx.GetBucket("b")->Get("k"), "v");
    return {};
  }));
}

// Runs body in a child process that reports readiness through a pipe, then waits to be killed
// or to finish on its own.
pid_t Child(const std::function<void(int ready_fd)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  char c;
  if (read(fds[0], &c, 1) != 1) {
    close(fds[0]);
    return -1;
  }
  close(fds[0]);
  return pid;
}

TEST_F(KvTest, LockHeldByAnotherProcess) {
  pid_t holder = Child([&](int ready) {
    auto db = DB::Open(path_);
    if (!db) _exit(2);
    (void)!write(ready, "x", 1);
    pause();
  });
  ASSERT_GT(holder, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto db = DB::Open(path_, Options{.lock_timeout = 200ms});
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(errors::Is(db.error(), ErrTimeout()));
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);

  // An open without a time-out waits until the holder goes away: the holder goes once the open
  // waits, and the open returns only after that.
  const pid_t opener = testsupport::ThreadId();
  std::atomic<bool> opening{false};
  std::chrono::steady_clock::time_point killedAt;
  std::thread killer([&] {
    (void)testsupport::Eventually([&] { return opening.load() && testsupport::Asleep(opener); });
    killedAt = std::chrono::steady_clock::now();
    kill(holder, SIGKILL);
  });
  opening = true;
  auto waiting = DB::Open(path_);
  const auto returnedAt = std::chrono::steady_clock::now();
  killer.join();
  int status = 0;
  waitpid(holder, &status, 0);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().Message();
  EXPECT_GT(returnedAt, killedAt) << "the open did not wait for the holder";
}

TEST_F(KvTest, KilledWriterLeavesLastCommit) {
  {
    auto db = MustOpen();
    ASSERT_FALSE(db->Update([](WriteTx& tx) -> Error {
      auto b = tx.CreateBucket("b");
      for (int i = 0; i < 100; ++i) {
        if (Error e = b->Put("k" + std::to_string(i), "committed")) return e;
      }
      return {};
    }));
  }
  pid_t writer = Child([&](int ready) {
    auto db = DB::Open(path_);
    if (!db) _exit(2);
    (void)(*db)->Update([&](WriteTx& tx) -> Error {
      auto b = tx.GetBucket("b");
      for (int i = 0; i < 20000; ++i) {
        if (b->Put("k" + std::to_string(i), std::string(200, 'u'))) _exit(3);
      }
      if (tx.DeleteBucket("b") || !tx.CreateBucket("half-done")) _exit(3);
      (void)!write(ready, "x", 1);
      pause();
      return {};
    });
  });
  ASSERT_GT(writer, 0);
  kill(writer, SIGKILL);
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto db = MustOpen(Options{.lock_timeout = 5s});
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->View([](ReadTx& tx) -> Error {
    EXPECT_FALSE(tx.GetBucket("half-done"));
    auto b = tx.GetBucket("b");
    EXPECT_TRUE(b.has_value());
    if (!b) return {};
    EXPECT_EQ(b->Stats().KeyN, 100);
    EXPECT_EQ(b->Get("k7"), "committed");
    return {};
  }));
  EXPECT_FALSE(db->Update([](WriteTx& tx) -> Error { return tx.GetBucket("b")->Put("after", "crash"); }));
}


// The content held in memory outlives a store over it, as a file does, and is open once at a time.
TEST_F(KvTest, AMemoryFileKeepsItsContentAndOneOpen) {
  auto file = NewMemoryFile();
  auto db = DB::OpenMemory(file, "mem");
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(errors::Is(DB::OpenMemory(file, "mem").error(), ErrDatabaseOpen()));
  ASSERT_FALSE((*db)->Update([](WriteTx& tx) -> Error { return tx.CreateBucket("b")->Put("k", "v"); }));
  ASSERT_FALSE((*db)->Close());
  EXPECT_TRUE(errors::Is((*db)->View([](ReadTx&) -> Error { return {}; }), ErrDatabaseNotOpen()));

  auto ro = DB::OpenMemory(file, "mem", Options{.read_only = true});
  ASSERT_TRUE(ro.has_value());
  EXPECT_TRUE(errors::Is((*ro)->Update([](WriteTx&) -> Error { return {}; }), ErrDatabaseReadOnly()));
  std::optional<std::string> got;
  ASSERT_FALSE((*ro)->View([&](ReadTx& tx) -> Error {
    got = tx.GetBucket("b")->Get("k");
    return {};
  }));
  EXPECT_EQ(got, "v");
  ASSERT_FALSE((*ro)->Close());

  // A store of its own shares nothing with another.
  auto a = DB::OpenInMemory(), b = DB::OpenInMemory();
  ASSERT_FALSE(a->Update([](WriteTx& tx) -> Error {
    auto made = tx.CreateBucket("only-a");
    return made ? Error{} : made.error();
  }));
  ASSERT_FALSE(b->View([](ReadTx& tx) -> Error {
    EXPECT_FALSE(tx.GetBucket("only-a"));
    return {};
  }));
}

// Everything a store holds, nested buckets included, as lines in walk order, forwards and back.
std::vector<std::string> Dump(DB& db) {
  std::vector<std::string> out;
  std::function<void(const Bucket&, const std::string&)> walk = [&](const Bucket& b, const std::string& at) {
    Cursor c = b.NewCursor();
    for (auto e = c.First(); e; e = c.Next()) {
      std::string key = at + "/" + e->key.substr(0, 8) + "#" + std::to_string(e->key.size());
      out.push_back(key + (e->is_bucket ? " [bucket]" : " = " + e->value));
      if (e->is_bucket) walk(*b.GetBucket(e->key), key);
    }
    std::vector<std::string> back;
    for (auto e = c.Last(); e; e = c.Prev()) back.push_back(e->key);
    out.push_back(at + " back " + std::to_string(back.size()));
  };
  Error err = db.View([&](ReadTx& tx) -> Error {
    return tx.ForEach([&](std::string_view name, Bucket& b) -> Error {
      walk(b, std::string(name));
      return {};
    });
  });
  out.push_back(err ? err.Message() : "ok");
  return out;
}

// One random script on the file store and the memory store: every step answers alike on both
// and leaves the same content, long keys, nested buckets, cursor deletes and roll-backs included.
TEST_F(KvTest, RandomScriptsAnswerAlikeOnBothBackEnds) {
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    fs::remove(path_);
    fs::remove(path_ + "-lock");
    auto file = MustOpen(Options{.no_sync = true});
    ASSERT_TRUE(file);
    auto memory = DB::OpenInMemory();
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int step = 0; step < 80; ++step) {
      const unsigned stepSeed = rng();
      const bool rollBack = pick(6) == 0;
      std::vector<std::string> answers[2];
      DB* dbs[2] = {file.get(), memory.get()};
      for (int side = 0; side < 2; ++side) {
        std::mt19937 r(stepSeed);
        auto p = [&](int n) { return static_cast<int>(r() % static_cast<unsigned>(n)); };
        // Few names, so that steps meet what earlier ones made; some beyond one key level.
        auto nm = [&]() -> std::string {
          static const std::string stems[] = {"a", "ab", "b", "", "z"};
          std::string n = stems[p(5)];
          if (p(4) == 0) n += std::string(490 + p(20), 'l') + std::to_string(p(3));
          return n;
        };
        auto& out = answers[side];
        auto note = [&](const Error& e) { out.push_back(e ? e.Message() : "ok"); };
        Error err = dbs[side]->Update([&](WriteTx& tx) -> Error {
          for (int op = 0; op < 6; ++op) {
            std::string top = p(3) == 0 ? "t" + nm() : "t";
            auto b = tx.CreateBucketIfNotExists(top);
            note(b ? Error{} : b.error());
            if (!b) continue;
            Bucket at = *b;
            if (p(2) == 0) {
              auto sub = at.CreateBucketIfNotExists(nm());
              note(sub ? Error{} : sub.error());
              if (sub) at = *sub;
            }
            switch (p(6)) {
              case 0:
              case 1: note(at.Put(nm(), std::to_string(p(1000)))); break;
              case 2: note(at.Delete(nm())); break;
              case 3: note(at.DeleteBucket(nm())); break;
              case 4: {
                Cursor c = at.NewCursor();
                auto e = c.Seek(nm());
                out.push_back(e ? e->key.substr(0, 20) : "end");
                if (e && p(2) == 0) note(c.Delete());
                auto n = p(2) == 0 ? c.Next() : c.Prev();
                out.push_back(n ? n->key.substr(0, 20) : "end");
                break;
              }
              default: {
                auto g = at.Get(nm());
                out.push_back(g ? *g : "none");
                out.push_back(std::to_string(at.Stats().KeyN));
              }
            }
          }
          return rollBack ? errors::New("rolled back") : Error{};
        });
        note(err);
      }
      ASSERT_EQ(answers[0], answers[1]) << "step " << step;
      ASSERT_EQ(Dump(*file), Dump(*memory)) << "step " << step;
    }
  }
}

}  // namespace kv_test
}  // namespace
}  // namespace qorsa::kv
