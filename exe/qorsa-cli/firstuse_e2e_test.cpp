// What a new user meets outside sync, through the built programs against the fake cloud: a
// backup of names that differ only in case, sharing and its links, a logout that keeps the local
// configuration, observe off a terminal, the library's log lines, and a cloud service that stops
// and comes back.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "pkg/crypto/md5/md5.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace firstuse_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Show;

struct Started {
  std::unique_ptr<e2e::World> world;
  e2e::World& operator*() { return *world; }
  e2e::World* operator->() { return world.get(); }
};

// A world with the daemon running and alice logged in on alice-laptop.
void Start(Started* s, e2e::Options o = {}) {
  auto w = e2e::World::Start(std::move(o));
  ASSERT_TRUE(w) << w.error().Message();
  s->world = std::move(*w);
  ASSERT_FALSE(s->world->StartDaemon()) << s->world->DaemonLog();
  Error err = s->world->Login("alice", "alice-laptop");
  ASSERT_FALSE(err) << err.Message();
}

// The public path of the remote folder that holds a backed-up file, found by the file's path
// below its backup ("netfilter/xt_CONNMARK.h"); "" when the fake holds no such file.
std::string BackupFolderOf(e2e::World& w, const std::string& below) {
  for (const auto& [path, sum] : e2e::RemoteFiles(w.Cloud(), "alice", "/backup/")) {
    if (!path.ends_with("/" + below)) continue;
    std::string folder = path.substr(0, path.size() - below.size() - 1);  // <device id>/<backup>
    return "/Backup/alice-laptop" + folder.substr(folder.find('/'));
  }
  return "";
}

// Case twins: the cloud keeps one item per name whatever its case, so one twin of each pair is
// backed up and the other is an error of its own, which a rescan keeps until the names differ.
// The restore of the backup then brings back every file the backup holds, each with its bytes.
TEST(FirstUseE2eTest, CaseTwinsAreErrorsOfTheirOwnAndARestoreBringsBackWhatWasBackedUp) {
  Started w;
  ASSERT_NO_FATAL_FAILURE(Start(&w));
  e2e::LocalFolder local;
  ASSERT_FALSE(local.Path().empty());
  const fs::path inc = fs::path(local.Path()) / "inc";
  e2e::Spit((inc / "netfilter" / "xt_CONNMARK.h").string(), std::string(199, 'A'));
  e2e::Spit((inc / "netfilter" / "xt_connmark.h").string(), std::string(646, 'a'));
  e2e::Spit((inc / "netfilter" / "other.h").string(), "other");
  e2e::Spit((inc / "Top.txt").string(), "top");
  e2e::Outcome add = w->Cli({"add", inc.string()});
  ASSERT_EQ(add.Code, 0) << Show(add) << w->DaemonLog();

  const std::string twin = (inc / "netfilter" / "xt_connmark.h").string();
  e2e::Outcome status;
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        status = w->Cli({"status", "-v"});
        return status.Out.find(twin) != std::string::npos && status.Out.find("same name apart from case") != std::string::npos;
      },
      60s))
      << Show(status) << w->DaemonLog();
  // The twin that went up holds its own bytes under its own name; the other is not there.
  auto remote = e2e::RemoteFiles(w->Cloud(), "alice", "/backup/");
  ASSERT_TRUE(e2e::Eventually([&] {
    remote = e2e::RemoteFiles(w->Cloud(), "alice", "/backup/");
    return remote.size() == 3;
  })) << ::testing::PrintToString(remote);
  for (const auto& [path, sum] : remote) {
    const std::string name = fs::path(path).filename().string();
    if (name == "xt_CONNMARK.h") {
      EXPECT_EQ(sum, md5::Checksum(std::string(199, 'A'))) << path;
    }
    EXPECT_NE(name, "xt_connmark.h") << path;
  }

  // A rescan keeps the error.
  e2e::Outcome scan = w->Cli({"scan", inc.string()});
  EXPECT_EQ(scan.Code, 0) << Show(scan);
  EXPECT_TRUE(e2e::Eventually([&] {
    status = w->Cli({"status", "-v"});
    return status.Out.find(twin) != std::string::npos;
  })) << Show(status);

  // The restore equals what was backed up: the local tree without the twin.
  const fs::path restored = fs::path(local.Path()) / "restored";
  fs::create_directories(restored);
  const std::string area = BackupFolderOf(*w, "netfilter/xt_CONNMARK.h");
  ASSERT_FALSE(area.empty()) << ::testing::PrintToString(remote);
  e2e::Outcome dl = w->Cli({"download", area, restored.string()});
  ASSERT_EQ(dl.Code, 0) << Show(dl) << w->DaemonLog();
  e2e::FileSums want = e2e::LocalFiles(inc.string());
  want.erase("netfilter/xt_connmark.h");
  e2e::FileSums got;
  ASSERT_TRUE(e2e::Eventually([&] {
    got = e2e::LocalFiles((restored / fs::path(area).filename()).string());
    return got == want;
  }, 60s)) << ::testing::PrintToString(got) << "\nwant " << ::testing::PrintToString(want) << w->DaemonLog();

  // Renamed, the twin is a file of its own: it goes up and its error goes.
  fs::rename(twin, inc / "netfilter" / "xt_connmark_lower.h");
  scan = w->Cli({"scan", inc.string()});
  EXPECT_EQ(scan.Code, 0) << Show(scan);
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        status = w->Cli({"status", "-v"});
        remote = e2e::RemoteFiles(w->Cloud(), "alice", "/backup/");
        return status.Out.find(twin) == std::string::npos && remote.size() == 4;
      },
      60s))
      << Show(status) << ::testing::PrintToString(remote) << w->DaemonLog();
}

