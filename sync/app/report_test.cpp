/*
 * Checks the choice, gathering, upload and export of diagnostics against a fake cloud and an
 * in-memory file system. Most tests share ReportsTest, whose Make builds the Reports under test
 * with a fake clock and the executor the test picks. A ManualExecutor holds a posted task until
 * RunOne, so a test can look at the state before the upload; a ThreadExecutor runs it alongside
 * the test, for stalls and stops. Tests on a ManualExecutor must run what they posted, because
 * TearDown destroys the Reports and its destructor waits for the posts.
 */
#include "sync/app/report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include <nlohmann/json.hpp>

#include "pkg/concurrent/executors.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/file/ziparchive/ziptest/ziptest.h"
#include "pkg/network/httputil/httputil.h"
#include "remote-log-server/client/client.h"
#include "sync/synctest/synctest.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/cloudtest/heldpost.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::sync::app {
namespace {

using localpath::LPath;

// Turns a bare node into an Error, so that a case can start from one exact node type.
Error Node(std::shared_ptr<const errors::Node> n) { return Error(std::move(n)); }

TEST(Reports, FailuresSupportCannotActOnAreNeverReported) {
  auto log = trace::NewDiscardTracer();
  struct Case {
    std::string name;
    Error err;
    bool reported;
  };
  // "read tcp" counts as a network failure only together with "wsarecv:", so the row with the
  // first part alone is reported. The rows built with errors::Wrap show that the decision rests on
  // the cause and not on the outermost layer.
  std::vector<Case> cases = {
      {"host not found", Node(std::make_shared<httputil::DnsErrorNode>("api.qorsa.example", true)), false},
      {"wrapped host not found",
       Node(std::make_shared<httputil::UrlErrorNode>(
           "Get", "https://api.qorsa.example", Node(std::make_shared<httputil::DnsErrorNode>("api.qorsa.example", true)))),
       false},
      {"lookup text", errors::New("dial tcp: lookup api.qorsa.example: no such host"), false},
      {"read time-out", errors::Wrap(Node(std::make_shared<httputil::NetErrorNode>("i/o timeout", true, true)), "list"),
       false},
      {"read tcp and wsarecv", errors::New("read tcp 10.0.0.1:5->10.0.0.2:443: wsarecv: reset"), false},
      {"only read tcp", errors::New("read tcp 10.0.0.1:5->10.0.0.2:443: odd"), true},
      {"reset by peer", errors::Wrap(errors::New("read: connection reset by peer"), "sync.download"), false},
      {"permission", errors::Wrap(errors::ErrPermission(), "open"), false},
      {"deadline", errors::Wrap(concurrent::DeadlineExceeded(), "upload"), false},
      {"ordinary", errors::Wrap(errors::New("the tree is inconsistent"), "sync.plan"), true},
      {"none", Error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldReportThisError(c.err, *log), c.reported);
  }
}

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside Start only returns from Start; without ASSERT_NO_FATAL_FAILURE the
    // set-up would go on without a cloud.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    // An Error is true when it holds a failure, so ASSERT_FALSE here means that the call must
    // succeed.
    ASSERT_FALSE(fsenv::MakeDirAll(mem_, data_.Join("sync")));
  }
  void TearDown() override {
    // The Reports go first: their destructor cancels and waits for posts that may still be talking
    // to the cloud.
    reports_.reset();
    cloud_.reset();
    httputil::SetExtraRootsPem("");
  }
  Reports& Make(concurrent::Executor& ex, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    std::string base = cloud_->Endpoints().Diagnostics;
    // Reports gets the fake clock and the client the real one, so advancing clock_ moves the
    // upload limit and leaves the client's own timing alone. The lambda counts its calls through
    // this, which lets a test prove that one client served several posts.
    reports_ = std::make_unique<Reports>(ReportsDeps{
        .rt = runtime::Runtime{.env = &mem_, .clock = &clock_, .executor = &ex},
        .newClient =
            [base, this](const std::string& user) {
              ++clients_;
              return std::make_shared<client::Client>(client::Options{.Http = httputil::NewHttpClient(),
                                                                      .Clock = &concurrent::RealClock(),
                                                                      .ApiKey = "KEY0123456789abcdefg",
                                                                      .Username = user,
                                                                      .Base = base});
            },
        .log = log_,
        .uploadLimit = limit});
    return *reports_;
  }
  void Put(const std::string& rel, const std::string& content) {
    ASSERT_FALSE(fsenv::WriteFile(mem_, data_.Join(rel), content));
  }
  // Gives the part names of one tree post in the order they arrived, so comparing them checks the
  // order as well as the presence of files.
  std::vector<std::string> Uploaded(size_t post) {
    std::vector<std::string> names;
    const auto posts = cloud_->collectors().Trees();
    for (const auto& p : posts.at(post).Parts) names.push_back(p.Get("name"));
    return names;
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  memenv::MemEnv mem_;
  concurrent::FakeClock clock_;
  LPath data_ = localpath::NewFromAbsolute("/home/u/.qorsa");
  std::shared_ptr<synctest::LineLog> log_ = std::make_shared<synctest::LineLog>();
  // Keeps pointers to mem_ and clock_, so it must be gone before them; being declared later
  // ensures that even without TearDown.
  std::unique_ptr<Reports> reports_;
  int clients_ = 0;
};

