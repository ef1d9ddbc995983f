// The built qorsa-cli following a real qorsad's live streams against the fake cloud: observe of a
// download, an upload, a backup and everything, drawn live on a terminal (tmux) and as plain lines
// into a file; and tail of the daemon's log across a reset of its log file and the daemon's stop.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "tools/e2e/bodygate.h"
#include "tools/e2e/rpc.h"
#include "tools/e2e/tmux/tmux.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace streams_e2e_test {

using namespace std::chrono_literals;
using e2e::Show;
namespace fs = std::filesystem;

class StreamsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux::Available()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    auto w = e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    ASSERT_FALSE(local_.Path().empty());
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << err.Message();
    err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << "\n" << world_->DaemonLog();
  }
  e2e::Outcome Cli(std::vector<std::string> args) { return world_->Cli(std::move(args)); }

  tmux::Options Terminal() const {
    tmux::Options opt;
    opt.width = 200;
    opt.height = 60;  // the title, both status lines and both sets of gauges
    opt.limit = 60s;
    opt.env = {"HOME=" + world_->Home(), "QORSAD_CONFIG_FILE=" + world_->Cloud().EndpointsFile()};
    return opt;
  }
  std::vector<std::string> CliArgs(std::vector<std::string> args) const {
    std::vector<std::string> all{QORSA_CLI_BINARY, "--port", std::to_string(world_->Port())};
    for (auto& a : args) all.push_back(std::move(a));
    return all;
  }
  // qorsa-cli drawing on the session's terminal.
  std::unique_ptr<tmux::Session> OnTerminal(std::vector<std::string> args) {
    auto s = tmux::Session::Start(CliArgs(std::move(args)), Terminal());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // qorsa-cli with its output going to files, not a terminal; the session only keeps it running.
  std::unique_ptr<tmux::Session> IntoFile(std::vector<std::string> args, const std::string& out,
                                          const std::string& err) {
    std::string line = "exec";
    for (const auto& a : CliArgs(std::move(args))) line += " " + tmux::ShellQuote(a);
    line += " >" + tmux::ShellQuote(out) + " 2>" + tmux::ShellQuote(err);
    auto s = tmux::Session::Start({"/bin/sh", "-c", line}, Terminal());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  bool FileHolds(const std::string& path, const std::string& text, std::chrono::milliseconds limit = 60s) {
    return e2e::Eventually([&] { return e2e::Slurp(path).find(text) != std::string::npos; }, limit);
  }

  std::unique_ptr<e2e::World> world_;
  e2e::LocalFolder local_;
};

// A download whose remote name carries an escape sequence, stalled halfway: the live view shows its
// gauge with the name made harmless, and q ends the command with success.
TEST_F(StreamsE2eTest, ObserveDrawsALiveDownloadOnATerminal) {
  const std::string name = "evil\x1b[31mname.bin";
  const std::string body(2u << 20, 'd');
  world_->Cloud().files().AddFile("alice", "/sync/dl/" + name, body, 1700000000000);
  fakecloud::Fault stall;
  stall.StallInBody = 30s;
  world_->Cloud().faults().Set("GET /dl/" + md5::Checksum(body), stall);
  const std::string dest = local_.Path() + "/dl";
  fs::create_directories(dest);

  // Watching from before the download starts: a stalled body reports no progress to draw.
  auto s = OnTerminal({"observe", "--downloads"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitFor("qorsa-cli observe - connected")) << s->Screen();
  auto started = Cli({"download", "Sync/dl", dest});
  ASSERT_EQ(started.Code, 0) << Show(started) << world_->DaemonLog();
  ASSERT_TRUE(s->WaitFor("evil?[31mname.bin")) << s->Screen() << world_->DaemonLog();
  EXPECT_TRUE(s->WaitUntil([](const std::string& screen) { return screen.find(" % [") != std::string::npos; }))
      << s->Screen();
  // The name's own escape never reached the terminal: no red but the view's own.
  EXPECT_EQ(s->Screen(true).find("evil\x1b"), std::string::npos) << s->Screen(true);
  ASSERT_FALSE(s->SendKeys({"q"}));
  auto code = s->WaitExit();
  ASSERT_TRUE(code) << code.error().Message() << s->Screen();
  EXPECT_EQ(*code, 0) << s->Screen();
}

// A resized terminal gets the view again at its new width, without waiting for progress: every
// gauge's border spans the window, narrower and then wider.
TEST_F(StreamsE2eTest, ObserveRedrawsAtTheNewWidthWhenTheTerminalIsResized) {
  auto s = OnTerminal({"observe", "--downloads"});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitFor("qorsa-cli observe - connected")) << s->Screen();
  // The widths of the gauges' top borders, in cells, each "┌...┐" whole.
  auto borders = [](const std::string& screen) {
    std::vector<size_t> widths;
    size_t at = 0;
    while ((at = screen.find("┌", at)) != std::string::npos) {
      size_t end = screen.find('\n', at);
      std::string line = screen.substr(at, end == std::string::npos ? std::string::npos : end - at);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      size_t cells = 0;
      for (unsigned char c : line) cells += (c & 0xC0) != 0x80;
      widths.push_back(line.ends_with("┐") ? cells : 0);
      at = end == std::string::npos ? screen.size() : end;
    }
    return widths;
  };
  auto spans = [&](size_t width) {
    return [&, width](const std::string& screen) {
      auto w = borders(screen);
      return !w.empty() && std::all_of(w.begin(), w.end(), [width](size_t x) { return x == width; });
    };
  };
  ASSERT_TRUE(s->WaitUntil(spans(200))) << s->Screen();
  for (int width : {90, 160}) {
    ASSERT_FALSE(s->Resize(width, 60));
    EXPECT_TRUE(s->WaitUntil(spans(static_cast<size_t>(width)), 10s)) << width << "\n" << s->Screen();
    EXPECT_NE(s->Screen().find("qorsa-cli observe - connected"), std::string::npos) << s->Screen();
  }
  ASSERT_FALSE(s->SendKeys({"q"}));
  auto code = s->WaitExit();
  ASSERT_TRUE(code) << code.error().Message() << s->Screen();
  EXPECT_EQ(*code, 0) << s->Screen();
}

// An archive upload and a backup, held by the fake: observe --debug of the upload, of the backup
// and of everything writes plain lines naming them into a file; the live view of everything
// draws a gauge for each file.
TEST_F(StreamsE2eTest, ObserveDebugWritesPlainLinesOffATerminal) {
  // Every upload body waits unread until the test has seen what it looks for: a slow machine
  // can take longer to start the watchers than any paced upload lasts. Nothing being read, the
  // sockets buffer a few MiB of each file at most, so both stay short of done.
  e2e::BodyGate hold;
  world_->Cloud().faults().Set("POST /upload/*", {.BeforeBody = hold.Waiter()});
  const std::string dir = local_.Path();
  const std::string up = dir + "/up", docs = dir + "/Docs";
  e2e::Spit(up + "/one.bin", std::string(24u << 20, 'u'));
  e2e::Spit(docs + "/two.bin", std::string(24u << 20, 'b'));

  // Everything, watched from before the work starts.
  auto all = IntoFile({"observe", "--debug"}, dir + "/all.out", dir + "/all.err");
  auto live = OnTerminal({"observe"});
  ASSERT_TRUE(all && live);
  ASSERT_TRUE(live->WaitFor("qorsa-cli observe - connected")) << live->Screen();
  ASSERT_TRUE(FileHolds(dir + "/all.out", "u.uploads:")) << e2e::Slurp(dir + "/all.out") << e2e::Slurp(dir + "/all.err");

  auto archive = Cli({"archive", up});
  ASSERT_EQ(archive.Code, 0) << Show(archive) << world_->DaemonLog();
  const std::string uploadId = e2e::StartedId(archive.Out);
  ASSERT_FALSE(uploadId.empty()) << Show(archive);
  auto add = Cli({"add", docs});
  ASSERT_EQ(add.Code, 0) << Show(add) << world_->DaemonLog();
  auto upload = IntoFile({"observe", "--debug", "--uploadid=" + uploadId}, dir + "/upload.out", dir + "/upload.err");
  auto backup = IntoFile({"observe", "--debug", "--backup=" + docs}, dir + "/backup.out", dir + "/backup.err");
  ASSERT_TRUE(upload && backup);

  auto gauge = [&](const std::string& name) {
    return live->WaitUntil([&](const std::string& screen) {
      size_t at = screen.find("Uploading ");
      return at != std::string::npos && screen.find(name, at) != std::string::npos;
    });
  };
  EXPECT_TRUE(gauge("one.bin")) << live->Screen() << e2e::Slurp(dir + "/all.out") << world_->DaemonLog();
  EXPECT_TRUE(gauge("two.bin")) << live->Screen() << e2e::Slurp(dir + "/all.out");
  EXPECT_TRUE(FileHolds(dir + "/upload.out", "g.upload.")) << e2e::Slurp(dir + "/upload.out")
                                                           << e2e::Slurp(dir + "/upload.err") << world_->DaemonLog();
  EXPECT_TRUE(FileHolds(dir + "/backup.out", "g.backup.")) << e2e::Slurp(dir + "/backup.out")
                                                           << e2e::Slurp(dir + "/backup.err") << world_->DaemonLog();
  EXPECT_TRUE(FileHolds(dir + "/all.out", "/up/one.bin (Upload)")) << e2e::Slurp(dir + "/all.out");
  for (const char* f : {"/upload.out", "/backup.out", "/all.out"}) {
    EXPECT_EQ(e2e::Slurp(dir + f).find('\x1b'), std::string::npos) << f << " holds terminal codes";
  }
  ASSERT_FALSE(live->SendKeys({"q"}));
  auto code = live->WaitExit();
  ASSERT_TRUE(code) << code.error().Message() << live->Screen();
  EXPECT_EQ(*code, 0) << live->Screen();
}

// tail shows what the daemon logs as it logs it, keeps following when a full logout starts a new
// log file, and ends with exit 1 and the reason when the daemon goes; without a daemon it says so.
TEST_F(StreamsE2eTest, TailFollowsTheDaemonsLog) {
  const std::string dir = local_.Path();
  const std::string out = dir + "/tail.out", err = dir + "/tail.err";
  auto tail = IntoFile({"tail"}, out, err);
  ASSERT_TRUE(tail);
  // A line with a marker of the test's own choosing: the daemon logs the method name of a delay.
  auto mark = [&](const std::string& marker) {
    auto stub = api::Qorsa::NewStub(world_->Channel());
    auto ctx = world_->Context();
    api::DebugSettingsRequest req;
    auto* d = req.mutable_settings()->add_delays();
    d->set_methodname(marker);
    d->set_delayduration("1ms");
    api::DebugSettingsResponse resp;
    return stub->SetDebugSettings(ctx.get(), req, &resp).ok();
  };
  // The stream may not be attached yet when the first line is written: mark until it shows.
  int n = 0;
  ASSERT_TRUE(e2e::Eventually([&] { return mark("tail-marker-" + std::to_string(++n)) && FileHolds(out, "tail-marker-", 1s); }))
      << e2e::Slurp(out) << e2e::Slurp(err);
  auto logfile = Cli({"logfile"});
  ASSERT_EQ(logfile.Code, 0) << Show(logfile);
  const std::string log = logfile.Out.substr(0, logfile.Out.find('\n'));
  EXPECT_NE(e2e::Slurp(log).find("tail-marker-1"), std::string::npos) << log;

  auto logout = world_->Cli({"logout"}, "y\n");
  ASSERT_EQ(logout.Code, 0) << Show(logout);
  ASSERT_TRUE(mark("after-reset"));
  EXPECT_TRUE(FileHolds(out, "after-reset")) << e2e::Slurp(out);
  // The log file was started anew, and the stream went on into it.
  const std::string fresh = e2e::Slurp(log);
  EXPECT_NE(fresh.find("after-reset"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("tail-marker-1"), std::string::npos) << fresh;

  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  auto code = tail->WaitExit();
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(e2e::Slurp(err), "");

  auto none = Cli({"tail"});
  EXPECT_EQ(none.Code, 1) << Show(none);
  EXPECT_NE(none.Err.find("Could not connect to qorsad"), std::string::npos) << Show(none);
}

}  // namespace streams_e2e_test
}  // namespace
}  // namespace qorsa
