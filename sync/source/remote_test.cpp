/*
 * Tests the remote side of a sync root at three levels. RemoteSourceTest runs the real client
 * against an in-process fake cloud, ScriptedRemoteTest replaces the client with scripted answers
 * and errors, and the plain tests call the listing parser and the cursor cache directly. In both
 * fixtures a call on src_ asks for the cursor, lists the area, turns the listing into a tree and
 * stores it in the cache, and the tests then read the result from the tree, the cache files, the
 * request log and the tracer. Both give the sources a fake clock, so a wait inside them ends only
 * when a test advances the clock or cancels the context.
 */
#include "sync/source/remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "pkg/concurrent/clock.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/testauth_test.h"
#include "pkg/strings/strings.h"
#include "sync/db/dbtest.h"
#include "sync/errors/errors.h"
#include "sync/source/realsource.h"
#include "sync/source/sourcetest_test.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/files.h"

namespace qorsa::source {
namespace {

using testing::ExcludeFilter;
using testing::KeepTracer;
using testing::LogLines;
using testing::P;

// In UTF-8, cc 81 is the combining acute accent U+0301 placed after a plain e, and c3 a9 is the
// single letter U+00E9. The two names look alike but differ as bytes: the NFD form has 6 bytes,
// the NFC form 5.
const std::string kCafeNFD = "Cafe\xcc\x81";
const std::string kCafeNFC = "Caf\xc3\xa9";
// A hex escape takes in every hex digit that follows it. Here it ends at the s; a name that goes
// on with a to f or a digit would need its literal split.
const std::string kResumeNFD = "Re\xcc\x81sume\xcc\x81.txt";
const std::string kResumeNFC = "R\xc3\xa9sum\xc3\xa9.txt";

// This path exists only in the in-memory environment. Folder and cursor file share a name, so
// CacheFile("cursor") is /data/cursor/cursor. The names are spelled out rather than taken from the
// header's constants, so a changed constant makes these tests fail.
const localpath::LPath kData = localpath::NewFromAbsolute("/data");
localpath::LPath CacheFile(std::string_view name) { return kData.Join("cursor").Join(std::string(name)); }

// Gives the names in the folder's own order. A test that does not care about the order sorts the
// result or searches in it.
std::vector<std::string> FileNames(const model::Folder& f) {
  std::vector<std::string> out;
  for (const auto& file : f.Files()) out.push_back(file->Name);
  return out;
}

// The tree sources over the in-process fake cloud; the cache on the in-memory disk.
class RemoteSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start reports its failures through gtest, and a fatal failure in a called function returns
    // only from that function. The macro makes SetUp stop as well, before cloud_ is used.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    api_ = qftp::NewClients(std::make_shared<qftp::TestAuth>(cloudtest::kToken), cloud_->Endpoints(),
                               concurrent::RealClock());
    auto fs = filesystem::NewFilesystem(
        filesystem::Options{.tracer = trace::NewDiscardTracer(), .kind = filesystem::FileSystemType::OsFS, .env = &mem_});
    ASSERT_TRUE(fs);
    // The database lives in a scratch folder of the default environment, while the cache and the
    // file system of the sources share mem_.
    auto d = db::Database::New(db::Dependencies{.env = fsenv::Default(), .noSync = true},
                               scratch_.path().Join("database"));
    ASSERT_TRUE(d) << d.error().Message();
    auto c = NewCursorCache(mem_, kData);
    ASSERT_FALSE(c.err);
    cache_ = c.cache;
    // The clients above run on the real clock, the sources on clock_. No test of this fixture
    // advances clock_, so a retry wait inside the sources would hang the test rather than slow it
    // down.
    auto r = NewRealSource(Dependencies{.localRoot = localpath::NewFromAbsolute("/root"), .remote = NewRemoteAPI(api_.files, api_.push),
                                        .db = *d, .trace = trace_, .cache = cache_, .fs = *fs, .filter = filter_,
                                        .clock = &clock_});
    ASSERT_TRUE(r) << r.error().Message();
    src_ = std::move(*r);
  }
  void TearDown() override { httputil::SetExtraRootsPem(""); }
  fakecloud::Files& files() { return cloud_->files(); }
  // Test paths are relative to the sync area: "/a" here is "/sync/a" on the service and "/a" again
  // in the tree. All files get the same time, so tests tell them apart by name, size or content.
  void Add(const std::string& path, const std::string& content) {
    files().AddFile(cloudtest::kUser, "/sync" + path, content, 1700000000000);
  }
  // Counts the listing requests in the cloud's request log, adding 1 for each path that ends with
  // the call's name. Clearing the log starts the count again from 0.
  size_t Listings() {
    size_t n = 0;
    for (const auto& c : cloud_->log().All()) n += c.Path.ends_with("/ListFolderStream");
    return n;
  }
  std::string Cached(std::string_view name) {
    auto b = fsenv::ReadFile(mem_, CacheFile(name));
    return b ? *b : "<none>";
  }

  LogLines log_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  qftp::Clients api_;
  memenv::MemEnv mem_;
  db::testing::ScratchDir scratch_;
  std::shared_ptr<Cache> cache_;
  // Besides excluding "/excluded", the filter records in asked each path it is asked about
  // together with the remote flag. Tests use this to see which names reached it.
  std::shared_ptr<ExcludeFilter> filter_ = std::make_shared<ExcludeFilter>(std::set<std::string>{"/excluded"});
  std::shared_ptr<KeepTracer> trace_ = std::make_shared<KeepTracer>();
  concurrent::FakeClock clock_;
  // Declared last, so it is destroyed first: the sources hold pointers to clock_ and, through the
  // file system, to mem_, and both must outlive them.
  std::unique_ptr<Root> src_;
};