TEST_F(ReportsTest, AnErrorIsSentOnceWhileItRepeatsAndNeverWhileUploadsAreOff) {
  concurrent::ManualExecutor ex;
  Reports& r = Make(ex);
  r.SetFlags(DebugUploadFlags::Off);
  const Error a = errors::New("first failure"), b = errors::New("second failure");
  // Refused because uploads are off, but the text is remembered all the same.
  EXPECT_FALSE(r.Consider(a, data_, "alice"));
  EXPECT_EQ(ex.Pending(), 0u);
  // Met while off: turning uploads on does not send it later.
  r.SetFlags(DebugUploadFlags::Full);
  EXPECT_FALSE(r.Consider(a, data_, "alice"));
  EXPECT_TRUE(r.Consider(b, data_, "alice"));
  // The post waits on its own task: nothing has reached the collector yet.
  EXPECT_EQ(ex.Pending(), 1u);
  EXPECT_TRUE(cloud_->collectors().Trees().empty());
  // RunOne answers false once nothing is left to run, so the empty loop carries out every waiting
  // post.
  while (ex.RunOne()) {
  }
  ASSERT_EQ(cloud_->collectors().Trees().size(), 1u);
  EXPECT_EQ(cloud_->collectors().Trees()[0].Header("x-report-username"), "alice");

  EXPECT_FALSE(r.Consider(b, data_, "alice"));
  const Error c = errors::New("third failure");
  EXPECT_TRUE(r.Consider(c, data_, "alice"));
  // b came back after another error: sent again.
  EXPECT_TRUE(r.Consider(b, data_, "alice"));
  while (ex.RunOne()) {
  }
  // Three posts: b, c and b again. a was never posted, and the three share one client.
  EXPECT_EQ(cloud_->collectors().Trees().size(), 3u);
  EXPECT_EQ(clients_, 1);
  EXPECT_TRUE(log_->Has("error already reported once (second failure)"));
}

// Service failures name the request they answered: met again, the same failure names another.
TEST_F(ReportsTest, AFailureMetAgainIsTheSameWhicheverRequestItNames) {
  concurrent::ManualExecutor ex;
  Reports& r = Make(ex);
  r.SetFlags(DebugUploadFlags::StackOnly);
  struct Case {
    std::string text;
    bool sent;
  };
  // Each row is held against the failure remembered from the rows before it. Both 403 rows reduce
  // to "id=*" and count as one failure, while the 500 row differs in its status and is sent. In
  // the last two rows "id=" is the end of "valid=", with no word boundary before it, so the digits
  // stay and the two differ.
  const std::vector<Case> cases = {
      {"download group failed: Download failed with statusCode=403, id=RlJ4dGFudXFp, response=refused", true},
      {"download group failed: Download failed with statusCode=403, id=blRQbGtUT09p, response=refused", false},
      {"download group failed: Download failed with statusCode=500, id=blRQbGtUT09p, response=refused", true},
      {"list: xid: [a1b2-c3] api-error: [Internal]", true},
      {"list: xid: [ffee-99] api-error: [Internal]", false},
      {"list: xid: [ffee-99] api-error: [Unavailable]", true},
      {R"(mkdir: invalid {"code":5,"x-id":"Q1w2E3","message":"no parent"})", true},
      {R"(mkdir: invalid {"code":5,"x-id":"Z9y8X7","message":"no parent"})", false},
      {"login: non-200 response: 500 xid:7Hk2Lm", true},
      {"login: non-200 response: 500 xid:Pq81Zz", false},
      {"upload of /docs/valid=1.txt failed", true},
      {"upload of /docs/valid=2.txt failed", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.Consider(errors::New(c.text), data_, "alice"), c.sent) << c.text;
  }
  // The same failure for another account is that account's first.
  EXPECT_TRUE(r.Consider(errors::New(cases[0].text), data_, "bob"));
  while (ex.RunOne()) {
  }
  // Eight rows marked as sent, and one more for bob.
  EXPECT_EQ(cloud_->collectors().Trees().size(), 9u);
}

