#include "exe/qorsa-cli/cmd/tui/toolkit/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::toolkit {
namespace {

using namespace std::chrono_literals;

// Counts keys and sizes; "q" quits; "t" starts a 20 ms timer; "c" runs a command.
class Recorder : public Model {
 public:
  Cmd Init() override { return SetWindowTitle("Recorder"); }
  Cmd Update(const Msg& m) override {
    std::lock_guard lock(mu);
    if (auto* k = As<KeyMsg>(m)) {
      keys.push_back(k->name);
      if (k->name == "q") return Quit();
      if (k->name == "t") return Tick(20ms, [] { return Msg(std::string("ticked")); });
      if (k->name == "c") return Batch({[] { return Msg(std::string("ran")); }, Cmd()});
      if (k->name == "b") return Batch({[] { return Msg(std::string("later")); }, Ready(std::string("back"))});
    }
    if (auto* w = As<WindowSizeMsg>(m)) size = std::to_string(w->Width) + "x" + std::to_string(w->Height);
    if (auto* s = As<std::string>(m)) keys.push_back(*s);
    return {};
  }
  std::string View() override {
    std::lock_guard lock(mu);
    std::string v = "size " + size + "\nkeys";
    for (const auto& k : keys) v += " [" + k + "]";
    return v;
  }
  std::mutex mu;
  std::vector<std::string> keys;
  std::string size;
};

// A pseudo-terminal whose master side the test reads and writes.
struct Pty {
  Pty() {
    winsize ws{};
    ws.ws_col = 60;
    ws.ws_row = 10;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  // Reads until the screen output holds text; false at the limit.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out.find(text) != std::string::npos) return true;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
      }
    }
    return out.find(text) != std::string::npos;
  }
  void Type(const std::string& s) { ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  int master = -1, slave = -1;
  std::string out;
};

struct Running {
  Running(Model& m, ProgramOptions o) : program(m, o) {
    thread = std::thread([this] { result = program.Run(); });
  }
  void Join() { thread.join(); }
  ~Running() {
    if (thread.joinable()) {
      program.Kill();
      thread.join();
    }
  }
  Program program;
  Result<RunResult> result = RunResult{};
  std::thread thread;
};

ProgramOptions On(const Pty& p) {
  ProgramOptions o;
  o.inFd = p.slave;
  o.outFd = p.slave;
  o.catchSignals = false;
  return o;
}

TEST(Program, KeysSizesCommandsTimersAndQuit) {
  Pty pty;
  Recorder model;
  Running run(model, On(pty));
  ASSERT_TRUE(pty.WaitFor("size 60x10"));
  EXPECT_NE(pty.out.find("\x1b[?1049h"), std::string::npos);
  EXPECT_TRUE(pty.WaitFor("\x1b]2;Recorder\a"));
  pty.Type("a\x1b[A");
  ASSERT_TRUE(pty.WaitFor("[a] [up]"));
  // A lone Escape is delivered once the time-out passes with nothing after it.
  pty.Type("\x1b");
  ASSERT_TRUE(pty.WaitFor("[up] [esc]"));
  pty.Type("c");
  ASSERT_TRUE(pty.WaitFor("[c] [ran]"));
  pty.Type("t");
  ASSERT_TRUE(pty.WaitFor("[t] [ticked]"));
  // A message from another task.
  ASSERT_TRUE(run.program.Send(std::string("sent")));
  ASSERT_TRUE(pty.WaitFor("[sent]"));
  // A resize arrives as a window-size message.
  winsize ws{};
  ws.ws_col = 70;
  ws.ws_row = 12;
  ioctl(pty.master, TIOCSWINSZ, &ws);
  // The kernel signals the terminal's foreground group, which this test process is not in.
  kill(getpid(), SIGWINCH);
  ASSERT_TRUE(pty.WaitFor("size 70x12"));
  pty.Type("q");
  run.Join();
  ASSERT_TRUE(run.result) << run.result.error().Message();
  EXPECT_EQ(run.result->signal, 0);
  ASSERT_TRUE(pty.WaitFor("\x1b[?1049l"));
  EXPECT_NE(pty.out.find("\x1b[?25h"), std::string::npos);
  EXPECT_FALSE(run.program.Send(std::string("late")));
}

