/*
 * Runs a terminal user interface as a message loop: messages go to the model's Update, the
 * commands it returns are dispatched, and the view is redrawn when it has changed. Ready commands
 * are handled at once on the loop's thread, others on the task pool, whose results come back
 * through a locked inbox and a byte on a pipe that wakes poll. Signal handlers write to the same
 * pipe and reach it through process-wide globals, so one Program may run at a time. Run sets up
 * the terminal, calls Loop and then undoes the setup.
 */
#include "exe/qorsa-cli/cmd/tui/toolkit/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <queue>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::toolkit {

Cmd Quit() {
  return [] { return Msg(QuitMsg{}); };
}

Cmd SetWindowTitle(std::string title) {
  return [title = std::move(title)] { return Msg(SetWindowTitleMsg{title}); };
}

namespace {
// Named so that the loop can tell them from commands that must run apart.
struct ReadyCmd {
  Msg msg;
  Msg operator()() const { return msg; }
};
struct BatchCmd {
  std::vector<Cmd> cmds;
  Msg operator()() const { return Msg(BatchMsg{cmds}); }
};
}  // namespace

Cmd Ready(Msg msg) { return ReadyCmd{std::move(msg)}; }

// The result points into cmd and lasts only as long as it does. A ready command wrapped in another
// function is not recognised and goes to the pool like the rest.
const Msg* ReadyMessage(const Cmd& cmd) {
  const auto* r = cmd.target<ReadyCmd>();
  return r ? &r->msg : nullptr;
}

// Empty commands are dropped, and a single one is returned unwrapped, so that a lone ready command
// is still recognised by ReadyMessage.
Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds)
    if (c) kept.push_back(std::move(c));
  if (kept.empty()) return {};
  if (kept.size() == 1) return kept[0];
  return BatchCmd{std::move(kept)};
}

const std::vector<Cmd>* BatchParts(const Cmd& cmd) {
  const auto* b = cmd.target<BatchCmd>();
  return b ? &b->cmds : nullptr;
}

// The command itself does not wait: it hands the loop an AfterMsg, and the delay counts from when
// the loop handles that. fn then runs on the loop's thread, where slow work would hold up input
// and drawing.
Cmd Tick(std::chrono::milliseconds delay, std::function<Msg()> fn) {
  return [delay, fn = std::move(fn)] { return Msg(AfterMsg{delay, fn}); };
}

std::vector<Msg> RunCmd(const Cmd& cmd) {
  std::vector<Msg> out;
  if (!cmd) return out;
  Msg m = cmd();
  if (auto* b = As<BatchMsg>(m)) {
    for (const auto& c : b->Cmds)
      for (auto& x : RunCmd(c)) out.push_back(std::move(x));
  } else if (auto* a = As<AfterMsg>(m)) {
    out.push_back(a->Fn());
  } else if (m.has_value()) {
    out.push_back(std::move(m));
  }
  return out;
}

TaskPool::TaskPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        std::function<void(std::stop_token)> fn;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return stop_.stop_requested() || !work_.empty(); });
          // The wait ends on a stop or on work, so an empty queue here means a stop.
          if (work_.empty()) return;
          fn = std::move(work_.front());
          work_.pop_front();
        }
        fn(stop_.get_token());
      }
    });
  }
}

TaskPool::~TaskPool() {
  Stop();
  threads_.clear();
}

bool TaskPool::Post(std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lock(mu_);
    if (stop_.stop_requested()) return false;
    work_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

// Work not yet started is discarded; a running task can see the request through its token. The
// request is made under the lock, so that a worker between its test and its sleep does not miss
// it.
void TaskPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
    work_.clear();
  }
  cv_.notify_all();
}

std::optional<RGB> ParseBackgroundAnswer(std::string_view s) {
  size_t at = s.find("\x1b]11;");
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + 5;
  size_t end = s.find_first_of("\a\x1b", start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view body = s.substr(start, end - start);
  if (body.starts_with("rgba:")) body.remove_prefix(5);
  else if (body.starts_with("rgb:")) body.remove_prefix(4);
  else return std::nullopt;
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t slash = body.find('/');
    std::string_view p = body.substr(0, slash);
    if (p.empty() || p.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : p) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    // Scale 1 to 4 hex digits to 8 bits.
    unsigned max = (1u << (4 * p.size())) - 1;
    // One digit 8 gives 8 * 255 / 15 = 136, and 8080 gives 32896 * 255 / 65535 = 128.
    parts[i] = static_cast<int>(v * 255 / max);
    if (slash == std::string_view::npos) {
      if (i != 2) return std::nullopt;
    } else {
      body.remove_prefix(slash + 1);
    }
  }
  return RGB{parts[0], parts[1], parts[2]};
}