// The link that share prints is the one that share --list shows, and the fake answers it; once
// disabled, the list no longer holds the file and the link no longer answers.
TEST(FirstUseE2eTest, ADisabledShareLeavesTheListAndItsLinkStopsAnswering) {
  Started w;
  ASSERT_NO_FATAL_FAILURE(Start(&w));
  w->Cloud().files().AddFile("alice", "/sync/docs/one.txt", "shared words");
  e2e::Outcome share = w->Cli({"share", "/Sync/docs/one.txt"});
  ASSERT_EQ(share.Code, 0) << Show(share) << w->DaemonLog();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(share.Out, m, std::regex("Access the file here:  (https://\\S+)"))) << share.Out;
  const std::string link = m[1];
  e2e::Outcome list = w->Cli({"share", "--list"});
  ASSERT_EQ(list.Code, 0) << Show(list);
  EXPECT_NE(list.Out.find(link), std::string::npos) << "one share, one link\n" << list.Out;

  // The link, followed as a browser does, trusting the fake's CA.
  auto follow = [&]() -> int {
    std::smatch u;
    std::string s = link;
    if (!std::regex_match(s, u, std::regex("https://([^:/]+):(\\d+)(/.*)"))) return -1;
    httplib::SSLClient c(u[1].str(), std::stoi(u[2].str()));
    c.set_ca_cert_path(w->Cloud().CaFile().c_str());
    auto r = c.Get(u[3].str().c_str());
    if (!r) return -2;
    if (r->status == 200) {
      EXPECT_EQ(r->body, "shared words");
    }
    return r->status;
  };
  EXPECT_EQ(follow(), 200);

  e2e::Outcome off = w->Cli({"share", "--disable", "/Sync/docs/one.txt"});
  ASSERT_EQ(off.Code, 0) << Show(off);
  list = w->Cli({"share", "--list"});
  ASSERT_EQ(list.Code, 0) << Show(list);
  EXPECT_EQ(list.Out.find("one.txt"), std::string::npos) << list.Out;
  EXPECT_EQ(follow(), 404);
}

// A logout that keeps the local configuration keeps the sync set-up the user was told would be
// kept: a login that reuses the configuration syncs the same folder again.
TEST(FirstUseE2eTest, ALogoutKeepingTheLocalConfigurationKeepsTheSyncSetup) {
  Started w;
  ASSERT_NO_FATAL_FAILURE(Start(&w));
  e2e::LocalFolder local;
  ASSERT_FALSE(local.Path().empty());
  const fs::path root = fs::path(local.Path()) / "Sync";
  e2e::Spit((root / "a.txt").string(), "alpha");
  e2e::Outcome setup = w->Cli({"sync", "setup", "--root", root.string(), "--default-everything"});
  ASSERT_EQ(setup.Code, 0) << Show(setup) << w->DaemonLog();
  e2e::Outcome trigger = w->Cli({"sync", "trigger"});
  ASSERT_EQ(trigger.Code, 0) << Show(trigger) << w->DaemonLog();

  e2e::Outcome logout = w->Cli({"logout", "--keeplocalconfig"}, "y\n");
  ASSERT_EQ(logout.Code, 0) << Show(logout) << w->DaemonLog();
  e2e::Outcome login = w->Cli({"login"}, "yes\n" + w->LoginToken("alice") + "\nyes\n");
  ASSERT_EQ(login.Code, 0) << Show(login) << w->DaemonLog();
  ASSERT_NE(login.Out.find("Use local config?"), std::string::npos) << Show(login);

  e2e::Outcome status = w->Cli({"status"});
  EXPECT_NE(status.Out.find("Path      : " + root.string()), std::string::npos) << Show(status) << w->DaemonLog();
  // And it syncs: a change on each side meets in both.
  e2e::Spit((root / "b.txt").string(), "bravo");
  e2e::DeviceUploads(w->Cloud(), "alice", "alice-phone", "phone.txt", "from the phone");
  trigger = w->Cli({"sync", "trigger"});
  ASSERT_EQ(trigger.Code, 0) << Show(trigger) << w->DaemonLog();
  EXPECT_TRUE(w->Cloud().files().Get("alice", "/sync/b.txt").has_value()) << w->DaemonLog();
  EXPECT_EQ(e2e::Slurp((root / "phone.txt").string()), "from the phone") << w->DaemonLog();
}

