// The terminal UI in tmux against the built qorsad and the fake cloud, logged in: a backup added
// through the folder picker, a setting changed and read back, a download with its progress and
// its bytes on disk, the transfer lists, the sync folders read, a resize, and a quit that gives
// the terminal back. Every wait polls the pane against a limit.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "tools/e2e/e2e.h"
#include "tools/e2e/tmux/tmux.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace tui_e2e_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The pane line the picker's cursor is on.
std::string CursorLine(const std::string& screen) {
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" > ") != std::string::npos || line.find(" >  ") != std::string::npos) return line;
  }
  return "";
}

class TuiE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux::Available()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    auto w = e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    // The daemon refuses local folders under system locations such as /tmp.
    fs::create_directories(QORSA_E2E_WORK);
    std::string tmpl = std::string(QORSA_E2E_WORK) + "/tui-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    // The UI's home: the folders it offers, and the daemon's data folder for the API token.
    fs::create_directories(work_ + "/aaa-photos");
    fs::create_directories(work_ + "/dl");
    fs::create_directory_symlink(world_->DataDir(), work_ + "/.qorsad");
  }
  void TearDown() override {
    session_.reset();
    world_.reset();
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }

  std::string Show() { return session_ ? "\nscreen:\n" + session_->Screen() : std::string(); }

  // Moves the picker's cursor down until it is on the entry.
  bool CursorTo(const std::string& name) {
    for (int i = 0; i < 20; ++i) {
      std::string before = session_->Screen();
      if (CursorLine(before).find(name) != std::string::npos) return true;
      if (session_->SendKeys({"Down"})) return false;
      session_->WaitUntil([&](const std::string& s) { return s != before; }, 10s);
    }
    return false;
  }
  std::string Tree() {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(work_, fs::directory_options::none, ec)) {
      out += e.path().string() + "\n";
    }
    return out;
  }
  bool Key(const std::string& k) { return !session_->SendKeys({k}); }

  // The daemon logged in as alice with /archive/tui/hello.txt in the cloud, and the terminal UI on it.
  void StartTui(const std::string& content) {
    world_->Cloud().files().AddFile("alice", "/archive/tui/hello.txt", content, 1700000000000);
    world_->Cloud().files().AddFolder("alice", "/sync/Photos");
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << err.Message();
    err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << "\n" << world_->DaemonLog();
    tmux::Options opt;
    opt.width = 150;
    opt.height = 60;
    opt.limit = 60s;
    opt.env = {"HOME=" + work_, "QORSAD_CONFIG_FILE=" + world_->Cloud().EndpointsFile()};
    auto s = tmux::Session::Start({QORSA_CLI_BINARY, "--port", std::to_string(world_->Port()), "tui", "testing"}, opt);
    ASSERT_TRUE(s) << s.error().Message();
    session_ = std::move(*s);
    ASSERT_TRUE(session_->WaitFor("Account   : alice@")) << Show();
  }

  // On the Download tab, from the remote root: hello.txt into the home's dl, up to the progress
  // step, or up to the question when asked is set; the remote picker opens folders with Enter.
  // The cursor line of the root as it was first shown.
  std::string DownloadHelloIntoDl(bool asked = false) {
    EXPECT_TRUE(Key("3"));
    EXPECT_TRUE(session_->WaitFor("Pick a remote file/folder to download")) << Show();
    EXPECT_TRUE(Key("Enter"));
    EXPECT_TRUE(session_->WaitFor("Archive")) << Show();
    const std::string first = CursorLine(session_->Screen());
    EXPECT_FALSE(first.empty()) << Show();
    EXPECT_TRUE(CursorTo("Archive")) << Show();
    EXPECT_TRUE(Key("Enter"));
    EXPECT_TRUE(session_->WaitFor(" tui")) << Show();
    EXPECT_TRUE(CursorTo("tui")) << Show();
    EXPECT_TRUE(Key("Enter"));
    EXPECT_TRUE(session_->WaitFor("hello.txt")) << Show();
    EXPECT_TRUE(CursorTo("hello.txt")) << Show();
    EXPECT_TRUE(Key("Space"));
    EXPECT_TRUE(session_->WaitFor("Pick a local download location")) << Show();
    EXPECT_TRUE(CursorTo("dl")) << Show();
    EXPECT_TRUE(Key("Space"));
    if (!asked) {
      EXPECT_TRUE(session_->WaitFor("Progress for downloadID")) << Show() << world_->DaemonLog();
    }
    return first;
  }

  std::unique_ptr<e2e::World> world_;
  std::unique_ptr<tmux::Session> session_;
  std::string work_;
};

