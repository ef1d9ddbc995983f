/*
 * Runs the cloud clients against a fake cloud and checks both what they return and which requests
 * the fake recorded. The fixture tests follow one path: seed the account's tree or script a fault,
 * call a client from api_, then compare the result with the fake's tree and request log. The log
 * keeps growing during a test, so counts cover everything since the start or the last Clear(), and
 * the order of calls matters. The plain tests need no cloud and feed JSON, XML or paths straight
 * to the decoders and records.
 */
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/capturedlog.h"
#include "pkg/log/log.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/errorstore.h"
#include "pkg/network/qftp/grpcerror.h"
#include "pkg/network/qftp/testauth_test.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa::qftp {
namespace {
namespace remote_test {

using remotepath::RPath;
namespace fv2 = net::qorsa::openapi::file::v2;

// Clients take a path relative to the Sync module, while the fake's tree is keyed by the full
// text: Sync("/a.txt") names the entry "/sync/a.txt".
RPath Sync(const std::string& p) { return RPath(remotepath::Sync, p); }

// GoogleTest builds a new fixture object for every test, so the tree, the faults and the request
// log of one test do not reach the next.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecloud::Account a;
    a.Username = "alice";
    a.Tokens = {"tok-1"};
    // A fatal failure inside a helper returns from that helper alone. The wrapper makes SetUp stop
    // as well, before cloud_ is dereferenced on the next line.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_, a));
    api_ = NewClients(std::make_shared<TestAuth>("tok-1"), cloud_->Endpoints(), concurrent::RealClock(), TestIdentity());
    // Deletes wait for a background job by polling. The short interval keeps those waits brief
    // without changing how many polls a scripted job needs.
    api_.files->SetJobPollInterval(std::chrono::milliseconds(10));
  }
  // The extra roots are set through a free function and not on a member, so destroying cloud_ and
  // api_ would not undo them.
  void TearDown() override { httputil::SetExtraRootsPem(""); }
  fakecloud::Files& files() { return cloud_->files(); }
  // Counts requests whose path equals the argument exactly, REST and gRPC alike; each comparison
  // adds 0 or 1. A failed request counts too if the fake logged it, which the polling test relies
  // on.
  size_t Calls(const std::string& path) {
    size_t n = 0;
    for (const auto& c : cloud_->log().All()) n += c.Path == path;
    return n;
  }

  // Members are destroyed in reverse order, so the clients in api_ go before the fake cloud they
  // talk to. Keep this order when adding members.
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  Clients api_;
};

