#include "exe/qorsad/daemon/transfercalls.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "exe/qorsad/daemon/portfakes_test.h"
#include "exe/qorsad/daemon/remote/testing.h"
#include "pkg/concurrent/executors.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/qftp/upload_request.h"
#include "pkg/report/observe/observe.h"

namespace qorsa::daemon {
namespace {
namespace transfercalls_test {

using remotepath::RPath;
using transfer::Count;

// Records what reaches the manager; answers as scripted.
class FakeManager final : public transfer::Unavailable {
 public:
  // Reports 1, 2 and 3 files with 100, 200 and 300 bytes, then yields the id d1. A progress
  // callback that returns false ends the loop at once with the error "stopped", which lets a test
  // see that a failed send reached the listing.
  Result<std::string> PrepareDownload(const transfer::DownloadBatchRequest& req,
                                      const transfer::ProgressFunc& progress) override {
    calls.push_back("PrepareDownload " + req.RemotePath.String());
    lastDownload = req;
    for (int i = 1; i <= 3; ++i) {
      if (!progress(Count{i, int64_t(i) * 100, 0})) return errors::Fail(errors::New("stopped"));
    }
    return std::string("d1");
  }
  // Reports a single count of 2 files and 20 bytes and ignores the callback's answer, so a retry
  // cannot be stopped through progress here.
  Error RetryDownload(const std::string& id, const transfer::ProgressFunc& progress) override {
    calls.push_back("RetryDownload " + id);
    progress(Count{2, 20, 0});
    return Error();
  }
  // Only the id "nope" fails. Any other id succeeds, so a test has to read the recorded calls to
  // learn which ids were passed on.
  Error CancelDownload(const std::string& id) override {
    calls.push_back("CancelDownload " + id);
    if (id == "nope") return errors::Errorf("No such transfer to cancel: {}", id);
    return Error();
  }
  // The ids are out of order, so a caller that sorts them can be told from one that passes them on
  // as they come.
  std::vector<std::string> CurrentDownloadIDs() override { return {"c3", "a1", "b2"}; }
  transfer::Transfers ListDownloadStates() override { return downloads; }
  transfer::Transfers ListUploadStates() override { return uploads; }
  std::pair<std::string, Error> BeginUpload(const transfer::UploadBatchRequest& req,
                                            const transfer::ProgressFunc& progress) override {
    calls.push_back("BeginUpload " + req.LocalPath.String() + " => " + req.RemotePath.String());
    progress(Count{1, 5, 0});
    return {"u1", Error()};
  }
  // Fails on each call, so an upload that still ends well must have taken its outcome from the
  // history in uploads and not from this wait.
  Error WaitForUpload(const std::string& id) override {
    calls.push_back("WaitForUpload " + id);
    return errors::New("the upload failed");
  }
  Error WaitForDownload(const std::string& id) override {
    calls.push_back("WaitForDownload " + id);
    return Error();
  }

  std::vector<std::string> calls;
  transfer::DownloadBatchRequest lastDownload;
  transfer::Transfers downloads;
  transfer::Transfers uploads;
};

// Keeps what a forced upload was asked for.
struct RecordingUploader final : qftp::UnavailableUploader {
  // The cast to a reference throws std::bad_cast for any other kind of request, which fails the
  // test. The request is copied so that it can be examined after the call has returned.
  Error ForceUpload(qftp::UploadRequest& req) override {
    auto& r = dynamic_cast<qftp::UploadFileRequest&>(req);
    forced.push_back(r);
    return answer;
  }
  std::vector<qftp::UploadFileRequest> forced;
  // Empty by default, which means success. The request is recorded before this is returned, so a
  // failing upload shows up in forced as well.
  Error answer;
};

qftp::Device Laptop() {
  qftp::Device d;
  d.ID = "dev-1";
  d.DisplayName = "laptop";
  return d;
}

class TransferCallsTest : public ::testing::Test {
 protected:
  TransferCallsTest() : translator_(std::make_shared<remote::testing::FixedDevices>(std::vector{Laptop()})) {
    translator_.UpdateDeviceList({Laptop()});
    TransferDeps deps;
    deps.rt = runtime::Runtime{&fsenv::Default(), &concurrent::RealClock(), &executor_};
    deps.Transfers = manager_;
    deps.Translator = &translator_;
    deps.Uploader = &uploader_;
    calls_ = std::make_unique<TransferCalls>(guard_, account_, settings_, pipe_, std::move(deps));
  }

