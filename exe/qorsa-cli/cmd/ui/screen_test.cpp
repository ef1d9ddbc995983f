// The process's terminal on a pseudo-terminal, in a child process that owns it as its
// standard input and output.
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "exe/qorsa-cli/cmd/ui/drawer.h"

namespace qorsa::ui {
namespace {
namespace screen_test {

// What the child reports by its exit code.
enum : int { kOk = 0, kInitFailed = 10, kNoKey = 11, kWrongKey = 12, kNotRestored = 13, kStillRaw = 14 };

int Child() {
  termios before{};
  tcgetattr(STDIN_FILENO, &before);
  auto screen = NewTerminalScreen();
  if (screen->Init()) return kInitFailed;
  termios raw{};
  tcgetattr(STDIN_FILENO, &raw);
  if ((raw.c_lflag & (ICANON | ECHO | ISIG)) != 0) return kStillRaw;
  screen->Draw("FRAME");
  char key = 0;
  if (!screen->ReadKey(&key)) return kNoKey;
  if (key != kCtrlC) return kWrongKey;
  screen->Interrupt();
  if (screen->ReadKey(&key)) return kNoKey;  // interrupted: no more keys
  screen->Close();
  termios after{};
  tcgetattr(STDIN_FILENO, &after);
  if (after.c_lflag != before.c_lflag || after.c_iflag != before.c_iflag) return kNotRestored;
  return kOk;
}

// Reads what the master side shows until text appears or a second passes.
std::string ReadUntil(int fd, const std::string& text) {
  std::string got;
  for (int i = 0; i < 100 && got.find(text) == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(TerminalScreenTest, RawKeysAlternateScreenAndRestore) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) _exit(Child());
  std::string shown = ReadUntil(master, "FRAME");
  EXPECT_NE(shown.find("\x1b[?1049h"), std::string::npos) << "the alternate screen";
  EXPECT_NE(shown.find("FRAME"), std::string::npos);
  // Ctrl-C reaches the program as a key, not as a signal.
  char c = kCtrlC;
  ASSERT_EQ(write(master, &c, 1), 1);
  std::string rest = ReadUntil(master, "\x1b[?1049l");
  EXPECT_NE(rest.find("\x1b[?25h\x1b[?1049l"), std::string::npos) << "cursor and screen given back";
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), kOk);
  close(master);
}

// In a child with the given standard stream on /dev/null: the set-up fails in its own words.
[[noreturn]] void InitWithNull(int fd, int mode) {
  int null = open("/dev/null", mode);
  dup2(null, fd);
  auto screen = NewTerminalScreen();
  Error err = screen->Init();
  _exit(err && err.Message().starts_with("could not set up the terminal: ") ? 0 : 1);
}

void ExpectSucceeded(pid_t pid) {
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TerminalScreenTest, NoTerminalIsAnError) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) InitWithNull(STDIN_FILENO, O_RDONLY);
  ExpectSucceeded(pid);
}

// Keys from a terminal but frames going to a file or a pipe: the escapes would land there.
TEST(TerminalScreenTest, OutputOffTheTerminalIsAnError) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) InitWithNull(STDOUT_FILENO, O_WRONLY);
  ExpectSucceeded(pid);
  close(master);
}

}  // namespace screen_test
}  // namespace
}  // namespace qorsa::ui