TEST_F(RemoteSourceTest, WholeTreeInNFCWithTheServiceSpellingKeptAndExcludedPartsCounted) {
  // Names are added in NFC and listed back in NFD, so the checks below pass only if the names are
  // converted for the tree and the listed spelling is kept as well.
  files().StoreNamesNFD(true);
  Add("/Docs/" + kCafeNFC + "/" + kResumeNFC, "0123456789");
  Add("/Docs/plain.txt", "abc");
  for (const char* n : {"a", "b", "c"}) Add(std::string("/excluded/") + n, "0123456789");
  Add("/excluded/sub/d", "01234");

  auto t = src_->Remote().Tree(concurrent::Background());
  ASSERT_TRUE(t) << t.error().Message();
  const relativepath::Path cafe = P("/Docs/" + kCafeNFC);
  ASSERT_TRUE(t->tree.Contains(cafe));
  EXPECT_FALSE(t->tree.Contains(P("/Docs/" + kCafeNFD)));
  model::Folder* docs = t->tree.TryGet(P("/Docs"));
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->Folders(), (model::StringSlice{kCafeNFC}));
  EXPECT_EQ(docs->FolderRemoteName(kCafeNFC), kCafeNFD);
  model::Folder* inCafe = t->tree.TryGet(cafe);
  ASSERT_EQ(FileNames(*inCafe), (std::vector<std::string>{kResumeNFC}));
  EXPECT_EQ(inCafe->Files()[0]->ServiceName(), kResumeNFD);
  EXPECT_EQ(inCafe->Files()[0]->Size, 10);
  // The MD5 of the ten bytes "0123456789" added above, carried over from the listing.
  EXPECT_EQ(inCafe->Files()[0]->Checksum(), "781e5e245d69b566979b86e28d23f2c7");

  EXPECT_FALSE(t->tree.Contains(P("/excluded")));
  EXPECT_FALSE(t->tree.Contains(P("/excluded/sub")));
  // The excluded folder must also be missing from its parent's list of subfolders, not only from
  // the tree's paths.
  EXPECT_EQ(t->tree.TryGet(P("/"))->Folders(), (model::StringSlice{"Docs"}));
  // The count covers the whole listing; the tree only what it keeps.
  EXPECT_EQ(t->count, (measure::Count{.Files = 6, .Bytes = 48, .Folders = 5}));
  // Folders are the root, /Docs and the NFC folder; bytes are 10 + 3. The count above adds
  // /excluded and /excluded/sub with their four files: 13 + 3 * 10 + 5 = 48 bytes.
  EXPECT_EQ(t->tree.Stats(), (model::TreeStats{.Folders = 3, .Files = 2, .Bytes = 13}));
  EXPECT_EQ(log_.Count("remote.filtered /excluded"), 1u);
  for (const auto& [path, remote] : filter_->asked) EXPECT_TRUE(remote) << path;

  // The cache holds the service's cursor under a fixed name, private to the user.
  auto cursor = api_.push->Cursor("");
  // The service is asked directly, past the sources. Nothing has changed since the listing, so its
  // answer must equal the stored text.
  ASSERT_TRUE(cursor);
  EXPECT_EQ(Cached("cursor"), cursor->Cursor);
  EXPECT_EQ(Cached("count"), "{\"Files\":6,\"Bytes\":48,\"Folders\":5}\n");
  auto st = mem_.Stat(CacheFile("cursor"));
  ASSERT_TRUE(st);
  // The mask leaves just the permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(st->mode & 0777, 0600u);
  auto back = cache_->Get(relativepath::Root());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->tree.Contains(cafe));
  EXPECT_EQ(back->count, t->count);
}

TEST_F(RemoteSourceTest, TheListingIsSerialisedOnceForTheCacheAndTheEnginesDump) {
  files().StoreNamesNFD(true);
  Add("/Docs/" + kCafeNFC + "/" + kResumeNFC, "0123456789");
  Add("/Docs/plain.txt", "abc");
  Add("/top.txt", "x");
  auto t = src_->Remote().Tree(concurrent::Background());
  ASSERT_TRUE(t) << t.error().Message();
  // textFile is set when the cache has stored the tree. It names the cache's own file, so the
  // caller can use that text instead of writing the tree out a second time.
  ASSERT_TRUE(t->textFile);
  EXPECT_EQ(*t->textFile, CacheFile("tree"));
  // The cache's tree file holds exactly what saving the tree writes.
  const localpath::LPath saved = localpath::NewFromAbsolute("/elsewhere/remote.tree");
  ASSERT_FALSE(t->tree.Save(mem_, saved));
  EXPECT_EQ(Cached("tree"), *fsenv::ReadFile(mem_, saved));
}

