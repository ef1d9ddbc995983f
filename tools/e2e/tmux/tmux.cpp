/*
 * Drives a program inside a tmux server of its own by running the tmux command once for each
 * operation. Start makes a temporary folder, composes a shell line that runs the program and then
 * records its exit code there, and opens a detached session named t. The other methods go through
 * Tmux, which puts the session's socket before the arguments and hands them to Run. The waits are
 * loops over Screen or over the exit file, and the destructor kills the server before it removes
 * the folder.
 */
#include "tools/e2e/tmux/tmux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qorsa::tmux {

// A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
// opens them again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

namespace {

// Runs argv, gathering its standard output; the exit code beside it. The output goes through a
// file, not a pipe: the tmux server that a first call starts keeps its inherited descriptors
// open for ever, and a pipe would never end.
std::pair<int, std::string> Run(const std::vector<std::string>& argv) {
  char path[] = "/tmp/qorsa-tmux-out-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {-1, ""};
  // The open descriptor keeps the file alive without its name, so no return path below has a file
  // to remove.
  unlink(path);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks argv[0] up in PATH and returns its error number directly. The pointers in
  // args stay valid because argv outlives the call.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    close(fd);
    return {-1, ""};
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::string text;
  char buf[4096];
  ssize_t n;
  // The child wrote through a copy of this descriptor and so moved the shared offset to the end;
  // without the rewind the read would find nothing.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  // A program ended by a signal gives -1, as one that could not be started does.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Zero or less means that the caller set no limit, as with the 0ms defaults of the waits.
std::chrono::milliseconds Or(std::chrono::milliseconds limit, std::chrono::milliseconds fallback) {
  return limit.count() > 0 ? limit : fallback;
}

}  // namespace

bool Available() { return Run({"tmux", "-V"}).first == 0; }

// The empty configuration keeps a user's own tmux settings out of the session. {"send-keys", "-t",
// "t", "q"} runs as tmux -S <socket> -f /dev/null send-keys -t t q.
Result<std::string> Session::Tmux(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [code, out] = Run(argv);
  if (code != 0) return errors::Fail(errors::Errorf("tmux {} exited with {}", args.empty() ? "" : args[0], code));
  return out;
}

Result<std::unique_ptr<Session>> Session::Start(std::vector<std::string> argv, Options options) {
  std::unique_ptr<Session> s(new Session());
  s->options_ = options;
  char tmpl[] = "/tmp/qorsa-tmux-XXXXXX";
  if (!mkdtemp(tmpl)) return errors::Fail(errors::SyscallError("mkdtemp", errno));
  s->dir_ = tmpl;
  s->socket_ = s->dir_ + "/socket";
  s->exitFile_ = s->dir_ + "/exit";
  std::string cmd;
  // Each entry is quoted whole, so a value may hold blanks: A=b c becomes export 'A=b c'.
  for (const auto& e : options.env) cmd += "export " + ShellQuote(e) + "; ";
  for (const auto& a : argv) cmd += ShellQuote(a) + " ";
  // The exit code goes to a file; the pane then stays open on a reader that waits for ever, so
  // the screen the program left can still be read.
  cmd += "; echo $? > " + ShellQuote(s->exitFile_ + ".tmp") + " && mv " + ShellQuote(s->exitFile_ + ".tmp") + " " +
         ShellQuote(s->exitFile_) + "; exec cat >/dev/null";
  auto r = s->Tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(options.width), "-y",
                    std::to_string(options.height), "sh", "-c", cmd});
  // Returning here destroys s, whose destructor removes the folder made above.
  if (!r) return errors::Fail(r.error());
  // The window keeps the size asked for whatever clients attach (none do).
  (void)s->Tmux({"set-option", "-t", "t", "window-size", "manual"});
  return s;
}

Session::~Session() {
  (void)Tmux({"kill-server"});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Error Session::SendKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", "t"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = Tmux(args);
  return r ? Error() : r.error();
}

// With -l tmux looks up no key names: "Enter" types five letters here, while SendKeys would press
// the key.
Error Session::SendText(const std::string& text) {
  auto r = Tmux({"send-keys", "-t", "t", "-l", text});
  return r ? Error() : r.error();
}

Error Session::Resize(int width, int height) {
  auto r = Tmux({"resize-window", "-t", "t", "-x", std::to_string(width), "-y", std::to_string(height)});
  return r ? Error() : r.error();
}

// A failed capture reads as an empty screen, so a wait goes on polling instead of ending with an
// error.
std::string Session::Screen(bool withEscapes) const {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", "t"};
  if (withEscapes) args.push_back("-e");
  auto r = Tmux(args);
  return r ? *r : "";
}

// The predicate runs before the clock is read, so even the shortest limit gets one look at the
// screen, and the last look comes after the last sleep.
bool Session::WaitUntil(const std::function<bool(const std::string&)>& ok, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + Or(limit, options_.limit);
  for (;;) {
    if (ok(Screen())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);  // the polling interval, not a wait for an event
  }
}

bool Session::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitUntil([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
}

Result<int> Session::WaitExit(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + Or(limit, options_.limit);
  for (;;) {
    // The shell renames the finished file into place, so it appears with its number complete.
    // Until then the open fails, the extraction below fails with it, and the loop goes on.
    std::ifstream in(exitFile_);
    int code = -1;
    if (in >> code) return code;
    if (std::chrono::steady_clock::now() >= deadline)
      return errors::Fail(errors::New("the program did not end; its screen:\n" + Screen()));
    std::this_thread::sleep_for(20ms);
  }
}

Result<bool> Session::AlternateScreen() const {
  auto r = Tmux({"display-message", "-p", "-t", "t", "#{alternate_on}"});
  if (!r) return errors::Fail(r.error());
  // tmux ends its answer with a line break, so only the first character is compared.
  return r->rfind("1", 0) == 0;
}

std::string Session::Title() const {
  auto r = Tmux({"display-message", "-p", "-t", "t", "#{pane_title}"});
  if (!r) return "";
  std::string t = *r;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

Result<int> Session::ProgramPid() const {
  auto r = Tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"});
  if (!r) return errors::Fail(r.error());
  // This is the pane's shell. After the program ends, the shell turns into cat under the same pid
  // and has no child, so both searches below come back empty.
  int shell = std::atoi(r->c_str());
  // The program is the shell's child.
  std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
  int pid = 0;
  if (children >> pid) return pid;
  // Without that file: the process whose parent is the shell.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold blanks or parentheses, so the
    // last one counts. In "42 (a) b) S 7" the text from two past it is "S 7": the state, then the
    // parent's pid.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    if (rest >> state >> ppid && ppid == shell) return std::atoi(e.path().filename().c_str());
  }
  return errors::Fail(errors::New("the program is not running"));
}

}  // namespace qorsa::tmux
