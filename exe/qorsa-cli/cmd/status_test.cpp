// The status report against a fake daemon: fixed-layout text and the JSON form.
#include <fstream>
#include <sstream>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "exe/qorsa-cli/cmd/root.h"
#include "exe/qorsa-cli/cmd/status.h"
#include "pkg/rpc/qorsad/fakedaemon/fakedaemon.h"

namespace qorsa::cmd {
namespace {
namespace status_test {

// Repeats the renderer's rule, which sits in an unnamed namespace and can't be shared. Changing
// its width there means changing it here too.
const std::string kRule = std::string(78, '-') + "\n";

// Runs the whole command in-process against a fake daemon. Run returns what went to standard
// output, while standard error and the verbose bit of the status request are left in members for
// the test to inspect.
class StatusTest : public ::testing::Test {
 protected:
  // Expected timestamps are written in UTC, so the zone is pinned instead of taken from the host.
  // tzset makes the C library pick up the changed variable.
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  // Runs "status" with args against a daemon answering st (text format) and, per backup path,
  // the given error stream.
  std::string Run(const std::string& statusText, std::vector<std::string> args, int wantCode = 0,
                  std::map<std::string, std::string> errorStreams = {}) {
    status::Status st;
    // A parse failure is recorded but doesn't stop the run; the input text is added to the message
    // so that a typo in a test's status is easy to find.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(statusText, &st)) << statusText;
    fakedaemon::Script s;
    // The hello answer carries the user settings. The time format set here is a layout written as
    // a sample date, and it gives the "2024-03-05 12:00:00" form that the tests expect.
    s.Hello = [](const api::HelloRequest&, api::HelloResponse* r) {
      *r = fakedaemon::HelloAnswer(true, "u", "u@example.com", "pc");
      r->mutable_settings()->mutable_user()->set_timeformat("2006-01-02 15:04:05");
      return grpc::Status::OK;
    };
    // The status is captured by value, while the fixture is captured by pointer so that the
    // handler can record the verbose bit.
    s.Status = [st, this](const api::StatusRequest& req, api::StatusResponse* resp) {
      verboseSent = req.backupverbose();
      *resp->mutable_status() = st;
      return grpc::Status::OK;
    };
    s.StreamBackupErrors = [errorStreams](const api::BackupErrorsRequest& req,
                                          std::vector<api::BackupErrorsResponse>* out) {
      auto it = errorStreams.find(req.path());
      // A path without a scripted stream fails. This also catches needless requests: asking for a
      // backup that has no errored files would end the run with a non-zero exit code.
      if (it == errorStreams.end()) return grpc::Status(grpc::StatusCode::UNKNOWN, "No such backup: " + req.path());
      api::BackupErrorsResponse r;
      google::protobuf::TextFormat::ParseFromString(it->second, &r);
      out->push_back(r);
      return grpc::Status::OK;
    };
    // Has to stay alive until Execute returns, as the command connects to its port.
    fakedaemon::FakeDaemon d(s);
    std::istringstream in;
    std::ostringstream out, err;
    Environment env;
    env.in = &in;
    env.out = &out;
    env.err = &err;
    // Uses the certificate from the assets as the root for the connection to the fake daemon.
    env.dialOptions = [] {
      qorsadclient::DialOptions o;
      o.rootPem = std::string(*assets::Asset(assets::kDaemonCert));
    o.deadlines.hello = std::chrono::seconds(10);  // busy CI machines
      return Result<qorsadclient::DialOptions>(o);
    };
    // The fixture's fixed clock is what makes the pause countdown predictable.
    env.clock = &clock;
    env.fs = &fsenv::Default();
    // The port and command name go in front, so that flags passed by a test follow "status" and
    // are read as its own.
    args.insert(args.begin(), {"--port", std::to_string(d.port()), "status"});
    EXPECT_EQ(Execute(args, env), wantCode) << err.str();
    lastErr = err.str();
    return out.str();
  }

