/*
 * Exercises a persistent transfer queue against real stores on disk, each test in its own
 * temporary directory. Items go in through AddBatch, come out through Next or NextBatch, and are
 * then reported as finished, failed or aborted, after which the tests compare the counters with
 * the handout order. To see what was persisted, a test closes the queue and either loads it again
 * through the root or opens the store directly. That close has to come first, because the reload
 * and the direct helpers open the same store. Crashes and damage are produced for real, by killing
 * a child process and by rewriting records.
 */
#include "pkg/network/transfer/transferqueue/transferqueue.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/kv/kv.h"
#include "pkg/log/log.h"

namespace qorsa::transferqueue {
namespace {
namespace transferqueue_test {

namespace fs = std::filesystem;

// Collects log text for as long as the object lives. The sink holds this object's address, so the
// destructor replaces it before the members go away. Create it just before the call under test, so
// that earlier messages stay out of the text.
class Logs {
 public:
  Logs() {
    log::SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      text_ += l;
    });
  }
  ~Logs() { log::SetOutput(nullptr); }
  std::string Text() {
    // Text returns a copy made under the lock, so a line logged from another thread cannot change
    // the string while a test reads it.
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class QueueTest : public ::testing::Test {
 protected:
  // A fatal assertion here leaves SetUp, and GoogleTest then skips the test body, so tests may use
  // root_ without checking it.
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/transferqueue_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rootPath_ = localpath::NewFromAbsolute(dir_, "downloads");
    auto r = Root::New(rootPath_, fsenv::Default(), concurrent::RealClock());
    ASSERT_TRUE(r) << r.error().Message();
    root_ = *r;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns null after a recorded failure, because the ASSERT macros cannot be used in a function
  // that returns a value. The defaults allow three retries.
  std::shared_ptr<TransferQueue> NewQueue(const std::string& id, int maxRetries = 3,
                                          Selection sel = Selection::SingleFolder) {
    auto q = root_->NewQueue(id, RPath(remotepath::Archive, "/src"), LPath(), maxRetries, sel, Count{});
    EXPECT_TRUE(q) << q.error().Message();
    return q ? *q : nullptr;
  }

  // Downloads carry a content reference and are keyed by remote path.
  static Item Download(const std::string& name, int64_t size = 10) {
    Item it;
    it.RemotePath = RPath(remotepath::Archive, "/src/" + name);
    // The reference decides which path becomes the status key: Download("a") is stored under
    // "/archive/src/a", the key that the tests pass to StatusByte.
    it.EncodedContentRef = "ref-" + name;
    it.Size = size;
    return it;
  }

  std::string StorePath(const std::string& id) { return rootPath_.Join(id, "db").String(); }

  // Reads or writes the store of a closed queue directly.
  void Poke(const std::string& id, const std::function<Error(kv::WriteTx&)>& fn) {
    auto db = kv::DB::Open(StorePath(id));
    ASSERT_TRUE(db) << db.error().Message();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here.
    // Results that carry a value, such as the one from Open, work the other way round and are true
    // on success.
    ASSERT_FALSE((*db)->Update(fn));
    ASSERT_FALSE((*db)->Close());
  }
  // Gives the raw status value of one key. Close the queue before calling it, since it opens the
  // store a second time.
  std::optional<std::string> StatusByte(const std::string& id, const std::string& key) {
    std::optional<std::string> out;
    auto db = kv::DB::Open(StorePath(id));
    EXPECT_TRUE(db);
    (void)(*db)->View([&](kv::ReadTx& tx) -> Error {
      out = tx.GetBucket("status")->Get(key);
      return Error();
    });
    (void)(*db)->Close();
    return out;
  }
  // Reads the record numbered n, counted from 0 in the order of adding. The result is empty both
  // when there is no such record and when the record does not decode.
  std::optional<Item> StoredItem(const std::string& id, uint64_t n) {
    std::optional<Item> out;
    auto db = kv::DB::Open(StorePath(id));
    EXPECT_TRUE(db);
    (void)(*db)->View([&](kv::ReadTx& tx) -> Error {
      if (auto v = tx.GetBucket("items")->Get(ItemKey(n))) {
        auto it = DecodeItem(*v);
        if (it) out = *it;
      }
      return Error();
    });
    (void)(*db)->Close();
    return out;
  }

  std::string dir_;
  LPath rootPath_;
  std::shared_ptr<Root> root_;
};

// Keeps the order of the input, so comparing the result also checks the order in which items were
// handed out.
std::vector<std::string> Names(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.RemotePath.Base());
  return out;
}

TEST_F(QueueTest, RootIsCreatedAndLoadAllOfAnEmptyRootIsSilent) {
  // Installed after SetUp has made the root, so the text holds just what LoadAll writes.
  Logs logs;
  struct stat st{};
  ASSERT_EQ(stat(rootPath_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(root_->LoadAll().empty());
  EXPECT_EQ(logs.Text(), "");
}

TEST_F(QueueTest, QueueFolderAndStoreAreOwnerOnly) {
  // With the mask cleared, the mode bits checked below are those the queue asked for. A mask of
  // 077 would turn a folder created with 0777 into 0700 and hide a wrong mode. The mask belongs to
  // the whole process, so it is put back right after the creation.
  mode_t old = umask(0);
  auto q = NewQueue("0123456789");
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat(rootPath_.Join("0123456789").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(StorePath("0123456789").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QueueTest, NewQueueRefusesAnExistingNameAndABadName) {
  // The folder holds no store, just an unrelated file. Its existence alone must make the name
  // taken, and the refusal must leave the content untouched.
  fs::create_directories(rootPath_.Join("taken").String());
  std::ofstream(rootPath_.Join("taken", "keep").String()) << "x";
  auto q = root_->NewQueue("taken", RPath(), LPath(), 3, Selection::SingleFile, {});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "A queue with that name already exists");
  EXPECT_TRUE(fs::exists(rootPath_.Join("taken", "keep").String()));
  // As path components these would lead to the parent, to a nested folder or to the root itself
  // instead of to a folder of the queue's own.
  for (std::string bad : {"..", "a/b", "", "."}) {
    EXPECT_FALSE(root_->NewQueue(bad, RPath(), LPath(), 3, Selection::SingleFile, {})) << bad;
  }
}

TEST_F(QueueTest, LoadAllSkipsFilesRemovesFinishedAndKeepsUnfinishedInNameOrder) {
  std::ofstream(rootPath_.Join("history").String()) << "not a queue";
  {
    // Gets no items, so nothing in it is unfinished and LoadAll removes it like a completed queue.
    auto empty = NewQueue("a-empty");
    auto done = NewQueue("b-done");
    ASSERT_FALSE(done->AddBatch({Download("x")}));
    auto x = done->Next();
    ASSERT_TRUE(x);
    ASSERT_FALSE(done->FinishItems({*x}));
    // With zero retries the first failure is final. A queue whose items were all given up has no
    // work left and is removed too.
    auto failed = NewQueue("d-failed", 0);
    ASSERT_FALSE(failed->AddBatch({Download("y")}));
    auto y = failed->Next();
    ASSERT_TRUE(y);
    y->Errors.push_back({1, "boom"});
    EXPECT_TRUE(failed->FailedItem(*y));  // given up at once with no retries
    // Created after d-failed, so the order of creation differs from the order of names. One
    // failure out of three allowed retries leaves the item waiting, which keeps the queue.
    auto retry = NewQueue("c-retry");
    ASSERT_FALSE(retry->AddBatch({Download("z")}));
    auto z = retry->Next();
    ASSERT_TRUE(z);
    z->Errors.push_back({1, "boom"});
    EXPECT_FALSE(retry->FailedItem(*z));
    auto queued = NewQueue("e-queued");
    ASSERT_FALSE(queued->AddBatch({Download("w")}));
    // Closed so that LoadAll can open the same stores again.
    for (auto& q : {empty, done, failed, retry, queued}) ASSERT_FALSE(q->Close());
  }
  auto loaded = root_->LoadAll();
  std::vector<std::string> ids;
  for (auto& q : loaded) ids.push_back(q->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"c-retry", "e-queued"}));
  EXPECT_FALSE(fs::exists(rootPath_.Join("a-empty").String()));
  EXPECT_FALSE(fs::exists(rootPath_.Join("b-done").String()));
  EXPECT_FALSE(fs::exists(rootPath_.Join("d-failed").String()));
  EXPECT_TRUE(fs::exists(rootPath_.Join("history").String()));
  // The failed item is still waiting for its retry, and the load restores that count.
  EXPECT_EQ(loaded[0]->Failed(), 1);
}

TEST_F(QueueTest, WorkingItemsOfAKilledProcessComeBackFailed) {
  {
    auto q = NewQueue("killed");
    ASSERT_FALSE(q->AddBatch({Download("a"), Download("b"), Download("c")}));
    // Closed before the fork, so the child opens the store itself and shares no open handle with
    // the parent.
    ASSERT_FALSE(q->Close());
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto q = root_->Load("killed");
    // The child leaves through _exit, which skips destructors and exit handlers. Otherwise it
    // could run the fixture's TearDown and delete the directory the parent is still using. Code 2
    // means that the preparation failed, code 3 that the signal did not end the process.
    if (!q || !(*q)->Next() || !(*q)->Next()) _exit(2);
    kill(getpid(), SIGKILL);  // no close, no clean-up: the store holds two working items
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // True just for a death by signal. After a normal exit the message shows the child's code
  // instead.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  Logs logs;
  auto loaded = root_->LoadAll();
  ASSERT_EQ(loaded.size(), 1u);
  auto& q = loaded[0];
  EXPECT_EQ(q->Failed(), 2);
  EXPECT_EQ(q->Queued(), 1);
  EXPECT_NE(logs.Text().find("warning: file /archive/src/a found running"), std::string::npos) << logs.Text();
  ASSERT_FALSE(q->Close());
  // Loading has already rewritten the store, with no further call on the queue but Close: a and b
  // were working and now hold the failed status 3, while c was not handed out and keeps the queued
  // status 0.
  EXPECT_EQ(StatusByte("killed", "/archive/src/a"), std::string(1, '\3'));
  EXPECT_EQ(StatusByte("killed", "/archive/src/b"), std::string(1, '\3'));
  EXPECT_EQ(StatusByte("killed", "/archive/src/c"), std::string(1, '\0'));
  // Handed out again: the queued one first, then the failed ones in the order of adding.
  auto again = root_->Load("killed");
  ASSERT_TRUE(again);
  std::vector<std::string> order;
  while (auto it = (*again)->Next()) order.push_back(it->RemotePath.Base());
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(QueueTest, LoadCountsAndIndex) {
  {
    auto q = NewQueue("counts");
    // Each subset of the sizes 1, 2 and 4 has a different sum, so a byte total shows which items
    // were counted. All three make 7, and without the finished a 6 remain.
    ASSERT_FALSE(q->AddBatch({Download("a", 1), Download("b", 2), Download("c", 4)}));
    auto a = q->Next();
    ASSERT_TRUE(a);
    ASSERT_FALSE(q->FinishItems({*a}));
    ASSERT_FALSE(q->Close());
  }
  auto q = root_->Load("counts");
  ASSERT_TRUE(q) << q.error().Message();
  auto s = (*q)->State();
  EXPECT_EQ(s.Total.Files, 3);
  EXPECT_EQ(s.Total.Bytes, 7);
  EXPECT_EQ((*q)->Queued(), 2);
  EXPECT_EQ(s.Remaining.Bytes, 6);
  auto next = (*q)->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->RemotePath.Base(), "b");
  // Numbers start at 0 in the order of adding and survive the reload: a was 0 and is finished, so
  // b is still 1.
  EXPECT_EQ(next->id, 1u);
}

// A load that cannot read every item must fail: a partial load would later write new items
// over the ones it could not read and could delete the queue as finished.
TEST_F(QueueTest, LoadFailsOnDamagedStores) {
  struct Case {
    std::string name;
    std::function<Error(kv::WriteTx&)> damage;
    std::string want;  // part of the error text
  };
  // Overwrites the status of b, which is item 1 of the five added below, so healthy records lie on
  // both sides of the damage.
  auto statusOf = [](std::string value) {
    return [value](kv::WriteTx& tx) { return tx.GetBucket("status")->Put("/archive/src/b", value); };
  };
  // The damage covers status values, item records and whole buckets. An empty status and a missing
  // one give the same message. Deleting item 2 out of 0 to 4 leaves 0, 1, 3 and 4, a gap that must
  // be noticed even though each remaining record can be read.
  std::vector<Case> cases = {
      {"status byte 7", statusOf(std::string(1, '\7')), "invalid status 7"},
      {"empty status", statusOf(""), "nil or empty status value"},
      {"missing status", [](kv::WriteTx& tx) { return tx.GetBucket("status")->Delete("/archive/src/b"); },
       "nil or empty status value"},
      {"item not JSON", [](kv::WriteTx& tx) { return tx.GetBucket("items")->Put(ItemKey(1), "{not json"); },
       "item 1"},
      {"item deleted in the middle", [](kv::WriteTx& tx) { return tx.GetBucket("items")->Delete(ItemKey(2)); },
       "numbered in sequence"},
      {"no metadata bucket", [](kv::WriteTx& tx) { return tx.DeleteBucket("metadata"); },
       "can't find metadata bucket"},
      {"no items bucket", [](kv::WriteTx& tx) { return tx.DeleteBucket("items"); }, "can't find item bucket"},
      {"no status bucket", [](kv::WriteTx& tx) { return tx.DeleteBucket("status"); }, "can't find status bucket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table makes the name unique, q0 for the first case. The damaged queues
    // of earlier cases stay in the root, so each LoadAll below also meets those again.
    std::string id = "q" + std::to_string(&c - cases.data());
    {
      auto q = NewQueue(id);
      ASSERT_FALSE(q->AddBatch({Download("a"), Download("b"), Download("c"), Download("d"), Download("e")}));
      ASSERT_FALSE(q->Close());
    }
    Poke(id, c.damage);
    auto q = root_->Load(id);
    ASSERT_FALSE(q);
    EXPECT_NE(q.error().Message().find(c.want), std::string::npos) << q.error().Message();
    // LoadAll leaves it on disk, and a second load in this process does not wait for a lock.
    EXPECT_TRUE(root_->LoadAll().empty());
    EXPECT_TRUE(fs::exists(StorePath(id)));
  }
}

TEST_F(QueueTest, ItemKeysAreLittleEndianAndTheOrderOfAddingIsKept) {
  // 256 is 0x0100, so the low byte 0 comes first and the 1 second. The length must be given,
  // because the literal starts with a zero byte and would otherwise be cut to an empty string.
  EXPECT_EQ(ItemKey(256), std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  // Compared as bytes, the key of 256 sorts before the key of 1. Walking the store by key
  // therefore does not give the order of adding, and the queue has to go by number.
  EXPECT_LT(ItemKey(256), ItemKey(1));
  auto q = NewQueue("order");
  std::vector<Item> items;
  // 300 items go past 255, the point from which key order and numeric order differ.
  for (int i = 0; i < 300; ++i) items.push_back(Download("f" + std::to_string(i), 1));
  ASSERT_FALSE(q->AddBatch(items));
  for (int i = 0; i < 300; ++i) {
    auto it = q->Next();
    ASSERT_TRUE(it);
    ASSERT_EQ(it->RemotePath.Base(), "f" + std::to_string(i));
    ASSERT_EQ(it->id, uint64_t(i));
  }
  EXPECT_TRUE(errors::Is(q->Next().error(), ErrQueueEmpty()));
}

TEST_F(QueueTest, ItemRecordRoundTripsWithItsContentReference) {
  Item it = Download("a.txt", 42);
  it.Checksum = "0123456789abcdef0123456789abcdef";
  it.Attempts = 2;
  it.Errors = {{1, "first"}, {101, "second"}};
  it.Modified = 1700000000123;
  // A negative time checks that the sign survives the round trip.
  it.Created = -5;
  it.MergeWithMetadata = true;
  it.ContentRef.emplace();
  it.ContentRef->mutable_file_revision()->set_username("u1");
  std::string text = EncodeItem(it);
  // The 24 characters pin the stored layout: a line break after the brace, an indent of one space,
  // and EncodedContentRef as the first field.
  EXPECT_EQ(text.substr(0, 24), "{\n \"EncodedContentRef\": ");
  EXPECT_NE(text.find("\"contentref\": \""), std::string::npos);
  auto back = DecodeItem(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->RemotePath, it.RemotePath);
  EXPECT_EQ(back->Errors, it.Errors);
  EXPECT_EQ(back->Modified, it.Modified);
  EXPECT_EQ(back->Created, it.Created);
  ASSERT_TRUE(back->ContentRef);
  // Equal serialized bytes stand for equal messages here.
  EXPECT_EQ(back->ContentRef->SerializeAsString(), it.ContentRef->SerializeAsString());
  // A reference that cannot be decoded fails the whole record instead of yielding an item without
  // one.
  EXPECT_FALSE(DecodeItem("{\"contentref\": \"!!!\"}"));
  // Valid JSON, but an array and not an object.
  EXPECT_FALSE(DecodeItem("[]"));
}

TEST_F(QueueTest, UploadsKeyedByLocalPathFindTheirStatusWhateverTheName) {
  // Uploads are keyed by local path; a backslash is part of a name and an invalid UTF-8 name is
  // stored in its shown form: the status must be found under the key of the record as read back.
  auto q = NewQueue("names");
  std::vector<Item> ups;
  for (const std::string& name : {std::string("a\\b.txt"), std::string("c\xff.txt"), std::string("plain.txt")}) {
    Item it;
    it.LocalPath = localpath::FromBytes("/home/u/" + name);
    it.RemotePath = RPath(remotepath::Archive, "/src/" + name);
    it.Size = 1;
    ups.push_back(it);
  }
  ASSERT_FALSE(q->AddBatch(ups));
  std::vector<std::string> locals;
  for (int i = 0; i < 3; ++i) {
    auto it = q->Next();
    ASSERT_TRUE(it) << it.error().Message();
    locals.push_back(it->LocalPath.String());
    // Finishing looks the status up under the key of the item just handed out. If that key
    // differed from the one written by AddBatch, the item would not be marked and the queue would
    // not end up finished.
    ASSERT_FALSE(q->FinishItems({*it}));
  }
  EXPECT_EQ(locals[0], "/home/u/a\\b.txt");
  EXPECT_EQ(locals[2], "/home/u/plain.txt");
  EXPECT_TRUE(q->Finished());
  auto errs = q->Errors();
  ASSERT_TRUE(errs);
  EXPECT_TRUE(errs->empty());
}

TEST_F(QueueTest, NumbersThatAreNoIntegersOfTheirFieldAreRefused) {
  // Floats were cast unchecked (undefined beyond the range); every integer field refuses them.
  for (const char* text : {R"({"Modified": 1.7e125})", R"({"Size": 1.5})", R"({"Attempts": 18446744073709551615})",
                           R"({"Errors": [{"Code": 1e300}]})"}) {
    auto back = DecodeItem(text);
    ASSERT_FALSE(back) << text;
    EXPECT_THAT(back.error().Message(), ::testing::HasSubstr("integer")) << text;
  }
  // Both ends of the signed 64-bit range are accepted. The upper one, 2^63 - 1, has no exact
  // double and would be rounded to 2^63, so the comparison also shows that the value was not read
  // through a double.
  auto ok = DecodeItem(R"({"Modified": -9223372036854775808, "Size": 9223372036854775807})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Size, std::numeric_limits<int64_t>::max());
}

TEST_F(QueueTest, StatusKeyFollowsTheContentReference) {
  Item up;
  up.LocalPath = localpath::NewFromAbsolute("/home/u/a");
  up.RemotePath = RPath(remotepath::Archive, "/a");
  EXPECT_EQ(up.StatusKey(), "/home/u/a");
  // Setting the reference is enough to switch the key from the local to the remote path. An item
  // whose reference changed between adding and finishing would be looked up under another key.
  up.EncodedContentRef = "x";
  EXPECT_EQ(up.StatusKey(), "/archive/a");
}

TEST_F(QueueTest, NewErrorAndToError) {
  TransferError rec{101, "disk full"};
  // The code survives just when the transfer error is passed directly. One layer of wrapping turns
  // 101 into the general code 1, while the next line gets its record back unchanged.
  EXPECT_EQ(NewError(errors::Wrap(TransferErrorValue(rec), "label")).Code, 1);
  EXPECT_EQ(NewError(TransferErrorValue(rec)), rec);
  TransferError plain = NewError(errors::Wrap(errors::New("connection reset"), "download"));
  EXPECT_EQ(plain.Code, 1);
  // The label added by Wrap is dropped and the innermost text is kept.
  EXPECT_EQ(plain.Message, "connection reset");
  TransferError crc = NewError(errors::Wrap(errors::New("read /x: data error (cyclic redundancy check)"), "copy"));
  EXPECT_EQ(crc.Code, 1);
  EXPECT_NE(crc.Message.find("storage hardware I/O error"), std::string::npos) << crc.Message;

  Item it = Download("a", 7);
  it.LocalPath = localpath::NewFromAbsolute("/l/a");
  // Without a recorded error there is nothing to report, so the result is empty.
  EXPECT_FALSE(it.ToError("shown"));
  it.Attempts = 2;
  it.Errors = {{1, "one"}, {100, "two"}};
  // The last entry of the error list is reported, here code 100 and not the earlier 1. The remote
  // path is the text passed in, not the item's own path.
  auto e = it.ToError("shown");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), 100);
  EXPECT_EQ(e->message(), "two");
  EXPECT_EQ(e->remotepath(), "shown");
  EXPECT_EQ(e->localpath(), "/l/a");
  EXPECT_EQ(e->attempts(), 2);
  EXPECT_EQ(e->size(), 7);
}

TEST_F(QueueTest, RetriesGoToTheBackAndGivingUpStoresTheFinalError) {
  // One retry means two attempts: the first failure returns false and queues the item again, the
  // second returns true and gives it up.
  auto q = NewQueue("retry", 1);
  ASSERT_FALSE(q->AddBatch({Download("a"), Download("b"), Download("c")}));
  auto a = q->Next();
  ASSERT_TRUE(a);
  a->Errors.push_back({1, "first"});
  EXPECT_FALSE(q->FailedItem(*a));
  EXPECT_EQ(q->Failed(), 1);
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto it = q->Next();
    ASSERT_TRUE(it);
    order.push_back(it->RemotePath.Base());
    if (it->RemotePath.Base() == "a") {
      // The item handed out again still carries its first error, so adding this one makes two. The
      // caller appends the error, while the queue counts the attempt.
      it->Errors.push_back({1, "second"});
      EXPECT_TRUE(q->FailedItem(*it));
    } else {
      ASSERT_FALSE(q->FinishItems({*it}));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(q->Finished());
  auto given = q->Errors();
  ASSERT_TRUE(given);
  ASSERT_EQ(given->size(), 1u);
  EXPECT_EQ((*given)[0].Attempts, 2);
  EXPECT_EQ((*given)[0].Errors.size(), 2u);
  // Items that were given up count as finished too: b and c succeeded and a was given up, which
  // makes 3. Fails counts each failure, so the two of a make 2.
  EXPECT_EQ(q->Stats()["Finished"], 3);
  EXPECT_EQ(q->Stats()["Fails   "], 2);
  ASSERT_FALSE(q->Close());
  // Status 4 marks an item as given up for good, unlike 3, which still waits for a retry.
  EXPECT_EQ(StatusByte("retry", "/archive/src/a"), std::string(1, '\4'));
  auto stored = StoredItem("retry", 0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Attempts, 2);
  EXPECT_EQ(stored->Errors.back().Message, "second");
}

TEST_F(QueueTest, AFailedItemComesBackWhileOthersStillWork) {
  auto q = NewQueue("abc");
  ASSERT_FALSE(q->AddBatch({Download("A"), Download("B"), Download("C")}));
  // The initializers of one declaration run from left to right, so a, b and c receive the items in
  // that order.
  auto a = q->Next(), b = q->Next(), c = q->Next();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(Names({*a, *b, *c}), (std::vector<std::string>{"A", "B", "C"}));
  c->Errors.push_back({1, "x"});
  EXPECT_FALSE(q->FailedItem(*c));
  // Nothing is queued any more, so the failed item is handed out at once, although A and B have
  // not been reported yet.
  auto again = q->Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RemotePath.Base(), "C");
  EXPECT_EQ(again->Attempts, 1);
}

TEST_F(QueueTest, NextBatchHandsOutInTheOrderOfAddingAndRequeuesFailedOnesAtTheEnd) {
  auto q = NewQueue("batch");
  ASSERT_FALSE(q->AddBatch({Download("a"), Download("b"), Download("c"), Download("d"), Download("e")}));
  auto first = q->NextBatch(2);
  ASSERT_TRUE(first);
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"a", "b"}));
  (*first)[1].Errors.push_back({1, "x"});
  EXPECT_FALSE(q->FailedItem((*first)[1]));
  // More asked than queued: the rest, not the failed one, while queued items remain.
  auto rest = q->NextBatch(10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(Names(*rest), (std::vector<std::string>{"c", "d", "e"}));
  // Handing out does not lower the remaining count. All five items are unfinished, including those
  // now being worked on.
  EXPECT_EQ(q->State().Remaining.Files, 5);
  auto retry = q->NextBatch(10);
  ASSERT_TRUE(retry);
  EXPECT_EQ(Names(*retry), (std::vector<std::string>{"b"}));
  auto none = q->NextBatch(10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Queue is empty");
  // All of a batch are stored as working: a reload after a crash hands every one out again.
  ASSERT_FALSE(q->FinishItems({(*first)[0]}));
  ASSERT_FALSE(q->Close());
  auto again = root_->Load("batch");
  ASSERT_TRUE(again);
  // a was finished; b, c, d and e were still working at the close and come back as failed, which
  // makes 4.
  EXPECT_EQ((*again)->Failed(), 4);
  EXPECT_EQ((*again)->State().Remaining.Files, 4);
}

TEST_F(QueueTest, NextOnAnEmptyQueueChangesNothing) {
  auto q = NewQueue("empty");
  auto r = q->Next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Queue is empty");
  EXPECT_TRUE(q->Finished());
  EXPECT_EQ(q->State().Total, Count{});
}

TEST_F(QueueTest, AbortAllSendsWorkingItemsBackToTheLine) {
  auto q = NewQueue("abort");
  ASSERT_FALSE(q->AddBatch({Download("a"), Download("b"), Download("c")}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->Next());
  ASSERT_FALSE(q->AbortAll());
  // Aborts have their own counter, and the items return as failed ones waiting for another turn.
  EXPECT_EQ(q->Stats()["Aborts  "], 3);
  EXPECT_EQ(q->Failed(), 3);
  EXPECT_EQ(q->State().Remaining.Files, 3);
  auto it = q->Next();
  ASSERT_TRUE(it);
  EXPECT_EQ(it->RemotePath.Base(), "a");
}

TEST_F(QueueTest, ErrorAllGivesUpEverythingUnfinishedAndLeavesTheState) {
  auto q = NewQueue("errorall");
  ASSERT_FALSE(q->AddBatch({Download("a"), Download("b"), Download("c"), Download("d"), Download("e")}));
  auto a = q->Next();
  ASSERT_TRUE(a);
  ASSERT_FALSE(q->FinishItems({*a}));
  auto b = q->Next();  // working
  ASSERT_TRUE(b);
  // Taken while b is working and a is finished, so the comparison covers a queue with items in
  // several states.
  auto before = q->State();
  ASSERT_FALSE(q->ErrorAll());
  // The working b counts as well as the queued c, d and e, while the finished a is left alone.
  EXPECT_EQ(q->Stats()["Fails   "], 4);
  auto after = q->State();
  EXPECT_EQ(after.Total, before.Total);
  EXPECT_EQ(after.Remaining, before.Remaining);
  auto errs = q->Errors();
  ASSERT_TRUE(errs);
  auto names = Names(*errs);
  // Sorted so that the check does not depend on the order in which Errors lists them.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "d", "e"}));
}

TEST_F(QueueTest, FinishBeforeStartAndAlreadyCompleted) {
  auto q = NewQueue("early");
  std::vector<Item> items;
  for (auto n : {"a", "b", "c", "d", "e"}) items.push_back(Download(n));
  ASSERT_FALSE(q->AddBatch(items));
  // These copies come from the caller's own list and were not handed out by Next. The queue must
  // find them by what they contain and pass over them later.
  ASSERT_FALSE(q->FinishItemsBeforeTransferStarts({items[1], items[3]}));
  EXPECT_EQ(q->Queued(), 3);
  std::vector<std::string> got;
  while (auto it = q->Next()) got.push_back(it->RemotePath.Base());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c", "e"}));

  auto r = NewQueue("retried");
  // Work done earlier is added to the totals: 2 files with 10 bytes plus 3 new files of 10 bytes
  // each give 5 files and 40 bytes.
  ASSERT_FALSE(r->SetAlreadyCompleted(Count{2, 10, 0}));
  ASSERT_FALSE(r->AddBatch({Download("x"), Download("y"), Download("z")}));
  EXPECT_EQ(r->State().Total, (Count{5, 40, 0}));
}

TEST_F(QueueTest, SelectionCountUpdates) {
  struct Case {
    Selection start;
    Count count;
    Selection want;
    bool written;
  };
  // A multiple selection is narrowed once the count shows just files or just folders, and a
  // mixture stays as it is. A queue started with a single folder ignores the update, so its stored
  // count stays zero.
  std::vector<Case> cases = {
      {Selection::MultiSelect, {3, 0, 0}, Selection::MultiFiles, true},
      {Selection::MultiSelect, {0, 0, 2}, Selection::MultiFolder, true},
      {Selection::MultiSelect, {1, 0, 1}, Selection::MultiSelect, true},
      {Selection::SingleFolder, {3, 0, 0}, Selection::SingleFolder, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::string id = "sel" + std::to_string(i);
    auto q = NewQueue(id, 3, cases[i].start);
    q->UpdateSelectionCount(cases[i].count);
    EXPECT_EQ(q->State().Selection, cases[i].want);
    EXPECT_EQ(q->State().SelectionCount, cases[i].written ? cases[i].count : Count{});
    // The change is stored, so a load (here through a retry's item) sees it.
    ASSERT_FALSE(q->AddBatch({Download("a")}));
    ASSERT_FALSE(q->Close());
    auto back = root_->Load(id);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->State().Selection, cases[i].want);
  }
}

TEST_F(QueueTest, StatsOfANewQueueAndPathSettersPersist) {
  auto q = NewQueue("paths");
  auto st = q->Stats();
  // The names are padded with spaces to eight characters, and the spaces are part of the key. A
  // lookup has to spell them exactly.
  EXPECT_EQ(st, (Stats{{"Added   ", 0}, {"Aborts  ", 0}, {"Fails   ", 0}, {"Finished", 0}}));
  // The text lists the names in sorted order, so Aborts comes before Added.
  EXPECT_EQ(StatsString(st), "{\n \"Aborts  \": 0,\n \"Added   \": 0,\n \"Fails   \": 0,\n \"Finished\": 0\n}");
  ASSERT_FALSE(q->SetLocalPath(localpath::NewFromAbsolute("/dest")));
  ASSERT_FALSE(q->SetRemotePath(RPath(remotepath::Sync, "/x")));
  ASSERT_FALSE(q->AddBatch({Download("a")}));
  ASSERT_FALSE(q->Close());
  auto back = root_->Load("paths");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->State().Local.String(), "/dest");
  EXPECT_EQ((*back)->State().Remote, RPath(remotepath::Sync, "/x"));
  EXPECT_EQ((*back)->MaxRetries(), 3);
}

TEST_F(QueueTest, RemoveOfAFolderDeletedByHandSucceeds) {
  auto q = NewQueue("gone");
  // The queue still has its store open here. Linux lets open files be unlinked, so the folder can
  // vanish under a live queue.
  fs::remove_all(rootPath_.Join("gone").String());
  EXPECT_FALSE(q->Remove());
}

TEST_F(QueueTest, FailItemsCountsNoAttempt) {
  auto q = NewQueue("failitems");
  ASSERT_FALSE(q->AddBatch({Download("a"), Download("b")}));
  auto a = q->Next(), b = q->Next();
  ASSERT_TRUE(a && b);
  // Contrast with FailedItem, which raises Attempts to 1 on the first failure: these items go back
  // to wait without using up a retry.
  q->FailItems({*a, *b});
  EXPECT_EQ(q->Failed(), 2);
  auto again = q->Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Attempts, 0);
}

}  // namespace transferqueue_test
}  // namespace
}  // namespace qorsa::transferqueue
