// download against a fake daemon that records the jobs it is asked to start, and the checks of
// the local destination on a real folder.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exe/qorsa-cli/cmd/clitest.h"
#include "exe/qorsa-cli/cmd/transfer.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/rpcerror/rpcerror.h"

namespace qorsa::cmd {
namespace {
namespace download_test {

namespace fs = std::filesystem;

using clitest::TempDir;

// Files and folders under root, relative, sorted.
std::vector<std::string> Listing(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  // The order of directory iteration is unspecified, so the list is sorted to be comparable with a
  // literal one.
  std::sort(out.begin(), out.end());
  return out;
}

// A daemon that finds files files in whatever it is asked to download.
struct Daemon {
  // Zero stands for a remote path with nothing in it, for new downloads and retries alike.
  int64_t files = 3;
  // Held while PrepareDownload and BeginDownload append their requests.
  std::mutex mu;
  std::vector<api::PrepareDownloadRequest> prepared;
  std::vector<api::BeginDownloadRequest> begun;
  std::vector<std::string> aborted, cleared, waited, retried;
  std::vector<qerror::TransferError> failed;  // the files the job lists as not arrived
  bool clearedAll = false;
  // Runs while the client waits for the job, so a test can move its clock at that moment.
  std::function<void()> onWait;

  // The handlers keep a pointer to this Daemon, so it must outlive every fake built from the
  // script; the tests declare it first for that reason. A copy of the script still records into
  // the same Daemon.
  fakedaemon::Script Script() {
    fakedaemon::Script s = clitest::Greeting();
    s.PrepareDownload = [this](const api::PrepareDownloadRequest& req, std::vector<api::PrepareDownloadResponse>* out) {
      std::lock_guard lock(mu);
      prepared.push_back(req);
      api::PrepareDownloadResponse m;
      m.set_downloadid("dl7");
      m.set_foundfiles(files);
      // Each file counts as 1000 bytes, so files = 2 gives the 2000 bytes that the statistics test
      // expects.
      m.set_foundbytes(files * 1000);
      out->push_back(m);
      return grpc::Status::OK;
    };
    s.BeginDownload = [this](const api::BeginDownloadRequest& req, api::BeginDownloadResponse*) {
      std::lock_guard lock(mu);
      begun.push_back(req);
      return grpc::Status::OK;
    };
    s.AbortDownload = [this](const api::AbortDownloadRequest& req, api::AbortDownloadResponse*) {
      aborted.push_back(req.downloadid());
      return grpc::Status::OK;
    };
    s.ClearDownloadHistory = [this](const api::ClearDownloadHistoryRequest& req, api::ClearDownloadHistoryResponse*) {
      // The client sends either the flag for the whole history or a single ID; recording them
      // apart shows which of the two was asked.
      if (req.alldownloads()) {
        clearedAll = true;
      } else {
        cleared.push_back(req.downloadid());
      }
      return grpc::Status::OK;
    };
    s.WaitForDownload = [this](const api::WaitForDownloadRequest& req, api::WaitForDownloadResponse*) {
      waited.push_back(req.downloadid());
      if (onWait) onWait();
      return grpc::Status::OK;
    };
    s.ListDownloadErrors = [this](const api::ListDownloadErrorsRequest& req, api::ListDownloadErrorsResponse* r) {
      r->set_downloadid(req.downloadid());
      // With the list left empty the job counts as fully arrived.
      for (const auto& e : failed) *r->add_errors() = e;
      return grpc::Status::OK;
    };
    s.DownloadRetry = [this](const api::DownloadRetryRequest& req, std::vector<api::DownloadRetryResponse>* out) {
      retried.push_back(req.downloadid());
      // With no files the stream ends without a message, and the client has to read that as a
      // total of zero.
      if (files > 0) {
        api::DownloadRetryResponse m;
        // Deliberately not the ID that was asked for, so a hint built from the answer would be
        // noticed.
        m.set_downloadid("other-id");
        m.set_foundfiles(files);
        out->push_back(m);
      }
      return grpc::Status::OK;
    };
    s.DownloadFileStream = [](const api::DownloadFileStreamRequest& req, std::vector<api::DownloadFileStreamResponse>* out) {
      if (req.remotepath() != "Archive/a.txt") return rpcerror::Newf(1, "not a file");
      // The middle piece holds a NUL byte, so its length is given; without it the string would end
      // up empty. The three pieces are 9, 3 and 3 bytes long.
      for (const std::string& chunk : {std::string("line one\n"), std::string("\0\x01\x02", 3), std::string("end")}) {
        out->emplace_back().set_data(chunk);
      }
      return grpc::Status::OK;
    };
    return s;
  }
};

// Covers both sides of CheckDownloadWords: the counts it refuses, each with its message and the
// usage, and the forms that get by with fewer than two words.
TEST(DownloadTest, WordsAreCheckedBeforeTheDaemon) {
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  struct {
    std::vector<std::string> args;
    const char* error;  // "" for accepted
  } cases[] = {
      {{"download"}, "You need to provide both a path to download and a location to download the files to"},
      {{"download", "Archive/a"}, "You need to provide both a path to download and a location to download the files to"},
      {{"download", "-O"}, "You need to provide a file path to download"},
      {{"download", "--abort=x1"}, ""},
      {{"download", "--clear=x1"}, ""},
      {{"download", "--retry=x1"}, ""},
      {{"download", "-O", "Archive/a.txt"}, ""},
  };
  for (const auto& c : cases) {
    // One fake serves all cases and its calls add up, so each case compares with the count just
    // before it.
    const size_t callsBefore = d.Calls().size();
    auto o = clitest::Run(d, c.args);
    if (*c.error == '\0') {
      EXPECT_EQ(o.code, 0) << c.args.back() << o.err;
      continue;
    }
    EXPECT_EQ(o.code, 1) << c.args.back();
    // The two newlines are the end of the error line and the empty line that opens the usage text.
    EXPECT_TRUE(o.err.starts_with(std::string("Error: ") + c.error + "\n\nUsage:\n")) << o.err;
    EXPECT_EQ(d.Calls().size(), callsBefore) << "no call for " << c.args.back();
  }
}

// The three ways of using the command that start no job, run against one recorder so that a mix-up
// between them would show.
TEST(DownloadTest, AbortClearAndStdout) {
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  EXPECT_EQ(clitest::Run(d, {"download", "--abort=d1"}).out, "");
  EXPECT_EQ(clitest::Run(d, {"download", "--clear=d2"}).out, "");
  // Checked before the run with "all", since the flag is never reset.
  EXPECT_FALSE(daemon.clearedAll);
  EXPECT_EQ(clitest::Run(d, {"download", "--clear=all"}).code, 0);
  EXPECT_EQ(daemon.aborted, std::vector<std::string>{"d1"});  // clearing never aborts
  EXPECT_EQ(daemon.cleared, std::vector<std::string>{"d2"});
  EXPECT_TRUE(daemon.clearedAll);

  // The extra word must be accepted and have no effect on the output.
  auto o = clitest::Run(d, {"download", "-O", "Archive/a.txt", "ignored"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The literal is split before "end" because "e" is a hex digit and would be taken into the
  // escape \x02. The length of 15 carries the comparison past the NUL byte.
  EXPECT_EQ(o.out, std::string("line one\n\0\x01\x02" "end", 15));
  // The fake refuses any path but Archive/a.txt, and its message must reach the user.
  auto bad = clitest::Run(d, {"download", "--stdout", "Archive/dir"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("ERROR  not a file"), std::string::npos) << bad.err;
}

TEST(DownloadTest, StartsTheJobIntoTheFolderGiven) {
  TempDir tmp;
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  // Two things are tried at once: a trailing slash on the remote path and a capital letter in the
  // merge mode.
  auto o = clitest::Run(d, {"download", "--mergemode=Metadata", "Backup/pc/photos/", tmp.path.string()});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(daemon.prepared.size(), 1u);
  // The slash is sent on unchanged; just the local name is worked out without it.
  EXPECT_EQ(daemon.prepared[0].remotepath(), "Backup/pc/photos/");
  EXPECT_EQ(daemon.prepared[0].localpath(), tmp / "photos");
  EXPECT_EQ(daemon.prepared[0].mergemode(), api::PrepareDownloadRequest::Metadata);
  ASSERT_EQ(daemon.begun.size(), 1u);
  EXPECT_EQ(daemon.begun[0].downloadid(), "dl7");
  EXPECT_TRUE(o.out.starts_with("> starting download Backup/pc/photos/ => " + (tmp / "photos") + "\n")) << o.out;
  // The output of this run is neither a screen nor a terminal, so UseTransferHooks must leave the
  // escapes off.
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << "no cursor escapes into a pipe: " << o.out;
  EXPECT_TRUE(o.out.ends_with("started download dl7\n"
                              "  run 'qorsa-cli download --abort=dl7' to cancel\n"
                              "  run 'qorsa-cli observe --downloadid=dl7' to view progress\n"
                              "  or see 'qorsa-cli list downloads' for information about \n"
                              "  all current, queued or failed downloads\n"))
      << o.out;
  // Without --json the command returns as soon as the job is started.
  EXPECT_TRUE(daemon.waited.empty());
  EXPECT_TRUE(Listing(tmp.path).empty()) << "the client writes nothing itself";

  // Any other mode word is checksum; a month word becomes its number in both paths.
  daemon.files = 0;
  // Finding no files still exits with 0 here, in contrast to a retry.
  auto none = clitest::Run(d, {"download", "--mergemode=size", "Photos/Timeline/2023/March", tmp.path.string()});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_TRUE(none.out.ends_with("could not find any files to download... \n")) << none.out;
  // Index 1, because the recorder still holds the request of the first run.
  EXPECT_EQ(daemon.prepared[1].mergemode(), api::PrepareDownloadRequest::Checksum);
  EXPECT_EQ(daemon.prepared[1].remotepath(), "/photos/Timeline/2023/3");
  EXPECT_EQ(daemon.prepared[1].localpath(), tmp / "3");
}

// Runs the JSON path with a clock that moves only while the client waits, so that the time and the
// rate can be compared exactly.
TEST(DownloadTest, JSONWaitsAndPrintsOneLineOfStatistics) {
  TempDir tmp;
  Daemon daemon;
  daemon.files = 2;  // 2000 bytes
  concurrent::FakeClock clock;
  // Half a second for 2000 bytes is the source of the 500000000 ns and the rate of 4000 checked
  // below.
  daemon.onWait = [&] { clock.Advance(std::chrono::milliseconds(500)); };
  fakedaemon::FakeDaemon d(daemon.Script());
  auto o = clitest::Run(d, {"download", "-j", "--merge", "Archive/x", tmp.path.string()}, "",
                        [&](Environment& env) { env.clock = &clock; });
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(daemon.waited, std::vector<std::string>{"dl7"});
  // A single newline shows that neither progress nor the hints of the plain form got into the
  // output.
  ASSERT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
  // The parsed document sorts its keys itself, so their order has to be checked on the raw text
  // further down.
  auto j = nlohmann::json::parse(o.out);
  const auto& rec = j["Actions"]["Download"];
  EXPECT_EQ(rec["Bytes"], 2000);
  EXPECT_EQ(rec["TimeSpentNS"], 500000000);
  EXPECT_EQ(rec["Rate"], 4000);
  EXPECT_TRUE(rec["Start"].get<std::string>().starts_with("2024-01-01 ")) << rec["Start"];
  // Keys in alphabetical order.
  EXPECT_LT(o.out.find("\"Bytes\""), o.out.find("\"Rate\""));
  EXPECT_LT(o.out.find("\"Rate\""), o.out.find("\"Start\""));
  EXPECT_LT(o.out.find("\"Start\""), o.out.find("\"TimeSpentNS\""));

  // A job that ended with files that did not arrive is a failure, named by its first file.
  for (const char* path : {"/Archive/x/a.bin", "/Archive/x/b.bin"}) {
    // The reference is to the new element in the list, which is filled in place.
    qerror::TransferError& e = daemon.failed.emplace_back();
    e.set_remotepath(path);
    e.set_message("no answer");
  }
  auto failed = clitest::Run(d, {"download", "-j", "--merge", "Archive/x", tmp.path.string()}, "",
                             [&](Environment& env) { env.clock = &clock; });
  EXPECT_EQ(failed.code, 1);
  // The failures are looked up before the statistics are printed, so standard output stays empty.
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "ERROR  2 of the download's files failed, the first /Archive/x/a.bin: no answer (details: qorsa-cli list "
            "downloaderrors --downloadid=dl7)\n");
}

TEST(DownloadTest, RetryHintsNameTheGivenID) {
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  auto o = clitest::Run(d, {"download", "--retry=dl3"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The progress line follows the command's own first line, which shows that a retry writes its
  // progress to the same stream.
  EXPECT_TRUE(o.out.starts_with("started retry of downloadid dl3\n> gathering metadata ... (ctrl-C to cancel)\n"))
      << o.out;
  EXPECT_TRUE(o.out.ends_with("  run 'qorsa-cli download --abort=dl3' to cancel\n"
                              "  run 'qorsa-cli observe --downloadid=dl3' to view progress\n"))
      << o.out;
  EXPECT_EQ(o.out.find("other-id"), std::string::npos);
  // The same command now finds nothing, which for a retry is an error with exit code 1.
  daemon.files = 0;
  auto none = clitest::Run(d, {"download", "--retry=dl3"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("ERROR  could not find any files to retry... \n"), std::string::npos) << none.err;
}

// The question belongs to the exact word "Photos"; declining it is a normal end and the daemon is
// not asked to prepare anything.
TEST(DownloadTest, PhotosRootAsksFirst) {
  TempDir tmp;
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  auto no = clitest::Run(d, {"download", "Photos", tmp.path.string()}, "n\n");
  EXPECT_EQ(no.code, 0);
  EXPECT_EQ(no.out, "This could download a lot of files. Are you sure you want to continue? (y/n): ");
  EXPECT_TRUE(daemon.prepared.empty());
  // Near matches that must not ask: the lower-case word, and a folder below the root.
  for (const char* remote : {"photos", "Photos/Timeline"}) {
    auto o = clitest::Run(d, {"download", "--merge", remote, tmp.path.string()});
    EXPECT_EQ(o.out.find("Are you sure"), std::string::npos) << remote;
  }
  // Two requests from two runs; the declined one added none.
  EXPECT_EQ(daemon.prepared.size(), 2u);
}

// Goes through the branches of resolveLocalPath on a real folder: a file, a folder or nothing at
// the target, with and without merge, and both answers. The target must be as expected afterwards,
// since even a yes to replacing leaves the old file for the daemon.
TEST(DownloadDestinationTest, PromptsAndTheirAnswers) {
  struct {
    const char* name;
    const char* existing;  // "file", "dir" or "" at <tmp>/out/data
    bool parentExists;
    bool merge;
    // Left empty where no question is expected.
    const char* answers;
    const char* error;     // "" for success
    const char* prompted;  // the start of the prompt, "" for none
    const char* after;     // what is at <tmp>/out/data afterwards: "file", "dir", ""
  } cases[] = {
      {"file kept for the download on yes", "file", true, false, "y\n", "", "The download destination is a file.", "file"},
      {"file kept on no", "file", true, false, "n\n", "Cancelled", "The download destination is a file.", "file"},
      {"file kept for the download with merge", "file", true, true, "", "", "", "file"},
      {"folder on yes", "dir", true, false, "yes\n", "", "The download destination already exists.", "dir"},
      {"folder on no", "dir", true, false, "no\n", "Cancelled", "The download destination already exists.", "dir"},
      {"folder with merge", "dir", true, true, "", "", "", "dir"},
      {"new name in a folder", "", true, false, "", "", "", ""},
      {"missing folder created", "", false, false, "y\n", "", "the path [", ""},
      {"missing folder left", "", false, false, "n\n", "Cancelled", "the path [", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // The function is given this folder, and it adds "data" itself from the end of the remote
    // path.
    const std::string parent = tmp / "out";
    const std::string target = parent + "/data";
    if (c.parentExists) fs::create_directory(parent);
    if (std::string(c.existing) == "file") std::ofstream(target) << "old";
    if (std::string(c.existing) == "dir") fs::create_directory(target);
    std::istringstream in(c.answers);
    std::ostringstream out;
    auto r = resolveLocalPath(fsenv::Default(), parent, "Archive/dev/data", c.merge, in, out);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, target) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
    EXPECT_TRUE(out.str().starts_with(c.prompted)) << c.name << ": " << out.str();
    // Every text starts with the empty string, so the check above proves nothing for a case
    // without a prompt; this one does.
    if (*c.prompted == '\0') {
      EXPECT_EQ(out.str(), "") << c.name;
    }
    // For the case where the missing folder is created this is still empty: the folder is made,
    // the target inside it is not.
    const std::string after = fs::is_directory(target) ? "dir" : fs::exists(target) ? "file" : "";
    EXPECT_EQ(after, c.after) << c.name;
  }
  // Created on yes, with its parents; nothing made on no.
  TempDir tmp;
  // One stream for each call, so the answer to the first question can't be used up by the second.
  std::istringstream yes("y\n"), no("n\n");
  std::ostringstream out;
  ASSERT_TRUE(resolveLocalPath(fsenv::Default(), tmp / "a/b", "Archive/x", false, yes, out).has_value());
  EXPECT_TRUE(fs::is_directory(tmp / "a/b"));
  ASSERT_FALSE(resolveLocalPath(fsenv::Default(), tmp / "c/d", "Archive/x", false, no, out).has_value());
  // Looks at the upper folder, so that a parent left behind after a no would be caught too.
  EXPECT_FALSE(fs::exists(tmp / "c"));
}

// The destination is looked at and made through the run's file system; a folder that cannot be
// made is told with its path.
TEST(DownloadDestinationTest, MadeThroughTheFileSystemAndAFailedMkdirTold) {
  memenv::MemEnv mem;
  // An Error converts to true when something failed, so false means the folder was made.
  ASSERT_FALSE(fsenv::MakeDirAll(mem, localpath::NewFromAbsolute("/home/u")));
  // Two answers, because both calls below read from this stream and each asks once.
  std::istringstream yes("y\ny\n");
  std::ostringstream out;
  auto made = resolveLocalPath(mem, "/home/u/a/b", "Archive/x", false, yes, out);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(*made, "/home/u/a/b/x");
  EXPECT_TRUE(mem.Stat(localpath::NewFromAbsolute("/home/u/a/b")).value().IsDir());

  // Wraps the same memory file system, so lookups still see /home/u and just the creation of a
  // folder fails.
  faultenv::FaultEnv fault(mem);
  fault.Inject({.op = faultenv::Op::MakeDir, .err = EACCES});
  auto refused = resolveLocalPath(fault, "/home/u/c", "Archive/x", false, yes, out);
  ASSERT_FALSE(refused.has_value());
  // The path named is the folder that was to be made, without the "x" of the target.
  EXPECT_EQ(refused.error().Message(), "mkdir /home/u/c: Permission denied");
}

// First a yes to replacing a file followed by a refusal from the daemon, then a no to creating a
// folder. Neither may change anything on disk.
TEST(DownloadDestinationTest, AMissingRemoteLeavesTheLocalFileAndNoMeansNoDownload) {
  TempDir tmp;
  fs::create_directory(tmp / "out");
  std::ofstream(tmp / "out/data") << "old";
  Daemon daemon;
  fakedaemon::Script script = daemon.Script();
  // Replaces the recording handler with one that fails, so this first run adds nothing to
  // prepared.
  script.PrepareDownload = [](const api::PrepareDownloadRequest&, std::vector<api::PrepareDownloadResponse>*) {
    return rpcerror::Newf(1, "no such file");
  };
  fakedaemon::FakeDaemon d(script);
  auto o = clitest::Run(d, {"download", "Archive/dev/data", tmp / "out"}, "y\n");
  EXPECT_EQ(o.code, 1) << o.out;
  // The file was given up to the download by the answer, yet it must survive because no new
  // content arrived.
  std::ifstream kept(tmp / "out/data");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");

  fakedaemon::FakeDaemon d2(daemon.Script());
  auto refused = clitest::Run(d2, {"download", "Archive/dev/data", tmp / "missing/sub"}, "n\n");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("Cancelled"), std::string::npos) << refused.err;
  // Holds for both runs: the first never records, and the second is cancelled before the daemon is
  // asked.
  EXPECT_TRUE(daemon.prepared.empty());
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(DownloadDestinationTest, RemoteNameCannotLeaveTheFolder) {
  TempDir tmp;
  fs::create_directory(tmp / "dest");
  // A file beside the destination that a ".." name would reach and replace.
  std::ofstream(tmp / "victim") << "keep";
  // Each of these ends in "." or "..", the last one without any slash, and SafeJoin must refuse
  // them all.
  for (const char* remote : {"Archive/..", "Archive/x/..", "Archive/.", ".."}) {
    // Every question would get a yes and merge is on, so a refusal can't be a mere "Cancelled";
    // the prefix checked below confirms where it comes from.
    std::istringstream in("y\ny\ny\n");
    std::ostringstream out;
    auto r = resolveLocalPath(fsenv::Default(), tmp / "dest", remote, true, in, out);
    ASSERT_FALSE(r.has_value()) << remote;
    EXPECT_TRUE(r.error().Message().starts_with("could not resolve download destination: ")) << r.error().Message();
  }
  EXPECT_TRUE(fs::exists(tmp / "victim"));
  // Nothing was added beside or inside the folder either.
  EXPECT_EQ(Listing(tmp.path), (std::vector<std::string>{"dest", "victim"}));
  // The root of a module adds no name.
  std::istringstream in;
  std::ostringstream out;
  // Stripping the slash leaves no name, so the target is the folder itself. The input is empty
  // because an existing folder with merge asks nothing.
  auto root = resolveLocalPath(fsenv::Default(), tmp / "dest", "/", true, in, out);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, tmp / "dest");
}

// The same refusal through the whole command: resolveLocalPath runs before the download call, so
// the daemon gets no request to prepare.
TEST(DownloadDestinationTest, DaemonNeverAskedWhenTheNameIsRefused) {
  TempDir tmp;
  Daemon daemon;
  fakedaemon::FakeDaemon d(daemon.Script());
  // The folder given exists and merge is on, which leaves the name as the sole reason to fail.
  auto o = clitest::Run(d, {"download", "--merge", "Archive/sub/..", tmp.path.string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("ERROR  could not resolve download destination: "), std::string::npos) << o.err;
  EXPECT_TRUE(daemon.prepared.empty());
}

}  // namespace download_test
}  // namespace
}  // namespace qorsa::cmd