  // Overwritten by each status request, so after several runs it reflects the last one.
  bool verboseSent = false;
  std::string lastErr;
  // 2024-03-05 12:00:00 UTC
  concurrent::FakeClock clock{concurrent::Time(std::chrono::seconds(1709640000))};
};

// Covers the shortest report. The two rules in a row after the pause line are expected: one closes
// the pause banner and the next opens the sync section. The usage figure is 1536 / 1024 = 1.50KiB.
TEST_F(StatusTest, PausedWithoutSyncOrBackups) {
  std::string got = Run(R"pb(
    User { Email: "u@example.com" Brand: "Qorsacloud" AccountInfo { Capacity: -1 Usage: 1536 } device { Name: "pc" } }
    State { Paused: true }
    Backup { disabled {} }
  )pb", {});
  EXPECT_EQ(got, kRule + " Account   : u@example.com on Qorsacloud\n Usage     : 1.50KiB / ( Unlimited )\n Device    : pc\n" +
                     kRule + " ###### PAUSED INDEFINITELY ###### \n" + kRule + kRule + " Sync is not enabled \n" +
                     kRule + " No folders added to backup yet\n" + kRule);
}

// Combines several omissions in one report: the second server message is dropped, and the
// downloads line is missing because the progress has a completed count but no total. The resume
// time is 3570000 ms after the fixture's clock, that is 59.5 minutes, which shows as "~60 min".
TEST_F(StatusTest, TimedPauseServerMessageAndSyncProgress) {
  std::string got = Run(R"pb(
    User {
      Email: "u@example.com" Brand: "Qorsacloud" AccountInfo { Capacity: 2048 Usage: 1024 } device { Name: "pc" }
      messages { Title: "Hi" Message: "Read this" ContentRef: "abc" }
      messages { Title: "Second" }
    }
    State { Paused: true ResumeAtMS: 1709643570000 }
    Sync {
      Enabled: true Automatic: true RootPath: "/home/u/Qorsa" SyncState: Working
      Count { Files: 12 Bytes: 1536 }
      WorkingProgress { CompletedUpload { Files: 1 Bytes: 10 } TotalUpload { Files: 3 Bytes: 30 }
                        CompletedDownload { Files: 2 } }
      NonBlockingErrors { code: 100 path: "/a" message: "gone" }
      NonBlockingErrors { code: 103 path: "/bb" message: "bad name" }
    }
  )pb", {});
  // Compared as a whole, so an extra or reordered line anywhere in the report fails the test.
  std::string want = kRule + "Hi\nRead this\nhttps://www.qorsa.example/r/abc\n" + kRule +
                     " Account   : u@example.com on Qorsacloud\n Usage     : 1.00KiB / 2.00KiB \n Device    : pc\n" + kRule +
                     " ###### PAUSED UNTIL 2024-03-05 12:59:30 (~60 min) ###### \n" + kRule + kRule +
                     " Sync      :\n" + kRule +
                     "   Path      : /home/u/Qorsa\n"
                     "   Files     : 12 (1.50KiB)\n"
                     "   > Uploads   : 1 (10bytes) / 3 (30bytes)\n"
                     "   Mode      : listening to events\n"
                     "   Status    : Performing updates...\n"
                     "   Errors    : 2 ( -v to list details )\n" +
                     kRule + " No folders added to backup yet\n" + kRule;
  EXPECT_EQ(got, want);
}

TEST_F(StatusTest, CriticalSyncErrors) {
  std::string blocking = Run(R"pb(
    Sync { Enabled: true RootPath: "/s" BlockingError { code: RootDeleted path: "/s" message: "root gone" } }
  )pb", {});
  const std::string stars = "   " + std::string(37, '*') + " \n";
  std::string tail = "   To continue sync you need to manually resolve\n   this error and then restart sync calling\n"
                     "   qorsa-cli sync start --force\n   \n   Read more about this type of error @\n"
                     "     https://support.qorsa.example/en/collections/178055-qorsacloud-command-line-tool \n" + stars;
  // The match runs from the section title to the rule after the closing stars, which proves that
  // no path, count or mode line slips in. With a deleted root, a blank line follows the message.
  EXPECT_NE(blocking.find(" Sync      :\n" + kRule + "   Path      : /s\n" + stars +
                          "   Sync has encountered a critical error:\n     message : root gone\n\n" + tail + kRule),
            std::string::npos) << blocking;

  // With any code other than RootDeleted the path line appears in place of the blank one.
  std::string other = Run(R"pb(
    Sync { Enabled: true RootPath: "/s" BlockingError { code: 201 path: "/s/x" message: "full" } }
  )pb", {});
  EXPECT_NE(other.find("     message : full\n     path    : \"/s/x\"\n" + tail), std::string::npos) << other;

  // An error about two paths names both; an empty or repeated second path adds nothing.
  std::string two = Run(R"pb(
    Sync { Enabled: true RootPath: "/s" BlockingError {
      code: 204 path: "/a/Case.txt" message: "twins" info: "/a/Case.txt" info: "/a/case.txt" } }
  )pb", {});
  EXPECT_NE(two.find("     message : twins\n     path    : \"/a/Case.txt\"\n     and     : \"/a/case.txt\"\n" + tail),
            std::string::npos) << two;
  // The two values exercise the separate conditions on the second path: one is empty, the other
  // equals the error's own path.
  for (const char* second : {"", "/s/x"}) {
    // The raw string stops just after an opening quote; the loop value, the closing quote and the
    // braces are appended to complete the text.
    std::string one = Run(std::string(R"pb(Sync { Enabled: true RootPath: "/s" BlockingError {
      code: 201 path: "/s/x" message: "full" info: "/s/x" info: ")pb") + second + "\" } }", {});
    EXPECT_NE(one.find("     path    : \"/s/x\"\n" + tail), std::string::npos) << one;
  }

  // An unhandled error ends the section as well, so the rule must come directly after the stars.
  std::string unhandled = Run(R"pb(Sync { Enabled: true RootPath: "/s" UnhandledError { message: "boom" } })pb", {});
  EXPECT_NE(unhandled.find("   Path      : /s\n" + stars + "   Sync has encountered a problem:\n\n    boom\n\n"
                           "   This will probably resolve itself, and sync will keep retrying every 30 seconds\n"
                           "   but if the problem persists you should contact support\n" + stars + kRule),
            std::string::npos) << unhandled;
}

// Each case looks for a fragment rather than the full report. Stuck has no wording of its own and
// comes out as its enum name, and its case also shows paused as the mode. The final check can
// search for the bare word "Status" because no backup is present to print one.
TEST_F(StatusTest, SyncStates) {
  struct {
    const char* sync;
    const char* want;
  } cases[] = {
      {"SyncState: Idle", "   Mode      : manually triggered\n" },
      {"SyncState: Idle LastUpdateMS: 1709640000000", "   Status    : Up to date - 2024-03-05 12:00:00\n"},
      {"SyncState: Stuck Paused: true", "   Mode      : paused\n   Status    : Stuck\n"},
      {"SyncState: Evaluating WorkingProgress { CompletedChecksum { Files: 1 } TotalChecksum { Files: 2 } }",
       "   > Evaluating: 1 (0bytes) / 2 (0bytes)\n   Mode      : manually triggered\n   Status    : Checking for changes...\n"},
  };
  for (const auto& c : cases) {
    std::string got = Run(std::string("Sync { Enabled: true RootPath: \"/s\" ") + c.sync + " }", {});
    EXPECT_NE(got.find(c.want), std::string::npos) << c.sync << "\n" << got;
  }
  // Idle without a last update prints no status line at all.
  EXPECT_EQ(Run("Sync { Enabled: true SyncState: Idle }", {}).find("Status"), std::string::npos);
}

// Five backups, each reaching a different outcome: errored files, error text, deletion, a missing
// root and a running upload. Just "/docs" has an error count, so it alone triggers an extra
// request in verbose mode. The user name and the IDs are there for the JSON test to show that they
// are removed. Several tests share this text, so an edit here shifts their expected output.
const char* kBackups = R"pb(
  User { Email: "u@example.com" Brand: "B" device { Name: "pc" ID: "dev-1" } Username: "secret-user" }
  Backup { enabled { deviceName: "pc" Backups {
    ID: 7 Path: "/docs" Exists: true Count { Files: 3 Bytes: 3000 } LastScanStartedMS: 1709640000000
    Errors { Files: 2 Bytes: 2048 }
    ErrorFolders { path: "/docs/locked" message: "permission denied" }
  } Backups {
    ID: 8 Path: "/broken" Exists: true ErrorText: "cannot read <root> & more" ErrorFolders { path: "/x" message: "y" }
  } Backups {
    ID: 9 Path: "/old" Exists: true Deleting: true ScanningPath: "/old/a"
  } Backups {
    ID: 10 Path: "/usb" Exists: false
  } Backups {
    ID: 11 Path: "/busy" Exists: true Uploading { Files: 4 Bytes: 4096 } Count { Files: 9 Bytes: 9 }
  } } }
)pb";

// Without -v, the folder error of "/docs" is reduced to a count and that of "/broken" is not
// mentioned, since its error text suppresses the lists. The "/broken" block also lacks the blank
// line that ends the others, because its text brings no newline. The size for "/docs" is 3000 /
// 1024, rounded to 2.93KiB.
TEST_F(StatusTest, BackupBlocks) {
  std::string got = Run(kBackups, {});
  EXPECT_FALSE(verboseSent);
  std::string want = kRule + " Sync is not enabled \n" + kRule +
                     kRule + "   Path      : /docs\n   Files     : 3 (2.93KiB)\n"
                     "   Status    : 2 file(s) (2.00KiB) have not been backed up\n"
                     "   ---- 1 folder(s) could not be backed up ----\n\n" +
                     kRule + "   Path      : /broken\n   Status    : cannot read <root> & more\n" +
                     kRule + "   Path      : /old\n   Scanning  : /old/a \n"
                     "   Status    : Deleting server copy of backup. It will be placed in Trash. this can take a while\n\n" +
                     kRule + "   Path      : /usb\n   Status    : Root cannot be found. Either it was deleted or it is not mounted \n\n" +
                     kRule + "   Path      : /busy\n   Files     : 9 (9bytes)\n   Status    : Transferring - 4 files (4.00KiB) remaining \n\n" +
                     kRule;
  // Must be a fatal check: if the line were absent, npos + 16 on the next line would wrap to 15
  // and compare an unrelated piece of the report.
  ASSERT_NE(got.find(" Device    : pc\n"), std::string::npos);
  // 16 is the length of the device line including its newline, so the comparison starts with the
  // rule after it.
  EXPECT_EQ(got.substr(got.find(" Device    : pc\n") + 16), want);
}

TEST_F(StatusTest, VerboseListsStreamedAndGroupedErrors) {
  // Text format lets further fields follow, so the sync part is simply appended to the shared
  // backups. The errors are given in the order 101, 100, 102 to show that groups are sorted by
  // title while 101 and 102 keep their order within one group.
  std::string text = std::string(kBackups) + R"pb(
    Sync { Enabled: true RootPath: "/s" SyncState: Idle
      NonBlockingErrors { code: 101 path: "/sync/äö" message: "bad" }
      NonBlockingErrors { code: 100 path: "/sync/longer-path" message: "gone" }
      NonBlockingErrors { code: 102 path: "/x" message: "also bad" } }
  )pb";
  std::string got = Run(text, {"-v"}, 0, {{"/docs", R"pb(ErrorFiles { path: "/docs/a.txt" message: "busy" })pb"}});
  EXPECT_TRUE(verboseSent);
  const std::string pad(14, ' ');
  // "/sync/äö" is 8 characters but 10 bytes; the column is as wide as the longest path in bytes (17).
  EXPECT_NE(got.find("   Errors    : 3\n" + pad + "could not download\n" + pad + " - /sync/longer-path => gone\n" + pad +
                     "invalid filename\n" + pad + " - /sync/äö" + std::string(7, ' ') + " => bad\n" + pad + " - /x" +
                     std::string(15, ' ') + " => also bad\n"),
            std::string::npos)
      << got;
  // The file comes from the scripted stream and the folder from the status itself, so both
  // appearing shows that merging adds to the existing lists instead of replacing them.
  EXPECT_NE(got.find("   ---- The following file(s) could not be backed up ----\n      /docs/a.txt => busy\n"
                     "   ---- The following folder(s) could not be backed up ----\n      /docs/locked => permission denied\n"),
            std::string::npos)
      << got;
}

// No stream is scripted, so the request for "/docs" fails. Although the status has already arrived
// by then, nothing may reach standard output, and standard error holds just the RPC message and a
// newline.
TEST_F(StatusTest, FailedErrorStreamEndsTheRunAtOnce) {
  std::string got = Run(kBackups, {"-v"}, 1, {});
  EXPECT_EQ(got, "");
  EXPECT_EQ(lastErr, "No such backup: /docs\n");
}

// Checks the JSON output byte for byte, including the absence of a final newline. The user name,
// device ID, backup IDs and Exists flags from the input must be gone, which leaves "/usb" with
// nothing but its path.
TEST_F(StatusTest, JsonForm) {
  std::string got = Run(kBackups, {"--json"}, 0);
  const std::string want = R"({
  "User": {
    "Email": "u@example.com",
    "Brand": "B",
    "device": {
      "Name": "pc"
    }
  },
  "Backup": {
    "State": {
      "Enabled": {
        "deviceName": "pc",
        "Backups": [
          {
            "Path": "/docs",
            "Count": {
              "Files": 3,
              "Bytes": 3000
            },
            "Errors": {
              "Files": 2,
              "Bytes": 2048
            },
            "ErrorFolders": [
              {
                "path": "/docs/locked",
                "message": "permission denied"
              }
            ],
            "LastScanStartedMS": 1709640000000
          },
          {
            "Path": "/broken",
            "ErrorText": "cannot read \u003croot\u003e \u0026 more",
            "ErrorFolders": [
              {
                "path": "/x",
                "message": "y"
              }
            ]
          },
          {
            "Path": "/old",
            "ScanningPath": "/old/a",
            "Deleting": true
          },
          {
            "Path": "/usb"
          },
          {
            "Path": "/busy",
            "Count": {
              "Files": 9,
              "Bytes": 9
            },
            "Uploading": {
              "Files": 4,
              "Bytes": 4096
            }
          }
        ]
      }
    }
  }
})";
  EXPECT_EQ(got, want);
  EXPECT_EQ(lastErr, "");  // no update notice or other lines
}

