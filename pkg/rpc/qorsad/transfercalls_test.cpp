// The staged transfer starts and the job lists against a scripted daemon.
#include <sstream>

#include <gtest/gtest.h>

#include "assets/assets.h"
#include "pkg/rpc/qorsad/fakedaemon/fakedaemon.h"
#include "pkg/rpc/qorsad/qorsad.h"
#include "pkg/rpcerror/rpcerror.h"
#include "pkg/term/terminal/terminal.h"

namespace qorsa::qorsadclient {
namespace {
namespace transfercalls_test {

using fakedaemon::FakeDaemon;

const std::string kHide = terminal::CursorSequence(false);
const std::string kShow = terminal::CursorSequence(true);
// Each rewritten found line is followed by these 23 spaces, so a shorter line that starts over at
// "\r" still covers the tail of a longer one before it.
const std::string kBlanks(23, ' ');

// The client checks the daemon against the root certificate from the built-in assets, so the
// connection is set up by address and certificate as in a real dial. No test has to pass
// credentials of its own.
std::unique_ptr<Cli> Dial(const FakeDaemon& d) {
  DialOptions o;
  o.rootPem = std::string(*assets::Asset(assets::kDaemonCert));
  auto cli = Cli::NewCli(d.address(), "v", o);
  EXPECT_TRUE(cli.has_value());
  return std::move(*cli);
}

// Interrupts the test raises itself, a process end that is only recorded, and a clock that
// moves as the daemon answers.
struct Hooks {
  // Holds the callback that the client registers through catchCtrlC. Calling it plays the part of
  // ctrl-C, as no real signal is raised.
  std::function<void()> handler;
  std::vector<int> exits;
  std::ostringstream stdoutText;
  concurrent::FakeClock clock;
  bool cursorEscapes = true;

  // The returned hooks point into this object: two lambdas hold this, and the stream and the clock
  // go by address. It must therefore stay at its place for as long as a client may use them.
  // cursorEscapes is copied instead, so changing it later has no effect until Get is called again
  // and the result is set on a client.
  TransferHooks Get() {
    TransferHooks h;
    h.catchCtrlC = [this](std::function<void()> f) { handler = std::move(f); };
    h.exit = [this](int code) { exits.push_back(code); };
    h.stdoutStream = &stdoutText;
    h.clock = &clock;
    h.cursorEscapes = cursorEscapes;
    return h;
  }
};

// A client of a daemon that follows the script, with the test's hooks in place.
struct Session {
  // The daemon has to be up before Dial can ask for its address, which holds because daemon is
  // declared before cli and members are initialized in that order. On the way out the order is
  // reversed, so the client goes away while its daemon still exists.
  Session(fakedaemon::Script script, Hooks& hooks) : daemon(std::move(script)), cli(Dial(daemon)) {
    cli->SetTransferHooks(hooks.Get());
  }
  FakeDaemon daemon;
  std::unique_ptr<Cli> cli;
};

// The sizes the tests expect in print follow from dividing by 1024: 2000 bytes are 1.95KiB, and
// 5000000 bytes divided by 1048576 are 4.77MiB.
api::PrepareDownloadResponse Found(const std::string& id, int64_t files, int64_t bytes) {
  api::PrepareDownloadResponse m;
  m.set_downloadid(id);
  m.set_foundfiles(files);
  m.set_foundbytes(bytes);
  return m;
}

// Follows one download from preparation to begin: the text on the writer, the result, and what
// both requests carried to the daemon.
TEST(TransferStartTest, DownloadRewritesTheFoundLineThenBegins) {
  Hooks hooks;
  api::PrepareDownloadRequest prepared;
  api::BeginDownloadRequest began;
  fakedaemon::Script script;
  script.PrepareDownload = [&](const api::PrepareDownloadRequest& req, std::vector<api::PrepareDownloadResponse>* out) {
    prepared = req;
    out->push_back(Found("d1", 10, 2000));
    out->push_back(Found("d1", 1234, 5000000));
    // The fake clock moves only here, while the preparation call is running, so the elapsed time
    // printed at the end is exactly 1.5s however fast the test machine is.
    hooks.clock.Advance(std::chrono::milliseconds(1500));
    return grpc::Status::OK;
  };
  script.BeginDownload = [&](const api::BeginDownloadRequest& req, api::BeginDownloadResponse*) {
    began = req;
    return grpc::Status::OK;
  };
  Session session(script, hooks);
  auto& cli = session.cli;
  std::ostringstream w;
  TransferStart s = cli->Download("Backup/pc/docs", "/tmp/x/docs", &w, "metadata");
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.result.TransferID, "d1");
  // Each message carries running totals, so the last one counts and nothing is summed: 10 and then
  // 1234 files give 1234, not 1244.
  EXPECT_EQ(s.result.Total.Files, 1234);
  EXPECT_EQ(s.result.Total.Bytes, 5000000);
  // The cursor is hidden only after the starting line and shown again as the last output. Both
  // found messages get a padded rewrite, and the closing line repeats the last total with the
  // elapsed time and a line break.
  EXPECT_EQ(w.str(), "> starting download Backup/pc/docs => /tmp/x/docs\n" + kHide +
                         "> gathering metadata ... (ctrl-C to cancel)\n"
                         "\r> 10 files (1.95KiB) found" + kBlanks + "\r> 1234 files (4.77MiB) found" + kBlanks +
                         "\r> 1234 files (4.77MiB) found in 1.5s\n" + kShow);
  EXPECT_EQ(prepared.remotepath(), "Backup/pc/docs");
  EXPECT_EQ(prepared.localpath(), "/tmp/x/docs");
  EXPECT_EQ(prepared.mergemode(), api::PrepareDownloadRequest::Metadata);
  // Neither size can be negative, so a sum of zero proves both lists empty.
  EXPECT_EQ(prepared.includesubpaths_size() + prepared.excludesubpaths_size(), 0);
  EXPECT_EQ(began.downloadid(), "d1");
  EXPECT_EQ(began.localpath(), "/tmp/x/docs");