// Five children at two per page need 2 + 2 + 1, hence three requests, and the client must append
// the pages in the order they arrive.
TEST_F(RemoteTest, RestListingJoinsThreePagesInOrder) {
  files().SetDefaultPageSize(2);
  for (const char* n : {"a", "b", "c", "d", "e"}) files().AddFile("alice", std::string("/sync/Docs/") + n, n);
  auto item = api_.files->FolderListing(Sync("/Docs"));
  ASSERT_TRUE(item) << item.error().Message();
  ASSERT_EQ(item->Children.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(item->Children[i].Name, std::string(1, char('a' + i)));
  // The files were created with their own name as content, so "c" is one byte long and its
  // checksum is that of "c".
  EXPECT_EQ(item->Children[2].Size, 1);
  EXPECT_EQ(item->Children[2].Checksum, md5::Checksum("c"));
  EXPECT_EQ(Calls("/files/v2/get_path"), 3u);

  // A file is not a folder: one request, then the message.
  cloud_->log().Clear();
  auto file = api_.files->FolderListing(Sync("/Docs/a"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "/sync/Docs/a is not a folder");
  EXPECT_EQ(Calls("/files/v2/get_path"), 1u);
}

// A trashed file still has an entry with a non-zero DeletedMs, and PathIsFile reports it as a
// file. A path without an entry gives a not-found error, not a successful false.
TEST_F(RemoteTest, PathIsFileSeesTrashedFilesAndMissingPathsAreNotFound) {
  files().AddFile("alice", "/sync/x.txt", "x");
  // Writes the deletion time straight into the tree, which puts the file in the trash without
  // going through the client's Delete.
  files().WithTree("alice", [](auto& t) { t["/sync/x.txt"].DeletedMs = 5; });
  auto f = api_.files->PathIsFile(Sync("/x.txt"));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(*f);
  auto gone = api_.files->PathIsFile(Sync("/nope"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(ErrorIsNotFound(gone.error()));
  // Restore returns an Error, which converts to true when it holds one, so ASSERT_FALSE here means
  // the call succeeded. The same reading applies to the other calls in these tests that return a
  // bare Error.
  ASSERT_FALSE(api_.files->Restore(Sync("/x.txt")));
  EXPECT_EQ(files().Get("alice", "/sync/x.txt")->DeletedMs, 0);
  ASSERT_FALSE(api_.files->DeletePermanently(Sync("/x.txt")));
  // After a permanent delete the entry itself is gone, unlike a trashed one, which would still be
  // found with its DeletedMs set.
  EXPECT_FALSE(files().Get("alice", "/sync/x.txt"));
}

// 64-bit numbers travel as decimal strings in this JSON, since many JSON readers hold numbers as
// doubles and lose precision above 2^53.
TEST(PathItemJson, SizesAndTimesAreStringsAndRoundTrip) {
  auto ok = DecodeGetPathResponse(R"({"path_item":{"path":"/Sync/a","type":"FILE","size":"12",
      "modified_at_millis":"1700000000000","children":null},"Cursor":"next"})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Item.Size, 12);
  EXPECT_EQ(ok->Item.ModifiedAt, 1700000000000);
  EXPECT_EQ(ok->Cursor, "next");  // keys match without regard to case
  EXPECT_EQ(ok->Item.Path, Sync("/a"));
  // The refused inputs are a bare number for a size, an exponent in a time, a number for a name,
  // an array at the top level and text cut off in the middle.
  for (const char* bad : {R"({"path_item":{"size":12}})", R"({"path_item":{"created_at_millis":"1e3"}})",
                          R"({"path_item":{"name":3}})", R"([1])", R"({"path_item":)"}) {
    EXPECT_FALSE(DecodeGetPathResponse(bad)) << bad;
  }
  // Goes through text and a fresh parse, so ToJSON must write the same string form of the numbers
  // that FromJSON insists on.
  auto back = PathItem::FromJSON(nlohmann::json::parse(ok->Item.ToJSON().dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Size, 12);
  EXPECT_EQ(back->Path, Sync("/a"));

  GetPathRequest r{Sync("/a")};
  auto j = nlohmann::json::parse(r.ToJSON());
  // An unset cursor is left out of the request altogether, while a limit of zero is still written,
  // as the string "0".
  EXPECT_FALSE(j.contains("cursor"));
  EXPECT_EQ(j["limit"], "0");
}

TEST_F(RemoteTest, GrpcListingOf250ChildrenTakesThreePages) {
  files().WithTree("alice", [](auto& t) {
    for (int i = 0; i < 250; ++i) {
      fakecloud::Entry e;
      // Padding to three digits makes text order equal number order. With plain numbers "f10"
      // would sort before "f2", and the checks by index below would not hold.
      e.Path = fmt::format("/sync/Big/f{:03}", i);
      e.Size = i;
      t[e.Path] = e;
    }
    fakecloud::Entry big;
    big.Path = "/sync/Big";
    big.Folder = true;
    t[big.Path] = big;
  });
  auto item = api_.files->GrpcGetPath(Sync("/Big"));
  ASSERT_TRUE(item) << item.error().Message();
  ASSERT_EQ(item->Children.size(), 250u);
  EXPECT_EQ(item->Children[249].Name, "f249");
  EXPECT_EQ(item->Children[7].Size, 7);
  EXPECT_EQ(item->Type, "FOLDER");
  // A set drops repeats, so three ids for three requests show that every page request carried an
  // x-id of its own.
  std::set<std::string> xids;
  for (const auto& c : cloud_->log().Of("grpc")) xids.insert(c.Header("x-id"));
  EXPECT_EQ(Calls("/net.qorsa.openapi.file.v2.FileService/GetPath"), 3u);
  EXPECT_EQ(xids.size(), 3u);
}

// The fake answers "/sync/Photos" with the entry "/sync/photos". The client compares the two
// spellings and reports not found with a warning, so a caller does not take a differently cased
// folder for its own.
TEST_F(RemoteTest, CaseConflictIsNotFoundButATrailingSlashIsAccepted) {
  files().AddFolder("alice", "/sync/photos");
  // The capture has to exist before the call whose log lines are counted.
  log::CapturedLog lines;
  auto item = api_.files->GrpcGetPath(Sync("/Photos"));
  ASSERT_FALSE(item);
  EXPECT_TRUE(ErrorIsNotFound(item.error()));
  EXPECT_EQ(lines.Count("Warning: Case conflict: /sync/photos != /sync/Photos"), 1);
  EXPECT_TRUE(api_.files->GrpcGetPath(Sync("/photos/")));
}

// Steps build on each other: the folder made first is the target of the move, and the moved file
// is the source of the copy. Reordering them changes what the later checks see.
TEST_F(RemoteTest, FileOperationsOverGrpc) {
  files().AddFile("alice", "/sync/a.txt", "aaa");
  auto made = api_.files->CreateFolder(Sync("/New"), "REUSE_EXISTING_FOLDER");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Type, "FOLDER");
  EXPECT_TRUE(api_.files->CreateFolder(Sync("/New"), "REJECT_CONFLICTS"));  // always reuses

  auto moved = api_.files->Move(Sync("/a.txt"), Sync("/New/a.txt"), "REJECT_CONFLICTS");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->Path, Sync("/New/a.txt"));
  auto copied = api_.files->Copy(Sync("/New/a.txt"), Sync("/b.txt"), "REJECT_CONFLICTS");
  ASSERT_TRUE(copied);
  // Both paths now hold a file, so the move is refused with an error that callers can tell apart
  // from other failures through IsMoveFileOntoFile.
  auto onto = api_.files->Move(Sync("/b.txt"), Sync("/New/a.txt"), "REJECT_CONFLICTS");
  ASSERT_FALSE(onto);
  EXPECT_TRUE(apierror::IsMoveFileOntoFile(onto.error())) << onto.error().Message();

  // The answer has two layers: the Result says whether the question could be answered, the bool
  // inside it says whether the file is there. A missing path is a successful false.
  auto exists = api_.files->FileExists(Sync("/b.txt"));
  ASSERT_TRUE(exists && *exists);
  auto missing = api_.files->FileExists(Sync("/zzz"));
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(*missing);
  ASSERT_FALSE(api_.files->Delete(concurrent::Background(), Sync("/b.txt")));
  // A trashed file does not exist for FileExists, although PathIsFile still reports one as a file.
  auto trashed = api_.files->FileExists(Sync("/b.txt"));
  ASSERT_TRUE(trashed);
  EXPECT_FALSE(*trashed);
  // gRPC status 14 is UNAVAILABLE. The check must then fail and not answer false, because a caller
  // could otherwise take an outage for a deleted file.
  cloud_->faults().Set("/net.qorsa.openapi.file.v2.FileService/GetPath", {.FailNext = 1, .Status = 14, .Body = "down"});
  EXPECT_FALSE(api_.files->FileExists(Sync("/b.txt")));

  auto revs = api_.files->ListRevisions(Sync("/New/a.txt"));
  ASSERT_TRUE(revs);
  EXPECT_EQ(revs->revisions_size(), 1);
  auto job = api_.files->RenameRemoteBackup(concurrent::Background(), Sync("/New"), Sync("/Newer"));
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(*job, "");
}

