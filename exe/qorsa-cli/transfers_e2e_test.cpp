// The built qorsa-cli and qorsad against the fake cloud: listings of the backup, archive and
// photos areas, a download of a big folder checked file by file, archives of a file and of a
// folder, the job listings in both forms with a failed entry, and a download that survives a
// SIGKILL of the daemon.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "tools/e2e/e2e.h"
#include "tools/testsupport/whilemoving.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/files.h"
#include "tools/fakecloud/photos.h"

namespace qorsa {
namespace {
namespace transfers_e2e_test {

using namespace std::chrono_literals;
using e2e::Show;
namespace fs = std::filesystem;

using e2e::StartedId;

// The job's line in a "list" output; empty when the job is not listed.
std::string JobLine(const std::string& listing, const std::string& id) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(id + " ")) return line;
  }
  return "";
}

class TransfersE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    // The daemon refuses local folders under system locations such as /tmp.
    fs::create_directories(QORSA_E2E_WORK);
    std::string tmpl = std::string(QORSA_E2E_WORK) + "/run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
  }
  void TearDown() override {
    world_.reset();
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }
  void Up() {
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << err.Message();
    err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << "\n" << world_->DaemonLog();
  }
  e2e::Outcome Cli(std::vector<std::string> args, const std::string& input = "") {
    return world_->Cli(std::move(args), input);
  }
  // Waits until the job's line in "list <kind>" holds want, however long the transfer takes
  // while its line moves (the remaining files and bytes count down); false once the line has
  // stood still for a minute.
  bool JobReaches(const std::string& kind, const std::string& id, const std::string& want = "Finished at") {
    // Each read starts a client, which costs up to a second of CPU under the sanitizers, taken
    // from the daemon it watches: one read a second.
    return testsupport::WhileMoving<std::string>(
        [&] { return JobLine(Cli({"list", kind}).Out, id); },
        [&](const std::string& line) { return line.find(want) != std::string::npos; }, 1s);
  }
  // The device id that the login registered at the service.
  std::string DeviceId(const std::string& name) {
    auto a = world_->Cloud().state().Get("alice");
    if (!a) return "";
    for (const auto& d : a->Devices) {
      if (d.display_name() == name) return d.id();
    }
    return "";
  }

  // One run of qorsa-cli on a wide pseudo-terminal: what it showed, and its exit code.
  e2e::Outcome OnTerminal(std::vector<std::string> args) {
    e2e::Outcome r;
    winsize size{30, 400, 0, 0};  // wide enough for the long build-tree paths
    int master = -1;
    std::vector<std::string> all{QORSA_CLI_BINARY, "--port", std::to_string(world_->Port())};
    for (auto& a : args) all.push_back(std::move(a));
    const std::string home = world_->Home(), config = world_->Cloud().EndpointsFile();
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
      setenv("HOME", home.c_str(), 1);
      setenv("QORSAD_CONFIG_FILE", config.c_str(), 1);
      setenv("TERM", "xterm", 1);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid < 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.Out.append(buf, size_t(n));
    }
    int status = 0;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.TimedOut = true;
      kill(pid, SIGKILL);
    }
    waitpid(pid, &status, 0);
    close(master);
    if (WIFEXITED(status)) r.Code = WEXITSTATUS(status);
    return r;
  }
  std::string ArchiveTree() {
    std::string out;
    world_->Cloud().files().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
      for (const auto& [path, e] : t) {
        if (path.starts_with("/archive")) out += path + (e.Folder ? "/" : "") + "\n";
      }
    });
    return out;
  }

  std::unique_ptr<e2e::World> world_;
  std::string work_;
};