// A tree the cache could not store leaves the engine to serialise the tree itself.
TEST_F(RemoteSourceTest, NoTextFileWhenTheCacheCouldNotStoreTheTree) {
  Add("/top.txt", "x");
  // With a plain file in place of the cache folder, nothing can be written below it. Storing the
  // tree then fails, while the listing itself succeeds and its tree must still be returned.
  ASSERT_FALSE(fsenv::RemoveAll(mem_, kData.Join("cursor")));
  ASSERT_FALSE(fsenv::WriteFile(mem_, kData.Join("cursor"), "a file where the folder goes"));
  auto t = src_->Remote().Tree(concurrent::Background());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(t->textFile);
  EXPECT_TRUE(t->tree.Contains(relativepath::FromText("/")));
}

TEST_F(RemoteSourceTest, AnNFDFolderReadsTheSameRoundAfterRound) {
  files().StoreNamesNFD(true);
  Add("/" + kCafeNFC + "/a.txt", "x");
  auto first = src_->Remote().Tree(concurrent::Background());
  // By now the cache holds the first listing's cursor and tree, so this call takes the path of a
  // later round, not that of a first run.
  auto second = src_->Remote().Tree(concurrent::Background());
  ASSERT_TRUE(first && second);
  // What a round would compare against the last-synced tree: the same NFC paths every time.
  EXPECT_EQ(first->tree.FolderNames(), second->tree.FolderNames());
  EXPECT_EQ(first->tree.FolderNames(), (model::PathSlice{P("/"), P("/" + kCafeNFC)}));
}

// While the service's cursor has not moved the account is listed all the same, and the filter
// meets every remote name again: what it reports of them stands round after round. The tree file
// of the same listing is not written again.
TEST_F(RemoteSourceTest, AnUnmovedCursorListsAgainAndEveryNameMeetsTheFilter) {
  files().StoreNamesNFD(true);
  Add("/Docs/" + kCafeNFC + "/" + kResumeNFC, "0123456789");
  Add("/excluded/x", "1");
  auto listed = src_->Remote().Tree(concurrent::Background());
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(Listings(), 1u);
  const std::string treeText = Cached("tree");
  // Forgets the names met in the first listing, so that asked holds just what the second one
  // brings to the filter.
  filter_->asked.clear();

  auto again = src_->Remote().Tree(concurrent::Background());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Listings(), 2u);
  std::set<std::string> asked;
  for (const auto& [path, remote] : filter_->asked) asked.insert(path);
  for (const std::string& p : {std::string("/Docs"), std::string("/excluded"), "/Docs/" + kCafeNFC,
                                "/Docs/" + kCafeNFC + "/" + kResumeNFC}) {
    EXPECT_TRUE(asked.contains(p)) << p << " did not meet the filter again";
  }
  EXPECT_TRUE(again->tree.SameAs(listed->tree));
  const relativepath::Path cafe = P("/Docs/" + kCafeNFC);
  ASSERT_NE(again->tree.TryGet(cafe), nullptr);
  EXPECT_EQ(again->tree.TryGet(cafe)->Files()[0]->ServiceName(), kResumeNFD);
  EXPECT_EQ(again->tree.TryGet(P("/Docs"))->FolderRemoteName(kCafeNFC), kCafeNFD);
  EXPECT_EQ(again->count, listed->count);
  EXPECT_EQ(Cached("tree"), treeText);
}