  // Gathers the streamed responses into one list. On an error the responses received so far are
  // dropped, so tests that count sends before a failure call PrepareDownload directly.
  Result<std::vector<api::PrepareDownloadResponse>> Prepare(const std::string& remote) {
    api::PrepareDownloadRequest r;
    r.set_remotepath(remote);
    std::vector<api::PrepareDownloadResponse> got;
    Error err = calls_->PrepareDownload(concurrent::Background(), r, [&](const api::PrepareDownloadResponse& m) {
      got.push_back(m);
      return Error();
    });
    if (err) return errors::Fail(err);
    return got;
  }

  RecordingUploader uploader_;
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  concurrent::ThreadExecutor executor_;
  remote::PathTranslator translator_;
  std::unique_ptr<TransferCalls> calls_;
  // Writes the test's pieces, noted among the manager's calls.
  struct TestPipe final : transfer::FilePipe {
    explicit TestPipe(TransferCallsTest* t) : t(t) {}
    Error Pipe(const concurrent::Context& ctx, const RPath& p, io::Writer& out) override {
      t->manager_->calls.push_back("PipeFile " + p.String());
      // The pieces are read from the fixture at the time of the call, so a test can fill them
      // after the fixture has been built.
      for (const std::string& piece : t->pieces_) {
        // A failed write ends the pipe with the writer's own error, which is how the text of a
        // refused send finds its way back to the caller.
        if (auto w = out.Write(piece); !w) return w.error();
        // The download path stops once its context ends.
        if (Error err = ctx.Err()) return err;
      }
      return Error();
    }
    TransferCallsTest* t;
  };
  TestPipe pipe_{this};

  // The account's locks and the paused setting as their owners publish them.
  void SetLocks(Error read, Error write) {
    // Publishes a new account that carries only the two locks; its other fields have their
    // defaults.
    account::Account a;
    a.ReadLock = std::move(read);
    a.WriteLock = std::move(write);
    accountOut_.Set(std::move(a));
  }
  // The other lock is read from the feed and published again, because SetLocks replaces both.
  void SetReadLock(Error err) { SetLocks(std::move(err), account_->Get()->WriteLock); }
  void SetWriteLock(Error err) { SetLocks(account_->Get()->ReadLock, std::move(err)); }
  void SetPaused(bool on) {
    // Changes a copy of the current settings and publishes it whole, so settings other than paused
    // keep their values.
    config::UserConfig cfg = *settings_->Get();
    cfg.mutable_user()->set_paused(on);
    settingsOut_.Set(std::move(cfg));
  }