// A screen handing control back must not be overtaken by the key typed next, even when both keys
// arrive in one read: a ready message is handled at once, a command's message later.
TEST(Program, ReadyMessageComesBeforeTheNextKey) {
  Pty pty;
  Recorder model;
  Running run(model, On(pty));
  ASSERT_TRUE(pty.WaitFor("size 60x10"));
  pty.Type("b5");
  ASSERT_TRUE(pty.WaitFor("[later]"));
  {
    std::lock_guard lock(model.mu);
    EXPECT_EQ(std::vector<std::string>(model.keys.begin(), model.keys.begin() + 3),
              (std::vector<std::string>{"b", "back", "5"}));
  }
  pty.Type("q");
  run.Join();
}

TEST(Program, BackgroundQueryWithoutAnswerFallsBackAndResets) {
  Pty pty;
  Recorder model;
  ProgramOptions o = On(pty);
  o.themeBackground = true;
  o.backgroundQueryLimit = 200ms;
  Running run(model, o);
  // No answer at all (as in tmux): the loop starts anyway and paints the dark default.
  ASSERT_TRUE(pty.WaitFor("size 60x10"));
  EXPECT_NE(pty.out.find("\x1b]11;?"), std::string::npos);
  EXPECT_NE(pty.out.find("\x1b]11;#000000\a"), std::string::npos);
  EXPECT_FALSE(run.program.Background());
  pty.Type("q");
  run.Join();
  ASSERT_TRUE(pty.WaitFor("\x1b]111\a"));  // nothing was read, so the default comes back
}

TEST(Program, BackgroundAnswerIsRestoredAndKeysTypedMeanwhileKept) {
  Pty pty;
  Recorder model;
  ProgramOptions o = On(pty);
  o.themeBackground = true;
  o.backgroundQueryLimit = 10s;
  Running run(model, o);
  ASSERT_TRUE(pty.WaitFor("\x1b]11;?"));
  // A light terminal answers, a key sneaks in, then the device attributes end the wait.
  pty.Type("\x1b]11;rgb:ffff/ffff/eeee\x1b\\x\x1b[?62;22c");
  ASSERT_TRUE(pty.WaitFor("[x]"));
  EXPECT_NE(pty.out.find("\x1b]11;#ffffff\a"), std::string::npos);
  ASSERT_TRUE(run.program.Background());
  EXPECT_EQ(run.program.Background()->Hex(), "#ffffee");
  pty.Type("q");
  run.Join();
  ASSERT_TRUE(pty.WaitFor("\x1b]11;#ffffee\a"));
  DefaultRenderer().darkBackground = true;
}

TEST(Program, TerminatingSignalEndsTheLoopWithTheTerminalRestored) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    Pty pty;
    Recorder model;
    ProgramOptions o = On(pty);
    o.catchSignals = true;
    Running run(model, o);
    ASSERT_TRUE(pty.WaitFor("size 60x10"));
    ASSERT_EQ(kill(getpid(), sig), 0);
    run.Join();
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->signal, sig);
    EXPECT_TRUE(pty.WaitFor("\x1b[?1049l")) << sig;
  }
}

TEST(Program, BackgroundAnswerParsing) {
  EXPECT_EQ(ParseBackgroundAnswer("\x1b]11;rgb:0000/0000/0000\a")->Hex(), "#000000");
  EXPECT_EQ(ParseBackgroundAnswer("\x1b]11;rgb:ff/80/00\x1b\\")->Hex(), "#ff8000");
  EXPECT_EQ(ParseBackgroundAnswer("\x1b]11;rgba:ffff/ffff/ffff/ffff\a")->Hex(), "#ffffff");
  EXPECT_FALSE(ParseBackgroundAnswer("\x1b[?62c"));
  EXPECT_FALSE(ParseBackgroundAnswer("\x1b]11;rgb:zz/00/00\a"));
  EXPECT_FALSE(ParseBackgroundAnswer("\x1b]11;rgb:00/00"));
  // A terminal's answer cut short after the kind: nothing is read past it.
  EXPECT_FALSE(ParseBackgroundAnswer("\x1b]11;rgba\a"));
  EXPECT_FALSE(ParseBackgroundAnswer("\x1b]11;rgbaff/ff/ff\a"));
}

TEST(Commands, BatchDropsAbsentOnesAndRunCmdFiresTimers) {
  EXPECT_FALSE(Batch({Cmd(), Cmd()}));
  Cmd one = [] { return Msg(1); };
  auto msgs = RunCmd(Batch({Cmd(), one, Tick(1h, [] { return Msg(2); })}));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(std::any_cast<int>(msgs[0]), 1);
  EXPECT_EQ(std::any_cast<int>(msgs[1]), 2);
}

}  // namespace
}  // namespace qorsa::toolkit