// A name the service holds in two Unicode spellings is settled on the service before the tree
// is made: the decomposed twin of the same content goes to the trash, one of other content moves
// to a free conflict name beside it; the tree holds each file once, with no name error. The
// listing of one folder settles them the same way.
TEST_F(RemoteSourceTest, SpellingTwinsAreTrashedWhenAlikeAndMovedAsideOtherwise) {
  // Each pair is one visible name in two spellings: c3 a9 against e with cc 81, and c3 b6 against
  // o with cc 88 (the combining diaeresis U+0308).
  const std::string sameNFC = "\xc3\xa9.txt", sameNFD = "e\xcc\x81.txt";
  const std::string otherNFC = "\xc3\xb6.txt", otherNFD = "o\xcc\x88.txt";
  // The first conflict name is added below as a file of its own. The moved twin must therefore
  // skip it and take the name with 2.
  const std::string aside = "\xc3\xb6 (Unicode conflict).txt", aside2 = "\xc3\xb6 (Unicode conflict 2).txt";
  // One pass goes through the whole tree, the other through a single folder. /one is added only
  // after the whole tree was listed, so its twins reach Folder() unsettled.
  for (const std::string folder : {"/whole", "/one"}) {
    SCOPED_TRACE(folder);
    Add(folder + "/" + sameNFC, "same");
    Add(folder + "/" + sameNFD, "same");
    Add(folder + "/" + otherNFC, "one");
    Add(folder + "/" + otherNFD, "two");
    Add(folder + "/" + aside, "taken");
    model::FolderRef got;
    if (folder == "/whole") {
      auto t = src_->Remote().Tree(concurrent::Background());
      ASSERT_TRUE(t) << t.error().Message();
      ASSERT_NE(t->tree.TryGet(P(folder)), nullptr);
      // The tree ends with this block, so the folder is copied out of it for the checks below.
      got = model::Copy(*t->tree.TryGet(P(folder)));
    } else {
      auto f = src_->Remote().Folder(P(folder));
      ASSERT_TRUE(f) << f.error().Message();
      got = *f;
    }
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(got->NameErrors().empty()) << got->NameErrors().front();
    std::vector<std::string> names = FileNames(*got);
    std::ranges::sort(names);
    // Five files go in and four come out: the decomposed twin of equal content is gone, and the
    // other decomposed twin is now aside2.
    std::vector<std::string> want = {sameNFC, aside, aside2, otherNFC};
    std::ranges::sort(want);
    EXPECT_EQ(names, want);
    // Looks the file up on the service itself, not in the tree. A file in the trash is still found
    // and has a DeletedMs other than 0.
    auto at = [&](const std::string& name) { return files().Get(cloudtest::kUser, "/sync" + folder + "/" + name); };
    ASSERT_TRUE(at(sameNFD));
    EXPECT_NE(at(sameNFD)->DeletedMs, 0) << "the twin of the same content is not in the trash";
    ASSERT_TRUE(at(sameNFC));
    EXPECT_EQ(at(sameNFC)->DeletedMs, 0);
    // After the move the old name may be unknown to the service or be held as deleted; either one
    // passes.
    EXPECT_FALSE(at(otherNFD) && at(otherNFD)->DeletedMs == 0) << "the twin of other content stayed";
    ASSERT_TRUE(at(aside2));
    // Contents are compared by hash, to show that the move neither replaced the file already at
    // the conflict name nor mixed up the twins: "two" moved, while "taken" and "one" stayed.
    EXPECT_EQ(at(aside2)->Md5, md5::Checksum("two"));
    EXPECT_EQ(at(aside)->Md5, md5::Checksum("taken"));
    EXPECT_EQ(at(otherNFC)->Md5, md5::Checksum("one"));
  }
}