// A backup's remote folder goes no sooner than two seconds after it is asked for, timed by the
// client's clock.
TEST_F(RemoteTest, DeleteMountpointWaitsTwoSecondsOfTheClientsClock) {
  files().AddFile("alice", "/sync/Old/a.txt", "a");
  concurrent::FakeClock clock;
  // The clients are built anew because the fixture's own set runs on the real clock and could not
  // be stepped by hand.
  auto api = NewClients(std::make_shared<TestAuth>("tok-1"), cloud_->Endpoints(), clock, TestIdentity());
  Result<std::string> job = std::string("unset");
  std::thread t([&] { job = api.files->DeleteMountpoint(Sync("/Old")); });
  // Waits until the delete is blocked on the fake clock. Advancing earlier could move the time
  // before the wait has begun, and the thread would then need more than the 2000 ms given here.
  ASSERT_TRUE(clock.BlockUntil(1, std::chrono::seconds(30)));
  // One millisecond short of the limit: no Delete request has been sent and the folder is
  // untouched. The next step of 1 ms completes the two seconds.
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(Calls("/net.qorsa.openapi.file.v2.FileService/Delete"), 0u);
  EXPECT_EQ(files().Get("alice", "/sync/Old")->DeletedMs, 0);
  clock.Advance(std::chrono::milliseconds(1));
  // The thread writes job, so it has to be joined before the result is read here.
  t.join();
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(Calls("/net.qorsa.openapi.file.v2.FileService/Delete"), 1u);
  EXPECT_NE(files().Get("alice", "/sync/Old")->DeletedMs, 0);
}

// Delete counts as done once its background job is. The first part mixes a failed poll with two
// in-progress answers, the table covers the ways a job can end, and the last part covers a
// caller's deadline.
TEST_F(RemoteTest, DeleteWaitsForItsJobAndRetriesATransientPollFailure) {
  files().AddFile("alice", "/sync/doomed", "x");
  files().ScriptJobs({{.InProgressPolls = 2}});
  const std::string poll = "/net.qorsa.openapi.job.v1.BackgroundJobService/GetBackgroundJob";
  // Status 14 on the first poll is treated as passing trouble: polling goes on and the delete
  // still succeeds.
  cloud_->faults().Set(poll, {.FailNext = 1, .Status = 14, .Body = "connection reset"});
  log::CapturedLog lines;
  ASSERT_FALSE(api_.files->Delete(concurrent::Background(), Sync("/doomed")));
  EXPECT_NE(files().Get("alice", "/sync/doomed")->DeletedMs, 0);
  EXPECT_EQ(Calls(poll), 4u);  // failed, in progress twice, success
  EXPECT_EQ(lines.Count("background job still inprogress: job-"), 2);

  struct Case {
    fakecloud::JobScript script;
    std::optional<fakecloud::Fault> fault;
    std::string want;  // empty: success
  };
  // A failed job is an error. A job the service has forgotten counts as finished, so the delete
  // succeeds. Status 16, UNAUTHENTICATED, ends the wait at its first occurrence, unlike status 14
  // above.
  std::vector<Case> cases = {
      {{.Fail = true}, std::nullopt, "background job failed"},
      {{.Forget = true}, std::nullopt, ""},
      {{}, fakecloud::Fault{.FailNext = 1, .Status = 16, .Body = "no"}, "background job failed due to unknown error"},
  };
  for (const auto& c : cases) {
    files().AddFile("alice", "/sync/doomed2", "y");
    files().ScriptJobs({c.script});
    if (c.fault) cloud_->faults().Set(poll, *c.fault);
    Error e = api_.files->Delete(concurrent::Background(), Sync("/doomed2"));
    EXPECT_EQ(e.Message(), c.want);
    // Faults and the file are removed after each case, so a leftover fault or entry cannot decide
    // the next one.
    cloud_->faults().Clear();
    files().WithTree("alice", [](auto& t) { t.erase("/sync/doomed2"); });
  }

  files().AddFile("alice", "/sync/doomed3", "z");
  // At 10 ms a poll, a million polls would take about 10,000 seconds, so the 200 ms deadline is
  // what ends this wait. errors::Is also accepts the deadline error when it is wrapped in another.
  files().ScriptJobs({{.InProgressPolls = 1000000}});
  auto [ctx, cancel] = concurrent::WithTimeout(concurrent::Background(), std::chrono::milliseconds(200),
                                               concurrent::RealClock());
  EXPECT_TRUE(errors::Is(api_.files->Delete(ctx, Sync("/doomed3")), concurrent::DeadlineExceeded()));
  cancel();
}

// Covers the two cases in which no predicate holds: a query that failed, whose own text is passed
// on, and a response whose status was not set.
TEST(BackgroundJobRecord, PredicatesAndTexts) {
  BackgroundJobError failed(std::nullopt, errors::New("boom"));
  EXPECT_TRUE(failed.IsError());
  EXPECT_FALSE(failed.IsSuccess() || failed.IsFailed() || failed.IsInProgress() || failed.IsNotFound());
  EXPECT_EQ(failed.Message(), "boom");
  EXPECT_EQ(BackgroundJobError(net::qorsa::openapi::job::v1::GetBackgroundJobResponse(), {}).Message(),
            "unknown background job status");
}

// Adds the two halves of an upload to the fixture: the announcement and the sending of the body.
// Tests can stop between them or send the wrong bytes.
class AllocateTest : public RemoteTest {
 protected:
  AllocateFileRequest Req(const std::string& path, const std::string& content) {
    // The values are matched to the fields by position, so reordering AllocateFileRequest's
    // members would change their meaning here. 1000 and 2000 are the creation and modification
    // times; the context and the tags keep their defaults.
    return AllocateFileRequest{Sync(path), md5::Checksum(content), int64_t(content.size()), 1000, 2000, "", 0};
  }
  // Sends the body over the clients' own transport. A non-zero start adds an open-ended range, so
  // 5 gives "bytes=5-", and the caller must pass just the rest of the content. Any status of 300
  // or above becomes an error.
  Error Upload(const AllocateFileResponse& a, const std::string& body, int64_t from) {
    httputil::Request r{.Method = "POST", .Url = a.UploadURL, .Body = body};
    if (from) r.Header.Set("Range", fmt::format("bytes={}-", from));
    auto res = api_.connection->transport()->Do(r);
    if (!res) return res.error();
    return res->StatusCode < 300 ? Error() : errors::Errorf("upload answered {}", res->StatusCode);
  }
};