TEST_F(ReportsTest, TheSettingChoosesTheRecordAloneOrWithTheFilesPresent) {
  Put("qorsabackup.log", "log lines");
  Put("settings.dat", "settings");
  Put("qorsabackup.1.gz", "old log");
  Put("sync/database", "db bytes");
  Put("sync/local.tree", "tree");
  concurrent::ManualExecutor ex;
  Reports& r = Make(ex);
  r.SetFlags(DebugUploadFlags::StackOnly);
  ASSERT_TRUE(r.Consider(errors::New("stack only"), data_, "alice"));
  // The setting is captured when an error is considered, so the first post carries the record
  // alone although the setting is Full by the time it runs.
  r.SetFlags(DebugUploadFlags::Full);
  ASSERT_TRUE(r.Consider(errors::New("everything"), data_, "alice"));
  while (ex.RunOne()) {
  }
  ASSERT_EQ(cloud_->collectors().Trees().size(), 2u);
  EXPECT_EQ(Uploaded(0), std::vector<std::string>{"err.json"});
  // No "db", "selective.dat" or remote dumps here: those are left out.
  EXPECT_EQ(Uploaded(1), (std::vector<std::string>{"err.json", "qorsabackup.log", "database", "settings.dat",
                                                   "qorsabackup.1.gz", "local.tree"}));
  const auto posts = cloud_->collectors().Trees();
  const auto& record = posts[1].Parts[0];
  // A second error with the same text gives the same trace, since a trace is made only of type
  // names and texts.
  EXPECT_EQ(record.Content, nlohmann::json({{"error", ErrorTrace(errors::New("everything"))}}).dump(1));
  EXPECT_EQ(record.Get("md5"), md5::Checksum(record.Content));
  // Parts lie in the order listed above: 0 is err.json, 1 the log and 2 the database.
  EXPECT_EQ(posts[1].Parts[2].Content, "db bytes");
}

// A file name that is not UTF-8 in the failure's text: the record is written with U+FFFD in
// its place, and the report goes out.
TEST_F(ReportsTest, AFailureNamingAFileThatIsNotUtf8IsStillReported) {
  concurrent::ManualExecutor ex;
  Reports& r = Make(ex);
  r.SetFlags(DebugUploadFlags::StackOnly);
  const Error err = errors::Wrap(errors::New("the service refused /home/u/Qorsa/bad\xff\xfename.txt"), "sync.upload");
  ASSERT_TRUE(r.Consider(err, data_, "alice"));
  while (ex.RunOne()) {
  }
  ASSERT_EQ(cloud_->collectors().Trees().size(), 1u);
  const std::string record = cloud_->collectors().Trees()[0].Parts[0].Content;
  // With exceptions turned off, a record that does not parse gives a discarded value, which fails
  // the next check and prints the record.
  auto j = nlohmann::json::parse(record, nullptr, false);
  ASSERT_TRUE(j.is_object()) << record;
  // EF BF BD is U+FFFD in UTF-8, and it stands here twice, once for each of the two bad bytes.
  EXPECT_NE(j["error"].get<std::string>().find("bad\xef\xbf\xbd\xef\xbf\xbdname.txt"), std::string::npos) << record;
}

TEST(ErrorTraceTest, NamesEveryLayerOfTheChainWithItsOwnPartOuterFirst) {
  const Error err = errors::Wrap(errors::PathError("open", "/data/sync/x", ENOENT), "sync.round.local");
  const std::string trace = ErrorTrace(err);
  std::vector<std::string> lines;
  // The test is <= so that a newline at the end of the trace would give one more, empty line and
  // fail the count below.
  for (size_t at = 0; at <= trace.size();) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    lines.push_back(trace.substr(at, end - at));
    at = end + 1;
  }
  // Four lines: the whole text, then the wrap, the path error and the errno, each layer without
  // the text of what it wraps.
  ASSERT_EQ(lines.size(), 4u) << trace;
  EXPECT_EQ(lines[0], "sync.round.local: open /data/sync/x: no such file or directory");
  EXPECT_TRUE(lines[1].ends_with(": sync.round.local")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("  qorsa::errors::PathErrorNode: open /data/sync/x")) << lines[2];
  EXPECT_EQ(lines[3], "  qorsa::errors::ErrnoNode: no such file or directory");
  // A plain error is its text and its one layer.
  EXPECT_TRUE(ErrorTrace(errors::New("boom")).starts_with("boom\n  ")) << ErrorTrace(errors::New("boom"));
  EXPECT_TRUE(ErrorTrace(errors::New("boom")).ends_with(": boom"));
}