// Whatever leaves the last listing in doubt lists the account again.
TEST_F(RemoteSourceTest, ADoubtfulCursorOrStoredListingListsAgain) {
  Add("/a", "1");
  struct Case {
    const char* name;
    // Must return void, because ASSERT macros are used inside. There they leave just the lambda:
    // the test is marked as failed but goes on to list.
    std::function<void()> doubt;
  };
  const std::vector<Case> cases = {
      {"the cursor request fails",
       [&] { cloud_->faults().Set("POST /files/v1/path/cursor", fakecloud::Fault{.FailNext = 1, .Status = 400}); }},
      {"the stored tree cannot be read", [&] { ASSERT_FALSE(fsenv::WriteFile(mem_, CacheFile("tree"), "{not a dump")); }},
      {"the stored tree is gone", [&] { ASSERT_FALSE(fsenv::RemoveAll(mem_, CacheFile("tree"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A listing that stores its tree first.
    Add("/b", c.name);
    // Each pass first rewrites /b with other content and stores a good listing, so a case does not
    // depend on what the one before it left in the cache.
    ASSERT_TRUE(src_->Remote().Tree(concurrent::Background()));
    // Taken after the storing listing and before the doubt, so the difference of 1 belongs to the
    // second Tree call alone.
    const size_t before = Listings();
    c.doubt();
    auto t = src_->Remote().Tree(concurrent::Background());
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(Listings(), before + 1);
    EXPECT_NE(t->tree.TryGet(P("/"))->Find("b"), nullptr);
  }
}

TEST_F(RemoteSourceTest, SingleFoldersOfNFDNamesAreFoundUnderTheirNFCPath) {
  files().StoreNamesNFD(true);
  // The service holds these names in NFD, while the calls below ask by the NFC path. They succeed
  // only if the path is matched to the service's spelling.
  Add("/" + kCafeNFC + "/" + kResumeNFC, "0123456789");
  Add("/" + kCafeNFC + "/excluded.txt", "1");
  Add("/" + kCafeNFC + "/sub/x", "1");

  auto f = src_->Remote().Folder(P("/" + kCafeNFC));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->Path.String(), "/" + kCafeNFC);
  std::vector<std::string> names = FileNames(**f);
  EXPECT_NE(std::find(names.begin(), names.end(), kResumeNFC), names.end());
  EXPECT_EQ((*f)->Folders(), (model::StringSlice{"sub"}));

  auto walk = src_->Remote().SubTree(P("/" + kCafeNFC));
  ASSERT_TRUE(walk) << walk.error().Message();
  // The folder itself comes first, then /sub; files are no entries of their own.
  ASSERT_EQ(walk->size(), 2u);
  EXPECT_EQ((*walk)[1]->Path.String(), "/" + kCafeNFC + "/sub");

  // Neither /gone nor /excluded was added to the service. Both are left out of the result without
  // failing the call.
  auto minimal = src_->Remote().MinimalTree({P("/" + kCafeNFC), P("/gone"), P("/excluded")});
  ASSERT_TRUE(minimal) << minimal.error().Message();
  EXPECT_EQ(minimal->FolderNames(), (model::PathSlice{P("/" + kCafeNFC)}));
}

TEST_F(RemoteSourceTest, AListingThatFailsPartWayGivesNoTreeAndLeavesTheCache) {
  Add("/a/1", "1");
  Add("/a/2", "2");
  Add("/b/3", "3");
  auto good = src_->Remote().Tree(concurrent::Background());
  ASSERT_TRUE(good) << good.error().Message();
  // The state after a good listing. /b/4 is added next, so a partial listing that reached the
  // cache would show up as a difference.
  const std::string cursor = Cached("cursor"), tree = Cached("tree");

  Add("/b/4", "4");
  files().FailListingAfter(3, 14, "stream reset");
  auto bad = src_->Remote().Tree(concurrent::Background());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("failed to list tree"), std::string::npos) << bad.error().Message();
  EXPECT_EQ(Cached("cursor"), cursor);
  EXPECT_EQ(Cached("tree"), tree);

  // The same with a stream that ends cleanly but without its closing figures.
  files().SkewStreamStats(1, 0);
  EXPECT_FALSE(src_->Remote().Tree(concurrent::Background()));
  // With the skew taken back the same account lists again, so the failure above belongs to the
  // figures and leaves nothing behind that blocks later rounds.
  files().SkewStreamStats(0, 0);
  EXPECT_TRUE(src_->Remote().Tree(concurrent::Background()));
}

TEST_F(RemoteSourceTest, AReadLockedAccountIsABlockingErrorWithoutRetry) {
  Add("/a", "1");
  files().SetReadLocked(cloudtest::kUser, true);
  auto t = src_->Remote().Tree(concurrent::Background());
  ASSERT_FALSE(t);
  const syncerrors::BlockingError* b = syncerrors::IsBlockingError(t.error());
  ASSERT_NE(b, nullptr) << t.error().Message();
  EXPECT_EQ(b->Code(), syncerrors::SyncFileErrorCode::Locked);
  // The lock concerns the whole account, so the error names no path.
  EXPECT_TRUE(b->Path().IsEmpty());
  // One request shows that a lock is not treated like an authentication failure, which would be
  // tried again after a wait.
  EXPECT_EQ(Listings(), 1u);
}

TEST_F(RemoteSourceTest, AFailedCursorRequestKeepsTheTreeAndTheStoredCache) {
  Add("/a", "1");
  ASSERT_TRUE(src_->Remote().Tree(concurrent::Background()));
  const std::string cursor = Cached("cursor"), tree = Cached("tree"), count = Cached("count");
  Add("/b", "2");
  cloud_->faults().Set("POST /files/v1/path/cursor", fakecloud::Fault{.FailNext = 1, .Status = 400});
  auto t = src_->Remote().Tree(concurrent::Background());
  ASSERT_TRUE(t) << t.error().Message();
  // /b was added after the stored listing, so finding it proves that the tree is a new one and not
  // the cached one.
  EXPECT_TRUE(t->tree.TryGet(P("/"))->Find("b"));
  EXPECT_EQ(log_.Count("remote.cursor.get =>"), 1u);
  ASSERT_EQ(trace_->errors.size(), 1u);
  // A failed request leaves no cursor to store, and the cache refuses an empty one. That refusal
  // reaches the tracer but does not fail the tree.
  EXPECT_TRUE(trace_->errors[0].starts_with("remote.cache.cursor.set =>")) << trace_->errors[0];
  // Cursor, tree and count describe one listing and must stay together. A new tree beside the old
  // cursor would pair that cursor with a state it does not stand for.
  EXPECT_EQ(Cached("cursor"), cursor);
  EXPECT_EQ(Cached("tree"), tree);
  EXPECT_EQ(Cached("count"), count);

  // The next request passes the stored cursor again.
  cloud_->log().Clear();
  auto c = src_->Cursor();
  EXPECT_EQ(c.Value.empty(), false);
  // The stored cursor dates from before /b was added, so the service reports a change against it.
  EXPECT_TRUE(c.Changed);
}

TEST_F(RemoteSourceTest, RootCursorReportsAFailureAsChanged) {
  cloud_->faults().Set("POST /files/v1/path/cursor", fakecloud::Fault{.FailNext = 1, .Status = 400});
  auto c = src_->Cursor();
  // A request that failed cannot show that the area stands still, so it counts as changed, with no
  // cursor value.
  EXPECT_TRUE(c.Changed);
  EXPECT_TRUE(c.Value.empty());
  EXPECT_EQ(log_.Count("remote.cursor.get =>"), 1u);
}

// --- without the network -----------------------------------------------------------------------

class ScriptedRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A listing needs the area's root folder to give a tree at all, so the script starts with an
    // empty root.
    remote_->listing.Folders["/"] = {};
    // The cache must be in place before Start, which hands cache_ on to the sources.
    cache_ = NewCursorCache(mem_, kData).cache;
    src_ = Start("database");
    ASSERT_TRUE(src_);
  }
  // The sources of one start of the sync application, over a cache of that start.
  std::unique_ptr<Root> Start(const std::string& database) {
    auto fs = filesystem::NewFilesystem(
        filesystem::Options{.tracer = trace::NewDiscardTracer(), .kind = filesystem::FileSystemType::OsFS, .env = &mem_});
    auto d = db::Database::New(db::Dependencies{.env = fsenv::Default(), .noSync = true},
                               scratch_.path().Join(database));
    if (!fs || !d) return nullptr;
    auto r = NewRealSource(Dependencies{.localRoot = localpath::NewFromAbsolute("/root"), .remote = remote_, .db = *d,
                                        .trace = std::make_shared<KeepTracer>(), .cache = cache_, .fs = *fs,
                                        .filter = std::make_shared<ExcludeFilter>(std::set<std::string>{}),
                                        .clock = &clock_});
    return r ? std::move(*r) : nullptr;
  }
  // Runs a whole remote tree on a task of its own, moving the clock through every wait.
  Result<TreeResult> TreeThroughWaits(int waits) {
    // The result starts as a failure, so it cannot pass for a tree if the task never sets it. The
    // task writes it, and it is read only after the join.
    Result<TreeResult> out = errors::Fail(errors::New("not run"));
    std::thread t([&] { out = src_->Remote().Tree(concurrent::Background()); });
    for (int i = 0; i < waits; ++i) {
      // Waits, for at most ten seconds of real time, until the sources are blocked on the fake
      // clock. Advancing before that could miss the wait. waits must equal the number of retries:
      // with fewer, the task stays blocked and the join does not return.
      EXPECT_TRUE(clock_.BlockUntil(1, std::chrono::seconds(10)));
      clock_.Advance(kAuthRetryWait);
    }
    t.join();
    return out;
  }

  LogLines log_;
  memenv::MemEnv mem_;
  db::testing::ScratchDir scratch_;
  std::shared_ptr<testing::ScriptedRemote> remote_ = std::make_shared<testing::ScriptedRemote>();
  std::shared_ptr<Cache> cache_;
  concurrent::FakeClock clock_;
  std::unique_ptr<Root> src_;
};

TEST_F(ScriptedRemoteTest, AuthenticationFailuresAreTriedFourTimesFifteenSecondsApart) {
  // The text sits below a wrapping error, so the retry must look through the whole chain and not
  // just at the outer message.
  const Error auth = errors::Wrap(errors::New("Authentication failed"), "list");
  // Three failures use up three waits, and the fourth listing succeeds: 4 listings over 3 * 15 =
  // 45 seconds of fake time.
  remote_->listingErrs = {auth, auth, auth};
  auto t = TreeThroughWaits(3);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(remote_->listings, 4);
  EXPECT_EQ(log_.Count("authentication error during remote source load. retry in 15s"), 3u);

  remote_->listings = 0;
  remote_->cursor = "c2";
  // The fourth failure ends the attempts with no further wait. The same three waits are enough,
  // and the caller gets the authentication error.
  remote_->listingErrs = {auth, auth, auth, auth};
  auto failed = TreeThroughWaits(3);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsAuthenticationFailed(failed.error()));
  EXPECT_EQ(remote_->listings, 4);
}

