// Test support: a program run in a tmux server of its own (its own socket, so parallel tests never
// share one), driven by keys and read back from the pane. Every wait polls the pane against a
// limit; nothing sleeps for a fixed time.
//
//   auto s = tmux::Session::Start({"/path/prog", "arg"});
//   ASSERT_TRUE(s) << s.error().Message();
//   ASSERT_TRUE((*s)->WaitFor("ready")) << (*s)->Screen();
//   (*s)->SendKeys({"Down", "Enter"});
//   auto code = (*s)->WaitExit();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace qorsa::tmux {

using namespace std::chrono_literals;

struct Options {
  int width = 140;
  int height = 40;
  // Added to the program's environment ("NAME=value").
  std::vector<std::string> env;
  std::chrono::milliseconds limit = 30s;  // the default limit of every wait
};

// The text in single quotes, as sh reads it back unchanged.
std::string ShellQuote(const std::string& s);

// Whether a tmux program is installed.
bool Available();

class Session {
 public:
  static Result<std::unique_ptr<Session>> Start(std::vector<std::string> argv, Options options = {});
  ~Session();  // ends the server and removes its folder

  // Key names as tmux reads them: "Enter", "Escape", "Space", "Up", "C-c", "q".
  Error SendKeys(const std::vector<std::string>& keys);
  // The text typed as it stands.
  Error SendText(const std::string& text);
  Error Resize(int width, int height);

  // The pane as it shows now (plain text, or with its colours as escape sequences).
  std::string Screen(bool withEscapes = false) const;
  // Polls the pane until it holds the text; false at the limit.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 0ms) const;
  bool WaitUntil(const std::function<bool(const std::string& screen)>& ok, std::chrono::milliseconds limit = 0ms) const;
  // The program's exit code once it has ended; an error at the limit.
  Result<int> WaitExit(std::chrono::milliseconds limit = 0ms) const;
  // Whether the pane shows the alternate screen.
  Result<bool> AlternateScreen() const;
  // The pane's window title as the program set it.
  std::string Title() const;
  // The program's process (the pane's shell runs it in the foreground).
  Result<int> ProgramPid() const;
  // Runs tmux with the session's socket: its standard output, or an error with its exit code.
  Result<std::string> Tmux(const std::vector<std::string>& args) const;

 private:
  Session() = default;
  std::string dir_, socket_, exitFile_;
  Options options_;
};

}  // namespace qorsa::tmux