TEST_F(ReportsTest, AStalledCollectorIsGivenUpAtTheLimit) {
  // A real thread, since the post has to be blocked in its request while this one moves the clock.
  concurrent::ThreadExecutor ex;
  Reports& r = Make(ex, std::chrono::seconds(30));
  r.SetFlags(DebugUploadFlags::Full);
  std::atomic<bool> stalled{false};
  cloud_->collectors().AnswerNext("tree", 1, 200, std::chrono::seconds(3), [&] { stalled = true; });
  ASSERT_TRUE(r.Consider(errors::New("slow"), data_, "alice"));
  ASSERT_TRUE(testsupport::Eventually([&] { return stalled.load(); }));
  // Steps past the 30 s limit in one move. It has to wait for the stall to begin: the limit is
  // counted from the clock's time when the task starts, so a step made earlier would be over
  // before there was a limit to exceed.
  clock_.Advance(std::chrono::seconds(31));
  r.Wait();
  // The collector would have answered 200 at the end of its stall: the error is the limit's.
  EXPECT_TRUE(log_->Has("error uploading diagnostics:"));
}

// At the process's end the executor asks its tasks to stop: a post the collector holds ends then.
TEST_F(ReportsTest, APostHeldByTheCollectorEndsWhenTheExecutorStops) {
  // Set up before the error is considered, so that the post meets the hold when it arrives.
  auto held = cloudtest::HoldNext(cloud_->collectors(), "tree");
  concurrent::ThreadExecutor ex;
  Reports& r = Make(ex);
  r.SetFlags(DebugUploadFlags::Full);
  ASSERT_TRUE(r.Consider(errors::New("held"), data_, "alice"));
  ASSERT_TRUE(held->WaitArrived(std::chrono::seconds(20)));
  // Stop runs on a thread of its own, so that a stop that does wait for the post shows as a failed
  // expectation after 20 s.
  auto stopped = std::async(std::launch::async, [&] { ex.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop waited for the post";
  // Released only after the check, so the release cannot be what ended the post. The check is an
  // EXPECT and not an ASSERT so that this line is reached on failure too; otherwise the future's
  // destructor could block on a Stop still waiting for the post.
  held->Release();
  stopped.wait();
  r.Wait();
  EXPECT_TRUE(log_->Has("error uploading diagnostics:"));
}

TEST_F(ReportsTest, MissingFilesAreReportedOnlyWhileUploadsAreOn) {
  concurrent::ManualExecutor ex;
  Reports& r = Make(ex);
  r.SetFlags(DebugUploadFlags::Off);
  r.MissingFile("/docs/a.txt", "alice", md5::Checksum("a"));
  EXPECT_EQ(ex.Pending(), 0u);
  r.SetFlags(DebugUploadFlags::StackOnly);
  // The same report as before: the one dropped while uploads were off left no trace, so this one
  // goes out.
  r.MissingFile("/docs/a.txt", "alice", md5::Checksum("a"));
  while (ex.RunOne()) {
  }
  auto posts = cloud_->collectors().MissingFiles();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].Body.find("/docs/a.txt"), std::string::npos);
}

// Makes a client directly, for ReportError, which takes one as an argument and needs neither
// Reports nor an executor.
client::Client Collector(const fakecloud::FakeCloud& cloud, const std::string& user) {
  return client::Client(client::Options{.Http = httputil::NewHttpClient(), .Clock = &concurrent::RealClock(),
                                        .ApiKey = "KEY0123456789abcdefg", .Username = user,
                                        .Base = cloud.Endpoints().Diagnostics});
}