TEST_F(TuiE2eTest, BareTuiCommandDoesNothing) {
  ASSERT_FALSE(world_->StartDaemon());
  e2e::Outcome o = world_->Cli({"tui"});
  EXPECT_EQ(o.Code, 0) << o.Err;
  EXPECT_EQ(o.Out, "");
}

TEST_F(TuiE2eTest, BackupSettingDownloadTransfersSyncResizeAndQuit) {
  const std::string content = "hello from the fake cloud\n";
  ASSERT_NO_FATAL_FAILURE(StartTui(content));
  // The notification list opens over the screen and closes again.
  ASSERT_TRUE(Key("n"));
  ASSERT_TRUE(session_->WaitFor("1: ")) << Show();
  ASSERT_TRUE(Key("Escape"));
  ASSERT_TRUE(session_->WaitFor("Account   : alice@")) << Show();

  // Backup: Add, the first folder of the home.
  ASSERT_TRUE(Key("Enter") && Key("Enter"));
  ASSERT_TRUE(session_->WaitFor("Current directory: " + work_)) << Show();
  ASSERT_TRUE(CursorTo("aaa-photos")) << Show();
  ASSERT_TRUE(Key("Space"));
  ASSERT_TRUE(session_->WaitFor("Path      : " + work_ + "/aaa-photos")) << Show() << world_->DaemonLog();
  ASSERT_TRUE(Key("BSpace"));

  // Settings: a refused text, then maxuploads 7, read back from the daemon.
  ASSERT_TRUE(Key("5"));
  ASSERT_TRUE(session_->WaitFor("downloadrate")) << Show();
  ASSERT_TRUE(Key("Enter") && Key("Down") && Key("Down") && Key("Down") && Key("Enter"));
  ASSERT_TRUE(session_->WaitFor("Current vaue")) << Show();
  ASSERT_FALSE(session_->SendText("x"));
  ASSERT_TRUE(Key("Enter"));
  ASSERT_TRUE(session_->WaitFor("Error!")) << Show();
  ASSERT_TRUE(Key("Escape"));
  ASSERT_TRUE(session_->WaitUntil([](const std::string& v) { return v.find("Error!") == std::string::npos; }))
      << Show();
  ASSERT_TRUE(session_->WaitFor("maxuploads")) << Show();
  ASSERT_TRUE(Key("Enter"));
  ASSERT_TRUE(session_->WaitFor("Current vaue")) << Show();
  ASSERT_FALSE(session_->SendText("7"));
  ASSERT_TRUE(Key("Enter"));
  ASSERT_TRUE(e2e::Eventually(
      [&] { return world_->Cli({"config", "--json"}).Out.find("\"maxuploads\": 7") != std::string::npos; }, 30s))
      << world_->Cli({"config", "--json"}).Out << Show();
  ASSERT_TRUE(session_->WaitFor("downloadrate")) << Show();
  ASSERT_TRUE(Key("BSpace"));

  // Download: the remote file into dl, with its progress.
  const std::string first = DownloadHelloIntoDl();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(session_->WaitFor("100%")) << Show() << world_->DaemonLog();
  const std::string local = work_ + "/dl/hello.txt";
  ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(local) && e2e::Slurp(local) == content; }, 30s))
      << Tree() << world_->Cli({"list", "downloads"}).Out << Show() << world_->Cli({"list", "downloaderrors"}).Out << world_->DaemonLog();
  EXPECT_EQ(md5::Checksum(e2e::Slurp(local)), md5::Checksum(content));
  // Back in the first step, the remote picker is at the root again, its cursor on the first entry.
  ASSERT_TRUE(Key("BSpace"));
  ASSERT_TRUE(session_->WaitFor("Pick a remote file/folder to download")) << Show();
  EXPECT_EQ(CursorLine(session_->Screen()), first) << Show();
  ASSERT_TRUE(Key("BSpace"));

  // Transfers: the lists as the UI read them at its start, before this download.
  ASSERT_TRUE(Key("4") && Key("Enter"));
  ASSERT_TRUE(session_->WaitFor("Uploads")) << Show();
  EXPECT_EQ(session_->Screen().find("hello.txt"), std::string::npos) << Show();
  ASSERT_TRUE(Key("BSpace"));

  // Sync: the folders of the sync area, read through the daemon.
  ASSERT_TRUE(Key("2") && Key("Enter"));
  ASSERT_TRUE(session_->WaitFor("Photos")) << Show();
  ASSERT_TRUE(Key("BSpace"));

  // Too small a window shows only the notice; the screen comes back when it grows.
  ASSERT_FALSE(session_->Resize(120, 30));
  ASSERT_TRUE(session_->WaitFor("Please increase terminal size to view qorsa-cli")) << Show();
  ASSERT_FALSE(session_->Resize(150, 60));
  ASSERT_TRUE(session_->WaitFor("Transfers")) << Show();

  ASSERT_TRUE(Key("q"));
  auto code = session_->WaitExit();
  ASSERT_TRUE(code) << code.error().Message() << Show();
  EXPECT_EQ(*code, 0) << Show();
  auto alt = session_->AlternateScreen();
  ASSERT_TRUE(alt);
  EXPECT_FALSE(*alt);
}