// Allocates the same content again after each step, since the state in the answer tells the
// uploader what is left to do: send all, resume, wait or nothing.
TEST_F(AllocateTest, EveryStateOfAnUpload) {
  const std::string body = "hello, world";
  auto a = api_.uploads->Allocate(Req("/up/h.txt", body));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->State, "ADDED");
  EXPECT_EQ(a->ResumePosition, 0);
  EXPECT_EQ(a->RemotePath, Sync("/up/h.txt"));
  EXPECT_EQ(a->xid, cloud_->log().Of("grpc").back().Header("x-id"));
  // A body that ends before the file does is an incomplete upload, kept for the next allocation.
  EXPECT_EQ(Upload(*a, body.substr(0, 5), 0).Message(), "upload answered 420");

  auto b = api_.uploads->Allocate(Req("/up/h.txt", body));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->State, "INCOMPLETE");
  EXPECT_EQ(b->ResumePosition, 5);

  // Holding keeps the finished upload at PROCESSING, a state that would otherwise be hard to
  // catch. Once the hold is lifted, the rest is sent again and the content becomes available to
  // the account.
  files().HoldProcessing(true);
  ASSERT_FALSE(Upload(*b, body.substr(5), 5));
  auto c = api_.uploads->Allocate(Req("/up/h.txt", body));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->State, "PROCESSING");
  files().HoldProcessing(false);
  ASSERT_FALSE(Upload(*c, body.substr(5), 5));

  // The checksum is already known, so the file appears at the new path with its full content
  // although no body was sent for it.
  auto d = api_.uploads->Allocate(Req("/elsewhere/same.txt", body));  // content the account has
  ASSERT_TRUE(d);
  EXPECT_EQ(d->State, "COMPLETED");
  EXPECT_EQ(files().Get("alice", "/sync/elsewhere/same.txt")->Content, body);

  // Bytes that do not match the checksum are refused and dropped.
  auto e = api_.uploads->Allocate(Req("/up/bad.txt", "abc"));
  ASSERT_TRUE(e);
  files().HoldProcessing(true);
  // "xyz" is as long as "abc", so the length cannot give it away and only the checksum can. The
  // following allocation says CORRUPT with position 0: the upload has to start over.
  EXPECT_EQ(Upload(*e, "xyz", 0).Message(), "upload answered 400");
  auto f = api_.uploads->Allocate(Req("/up/bad.txt", "abc"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->State, "CORRUPT");
  EXPECT_EQ(f->ResumePosition, 0);

  // Checks both ends of the mapping: 0 lies below the named states and 5 is the last of them.
  EXPECT_EQ(FileStateText(0), "UNKNOWN_FILE_STATE");
  EXPECT_EQ(FileStateText(5), "COMPLETED");
  EXPECT_EQ(AllocateConflictHandler(""), fv2::CREATE_NEW_REVISION);
  EXPECT_EQ(AllocateConflictHandler("create_new_file"), fv2::CREATE_NEW_REVISION);
  EXPECT_EQ(AllocateConflictHandler("CREATE_NEW_FILE"), fv2::CREATE_NEW_FILE);
}

// The lock lives in two places, on the server and in the client's ErrorStore, and each has to be
// cleared on its own.
TEST_F(AllocateTest, WriteLockedAnswerBlocksUploadsUntilCleared) {
  files().SetWriteLocked("alice", true);
  auto a = api_.uploads->Allocate(Req("/l.txt", "l"));
  ASSERT_FALSE(a);
  EXPECT_TRUE(apierror::IsWriteLockError(a.error())) << a.error().Message();
  int reported = 0;
  // The callback runs when an error is reported. The same lock added twice is reported once, so a
  // user is not told again for every file that fails.
  ErrorStore store([&](const Error&) { ++reported; }, concurrent::RealClock());
  store.Add(a.error());
  store.Add(a.error());
  EXPECT_EQ(reported, 1);
  EXPECT_TRUE(apierror::IsWriteLockError(store.GetBlockingError()));
  files().SetWriteLocked("alice", false);
  // Unlocking the server does not touch the store. Until ClearLock runs, GetBlockingError would
  // still return the stored lock.
  store.ClearLock();
  EXPECT_FALSE(store.GetBlockingError());
  EXPECT_TRUE(api_.uploads->Allocate(Req("/l.txt", "l")));
}

// An upload to a public share gets its permission from the share's id and password, which stand in
// the first path component as "S1:pw". The file ends up in the folder of the share's owner.
TEST_F(AllocateTest, PublicShareUploadUsesTheShareToken) {
  files().AddFolder("alice", "/sync/Drop");
  files().AddPublicShare({.Id = "S1", .Password = "pw", .Owner = "alice", .Path = "/sync/Drop"});
  auto found = api_.sharing->LookupShare("S1", "pw");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(found->has_granted());
  // Looking up a share must not send the signed-in user's authorization or an x-id, so the last
  // gRPC call is expected to carry neither.
  auto call = cloud_->log().Of("grpc").back();
  EXPECT_EQ(call.Header("authorization"), "");
  EXPECT_EQ(call.Header("x-id"), "");

  AllocateFileRequest r{RPath(remotepath::PublicShare, "/S1:pw/in.txt"), md5::Checksum("q"), 1, 1, 1, "", 0};
  auto a = api_.uploads->Allocate(r);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->State, "ADDED");
  EXPECT_EQ(files().UploadFor("/sync/Drop/in.txt", md5::Checksum("q"))->Username, "alice");

  // Clearing the log drops the successful allocation above, so the count of 0 below proves that a
  // wrong password stops the upload before Allocate is sent.
  cloud_->log().Clear();
  r.RemotePath = RPath(remotepath::PublicShare, "/S1:wrong/in.txt");
  auto refused = api_.uploads->Allocate(r);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("no access token granted for public share"), std::string::npos);
  EXPECT_EQ(Calls("/net.qorsa.openapi.file.v2.FileService/Allocate"), 0u);

  // The component has a password but no id. The path is refused, and the message must not give the
  // password away.
  r.RemotePath = RPath(remotepath::PublicShare, "/:secret/in.txt");
  auto bad = api_.uploads->Allocate(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("secret"), std::string::npos) << bad.error().Message();
}