  // Notes the guard's calls in the manager's list, with "+used" when the flag is set. This makes
  // it visible that the guard ran before the manager was asked.
  std::shared_ptr<testing::FakeGuard> guard_ = std::make_shared<testing::FakeGuard>(
      [this](bool used) { manager_->calls.push_back(used ? "guard+used" : "guard"); });
  loop::Loop owner_;  // not served: the test's thread writes the feeds
  std::shared_ptr<loop::Feed<account::Account>> account_ = std::make_shared<loop::Feed<account::Account>>();
  loop::Published<account::Account> accountOut_{owner_, account_};
  std::shared_ptr<config::SettingsFeed> settings_ =
      std::make_shared<config::SettingsFeed>(config::DefaultUserConfig());
  loop::Published<config::UserConfig> settingsOut_{owner_, settings_};
  std::vector<std::string> pieces_;
};

TEST_F(TransferCallsTest, FileStreamSendsEachWriteAndStopsWhenASendFails) {
  pieces_ = {"first ", "second ", "third"};
  // Runs one stream and collects its data. The send fails once got already holds failAt pieces,
  // and -1 never equals a size, so it stands for a client that stays.
  auto stream = [&](const std::string& remote, int failAt, std::vector<std::string>* got) {
    api::DownloadFileStreamRequest r;
    r.set_remotepath(remote);
    return calls_->DownloadFileStream(concurrent::Background(), r, [&](const api::DownloadFileStreamResponse& m) {
      if (int(got->size()) == failAt) return errors::New("client gone");
      got->push_back(m.data());
      return Error();
    });
  };
  std::vector<std::string> got;
  EXPECT_FALSE(stream("/backup/laptop/a.txt", -1, &got));
  EXPECT_EQ(got, pieces_);
  // The pipe receives the device's ID and not the display name the client sent.
  EXPECT_EQ(manager_->calls.back(), "PipeFile " + RPath(remotepath::Backup, "/dev-1/a.txt").String());
  got.clear();
  // With failAt 1 the first send sees an empty list and is kept, and the second sees one piece and
  // fails. The third piece is never accepted, and the send's own error becomes the result of the
  // call.
  EXPECT_EQ(stream("/sync/a.txt", 1, &got).Message(), "client gone");
  EXPECT_EQ(got, std::vector<std::string>{"first "});

  struct Case {
    std::string remote;
    bool paused;
    std::string want;
  };
  // Each case has its own reason for refusal: the area, the paused setting and an unknown device
  // name. Paused is set anew for each case, so the second does not influence the third.
  for (const Case& c : {Case{"/trash/a.txt", false,
                             "You cannot download directly from trash. Please restore the file first, then download "
                             "from the restored location"},
                        Case{"/sync/a.txt", true, "cannot start a download when qorsad is paused"},
                        Case{"/backup/desk/a.txt", false, "Cannot find device desk"}}) {
    SetPaused(c.paused);
    manager_->calls.clear();
    got.clear();
    EXPECT_EQ(stream(c.remote, -1, &got).Message(), c.want) << c.remote;
    EXPECT_TRUE(got.empty()) << c.remote;
    // The refusal must come before the pipe is opened, not merely before data is sent. Other
    // entries, such as the guard's, are allowed in the list.
    EXPECT_EQ(std::count_if(manager_->calls.begin(), manager_->calls.end(),
                            [](const std::string& s) { return s.starts_with("PipeFile"); }),
              0)
        << c.remote;
  }
  SetPaused(false);
  guard_->refusal = errors::New("Not logged in");
  EXPECT_EQ(stream("/sync/a.txt", -1, &got).Message(), "Not logged in");
}

TEST_F(TransferCallsTest, DownloadsOfWholeAreasAndOfTheTrashAreRefused) {
  const std::string backup =
      "You cannot download your entire backup at once. Please download a single device or subfolders of a device";
  const std::string photos =
      "You cannot download all of your photos at once in this way. Please download all albums or your timeline";
  const std::string trash =
      "You cannot download directly from trash. Please restore the file first, then download from the restored location";
  struct Case {
    std::string remote, want;
  };
  // The spelling "backup/", without a leading slash and with a trailing one, must be refused just
  // like "/backup". For the trash the refusal also covers paths deep inside it.
  for (const Case& c : {Case{"/backup", backup}, Case{"backup/", backup}, Case{"/photos", photos},
                        Case{"/trash", trash}, Case{"/trash/x/y.txt", trash}}) {
    auto r = Prepare(c.remote);
    ASSERT_FALSE(r) << c.remote;
    EXPECT_EQ(r.error().Message(), c.want) << c.remote;
  }
  // Checked before the loop below, whose first path legitimately produces this very call.
  EXPECT_EQ(std::count(manager_->calls.begin(), manager_->calls.end(), "PrepareDownload /backup/dev-1"), 0);
  // A single device is allowed although the whole backup is not, and the archive may be fetched as
  // a whole.
  for (const char* ok : {"/backup/laptop", "/archive", "/sync/a"}) {
    auto r = Prepare(ok);
    ASSERT_TRUE(r) << ok << ": " << r.error().Message();
  }
  // The manager keeps only the latest request, so this is the last path of the loop, /sync/a.
  EXPECT_EQ(manager_->lastDownload.RemotePath, RPath(remotepath::Sync, "/a"));
}

TEST_F(TransferCallsTest, PreparationReportsCountsThenTheIdentifier) {
  auto got = Prepare("/backup/laptop/docs");
  ASSERT_TRUE(got) << got.error().Message();
  // Three progress counts and one closing response. Only the closing one carries the id, and it
  // repeats the last count of 3 files and 300 bytes.
  ASSERT_EQ(got->size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*got)[i].foundfiles(), i + 1);
    EXPECT_EQ((*got)[i].downloadid(), "");
  }
  EXPECT_EQ(got->back().foundfiles(), 3);
  EXPECT_EQ(got->back().foundbytes(), 300);
  EXPECT_EQ(got->back().downloadid(), "d1");
  EXPECT_EQ(manager_->lastDownload.RemotePath, RPath(remotepath::Backup, "/dev-1/docs"));
  // The guard is asked once, with its flag set, and before the manager is.
  EXPECT_EQ(manager_->calls, (std::vector<std::string>{"guard+used", "PrepareDownload /backup/dev-1/docs"}));

