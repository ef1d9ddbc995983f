// archive against a fake daemon: single files through the gauge on a fake terminal, folders as
// jobs, standard input through a temporary file, sharing and the statistics.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exe/qorsa-cli/cmd/clitest.h"
#include "exe/qorsa-cli/cmd/transfer.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::cmd {
namespace {
namespace archive_test {

namespace fs = std::filesystem;

using clitest::TempDir;

// A terminal whose frames the test reads and into which it types before the run.
struct Terminal {
  // Guards the fields below during a run, because the screen may be drawn on one thread and read
  // for keys on another.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<char> keys;
  std::vector<std::string> frames;
  // Set by Interrupt and not reset, so a Terminal serves one run; the tests make a new one for
  // each run with a gauge.
  bool interrupted = false;
  // handled counts the keys that the reader has finished with, not those it has merely received.
  int inits = 0, closes = 0, handled = 0;
  // holding is true from the moment a key is handed out until the reader asks for the next one.
  // initFails makes Init report an error.
  bool holding = false, initFails = false;

  // A handle without state of its own: everything is recorded in the Terminal, so the test can
  // still read it after the command has destroyed its screen.
  class Screen final : public ui::Screen {
   public:
    explicit Screen(Terminal* t) : t_(t) {}
    Error Init() override {
      std::lock_guard lock(t_->mu);
      ++t_->inits;
      return t_->initFails ? errors::New("not a terminal") : Error();
    }
    // A fixed width keeps the frames the same wherever the test runs.
    int Width() override { return 80; }
    void Draw(const std::string& frame) override {
      std::lock_guard lock(t_->mu);
      t_->frames.push_back(frame);
    }
    bool ReadKey(char* key) override {
      std::unique_lock lock(t_->mu);
      // Coming back for another key shows that the reader has dealt with the last one, so it is
      // counted here and not when it was handed out. The count must be raised before the wait
      // below, or WaitHandled would sleep until another key or an interrupt came.
      if (t_->holding) {
        t_->holding = false;
        ++t_->handled;
        t_->cv.notify_all();
      }
      // With no key queued the reader blocks here until Interrupt, as it would at a terminal where
      // no one types.
      t_->cv.wait(lock, [&] { return t_->interrupted || !t_->keys.empty(); });
      // The interrupt wins over keys that are still queued, so a reader that is told to stop does
      // not work through them first.
      if (t_->interrupted) return false;
      *key = t_->keys.front();
      t_->keys.pop_front();
      t_->holding = true;
      return true;
    }
    void Interrupt() override {
      std::lock_guard lock(t_->mu);
      t_->interrupted = true;
      t_->cv.notify_all();
    }
    void Close() override {
      std::lock_guard lock(t_->mu);
      ++t_->closes;
    }

   private:
    Terminal* t_;
  };

  // Blocks until the reader has finished with n keys. It does not time out: if fewer keys are
  // queued, or the reader stops early, the test hangs.
  void WaitHandled(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return handled >= n; });
  }
  // The returned function keeps a pointer to this Terminal, which must therefore outlive the run
  // it is passed to.
  std::function<void(Environment&)> Use() {
    return [this](Environment& env) { env.screen = [this] { return std::make_unique<Screen>(this); }; };
  }
};

// Every Now moves the time on by step.
class SteppingClock final : public concurrent::Clock {
 public:
  explicit SteppingClock(concurrent::Duration step) : step_(step) {}
  concurrent::Time Now() override {
    // Moving first means that two readings are never equal, so a span between them is always at
    // least one step. Timers and tickers come from the same inner clock and so share its time.
    inner_.Advance(step_);
    return inner_.Now();
  }
  concurrent::Timer NewTimer(concurrent::Duration d) override { return inner_.NewTimer(d); }
  concurrent::Ticker NewTicker(concurrent::Duration d) override { return inner_.NewTicker(d); }
  concurrent::Timer AfterFunc(concurrent::Duration d, std::function<void()> fn) override {
    return inner_.AfterFunc(d, std::move(fn));
  }