// Pins the edges of the rounding. At exactly 60 minutes the format changes to hours, and the added
// minute gives "1 hours 1 min". One second short of three hours stays at 2 hours with 60 minutes,
// without carrying over. A pause that ended 30 seconds ago gives -0.5 + 1, cut to 0.
TEST(StatusPiecesTest, FormatDuration) {
  using namespace std::chrono;
  struct {
    nanoseconds d;
    const char* want;
  } cases[] = {{seconds(30), "~1 min"},
               {duration_cast<nanoseconds>(duration<double>(59.5 * 60)), "~60 min"},
               {minutes(60), "1 hours 1 min"},
               {hours(2) + minutes(59) + seconds(59), "2 hours 60 min"},
               {seconds(-30), "~0 min"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// The same 1536 bytes in both unit systems: 1536 / 1024 = 1.50KiB, and 1536 / 1000 = 1.536,
// rounded to 1.54KB.
TEST(StatusPiecesTest, CountString) {
  common::Count c;
  c.set_files(12);
  c.set_bytes(1536);
  EXPECT_EQ(CountString(c, false), "12 (1.50KiB)");
  EXPECT_EQ(CountString(c, true), "12 (1.54KB)");
}

}  // namespace status_test
}  // namespace
}  // namespace qorsa::cmd
