#include "pkg/process/servicerunner/servicerunner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace qorsa::servicerunner {
namespace {

// The write end of the pipe the handler reports to; one wait at a time per process.
volatile sig_atomic_t g_pipe_write = -1;

void OnSignal(int sig) {
  int fd = g_pipe_write;
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    int saved = errno;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    errno = saved;
  }
}

}  // namespace

Error Run(Service& service, const Options& opts) {
  if (Error err = service.Init()) return err;
  if (Error err = service.Start()) return err;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errors::SyscallError("pipe2", errno);
  g_pipe_write = fds[1];
  std::map<int, struct sigaction> previous;
  for (int sig : opts.signals) {
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old{};
    sigaction(sig, &sa, &old);
    previous[sig] = old;
    // A thread-level block left by the caller would hide the signal from this thread only;
    // the handler runs on whichever thread takes it.
  }
  if (opts.on_waiting) opts.on_waiting();
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int rc = ::poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    unsigned char b;
    if (rc > 0 && ::read(fds[0], &b, 1) == 1) break;
  }
  for (auto& [sig, old] : previous) sigaction(sig, &old, nullptr);
  g_pipe_write = -1;
  ::close(fds[0]);
  ::close(fds[1]);
  return service.Stop();
}

}  // namespace qorsa::servicerunner
