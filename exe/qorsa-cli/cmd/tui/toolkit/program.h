// The model-update-view loop. A model turns one message at a time into its next state and may
// ask for a command; commands run on the program's own small pool and their results come back as
// messages; the view is the whole screen as styled text, drawn after the messages waiting have
// been handled.
#pragma once

#include <sys/types.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/concurrent/executor.h"
#include "pkg/errors/errors.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/keys.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/style.h"

namespace qorsa::toolkit {

using Msg = std::any;
// Runs apart from the loop; what it returns is delivered as the next message (an empty Msg is
// dropped). An empty Cmd is no command.
using Cmd = std::function<Msg()>;

template <class T>
const T* As(const Msg& m) {
  return std::any_cast<T>(&m);
}

struct WindowSizeMsg {
  int Width = 0, Height = 0;
};
struct QuitMsg {};
struct BatchMsg {
  std::vector<Cmd> Cmds;
};
struct SetWindowTitleMsg {
  std::string Title;
};
// Asks the loop for fn's message once the delay has passed, from its timer and without taking a
// task of the pool.
struct AfterMsg {
  std::chrono::milliseconds Delay{0};
  std::function<Msg()> Fn;
};

Cmd Quit();
Cmd SetWindowTitle(std::string title);
// A message that is ready now. The loop handles it at once, before any input read later, so a
// screen that hands control back is not overtaken by the next key typed.
Cmd Ready(Msg msg);
// The ready message cmd holds, or none when cmd must run apart from the loop.
const Msg* ReadyMessage(const Cmd& cmd);
// The commands given, absent ones left out: none for none, the one for one.
Cmd Batch(std::vector<Cmd> cmds);
// The parts of a command made by Batch, or none.
const std::vector<Cmd>* BatchParts(const Cmd& cmd);
// After the delay, fn's message.
Cmd Tick(std::chrono::milliseconds delay, std::function<Msg()> fn);
// Runs a command and, for a batch, its parts, as the loop would, timers at once: the messages in
// order. For tests of Update.
std::vector<Msg> RunCmd(const Cmd& cmd);

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

// A fixed set of threads that run posted work until stopped; the destructor joins them.
class TaskPool final : public concurrent::Executor {
 public:
  explicit TaskPool(size_t threads);
  ~TaskPool() override;
  bool Post(std::function<void(std::stop_token)> fn) override;
  using concurrent::Executor::Post;
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(std::stop_token)>> work_;
  std::stop_source stop_;
  std::vector<std::jthread> threads_;
};

struct ProgramOptions {
  int inFd = 0;
  int outFd = 1;
  bool altScreen = true;
  bool hideCursor = true;
  // How long an Escape waits for the rest of a sequence before it counts as the Escape key.
  std::chrono::milliseconds escapeTimeout{50};
  // How long the background-colour query may take; a terminal that does not answer (tmux) is
  // given up on at once when it answers the device-attributes query that follows.
  std::chrono::milliseconds backgroundQueryLimit{300};
  // Ask the terminal's background, then paint it black on a dark terminal and white on a light
  // one; what was read (or the default) is put back on every way out.
  bool themeBackground = false;
  size_t poolThreads = 4;
  // SIGINT, SIGTERM and SIGHUP end the loop with the terminal restored.
  bool catchSignals = true;
};

// Why Run ended.
struct RunResult {
  int signal = 0;  // the terminating signal, 0 for a quit
};

class Program {
 public:
  Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Takes the terminal, runs until a quit or a signal, and gives the terminal back.
  Result<RunResult> Run();
  // From any task: delivers the message into the loop; false once the program has ended.
  bool Send(Msg msg);
  void Kill();  // ends the loop as a quit would

  // What the background query found (after Run has started).
  std::optional<RGB> Background() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The terminal query for the background colour and the device-attributes query that bounds it.
inline constexpr std::string_view kBackgroundQuery = "\x1b]11;?\x07\x1b[c";
// Reads the background colour from the answer bytes: "ESC ] 11 ; rgb:RRRR/GGGG/BBBB" ended by
// BEL or ST. Bytes that are not part of answers go to rest.
std::optional<RGB> ParseBackgroundAnswer(std::string_view answer);
// The sequence that sets the background ("ESC ] 11 ; colour BEL") and the one that resets it.
std::string SetBackgroundSequence(const std::string& color);
inline constexpr std::string_view kResetBackground = "\x1b]111\x07";

}  // namespace qorsa::toolkit
