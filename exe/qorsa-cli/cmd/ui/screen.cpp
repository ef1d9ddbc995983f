/*
 * Takes over the process's terminal for full-screen drawing: raw mode, an alternate screen and a
 * hidden cursor, all given back on close. Two non-blocking pipes turn an interrupt and a window
 * resize into readable descriptors, so one poll waits for them and for keys together. Init has to
 * succeed before keys are read, since it creates those pipes. The signal handler finds its pipe
 * through one process-wide descriptor, so one screen at a time can receive resizes.
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "exe/qorsa-cli/cmd/ui/drawer.h"

namespace qorsa::ui {

namespace {

// A single write may take only part of the text, so this goes on from the offset reached. Any
// failure but EINTR drops the rest silently.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The write end of the resize pipe of the screen that holds the terminal; -1 when none does.
std::atomic<int> gResizeFd{-1};

// Runs inside a signal handler, so it keeps to an atomic load and write(). If the pipe is full the
// byte is lost, which does no harm: the unread ones already announce a resize.
void OnResize(int) {
  int fd = gResizeFd.load();
  char b = 1;
  if (fd >= 0) [[maybe_unused]] ssize_t n = write(fd, &b, 1);
}

class TerminalScreen final : public Screen {
 public:
  ~TerminalScreen() override {
    // Has to come before the pipes are closed: it detaches the handler, which could otherwise
    // write to a closed or reused descriptor.
    Close();
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
    for (int fd : resize_) {
      if (fd >= 0) close(fd);
    }
  }

  Error Init() override {
    // Keys come from standard input and frames go to standard output: both must be the terminal.
    if (!isatty(STDOUT_FILENO)) return errors::New("could not set up the terminal: standard output is not a terminal");
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) {
      return errors::Errorf("could not set up the terminal: {}", std::strerror(errno));
    }
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(resize_, O_CLOEXEC | O_NONBLOCK) != 0) {
      return errors::Errorf("could not set up the terminal: {}", std::strerror(errno));
    }
    termios raw = saved_;
    // Ctrl-C comes in as a key, not as a signal, so that the owner decides.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    // Without ICRNL, Enter arrives as '\r' and not '\n'; without IXON, Ctrl-S and Ctrl-Q arrive as
    // keys.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
      return errors::Errorf("could not set up the terminal: {}", std::strerror(errno));
    }
    // Set only once raw mode is on, so Close after a failed Init leaves the terminal untouched.
    open_ = true;
    gResizeFd.store(resize_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnResize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &oldWinch_);
    WriteAll(STDOUT_FILENO, "\x1b[?1049h\x1b[?25l\x1b[2J");
    return Error();
  }

  int Width() override {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
  }

  void Draw(const std::string& frame) override { WriteAll(STDOUT_FILENO, frame); }

  // Returns false when no more keys will come. An interrupt wins over a resize, and a resize over
  // a key. The wake byte is never read, so after one Interrupt every later call returns false too.
  bool ReadKey(char* key) override {
    while (true) {
      pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}, {resize_[0], POLLIN, 0}};
      int n = poll(fds, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
      if ((fds[2].revents & POLLIN) != 0) {
        // Every resize since the last one read is one redraw.
        char drain[64];
        while (read(resize_[0], drain, sizeof drain) > 0) {
        }
        *key = kResize;
        return true;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        ssize_t got = read(STDIN_FILENO, key, 1);
        if (got == 1) return true;
        if (got < 0 && errno == EINTR) continue;
        // The input is gone: wait for the owner's Stop.
        pollfd wake = {wake_[0], POLLIN, 0};
        poll(&wake, 1, -1);
        return false;
      }
    }
  }

  void Interrupt() override {
    char b = 1;
    if (wake_[1] >= 0) {
      [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
    }
  }

  // Restores the terminal once: open_ turns a second call, such as the destructor's after an
  // explicit Close, into a no-op.
  void Close() override {
    std::lock_guard lock(mu_);
    if (!open_) return;
    open_ = false;
    sigaction(SIGWINCH, &oldWinch_, nullptr);
    gResizeFd.store(-1);
    WriteAll(STDOUT_FILENO, "\x1b[?25h\x1b[?1049l");
    // TCSAFLUSH also discards unread input, so leftover keys do not reach the shell.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }

 private:
  std::mutex mu_;
  termios saved_{};
  int wake_[2] = {-1, -1};
  int resize_[2] = {-1, -1};
  struct sigaction oldWinch_ {};
  bool open_ = false;
};

}  // namespace

std::unique_ptr<Screen> NewTerminalScreen() { return std::make_unique<TerminalScreen>(); }

}  // namespace qorsa::ui