// The stream announces its totals and the client counts what it receives; a difference means that
// entries were lost. The tree has /T and /T/S as folders and files of 1, 2 and 3 bytes, giving 3
// files, 2 folders and 6 bytes.
TEST_F(RemoteTest, StreamWhoseCountsDisagreeIsCorrupt) {
  files().AddFile("alice", "/sync/T/a", "1");
  files().AddFile("alice", "/sync/T/b", "22");
  files().AddFile("alice", "/sync/T/S/c", "333");
  auto [good, err] = api_.files->SimpleListTreeStream(concurrent::Background(), Sync("/T"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(good.Stats.Files, 3);
  EXPECT_EQ(good.Stats.Folders, 2);
  EXPECT_EQ(good.Stats.Bytes, 6);
  EXPECT_EQ(good.Folders.at("/T").Folders, std::set<std::string>{"S"});
  EXPECT_EQ(good.Folders.at("/T/S").Files.at("c").Size, 3);

  // Shifts the folder total by one and leaves the file total alone, which gives "3!=3 || 3!=2" in
  // the message: files agree, folders do not.
  files().SkewStreamStats(0, 1);
  std::vector<std::string> seen;
  FilesClient::StreamCounts n;
  fv2::ListFolderStreamRequest req;
  req.set_path("/sync/T");
  req.set_recursive(true);
  Error e = api_.files->ListStream(
      concurrent::Background(), req, [&](const RPath& p) { seen.push_back(p.String()); return Error(); },
      [&](const fv2::SimpleFile& f) { seen.push_back(f.name()); return Error(); }, &n);
  EXPECT_EQ(e.Message(), "EOF but corrupt result: 3!=3 || 3!=2");
  // All two folders and three files had been handed to the callbacks before the mismatch showed at
  // the end. A caller must not treat what it received as complete until ListStream has returned
  // without an error.
  EXPECT_EQ(seen.size(), 5u);

  files().SkewStreamStats(0, 0);
  int calls = 0;
  e = api_.files->ListStream(
      concurrent::Background(), req, [](const RPath&) { return Error(); },
      [&](const fv2::SimpleFile&) { return ++calls == 2 ? errors::New("stop") : Error(); }, &n);
  EXPECT_EQ(e.Message(), "stop");
  EXPECT_EQ(n.Files, 1);
}

TEST_F(RemoteTest, RangedDownloadAndItsErrors) {
  std::string body(1000, 'x');
  // The letters repeat every 26 bytes, so a body starting at a wrong offset would usually differ
  // from the expected text; offset 100 has the letter 'w', as 100 % 26 is 22.
  for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
  files().AddFile("alice", "/sync/big.bin", body);
  std::string url = cloud_->RestBase() + "/dl/" + md5::Checksum(body);
  // Reads the body to its end and closes it, as the caller of DownloadFile has to. Close returns
  // an Error, so false means it went well.
  auto readAll = [](DownloadBody& d) {
    io::StringWriter w;
    EXPECT_TRUE(io::Copy(w, *d.Body));
    EXPECT_FALSE(d.Body->Close());
    return w.str();
  };
  // The range's end is inclusive and comes from the file size: start 100 of 1000 bytes asks for
  // "bytes=100-999", which is 900 bytes.
  auto part = api_.downloads->DownloadFile({.ContentURI = url, .StartPosition = 100, .FileSize = 1000, .Xid = "myxid"});
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_EQ(part->StatusCode, 206);
  EXPECT_EQ(part->ContentRange, "bytes 100-999/1000");
  EXPECT_EQ(readAll(*part), body.substr(100));
  auto last = cloud_->log().Of("rest").back();
  EXPECT_EQ(last.Header("range"), "bytes=100-999");
  EXPECT_EQ(last.Header("x-id"), "myxid");
  // Starting at 0 sends no range header, so the server answers 200 with the whole body and not
  // 206.
  auto whole = api_.downloads->DownloadFile({.ContentURI = url, .FileSize = 1000});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->StatusCode, 200);
  EXPECT_EQ(readAll(*whole), body);
  EXPECT_EQ(cloud_->log().Of("rest").back().Header("range"), "");

  auto missing = api_.downloads->DownloadFile({.ContentURI = cloud_->RestBase() + "/dl/0123", .FileSize = 1});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(ErrorIsNotFound(missing.error()));
  // A write lock also stops downloads, and the service's own code stays visible in the message.
  files().SetWriteLocked("alice", true);
  auto locked = api_.downloads->DownloadFile({.ContentURI = url, .FileSize = 1000});
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().Message().find("code: 481"), std::string::npos) << locked.error().Message();
}

// The walk counts files and bytes, here 1 + 2 = 3 bytes in two files. The empty folder adds
// nothing to either.
TEST_F(RemoteTest, DownloadWalkListsTheTreeAndStopsWhenAsked) {
  files().AddFile("alice", "/sync/W/a", "1");
  files().AddFile("alice", "/sync/W/X/b", "22");
  files().AddFolder("alice", "/sync/W/Empty");
  auto list = api_.downloads->ListDownloadableForPath(Sync("/W"), [](const measure::Count&) { return true; });
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->Files, 2);
  EXPECT_EQ(list->Bytes, 3);
  // A reference from a folder walk names the owner without a path, while asking for a single file,
  // as below, gives one with the path filled in. Code that reads the path must check has_path
  // first.
  EXPECT_FALSE(list->Todo[0].ContentRef.file_revision().has_path());
  EXPECT_EQ(list->Todo[0].ContentRef.file_revision().username(), "alice");

  auto single = api_.downloads->ListDownloadableForPath(Sync("/W/a"), [](const measure::Count&) { return true; });
  ASSERT_TRUE(single);
  EXPECT_EQ(single->Todo.at(0).ContentRef.file_revision().path(), "/sync/W/a");

  // The callback is asked during the walk whether to go on. False turns the whole call into the
  // "Aborted" error, and no partial list is returned.
  auto stopped = api_.downloads->ListDownloadableForPath(Sync("/W"), [](const measure::Count&) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "Aborted");
}