// Off a terminal, observe cannot show its live view: that is the outcome, with no raw line. The
// raw lines are --debug's, and those of --sync hold nothing of a backup.
TEST(FirstUseE2eTest, ObserveOffATerminalFailsAndItsSyncDebugStreamHoldsNoBackupRecord) {
  Started w;
  ASSERT_NO_FATAL_FAILURE(Start(&w));
  e2e::Outcome plain = w->Cli({"observe"});
  EXPECT_EQ(plain.Code, 1) << Show(plain);
  EXPECT_EQ(plain.Out, "") << Show(plain);
  EXPECT_NE(plain.Err.find("could not set up the terminal"), std::string::npos) << Show(plain);

  // A backup runs while the sync stream is watched; its uploads are held until the watch has seen
  // a few cycles.
  e2e::LocalFolder local;
  ASSERT_FALSE(local.Path().empty());
  const fs::path docs = fs::path(local.Path()) / "Docs";
  for (int i = 0; i < 20; ++i) e2e::Spit((docs / ("f" + std::to_string(i) + ".bin")).string(), std::string(300000, 'x'));
  const std::string out = local.Path() + "/sync.out";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The observer, into a file, for a few seconds.
    std::string cmd = std::string("exec timeout -s INT 8 env HOME='") + w->Home() + "' QORSAD_CONFIG_FILE='" +
                      w->Cloud().EndpointsFile() + "' " + QORSA_CLI_BINARY + " --port " + std::to_string(w->Port()) +
                      " observe --debug --sync > '" + out + "' 2>&1";
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // An idle daemon sends the stream's first lines only at its next 5 s report, so nothing shows
  // soon that the stream is in place: a real pause lets the call reach the daemon.
  std::this_thread::sleep_for(1s);
  e2e::Outcome add = w->Cli({"add", docs.string()});
  ASSERT_EQ(add.Code, 0) << Show(add) << w->DaemonLog();
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  const std::string lines = e2e::Slurp(out);
  EXPECT_NE(lines.find("io.dr"), std::string::npos) << "the stream ran\n" << lines;
  EXPECT_EQ(lines.find("backup"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("/Docs/"), std::string::npos) << lines;
}

// The library's own lines (a failed TLS handshake here) go to the daemon's log in its own form,
// never raw to its output; qorsa-cli shows its own error, not the library's.
TEST(FirstUseE2eTest, LibraryLogLinesNeverReachTheOutputRaw) {
  Started w;
  ASSERT_NO_FATAL_FAILURE(Start(&w));
  // A peer that speaks no TLS: the daemon's side of the handshake fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(w->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
  char buf[256];
  (void)::read(fd, buf, sizeof buf);
  ::close(fd);
  // qorsa-cli against the fake's gRPC port, whose certificate is not the daemon's.
  const std::string grpcPort = w->Cloud().GrpcTarget().substr(w->Cloud().GrpcTarget().rfind(':') + 1);
  std::string cmd = std::string("HOME='") + w->Home() + "' QORSAD_CONFIG_FILE='" + w->Cloud().EndpointsFile() + "' " +
                    QORSA_CLI_BINARY + " --port " + grpcPort + " status 2>&1";
  std::string cli;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) cli.append(buf, n);
    ::pclose(p);
  }
  // gRPC's own form: a severity letter, a date and a source file and line.
  const std::regex raw("(^|\n)[EIWD]\\d{4} \\d\\d:\\d\\d:\\d\\d|\\.cc:\\d+\\]");
  EXPECT_FALSE(std::regex_search(cli, raw)) << cli;
  EXPECT_FALSE(cli.empty());
  const std::string daemonOut = e2e::Slurp(w->Home() + "/qorsad.out");
  EXPECT_TRUE(e2e::Eventually([&] { return w->DaemonLog().find("grpc error: ") != std::string::npos; }, 10s))
      << w->DaemonLog();
  EXPECT_FALSE(std::regex_search(e2e::Slurp(w->Home() + "/qorsad.out"), raw)) << daemonOut;
}

// A stop takes well under a second on an idle machine; the bound leaves room for a loaded one
// and still tells it from a stop that waits on its clients.
constexpr auto kPromptStop = 3s;

