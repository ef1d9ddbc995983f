// End-to-end runs: the fake cloud in-process, the built qorsad and the built qorsa-cli as
// processes, in a fresh home directory on loopback. Every wait has a limit, so a fault ends a
// test with the daemon's log instead of a hang.
//
//   auto w = e2e::World::Start();            // fake cloud with the seeded account "alice"
//   ASSERT_TRUE(w) << w.error().Message();
//   ASSERT_FALSE((*w)->StartDaemon());
//   ASSERT_FALSE((*w)->Login("alice", "alice-laptop"));
//   e2e::Outcome o = (*w)->Cli({"status"});  // o.Code, o.Out, o.Err
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "tools/testsupport/eventually.h"
#include "tools/fakecloud/fakecloud.h"

// Only the users of Channel() and Context() parse gRPC's headers: they include tools/e2e/rpc.h.
namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace qorsa::e2e {

using namespace std::chrono_literals;

struct Outcome {
  int Code = -1;  // the exit code; -1 when a signal or the limit ended the run
  bool TimedOut = false;
  std::string Out, Err;
};
// The outcome as a failure message shows it: the exit, then both streams.
std::string Show(const Outcome& o);

// An account of the fake as the seeded one is: "<name>@qorsa.example", a personal account
// with room to spare.
fakecloud::Account SeededAccount(const std::string& username);

// What qorsa-cli says when the daemon did not answer its greeting in time.
inline constexpr std::string_view kHelloMissed = "did not respond to query within deadline";

struct Options {
  std::vector<std::string> Users{"alice"};  // seeded with SeededAccount
  std::chrono::milliseconds DaemonStartLimit = 60s;
  std::chrono::milliseconds DaemonStopLimit = 60s;
  std::chrono::milliseconds CliLimit = 60s;
  // The fake keeps its state in its folder, so that RestartCloud brings back the same service.
  bool PersistCloud = false;
  // What the fake's update repository offers; empty leaves the fake's own.
  std::string ReleasedVersion;
  // qorsad started by root runs without the capabilities that read past a file's mode, as a
  // service run by a user does (see ReadOverrideDroppable).
  bool DropReadOverride = false;
};

// Whether a daemon started with DropReadOverride can run here: the test runs as a user, or as
// root that may narrow a child's capabilities.
bool ReadOverrideDroppable();

class World {
 public:
  static Result<std::unique_ptr<World>> Start(Options options = {});
  ~World();  // stops the daemon and removes the home directory

  fakecloud::FakeCloud& Cloud() { return *cloud_; }
  // Stops the fake cloud as a stopped service goes (the daemon's connections drop with it);
  // with PersistCloud, StartCloud then starts it again on its ports with what it held.
  void StopCloud();
  Error StartCloud();
  const std::string& Home() const { return home_; }
  std::string DataDir() const { return home_ + "/.qorsad"; }
  int Port() const { return port_; }

  // Starts qorsad on the world's port and waits until its loop answers Hello.
  Error StartDaemon();
  // SIGTERM, then the exit code; an error when it did not end within the limit (then killed).
  Result<int> StopDaemon();
  // SIGKILL, as a crash or power loss ends it: nothing of its own stop runs.
  void KillDaemon();
  bool DaemonRunning();
  // The running qorsad's process id; -1 when none runs.
  pid_t DaemonPid() const { return daemon_; }
  // What qorsad wrote to its standard output and error, then its log file.
  std::string DaemonLog() const;
  // The running qorsad's threads with their stacks, as gdb shows them; "" when none runs.
  std::string DaemonThreads() const;

  // One run of qorsa-cli against the daemon, with the given standard input; run again when the
  // daemon missed the greeting's deadline (kHelloMissed), at most three times.
  Outcome Cli(std::vector<std::string> args, const std::string& input = "") const;
  // The personal login token that the fake issues for the user, as it is pasted.
  std::string LoginToken(const std::string& username);
  // `qorsa-cli login` with the user's personal token, naming the new device.
  Error Login(const std::string& username, const std::string& deviceName);

  // The local API as a front end sees it, with the daemon's API token (tools/e2e/rpc.h).
  std::shared_ptr<grpc::Channel> Channel();
  std::unique_ptr<grpc::ClientContext> Context(std::chrono::seconds limit = 30s);

 private:
  World() = default;
  std::vector<std::string> ChildEnv() const;
  Error startDaemonOnce();
  Outcome cliOnce(const std::vector<std::string>& args, const std::string& input) const;

  Options options_;
  std::string home_;
  int port_ = 0;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::string endpointsFile_;
  pid_t daemon_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
  std::string channelToken_;
};

// Waits for f to hold, at most the limit (30 s unless given); its last answer.
using testsupport::Eventually;

// A file's bytes; "" when it cannot be read.
std::string Slurp(const std::string& path);
// Writes the file whole, making its folders first.
void Spit(const std::string& path, const std::string& bytes);
// A fresh folder under /var/tmp, for folders the daemon backs up (it refuses those under /tmp,
// where the home directory is); removed with what it holds at the end. Empty when none could be made.
class LocalFolder {
 public:
  LocalFolder();
  ~LocalFolder();
  LocalFolder(const LocalFolder&) = delete;
  LocalFolder& operator=(const LocalFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};
// Files by their path below a folder, each with the MD5 of its content.
using FileSums = std::map<std::string, std::string>;
// The regular files below root; the download cache's folder is the daemon's own and left out.
FileSums LocalFiles(const std::string& root);
// What differs between two trees, a line per path ("  extra", "  changed", "  missing"); empty
// when they are equal.
std::string Differences(const FileSums& got, const FileSums& want);
// The live files of the user's tree in the fake below prefix ("/sync/"), keyed without it.
FileSums RemoteFiles(fakecloud::FakeCloud& cloud, const std::string& user, const std::string& prefix);
// Another device of the user uploads a file into the sync area: the fake stores it (modified at
// modifiedMs, the fake's own default time when 0) and the push connection tells of it. rel is
// the path below the area's root, without a leading "/".
void DeviceUploads(fakecloud::FakeCloud& cloud, const std::string& user, const std::string& device,
                   const std::string& rel, const std::string& content, int64_t modifiedMs = 0);
// The job id of a "started download <id>" or "started upload <id>" line; "" when none.
std::string StartedId(const std::string& out);
// A loopback port that no one listens on now.
Result<int> FreePort();
// This process's environment for a child program, with HOME and QORSAD_CONFIG_FILE set to these.
std::vector<std::string> ChildEnvironment(const std::string& home, const std::string& configFile);
// Starts the program args[0] in that environment, its output appended to outPath. Safe beside
// the test's other threads: all is made before the child exists, which then only opens and
// execs; a forked child that allocates can hang on a lock another thread held at the fork.
Result<pid_t> Spawn(std::vector<std::string> args, const std::string& home, const std::string& configFile,
                    const std::string& outPath);
// Ends a spawned program when it goes: SIGTERM, then waits for it.
struct Terminated {
  explicit Terminated(pid_t p) : pid(p) {}
  pid_t pid = -1;
  Terminated(const Terminated&) = delete;
  Terminated& operator=(const Terminated&) = delete;
  ~Terminated();
};

}  // namespace qorsa::e2e
