// list downloads, uploads and their error listings against a fake daemon with fixed jobs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exe/qorsa-cli/cmd/clitest.h"
#include "exe/qorsa-cli/cmd/transfer.h"
#include "pkg/strings/strings.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::cmd {
namespace {
namespace transferlist_test {

// Sets only the id and the two paths. A job whose completion time stays zero counts as running for
// Daemon below, so callers add the counts, times and errors that give it its shape.
api::Transfer Job(const std::string& id, const std::string& remote, const std::string& local) {
  api::Transfer t;
  t.set_id(id);
  t.set_remote(remote);
  t.set_local(local);
  return t;
}

// TZ is set for the whole process and applied by tzset, so the expected times don't depend on the
// zone of the machine running the tests. The layout is written as a sample date: 1700000000000 ms
// comes out as 2023-11-14 22:13:20.
settings::Settings UTCSettings(bool si = false) {
  setenv("TZ", "UTC0", 1);
  tzset();
  settings::Settings s;
  s.mutable_user()->set_timeformat("2006-01-02 15:04:05");
  s.mutable_user()->set_usesiunits(si);
  return s;
}

// Jobs of every shape: running, finished with failed files (and a critical error besides),
// finished with only a critical error, finished cleanly; paths of 19 and 20 bytes.
std::vector<api::Transfer> Shapes() {
  api::Transfer running = Job("r1", "Backup/pc/docs", "/home/u/docs");
  running.mutable_remaining()->set_files(3);
  // 2048 bytes separate the two unit systems: 2.00KiB when divided by 1024, 2.05KB when divided by
  // 1000. The total of 1 << 20 bytes does the same, as 1.00MiB and 1.05MB.
  running.mutable_remaining()->set_bytes(2048);
  running.mutable_total()->set_files(10);
  running.mutable_total()->set_bytes(1 << 20);
  // The 19-byte remote path must be printed whole, while the local one, a single letter longer,
  // must become abcdefgh...mnopqrst.
  api::Transfer failed = Job("f1", "abcdefghijklmnopqrs", "abcdefghijklmnopqrst");
  failed.set_completedtimems(1000);
  failed.set_numerrors(2);
  // This text must not turn up in either listing: when failed files are counted, the line reports
  // their number and not the critical error.
  failed.mutable_criticalerror()->set_message("ignored");
  api::Transfer critical = Job("c1", "Archive/a", "/l/a");
  critical.set_completedtimems(2000);
  // The text listing prints this code by its name, the JSON listing by its number.
  critical.mutable_criticalerror()->set_code(qerror::TransferError::NotEnoughSpace);
  critical.mutable_criticalerror()->set_message("disk full");
  api::Transfer done = Job("d1", "Archive/b", "/l/b");
  done.set_completedtimems(1700000000000);
  return {running, failed, critical, done};
}

// The handlers capture the job lists by value, because they run long after the caller's vectors
// may have changed or gone.
fakedaemon::Script Daemon(const settings::Settings& s, std::vector<api::Transfer> downloads,
                          std::vector<api::Transfer> uploads) {
  fakedaemon::Script script = clitest::Greeting(s);
  // Everything in the finished lists keeps its order: the completion times are newest first.
  script.ListDownloads = [downloads](const api::ListDownloadsRequest&, api::ListDownloadsResponse* r) {
    for (const auto& t : downloads) {
      // A zero completion time marks the running job. There is one slot for it, so a second
      // running job in the same list would replace the first.
      if (t.completedtimems() == 0) {
        *r->mutable_currentdownload() = t;
      } else {
        *r->add_completeddownloads() = t;
      }
    }
    return grpc::Status::OK;
  };
  script.ListUploads = [uploads](const api::ListUploadsRequest&, api::ListUploadsResponse* r) {
    // Uploads all go into the queue, finished ones included, so the finished lines in the upload
    // listing are made from queued entries.
    for (const auto& t : uploads) *r->add_queueduploads() = t;
    return grpc::Status::OK;
  };
  return script;
}

TEST(ListTest, DownloadLines) {
  std::vector<api::Transfer> jobs = Shapes();
  // Newest first on the daemon's side too, so the order below is the list's own.
  jobs[1].set_completedtimems(1700000000003);
  // Shapes() has completion times that rise (1000, 2000, 1700000000000), so they are replaced with
  // falling ones. The steps are of one millisecond, which the layout doesn't show: d1, at ...001,
  // still prints 22:13:20.
  jobs[2].set_completedtimems(1700000000002);
  jobs[3].set_completedtimems(1700000000001);
  fakedaemon::FakeDaemon d(Daemon(UTCSettings(), jobs, {}));
  auto o = clitest::Run(d, {"list", "downloads"});
  EXPECT_EQ(o.code, 0) << o.err;
  // Both kinds of failed job are followed by the two hint lines, each with the job's own id; the
  // running job and the clean one get none.
  EXPECT_EQ(o.out,
            "r1 Backup/pc/docs => /home/u/docs: 3 (2.00KiB) remaining of 10 (1.00MiB)\n"
            "f1 abcdefghijklmnopqrs => abcdefgh...mnopqrst: Finished but 2 files could not be downloaded.\n"
            "  qorsa-cli list downloaderrors --downloadid=f1 for more details\n"
            "  qorsa-cli download --retry=f1 to retry the failed files\n"
            "c1 Archive/a => /l/a: Finished with error: code: NotEnoughSpace message: \"disk full\".\n"
            "  qorsa-cli list downloaderrors --downloadid=c1 for more details\n"
            "  qorsa-cli download --retry=c1 to retry the failed files\n"
            "d1 Archive/b => /l/b: Finished at 2023-11-14 22:13:20\n");
}

// Same jobs as in the download test, with SI units on and the direction turned round. The hints
// change with it: uploaderrors with --uploadid, and archive as the command that retries.
TEST(ListTest, UploadLinesPutTheLocalPathFirstAndShowAFailedJob) {
  std::vector<api::Transfer> jobs = Shapes();
  fakedaemon::FakeDaemon d(Daemon(UTCSettings(true), {}, jobs));
  auto o = clitest::Run(d, {"list", "uploads"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The times given by Shapes() are kept here, so finished jobs appear oldest first, in the order
  // in which the daemon queued them.
  EXPECT_EQ(o.out,
            "r1 /home/u/docs => Backup/pc/docs: 3 (2.05KB) remaining of 10 (1.05MB)\n"
            "f1 abcdefgh...mnopqrst => abcdefghijklmnopqrs: Finished but 2 files could not be uploaded.\n"
            "  qorsa-cli list uploaderrors --uploadid=f1 for more details\n"
            "  qorsa-cli archive --retry=f1 to retry the failed files\n"
            "c1 /l/a => Archive/a: Finished with error: code: NotEnoughSpace message: \"disk full\".\n"
            "  qorsa-cli list uploaderrors --uploadid=c1 for more details\n"
            "  qorsa-cli archive --retry=c1 to retry the failed files\n"
            "d1 /l/b => Archive/b: Finished at 2023-11-14 22:13:20\n");
}

// An empty list must be a readable sentence as text but still a valid empty array as JSON, so that
// a program reading it needs no special case.
TEST(ListTest, EmptyListsAndJSON) {
  fakedaemon::FakeDaemon empty(Daemon(UTCSettings(), {}, {}));
  struct {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"list", "downloads"}, "no downloads\n"},
      {{"list", "uploads"}, "no uploads\n"},
      {{"list", "downloads", "--json"}, "[]\n"},
      {{"list", "uploads", "--json"}, "[]\n"},
  };
  for (const auto& c : cases) {
    auto o = clitest::Run(empty, c.args);
    EXPECT_EQ(o.code, 0) << c.args[1];
    EXPECT_EQ(o.out, c.out) << c.args[1];
  }

  std::vector<api::Transfer> jobs = Shapes();
  jobs[3].set_remote("Archive/<b> & c");
  fakedaemon::FakeDaemon d(Daemon(UTCSettings(), {}, jobs));
  auto o = clitest::Run(d, {"list", "uploads", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\"Remote\": \"Archive/\\u003cb\\u003e \\u0026 c\""), std::string::npos) << o.out;
  // Pins the exact layout, one space of indent for each level, which the parsed checks further
  // down can't see.
  EXPECT_TRUE(o.out.starts_with("[\n {\n  \"Id\": \"r1\",\n")) << o.out;
  auto j = nlohmann::json::parse(o.out);
  ASSERT_TRUE(j.is_array());
  // Checked with ASSERT so that the test stops here, before the indexing below, if entries are
  // absent.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0]["Remaining"]["Files"], 3);
  EXPECT_EQ(j[0]["Total"]["Bytes"], 1 << 20);
  EXPECT_FALSE(j[0].contains("CompletedTimeMs"));  // zero values are left out
  EXPECT_EQ(j[2]["CriticalError"]["code"], 101);
  EXPECT_EQ(j[2]["CriticalError"]["message"], "disk full");
  EXPECT_EQ(j[3]["Remote"], "Archive/<b> & c");
}

// An error status from the daemon has to end the command with exit code 1 and its message on the
// error stream, with nothing on standard output that a script could take for a list.
TEST(ListTest, DaemonFailureIsTheOutcome) {
  fakedaemon::Script script = clitest::Greeting();
  script.ListDownloads = [](const api::ListDownloadsRequest&, api::ListDownloadsResponse*) {
    return rpcerror::Newf(1, "transfers are not running");
  };
  fakedaemon::FakeDaemon d(script);
  auto o = clitest::Run(d, {"list", "downloads"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("ERROR  transfers are not running\n"), std::string::npos) << o.err;
}

// Both paths are filled in although a listing shows just one of them, so the expected texts prove
// which: the remote path for downloads, the local path for uploads.
qerror::TransferError Failure(const std::string& remote, const std::string& local, const std::string& message,
                              int attempts) {
  qerror::TransferError e;
  e.set_remotepath(remote);
  e.set_localpath(local);
  e.set_message(message);
  e.set_attempts(attempts);
  return e;
}

// The requested id picks the answer: "crit" gives a critical error, "some" gives failed files, and
// any other id, such as "none", gives the paths alone.
fakedaemon::Script ErrorsDaemon() {
  fakedaemon::Script script = clitest::Greeting();
  script.ListDownloadErrors = [](const api::ListDownloadErrorsRequest& req, api::ListDownloadErrorsResponse* r) {
    r->set_remotepath("Backup/pc/docs");
    r->set_localpath("/l/docs");
    if (req.downloadid() == "crit") r->mutable_criticalerror()->set_message("destination is gone");
    if (req.downloadid() == "some") {
      *r->add_errors() = Failure("Backup/pc/docs/a", "/l/docs/a", "checksum mismatch", 3);
      *r->add_errors() = Failure("Backup/pc/docs/b", "/l/docs/b", "timed out", 5);
    }
    return grpc::Status::OK;
  };
  script.ListUploadErrors = [](const api::ListUploadErrorsRequest& req, api::ListUploadErrorsResponse* r) {
    r->set_remotepath("Archive/pc/f");
    r->set_localpath("/l/f");
    // An odd text on purpose of the check: it must reach the output word for word.
    if (req.uploadid() == "crit") r->mutable_criticalerror()->set_message("fromValue: nil or empty status value");
    if (req.uploadid() == "some") *r->add_errors() = Failure("Archive/pc/f/x", "/l/f/x", "unreadable", 2);
    return grpc::Status::OK;
  };
  return script;
}

// The header names the source first, so downloads read remote => local and uploads local =>
// remote. The exit code is 0 even for a failed transfer, because the listing itself succeeded.
TEST(ListErrorsTest, TextGoesToStandardOutput) {
  fakedaemon::FakeDaemon d(ErrorsDaemon());
  struct {
    std::vector<std::string> args;
    // Holds the text expected on standard output, which is compared with o.out; the error stream
    // must stay empty in these cases.
    const char* err;
  } cases[] = {
      {{"list", "downloaderrors", "--downloadid=crit"},
       "crit    Backup/pc/docs => /l/docs\n\t Download failed due to: destination is gone\n"},
      {{"list", "downloaderrors", "--downloadid=some"},
       "some    Backup/pc/docs => /l/docs\nListing 2 errors:\n"
       "\t attempts: 3 lasterror: checksum mismatch remotepath: Backup/pc/docs/a\n"
       "\t attempts: 5 lasterror: timed out remotepath: Backup/pc/docs/b\n"},
      {{"list", "downloaderrors", "--downloadid=none"}, "none    Backup/pc/docs => /l/docs\nThere are no errors\n"},
      {{"list", "uploaderrors", "--uploadid=some"},
       "some    /l/f => Archive/pc/f\nListing 1 errors:\n\t attempts: 2 lasterror: unreadable localpath: /l/f/x\n"},
      {{"list", "uploaderrors", "--uploadid=none"}, "none    /l/f => Archive/pc/f\nThere are no errors\n"},
      {{"list", "uploaderrors", "--uploadid=crit"},
       "crit    /l/f => Archive/pc/f\n\t Upload failed due to: fromValue: nil or empty status value\n"},
  };
  for (const auto& c : cases) {
    auto o = clitest::Run(d, c.args);
    EXPECT_EQ(o.code, 0) << c.args[2];
    EXPECT_EQ(o.err, "") << c.args[2];
    EXPECT_EQ(o.out, c.err) << c.args[2];
  }
}

// Unlike the plain lists, which print [] when empty, an absent critical error and an empty error
// list are both null here. The key CrititalError is part of the output that readers parse, so its
// spelling has to stay.
TEST(ListErrorsTest, JSONWithNullsAndTheMisspeltKey) {
  fakedaemon::FakeDaemon d(ErrorsDaemon());
  auto none = clitest::Run(d, {"list", "downloaderrors", "--downloadid=none", "--json"});
  ASSERT_EQ(none.code, 0);
  EXPECT_EQ(none.out,
            "{\n \"Remote\": \"Backup/pc/docs\",\n \"Local\": \"/l/docs\",\n \"CrititalError\": null,\n"
            " \"Errors\": null\n}\n");
  auto crit = clitest::Run(d, {"list", "downloaderrors", "--downloadid=crit", "--json"});
  auto j = nlohmann::json::parse(crit.out);
  EXPECT_EQ(j["CrititalError"]["message"], "destination is gone");
  auto up = clitest::Run(d, {"list", "uploaderrors", "--uploadid=some", "--json"});
  j = nlohmann::json::parse(up.out);
  EXPECT_TRUE(j["CrititalError"].is_null());
  ASSERT_EQ(j["Errors"].size(), 1u);
  // Keys inside an error entry start with a small letter, whereas the outer keys start with a
  // capital.
  EXPECT_EQ(j["Errors"][0]["localPath"], "/l/f/x");
  EXPECT_EQ(j["Errors"][0]["attempts"], 2);
}

// Leaving out the id is answered with a message and the usage on the error stream, yet exit code
// 0.
TEST(ListErrorsTest, MissingIdShowsTheUsageAndEndsSuccessfully) {
  fakedaemon::FakeDaemon d(ErrorsDaemon());
  for (const char* cmd : {"downloaderrors", "uploaderrors"}) {
    auto o = clitest::Run(d, {"list", cmd});
    EXPECT_EQ(o.code, 0) << cmd;
    const std::string flag = std::string(cmd) == "downloaderrors" ? "--downloadid" : "--uploadid";
    EXPECT_TRUE(o.err.starts_with("Error: you need to specify a " + flag + "\n\n")) << o.err;
    EXPECT_NE(o.err.find("Usage: qorsa-cli list " + std::string(cmd) + " [OPTIONS]\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "") << cmd;
    // The first and last positions differ only if the flag occurs at least twice: once in the
    // message and again in the usage below it.
    EXPECT_NE(o.err.find(flag), o.err.rfind(flag)) << "the usage names the flag: " << o.err;
    // No call with Errors in its name may have reached the daemon, which shows that the id is
    // checked before a request is made.
    for (const auto& call : d.Calls()) EXPECT_EQ(call.find("Errors"), std::string::npos) << call;
  }
}

// Lengths are measured in terminal columns, not bytes: a path of 20 columns or more keeps about
// eight at each end. The eleven wide characters below take 22 columns, so four characters, or
// eight columns, stay on each side.
TEST(ListTest, ShortenedPathsCutBetweenCharacters) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"abcdefghijklmnopqrs", "abcdefghijklmnopqrs"},
      {"abcdefghijklmnopqrst", "abcdefgh...mnopqrst"},
      // Two bytes a character: eight of them before and after, none cut in half.
      {"/home/\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9/f",
       "/home/\u00e9\u00e9...\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9/f"},
      // Wide characters take two columns each.
      {"\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb\u540d\u3067\u3059",
       "\u65e5\u672c\u8a9e\u306e...\u30eb\u540d\u3067\u3059"},
      // A combining mark stays with its letter.
      {"abcdefge\u0301hijklmnopqrstuv", "abcdefge\u0301...opqrstuv"},
  };
  for (const auto& c : cases) {
    const std::string got = ShortenForList(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // A cut inside a multi-byte character would leave a broken sequence, which this catches
    // whatever the expected text says.
    EXPECT_TRUE(strings::IsValidUTF8(got)) << got;
  }
}

}  // namespace transferlist_test
}  // namespace
}  // namespace qorsa::cmd
