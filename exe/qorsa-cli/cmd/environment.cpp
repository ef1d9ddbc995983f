#include "exe/qorsa-cli/cmd/environment.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qorsa::cmd {

Result<std::string> Environment::Hostname() const { return hostname ? hostname() : MachineHostname(); }

void Environment::OpenBrowser(const std::string& url) const {
  if (openBrowser) {
    openBrowser(url);
  } else {
    DesktopOpen(url);
  }
}

Result<std::string> MachineHostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return errors::Fail(errors::Errno(errno));
  return std::string(buf);
}

void DesktopOpen(const std::string& url) {
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) == 0) {
    int status;
    waitpid(pid, &status, 0);
  }
}

}  // namespace qorsa::cmd