 private:
  concurrent::FakeClock inner_;
  concurrent::Duration step_;
};

// The speed is fixed at 100, which is the figure the gauge test looks for in its last frame.
api::UploadFileResponse Progress(const std::string& action, int64_t completed, int64_t total) {
  api::UploadFileResponse m;
  m.set_action(action);
  m.set_completed(completed);
  m.set_total(total);
  m.set_speed(100);
  return m;
}

// The state behind a fake daemon: the handlers record each request here and answer from the
// settings, which a test may change between two runs against the same daemon.
struct Daemon {
  std::mutex mu;
  std::vector<api::UploadFileRequest> files;
  // The contents are read while the request is served, because the command deletes the temporary
  // file of standard input after a successful upload.
  std::vector<std::string> fileContents;
  std::vector<api::UploadFolderRequest> folders;
  std::vector<api::SharePathRequest> shares;
  std::vector<std::string> waited, aborted, cleared;
  std::vector<qerror::TransferError> failed;  // the files the job lists as not arrived
  bool clearedAll = false;
  // The folder handler reports 100 bytes for each file, so the default stands for 400 bytes.
  int64_t folderFiles = 4;
  bool shareFails = false, userFails = false;
  // Two actions with two messages each, so that both a change of action and progress within one
  // are exercised.
  std::vector<api::UploadFileResponse> progress = {Progress("Checksum", 5, 10), Progress("Checksum", 10, 10),
                                                   Progress("Upload", 5, 10), Progress("Upload", 10, 10)};
  // Runs after the request has been recorded and before any progress is sent, which lets a test
  // hold the upload at that point.
  std::function<void()> beforeProgress;

