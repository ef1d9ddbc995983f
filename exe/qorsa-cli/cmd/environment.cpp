/*
 * Backs the overridable parts of Environment: each accessor runs its hook when one is set and
 * otherwise asks the machine, through gethostname, isatty, xdg-open or a clipboard tool. The two
 * desktop helpers start a child process, wait for it and turn a failed start or a bad exit into an
 * Error. SitesOf stands apart and derives the addresses to print from the configured endpoints.
 */
#include "exe/qorsa-cli/cmd/environment.h"

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qorsa::cmd {

Sites SitesOf(const endpoints::Endpoints& e) {
  Sites s;
  s.report.website = e.Website;
  s.report.cliDocs = e.Docs + "/en/collections/178055-qorsacloud-command-line-tool";
  s.docs = e.Docs;
  s.updates = e.UpdateRepository;
  // A website without a host leaves the default domain of Sites in place.
  if (std::string d = DomainOf(e.Website); !d.empty()) s.domain = d;
  return s;
}

std::string DomainOf(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  url = url.substr(0, url.find(':'));
  if (url.starts_with("www.")) url.remove_prefix(4);
  return std::string(url);
}

Result<std::string> Environment::Hostname() const { return hostname ? hostname() : MachineHostname(); }

Error Environment::OpenBrowser(const std::string& url) const { return openBrowser ? openBrowser(url) : DesktopOpen(url); }

bool Environment::InputIsTerminal() const { return inputIsTerminal ? inputIsTerminal() : isatty(STDIN_FILENO) == 1; }

bool Environment::OutputIsTerminal() const {
  return outputIsTerminal ? outputIsTerminal() : isatty(STDOUT_FILENO) == 1;
}

Result<std::string> MachineHostname() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so even a cut-off name stays terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return errors::Fail(errors::Errno(errno));
  return std::string(buf);
}

Error DesktopOpen(const std::string& url) {
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid;
  const char* const hint = "no web browser could be started";
  // posix_spawnp returns the error number itself, hence strerror(rc) here but errno after waitpid.
  if (int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    return errors::Errorf("{} ({}: {})", hint, prog, std::strerror(rc));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Errorf("{} ({}: {})", hint, prog, std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return errors::Errorf("{} ({} failed)", hint, prog);
  return Error();
}

Error Environment::CopyToClipboard(const std::string& text) const {
  return clipboard ? clipboard(text) : DesktopClipboard(text);
}

Error DesktopClipboard(const std::string& text) {
  const bool wayland = getenv("WAYLAND_DISPLAY") != nullptr;
  std::vector<std::string> args = wayland ? std::vector<std::string>{"wl-copy"}
                                          : std::vector<std::string>{"xclip", "-selection", "clipboard"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
  // open and never see its end. The dup2 copy on standard input does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return errors::Errno(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return errors::Errorf("{}: {}", args[0], std::strerror(rc));
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fds[1], text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Closing the write end marks the end of the text and must come before waitpid: the tool reads
  // until then.
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return errors::Errorf("{} failed", args[0]);
  return Error();
}

}  // namespace qorsa::cmd
