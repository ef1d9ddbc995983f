#include "pkg/term/terminal/terminal.h"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "pkg/concurrent/go.h"

namespace qorsa::terminal {
namespace {

// One pipe per registration; the handler may only do async-signal-safe work, so it writes one
// byte to every registered pipe and the waiting tasks do the rest.
constexpr int kMaxRegistrations = 64;
int g_pipes[kMaxRegistrations];
volatile sig_atomic_t g_count = 0;
std::mutex g_mu;

void OnInterrupt(int) {
  for (int i = 0; i < g_count; ++i) {
    char b = 1;
    // A full pipe means a signal is already waiting; later ones are dropped.
    [[maybe_unused]] ssize_t n = write(g_pipes[i], &b, 1);
  }
}

// The waiting tasks. At exit the pipes' write ends close, so each waiting read ends without
// calling its callback, and the tasks are joined.
struct Waiters {
  ~Waiters() {
    std::vector<int> ends;
    {
      std::lock_guard lock(g_mu);
      ends.assign(g_pipes, g_pipes + g_count);
      g_count = 0;
    }
    for (int fd : ends) close(fd);
    tasks.Stop();
  }
  concurrent::TaskGroup tasks;
};

Waiters& waiters() {
  static Waiters w;
  return w;
}

}  // namespace

std::string CursorSequence(bool show) { return show ? escape("[?25h") : escape("[?25l"); }

void ToggleCursor(bool show) {
  std::string s = CursorSequence(show);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void CatchCtrlC(std::function<void()> callback) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  {
    std::lock_guard lock(g_mu);
    if (g_count >= kMaxRegistrations) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    g_pipes[g_count] = fds[1];
    g_count = g_count + 1;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
  }
  Waiters& w = waiters();
  (void)w.tasks.Go([fd = fds[0], cb = std::move(callback)] {
    char b;
    while (true) {
      ssize_t n = read(fd, &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    cb();
  });
}

}  // namespace qorsa::terminal