std::string SetBackgroundSequence(const std::string& color) { return "\x1b]11;" + color + "\a"; }

// ---------------------------------------------------------------------------------------------
// The process-wide part: signal handlers reach the running program only through these.
namespace {

std::atomic<int> gWakeFd{-1};
std::atomic<int> gSignalsSeen{0};
std::atomic<bool> gActive{false};
int gTtyFd = -1;
int gOutFd = 1;
bool gHaveTermios = false;
struct termios gSaved {};
char gRestore[256];
size_t gRestoreLen = 0;

// Async-signal-safe: writes the restore bytes and puts the terminal mode back.
void EmergencyRestore() {
  // The exchange lets one caller through, so the restore happens once whether Run, a signal or the
  // process exit comes first.
  if (!gActive.exchange(false)) return;
  ssize_t ignored = write(gOutFd, gRestore, gRestoreLen);
  (void)ignored;
  if (gHaveTermios) tcsetattr(gTtyFd, TCSAFLUSH, &gSaved);
}

void OnSignal(int sig) {
  int saved = errno;
  // The first terminating signal only wakes the loop; a second one exits from here, with status
  // 130 for SIGINT. SIGWINCH is not counted.
  if (sig != SIGWINCH && gSignalsSeen.fetch_add(1) > 0) {
    // The loop did not get to it (stuck in a call): restore from here and go.
    EmergencyRestore();
    _exit(128 + sig);
  }
  int fd = gWakeFd.load();
  if (fd >= 0) {
    // SIGHUP 1, SIGINT 2 and SIGTERM 15 cannot be taken for the bytes w (119) and m (109) that
    // share the pipe.
    char b = sig == SIGWINCH ? 'w' : static_cast<char>(sig);
    ssize_t ignored = write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

void AtExit() { EmergencyRestore(); }

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

struct Program::Impl {
  Model& model;
  ProgramOptions opt;
  TaskPool pool;
  int pipeR = -1;
  std::atomic<int> pipeW{-1};
  std::mutex mu;
  std::deque<Msg> inbox;
  std::atomic<bool> ended{false};
  std::optional<RGB> background;
  KeyDecoder decoder;
  std::string lastView;
  int width = 80, height = 24;
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point due;
    uint64_t seq;
    std::function<Msg()> fn;
    // With std::greater the top of the queue is the earliest timer; for equal times the lower seq,
    // the one set first, comes first.
    bool operator>(const Timer& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  uint64_t timerSeq = 0;
  struct sigaction oldInt {}, oldTerm {}, oldHup {}, oldWinch {};

  // The model is held by reference and must outlive the program. At least one thread is made, or
  // posted commands would never run.
  Impl(Model& m, ProgramOptions o) : model(m), opt(o), pool(o.poolThreads ? o.poolThreads : 1) {}

  void Wake(char b) {
    int fd = pipeW.load();
    if (fd >= 0) {
      ssize_t ignored = write(fd, &b, 1);
      (void)ignored;
    }
  }

  void Post(Msg m) {
    {
      std::lock_guard lock(mu);
      inbox.push_back(std::move(m));
    }
    // Sent after the message is queued, so the loop finds it on waking. If the pipe is full this
    // byte is lost, yet the bytes already in it wake poll just the same.
    Wake('m');
  }

  // False when a ready message ends the loop.
  bool Dispatch(Cmd cmd) {
    if (!cmd) return true;
    if (const Msg* m = ReadyMessage(cmd)) return Handle(*m);
    if (const auto* parts = BatchParts(cmd)) {
      // Parts are dispatched in order, but those that go to the pool may finish in another order.
      // A ready quit skips the parts after it.
      for (const auto& c : *parts)
        if (!Dispatch(c)) return false;
      return true;
    }
    pool.Post([this, cmd = std::move(cmd)] {
      Msg m = cmd();
      if (m.has_value() && !ended.load()) Post(std::move(m));
    });
    return true;
  }

  void ReadSize() {
    winsize ws{};
    if (ioctl(opt.outFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
      width = ws.ws_col;
      height = ws.ws_row;
    }
  }

  std::string RestoreSequence() const {
    std::string s = "\x1b[0m";
    if (opt.hideCursor) s += "\x1b[?25h";
    if (opt.altScreen) s += "\x1b[?1049l";
    if (opt.themeBackground) s += background ? SetBackgroundSequence(background->Hex()) : std::string(kResetBackground);
    return s;
  }

  // Asks for the background; gives up at the device-attributes answer or the limit. Input that
  // is not an answer is kept for the decoder.
  void QueryBackground() {
    WriteAll(opt.outFd, kBackgroundQuery);
    std::string got;
    auto deadline = Clock::now() + opt.backgroundQueryLimit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{opt.inFd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char buf[256];
      ssize_t n = read(opt.inFd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t da = got.find("\x1b[?");
      if (da != std::string::npos && got.find('c', da) != std::string::npos) break;
    }
    background = ParseBackgroundAnswer(got);
    // The answers are no keys: the decoder drops them and keeps what was typed.
    for (auto& k : decoder.Feed(got)) inbox.push_back(std::move(k));
  }

  void InstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Interrupted reads and writes resume by themselves; poll is not restarted and returns EINTR,
    // which Loop accepts.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &oldWinch);
    if (opt.catchSignals) {
      sigaction(SIGINT, &sa, &oldInt);
      sigaction(SIGTERM, &sa, &oldTerm);
      sigaction(SIGHUP, &sa, &oldHup);
    }
  }

  void RemoveSignals() {
    sigaction(SIGWINCH, &oldWinch, nullptr);
    if (opt.catchSignals) {
      sigaction(SIGINT, &oldInt, nullptr);
      sigaction(SIGTERM, &oldTerm, nullptr);
      sigaction(SIGHUP, &oldHup, nullptr);
    }
  }

  void Render() {
    std::string view = model.View();
    if (view == lastView) return;
    lastView = view;
    std::vector<std::string> lines = Lines(view);
    // The picture is cut to the screen size, since a wrapped line or one line too many would
    // scroll it.
    if (static_cast<int>(lines.size()) > height) lines.resize(static_cast<size_t>(std::max(height, 1)));
    std::string out = "\x1b[H";
    for (size_t i = 0; i < lines.size(); ++i) {
      out += Truncate(lines[i], width);
      // Styles are reset before erasing, so the cleared rest of the line does not take on their
      // background. The carriage return below is needed because raw mode turns output processing
      // off; after the last line there is no line break, as it would scroll a full screen.
      out += "\x1b[0m\x1b[K";
      if (i + 1 < lines.size()) out += "\r\n";
    }
    out += "\x1b[J";
    WriteAll(opt.outFd, out);
  }

  // Handles one message; false when the loop is to end.
  bool Handle(Msg m) {
    if (As<QuitMsg>(m)) return false;
    if (auto* b = As<BatchMsg>(m)) {
      for (auto& c : b->Cmds)
        if (!Dispatch(c)) return false;
      return true;
    }
    if (auto* t = As<SetWindowTitleMsg>(m)) {
      WriteAll(opt.outFd, "\x1b]2;" + t->Title + "\a");
      return true;
    }
    if (auto* a = As<AfterMsg>(m)) {
      timers.push({Clock::now() + a->Delay, timerSeq++, a->Fn});
      return true;
    }
    return Dispatch(model.Update(m));
  }

  Result<RunResult> Loop() {
    RunResult result;
    ReadSize();
    // Goes ahead of keys typed during the background query, so the model hears the size before
    // those keys.
    inbox.push_front(WindowSizeMsg{width, height});
    if (!Dispatch(model.Init())) return result;
    for (;;) {
      std::deque<Msg> batch;
      {
        std::lock_guard lock(mu);
        // Messages are handled without the lock, so Update may call Send and the pool may post;
        // what arrives meanwhile waits for the next round. Drawing follows the whole batch, not
        // each message.
        batch.swap(inbox);
      }
      for (auto& m : batch)
        if (!Handle(std::move(m))) return result;
      Render();
      int timeout = -1;
      if (decoder.Pending()) timeout = static_cast<int>(opt.escapeTimeout.count());
      if (!timers.empty()) {
        // The cast rounds down, so 1 ms is added; a timer due in 0.4 ms would otherwise give a
        // timeout of 0 and a busy loop until it is due.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timers.top().due - Clock::now()).count() + 1;
        left = std::max<long long>(left, 0);
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
      {
        std::lock_guard lock(mu);
        if (!inbox.empty()) timeout = 0;
      }
      pollfd fds[2] = {{opt.inFd, POLLIN, 0}, {pipeR, POLLIN, 0}};
      int r = poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) return errors::Fail(errors::SyscallError("poll", errno));
      std::vector<Msg> local;
      if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        ssize_t n = read(opt.inFd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return result;  // input closed
        if (n > 0)
          for (auto& k : decoder.Feed(std::string_view(buf, static_cast<size_t>(n)))) local.push_back(std::move(k));
      } else if (r == 0 && decoder.Pending()) {
        for (auto& k : decoder.Flush()) local.push_back(std::move(k));
      }
      if (r > 0 && (fds[1].revents & POLLIN)) {
        char buf[64];
        ssize_t n = read(pipeR, buf, sizeof buf);
        // An m byte needs no action, since its message is already in the inbox. Bytes beyond the
        // 64 read here keep the pipe readable for the next round.
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == 'w') {
            ReadSize();
            local.push_back(WindowSizeMsg{width, height});
            lastView.clear();  // a resize may have garbled the screen
          } else if (buf[i] != 'm') {
            result.signal = static_cast<unsigned char>(buf[i]);
            return result;
          }
        }
      }
      auto now = Clock::now();
      while (!timers.empty() && timers.top().due <= now) {
        auto fn = timers.top().fn;
        timers.pop();
        Msg m = fn();
        if (m.has_value()) local.push_back(std::move(m));
      }
      if (!local.empty()) {
        std::lock_guard lock(mu);
        for (auto& m : local) inbox.push_back(std::move(m));
      }
    }
  }
};

Program::Program(Model& model, ProgramOptions options) : impl_(std::make_unique<Impl>(model, options)) {}

Program::~Program() {
  impl_->ended = true;
  impl_->pool.Stop();
}

bool Program::Send(Msg msg) {
  if (impl_->ended.load()) return false;
  impl_->Post(std::move(msg));
  return true;
}

void Program::Kill() { Send(QuitMsg{}); }

std::optional<RGB> Program::Background() const { return impl_->background; }

// A Program runs once: afterwards ended stays set and the stopped pool accepts no work.
Result<RunResult> Program::Run() {
  Impl& p = *impl_;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errors::Fail(errors::SyscallError("pipe2", errno));
  p.pipeR = fds[0];
  p.pipeW.store(fds[1]);
  // Set before the handlers are installed, so that an early signal finds the pipe.
  gWakeFd = fds[1];
  gSignalsSeen = 0;
  p.InstallSignals();

  gTtyFd = p.opt.inFd;
  gOutFd = p.opt.outFd;
  gHaveTermios = tcgetattr(p.opt.inFd, &gSaved) == 0;
  if (gHaveTermios) {
    struct termios raw = gSaved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Without ISIG, Ctrl+C arrives as byte 0x03 and becomes the key ctrl+c instead of a signal;
    // without ICANON, bytes arrive before Enter is pressed.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(p.opt.inFd, TCSAFLUSH, &raw);
  }
  if (p.opt.themeBackground) {
    p.QueryBackground();
    bool dark = p.background ? p.background->Dark() : true;
    DefaultRenderer().darkBackground = dark;
    WriteAll(p.opt.outFd, SetBackgroundSequence(dark ? "#000000" : "#ffffff"));
  }
  // Built after the query, since it puts back the colour found there. The copy in gRestore lets a
  // signal handler restore without allocating, and it must be complete before gActive is set.
  std::string restore = p.RestoreSequence();
  gRestoreLen = std::min(restore.size(), sizeof gRestore);
  std::memcpy(gRestore, restore.data(), gRestoreLen);
  static bool atExitSet = [] { return std::atexit(AtExit) == 0; }();
  (void)atExitSet;
  gActive = true;
  std::string enter;
  if (p.opt.altScreen) enter += "\x1b[?1049h\x1b[2J";
  if (p.opt.hideCursor) enter += "\x1b[?25l";
  WriteAll(p.opt.outFd, enter);

  Result<RunResult> r = p.Loop();

  p.ended = true;
  if (gActive.exchange(false)) {
    WriteAll(p.opt.outFd, restore);
    if (gHaveTermios) tcsetattr(p.opt.inFd, TCSAFLUSH, &gSaved);
  }
  // The handlers go before the pipe is closed, or a late signal could write to a descriptor number
  // that has been reused.
  p.RemoveSignals();
  gWakeFd = -1;
  p.pool.Stop();
  close(p.pipeW.exchange(-1));
  close(p.pipeR);
  p.pipeR = -1;
  return r;
}

}  // namespace qorsa::toolkit