TEST_F(RemoteTest, ContentReferencesAndLocations) {
  files().AddFile("alice", "/sync/Documents/a.txt", "abc");
  auto enc = api_.files->ToEncodedContentRef(Sync("/Documents/a.txt"));
  ASSERT_TRUE(enc);
  // The encoded form has no "=", "+" or "/", so it can stand in a URL without further escaping.
  EXPECT_EQ(enc->find_first_of("=+/"), std::string::npos);
  auto url = api_.downloads->LocateEncodedContentRef(*enc);
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_TRUE(url->ends_with("/dl/" + md5::Checksum("abc")));

  net::qorsa::openapi::ContentRef ref;
  // The content exists but belongs to alice, so asking for it as bob is access denied. The right
  // user with an unknown checksum gets not found instead, and callers can tell the two apart.
  ref.mutable_file_revision()->set_username("bob");
  ref.mutable_file_revision()->set_checksum(md5::Checksum("abc"));
  auto denied = api_.downloads->Locate(ref);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(errors::Is(denied.error(), ErrGrpcAccessDenied()));
  ref.mutable_file_revision()->set_username("alice");
  ref.mutable_file_revision()->set_checksum(md5::Checksum("nope"));
  auto gone = api_.downloads->Locate(ref);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(ErrorIsNotFound(gone.error()));
  files().SetWriteLocked("alice", true);
  auto locked = api_.downloads->LocateEncodedContentRef(*enc);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Message().starts_with("grpc: Unknown error xid:")) << locked.error().Message();
}

// Follows a folder through public sharing, inviting a member and listing, with the refusals
// between them. The fake's own records are read back to see that each call took effect.
TEST_F(RemoteTest, SharingCalls) {
  files().AddFolder("alice", "/sync/Team");
  files().AddFile("alice", "/sync/f.txt", "f");
  auto notFolder = api_.sharing->ShareEnable(Sync("/f.txt"), true, "");
  ASSERT_FALSE(notFolder);
  EXPECT_EQ(notFolder.error().Message(), "the path isn't a folder");
  // The folder check comes first, so no request to share a plain file reaches the sharing service.
  EXPECT_EQ(Calls("/net.qorsa.openapi.sharing.v2.SharingService/EnablePublicShare"), 0u);

  auto uri = api_.sharing->ShareEnable(Sync("/Team"), true, "pw");
  ASSERT_TRUE(uri) << uri.error().Message();
  // The id is given out by the fake, so it is read from the folder's entry and then used to find
  // the share before and after it is disabled.
  std::string id = files().Get("alice", "/sync/Team")->PublicShareId;
  EXPECT_EQ(files().PublicShareById(id)->Password, "pw");
  EXPECT_EQ(files().PublicShareById(id)->Mode, 2);
  auto info = api_.sharing->GetShareInfo(Sync("/Team"));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ShareURL, *uri);
  ASSERT_FALSE(api_.sharing->ShareDisable(Sync("/Team")));
  EXPECT_FALSE(files().PublicShareById(id));

  auto invite = api_.sharing->ShareFolderWith(Sync("/Team"), "bob@example.com");
  ASSERT_TRUE(invite) << invite.error().Message();
  EXPECT_FALSE(invite->InviteKey.empty());
  auto backup = api_.sharing->ShareFolderWith(RPath(remotepath::Backup, "/dev/x"), "bob@example.com");
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().Message(), "Can only share folders within /Sync");
  // Listing the shares may log how many members a share has but not their e-mail addresses; the
  // test wants the count present and the address absent.
  log::CapturedLog lines;
  ASSERT_FALSE(api_.sharing->ListShares());
  EXPECT_EQ(lines.Count("bob@example.com"), 0);
  EXPECT_EQ(lines.Count("1 members"), 1);

  // For this REST route the fault key starts with the method, unlike the gRPC keys in the other
  // tests, which are the bare path.
  cloud_->faults().Set("POST /shares/v2/share_info", {.FailNext = 1, .Status = 403, .Body = "not yours"});
  auto refused = api_.sharing->GetShareInfo(Sync("/Team"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "non-200 StatusCode for request: => not yours");

  files().Put("alice", {.Path = "/shared/Team", .Folder = true});
  fakecloud::Entry collab{.Path = "/shared/Collab", .Folder = true, .Kind = fv2::COLLABORATION_FOLDER};
  files().Put("alice", collab);
  auto folders = api_.sharing->ListCollaborativeFolders();
  ASSERT_TRUE(folders) << folders.error().Message();
  EXPECT_TRUE(folders->empty());  // the children are not in the sync area
}

TEST_F(RemoteTest, LegacyCallsAndListStream) {
  ASSERT_FALSE(api_.devices->RenameSession("box"));
  // A first call without a cursor reports a change and hands one out. Asking again with it reports
  // none until files are added, after which the same cursor reports a change.
  auto first = api_.push->Cursor("");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Changed);
  auto again = api_.push->Cursor(first->Cursor);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Changed);
  files().AddFile("alice", "/sync/top.txt", "t");
  files().AddFile("alice", "/sync/D/in.txt", "in");
  EXPECT_TRUE(api_.push->Cursor(first->Cursor)->Changed);
  auto missing = api_.devices->GetSessionName("no-such-session");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "could not find session");

  auto stream = api_.files->ModeListStream();
  ASSERT_TRUE(stream) << stream.error().Message();
  // Both files are in the flat list, while the root's record holds just its direct children:
  // top.txt as a file and D as a folder.
  EXPECT_EQ(stream->Files.size(), 2u);
  EXPECT_EQ(stream->Folders.at("/").Files.count("top.txt"), 1u);
  EXPECT_EQ(stream->Folders.at("/").Folders, std::set<std::string>{"D"});

  // A code holding "/", "?" and a blank reaches the route as one path segment.
  files().AddAutoSetup("CODE/1?x y", {R"({"username":"alice","configurable-options":{"default-backup-folders":["Docs"]}})"});
  auto setup = api_.devices->GetAutoSetupData("CODE/1?x y");
  ASSERT_TRUE(setup) << setup.error().Message();
  EXPECT_EQ(setup->ConfigurableOptions.DefaultBackupFolders, std::vector<std::string>{"Docs"});
  // The "?" in the code had to be escaped; otherwise "x y" would show up here as a query. No
  // authorization is sent either, since the code is looked up without a signed-in user.
  EXPECT_EQ(cloud_->log().Of("rest").back().Query, "");
  EXPECT_EQ(cloud_->log().Of("rest").back().Header("authorization"), "");
  auto unknown = api_.devices->GetAutoSetupData("x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Response from server: Invalid installation code");
}