TEST_F(ScriptedRemoteTest, AStopEndsTheWaitBeforeTheNextTry) {
  remote_->listingErrs = {errors::New("Authentication failed")};
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  Result<TreeResult> out = errors::Fail(errors::New("not run"));
  // The task gets its own copy of the context; cancelling through cancel reaches that copy too.
  std::thread t([&, c = ctx] { out = src_->Remote().Tree(c); });
  // Makes sure that the stop arrives during the wait and not before the first listing. The clock
  // is never advanced here, so only the cancel can end the wait.
  EXPECT_TRUE(clock_.BlockUntil(1, std::chrono::seconds(10)));
  cancel();
  t.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(remote_->listings, 1);
}

TEST_F(ScriptedRemoteTest, OtherFailuresEndAtOnce) {
  remote_->listingErrs = {errors::New("connection reset")};
  // Runs on the test's own thread with nobody to move the clock, so a retry wait would show up as
  // a hang.
  auto t = src_->Remote().Tree(concurrent::Background());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "failed to list tree: connection reset");
  EXPECT_EQ(remote_->listings, 1);
}

TEST_F(ScriptedRemoteTest, AListingWithoutTheAreaRootIsNoTree) {
  // A stream that succeeded with nothing in it would read as every remote file deleted.
  remote_->listing.Folders.clear();
  EXPECT_FALSE(src_->Remote().Tree(concurrent::Background()));
}