TEST_F(TransfersE2eTest, ListsTheBackupArchiveAndPhotosAreas) {
  fakecloud::Files& files = world_->Cloud().files();
  files.AddFile("alice", "/archive/old/letter.txt", "dear alice", 1700000000000);
  // 2023-05-01
  world_->Cloud().photos().AddPhoto("alice", {"0123456789abcdef0123456789abcdef", "MAY.JPG", 1682942400000000000, 10, "", false});
  ASSERT_NO_FATAL_FAILURE(Up());
  const std::string device = DeviceId("alice-laptop");
  ASSERT_FALSE(device.empty()) << "the login registered no device";
  files.AddFile("alice", "/backup/" + device + "/docs/report.txt", "quarterly", 1700000000000);
  // The service names a device's area by the device.
  auto area = files.Get("alice", "/backup/" + device);
  ASSERT_TRUE(area.has_value());
  area->Name = "alice-laptop";
  files.Put("alice", *area);

  // The device area's name names the device: listing the backup area asks for no device list.
  auto deviceQueries = [&] {
    size_t n = 0;
    for (const auto& call : world_->Cloud().log().Of("grpc")) {
      if (call.Method == "/net.qorsa.openapi.device.v2.DeviceService/List") ++n;
    }
    return n;
  };
  const size_t queries = deviceQueries();
  e2e::Outcome top = Cli({"ls", "Backup"});
  EXPECT_EQ(top.Code, 0) << Show(top);
  EXPECT_EQ(deviceQueries(), queries);

  struct Case {
    std::vector<std::string> args;
    std::string want, notWant;
  };
  for (const Case& c : std::vector<Case>{
           // The device area is named by the device's name, not its id.
           {{"ls", "Backup"}, "alice-laptop", device},
           {{"ls", "Backup/alice-laptop/docs"}, "report.txt", ""},
           {{"ls", "Archive/old"}, "letter.txt", ""},
           {{"ls", "-l", "Archive/old"}, "letter.txt", ""},
           {{"ls", "Photos/Timeline"}, "2023", ""},
           {{"ls", "Photos/Timeline/2023/May"}, "MAY.JPG", ""},
       }) {
    e2e::Outcome o = Cli(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(o.Code, 0) << line << Show(o);
    EXPECT_NE(o.Out.find(c.want), std::string::npos) << line << Show(o);
    if (!c.notWant.empty()) {
      EXPECT_EQ(o.Out.find(c.notWant), std::string::npos) << line << Show(o);
    }
  }
  // A folder that is not there is an error, in text and JSON alike; it is no empty folder.
  for (std::vector<std::string> args : {std::vector<std::string>{"ls", "Archive/nowhere"}, {"ls", "--json", "Archive/nowhere"}}) {
    e2e::Outcome o = Cli(args);
    EXPECT_EQ(o.Code, 1) << Show(o);
    EXPECT_NE(o.Err.find("cannot list Archive/nowhere: no such folder"), std::string::npos) << Show(o);
    EXPECT_EQ(o.Out.find("nothing found"), std::string::npos) << Show(o);
  }
  // A place that the photo library does not have fails.
  e2e::Outcome o = Cli({"ls", "Photos/Pictures"});
  EXPECT_NE(o.Code, 0) << Show(o);
  EXPECT_NE(o.Err.find("invalid photos root Pictures"), std::string::npos) << Show(o);
}

TEST_F(TransfersE2eTest, DownloadsAThousandFilesAndArchivesAFileAndAFolder) {
  std::map<std::string, std::string> remote;
  for (int i = 0; i < 1000; ++i) {
    std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin";
    remote[name] = cloudtest::Content(size_t(100 + (i * 37) % 3000), uint32_t(i + 1));
    world_->Cloud().files().AddFile("alice", "/sync/many/" + name, remote[name], 1700000000000 + i);
  }
  ASSERT_NO_FATAL_FAILURE(Up());

  // Download with the progress lines of the staged start; the job runs on in the daemon.
  const std::string dest = work_ + "/dl";
  fs::create_directories(dest);
  e2e::Outcome o = Cli({"download", "Sync/many", dest});
  ASSERT_EQ(o.Code, 0) << Show(o) << world_->DaemonLog();
  const std::string downloadId = StartedId(o.Out);
  ASSERT_FALSE(downloadId.empty()) << Show(o);
  EXPECT_NE(o.Out.find("1000"), std::string::npos) << "no count of the files found\n" << Show(o);
  ASSERT_TRUE(JobReaches("downloads", downloadId)) << Show(Cli({"list", "downloads"})) << world_->DaemonLog();
  size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dest + "/many")) {
    if (entry.is_regular_file()) ++seen;
  }
  EXPECT_EQ(seen, remote.size());
  int wrong = 0;
  for (const auto& [name, content] : remote) {
    const std::string p = dest + "/many/" + name;
    if (md5::Checksum(e2e::Slurp(p)) != md5::Checksum(content) && ++wrong <= 5) ADD_FAILURE() << "content differs: " << p;
  }
  EXPECT_EQ(wrong, 0);

  // A file lands in the device's archive folder, its gauge drawn on a terminal.
  const std::string one = work_ + "/up/one.bin";
  const std::string oneContent = cloudtest::Content(300'000, 77);
  e2e::Spit(one, oneContent);
  o = OnTerminal({"archive", one});
  ASSERT_EQ(o.Code, 0) << Show(o) << world_->DaemonLog();
  // The gauge took the screen, named the file, and gave the screen back.
  EXPECT_NE(o.Out.find("\x1b[?1049h"), std::string::npos) << Show(o);
  EXPECT_NE(o.Out.find(one), std::string::npos) << Show(o);
  EXPECT_NE(o.Out.find("\x1b[?1049l"), std::string::npos) << Show(o);
  auto e = world_->Cloud().files().Get("alice", "/archive/alice-laptop/one.bin");
  ASSERT_TRUE(e.has_value()) << Show(o);
  EXPECT_EQ(e->Md5, md5::Checksum(oneContent));

  // A folder runs as a job in the daemon.
  std::map<std::string, std::string> local;
  for (int i = 0; i < 20; ++i) {
    std::string name = (i % 2 ? "sub/" : "") + std::string("u") + std::to_string(i) + ".dat";
    local[name] = cloudtest::Content(size_t(500 + i * 1000), uint32_t(1000 + i));
    e2e::Spit(work_ + "/folder/" + name, local[name]);
  }
  o = Cli({"archive", work_ + "/folder"});
  ASSERT_EQ(o.Code, 0) << Show(o) << world_->DaemonLog();
  const std::string uploadId = StartedId(o.Out);
  ASSERT_FALSE(uploadId.empty()) << Show(o);
  ASSERT_TRUE(JobReaches("uploads", uploadId)) << Show(Cli({"list", "uploads"})) << world_->DaemonLog();
  for (const auto& [name, content] : local) {
    auto f = world_->Cloud().files().Get("alice", "/archive/alice-laptop/folder/" + name);
    ASSERT_TRUE(f.has_value()) << name << "\n" << ArchiveTree() << Show(Cli({"list", "uploads"})) << world_->DaemonLog();
    EXPECT_EQ(f->Md5, md5::Checksum(content)) << name;
  }

  // The jobs are listed as JSON too, each with its two ends.
  struct Side {
    std::vector<std::string> args;
    std::string id, local, remote;
    int files;
    size_t jobs;
  };
  for (const Side& s : std::vector<Side>{
           {{"list", "downloads", "--json"}, downloadId, dest + "/many", "/sync/many", 1000, 1},
           {{"list", "uploads", "--json"}, uploadId, work_ + "/folder", "/archive/alice-laptop/folder", 20, 2}}) {
    o = Cli(s.args);
    ASSERT_EQ(o.Code, 0) << Show(o);
    nlohmann::json j = nlohmann::json::parse(o.Out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << Show(o);
    ASSERT_TRUE(j.is_array()) << Show(o);
    EXPECT_EQ(j.size(), s.jobs) << Show(o);
    bool found = false;
    for (const auto& job : j) {
      if (!job.is_object() || job.value("Id", "") != s.id) continue;
      found = true;
      EXPECT_EQ(job.value("Local", ""), s.local) << Show(o);
      EXPECT_EQ(job.value("Remote", ""), s.remote) << Show(o);
      EXPECT_EQ(job["Total"].value("Files", 0), s.files) << Show(o);
      EXPECT_GT(job.value("CompletedTimeMs", int64_t(0)), 0) << Show(o);
    }
    EXPECT_TRUE(found) << s.id << "\n" << Show(o);
  }
}

TEST_F(TransfersE2eTest, AFileThatCannotBeFetchedIsListedAsTheJobsFailedEntry) {
  std::map<std::string, std::string> remote;
  for (int i = 0; i < 4; ++i) {
    std::string name = "g" + std::to_string(i) + ".bin";
    remote[name] = cloudtest::Content(size_t(2000 + i), uint32_t(50 + i));
    world_->Cloud().files().AddFile("alice", "/sync/part/" + name, remote[name], 1700000000000);
  }
  fakecloud::Fault gone;
  gone.FailNext = 1000;
  gone.Status = 404;
  gone.Body = R"({"code":404,"message":"no such file"})";
  world_->Cloud().faults().Set("GET /dl/" + md5::Checksum(remote["g2.bin"]), gone);
  ASSERT_NO_FATAL_FAILURE(Up());

  const std::string dest = work_ + "/dl";
  fs::create_directories(dest);
  e2e::Outcome o = Cli({"download", "Sync/part", dest});
  ASSERT_EQ(o.Code, 0) << Show(o) << world_->DaemonLog();
  const std::string id = StartedId(o.Out);
  ASSERT_FALSE(id.empty()) << Show(o);
  ASSERT_TRUE(JobReaches("downloads", id, "Finished but 1 files could not be downloaded."))
      << Show(Cli({"list", "downloads"})) << world_->DaemonLog();
  for (const auto& [name, content] : remote) {
    if (name == "g2.bin") {
      EXPECT_FALSE(fs::exists(dest + "/part/" + name)) << name;
    } else {
      EXPECT_EQ(md5::Checksum(e2e::Slurp(dest + "/part/" + name)), md5::Checksum(content)) << name;
    }
  }
  o = Cli({"list", "downloaderrors", "--downloadid=" + id});
  EXPECT_EQ(o.Code, 0) << Show(o);
  EXPECT_NE((o.Out + o.Err).find("Listing 1 errors:"), std::string::npos) << Show(o);
  EXPECT_NE((o.Out + o.Err).find("/sync/part/g2.bin"), std::string::npos) << Show(o);
  o = Cli({"list", "downloaderrors", "--downloadid=" + id, "--json"});
  ASSERT_EQ(o.Code, 0) << Show(o);
  nlohmann::json j = nlohmann::json::parse(o.Out + o.Err, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << Show(o);
  ASSERT_TRUE(j.is_object() && j["Errors"].is_array()) << Show(o);
  ASSERT_EQ(j["Errors"].size(), 1u) << Show(o);
  EXPECT_NE(j["Errors"][0].dump().find("/sync/part/g2.bin"), std::string::npos) << Show(o);
}

// Kept small for CI: big enough that the partial file passes the resume threshold many times over.
// A single downloaded file is dated by its arrival, not by the service's time.
TEST_F(TransfersE2eTest, ASingleDownloadedFileGetsThePresentTime) {
  world_->Cloud().files().AddFile("alice", "/sync/one/note.txt", "a note", 1700000000000);
  ASSERT_NO_FATAL_FAILURE(Up());
  const std::string dest = work_ + "/single";
  fs::create_directories(dest);
  const auto before = std::chrono::system_clock::now() - 2s;
  e2e::Outcome o = Cli({"download", "--json", "Sync/one/note.txt", dest});
  ASSERT_EQ(o.Code, 0) << Show(o) << world_->DaemonLog();
  const auto after = std::chrono::system_clock::now() + 2s;
  ASSERT_EQ(e2e::Slurp(dest + "/note.txt"), "a note");
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/note.txt").c_str(), &st), 0);
  for (const timespec& t : {st.st_mtim, st.st_atim}) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(t.tv_sec));
    EXPECT_GT(at, before);
    EXPECT_LT(at, after);
  }
}

