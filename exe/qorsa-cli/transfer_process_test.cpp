// The built qorsa-cli as a process against a fake daemon: a real interrupt during a download's
// preparation, and the upload gauge on a pseudo-terminal.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/rpc/qorsad/fakedaemon/fakedaemon.h"

namespace {
namespace transfer_process_test {

using namespace qorsa;

// Each test declares this first, so the directory is removed last, after the client and the daemon
// that may still use it are gone.
struct TempDir {
  TempDir() {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array; path
    // keeps a copy of it.
    char tmpl[] = "/tmp/qorsa-cli-transfer-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// A gate the daemon's handlers wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, reached = false;
  void Wait() {
    std::unique_lock lock(mu);
    reached = true;
    cv.notify_all();
    // The limit lets a handler return even when a failed assertion ends the test before Open. Both
    // sides share one condition variable, so each waits on its own flag.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitReached() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return reached; });
  }
};

// The answers shared by all tests, each of which adds the transfer handlers it needs. The device
// name "pc" comes back in the remote path that GaugeOnATerminal expects.
fakedaemon::Script Greeting() {
  fakedaemon::Script s;
  s.Hello = [](const api::HelloRequest&, api::HelloResponse* r) {
    *r = fakedaemon::HelloAnswer(true, "u", "u@example.com", "pc");
    return grpc::Status::OK;
  };
  s.UserStatus = [](const api::UserStatusRequest&, api::UserStatusResponse* r) {
    r->mutable_status()->mutable_device()->set_name("pc");
    return grpc::Status::OK;
  };
  return s;
}

// The client on a pseudo-terminal (its input, output and error), in home.
class Client {
 public:
  Client(std::vector<std::string> args, const std::string& home) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    // In the child, execv returns only on failure; _exit then leaves without running the test
    // process's exit handlers. The argv pointers refer to args, which stays alive until the exec.
    if (pid_ == 0) {
      setenv("HOME", home.c_str(), 1);
      setenv("QORSA_API_TOKEN", "t", 1);
      std::vector<char*> argv{const_cast<char*>(QORSA_CLI_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(QORSA_CLI_BINARY, argv.data());
      _exit(127);
    }
  }
  ~Client() {
    // Wait sets pid_ to -1 after reaping. Without this check, kill(-1, SIGKILL) would hit every
    // process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  // Everything shown so far, once text is among it (or after 30 s).
  std::string ReadUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // shown_ grows across calls, so text that arrived earlier matches without another read, and an
    // empty text returns at once.
    while (shown_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      // On Linux, reading the master fails once the child's side is closed, which ends the loop
      // before the deadline.
      if (n <= 0) break;
      shown_.append(buf, static_cast<size_t>(n));
    }
    return shown_;
  }
  void Type(char c) { ASSERT_EQ(write(master_, &c, 1), 1); }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit code; -1 for a death by signal.
  int Wait() {
    // Reading comes before waitpid because a child blocked on a full terminal buffer would never
    // exit.
    ReadUntil("\x01never");  // drain until the terminal closes
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
};

TEST(TransferProcessTest, InterruptWhileGatheringEndsWithZero) {
  TempDir home;
  Gate gate;
  // Atomic because the handler sets it on a daemon thread while the test reads it.
  std::atomic<bool> begun{false};
  fakedaemon::Script s = Greeting();
  s.PrepareDownload = [&](const api::PrepareDownloadRequest&, std::vector<api::PrepareDownloadResponse>*) {
    gate.Wait();
    return grpc::Status::OK;
  };
  s.BeginDownload = [&](const api::BeginDownloadRequest&, api::BeginDownloadResponse*) {
    begun = true;
    return grpc::Status::OK;
  };
  fakedaemon::FakeDaemon d(s);
  std::filesystem::create_directory(home.path + "/dest");
  Client c({"--port", std::to_string(d.port()), "download", "--merge", "Archive/big", home.path + "/dest"}, home.path);
  ASSERT_TRUE(gate.WaitReached());
  std::string shown = c.ReadUntil("(ctrl-C to cancel)");
  ASSERT_NE(shown.find("> gathering metadata ... (ctrl-C to cancel)"), std::string::npos) << shown;
  c.Signal(SIGINT);
  // The gate is still shut here, so the client has to end without the daemon's answer to
  // PrepareDownload.
  EXPECT_EQ(c.Wait(), 0);
  shown = c.ReadUntil("aborted...");
  EXPECT_NE(shown.find("\x1b[?25h\r\naborted..."), std::string::npos) << shown;
  // Releases the parked handler so that it need not sit out its 30 seconds.
  gate.Open();
  EXPECT_FALSE(begun.load());
}

// Three steps of one upload, 0, 5 and 10 of 10, that is 0%, 50% and 100%.
std::vector<api::UploadFileResponse> Progress() {
  std::vector<api::UploadFileResponse> out;
  for (int64_t done : {0, 5, 10}) {
    api::UploadFileResponse m;
    m.set_action("Upload");
    m.set_completed(done);
    m.set_total(10);
    out.push_back(m);
  }
  return out;
}

TEST(TransferProcessTest, GaugeOnATerminal) {
  TempDir home;
  std::ofstream(home.path + "/f.txt") << "0123456789";
  std::string remote;
  fakedaemon::Script s = Greeting();
  s.UploadFileToArchive = [&](const api::UploadFileRequest& req, std::vector<api::UploadFileResponse>* out) {
    remote = req.remotepath();
    *out = Progress();
    return grpc::Status::OK;
  };
  fakedaemon::FakeDaemon d(s);
  Client c({"--port", std::to_string(d.port()), "archive", home.path + "/f.txt"}, home.path);
  EXPECT_EQ(c.Wait(), 0);
  // Wait has already drained the terminal, so the empty text just fetches what was collected.
  std::string shown = c.ReadUntil("");
  EXPECT_NE(shown.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(shown.find("Uploading " + home.path + "/f.txt"), std::string::npos) << shown;
  // The cursor is shown again before the alternate screen, entered with ?1049h, is left.
  EXPECT_NE(shown.find("\x1b[?25h\x1b[?1049l"), std::string::npos) << "the terminal is given back";
  EXPECT_EQ(remote, "Archive/pc/f.txt");
}

TEST(TransferProcessTest, CtrlCInTheGaugeAbortsTheUpload) {
  TempDir home;
  std::ofstream(home.path + "/f.txt") << "x";
  Gate gate;
  fakedaemon::Script s = Greeting();
  s.UploadFileToArchive = [&](const api::UploadFileRequest&, std::vector<api::UploadFileResponse>* out) {
    gate.Wait();
    *out = Progress();
    return grpc::Status::OK;
  };
  fakedaemon::FakeDaemon d(s);
  Client c({"--port", std::to_string(d.port()), "archive", home.path + "/f.txt"}, home.path);
  ASSERT_TRUE(gate.WaitReached());
  c.ReadUntil("Preparing");
  c.Type(0x03);
  // The key loop takes the key while the daemon holds its answer back. The client shows nothing
  // when it takes the key, so a real pause lets it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  gate.Open();
  // The daemon's late answer reports the upload complete at 10 of 10, yet the earlier key press
  // must still decide the result: exit code 1, where the interrupted download gives 0.
  EXPECT_EQ(c.Wait(), 1);
  std::string shown = c.ReadUntil("");
  EXPECT_NE(shown.find("ERROR  Aborted"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\x1b[?1049l"), std::string::npos);
}

}  // namespace transfer_process_test
}  // namespace