TEST_F(ScriptedRemoteTest, TheStoredCursorIsThePreviousOneOfTheNextRequest) {
  remote_->cursor = "c1";
  ASSERT_TRUE(src_->Remote().Tree(concurrent::Background()));
  remote_->cursor = "c2";
  ASSERT_TRUE(src_->Remote().Tree(concurrent::Background()));
  // The first request has no stored cursor and passes an empty one. Its answer "c1" is stored with
  // the tree and becomes the previous cursor of the second.
  EXPECT_EQ(remote_->prevs, (std::vector<std::string>{"", "c1"}));

  // A new cache over the same folder (the next start) reads the stored cursor back.
  auto again = NewCursorCache(mem_, kData);
  EXPECT_EQ(again.cache->Cursor(), "c2");
}

// The cursor says whether the area changed, and the whole tree is listed either way: the listing
// is where every remote name meets the filter.
TEST_F(ScriptedRemoteTest, EveryTreeIsListedThoughTheCursorStands) {
  ASSERT_TRUE(src_->Remote().Tree(concurrent::Background()));
  ASSERT_TRUE(src_->Remote().Tree(concurrent::Background()));
  EXPECT_EQ(remote_->listings, 2);
  EXPECT_EQ(remote_->prevs, (std::vector<std::string>{"", "c1"}));
  // A new cache over the same memory disk, with new sources, stands for a restart. The database
  // gets another name because src_ is still alive on the first one.
  cache_ = NewCursorCache(mem_, kData).cache;
  auto next = Start("database2");
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Remote().Tree(concurrent::Background()));
  EXPECT_EQ(remote_->prevs.back(), "c1");
  EXPECT_EQ(remote_->listings, 3);
}

// A twin the service will not trash or move stays where it is: the folder holds a name error
// for it and keeps one file under the name, and the calls name the service's spellings.
TEST_F(ScriptedRemoteTest, ATwinTheServiceRefusesLeavesANameErrorInItsFolder) {
  const std::string nfc = "\xc3\xa9.txt", nfd = "e\xcc\x81.txt";
  // The kept NFC file has a checksum of 32 times 'a'. An equal checksum on the NFD twin leads to a
  // trash call, a different one to a move.
  const struct {
    const char* name;
    std::string nfdChecksum;
  } cases[] = {{"the same content", std::string(32, 'a')}, {"other content", std::string(32, 'b')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_->trashed.clear();
    remote_->moved.clear();
    remote_->trashErr = errors::New("refused");
    remote_->moveErr = errors::New("refused");
    qftp::ListStreamFolder& d = remote_->listing.Folders["/d"];
    // The scripted listing lives on between the cases, so the files of the case before must go
    // first.
    d.Files.clear();
    for (const std::string& name : {nfc, nfd}) {
      qftp::ListStreamFile f;
      f.Path = "/d";
      f.Name = name;
      f.Size = 4;
      f.Checksum = name == nfc ? std::string(32, 'a') : c.nfdChecksum;
      d.Files[name] = f;
    }
    // Folders are keyed by full path, and a parent also lists its children by name, so /d needs
    // both entries.
    remote_->listing.Folders["/"].Folders = {"d"};
    auto t = src_->Remote().Tree(concurrent::Background());
    ASSERT_TRUE(t) << t.error().Message();
    const model::Folder* got = t->tree.TryGet(P("/d"));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(FileNames(*got), (std::vector<std::string>{nfc}));
    EXPECT_EQ(got->NameErrors().size(), 1u);
    if (c.nfdChecksum == std::string(32, 'a')) {
      // The call must use the decomposed spelling, since the NFC path names the file that is to be
      // kept. Paths for the service start with the area's folder, /sync.
      EXPECT_EQ(remote_->trashed, (std::vector<std::string>{"/sync/d/" + nfd}));
      EXPECT_TRUE(remote_->moved.empty());
    } else {
      EXPECT_TRUE(remote_->trashed.empty());
      ASSERT_EQ(remote_->moved.size(), 1u);
      EXPECT_EQ(remote_->moved[0].first, "/sync/d/" + nfd);
      // No file holds the first conflict name here, so the target has no number.
      EXPECT_EQ(remote_->moved[0].second, "/sync/d/\xc3\xa9 (Unicode conflict).txt");
    }
  }
}

// --- the listing's parse -----------------------------------------------------------------------

qftp::ListStreamFile Listed(const std::string& folder, const std::string& name, int64_t size) {
  qftp::ListStreamFile f;
  f.Path = folder;
  f.Name = name;
  f.Size = size;
  f.Checksum = std::string(32, 'a');
  // The 123 milliseconds are there so that a time cut to whole seconds on its way into the tree is
  // noticed.
  f.Modified.Time = datetime::FromMilliseconds(1700000000123);
  f.Created = f.Modified;
  return f;
}

TEST(ParseRemoteToTree, KeysReachTheirParentsWhateverTheirOrder) {
  qftp::ListStreamResult l;
  // Subfolders are given out of order and /a/deep lies a level down. Every record must still find
  // its parent, and the tree gives its paths sorted.
  l.Folders["/"].Folders = {"b", "a"};
  l.Folders["/a"].Folders = {"deep"};
  l.Folders["/b"].Files["x"] = Listed("/b", "x", 4);
  l.Folders["/a/deep"].Files["y"] = Listed("/a/deep", "y", 5);
  ExcludeFilter none({});
  TreeResult r = ParseRemoteToTree(l, none);
  EXPECT_EQ(r.tree.FolderNames(), (model::PathSlice{P("/"), P("/a"), P("/a/deep"), P("/b")}));
  EXPECT_EQ(r.tree.Stats(), (model::TreeStats{.Folders = 4, .Files = 2, .Bytes = 9}));
  model::FileRef y = r.tree.GetFile(P("/a/deep/y"));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->Mod.UnixMilli(), 1700000000123);
  EXPECT_EQ(y->Cre().UnixMilli(), 1700000000123);
}