  // The handlers keep a pointer to this object, so a test declares its Daemon before the
  // FakeDaemon that uses the script; it is then destroyed after it.
  fakedaemon::Script Script() {
    fakedaemon::Script s = clitest::Greeting();
    s.UserStatus = [this](const api::UserStatusRequest&, api::UserStatusResponse* r) {
      if (userFails) return rpcerror::Newf(1, "not logged in");
      r->mutable_status()->mutable_device()->set_name("pc");
      return grpc::Status::OK;
    };
    s.UploadFileToArchive = [this](const api::UploadFileRequest& req, std::vector<api::UploadFileResponse>* out) {
      {
        // The lock ends with this block, before beforeProgress is called, since that function may
        // wait for a long time.
        std::lock_guard lock(mu);
        files.push_back(req);
        std::ifstream in(req.localpath(), std::ios::binary);
        fileContents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      if (beforeProgress) beforeProgress();
      *out = progress;
      return grpc::Status::OK;
    };
    s.UploadFolderToArchive = [this](const api::UploadFolderRequest& req, std::vector<api::UploadFolderResponse>* out) {
      folders.push_back(req);
      api::UploadFolderResponse m;
      m.set_uploadid("up9");
      m.set_foundfiles(folderFiles);
      m.set_foundbytes(folderFiles * 100);
      out->push_back(m);
      return grpc::Status::OK;
    };
    s.WaitForUpload = [this](const api::WaitForUploadRequest& req, api::WaitForUploadResponse*) {
      waited.push_back(req.uploadid());
      return grpc::Status::OK;
    };
    s.ListUploadErrors = [this](const api::ListUploadErrorsRequest& req, api::ListUploadErrorsResponse* r) {
      r->set_uploadid(req.uploadid());
      for (const auto& e : failed) *r->add_errors() = e;
      return grpc::Status::OK;
    };
    s.SharePath = [this](const api::SharePathRequest& req, api::SharePathResponse* r) {
      // The request is recorded before the failure is decided, so a refused share is counted too.
      shares.push_back(req);
      if (shareFails) return rpcerror::Newf(1, "sharing is off");
      r->set_url("https://share.qorsa.example/s/1");
      return grpc::Status::OK;
    };
    s.AbortUpload = [this](const api::AbortUploadRequest& req, api::AbortUploadResponse*) {
      aborted.push_back(req.uploadid());
      return grpc::Status::OK;
    };
    s.ClearUploadHistory = [this](const api::ClearUploadHistoryRequest& req, api::ClearUploadHistoryResponse*) {
      // Clearing everything sets the flag and adds no ID, which keeps the two kinds of request
      // apart.
      req.alluploads() ? void(clearedAll = true) : cleared.push_back(req.uploadid());
      return grpc::Status::OK;
    };
    s.UploadRetry = [](const api::UploadRetryRequest&, std::vector<api::UploadRetryResponse>* out) {
      api::UploadRetryResponse m;
      // The answer carries a different ID from the one asked for, so ManageJobs can tell which of
      // the two the command prints.
      m.set_uploadid("fresh");
      m.set_foundfiles(2);
      out->push_back(m);
      return grpc::Status::OK;
    };
    return s;
  }
};

// Local path and device are the same in every case, so each result depends only on the remote path
// and the share. The two cases without a slash after "archive" show that the bare word is an
// ordinary name.
TEST(ArchiveTest, Destinations) {
  struct {
    const char* remote;
    const char* shareID;
    const char* password;
    const char* want;
  } cases[] = {
      {"", "", "", "Archive/pc/f.txt"},
      {"photos/x", "", "", "Archive/photos/x"},
      {"/x", "", "", "Archive/x"},
      {"Archive/x", "", "", "Archive/x"},
      {"/ARCHIVE/x", "", "", "/ARCHIVE/x"},
      {"archive", "", "", "Archive/archive"},
      {"/archive", "", "", "Archive/archive"},
      {"", "s1", "", "/public-share/s1/f.txt"},
      {"name", "s1", "pw", "/public-share/s1:pw/name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deriveRemotePath("/home/u/f.txt", "pc", c.remote, c.shareID, c.password), c.want) << c.remote;
  }
}

// Neither run reaches the daemon's upload handler: one has no path at all, and the other names a
// file that cannot be found.
TEST(ArchiveTest, SourceErrors) {
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  auto none = clitest::Run(d, {"archive"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("ERROR  You need to provide one or more additional arguments"), std::string::npos);
  TempDir tmp;
  auto missing = clitest::Run(d, {"archive", tmp / "gone"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("ERROR  stat " + (tmp / "gone") + ": no such file or directory"), std::string::npos)
      << missing.err;
  EXPECT_TRUE(daemon.files.empty());
}

TEST(ArchiveTest, FileThroughTheGauge) {
  TempDir tmp;
  std::ofstream(tmp / "f.txt") << "0123456789";
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  Terminal term;
  // Two milliseconds between readings is more than the strict limit of one, so no message is
  // skipped and the number of frames can be checked exactly.
  SteppingClock clock(std::chrono::milliseconds(2));
  auto o = clitest::Run(d, {"archive", tmp / "f.txt", "--Qk7wTfXp2LsVhRa9GdNc4EuJyMo8BiKq6WzHe1SxPgDt=up.example"}, "",
                        [&](Environment& env) {
                          term.Use()(env);
                          env.clock = &clock;
                        });
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  ASSERT_EQ(daemon.files.size(), 1u);
  // The daemon is given the path of the file, not its contents, and reads it itself.
  EXPECT_EQ(daemon.files[0].localpath(), tmp / "f.txt");
  EXPECT_EQ(daemon.files[0].remotepath(), "Archive/pc/f.txt");
  EXPECT_EQ(daemon.files[0].overrideuploadhost(), "up.example");
  EXPECT_EQ(term.inits, 1);
  EXPECT_EQ(term.closes, 1);
  // The first draw, then one per message while time moves on.
  ASSERT_EQ(term.frames.size(), 5u);
  // The first frame is drawn before the upload starts and so names no action yet.
  EXPECT_NE(term.frames[0].find("Preparing " + (tmp / "f.txt")), std::string::npos);
  EXPECT_NE(term.frames[1].find("Checksuming " + (tmp / "f.txt")), std::string::npos);
  EXPECT_NE(term.frames[4].find("Uploading " + (tmp / "f.txt")), std::string::npos);
  // The last message has 10 of 10 bytes completed, which gives 100%.
  EXPECT_NE(term.frames[4].find("100% [10bytes/10bytes] (100bytes/s)"), std::string::npos) << term.frames[4];
}

TEST(ArchiveTest, GaugeUpdatesAtMostOncePerMillisecond) {
  TempDir tmp;
  std::ofstream(tmp / "f.txt") << "x";
  Daemon daemon;
  daemon.progress.clear();
  // With many messages at one frozen moment, a missing limit would show up as 51 frames instead of
  // 2.
  for (int i = 1; i <= 50; ++i) daemon.progress.push_back(Progress("Upload", i, 50));
  fakedaemon::FakeDaemon d(daemon.Script());
  Terminal term;
  concurrent::FakeClock frozen;
  auto o = clitest::Run(d, {"archive", tmp / "f.txt"}, "", [&](Environment& env) {
    term.Use()(env);
    env.clock = &frozen;
  });
  ASSERT_EQ(o.code, 0) << o.err;
  // Without time passing only the first message reaches the gauge.
  ASSERT_EQ(term.frames.size(), 2u);
  // The frame shows the first message, 1 of 50 bytes, and the 49 later ones leave no trace on the
  // screen.
  EXPECT_NE(term.frames[1].find("2 % [1bytes/50bytes]"), std::string::npos) << term.frames[1];
}

// The order is forced: the upload's request arrives, the handler waits until the gauge has dealt
// with the key, and only then does the first progress message go out. That message finds the
// cancel already set, so the result does not depend on which thread is faster.
TEST(ArchiveTest, CtrlCAbortsTheUpload) {
  TempDir tmp;
  std::ofstream(tmp / "f.txt") << "x";
  Daemon daemon;
  Terminal term;
  // Queued before the run, so the first ReadKey returns it at once.
  term.keys.push_back(ui::kCtrlC);
  // The progress starts only once the key has been dealt with.
  daemon.beforeProgress = [&] { term.WaitHandled(1); };
  fakedaemon::FakeDaemon d(daemon.Script());
  // --share is given so that the empty list of shares below shows that a cancelled upload skips
  // the share step.
  auto o = clitest::Run(d, {"archive", tmp / "f.txt", "--share"}, "", term.Use());
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("ERROR  Aborted"), std::string::npos) << o.err;
  // The screen is closed exactly once, although the run was cancelled.
  EXPECT_EQ(term.closes, 1);
  EXPECT_TRUE(daemon.shares.empty());
}

TEST(ArchiveTest, TerminalAndDeviceFailures) {
  TempDir tmp;
  std::ofstream(tmp / "f.txt") << "x";
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  Terminal broken;
  // Init fails while the gauge is being made, before the device is looked up, so the upload is not
  // requested.
  broken.initFails = true;
  auto o = clitest::Run(d, {"archive", tmp / "f.txt"}, "", broken.Use());
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("ERROR  not a terminal"), std::string::npos) << o.err;
  EXPECT_TRUE(daemon.files.empty());

  // The gauge had the screen when the device lookup failed: it is given back.
  daemon.userFails = true;
  Terminal term;
  auto dev = clitest::Run(d, {"archive", tmp / "f.txt"}, "", term.Use());
  EXPECT_EQ(dev.code, 1);
  EXPECT_NE(dev.err.find("ERROR  not logged in"), std::string::npos) << dev.err;
  // The device lookup fails after the gauge has opened the screen; without the stop on that path
  // this count would be zero.
  EXPECT_EQ(term.closes, 1);
}

TEST(ArchiveTest, JSONStatisticsOfAFileGoToTheLog) {
  // The start time is written in the local zone, so the zone is fixed to keep the date checked
  // below the same on every machine.
  setenv("TZ", "UTC0", 1);
  tzset();
  TempDir tmp;
  std::ofstream(tmp / "f.txt") << "0123456789";
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  SteppingClock clock(std::chrono::milliseconds(1));
  auto o = clitest::Run(d, {"archive", "--json", tmp / "f.txt"}, "", [&](Environment& env) { env.clock = &clock; });
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  // The whole of standard error has to parse as one document, so any other log line would make
  // this fail. The path is given in full for that reason: a path that needed interpreting would
  // add a line of its own.
  auto j = nlohmann::ordered_json::parse(o.err);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "Checksum");  // alphabetical
  for (const char* action : {"Checksum", "Upload"}) {
    const auto& rec = j[action];
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    // The order of the fields is part of the check, which is why the document is parsed as
    // ordered_json.
    EXPECT_EQ(keys, (std::vector<std::string>{"Start", "Bytes", "Rate", "TimeSpentNS"})) << action;
    // Both actions report a total of 10, even though the first message of each had completed only
    // 5.
    EXPECT_EQ(rec["Bytes"], 10) << action;
    EXPECT_GT(rec["TimeSpentNS"].get<int64_t>(), 0) << action;
    // The expected rate is worked out from the reported time with whole-number division, so the
    // test does not depend on how often the clock was read.
    EXPECT_EQ(rec["Rate"].get<int64_t>(), int64_t{10} * 1000000000 / rec["TimeSpentNS"].get<int64_t>()) << action;
    // Only the date is checked, since the time of day moves on with each reading of the clock.
    EXPECT_TRUE(rec["Start"].get<std::string>().starts_with("2024-01-01T")) << rec["Start"];
  }
}

TEST(ArchiveTest, AFileUploadsWithoutATerminalAndDrawsNothing) {
  TempDir tmp;
  std::ofstream(tmp / "f.txt") << "x";
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  // No --nogui, no screen of the test's own, standard output not a terminal: as in a pipe.
  auto o = clitest::Run(d, {"archive", "--share", tmp / "f.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  // A drawn gauge would leave terminal escape sequences in the output, and these begin with the
  // escape character.
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
  EXPECT_EQ(o.err.find("terminal"), std::string::npos) << o.err;
  // The share request proves that the upload ran to its end, not just that nothing was drawn.
  ASSERT_EQ(daemon.shares.size(), 1u);
}

TEST(ArchiveTest, ShareAFile) {
  TempDir tmp;
  std::ofstream(tmp / "f.txt") << "x";
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  auto o = clitest::Run(d, {"archive", "--nogui", "--share", tmp / "f.txt"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "\nFile was shared successfully\nAccess the file here:  https://share.qorsa.example/s/1\n\n");
  ASSERT_EQ(daemon.shares.size(), 1u);
  EXPECT_EQ(daemon.shares[0].path(), "Archive/pc/f.txt");
  // A single file is shared as a file, while FolderJobs checks that a folder is marked as one.
  EXPECT_FALSE(daemon.shares[0].isdir());
  EXPECT_EQ(daemon.shares[0].password(), "");

  std::vector<std::string> copied;
  auto clip = clitest::Run(d, {"archive", "--nogui", "--share", "--clipboard", tmp / "f.txt"}, "",
                           [&](Environment& env) {
                             // Stands in for the system's clipboard and keeps what was copied, so
                             // the test does not touch the real one.
                             env.clipboard = [&](const std::string& text) {
                               copied.push_back(text);
                               return Error();
                             };
                           });
  // With a working clipboard the link is copied and not printed.
  EXPECT_EQ(clip.out, "\nFile was shared successfully\ncopied shared url to clipboard\n");
  EXPECT_EQ(copied, std::vector<std::string>{"https://share.qorsa.example/s/1"});
  auto noClip = clitest::Run(d, {"archive", "--nogui", "--share", "--clipboard", tmp / "f.txt"});
  // If copying fails, the message contains the link, so the user still gets it.
  EXPECT_EQ(noClip.out,
            "\nFile was shared successfully\nfailed to write shared url [https://share.qorsa.example/s/1] to "
            "clipboard: no clipboard in tests\n");
  // --clipboard alone does nothing.
  auto alone = clitest::Run(d, {"archive", "--nogui", "--clipboard", tmp / "f.txt"});
  EXPECT_EQ(alone.out, "");

  daemon.shareFails = true;
  // The file has been uploaded by then, yet the command fails because the share step's error is
  // returned as its own.
  auto failed = clitest::Run(d, {"archive", "--nogui", "--share", tmp / "f.txt"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("ERROR  sharing is off"), std::string::npos) << failed.err;
}

TEST(ArchiveTest, StandardInputThroughATemporaryFile) {
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  // The zero byte shows that the input is treated as bytes and not as a C string, hence the
  // explicit length of 10. The 100010 bytes do not fit in one 64 KiB block, so the copy loop has
  // to go round more than once.
  const std::string data = std::string("piped\0data", 10) + std::string(100000, 'z');
  auto o = clitest::Run(d, {"archive", "-I"}, data);
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(daemon.files.size(), 1u);
  const std::string local = daemon.files[0].localpath();
  EXPECT_EQ(daemon.fileContents[0], data);
  EXPECT_TRUE(fs::path(local).filename().string().starts_with(".stdin")) << local;
  // Without --remote, the remote name is taken from the temporary file, random letters included.
  EXPECT_EQ(daemon.files[0].remotepath(), "Archive/pc/" + fs::path(local).filename().string());
  EXPECT_FALSE(fs::exists(local)) << "removed after the upload";

  daemon.shareFails = true;
  // The upload itself succeeds and sharing fails afterwards, which is enough to keep the temporary
  // file.
  auto failed = clitest::Run(d, {"archive", "-I", "--share", "--remote=in/x"}, "abc");
  EXPECT_EQ(failed.code, 1);
  ASSERT_EQ(daemon.files.size(), 2u);
  EXPECT_EQ(daemon.files[1].remotepath(), "Archive/in/x");
  const std::string left = daemon.files[1].localpath();
  EXPECT_TRUE(fs::exists(left)) << "kept after a failure";
  // Only the owner may read and write the file, since piped data may be private.
  EXPECT_EQ(fs::status(left).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The command left the file behind, so the test has to remove it.
  fs::remove(left);
}

// Standard input goes through the run's file system: a write that fails is told, and nothing
// is uploaded.
TEST(ArchiveTest, AFailedWriteOfStandardInputIsToldAndNothingUploaded) {
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  faultenv::FaultEnv fault(fsenv::Default());
  // Only appends to the temporary file fail, so its creation and every other file operation still
  // work.
  fault.Inject({.op = faultenv::Op::Append,
                .where = [](const localpath::LPath& p) { return p.Base().starts_with(".stdin"); },
                .err = ENOSPC});
  auto o = clitest::Run(d, {"archive", "-I"}, "piped data", [&](Environment& env) { env.fs = &fault; });
  EXPECT_EQ(o.code, 1);
  // The message names the file as well as the cause.
  EXPECT_NE(o.err.find("/.stdin"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(": no space left on device"), std::string::npos) << o.err;
  EXPECT_TRUE(daemon.files.empty());
  // The failed write leaves the file on disk. Its name is random, so the recorded Create call is
  // used to find it.
  for (const faultenv::Call& c : fault.Calls()) {
    if (c.op == faultenv::Op::Create) fs::remove(c.path);
  }
}

TEST(ArchiveTest, FolderJobs) {
  TempDir tmp;
  fs::create_directory(tmp / "docs");
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  // The trailing slash of the local path is gone in the request below, and the leading slash of
  // the remote one does not end up doubled after "Archive".
  auto o = clitest::Run(d, {"archive", tmp / "docs/", "--remote=/backups/docs"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(daemon.folders.size(), 1u);
  EXPECT_EQ(daemon.folders[0].localpath(), tmp / "docs");
  EXPECT_EQ(daemon.folders[0].remotepath(), "Archive/backups/docs");
  EXPECT_TRUE(o.out.starts_with("> starting upload " + (tmp / "docs") + " => Archive/backups/docs\n")) << o.out;
  EXPECT_TRUE(o.out.ends_with("started upload up9\n  run 'qorsa-cli archive --abort=up9' to cancel\n"
                              "  run 'qorsa-cli observe --uploadid=up9' to view progress\n"
                              "  or see 'qorsa-cli list uploads' for information about \n"
                              "  all current, queued or failed uploads\n"))
      << o.out;
  // A plain folder upload returns while the job is still running.
  EXPECT_TRUE(daemon.waited.empty());

  // Sharing a folder waits for the whole job.
  auto shared = clitest::Run(d, {"archive", "--share", tmp / "docs"});
  EXPECT_EQ(daemon.waited, std::vector<std::string>{"up9"});
  ASSERT_EQ(daemon.shares.size(), 1u);
  EXPECT_TRUE(daemon.shares[0].isdir());
  EXPECT_EQ(daemon.shares[0].path(), "Archive/pc/docs");
  EXPECT_TRUE(shared.out.ends_with("\nfolder was shared successfully\nAccess the folder here:  "
                                   "https://share.qorsa.example/s/1\n"))
      << shared.out;

  // JSON waits, ignores --share and prints only the statistics.
  auto json = clitest::Run(d, {"archive", "--json", "--share", tmp / "docs"});
  ASSERT_EQ(json.code, 0) << json.err;
  // Still the one share of the run before, so this run added none.
  EXPECT_EQ(daemon.shares.size(), 1u);
  auto j = nlohmann::json::parse(json.out);
  // The fake folder has 4 files of 100 bytes each.
  EXPECT_EQ(j["Actions"]["Upload"]["Bytes"], 400);
  // The job still ends without an error; only the list of failed files tells that something went
  // wrong.
  daemon.failed.emplace_back().set_localpath((tmp / "docs") + "/a.txt");
  daemon.failed.back().set_message("Connection refused");
  auto failed = clitest::Run(d, {"archive", "--json", tmp / "docs"});
  EXPECT_EQ(failed.code, 1);
  // No statistics are printed for a job with failed files, so a script cannot mistake it for a
  // complete one.
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("ERROR  1 of the upload's files failed, the first " + (tmp / "docs") + "/a.txt" +
                            ": Connection refused"),
            std::string::npos)
      << failed.err;
  daemon.failed.clear();

  // An empty folder is not an error: the hints for following the job are replaced by this message.
  daemon.folderFiles = 0;
  auto empty = clitest::Run(d, {"archive", tmp / "docs"});
  EXPECT_TRUE(empty.out.ends_with("could not find any files to upload... \n")) << empty.out;
}

// None of these runs names a source path, since the job options are dealt with before one is
// looked for.
TEST(ArchiveTest, ManageJobs) {
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  EXPECT_EQ(clitest::Run(d, {"archive", "--abort=u1"}).out, "");
  EXPECT_EQ(clitest::Run(d, {"archive", "--clear=u2"}).out, "");
  EXPECT_EQ(clitest::Run(d, {"archive", "--clear=all"}).code, 0);
  EXPECT_EQ(daemon.aborted, std::vector<std::string>{"u1"});
  EXPECT_EQ(daemon.cleared, std::vector<std::string>{"u2"});
  // "all" sets this flag and is not passed on as an ID, so the list above holds only "u2".
  EXPECT_TRUE(daemon.clearedAll);
  auto retry = clitest::Run(d, {"archive", "--retry=u3"});
  EXPECT_EQ(retry.code, 0) << retry.err;
  EXPECT_TRUE(retry.out.starts_with("started retry of upload u3\n")) << retry.out;
  // The hints repeat the ID the user typed, not the "fresh" one in the daemon's answer.
  EXPECT_TRUE(retry.out.ends_with("  run 'qorsa-cli archive --abort=u3' to cancel\n"
                                  "  run 'qorsa-cli observe --uploadid=u3' to view progress\n"))
      << retry.out;
}

}  // namespace archive_test
}  // namespace
}  // namespace qorsa::cmd