// An interrupt from outside once a download has started ends the terminal UI with code 0, as a
// transfer start ends the process, and with the terminal given back: the main screen, and the
// line discipline cooked again.
TEST_F(TuiE2eTest, AnInterruptAfterADownloadStartEndsWithTheTerminalGivenBack) {
  ASSERT_NO_FATAL_FAILURE(StartTui("hello\n"));
  (void)DownloadHelloIntoDl();
  ASSERT_FALSE(HasFailure());
  auto pid = session_->ProgramPid();
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_EQ(::kill(*pid, SIGINT), 0);
  auto code = session_->WaitExit();
  ASSERT_TRUE(code) << code.error().Message() << Show();
  EXPECT_EQ(*code, 0) << Show();
  auto alt = session_->AlternateScreen();
  ASSERT_TRUE(alt);
  EXPECT_FALSE(*alt) << Show();
  auto tty = session_->Tmux({"display-message", "-p", "-t", "t", "#{pane_tty}"});
  ASSERT_TRUE(tty) << tty.error().Message();
  std::string path = *tty;
  while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back()))) path.pop_back();
  std::string mode;
  FILE* stty = ::popen(("stty -a -F " + tmux::ShellQuote(path)).c_str(), "r");
  ASSERT_NE(stty, nullptr);
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, stty)) > 0;) mode.append(buf, n);
  ASSERT_EQ(::pclose(stty), 0) << mode;
  EXPECT_NE(mode.find(" icanon"), std::string::npos) << mode;
  EXPECT_NE(mode.find(" echo "), std::string::npos) << mode;
}

// A download onto a local file that was changed since asks first: no leaves it alone, yes puts
// the remote content in its place.
TEST_F(TuiE2eTest, ADownloadOverAChangedLocalFileAsksFirst) {
  const std::string content = "hello from the fake cloud\n";
  ASSERT_NO_FATAL_FAILURE(StartTui(content));
  const std::string local = work_ + "/dl/hello.txt";
  e2e::Spit(local, "my own change\n");
  (void)DownloadHelloIntoDl(true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(session_->WaitFor("want to replace")) << Show();
  ASSERT_TRUE(Key("Escape"));
  ASSERT_TRUE(session_->WaitUntil([](const std::string& v) { return v.find("want to replace") == std::string::npos; }))
      << Show();
  EXPECT_EQ(session_->Screen().find("Progress for downloadID"), std::string::npos) << Show();
  EXPECT_EQ(e2e::Slurp(local), "my own change\n");
  ASSERT_TRUE(Key("Space"));
  ASSERT_TRUE(session_->WaitFor("want to replace")) << Show();
  ASSERT_TRUE(Key("Enter"));
  ASSERT_TRUE(session_->WaitFor("Progress for downloadID")) << Show() << world_->DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] { return e2e::Slurp(local) == content; }, 30s))
      << e2e::Slurp(local) << Show() << world_->DaemonLog();
}

}  // namespace tui_e2e_test
}  // namespace
}  // namespace qorsa
