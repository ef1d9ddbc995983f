// The built qorsa-cli against the built qorsad, both as processes, on a fresh home directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <httplib.h>

#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpc/qorsad/qorsad.h"
#include "pkg/rpcerror/rpcerror.h"
#include "tools/e2e/e2e.h"

namespace {
namespace integration_test {

// Each test declares its TempDir before its Daemon, so on the way out the daemon is killed first
// and the tree is removed with no process left writing in it.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/qorsa-cli-it-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a literal.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A code of -1 means the client died by a signal, and 127 that it could not be executed at all.
struct Outcome {
  int code = -1;
  std::string out, err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// End of file comes only when no process holds the write end any more, so a caller closes its own
// copy before reading. A read error ends the loop too and returns what had arrived.
std::string ReadFd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Called only in a forked child, so the test process keeps its own environment. The two variables
// are cleared so that settings of the machine cannot leak in, and env is applied last so that a
// case can set them again.
void SetEnv(const std::string& home, const EnvList& env) {
  setenv("HOME", home.c_str(), 1);
  setenv("QORSAD_CONFIG_FILE", (home + "/no-config.ini").c_str(), 1);
  unsetenv("QORSA_API_TOKEN");
  unsetenv("QORSAD_TLS_CERT_FILE");
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
}

// The result points into the strings of args, which must stay alive and unchanged until execv. The
// closing null is how execv finds the end of the list.
std::vector<char*> Argv(const char* prog, std::vector<std::string>& args) {
  std::vector<char*> a{const_cast<char*>(prog)};
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  return a;
}

// Runs the client to its end with standard input closed.
Outcome RunCli(std::vector<std::string> args, const std::string& home, const EnvList& env = {}) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(0);
    SetEnv(home, env);
    auto a = Argv(QORSA_CLI_BINARY, args);
    execv(QORSA_CLI_BINARY, a.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  // While the parent held these write ends, ReadFd would never see end of file and would wait for
  // ever.
  close(out[1]);
  close(err[1]);
  Outcome r;
  // The client writes little; reading one pipe after the other cannot block it.
  r.out = ReadFd(out[0]);
  r.err = ReadFd(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// On failure the test is marked as failed but goes on, with port 0.
int FreePort() {
  auto port = qorsa::e2e::FreePort();
  EXPECT_TRUE(port) << port.error().Message();
  return port.value_or(0);
}

// A bare TCP connect: true means that the port accepts connections, not that the daemon answers
// requests yet.
bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The daemon as a child process; its output goes to a file in home.
class Daemon {
 public:
  // Returns right after the fork, so the caller must use WaitListening before talking to the
  // daemon.
  Daemon(const std::string& home, int port) {
    pid_ = fork();
    if (pid_ == 0) {
      std::string log = home + "/qorsad.out";
      freopen(log.c_str(), "w", stdout);
      // Append mode keeps this second opening from emptying the file again, and puts each stderr
      // write at its current end.
      freopen(log.c_str(), "a", stderr);
      SetEnv(home, {});
      std::vector<std::string> args{"port", std::to_string(port)};
      auto a = Argv(QORSAD_BINARY, args);
      execv(QORSAD_BINARY, a.data());
      _exit(127);
    }
  }
  ~Daemon() {
    // Ends the daemon when a failed assertion leaves the test early. After Terminate, or an exit
    // seen by WaitListening, pid_ is -1; the check matters because kill with -1 signals every
    // process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool WaitListening(int port) {
    bool listening = false;
    (void)qorsa::e2e::Eventually([&] {
      listening = Listening(port);
      // A daemon that fails at start ends the wait at once instead of after 30 seconds. This
      // waitpid reaps it, so the pid is forgotten here and the destructor leaves it alone.
      if (!listening && pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      return listening || pid_ == -1;
    }, std::chrono::seconds(30));
    return listening;
  }
  // SIGTERM, then the exit code (-1 for a death by signal, -2 when the process had not ended
  // within limit and was killed).
  int Terminate(std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Needs a live child, so call it only after WaitListening has returned true and at most once.
    kill(pid_, SIGTERM);
    int status = 0;
    // waitpid gives 0 while the child still runs, and any other result ends the polling.
    if (!qorsa::e2e::Eventually([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, limit)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -2;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CliAgainstQorsadTest, TokenChecksStatusAndNoDaemon) {
  TempDir home;
  const int port = FreePort();
  const std::string portArg = std::to_string(port);
  const std::string tokenFile = home.path + "/.qorsad/api.token";
  {
    Daemon d(home.path, port);
    ASSERT_TRUE(d.WaitListening(port)) << ReadFile(home.path + "/qorsad.out");
    // Takes the token without the newline that follows it; the next check catches a file that is
    // missing or short.
    const std::string rightToken = ReadFile(tokenFile).substr(0, 64);
    ASSERT_EQ(rightToken.size(), 64u);

    struct Case {
      const char* name;
      EnvList env;
      std::string err;  // must appear in standard error
    };
    // The right length and alphabet, so the client accepts it and the refusal comes from the
    // daemon. The value "wrong" already fails in the client, hence the two different messages.
    const std::string zeros(64, '0');
    const Case refused[] = {
        {"malformed", {{"QORSA_API_TOKEN", "wrong"}},
         "Error: cannot read the API token of qorsad from " + tokenFile + " (or QORSA_API_TOKEN): "},
        {"well-formed but wrong", {{"QORSA_API_TOKEN", zeros}},
         "Error: qorsad refused the API token from QORSA_API_TOKEN: wrong API token"},
    };
    for (const auto& c : refused) {
      Outcome o = RunCli({"--port", portArg, "status"}, home.path, c.env);
      EXPECT_EQ(o.code, 1) << c.name;
      EXPECT_NE(o.err.find(c.err), std::string::npos) << c.name << ": " << o.err;
      EXPECT_NE(o.err.find("Usage: qorsa-cli status"), std::string::npos) << c.name << ": " << o.err;
      EXPECT_EQ(o.out, "") << c.name;
      // The token file still holds the right token during these runs, and no error text may reveal
      // it.
      EXPECT_EQ(o.err.find(rightToken), std::string::npos) << c.name;
    }

    // A stale token file (the daemon keeps the token it started with) is named by its path.
    std::ofstream(tokenFile, std::ios::trunc) << zeros << "\n";
    // With no QORSA_API_TOKEN set the client reads the file, so the message must name the file and
    // not the variable.
    Outcome stale = RunCli({"--port", portArg, "status"}, home.path);
    EXPECT_EQ(stale.code, 1);
    EXPECT_NE(stale.err.find("Error: qorsad refused the API token from " + tokenFile + ": "), std::string::npos)
        << stale.err;
    // Put back for the runs below, which have to get past the token check to reach the login
    // state.
    std::ofstream(tokenFile, std::ios::trunc) << rightToken << "\n";

    // The right token: nobody is logged in on a fresh data directory, which the client reports
    // as its one error line, never a crash.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", portArg, "status"},
                                                 std::vector<std::string>{"--port", portArg, "status", "--json"}}) {
      Outcome o = RunCli(args, home.path);
      EXPECT_EQ(o.code, 1) << args.back() << ": " << o.err;
      EXPECT_EQ(o.err, "ERROR  Not logged in\n") << args.back();
      EXPECT_EQ(o.out, "") << args.back();
    }
    // Waits for the process to end, so the next run finds nobody on the port.
    EXPECT_EQ(d.Terminate(), 0) << ReadFile(home.path + "/qorsad.out");
  }

  // With the daemon gone: the connection error with the usage.
  Outcome gone = RunCli({"--port", portArg, "status"}, home.path);
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.err.find("Error: Could not connect to qorsad. Is it running on 127.0.0.1:" + portArg + " ?"),
            std::string::npos)
      << gone.err;
  EXPECT_NE(gone.err.find("Usage: qorsa-cli status"), std::string::npos) << gone.err;
}

// A hook endpoint on loopback that keeps what it receives.
class HookServer {
 public:
  HookServer() {
    // The handler runs on the server's own threads, while AwaitBody reads from the test's thread;
    // both take mu_.
    server_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      agents_.push_back(req.get_header_value("User-Agent"));
      res.set_content("ok", "text/plain");
    });
    // Binding happens before the thread starts, so Url() has the real port as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the server runs is ignored by the library, and the join would then wait
    // for ever: wait until it serves.
    (void)qorsa::e2e::Eventually([this] { return server_.is_running(); });
  }
  ~HookServer() {
    // stop() makes listen_after_bind return, without which the join would not end.
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // Waits until a body holding text has arrived; returns its User-Agent, or "" on time-out.
  std::string AwaitBody(const std::string& text) {
    // Bodies are never dropped, so one that came before the call is found as well, and the
    // earliest match wins. A matching request without a User-Agent also gives "".
    std::string agent;
    (void)qorsa::e2e::Eventually([&] {
      // Locked anew for each poll, which lets the handler add bodies in between.
      std::lock_guard lock(mu_);
      for (size_t j = 0; j < bodies_.size(); ++j) {
        if (bodies_[j].find(text) != std::string::npos) {
          agent = agents_[j];
          return true;
        }
      }
      return false;
    }, std::chrono::seconds(5));
    return agent;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  // Filled together under mu_: agents_[j] belongs to bodies_[j].
  std::vector<std::string> bodies_, agents_;
};

std::string ErrorText(const grpc::Status& st) {
  return qorsa::rpcerror::FromError(qorsa::rpcerror::FromStatus(st)).Message();
}

// Gives -1 when the error carries no record with a code, which cannot be mistaken for the codes
// expected below.
int ErrorCode(const grpc::Status& st) {
  auto rec = qorsa::rpcerror::ToQerror(qorsa::rpcerror::FromError(qorsa::rpcerror::FromStatus(st)));
  return rec ? rec->code() : -1;
}

// The steps build on each other: the hook is added first so that the pause and resume messages
// have somewhere to go, and removed last so that the list ends empty.
TEST(DaemonOperationsTest, StatusPauseAndHooksOverTheLocalApi) {
  TempDir home;
  // Declared before the daemon, so the endpoint outlives it and is still there for hooks sent
  // during the stop.
  HookServer hooks;
  const int port = FreePort();
  Daemon d(home.path, port);
  ASSERT_TRUE(d.WaitListening(port)) << ReadFile(home.path + "/qorsad.out");

  qorsa::qorsadclient::DialOptions o;
  o.rootPem = ReadFile(QORSAD_CERT_FILE);
  // Read only after WaitListening, when the daemon has its token file in place.
  o.apiToken = ReadFile(home.path + "/.qorsad/api.token").substr(0, 64);
  auto cli = qorsa::qorsadclient::Cli::NewCli("127.0.0.1:" + std::to_string(port), "0.17.159692", o);
  ASSERT_TRUE(cli.has_value()) << cli.error().Message();
  auto stub = api::Qorsa::NewStub((*cli)->channel());
  // A gRPC client context serves one call only, so each call gets a new one with its own
  // ten-second limit.
  auto ctx = [&] { return (*cli)->NewContext(std::chrono::seconds(10)); };

  api::HelloResponse hello;  // waits for the request loop
  ASSERT_TRUE(stub->Hello(ctx().get(), {}, &hello).ok());
  EXPECT_FALSE(hello.daemoninfo().loggedin());

  api::StatusResponse status;
  EXPECT_EQ(ErrorText(stub->Status(ctx().get(), {}, &status)), "Not logged in");

  api::WebhookAddRequest add;
  add.set_url(hooks.Url());
  add.set_method("POST");
  api::WebhookAddResponse added;
  ASSERT_TRUE(stub->WebhookAdd(ctx().get(), add, &added).ok());
  // Adding a hook sends it a test message at once, which proves the delivery before the pause
  // relies on it.
  EXPECT_EQ(hooks.AwaitBody("Your webhook is working!"), "QorsaCli webhook");
  api::WebhookAddRequest bad;
  bad.set_url("file:///etc/passwd");
  bad.set_method("POST");
  EXPECT_EQ(ErrorText(stub->WebhookAdd(ctx().get(), bad, &added)), "Invalid hook");

  api::WebhookListResponse list;
  ASSERT_TRUE(stub->WebhookList(ctx().get(), {}, &list).ok());
  // Just one entry: the refused file URL was not stored.
  EXPECT_EQ(list.result(), "Listing 1 webhooks:\n" + hooks.Url());

  api::PauseAllRequest pause;
  // 1800 seconds is 30 minutes, the "30m0s" of the message awaited below.
  pause.set_durationseconds(1800);
  api::PauseAllResponse paused;
  ASSERT_TRUE(stub->PauseAll(ctx().get(), pause, &paused).ok());
  EXPECT_EQ(hooks.AwaitBody("qorsad is pausing for 30m0s on "), "QorsaCli webhook");
  // A pause during a pause is an error with its own code, as is a resume when nothing is paused.
  EXPECT_EQ(ErrorCode(stub->PauseAll(ctx().get(), pause, &paused)), 320);
  api::ResumeAllResponse resumed;
  ASSERT_TRUE(stub->ResumeAll(ctx().get(), {}, &resumed).ok());
  EXPECT_NE(hooks.AwaitBody("qorsad is resuming on "), "");
  EXPECT_EQ(ErrorCode(stub->ResumeAll(ctx().get(), {}, &resumed)), 321);

  api::WebhookRemoveRequest rm;
  rm.set_url(hooks.Url());
  api::WebhookRemoveResponse removed;
  ASSERT_TRUE(stub->WebhookRemove(ctx().get(), rm, &removed).ok());
  ASSERT_TRUE(stub->WebhookList(ctx().get(), {}, &list).ok());
  EXPECT_EQ(list.result(), "No webhooks :(");
  EXPECT_EQ(d.Terminate(), 0) << ReadFile(home.path + "/qorsad.out");
}

TEST(DaemonOperationsTest, TerminationWithACancelledStateStreamEndsWithZero) {
  TempDir home;
  const int port = FreePort();
  Daemon d(home.path, port);
  ASSERT_TRUE(d.WaitListening(port)) << ReadFile(home.path + "/qorsad.out");

  qorsa::qorsadclient::DialOptions o;
  o.rootPem = ReadFile(QORSAD_CERT_FILE);
  o.apiToken = ReadFile(home.path + "/.qorsad/api.token").substr(0, 64);
  auto cli = qorsa::qorsadclient::Cli::NewCli("127.0.0.1:" + std::to_string(port), "0.17.159692", o);
  ASSERT_TRUE(cli.has_value()) << cli.error().Message();
  auto stub = api::Qorsa::NewStub((*cli)->channel());
  {
    auto ctx = (*cli)->NewContext(std::chrono::seconds(30));
    auto reader = stub->StreamAppState(ctx.get(), {});
    api::StreamAppStateResponse m;
    // The first message proves that the daemon is serving the stream, so the cancel hits an open
    // one and not a call still on its way.
    ASSERT_TRUE(reader->Read(&m));
    ctx->TryCancel();
    // Waits for the call's final status, so the stream is over on the client's side before the
    // daemon is told to stop.
    reader->Finish();
  }
  // The stop's own time limits (the hooks' flush, the server's end) are a few seconds at most.
  EXPECT_EQ(d.Terminate(std::chrono::seconds(15)), 0) << ReadFile(home.path + "/qorsad.out");
  // Read after the process has ended, so the log is complete; the line shows that the stop ran
  // through to its end.
  EXPECT_NE(ReadFile(home.path + "/.qorsad/qorsabackup.log").find("Daemon stopped"), std::string::npos);
}

}  // namespace integration_test
}  // namespace