// Only the combination ws-1, alice and n1 is registered. Each further case changes one of the
// three, so a failure points to the field that was not compared.
TEST_F(RemoteTest, WebsocketTokensAreRegisteredCheckedAndVerified) {
  ASSERT_FALSE(api_.push->RegisterToken("ws-1", "alice", "n1"));
  struct Case {
    const char* name;
    std::string token, user, nonce;
    const char* wantCheck;  // empty: success
    const char* wantVerify;
  };
  const Case cases[] = {
      {"registered", "ws-1", "alice", "n1", "", ""},
      {"other nonce", "ws-1", "alice", "n2", "Could not check_ws: 404", "Could not verify_ws: 404"},
      {"unknown token", "ws-2", "alice", "n1", "Could not check_ws: 404", "Could not verify_ws: 404"},
      {"another user's record", "ws-1", "bob", "n1", "Could not check_ws: 403", "Could not verify_ws: 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error checked = api_.push->CheckToken(c.token, c.user, c.nonce);
    EXPECT_EQ(checked ? checked.Message() : "", c.wantCheck);
    auto [back, verified] = api_.push->Verify(c.token, c.user, c.nonce);
    EXPECT_EQ(verified ? verified.Message() : "", c.wantVerify);
    // Verify returns the record beside the error, and it carries the given values even when the
    // check fails. The error must therefore be looked at, not the record.
    EXPECT_EQ(back.Token, c.token);
    EXPECT_EQ(back.Username, c.user);
    EXPECT_EQ(back.Nonce, c.nonce);
  }
  auto sent = cloud_->log().Of("rest");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().Path, "/service/v1/verify");
  EXPECT_EQ(sent.back().Header("content-type"), "application/json");
  EXPECT_EQ(sent.back().Header("authorization"), "Bearer tok-1");
}

// With plain http addresses all three calls have to fail. The first message names the missing
// https as the reason, so the refusal comes from the client and not from a failed connection.
TEST_F(RemoteTest, WebsocketTokensNeverTravelInTheClear) {
  endpoints::Endpoints e = cloud_->Endpoints();
  e.TokenServer = "http://127.0.0.1:1";
  e.Websocket = "http://127.0.0.1:1";
  auto api = NewClients(std::make_shared<TestAuth>("tok-1"), e, concurrent::RealClock(), TestIdentity());
  EXPECT_EQ(api.push->RegisterToken("ws-1", "alice", "n1").Message(),
            "Could not register_ws: the address http://127.0.0.1 is not https");
  EXPECT_TRUE(api.push->CheckToken("ws-1", "alice", "n1"));
  EXPECT_TRUE(api.push->Verify("ws-1", "alice", "n1").second);
}

// Covers the small service calls, each with its ordinary answer, and the text that GetMissing puts
// before an error from the service.
TEST_F(RemoteTest, Chores) {
  files().SetMissingChecksums("alice", {"aa", "bb", "aa"});
  auto m = api_.uploads->GetMissing();
  ASSERT_TRUE(m) << m.error().Message();
  // The result is a set, so "aa", reported twice, comes back once.
  EXPECT_EQ(*m, (std::set<std::string>{"aa", "bb"}));
  // 1,999,900 microseconds are 1999.9 ms. The report must say 1999, so the fraction is cut off and
  // not rounded up to 2000.
  ASSERT_FALSE(api_.uploads->StoreReuploadStats(1, 2, {"e"}, std::chrono::microseconds(1999900), "dev"));
  EXPECT_NE(files().Reports("alice").at(0).find("duration_millis: 1999"), std::string::npos);
  auto none = api_.devices->GetBackupDeviceCheckTask("dev");
  // Having no task is a success with an empty record, so callers test the ID and not the Result.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ID, "");
  files().SetDeviceCheck("alice", "chk", 3);
  auto task = api_.devices->GetBackupDeviceCheckTask("dev");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Type, 3);
  cloud_->faults().Set("/net.qorsa.openapi.chore.v1.ChoreService/GetMissingChecksums", {.FailNext = 1, .Status = 14});
  auto failed = api_.uploads->GetMissing();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("GetMissing: "));
}

TEST(ListStreamXml, GoodMalformedAndTruncated) {
  // The announced totals, two folders and two files, have to match the entries that follow. The
  // "/Sync" prefix is taken off, so "/Sync" itself becomes "/" and "/Sync/A" becomes "/A".
  const std::string good = R"(<liststream><stats><folders>2</folders><files>2</files></stats>
    <folder><path>/Sync</path></folder><folder><path>/Sync/A</path></folder>
    <file><path>/Sync</path><filename>r.txt</filename><size>3</size><modified>2024-01-02T03:04:05Z</modified></file>
    <file><path>/Sync/A</path><filename>a.txt</filename><md5>x</md5><size>4</size></file></liststream>)";
  auto r = DecodeListStream(good);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Folders.at("/").Folders, std::set<std::string>{"A"});
  EXPECT_EQ(r->Folders.at("/A").Files.at("a.txt").Size, 4);
  // The first file has a modification time but no creation time, and the decoder then uses the
  // modification time for both.
  EXPECT_EQ(datetime::ToSeconds(r->Files[0].Created.Time), datetime::ToSeconds(r->Files[0].Modified.Time));

  // The wanted text is a part of the message. The second and third inputs hold the same short
  // path; when the document is also unclosed, the syntax error is the one reported.
  struct Case {
    std::string xml, want;
  } cases[] = {
      {good.substr(0, good.size() / 2), "XML syntax error"},
      {"<liststream><file><path>/Sy</path></file>", "XML syntax error"},
      {"<liststream><file><path>/Sy</path></file></liststream>", "path too short"},
      {"<liststream><stats><files>1</files></stats></liststream>", "Invalid number of files: 1 != 0"},
      {"<liststream><file><path>/Sync</path><size>x</size></file></liststream>", "invalid syntax"},
      {"<liststream><file><path>/Sync</path><modified>2024-01-02T03:04:05.5Z</modified></file></liststream>",
       "fractions"},
  };
  for (const auto& c : cases) {
    auto bad = DecodeListStream(c.xml);
    ASSERT_FALSE(bad) << c.xml;
    EXPECT_NE(bad.error().Message().find(c.want), std::string::npos) << bad.error().Message();
  }
  auto mp = DecodeMountPoint(R"(<mountpoint host="h"><name>n</name><folders><folder name="f"><path>/f</path>
      <files><file name="x" uuid="u"><currentRevision><size>5</size><md5>m</md5></currentRevision></file></files>
      </folder></folders></mountpoint>)");
  // Folder and file names come from attributes here, and the size from the nested currentRevision
  // element, unlike in the list stream above.
  ASSERT_TRUE(mp) << mp.error().Message();
  EXPECT_EQ(mp->Host, "h");
  EXPECT_EQ(mp->Folders.at(0).Files.at(0).Size, 5);
  EXPECT_FALSE(DecodeMountPoint("<mountpoint><folders>"));
}

