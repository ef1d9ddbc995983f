/*
 * Checks how paged listings are joined, how completed actions become change-log items, and how
 * single actions play out between a disk and a cloud. The first two need only a scripted page
 * function and a recording change list. The remaining tests share a fixture: a test seeds either
 * side, hands an action to the performer, then checks the files on both sides, the returned error
 * and sometimes the request log. The fixture is built from the connections up to the performer and
 * taken down the other way, because the upper parts are given plain pointers and references to the
 * lower ones.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/throttler/throttler.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/download/cache.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/testauth_test.h"
#include "pkg/network/qftp/uploader.h"
#include "pkg/network/timeout/timeout.h"
#include "sync/app/remoteapi.h"
#include "sync/app/tracer.h"
#include "sync/perform/actions_test.h"
#include "sync/perform/real.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa::sync::app {
namespace {

using localpath::LPath;
using model::Action;
using model::ActionType;
using relativepath::Path;
using remotepath::RPath;

using perform::testing::FileAction;
using perform::testing::P;

// Builds one page of a folder listing: the children carry nothing but a name, and cursor is what
// the caller must ask with to get the following page.
qftp::GetPathResponse Page(std::vector<std::string> names, std::string cursor) {
  qftp::GetPathResponse r;
  r.Item.Name = "folder";
  for (auto& n : names) {
    qftp::PathItem c;
    c.Name = n;
    r.Item.Children.push_back(c);
  }
  r.Cursor = std::move(cursor);
  return r;
}

std::vector<std::string> Names(const qftp::PathItem& item) {
  std::vector<std::string> out;
  for (const auto& c : item.Children) out.push_back(c.Name);
  return out;
}

// Three scripted pages of two, one and two names must come back as a single folder of five, each
// page asked for once with the cursor its predecessor gave.
TEST(AllPages, GathersEveryPageInOrderAndDropsThemAllOnAFailure) {
  std::vector<std::string> asked;
  std::map<std::string, Result<qftp::GetPathResponse>> pages = {
      {"", Page({"a", "b"}, "c1")}, {"c1", Page({"c"}, "c2")}, {"c2", Page({"d", "e"}, "")}};
  auto page = [&](const std::string& cursor) -> Result<qftp::GetPathResponse> {
    asked.push_back(cursor);
    // at() throws on a cursor that was never scripted, so a wrong request cannot pass unnoticed.
    return pages.at(cursor);
  };
  auto all = AllPages(page);
  ASSERT_TRUE(all);
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"", "c1", "c2"}));

  // The first page still succeeds here, so "a" and "b" are already gathered when the second
  // request fails. The caller must get the error itself, not a partial listing that looks like a
  // folder with fewer files.
  pages.at("c1") = errors::Fail(errors::New("second page lost"));
  auto failed = AllPages(page);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "second page lost");

  // The failed run also recorded its cursors, so the list is emptied before the next count. A lone
  // page without children is a valid answer and takes exactly one request.
  asked.clear();
  pages.at("") = Page({}, "");
  ASSERT_TRUE(AllPages(page));
  EXPECT_EQ(asked, std::vector<std::string>{""});
}

// Records what reaches the change log.
class FakeChangeList final : public changelist::IChangeList {
 public:
  void Add(std::vector<changelist::Item> items) override {
    // The parameter hides the member of the same name, so the member is reached through this.
    // Items pile up over calls until a test clears them.
    for (auto& i : items) this->items.push_back(i);
  }
  Error Query(const changelist::QuerySettings&, const changelist::ItemCallback&) override { return {}; }
  Error Watch(const std::vector<changelist::Type>&, changelist::ItemCallback) override { return {}; }
  std::vector<changelist::Item> items;
};

// Runs one action of each listed type through the tracer and compares the item it records. The
// action is the same apart from its type, so differences in the result come from the type alone.
TEST(Tracer, EachActionBecomesItsItemAndRunsItsHook) {
  concurrent::FakeClock clock;
  auto cl = std::make_shared<FakeChangeList>();
  Tracer t(cl, clock);
  int checks = 0;
  // The hook is registered for a single type, and that type occurs once in the table, which is why
  // the count at the end must be exactly 1.
  t.On(ActionType::SyncComplete, [&](const Action&) { ++checks; });

  struct Case {
    ActionType type;
    // No value means that the action leaves no item at all. That differs from Type::Invalid, with
    // which Conflict and RestoreTree are still recorded.
    std::optional<changelist::Type> item;
    std::string path, move;
  };
  std::vector<Case> cases = {
      {ActionType::CreateLocalFolder, changelist::Type::CreateFolder, "/a/x.txt", ""},
      {ActionType::CreateRemoteFolder, changelist::Type::CreateFolder, "/a/x.txt", ""},
      {ActionType::Download, changelist::Type::Download, "/a/x.txt", ""},
      {ActionType::Upload, changelist::Type::Upload, "/a/x.txt", ""},
      {ActionType::DeleteLocalFolder, changelist::Type::DeleteFolder, "/a/x.txt", ""},
      {ActionType::DeleteRemoteFolder, changelist::Type::DeleteFolder, "/a/x.txt", ""},
      {ActionType::RenameLocalFile, changelist::Type::RenameFile, "/a/x.txt", "/a/y.txt"},
      {ActionType::RenameRemoteFile, changelist::Type::RenameFile, "/a/x.txt", "/a/y.txt"},
      {ActionType::RenameLocalFolder, changelist::Type::RenameFolder, "/a/x.txt", "/a/y.txt"},
      {ActionType::BothRenamedFolder, changelist::Type::RenameFolder, "/a/x.txt", "/a/y.txt"},
      {ActionType::DeleteLocalFile, changelist::Type::DeleteFile, "/a/x.txt", ""},
      {ActionType::DeleteRemoteFile, changelist::Type::DeleteFile, "/a/x.txt", ""},
      {ActionType::SyncComplete, changelist::Type::Finished, "/a/x.txt", ""},
      {ActionType::Conflict, changelist::Type::Invalid, "/a/x.txt", ""},
      {ActionType::RestoreTree, changelist::Type::Invalid, "/a/x.txt", ""},
      {ActionType::PersistBothKnownFolder, std::nullopt, "", ""},
      {ActionType::PersistBothKnownFile, std::nullopt, "", ""},
      {ActionType::BothDeletedFile, std::nullopt, "", ""},
      {ActionType::AddToParent, std::nullopt, "", ""},
      {ActionType::AnErrorOccurred, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(model::String(c.type));
    cl->items.clear();
    Action a;
    a.ActionType = c.type;
    a.Parent = P("/a");
    a.File = model::NewFile("x.txt", model::Time::FromUnixMilli(1), 10);
    // Set for every case, including those that are no renames: their expected move path is empty,
    // so the tracer must not copy the target merely because it is there. The source equals parent
    // plus file name, "/a" and "x.txt", so one expected path fits both kinds.
    a.Rename = model::Rename{P("/a/x.txt"), P("/a/y.txt")};
    t.Trace(a);
    if (!c.item) {
      EXPECT_TRUE(cl->items.empty());
      continue;
    }
    ASSERT_EQ(cl->items.size(), 1u);
    const auto& item = cl->items[0];
    EXPECT_EQ(item.changetype(), *c.item);
    EXPECT_EQ(item.path(), c.path);
    EXPECT_EQ(item.movepath(), c.move);
    EXPECT_EQ(item.size(), 10);
    // The fake clock is not advanced during the test, so the item's stamp must equal its current
    // time in milliseconds. The file's own time, 1 ms, would show up as a mismatch.
    EXPECT_EQ(item.timestampunixmillis(),
              std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count());
  }
  EXPECT_EQ(checks, 1);
}

class NoShares final : public shared::SharedFolderChecker {
 public:
  // No path lies in a shared folder as far as the performer can tell, so a refusal about shares in
  // these tests comes from the cloud.
  std::optional<perform::SharedFolder> HasSharedFolderParent(const Path&) override { return std::nullopt; }
  std::optional<perform::SharedFolder> IsSharedFolder(const Path&) override { return std::nullopt; }
};

class Traced final : public perform::ActionTracer {
 public:
  void Trace(const Action& a) override {
    // The lock covers recording only; the tests read types directly, once Do has returned.
    std::lock_guard lock(mu);
    types.push_back(a.ActionType);
  }
  std::mutex mu;
  std::vector<ActionType> types;
};

// The performer over the adapter, the real uploader and download cache, the fake cloud on
// loopback and an in-memory disk.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper returns only from that helper; this wrapper makes it end
    // SetUp as well, before cloud_ is used.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    api_ = qftp::NewClients(std::make_shared<qftp::TestAuth>(cloudtest::kToken), cloud_->Endpoints(), concurrent::RealClock());
    char tmpl[] = "/tmp/qorsa-syncapp-XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // rather than a literal.
    dir_ = mkdtemp(tmpl);
    // The local-file index lives in a real temporary folder, while the synced tree exists only in
    // mem_. This is why TearDown removes a folder from disk.
    auto opened = localfiles::NewDB(fsenv::Default(), localpath::NewFromAbsolute(dir_).Join("localfiles.db"));
    ASSERT_TRUE(opened.db) << opened.err.Message();
    db_ = std::move(opened.db);
    ASSERT_FALSE(db_->AddRoot(root_));
    ASSERT_FALSE(mem_.MakeDir(root_, 0755));
    timeouts_ = std::make_unique<timeout::TimeoutLoop>(clock_, trace::NewDevnullTracer());
    // The loop gets bare pointers to the downloads client, the index, the disk, the clock and the
    // timeouts, so all of them must outlive it.
    loop_ = download::NewLoop(nullptr, throttler::NewSimpleThrottler(4), throttler::NewThrottler(30), api_.downloads.get(),
                              db_.get(), nullptr, download::Options{.Fs = &mem_, .Clock = &clock_, .Timeouts = timeouts_.get()});
    auto cache = std::make_shared<download::DownloadCache>(root_.Join(".qorsaclouddownload"), &mem_, *db_, nullptr,
                                                           trace::NewDevnullTracer(), *loop_, &clock_);
    uploader_ = qftp::NewUploader(api_.uploads, throttler::NewThrottler(30), throttler::NewSimpleThrottler(4),
                                  throttler::NewSimpleThrottler(4), nullptr, mem_, clock_, stats_);
    remote_ = std::make_shared<RemoteApi>(uploader_, cache, api_);
    // The kind is the ordinary file system, but its environment is mem_. The performer, the
    // download side and the Read and Write helpers therefore see the same files.
    auto fs = filesystem::NewFilesystem(
        filesystem::Options{.tracer = trace::NewDiscardTracer(), .kind = filesystem::FileSystemType::OsFS, .env = &mem_});
    ASSERT_TRUE(fs);
    local_ = *fs;
    perform::Dependencies d;
    d.localRoot = root_;
    d.remote = remote_;
    d.local = local_;
    d.actionTracer = traced_;
    d.errlog = trace::NewDiscardTracer();
    d.sfm = std::make_shared<NoShares>();
    // Looks synced_ up at the time of the call, so a test can add records after SetUp. An unknown
    // path gives an empty reference and not an error.
    d.synced = [this](const Path& p) -> Result<model::FolderRef> {
      auto it = synced_.find(p.String());
      return it == synced_.end() ? model::FolderRef() : it->second;
    };
    auto made = perform::NewRealPerformer(std::move(d));
    ASSERT_TRUE(made);
    perf_ = *made;
  }
  // Releases users before what they use: the performer, the adapter, the uploader and the loop go
  // before the timeouts and the index.
  void TearDown() override {
    perf_.reset();
    remote_.reset();
    uploader_.reset();
    loop_.reset();
    timeouts_.reset();
    // TearDown also runs when SetUp stopped early, in which case there may be no index to close.
    if (db_) (void)db_->Close();
    // The client's open connections go before the fake, which would wait for them.
    api_ = {};
    cloud_.reset();
    httputil::SetExtraRootsPem("");
    std::filesystem::remove_all(dir_);
  }

  fakecloud::Files& files() { return cloud_->files(); }
  int GrpcCalls(const std::string& method) {
    int n = 0;
    // The slash makes the whole method name count: "Move" matches a call ending in "/Move" but not
    // one ending in "/BatchMove". The log covers everything since the test began or last cleared
    // it.
    for (const auto& c : cloud_->log().Of("grpc")) n += c.Method.ends_with("/" + method);
    return n;
  }
  // Puts a file on the local disk and returns the matching model entry with the same time and
  // size, for example 12 bytes for "written here". No checksum is set.
  model::FileRef Write(const std::string& rel, const std::string& content) {
    LPath p = root_.JoinRel(P(rel));
    perform::testing::WriteFile(mem_, p, content, 1'600'000'000'000);
    return model::NewFile(P(rel).Base(), model::Time::FromUnixMilli(1'600'000'000'000), std::int64_t(content.size()));
  }
  std::optional<std::string> Read(const std::string& rel) { return perform::testing::ReadFile(mem_, root_.JoinRel(P(rel))); }
  std::optional<std::string> Remote(const std::string& path) {
    auto e = files().Get("alice", path);
    // The cloud can still hold an entry for a deleted file, marked with its deletion time; such an
    // entry counts as absent.
    if (!e || e->DeletedMs) return std::nullopt;
    return e->Content;
  }
  // The action is passed by reference because performing it fills in results, such as the checksum
  // of an upload or the time of a download.
  Error Do(Action& a) { return perf_->Perform(nullptr, nullptr, a); }

  concurrent::FakeClock clock_;
  iostats::IOStats stats_{clock_};
  memenv::MemEnv mem_;
  LPath root_ = localpath::NewFromAbsolute("/root");
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  qftp::Clients api_;
  std::string dir_;
  std::unique_ptr<localfiles::LocalFileDBImpl> db_;
  std::unique_ptr<timeout::TimeoutLoop> timeouts_;
  std::unique_ptr<download::Loop> loop_;
  std::shared_ptr<qftp::Uploader> uploader_;
  std::shared_ptr<RemoteApi> remote_;
  std::shared_ptr<filesystem::FileSystem> local_;
  std::shared_ptr<Traced> traced_ = std::make_shared<Traced>();
  // What each folder held when last synced, keyed by its path below the root, such as "/R".
  std::map<std::string, model::FolderRef> synced_;
  std::shared_ptr<perform::Performer> perf_;
};

TEST_F(CloudTest, AListingSplitIntoPagesComesBackWhole) {
  for (const char* n : {"a", "b", "c", "d", "e"}) files().AddFile("alice", std::string("/sync/P/") + n, n);
  // Two entries a page split the five files into 2, 2 and 1, hence the three requests expected
  // below.
  files().SetDefaultPageSize(2);
  cloud_->log().Clear();
  auto item = remote_->GetPath(RPath(remotepath::Sync, "/P"), "NAME_ASC", 0, true, false, "", false);
  ASSERT_TRUE(item) << item.error().Message();
  EXPECT_EQ(Names(*item), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(cloud_->log().Of("rest").size(), 3u);

  // Clearing the log separates this count from the listing's. A single file needs no further page,
  // and its content is its own name, which gives the expected checksum.
  cloud_->log().Clear();
  auto file = remote_->GetPath(RPath(remotepath::Sync, "/P/a"), "NAME_ASC", 0, false, false, "", false);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Checksum, md5::Checksum("a"));
  EXPECT_EQ(cloud_->log().Of("rest").size(), 1u);
}

TEST_F(CloudTest, FilesTravelBothWays) {
  Action up = FileAction(ActionType::Upload, "/docs", Write("/docs/mine.txt", "written here"));
  ASSERT_FALSE(Do(up));
  EXPECT_EQ(Remote("/sync/docs/mine.txt"), "written here");
  EXPECT_EQ(up.File->Checksum(), md5::Checksum("written here"));

  files().AddFile("alice", "/sync/docs/theirs.txt", "written there", 1'650'000'000'000);
  // The entry starts with no time and size 0, so the time checked below can only have come from
  // the cloud's copy.
  Action down = FileAction(ActionType::Download, "/docs", model::NewFile("theirs.txt", model::Time(), 0));
  Error err = Do(down);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Read("/docs/theirs.txt"), "written there");
  EXPECT_EQ(down.File->Mod.UnixMilli(), 1'650'000'000'000);

  Action folder = perform::testing::FolderAction(ActionType::CreateRemoteFolder, "/", "made");
  ASSERT_FALSE(Do(folder));
  EXPECT_TRUE(files().Get("alice", "/sync/made")->Folder);
  // Each completed action is traced once, in the order performed.
  EXPECT_EQ(traced_->types, (std::vector{ActionType::Upload, ActionType::Download, ActionType::CreateRemoteFolder}));
}

TEST_F(CloudTest, AccountLocksRefuseChanges) {
  files().AddFile("alice", "/sync/a", "a");
  files().SetWriteLocked("alice", true);
  Action mv;
  mv.ActionType = ActionType::RenameRemoteFile;
  mv.Rename = model::Rename{P("/a"), P("/b")};
  Error err = Do(mv);
  EXPECT_NE(err.Message().find("WRITE_LOCKED"), std::string::npos) << err.Message();
  // Exactly one call shows that the refused move was not tried again.
  EXPECT_EQ(GrpcCalls("Move"), 1);
  EXPECT_EQ(Remote("/sync/a"), "a");

  Action folder = perform::testing::FolderAction(ActionType::CreateRemoteFolder, "/", "locked");
  EXPECT_TRUE(Do(folder));
  EXPECT_FALSE(files().Get("alice", "/sync/locked"));

  Action del = FileAction(ActionType::DeleteRemoteFile, "/", model::NewFile("a", model::Time(), 1));
  EXPECT_TRUE(Do(del));
  EXPECT_EQ(Remote("/sync/a"), "a");
  // Lifted first, so that the next refusals can only stem from the quota lock.
  files().SetWriteLocked("alice", false);

  // A full account is write-locked: the refusal is no network trouble and is not retried.
  files().SetQuotaLocked("alice", true);
  Action quota = perform::testing::FolderAction(ActionType::CreateRemoteFolder, "/", "quota");
  // The creation refused above may already be in the log, so the check compares against this count
  // instead of a fixed number.
  int creations = GrpcCalls("CreateFolder");
  err = Do(quota);
  EXPECT_TRUE(apierror::IsQuotaWriteLockError(err)) << err.Message();
  EXPECT_TRUE(apierror::IsLockError(err));
  EXPECT_EQ(GrpcCalls("CreateFolder"), creations + 1);
  EXPECT_FALSE(files().Get("alice", "/sync/quota"));
  Action quotaMove = mv;
  EXPECT_TRUE(apierror::IsQuotaWriteLockError(Do(quotaMove)));
  EXPECT_EQ(Remote("/sync/a"), "a");
  files().SetQuotaLocked("alice", false);

  // Being full is a separate state from the quota lock: here the upload is refused for lack of
  // capacity, and the error is recognised by another predicate.
  files().SetFull("alice", true);
  Action up = FileAction(ActionType::Upload, "/", Write("/big", "does not fit"));
  err = Do(up);
  ASSERT_TRUE(err);
  EXPECT_TRUE(apierror::IsInsufficientCapacity(err)) << err.Message();
  EXPECT_FALSE(Remote("/sync/big"));
  // Every action in this test was refused, so nothing may have been traced; a trace stands for a
  // completed action.
  EXPECT_TRUE(traced_->types.empty());
}

TEST_F(CloudTest, MovesAcrossOwnersAreRefused) {
  // Both folders appear in alice's tree but belong to two other users, so a move can cross owners
  // although every path is under the same root.
  files().Put("alice", fakecloud::Entry{.Path = "/sync/Team", .Folder = true, .Kind = 14, .Owner = "bob"});
  files().Put("alice", fakecloud::Entry{.Path = "/sync/Other", .Folder = true, .Kind = 14, .Owner = "carol"});
  files().AddFile("alice", "/sync/Team/plan.txt", "plan");
  files().AddFolder("alice", "/sync/Mine");

  Action out;
  out.ActionType = ActionType::RenameRemoteFile;
  out.Rename = model::Rename{P("/Team/plan.txt"), P("/plan.txt")};
  Error err = Do(out);
  EXPECT_TRUE(apierror::IsMoveBetweenUsers(err)) << err.Message();
  EXPECT_EQ(Remote("/sync/Team/plan.txt"), "plan");

  Action share;
  share.ActionType = ActionType::RenameRemoteFolder;
  // Moves one shared folder into another, which has an error of its own, distinct from the one for
  // a file that leaves its owner.
  share.Rename = model::Rename{P("/Team"), P("/Other/Team")};
  err = Do(share);
  EXPECT_TRUE(apierror::IsMoveShareOntoShare(err)) << err.Message();

  // Source and target belong to the same owner, so this move goes through. It shows that the
  // refusals depend on the change of owner and not on the folder being shared.
  Action inside;
  inside.ActionType = ActionType::RenameRemoteFile;
  inside.Rename = model::Rename{P("/Team/plan.txt"), P("/Team/plan2.txt")};
  ASSERT_FALSE(Do(inside));
  EXPECT_EQ(Remote("/sync/Team/plan2.txt"), "plan");
}

TEST_F(CloudTest, ARemoteFolderKeepsWhatAnotherDeviceAdded) {
  files().AddFile("alice", "/sync/R/a", "a", 1'650'000'000'000);
  files().AddFile("alice", "/sync/R/later", "added elsewhere");
  // The synced record names only "a", with the time, size and checksum the cloud has. "later" is
  // missing from it, so this device never saw that file and may not delete it.
  model::FolderRef r = model::NewFolder(P("/R"));
  model::FileRef a = model::NewFile("a", model::Time::FromUnixMilli(1'650'000'000'000), 1);
  a->SetChecksum(md5::Checksum("a"));
  r->AddFile(a);
  synced_["/R"] = r;
  Action del = perform::testing::FolderAction(ActionType::DeleteRemoteFolder, "/", "R");
  Error err = Do(del);
  // The outcome is an error that reports something kept, yet the action did part of its work: the
  // known file is gone and the unknown one is still there.
  ASSERT_TRUE(perform::IsKept(err)) << err.Message();
  EXPECT_FALSE(Remote("/sync/R/a"));
  EXPECT_EQ(Remote("/sync/R/later"), "added elsewhere");
}

TEST_F(CloudTest, AConflictLeavesBothVersionsOnBothSides) {
  files().AddFile("alice", "/sync/c/f.txt", "their version", 1'650'000'000'000);
  Action a;
  a.ActionType = ActionType::Conflict;
  a.Parent = P("/c");
  a.File = Write("/c/f.txt", "my version");
  // Carries the name for the conflicted copy together with the time and size of the cloud's
  // version, 13 bytes for "their version"; the local text has 10.
  a.Conflict = model::NewFile("f (alice's conflicted copy).txt", model::Time::FromUnixMilli(1'650'000'000'000), 13);
  Error err = Do(a);
  ASSERT_FALSE(err) << err.Message();
  // The cloud's version keeps the original name and the local one moves to the copy's name. Both
  // sides must hold both files, so neither text is lost.
  EXPECT_EQ(Read("/c/f.txt"), "their version");
  EXPECT_EQ(Read("/c/f (alice's conflicted copy).txt"), "my version");
  EXPECT_EQ(Remote("/sync/c/f.txt"), "their version");
  EXPECT_EQ(Remote("/sync/c/f (alice's conflicted copy).txt"), "my version");
}

}  // namespace
}  // namespace qorsa::sync::app