TEST_F(ReportsTest, TheUsersUploadWaitsForThePostAndAnswersItsFailure) {
  Put("qorsabackup.log", "log lines");
  Put("sync/selective.dat", "/skip");
  client::Client c = Collector(*cloud_, "NOTLOGGEDIN_dev-1");
  EXPECT_FALSE(ReportError(c, concurrent::Background(), mem_, errors::New("asked by the user"), data_,
                           DebugUploadFlags::Full, *log_));
  // Already there when the call returns.
  ASSERT_EQ(cloud_->collectors().Trees().size(), 1u);
  EXPECT_EQ(Uploaded(0), (std::vector<std::string>{"err.json", "qorsabackup.log", "selective.dat"}));
  EXPECT_EQ(cloud_->collectors().Trees()[0].Parts[0].Get("username"), "NOTLOGGEDIN_dev-1");

  // The next tree post is answered with 500, and ReportError must both return that failure and log
  // it.
  cloud_->collectors().AnswerNext("tree", 1, 500);
  Error failed = ReportError(c, concurrent::Background(), mem_, errors::New("again"), data_, DebugUploadFlags::Full,
                             *log_);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(log_->Has("error uploading diagnostics:"));
  EXPECT_TRUE(log_->Has("qorsad.sync.upload-diagnostics ok"));
}

TEST_F(ReportsTest, TheArchiveHoldsTheFilesPresentUnderTheirOwnNames) {
  Put("qorsabackup.log", "log lines");
  Put("settings.dat", "settings");
  Put("qorsabackup.2.gz", "older log");
  Put("sync/database", "db bytes");
  Put("sync/database.tree", "tree dump");
  Put("sync/remote.diff", "diff");
  // Neither "exports" nor "new" exists yet, so the export has to make both folders.
  const LPath full = localpath::NewFromAbsolute("/home/u/exports/new/logs.zip");
  ASSERT_FALSE(ExportDiagnosticsZip(mem_, data_, DebugUploadFlags::Full, errors::New("User requested exporting logs"),
                                    full, *log_));
  auto bytes = fsenv::ReadFile(mem_, full);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  auto members = ziptest::Read(*bytes);
  ASSERT_TRUE(members) << members.error().Message();
  // No "db", "selective.dat" or other dumps here: those are left out; the sync files lie at the top.
  std::vector<std::string> names;
  for (const auto& m : *members) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"err.json", "qorsabackup.log", "database", "settings.dat",
                                             "qorsabackup.2.gz", "database.tree", "remote.diff"}));
  EXPECT_EQ((*members)[0].data,
            nlohmann::json({{"error", ErrorTrace(errors::New("User requested exporting logs"))}}).dump(1));
  // Indexes follow the list above: 2 is the database itself and 5 its dump.
  EXPECT_EQ((*members)[2].data, "db bytes");
  EXPECT_EQ((*members)[5].data, "tree dump");

  const LPath stack = localpath::NewFromAbsolute("/home/u/stack.zip");
  ASSERT_FALSE(ExportDiagnosticsZip(mem_, data_, DebugUploadFlags::StackOnly, errors::New("why"), stack, *log_));
  EXPECT_EQ(ziptest::Names(*fsenv::ReadFile(mem_, stack)), std::vector<std::string>{"err.json"});
}

TEST_F(ReportsTest, AnArchiveThatCannotBeWrittenIsAnErrorAndLeavesNothingBehind) {
  Put("qorsabackup.log", "log lines");
  const LPath target = localpath::NewFromAbsolute("/home/u/logs.zip");
  struct Case {
    std::string name;
    faultenv::Fault fault;
  };
  const std::vector<Case> cases = {
      {"parent folder", {.op = faultenv::Op::MakeDir, .err = EACCES}},
      {"create", {.op = faultenv::Op::Create, .err = EACCES}},
      {"write", {.op = faultenv::Op::Append, .err = ENOSPC}},
      {"rename", {.op = faultenv::Op::Rename, .err = EIO}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // /home/u already exists, so only a target inside a new folder makes the export create one,
    // which the MakeDir fault needs in order to strike.
    const LPath at = c.name == "parent folder" ? localpath::NewFromAbsolute("/home/u/made/logs.zip") : target;
    // The faults sit in a wrapper around mem_, so the listing below reads mem_ directly with no
    // fault in the way. A new wrapper for each case keeps one fault from reaching the next.
    faultenv::FaultEnv env(mem_);
    env.Inject(c.fault);
    EXPECT_TRUE(ExportDiagnosticsZip(env, data_, DebugUploadFlags::Full, errors::New("x"), at, *log_));
    auto listing = mem_.ReadDir(localpath::NewFromAbsolute("/home/u"));
    ASSERT_TRUE(listing);
    // Only the data directory may remain: a partial archive, a temporary file or the "made" folder
    // would show up here.
    for (const auto& e : *listing) EXPECT_TRUE(e.name == ".qorsa") << e.name << " left behind";
  }
}

}  // namespace
}  // namespace qorsa::sync::app
