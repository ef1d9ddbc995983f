#include "tools/e2e/e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "pkg/crypto/md5/md5.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/apitoken/apitoken.h"
#include "tools/e2e/rpc.h"
#include "tools/fakecloud/files.h"

extern char** environ;

namespace qorsa::e2e {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The socket is closed before the daemon binds, so nothing of ours shares the port with it.
LocalFolder::LocalFolder() {
  std::string tmpl = "/var/tmp/qorsa-e2e-XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

LocalFolder::~LocalFolder() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {

// Whether a listener could bind port on loopback now; 0 asks the kernel for any.
Result<int> BindTest(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(errors::Errorf("socket: {}", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return errors::Fail(errors::Errorf("bind: {}", std::strerror(e)));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// The first port the kernel hands out on its own (to outgoing connections and to listeners
// on port 0).
int EphemeralFloor() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0;
  return in >> lo && lo > 2048 ? lo : 32768;
}

}  // namespace

// A port below the kernel's own range: between the pick and the daemon's bind, no outgoing
// connection of another test can take it, and a random pick keeps parallel tests apart.
Result<int> FreePort() {
  static const int floor = EphemeralFloor();
  const int lo = std::max(1024, floor - 12000);
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> in(lo, floor - 1);
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto port = BindTest(in(pick))) return port;
  }
  return BindTest(0);
}

namespace {

// argv and envp are built before the fork: the child of a threaded process may only exec.
struct Exec {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
  void Seal() {
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// Ends the child at once and reaps it.
void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Every thread's stack of the running process, as gdb prints them, into outPath; what went
// wrong instead when gdb is missing or fails. Bounded, so that a stuck attach cannot outlast
// the test's own limit (an end-to-end test has 300 s): reading the debug information of the
// sanitizer build's libraries takes gdb some 40 s on an idle machine and more than a minute on
// a loaded one.
constexpr int kThreadDumpSeconds = 180;

std::string ThreadDump(pid_t pid, const std::string& outPath) {
  const std::string p = std::to_string(pid);
  std::vector<std::string> args = {"timeout", "-k", "5", std::to_string(kThreadDumpSeconds), "gdb", "-batch", "-nx", "-p", p,
                                   "-ex", "set pagination off", "-ex", "thread apply all bt"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t gdb = -1;
  int rc = ::posix_spawnp(&gdb, "timeout", &fa, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::string("[no thread dump: cannot start timeout/gdb: ") + std::strerror(rc) + "]";
  int status = 0;
  while (::waitpid(gdb, &status, 0) < 0 && errno == EINTR) {
  }
  std::string out = Slurp(outPath);
  // timeout answers 124 when it ended gdb, and its kill after the grace ends itself as well.
  if ((WIFEXITED(status) && WEXITSTATUS(status) == 124) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
    out += "\n[gdb did not finish within " + std::to_string(kThreadDumpSeconds) + " s]";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out += "\n[gdb ended with status " + std::to_string(status) + "; is gdb installed (scripts/install-deps)?]";
  }
  return out;
}

}  // namespace

fakecloud::Account SeededAccount(const std::string& username) {
  fakecloud::Account a;
  a.Username = username;
  a.Customer.set_email(username + "@qorsa.example");
  a.Customer.set_account_type(net::qorsa::openapi::customer::v2::AccountType(1));
  a.Customer.set_usage_bytes(1000);
  a.Customer.set_quota_bytes(1000000000);
  a.Customer.mutable_branding_info()->set_brand_name("Qorsa");
  return a;
}

Result<std::unique_ptr<World>> World::Start(Options options) {
  std::unique_ptr<World> w(new World());
  w->options_ = std::move(options);
  char tmpl[] = "/tmp/qorsa-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return errors::Fail(errors::Errorf("mkdtemp: {}", std::strerror(errno)));
  w->home_ = tmpl;
  std::error_code ec;
  std::filesystem::create_directories(w->home_ + "/cloud", ec);
  if (ec) return errors::Fail(errors::Errorf("mkdir: {}", ec.message()));
  if (Error e = w->StartCloud()) return errors::Fail(e);
  for (const auto& u : w->options_.Users) w->cloud_->state().AddAccount(SeededAccount(u));
  auto port = FreePort();
  if (!port) return errors::Fail(port.error());
  w->port_ = *port;
  return w;
}

void World::StopCloud() { cloud_.reset(); }

Error World::StartCloud() {
  fakecloud::Options co{.Dir = home_ + "/cloud", .Persist = options_.PersistCloud};
  if (!options_.ReleasedVersion.empty()) co.ReleasedVersion = options_.ReleasedVersion;
  auto cloud = fakecloud::FakeCloud::Start(co);
  if (!cloud) return cloud.error();
  cloud_ = std::move(*cloud);
  endpointsFile_ = cloud_->EndpointsFile();
  return {};
}

World::~World() {
  if (daemon_ > 0) {
    // A test that ends with the daemon running has no one to show a failed stop to.
    if (auto stopped = StopDaemon(); !stopped) std::fprintf(stderr, "%s\n", stopped.error().Message().c_str());
  }
  channel_.reset();
  cloud_.reset();
  if (!home_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
}

std::vector<std::string> ChildEnvironment(const std::string& home, const std::string& configFile) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // The given values replace these; a caller's API token or certificate would point the
    // programs elsewhere.
    if (v.starts_with("HOME=") || v.starts_with("QORSAD_CONFIG_FILE=") || v.starts_with("QORSA_API_TOKEN=") ||
        v.starts_with("QORSAD_TLS_CERT_FILE=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("HOME=" + home);
  env.push_back("QORSAD_CONFIG_FILE=" + configFile);
  return env;
}

// The cloud's last endpoints: a client also runs while the cloud is stopped.
std::vector<std::string> World::ChildEnv() const { return ChildEnvironment(home_, endpointsFile_); }

Terminated::~Terminated() {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

Result<pid_t> Spawn(std::vector<std::string> args, const std::string& home, const std::string& configFile,
                    const std::string& outPath) {
  Exec x;
  x.args = std::move(args);
  x.env = ChildEnvironment(home, configFile);
  x.Seal();
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, x.argv[0], &fa, nullptr, x.argv.data(), x.envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return errors::Fail(errors::Errorf("spawn {}: {}", x.args[0], std::strerror(rc)));
  return pid;
}

Error World::StartDaemon() {
  // The free port is only free when it was picked: another test may take it before qorsad
  // binds it, and then a new one is picked.
  for (int attempt = 0;; ++attempt) {
    Error err = startDaemonOnce();
    if (!err || attempt == 2 || !DaemonLog().contains("Address already in use")) return err;
    auto port = FreePort();
    if (!port) return err;
    port_ = *port;
  }
}

namespace {
// The built program, or a copy that the environment names: a long soak goes on with its copies
// while the tree is built again.
std::string Program(const char* variable, const char* built) {
  const char* v = std::getenv(variable);
  return v && *v ? v : built;
}
}  // namespace

namespace {

// Root's program gets its capabilities from the bounding set at exec: without these two it
// reads only what a folder's mode allows.
bool DropReadOverrideHere() {
  if (::geteuid() != 0) return true;
  return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
         ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

}  // namespace

bool ReadOverrideDroppable() {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(DropReadOverrideHere() ? 0 : 1);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Error World::startDaemonOnce() {
  if (daemon_ > 0) return errors::New("qorsad runs already");
  Exec x;
  x.args = {Program("QORSA_E2E_QORSAD", QORSAD_BINARY), "port", std::to_string(port_)};
  x.env = ChildEnv();
  x.Seal();
  const std::string logPath = home_ + "/qorsad.out";
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return errors::Errorf("open {}: {}", logPath, std::strerror(errno));
  // A daemon started from the main thread ends with the program that started it, so a test or
  // benchmark killed outright leaves no qorsad behind. Only from the main thread: the signal
  // follows the thread that forked, and a worker may end long before the program does.
  const pid_t parent = ::getpid();
  const bool endWithParent = ::gettid() == parent;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    return errors::Errorf("fork: {}", std::strerror(errno));
  }
  if (pid == 0) {
    if (endWithParent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(125);
    ::dup2(log, 1);
    ::dup2(log, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (options_.DropReadOverride && !DropReadOverrideHere()) ::_exit(126);
    ::execve(x.argv[0], x.argv.data(), x.envp.data());
    ::_exit(127);
  }
  ::close(log);
  daemon_ = pid;
  channel_.reset();

  const auto deadline = Clock::now() + options_.DaemonStartLimit;
  while (Clock::now() < deadline) {
    if (!DaemonRunning()) return errors::Errorf("qorsad ended at start:\n{}", DaemonLog());
    if (Slurp(DataDir() + "/api.token").size() >= 64) {
      auto stub = api::Qorsa::NewStub(Channel());
      api::HelloResponse hello;
      if (stub->Hello(Context(2s).get(), {}, &hello).ok()) return {};
    }
    std::this_thread::sleep_for(50ms);
  }
  return errors::Errorf("qorsad did not answer Hello within the limit:\n{}", DaemonLog());
}

bool World::DaemonRunning() {
  if (daemon_ <= 0) return false;
  int status = 0;
  if (::waitpid(daemon_, &status, WNOHANG) == 0) return true;
  daemon_ = -1;
  return false;
}

Result<int> World::StopDaemon() {
  if (daemon_ <= 0) return errors::Fail(errors::New("qorsad does not run"));
  pid_t pid = daemon_;
  daemon_ = -1;
  channel_.reset();
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + options_.DaemonStopLimit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      // Where it hangs is the one clue a stuck stop leaves: the threads are taken before the kill.
      std::string threads = ThreadDump(pid, home_ + "/qorsad.threads");
      Kill(pid);
      return errors::Fail(errors::Errorf("qorsad did not stop within the limit:\n{}\n--- qorsad's threads at the limit:\n{}",
                                         DaemonLog(), threads));
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!WIFEXITED(status)) return errors::Fail(errors::Errorf("qorsad ended by signal {}", WTERMSIG(status)));
  return WEXITSTATUS(status);
}

void World::KillDaemon() {
  if (daemon_ <= 0) return;
  channel_.reset();
  Kill(daemon_);
  daemon_ = -1;
}

std::string World::DaemonThreads() const {
  return daemon_ > 0 ? ThreadDump(daemon_, home_ + "/qorsad.threads") : std::string();
}

std::string World::DaemonLog() const {
  return Slurp(home_ + "/qorsad.out") + Slurp(DataDir() + "/qorsabackup.log");
}

std::string Show(const Outcome& o) {
  return "exit " + std::to_string(o.Code) + (o.TimedOut ? " (timed out)" : "") + "\nout:\n" + o.Out + "\nerr:\n" + o.Err;
}

Outcome World::Cli(std::vector<std::string> args, const std::string& input) const {
  // qorsa-cli gives the daemon 2 s to answer its greeting, and a sanitizer daemon on a machine
  // short of CPU can miss that. The greeting comes before the command does anything, so running
  // it again is safe; a daemon that never answers still fails every attempt.
  constexpr int kAttempts = 3;
  Outcome r;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    r = cliOnce(args, input);
    if (r.Code == 0 || r.Err.find(kHelloMissed) == std::string::npos) break;
    fmt::print(stderr, "[e2e] qorsa-cli {}: the daemon missed the greeting's deadline (attempt {} of {})\n",
               args.empty() ? "" : args.front(), attempt, kAttempts);
  }
  return r;
}

Outcome World::cliOnce(const std::vector<std::string>& args, const std::string& input) const {
  Outcome r;
  Exec x;
  x.args = {Program("QORSA_E2E_CLI", QORSA_CLI_BINARY), "--port", std::to_string(port_)};
  x.args.insert(x.args.end(), args.begin(), args.end());
  x.env = ChildEnv();
  x.Seal();
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return r;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(x.argv[0], x.argv.data(), x.envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The input is small: it fits the pipe, so writing it first cannot block on a reader.
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(in[1]);
  const auto deadline = Clock::now() + options_.CliLimit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.Out, &r.Err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.TimedOut = true;
      break;
    }
    int n = ::poll(fds, 2, int(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, size_t(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (r.TimedOut) {
    Kill(pid);
    r.Err += "\n[qorsa-cli did not end within the limit]";
    return r;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string World::LoginToken(const std::string& username) {
  return cloud_->idp().IssuePastedLoginToken(username);
}

Error World::Login(const std::string& username, const std::string& deviceName) {
  Outcome o = Cli({"login"}, "yes\n" + LoginToken(username) + "\n" + deviceName + "\n");
  if (o.Code != 0) {
    return errors::Errorf("qorsa-cli login ended with {}:\n{}\n{}\n--- qorsad:\n{}", o.Code, o.Out, o.Err,
                          DaemonLog());
  }
  return {};
}

std::shared_ptr<grpc::Channel> World::Channel() {
  std::string token = Slurp(DataDir() + "/api.token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (!channel_ || token != channelToken_) {
    grpc::SslCredentialsOptions cred;
    cred.pem_root_certs = Slurp(QORSAD_CERT_FILE);
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("qorsad");
    // The start polls this channel before qorsad listens: after that refused connection gRPC's
    // own back-off (1 s, then growing) failed every poll at once for a second or more after the
    // daemon was ready, so attempts follow each other by gRPC's smallest pause. The minimum is
    // the limit of one attempt, handshake included: generous, for a loaded machine.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 5000);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(cred), args);
    channelToken_ = token;
  }
  return channel_;
}

std::unique_ptr<grpc::ClientContext> World::Context(std::chrono::seconds limit) {
  if (!channel_) Channel();
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + limit);
  ctx->AddMetadata(std::string(apitoken::kMetadataKey), channelToken_);
  return ctx;
}

FileSums LocalFiles(const std::string& root) {
  namespace fs = std::filesystem;
  FileSums out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Lexically: the daemon may remove an entry (a download's temporary file) while the walk passes it.
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (rel.starts_with(".qorsaclouddownload")) continue;
    if (!it->is_regular_file(ec)) continue;
    out[rel] = md5::Checksum(Slurp(it->path().string()));
  }
  return out;
}

std::string Differences(const FileSums& got, const FileSums& want) {
  std::ostringstream o;
  for (const auto& [p, m] : got) {
    auto it = want.find(p);
    if (it == want.end()) o << "  extra   " << p << "\n";
    else if (it->second != m) o << "  changed " << p << "\n";
  }
  for (const auto& [p, m] : want) {
    if (!got.contains(p)) o << "  missing " << p << "\n";
  }
  return o.str();
}

FileSums RemoteFiles(fakecloud::FakeCloud& cloud, const std::string& user, const std::string& prefix) {
  FileSums out;
  cloud.files().WithTree(user, [&](std::map<std::string, fakecloud::Entry>& t) {
    for (const auto& [path, e] : t) {
      if (e.Folder || e.DeletedMs != 0 || !path.starts_with(prefix)) continue;
      out[path.substr(prefix.size())] = e.Md5;
    }
  });
  return out;
}

void DeviceUploads(fakecloud::FakeCloud& cloud, const std::string& user, const std::string& device,
                   const std::string& rel, const std::string& content, int64_t modifiedMs) {
  cloud.files().AddFile(user, "/sync/" + rel, content, modifiedMs);
  fakecloud::PushEvent e;
  e.Type = "NEW_UPLOAD";
  e.From = "/" + user + "/Qorsa/Sync/" + rel;
  e.ActorDevice = device;
  e.Md5 = md5::Checksum(content);
  e.Size = int64_t(content.size());
  cloud.Publish(user, e);
}

std::string StartedId(const std::string& out) {
  size_t at = out.find("started ");
  if (at == std::string::npos) return "";
  at = out.find(' ', at + 8);
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  return out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

}  // namespace qorsa::e2e