  // A client that goes away stops the listing.
  api::PrepareDownloadRequest r;
  r.set_remotepath("/archive/x");
  int sends = 0;
  // The failed send makes progress return false, so the manager stops at its first count. The
  // caller then gets the manager's error "stopped" and not the send's "gone", and no closing
  // response is attempted.
  Error err = calls_->PrepareDownload(concurrent::Background(), r, [&](const auto&) {
    ++sends;
    return errors::New("gone");
  });
  EXPECT_EQ(err.Message(), "stopped");
  EXPECT_EQ(sends, 1);
}

TEST_F(TransferCallsTest, GuardsComeInOrder) {
  SetReadLock(errors::New("account is readlocked: x"));
  EXPECT_EQ(Prepare("/archive/x").error().Message(), "account is readlocked: x");
  // The guard comes first.
  guard_->refusal = errors::New("Not logged in");
  // This path would be refused for being in the trash and the account is still read-locked, yet
  // the guard's error is the one reported.
  EXPECT_EQ(Prepare("/trash/x").error().Message(), "Not logged in");
  guard_->refusal = Error();
  SetReadLock(Error());

  SetPaused(true);
  api::DownloadRetryRequest retry;
  retry.set_downloadid("d1");
  Error err = calls_->DownloadRetry(concurrent::Background(), retry, [](const auto&) { return Error(); });
  // A retry wraps its error in a prefix, while the wait below reports its error bare. Clients see
  // these texts as they stand.
  EXPECT_EQ(err.Message(), "failed to retry download: cannot retry downloads when qorsad is paused");
  api::WaitForDownloadRequest wait;
  wait.set_downloadid("d1");
  EXPECT_EQ(calls_->WaitForDownload(wait).error().Message(), "cannot wait for download when qorsad is paused");
  // Preparing and aborting still work while paused.
  EXPECT_TRUE(Prepare("/archive/x"));
  api::AbortDownloadRequest abort;
  abort.set_downloadid("d1");
  EXPECT_TRUE(calls_->AbortDownload(abort));
  SetPaused(false);

  std::vector<api::DownloadRetryResponse> got;
  err = calls_->DownloadRetry(concurrent::Background(), retry, [&](const api::DownloadRetryResponse& m) {
    got.push_back(m);
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  // One progress count and one closing response. Unlike a preparation, the closing response has no
  // id, since the client supplied it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].foundfiles(), 2);
  EXPECT_EQ(got[1].downloadid(), "");
}

TEST_F(TransferCallsTest, AbortAllAndCompletion) {
  api::AbortDownloadRequest r;
  r.set_downloadid("all");
  ASSERT_TRUE(calls_->AbortDownload(r));
  // The ids are cancelled in the order the manager listed them. Only the last three entries are
  // compared because the guard may have noted itself before them.
  EXPECT_EQ(std::vector<std::string>(manager_->calls.end() - 3, manager_->calls.end()),
            (std::vector<std::string>{"CancelDownload c3", "CancelDownload a1", "CancelDownload b2"}));
  // Only the lower-case word stands for all downloads. "ALL" is handed to the manager as an
  // ordinary id.
  r.set_downloadid("ALL");
  ASSERT_TRUE(calls_->AbortDownload(r));
  EXPECT_EQ(manager_->calls.back(), "CancelDownload ALL");
  r.set_downloadid("nope");
  EXPECT_EQ(calls_->AbortDownload(r).error().Message(), "No such transfer to cancel: nope");

  auto ids = calls_->DownloadIDCompletion(api::DownloadIDCompletionRequest());
  ASSERT_TRUE(ids);
  // The manager's c3, a1, b2 come back sorted for completion.
  EXPECT_EQ(std::vector<std::string>(ids->downloadids().begin(), ids->downloadids().end()),
            (std::vector<std::string>{"a1", "b2", "c3"}));
}

TEST_F(TransferCallsTest, ErrorListingKeepsLocalPathsInsideTheDestination) {
  transfer::TransferState done;
  done.TransferID = "d9";
  done.Remote = RPath(remotepath::Backup, "/dev-1/docs");
  done.Local = localpath::NewFromAbsolute("/home/alice/docs");
  // Builds a failed item with three attempts and one error. An empty local argument leaves
  // LocalPath unset, so the listing has to derive it from the remote path.
  auto failed = [](std::string remote, std::string local) {
    transferqueue::Item i;
    i.RemotePath = RPath(remotepath::Backup, std::move(remote));
    if (!local.empty()) i.LocalPath = localpath::NewFromAbsolute(local);
    i.Attempts = 3;
    i.Errors = {{1, "connection reset"}};
    return i;
  };
  // Four kinds of item: a local path to derive, a local path already known, a remote path that
  // climbs out of the folder, and an item with no errors at all.
  done.Errors = {failed("/dev-1/docs/a/b.txt", ""), failed("/dev-1/docs/c.txt", "/home/alice/docs/c.txt"),
                 failed("/dev-1/docs/../../etc/passwd", ""), transferqueue::Item{}};
  manager_->downloads.Completed = {done};
  // Put in Current and not in Completed, to show below that a running download has no error
  // listing.
  transfer::TransferState running;
  running.TransferID = "d8";
  manager_->downloads.Current = running;

  api::ListDownloadErrorsRequest r;
  r.set_downloadid("d9");
  auto out = calls_->ListDownloadErrors(r);
  ASSERT_TRUE(out) << out.error().Message();
  // Paths in the answer are translated back for the user, from the ID dev-1 to the name laptop.
  EXPECT_EQ(out->remotepath(), "/backup/laptop/docs");
  EXPECT_EQ(out->localpath(), "/home/alice/docs");
  ASSERT_EQ(out->errors_size(), 3);  // the item without errors is left out
  // Derived: the item's remote path below /dev-1/docs is a/b.txt, and that remainder is placed
  // under the download's local folder.
  EXPECT_EQ(out->errors(0).localpath(), "/home/alice/docs/a/b.txt");
  EXPECT_EQ(out->errors(0).remotepath(), "/backup/laptop/docs/a/b.txt");
  EXPECT_EQ(out->errors(0).attempts(), 3);
  EXPECT_EQ(out->errors(0).message(), "connection reset");
  EXPECT_EQ(out->errors(1).localpath(), "/home/alice/docs/c.txt");
  // A service path climbing out of the folder is never joined under it.
  EXPECT_EQ(out->errors(2).localpath(), "");
  EXPECT_FALSE(out->has_criticalerror());

  r.set_downloadid("d8");
  EXPECT_EQ(calls_->ListDownloadErrors(r).error().Message(), "Could not find");
}

TEST_F(TransferCallsTest, ArchiveUploadsGoOnlyToTheArchiveAreas) {
  api::UploadFolderRequest folder;
  folder.set_localpath("/home/alice/pics");
  folder.set_remotepath("/sync/pics");
  // Accepts each response and discards it, for calls where only the returned error matters.
  auto noSend = [](const auto&) { return Error(); };
  // The two refusals differ in more than the capital letter: the folder's text shows the path as
  // it was sent, the file's shows it with the device's ID.
  EXPECT_EQ(calls_->UploadFolderToArchive(concurrent::Background(), folder, noSend).Message(),
            "Invalid remote path /sync/pics");
  api::UploadFileRequest file;
  file.set_localpath("/home/alice/a.txt");
  file.set_remotepath("/backup/laptop/a.txt");
  EXPECT_EQ(calls_->UploadFileToArchive(concurrent::Background(), file, noSend).Message(),
            "invalid remote path /backup/dev-1/a.txt");

  SetWriteLock(errors::New("account is writelocked: x"));
  folder.set_remotepath("/archive/pics");
  EXPECT_EQ(calls_->UploadFolderToArchive(concurrent::Background(), folder, noSend).Message(),
            "account is writelocked: x");
  SetWriteLock(Error());

  std::vector<api::UploadFolderResponse> got;
  Error err = calls_->UploadFolderToArchive(concurrent::Background(), folder, [&](const api::UploadFolderResponse& m) {
    got.push_back(m);
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  // One progress count and one closing response, which adds the id to the last count.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.back().uploadid(), "u1");
  EXPECT_EQ(got.back().foundfiles(), 1);

  // A single file waits for its upload and answers with its outcome from the history.
  file.set_remotepath("/archive/a.txt");
  transfer::TransferState done;
  done.TransferID = "u1";
  manager_->uploads.Completed = {done};
  // Succeeds although the fake's wait returns an error, because the finished upload in the history
  // lists none.
  EXPECT_FALSE(calls_->UploadFileToArchive(concurrent::Background(), file, noSend));
  EXPECT_EQ(manager_->calls.back(), "WaitForUpload u1");

  transferqueue::Item refused;
  refused.Errors = {{1, "no access token granted for public share S1"}};
  // The first item has no errors and is passed over, so the message comes from the second. The
  // text also tells the user which command lists the details.
  manager_->uploads.Completed[0].Errors = {transferqueue::Item{}, refused};
  EXPECT_EQ(calls_->UploadFileToArchive(concurrent::Background(), file, noSend).Message(),
            "upload of /home/alice/a.txt failed: no access token granted for public share S1 "
            "(details: qorsa-cli list uploaderrors --uploadid=u1)");
  qerror::TransferError critical;
  critical.set_message("not enough space");
  // A critical error takes precedence over the item errors, which are still present here, and it
  // is reported without the hint about details.
  manager_->uploads.Completed[0].CriticalError = critical;
  EXPECT_EQ(calls_->UploadFileToArchive(concurrent::Background(), file, noSend).Message(),
            "upload of /home/alice/a.txt failed: not enough space");
  // Not in the history (another client cleared it): what the wait said.
  manager_->uploads.Completed.clear();
  EXPECT_EQ(calls_->UploadFileToArchive(concurrent::Background(), file, noSend).Message(), "the upload failed");
}

TEST_F(TransferCallsTest, AScreenshotIsForcedIntoTheArchiveAsANewFile) {
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/screenshot.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string shot = dir + "/shot 1.png";
  // The temporary stream is closed at the end of this statement. The five bytes are therefore on
  // disk before the time is set below, and no later write can change it.
  std::ofstream(shot) << "12345";
  // The access time is left alone. The modification time is 1700000000 seconds plus 250,000,000
  // nanoseconds, which is 1700000000250 in the milliseconds expected below.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, shot.c_str(), times, 0), 0);
  const auto local = localpath::NewFromAbsolute(shot);
  const RPath archive(remotepath::Archive, "shots/shot 1.png");

  struct Case {
    std::string name;
    Error guard, writeLock;
    RPath remote;
    std::string localFile;
    Error uploaded;
    std::string want;  // the error text, empty for success
  } cases[] = {
      {"refused by the guard", errors::New("paused"), {}, archive, shot, {}, "paused"},
      {"write-locked", {}, errors::New("account is writelocked: x"), archive, shot, {}, "account is writelocked: x"},
      {"a public share is no archive", {}, {}, RPath(remotepath::PublicShare, "s/a.png"), shot, {},
       "invalid remote path "},
      {"missing file", {}, {}, archive, dir + "/gone.png", {}, "no such file"},
      {"the upload's error", {}, {}, archive, shot, errors::New("account full"), "account full"},
      {"uploaded", {}, {}, archive, shot, {}, ""},
  };
  // The cases share one fixture, so the guard, the lock, the uploader's answer and its record are
  // all set again for each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guard_->refusal = c.guard;
    SetWriteLock(c.writeLock);
    uploader_.answer = c.uploaded;
    uploader_.forced.clear();
    Error err = calls_->UploadScreenshot(localpath::NewFromAbsolute(c.localFile), c.remote);
    if (!c.want.empty()) {
      ASSERT_TRUE(err);
      // A search and not a comparison, since the wanted text may be only part of the message, as
      // with "invalid remote path ".
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
      // Only the case where the uploader itself fails gets as far as the uploader. All other
      // refusals must leave its record empty.
      EXPECT_EQ(uploader_.forced.size(), c.uploaded ? 1u : 0u);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(uploader_.forced.size(), 1u);
    const auto& req = uploader_.forced[0];
    EXPECT_TRUE(req.RemotePath.Equal(archive));
    EXPECT_EQ(req.LocalPath.String(), local.String());
    EXPECT_EQ(req.Size, 5);
    EXPECT_EQ(req.ModifiedAt, 1700000000250);
    // An existing file of the same name must not be replaced by the screenshot.
    EXPECT_EQ(req.ConflictHandler, "CREATE_NEW_FILE");
    ASSERT_TRUE(req.TransferGroup);
    EXPECT_EQ(req.TransferGroup->Info().Type, observe::GroupType::Archive);
    EXPECT_EQ(req.TransferGroup->Info().Name, "shot 1.png");
  }
  // The list is never cleared in this test, so its first entry stems from the first case, where
  // the guard refused.
  EXPECT_EQ(manager_->calls.front(), "guard+used");
  std::filesystem::remove_all(dir);
}

}  // namespace transfercalls_test
}  // namespace
}  // namespace qorsa::daemon