TEST(ParseRemoteToTree, TwoSpellingsOfOneNameLeaveTheFolderWithANameError) {
  qftp::ListStreamResult l;
  // Parsing has no service to call, so it cannot settle twins, even with equal checksums as here.
  // It keeps the NFC spelling and records the other one as a name error.
  l.Folders["/"].Files[kResumeNFD] = Listed("/", kResumeNFD, 1);
  l.Folders["/"].Files[kResumeNFC] = Listed("/", kResumeNFC, 2);
  ExcludeFilter none({});
  TreeResult r = ParseRemoteToTree(l, none);
  model::Folder* root = r.tree.TryGet(P("/"));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(FileNames(*root), (std::vector<std::string>{kResumeNFC}));
  // The folder is marked so that the missing twin never reads as a deletion.
  EXPECT_EQ(root->NameErrors().size(), 1u);
  // Both spellings are counted, although the tree keeps one file.
  EXPECT_EQ(r.count.Files, 2);
}

// --- the cache ---------------------------------------------------------------------------------

TEST(CursorFile, OnlyPrintableUTF8OfBoundedLengthIsACursor) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  // The limit is inclusive: 65536 bytes pass, 65537 do not. The string with the zero byte needs
  // its explicit length, as it would otherwise end after "a" and be accepted. Empty content
  // parses, but means that there is no cursor.
  const Case cases[] = {
      {"g42", true},
      {"", true},
      {"c:" + kCafeNFC, true},
      {"../../etc/passwd", true},  // only text: never a path
      {"\xff\xfe", false},
      {"g42\n", false},
      {std::string("a\0b", 3), false},
      {std::string(kMaxCursorBytes, 'c'), true},
      {std::string(kMaxCursorBytes + 1, 'c'), false},
  };
  for (const Case& c : cases) {
    auto r = ParseCursorFile(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.bytes.substr(0, 40);
    if (r) {
      EXPECT_EQ(*r, c.bytes);
    }
  }
}

TEST(CursorCache, AStartRemovesWhatEarlierRunsLeftAndKeepsTheStoredTree) {
  memenv::MemEnv mem;
  auto made = NewCursorCache(mem, kData);
  ASSERT_FALSE(made.err);
  model::Tree tree;
  tree.Add(model::NewFolder(relativepath::Root()));
  // The count does not match the tree, which is a single empty folder. It must come back as given,
  // not be worked out again from the tree.
  auto stored = made.cache->Set("c7", tree, measure::Count{.Files = 1, .Bytes = 2, .Folders = 3});
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(*stored, CacheFile("tree"));
  // Tree files named by older cursors, as earlier versions wrote them.
  ASSERT_FALSE(fsenv::WriteFile(mem, CacheFile("c6"), "old"));
  // A folder with another one inside it, so the clean-up at the start has to remove whole subtrees
  // and not just files.
  ASSERT_FALSE(fsenv::MakeDirAll(mem, CacheFile("olddir").Join("x"), 0700));

  auto again = NewCursorCache(mem, kData);
  ASSERT_FALSE(again.err);
  auto entries = mem.ReadDir(kData.Join("cursor"));
  ASSERT_TRUE(entries);
  std::set<std::string> names;
  for (const auto& e : *entries) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"count", "cursor", "tree"}));
  auto back = again.cache->Get(relativepath::Root());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->tree.Contains(relativepath::Root()));
  EXPECT_EQ(back->count, (measure::Count{.Files = 1, .Bytes = 2, .Folders = 3}));
}

TEST(CursorCache, ADamagedCursorFileReadsAsNoCursor) {
  memenv::MemEnv mem;
  auto made = NewCursorCache(mem, kData);
  // c3 opens a two-byte UTF-8 sequence, and "(" cannot continue it, so the content is no valid
  // text. Cursor() then gives an empty string instead of an error, as on a first run.
  ASSERT_FALSE(fsenv::WriteFile(mem, CacheFile("cursor"), "\xc3(bad"));
  EXPECT_EQ(made.cache->Cursor(), "");
}

TEST(CursorCache, AnEmptyCursorStoresNothing) {
  memenv::MemEnv mem;
  auto made = NewCursorCache(mem, kData);
  model::Tree tree;
  // The refusal comes before anything is written, so a stored tree is not touched when the cursor
  // request has failed.
  EXPECT_FALSE(made.cache->Set("", tree, {}).has_value());
  auto entries = mem.ReadDir(kData.Join("cursor"));
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

}  // namespace
}  // namespace qorsa::source