  // A pipe gets the total only: no cursor escapes and no rewrites piling up on one line.
  hooks.cursorEscapes = false;
  // A second session is needed because the first client still holds hooks made with the escapes
  // on. The clock already stands at 1.5s and moves on to 3s, yet the text below says 1.5s again,
  // as the time counts from the start of this call.
  Session piped(script, hooks);
  std::ostringstream p;
  ASSERT_FALSE(piped.cli->Download("Backup/pc/docs", "/tmp/x/docs", &p, "metadata").err);
  EXPECT_EQ(p.str(), "> starting download Backup/pc/docs => /tmp/x/docs\n> gathering metadata ... (ctrl-C to cancel)\n"
                     "\r> 1234 files (4.77MiB) found in 1.5s\n");
}

// withMessage switches both handlers at once. The first run gets an empty stream and a successful
// begin, the second gets one message and a begin that fails.
TEST(TransferStartTest, EmptyPreparationStillBeginsAndFailedBeginKeepsTheID) {
  Hooks hooks;
  std::vector<std::string> begun;
  fakedaemon::Script script;
  bool withMessage = false;
  script.PrepareDownload = [&](const api::PrepareDownloadRequest&, std::vector<api::PrepareDownloadResponse>* out) {
    if (withMessage) out->push_back(Found("d9", 1, 1));
    return grpc::Status::OK;
  };
  script.BeginDownload = [&](const api::BeginDownloadRequest& req, api::BeginDownloadResponse*) {
    begun.push_back(req.downloadid());
    return withMessage ? rpcerror::Newf(1, "destination gone") : grpc::Status::OK;
  };
  Session session(script, hooks);
  auto& cli = session.cli;
  std::ostringstream w;
  TransferStart s = cli->Download("Archive/a", "/l/a", &w, "");
  ASSERT_FALSE(s.err);
  // With no message the totals stay at zero, and the clock is never advanced here, hence 0s.
  EXPECT_NE(w.str().find("\r> 0 files (0bytes) found in 0s\n"), std::string::npos) << w.str();
  withMessage = true;
  s = cli->Download("Archive/a", "/l/a", nullptr, "");
  ASSERT_TRUE(s.err);
  // Newf packs the text into a coded record, and the client unpacks it again, so the caller sees
  // the bare text without the "rpc error" prefix.
  EXPECT_EQ(s.err.Message(), "destination gone");
  // The ID is known from the preparation by the time the begin fails. It is handed back beside the
  // error, so a caller must look at err and not take a filled ID for success.
  EXPECT_EQ(s.result.TransferID, "d9");
  // The first begin went out with an empty ID, which shows that an empty preparation does not stop
  // the download.
  EXPECT_EQ(begun, (std::vector<std::string>{"", "d9"}));
}

TEST(TransferStartTest, FailedPreparationSaysSoAndDoesNotBegin) {
  Hooks hooks;
  fakedaemon::Script script;
  // The stream delivers a message before it fails, so the client has already seen an ID and a
  // count when the error arrives.
  script.PrepareDownload = [](const api::PrepareDownloadRequest&, std::vector<api::PrepareDownloadResponse>* out) {
    out->push_back(Found("d1", 3, 30));
    return rpcerror::Newf(1, "no such folder");
  };
  bool begun = false;
  script.BeginDownload = [&](const api::BeginDownloadRequest&, api::BeginDownloadResponse*) {
    begun = true;
    return grpc::Status::OK;
  };
  Session session(script, hooks);
  auto& cli = session.cli;
  std::ostringstream w;
  TransferStart s = cli->Download("Archive/x", "/l/x", &w, "checksum");
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err.Message(), "no such folder");
  // The ID "d1" did arrive, but a failed preparation drops it. RetryDownload differs here: it
  // keeps the ID of a stream that failed.
  EXPECT_TRUE(s.result.TransferID.empty());
  EXPECT_FALSE(begun);
  // Only the end of the output is compared, because a progress line comes before it. The show
  // sequence must come last on the error path too, or the terminal would be left without a cursor.
  EXPECT_TRUE(w.str().ends_with("\r> encountered error while gathering metadata..\n" + kShow)) << w.str();
}

// A null writer silences the output but changes nothing else: the totals are still gathered and
// the interrupt handler is still installed.
TEST(TransferStartTest, WithoutWriterNothingIsPrinted) {
  Hooks hooks;
  fakedaemon::Script script;
  script.PrepareDownload = [](const api::PrepareDownloadRequest&, std::vector<api::PrepareDownloadResponse>* out) {
    out->push_back(Found("d1", 3, 30));
    return grpc::Status::OK;
  };
  script.BeginDownload = [](const api::BeginDownloadRequest&, api::BeginDownloadResponse*) { return grpc::Status::OK; };
  Session session(script, hooks);
  auto& cli = session.cli;
  TransferStart s = cli->Download("Archive/x", "/l/x", nullptr, "");
  ASSERT_FALSE(s.err);
  EXPECT_EQ(s.result.Total.Files, 3);
  // The interrupt still ends the run, quietly.
  ASSERT_TRUE(hooks.handler);
  hooks.handler();
  EXPECT_EQ(hooks.exits, std::vector<int>{0});
  // The interrupt must not fall back to stdout when there is no writer. Only RetryUpload, in the
  // next test, is expected to write its message there.
  EXPECT_EQ(hooks.stdoutText.str(), "");
}

// Upload and RetryUpload report an interrupt in different places and words. One client serves both
// blocks, and each block sets fresh hooks first so that handler, exits and output start out empty.
TEST(TransferStartTest, InterruptMessages) {
  fakedaemon::Script script;
  script.UploadFolderToArchive = [](const api::UploadFolderRequest&, std::vector<api::UploadFolderResponse>* out) {
    api::UploadFolderResponse m;
    m.set_uploadid("u1");
    m.set_foundfiles(2);
    m.set_foundbytes(2048);
    out->push_back(m);
    return grpc::Status::OK;
  };
  script.UploadRetry = [](const api::UploadRetryRequest&, std::vector<api::UploadRetryResponse>*) {
    return grpc::Status::OK;
  };
  FakeDaemon d(script);
  auto cli = Dial(d);
  {
    Hooks hooks;
    cli->SetTransferHooks(hooks.Get());
    std::ostringstream w;
    TransferStart s = cli->Upload("/home/u/f", "Archive/pc/f", "", &w);
    ASSERT_FALSE(s.err);
    EXPECT_EQ(s.result.TransferID, "u1");
    // Clears the text of the start itself, so that the comparison below sees only what the
    // interrupt writes. The handler still uses w after Upload has returned, so the writer has to
    // outlive the call.
    w.str("");
    hooks.handler();
    // The interrupt shows the cursor again before its message, because the process ends there and
    // nothing later could restore it.
    EXPECT_EQ(w.str(), kShow + "\naborted...");
    EXPECT_EQ(hooks.exits, std::vector<int>{0});
  }
  {
    Hooks hooks;
    cli->SetTransferHooks(hooks.Get());
    std::ostringstream w;
    TransferStart s = cli->RetryUpload("u1", &w);
    ASSERT_FALSE(s.err);
    // The retry stream ends without a message, so both totals are zero. No cursor sequence appears
    // although the hooks allow them, and so the interrupt below has none to undo.
    EXPECT_EQ(w.str(), "> gathering metadata ... (ctrl-C to cancel)\n\r> 0 files 0bytes will be retried\n");
    hooks.handler();
    EXPECT_EQ(hooks.stdoutText.str(), "\nAborted...");
    EXPECT_EQ(hooks.exits, std::vector<int>{0});
  }
}

// The clock is checked before anything else happens: no call reaches the daemon and not even the
// starting line is printed.
TEST(TransferStartTest, StartsWithoutAClockAreRefusedBeforeTheDaemonHearsOfThem) {
  int calls = 0;
  fakedaemon::Script script;
  script.PrepareDownload = [&](const api::PrepareDownloadRequest&, std::vector<api::PrepareDownloadResponse>*) {
    ++calls;
    return grpc::Status::OK;
  };
  script.UploadFolderToArchive = [&](const api::UploadFolderRequest&, std::vector<api::UploadFolderResponse>*) {
    ++calls;
    return grpc::Status::OK;
  };
  FakeDaemon daemon(script);
  auto cli = Dial(daemon);
  Hooks hooks;
  TransferHooks h = hooks.Get();
  h.clock = nullptr;
  cli->SetTransferHooks(h);
  std::ostringstream w;
  // Both starts run, in the order written, while the list is built, before the loop body looks at
  // the first result.
  for (const TransferStart& s : {cli->Download("Archive/x", "/l/x", &w, ""), cli->Upload("/l/f", "/f", "", &w)}) {
    ASSERT_TRUE(s.err);
    EXPECT_EQ(s.err.Message(), "transfer start: no clock in the transfer hooks");
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(w.str(), "");
}

// The daemon needs the real password in the remote path, while the text for the terminal must have
// it masked. Both sides are checked on the same call.
TEST(TransferStartTest, UploadNeverShowsASharePassword) {
  api::UploadFolderRequest sent;
  fakedaemon::Script script;
  script.UploadFolderToArchive = [&](const api::UploadFolderRequest& req, std::vector<api::UploadFolderResponse>*) {
    sent = req;
    return grpc::Status::OK;
  };
  Hooks hooks;
  Session session(script, hooks);
  auto& cli = session.cli;
  std::ostringstream w;
  cli->Upload("/l/f", "/public-share/s1:hunter2/f", "up.example", &w);
  EXPECT_EQ(sent.remotepath(), "/public-share/s1:hunter2/f");
  EXPECT_EQ(sent.overrideuploadhost(), "up.example");
  EXPECT_EQ(w.str().find("hunter2"), std::string::npos) << w.str();
  EXPECT_NE(w.str().find("> starting upload /l/f => /public-share/s1:********/f\n"), std::string::npos);

  // The mask is eight asterisks whatever the length of the password, so "pw" and "hunter2" look
  // alike. It applies only to the path part right after /public-share/, from its colon up to the
  // next slash or the end.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/public-share/s1:pw/a/b", "/public-share/s1:********/a/b"},
      {"/public-share/s1/a:b", "/public-share/s1/a:b"},  // a colon in the name is no password
      {"/public-share/s1:pw", "/public-share/s1:********"},
      {"Archive/a:b", "Archive/a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSharePassword(c.in), c.out) << c.in;
}

// The stream sends one message and then fails. The error comes back together with the ID and the
// totals received until then.
TEST(TransferStartTest, RetryDownloadKeepsTheResultOfAFailedStream) {
  fakedaemon::Script script;
  script.DownloadRetry = [](const api::DownloadRetryRequest& req, std::vector<api::DownloadRetryResponse>* out) {
    api::DownloadRetryResponse m;
    m.set_downloadid(req.downloadid());
    m.set_foundfiles(4);
    m.set_foundbytes(4000);
    out->push_back(m);
    return rpcerror::Newf(1, "queue is gone");
  };
  Hooks hooks;
  Session session(script, hooks);
  auto& cli = session.cli;
  std::ostringstream w;
  TransferStart s = cli->RetryDownload("d4", &w);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err.Message(), "queue is gone");
  EXPECT_EQ(s.result.TransferID, "d4");
  EXPECT_EQ(s.result.Total.Files, 4);
  // 4000 bytes are 3.91KiB. The found line is padded as in a download, but the cursor is neither
  // hidden nor shown.
  EXPECT_EQ(w.str(), "> gathering metadata ... (ctrl-C to cancel)\n\r> 4 files (3.91KiB) found" + kBlanks +
                         "\r> encountered error while gathering metadata..\n");
}

TEST(TransferStartTest, MergeModes) {
  EXPECT_EQ(MergeModeOf("metadata"), api::PrepareDownloadRequest::Metadata);
  // Only the exact lower-case word selects Metadata. An empty, unknown or differently capitalized
  // mode falls back to Checksum and is not an error.
  for (const char* t : {"checksum", "", "size", "Metadata"}) {
    EXPECT_EQ(MergeModeOf(t), api::PrepareDownloadRequest::Checksum) << t;
  }
}

api::Transfer Job(const std::string& id, int64_t completed = 0) {
  api::Transfer t;
  t.set_id(id);
  t.set_completedtimems(completed);
  return t;
}

std::vector<std::string> Ids(const std::vector<api::Transfer>& l) {
  std::vector<std::string> out;
  for (const auto& t : l) out.push_back(t.id());
  return out;
}

// Both lists end with the finished jobs, newest first, so times 300, 200 and 100 give new, mid,
// old. They differ in the running job: it leads the downloads, but follows the queued uploads.
// Queued jobs keep the daemon's order, and u2 as the running job shows that the IDs are not
// sorted.
TEST(TransferListTest, OrderOfDownloadsAndUploads) {
  fakedaemon::Script script;
  script.ListDownloads = [](const api::ListDownloadsRequest&, api::ListDownloadsResponse* r) {
    *r->mutable_currentdownload() = Job("u2");
    *r->add_queueddownloads() = Job("u1");
    *r->add_queueddownloads() = Job("u3");
    *r->add_completeddownloads() = Job("old", 100);
    *r->add_completeddownloads() = Job("new", 300);
    *r->add_completeddownloads() = Job("mid", 200);
    return grpc::Status::OK;
  };
  script.ListUploads = [](const api::ListUploadsRequest&, api::ListUploadsResponse* r) {
    *r->mutable_currentupload() = Job("u2");
    *r->add_queueduploads() = Job("u1");
    *r->add_queueduploads() = Job("u3");
    *r->add_completeduploads() = Job("old", 100);
    *r->add_completeduploads() = Job("new", 300);
    return grpc::Status::OK;
  };
  FakeDaemon d(script);
  auto cli = Dial(d);
  auto downloads = cli->ListDownloads();
  ASSERT_TRUE(downloads.has_value());
  EXPECT_EQ(Ids(*downloads), (std::vector<std::string>{"u2", "u1", "u3", "new", "mid", "old"}));
  auto uploads = cli->ListUploads();
  ASSERT_TRUE(uploads.has_value());
  EXPECT_EQ(Ids(*uploads), (std::vector<std::string>{"u1", "u3", "u2", "new", "old"}));
}

// The current download first, then the newest finished one with the id; a queued one is not
// found.
TEST(TransferListTest, DownloadStatusOfATransfer) {
  auto job = [](const std::string& id, int64_t completed, int64_t remaining, int64_t total) {
    api::Transfer t = Job(id, completed);
    t.mutable_remaining()->set_bytes(remaining);
    t.mutable_total()->set_bytes(total);
    return t;
  };
  // Two IDs occur twice on purpose: "run" is both current and finished, and "twice" finished at
  // 100 and again at 300.
  fakedaemon::Script script;
  script.ListDownloads = [&](const api::ListDownloadsRequest&, api::ListDownloadsResponse* r) {
    *r->mutable_currentdownload() = job("run", 0, 40, 100);
    *r->add_queueddownloads() = job("q", 0, 7, 7);
    *r->add_completeddownloads() = job("twice", 100, 5, 50);
    *r->add_completeddownloads() = job("twice", 300, 0, 60);
    *r->add_completeddownloads() = job("run", 200, 1, 1);
    return grpc::Status::OK;
  };
  FakeDaemon d(script);
  auto cli = Dial(d);
  struct Want {
    std::string id;
    int64_t remaining, total;
    bool finished;
  };
  // For "run" the current job wins with 40 of 100 bytes left, not the finished entry with 1 of 1.
  // For "twice" the entry finished at 300 wins, with 0 of 60 left.
  for (const Want& w : {Want{"run", 40, 100, false}, Want{"twice", 0, 60, true}}) {
    auto s = cli->ListDownloadStatusForTransfer(w.id);
    ASSERT_TRUE(s) << w.id << ": " << s.error().Message();
    EXPECT_EQ(s->Remaining, w.remaining) << w.id;
    EXPECT_EQ(s->Total, w.total) << w.id;
    EXPECT_EQ(s->Finished, w.finished) << w.id;
  }
  // A queued job gives the same error as an ID that the daemon does not list at all.
  for (const char* id : {"q", "nope"}) {
    auto s = cli->ListDownloadStatusForTransfer(id);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().Message(), "Unable to find download matching ID") << id;
  }
}

TEST(TransferListTest, NoCurrentJobWithoutAnId) {
  fakedaemon::Script script;
  script.ListDownloads = [](const api::ListDownloadsRequest&, api::ListDownloadsResponse* r) {
    // Setting a field makes the current job present in the message while its ID stays empty. The
    // client must go by the ID, or this entry would head the list.
    r->mutable_currentdownload()->set_remote("leftover");
    *r->add_queueddownloads() = Job("q");
    return grpc::Status::OK;
  };
  FakeDaemon d(script);
  auto cli = Dial(d);
  auto downloads = cli->ListDownloads();
  ASSERT_TRUE(downloads.has_value());
  EXPECT_EQ(Ids(*downloads), std::vector<std::string>{"q"});
}

TEST(LsTest, SortsByNameOrInTheTimelineByTime) {
  fakedaemon::Script script;
  script.ListRemote = [](const api::ListRemoteRequest&, api::ListRemoteResponse* r) {
    // The times are chosen so that the two orders differ: by name the files are A, b, c, by
    // ascending time c, A, b.
    for (auto [name, modified] : {std::pair{"b.jpg", 3}, std::pair{"A.jpg", 2}, std::pair{"c.jpg", 1}}) {
      auto* f = r->add_files();
      f->set_name(name);
      f->set_modified(modified);
    }
    for (const char* name : {"beta", "Alpha", "gamma"}) r->add_folders()->set_name(name);
    return grpc::Status::OK;
  };
  FakeDaemon d(script);
  auto cli = Dial(d);
  auto names = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.name());
    return out;
  };
  auto backup = cli->Ls("/Backup", false);
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(names(backup->folders()), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(names(backup->files()), (std::vector<std::string>{"A.jpg", "b.jpg", "c.jpg"}));
  // The path alone selects the order by time, oldest first. It applies to files only; the folders
  // stay sorted by name.
  auto timeline = cli->Ls("/Photos/Timeline/2023", false);
  ASSERT_TRUE(timeline.has_value());
  EXPECT_EQ(names(timeline->folders()), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(names(timeline->files()), (std::vector<std::string>{"c.jpg", "A.jpg", "b.jpg"}));
}

TEST(UploadFileTest, ProgressErrorStopsTheUpload) {
  fakedaemon::Script script;
  script.UploadFileToArchive = [](const api::UploadFileRequest&, std::vector<api::UploadFileResponse>* out) {
    for (int i = 1; i <= 3; ++i) {
      api::UploadFileResponse m;
      m.set_action("Upload");
      m.set_completed(i);
      m.set_total(3);
      out->push_back(m);
    }
    return grpc::Status::OK;
  };
  FakeDaemon d(script);
  auto cli = Dial(d);
  int seen = 0;
  // The callback's error ends the upload and becomes the result of the call. With an error at the
  // second of three messages, the third is no longer handed over, so seen stays at 2.
  Error err = cli->UploadFileToArchive("/l/f", "Archive/f", "", [&](const api::UploadFileResponse& m) {
    ++seen;
    return m.completed() == 2 ? errors::New("Aborted") : Error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Aborted");
  EXPECT_EQ(seen, 2);
  // The same script with a callback that returns no error runs through all three messages, so it
  // was the error that stopped the first run.
  seen = 0;
  EXPECT_FALSE(cli->UploadFileToArchive("/l/f", "Archive/f", "", [&](const api::UploadFileResponse&) {
    ++seen;
    return Error();
  }));
  EXPECT_EQ(seen, 3);
}

}  // namespace transfercalls_test
}  // namespace
}  // namespace qorsa::qorsadclient
