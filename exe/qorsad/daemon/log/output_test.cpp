#include "exe/qorsad/daemon/log/output.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "exe/qorsad/daemon/log/testdir.h"
#include "pkg/report/secrets/secrets.h"
#include "pkg/log/log.h"

namespace qorsa::daemonlog {
namespace {
namespace output_test {

using testing::ReadAll;
using testing::TempDir;

class FakeSyslog : public syslog::Writer {
 public:
  explicit FakeSyslog(std::vector<std::string>* got) : got_(got) {}
  Error Write(std::string_view msg) override {
    got_->emplace_back(msg);
    return {};
  }

 private:
  std::vector<std::string>* got_;
};

// The priority stays at -1 when no opener was called, which is what the disabled and parse error
// cases expect.
struct Opened {
  std::string how;
  int priority = -1;
};

// Notes what it opened in o; a dial fails when fail is set.
class FakeOpener final : public syslog::Opener {
 public:
  FakeOpener(Opened& o, std::vector<std::string>* got, bool fail = false) : o_(o), got_(got), fail_(fail) {}
  Result<std::unique_ptr<syslog::Writer>> Local(int p, const std::string& t) override {
    o_ = {"local " + t, p};
    return std::unique_ptr<syslog::Writer>(new FakeSyslog(got_));
  }
  Result<std::unique_ptr<syslog::Writer>> Dial(const std::string& n, const std::string& a, int p,
                                               const std::string& t) override {
    o_ = {n + " " + a + " " + t, p};
    if (fail_) return errors::Fail(errors::New("connection refused"));
    return std::unique_ptr<syslog::Writer>(new FakeSyslog(got_));
  }

 private:
  Opened& o_;
  std::vector<std::string>* got_;
  bool fail_;
};

SyslogNotices Collect(std::string& err, std::string& out) {
  SyslogNotices n;
  n.err = [&err](std::string_view m) { err += m; };
  n.out = [&out](std::string_view m) { out += m; };
  return n;
}

TEST(OutputTest, GetLogWriterChoosesTheSyslog) {
  struct Case {
    const char* name;
    Result<config::SyslogInfo> info;
    size_t writers;
    std::string how;
    int priority;
    std::string err, out;
  };
  const Case cases[] = {
      {"local", config::SyslogInfo{"", "", true}, 1, "local qorsad", 4, "syslog localhost\n", ""},
      {"network", config::SyslogInfo{"udp", "h:514", true}, 1, "udp h:514 qorsad", 6, "syslog over network\n", ""},
      {"disabled", config::SyslogInfo{"udp", "h:514", false}, 0, "", -1, "", ""},
      {"parse error", errors::Fail(errors::New("bad")), 0, "", -1, "", "Error parsing syslog info: bad"},
  };
  for (const auto& c : cases) {
    Opened o;
    std::string err, out;
    std::vector<std::string> got;
    FakeOpener opener(o, &got);
    auto w = GetLogWriter(c.info, opener, Collect(err, out));
    EXPECT_EQ(w.size(), c.writers) << c.name;
    EXPECT_EQ(o.how, c.how) << c.name;
    EXPECT_EQ(o.priority, c.priority) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
  Opened o;
  std::string err, out;
  FakeOpener refused(o, nullptr, /*fail=*/true);
  auto w = GetLogWriter(config::SyslogInfo{"tcp", "h:1", true}, refused, Collect(err, out));
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(err, "syslog init failed => connection refused\n");
}

TEST(OutputTest, AFailingOutputStopsTheLine) {
  TempDir d;
  LoggerOptions lo;
  lo.file.path = localpath::NewFromAbsolute(d.Join("qorsabackup.log"));
  lo.file.clock = &concurrent::RealClock();
  lo.file.env = &fsenv::Default();
  auto logger = std::make_shared<Logger>(std::move(lo));
  std::vector<std::string> sys;
  LineWriter syslogw = [&](std::string_view l) -> Error {
    sys.emplace_back(l);
    return {};
  };
  // The closed number is invalid only until another open reuses it, so the chain has to run before
  // anything else opens a file.
  int closed = open("/dev/null", O_WRONLY);
  close(closed);  // standard output closed: writes fail with EBADF
  WriteChain({FDWriter(closed), LoggerWriter(logger), syslogw}, "first\n");
  // The first writer failed, so neither the log file nor the syslog saw the line.
  EXPECT_EQ(ReadAll(d.Join("qorsabackup.log")), "");
  EXPECT_TRUE(sys.empty());
  int devnull = open("/dev/null", O_WRONLY);
  WriteChain({FDWriter(devnull), LoggerWriter(logger), syslogw}, "second\n");
  close(devnull);
  EXPECT_EQ(ReadAll(d.Join("qorsabackup.log")), "second\n");
  EXPECT_EQ(sys, std::vector<std::string>{"second\n"});
}

TEST(OutputTest, SecretsNeverReachAnOutput) {
  secrets::Add("hunter2");
  // An empty secret would otherwise match at every position of a line.
  secrets::Add("");  // ignored
  std::vector<std::string> got;
  WriteChain({[&](std::string_view l) -> Error {
               got.emplace_back(l);
               return {};
             }},
             "proxy bob:hunter2@h:1 and hunter2hunter2\n");
  // Each occurrence is masked by itself, so two adjacent ones give six asterisks, and the text
  // around them is kept.
  EXPECT_EQ(got, std::vector<std::string>{"proxy bob:***@h:1 and ******\n"});
}

TEST(OutputTest, ProcessLinesReachAUDPSyslogTaggedWithTheFormat) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  TempDir d;
  LoggerOptions lo;
  lo.file.path = localpath::NewFromAbsolute(d.Join("qorsabackup.log"));
  lo.file.clock = &concurrent::RealClock();
  lo.file.env = &fsenv::Default();
  auto logger = std::make_shared<Logger>(std::move(lo));
  SyslogNotices quiet;
  quiet.err = [](std::string_view) {};
  std::vector<LineWriter> chain = {LoggerWriter(logger)};
  for (auto& w : GetLogWriter(config::SyslogInfo{"udp", addr, true}, syslog::System(), quiet)) {
    chain.push_back(std::move(w));
  }
  ASSERT_EQ(chain.size(), 2u);
  SetupProcessLogger(std::move(chain));
  log::Printf("qorsad.init.done => {}", "ok");
  log::SetOutput(nullptr);
  log::SetPrefix("");

  std::string file = ReadAll(d.Join("qorsabackup.log"));
  std::string pid = std::to_string(getpid());
  EXPECT_TRUE(RE2::FullMatch(file, "pid:" + pid + R"( \d{4}/\d\d/\d\d \d\d:\d\d:\d\d qorsad\.init\.done => ok\n)")) << file;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[1024];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  std::string msg(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_TRUE(RE2::PartialMatch(msg, R"(^<6>\S+ \S+ qorsad\[)" + pid + R"(\]: pid:)" + pid + R"( .* qorsad\.init\.done => ok\n$)")) << msg;
}

}  // namespace output_test
}  // namespace
}  // namespace qorsa::daemonlog