// The fake cloud stops at once with the daemon connected, and started again on its ports with
// what it kept it is the same service: the daemon carries on without a restart, and its first
// request on a connection the old service held is no error. Its trash restore of a folder brings
// back what the folder held when it was deleted, and no more.
TEST(FirstUseE2eTest, TheCloudGoesAwayAndComesBackAsTheSameService) {
  Started w;
  ASSERT_NO_FATAL_FAILURE(Start(&w, {.PersistCloud = true}));
  w->Cloud().files().AddFile("alice", "/sync/before.txt", "before");
  e2e::Outcome ls = w->Cli({"ls", "/Sync"});
  ASSERT_EQ(ls.Code, 0) << Show(ls);
  const std::string rest = w->Cloud().RestBase(), grpc = w->Cloud().GrpcTarget();

  const auto begun = std::chrono::steady_clock::now();
  w->StopCloud();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kPromptStop);
  Error restarted = w->StartCloud();
  ASSERT_FALSE(restarted) << restarted.Message();
  EXPECT_EQ(w->Cloud().RestBase(), rest);
  EXPECT_EQ(w->Cloud().GrpcTarget(), grpc);
  ASSERT_TRUE(w->DaemonRunning());

  // The first download after the restart goes through.
  e2e::LocalFolder local;
  ASSERT_FALSE(local.Path().empty());
  e2e::Outcome dl = w->Cli({"download", "/Sync/before.txt", local.Path()});
  ASSERT_EQ(dl.Code, 0) << Show(dl) << w->DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] { return e2e::Slurp(local.Path() + "/before.txt") == "before"; }, 60s))
      << Show(w->Cli({"list", "downloads"})) << w->DaemonLog();
  e2e::Outcome status = w->Cli({"status"});
  EXPECT_EQ(status.Code, 0) << Show(status);
  EXPECT_EQ(status.Out.find("Not logged in"), std::string::npos) << Show(status);

  // The trash: b.txt left the folder before the folder went.
  fakecloud::Entry folder{.Path = "/sync/old", .Folder = true, .DeletedMs = 1700000002000};
  fakecloud::Entry a{.Path = "/sync/old/a.txt", .Content = "a", .DeletedMs = 1700000002000};
  fakecloud::Entry b{.Path = "/sync/old/b.txt", .Content = "b", .DeletedMs = 1700000001000};
  // The folder goes in last: a put makes the parents of what it puts live folders.
  for (const auto& e : {a, b, folder}) w->Cloud().files().Put("alice", e);
  e2e::Outcome restore = w->Cli({"trash", "restore", "/Sync/old"});
  ASSERT_EQ(restore.Code, 0) << Show(restore);
  EXPECT_EQ(w->Cloud().files().Get("alice", "/sync/old/a.txt")->DeletedMs, 0);
  EXPECT_NE(w->Cloud().files().Get("alice", "/sync/old/b.txt")->DeletedMs, 0);
  e2e::Outcome trash = w->Cli({"trash", "list", "-l"});
  EXPECT_NE(trash.Out.find("/sync/old/b.txt"), std::string::npos) << Show(trash);
}

// The program: SIGTERM ends it at once, and with --persist it keeps what it held.
TEST(FirstUseE2eTest, TheFakeCloudProgramStopsOnSigtermAndKeepsItsState) {
  e2e::LocalFolder dir;
  ASSERT_FALSE(dir.Path().empty());
  auto run = [&](std::string* first) -> pid_t {
    int p[2];
    if (::pipe(p) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], STDOUT_FILENO);
      ::close(p[0]);
      ::execl(QORSA_FAKECLOUD_BINARY, QORSA_FAKECLOUD_BINARY, "--dir", dir.Path().c_str(), "--persist", "--user",
              "demo", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(p[1]);
    char buf[512];
    ssize_t n;
    while (first->find("endpoints ") == std::string::npos && (n = ::read(p[0], buf, sizeof buf)) > 0) first->append(buf, size_t(n));
    ::close(p[0]);
    return pid;
  };
  auto stop = [&](pid_t pid) {
    const auto begun = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kPromptStop);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  };
  std::string one, two;
  pid_t pid = run(&one);
  ASSERT_GT(pid, 0);
  const std::string ca = e2e::Slurp(dir.Path() + "/ca.pem");
  stop(pid);
  pid = run(&two);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(two.substr(0, two.find("\nca ")), one.substr(0, one.find("\nca "))) << "the same ports\n" << one << two;
  EXPECT_EQ(e2e::Slurp(dir.Path() + "/ca.pem"), ca) << "the same CA";
  stop(pid);
}

}  // namespace firstuse_e2e_test
}  // namespace
}  // namespace qorsa