TEST_F(TransfersE2eTest, AKilledDaemonResumesADownloadFromItsPartialFile) {
  const std::string big = cloudtest::Content(48u << 20, 5);
  const std::string sum = md5::Checksum(big);
  world_->Cloud().files().AddFile("alice", "/sync/big/huge.bin", big, 1700000000000);
  // The body stops after its first half, long enough for the kill.
  fakecloud::Fault stall;
  stall.StallInBody = 10s;
  world_->Cloud().faults().Set("GET /dl/" + sum, stall);
  ASSERT_NO_FATAL_FAILURE(Up());

  const std::string dest = work_ + "/dl";
  fs::create_directories(dest);
  e2e::Outcome o = Cli({"download", "Sync/big", dest});
  ASSERT_EQ(o.Code, 0) << Show(o) << world_->DaemonLog();
  const std::string id = StartedId(o.Out);
  ASSERT_FALSE(id.empty()) << Show(o);
  auto largest = [&] {
    uintmax_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dest, ec)) {
      if (e.is_regular_file(ec)) n = std::max(n, e.file_size(ec));
    }
    return n;
  };
  ASSERT_TRUE(e2e::Eventually([&] { return largest() >= (8u << 20); }, 60s)) << largest() << "\n" << world_->DaemonLog();
  world_->KillDaemon();
  const uintmax_t kept = largest();
  ASSERT_LT(kept, big.size()) << "the download ended before the kill";

  world_->Cloud().faults().Clear();
  world_->Cloud().log().Clear();
  Error err = world_->StartDaemon();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(JobReaches("downloads", id)) << Show(Cli({"list", "downloads"})) << world_->DaemonLog();
  EXPECT_EQ(md5::Checksum(e2e::Slurp(dest + "/big/huge.bin")), sum);
  // The body came again from where the partial file ended, not from its start.
  std::vector<std::string> ranges;
  for (const auto& c : world_->Cloud().log().Of("rest")) {
    if (c.Path == "/dl/" + sum) ranges.push_back(c.Header("range"));
  }
  ASSERT_FALSE(ranges.empty()) << world_->DaemonLog();
  for (const auto& r : ranges) {
    EXPECT_TRUE(r.starts_with("bytes=") && !r.starts_with("bytes=0-")) << "range [" << r << "] after keeping " << kept;
  }
}

}  // namespace transfers_e2e_test
}  // namespace
}  // namespace qorsa