// A file name may hold bytes that are not valid UTF-8. Decoding keeps such a file, and turning the
// result into text must not throw, which the JSON library's dump does by default for such bytes.
TEST(ListStreamXml, InvalidUtf8NameIsShownNotThrown) {
  auto r = DecodeListStream(
      "<liststream><stats><folders>1</folders><files>1</files></stats><folder><path>/Sync</path></folder>"
      "<file><path>/Sync</path><filename>a\xd3\xff.txt</filename><size>1</size></file></liststream>");
  ASSERT_TRUE(r) << r.error().Message();
  std::string text;
  ASSERT_NO_THROW(text = r->String());
  // Each of the two bad bytes shows as U+FFFD, whose UTF-8 form is ef bf bd.
  EXPECT_NE(text.find("a\xef\xbf\xbd\xef\xbf\xbd.txt"), std::string::npos) << text;
  ASSERT_NO_THROW(text = r->Files.at(0).String());
}

// The file list follows delivery order over the folders' records; a name delivered twice keeps
// the first record in the list and the last in the table; copies and moves stand on their own.
TEST(ListStreamFiles, DeliveryOrderDuplicatesAndCopies) {
  // Both strings read the same on screen, but one uses combining accents and the other composed
  // letters. They differ as bytes, and the test wants them kept apart.
  const std::string nfd = "Re\xcc\x81sume\xcc\x81.txt", nfc = "R\xc3\xa9sum\xc3\xa9.txt";
  auto file = [](const std::string& folder, const std::string& name, int size) {
    return "<file><path>/Sync" + folder + "</path><filename>" + name + "</filename><size>" + std::to_string(size) +
           "</size></file>";
  };
  // The stats say five files because deliveries are counted, including the second "a".
  const std::string xml = "<liststream><stats><folders>2</folders><files>5</files></stats>"
                          "<folder><path>/Sync</path></folder><folder><path>/Sync/B</path></folder>" +
                          file("/B", "z", 1) + file("", "a", 2) + file("", nfd, 3) + file("", "a", 4) + file("", nfc, 5) +
                          "</liststream>";
  struct Want {
    std::string path, name;
    int64_t size;
  };
  const std::vector<Want> order = {{"/B", "z", 1}, {"/", "a", 2}, {"/", nfd, 3}, {"/", "a", 4}, {"/", nfc, 5}};
  // Runs the same checks on each result, however it was made: decoded, moved, copied or assigned.
  auto check = [&](const ListStreamResult& r, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(r.Files.size(), order.size());
    size_t i = 0;
    for (const ListStreamFile& f : r.Files) {
      EXPECT_EQ(f.Path, order[i].path) << i;
      EXPECT_EQ(f.Name, order[i].name) << i;
      EXPECT_EQ(f.Size, order[i].size) << i;
      ++i;
    }
    // Both spellings are entries of their own; the table holds the last "a".
    const auto& root = r.Folders.at("/").Files;
    // Four of the five deliveries went to the root, but two share the name "a", which leaves three
    // records: the last "a" and the two spellings.
    EXPECT_EQ(root.size(), 3u);
    EXPECT_EQ(root.at("a").Size, 4);
    // Entries other than the replaced one are the table's records, not copies of them.
    EXPECT_EQ(&r.Files[0], &r.Folders.at("/B").Files.at("z"));
    // Compares addresses, not values. The list entry for the last "a" must be the record inside
    // this same result's table, so a copy has to point to its own table and not to the one it was
    // copied from.
    EXPECT_EQ(&r.Files[3], &root.at("a"));
    EXPECT_EQ(&r.Files[4], &root.at(nfc));
    // The first "a", of size 2, was replaced in the table, so the list needs a record of its own
    // for it.
    EXPECT_NE(&r.Files[1], &root.at("a"));
    const std::string text = r.String();
    // The search starts at the list, because the text may also show the sizes in the folders'
    // records, where the order says nothing about delivery.
    const size_t list = text.find("\"Files\": [");
    ASSERT_NE(list, std::string::npos) << text;
    EXPECT_LT(text.find("\"size\": 2", list), text.find("\"size\": 4", list)) << text;
  };

  auto decoded = DecodeListStream(xml);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  check(*decoded, "decoded");
  // The optional lets the test destroy this result at a chosen moment.
  std::optional<ListStreamResult> original(std::move(*decoded));
  check(*original, "moved");
  ListStreamResult copy(*original);
  ListStreamResult assigned;
  assigned = *original;
  // The source goes away before the copies are checked, so a copy still pointing into it would be
  // left with dangling entries.
  original.reset();
  check(copy, "copied");
  check(assigned, "assigned");
  // Assigns over a result that already holds entries, which must be replaced along with everything
  // that points to them.
  assigned = ListStreamResult(copy);
  check(assigned, "assigned from a temporary");
  // Five entries have the positions 0 to 4, so 5 is the first one out of range, and at() must
  // throw there.
  EXPECT_THROW((void)copy.Files.at(5), std::out_of_range);
}

TEST(SharePassword, MaskedInErrorTexts) {
  // The id before the colon is missing, yet the password is still masked and the rest of the path
  // stays readable. The prefix "/public-share" is the module's own text.
  EXPECT_EQ(MaskSharePassword(RPath(remotepath::PublicShare, "/:hunter2/x")), "invalid public share data [/public-share/:***/x]");
}

}  // namespace remote_test
}  // namespace
}  // namespace qorsa::qftp
