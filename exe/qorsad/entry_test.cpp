#include "exe/qorsad/entry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "pkg/log/log.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/system/system.h"
#include "pkg/term/args/args.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::qorsad {
namespace {
namespace entry_test {

// A fresh directory for one test, removed with all its content at the end of the scope. A daemon
// started on it has to be waited for before that. Do not copy it: the destructor of each copy
// would remove the same path.
struct TempDir {
  TempDir() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/qorsad-entry-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Gives the empty string for a file that cannot be opened. The polling loops below rely on this,
// since they may read the log before the daemon has created it.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What one finished run left behind. The code stays -1 for a child ended by a signal, a value no
// real exit code (0 to 255) can have.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Reads until end of file, which a pipe reports only when the last write end is closed, so the
// caller must first close its own. A read error ends the loop too, and what was read so far is
// returned.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the built program with HOME in home and no machine configuration unless config is set.
Outcome RunQorsad(std::vector<std::string> argv, const std::string& home, const std::string& config = "") {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child puts the write ends in place of its standard output and error, so whatever the
    // program prints lands in the parent's pipes.
    dup2(out[1], 1);
    dup2(err[1], 2);
    setenv("HOME", home.c_str(), 1);
    // Without a config the variable names a file that is not there, which keeps a configuration
    // installed on the test machine from changing the result. The temporary string lives until
    // setenv has returned, and setenv copies it.
    setenv("QORSAD_CONFIG_FILE", config.empty() ? (home + "/no-config.ini").c_str() : config.c_str(), 1);
    std::vector<char*> a;
    a.push_back(const_cast<char*>(QORSAD_BINARY));
    // The pointers lead into argv, a by-value parameter that stays unchanged until execv; execv
    // needs the null pointer after the last one.
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(QORSAD_BINARY, a.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers inherited
    // from the test process, which exit would run and flush a second time; the parent then sees
    // code 127.
    _exit(127);
  }
  // The parent's copies of the write ends must go before draining: while they are open the pipes
  // never report end of file and Drain would block for good.
  close(out[1]);
  close(err[1]);
  Outcome r;
  r.out = Drain(out[0]);
  r.err = Drain(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // The wait comes after the draining because a child blocked on a full pipe cannot exit. It also
  // reaps the child, so no zombie is left.
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A port on 127.0.0.1 held by this process, so a daemon told to use it fails to start; of a
// datagram socket, one that receives what is sent there.
struct BusyPort {
  // A test that wants a free port closes this itself and sets it to -1. The destructor's close
  // then fails without effect, instead of closing an unrelated descriptor that has been given the
  // same number since.
  int fd = -1;
  std::string port;
  explicit BusyPort(int type = SOCK_STREAM) {
    fd = socket(AF_INET, type, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // below reads back the number it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Only the stream socket listens; listen is not defined for datagram sockets, which receive as
    // soon as they are bound.
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 1), 0);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
  }
  ~BusyPort() { close(fd); }
};

// Help is found in any letter case, with or without dashes, and wins over other words: "version
// help" prints the usage and ends with 1, not the version with 0. Both texts go to standard error,
// and standard output stays empty.
TEST(EntryBinaryTest, HelpAndVersionWords) {
  TempDir home;
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"-HELP"}, 1, UsageText()},
      {{"version", "help"}, 1, UsageText()},
      {{"--help", "datadir", "/nonexistent/x"}, 1, UsageText()},
      {{"VERSION"}, 0, "0.17.159692\n"},
      {{"version"}, 0, "0.17.159692\n"},
  };
  for (const auto& c : cases) {
    Outcome r = RunQorsad(c.argv, home.path);
    EXPECT_EQ(r.code, c.code) << c.argv[0];
    EXPECT_EQ(r.err, c.err) << c.argv[0];
    EXPECT_EQ(r.out, "") << c.argv[0];
  }
  // .qorsad under HOME is the folder used when nothing names another, so its absence shows that
  // these runs ended before creating directories. The third case checks the same for a named
  // folder by giving one that could not be created.
  EXPECT_FALSE(std::filesystem::exists(home.path + "/.qorsad"));
}

TEST(EntryBinaryTest, AnUnknownWordIsAUsageErrorBeforeAnythingIsCreated) {
  TempDir home;
  // Each list holds one word that is not known. Dashes are accepted before help but not before
  // version, and a known word does not excuse a later one: "version now" ends with 2 and prints no
  // version. In the last list 1 is the value of port, so "-v" is the word refused.
  for (std::vector<std::string> argv : {std::vector<std::string>{"--version"}, {"version", "now"}, {"stdoutlog", "bogus"},
                                        {"port", "1", "-v"}}) {
    Outcome r = RunQorsad(argv, home.path);
    EXPECT_EQ(r.code, 2) << argv.back();
    EXPECT_TRUE(r.err.starts_with("qorsad: unknown word \"")) << r.err;
    EXPECT_NE(r.err.find("usage ./qorsad [opts]"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(home.path + "/.qorsad"));
}

// Pins the text to the character, including the blank lines at the top, the space after "print
// this" and the proxy entry as the last line.
TEST(EntryBinaryTest, UsageTextLayout) {
  std::string u = UsageText();
  EXPECT_TRUE(u.starts_with("\n\nusage ./qorsad [opts]\n\n  opts:\n\n"));
  EXPECT_NE(u.find("\n    help                        print this \n"), std::string::npos);
  EXPECT_NE(u.find("\n    proxy [USER:PASS@]HOST:PORT force qorsad to use a proxy. use \"system\" for OS default\n"),
            std::string::npos);
  EXPECT_TRUE(u.ends_with("( default 14443 )\n    proxy [USER:PASS@]HOST:PORT force qorsad to use a proxy. use \"system\" for OS default\n"));
}

TEST(EntryBinaryTest, StartCreatesDirectoriesAndLogsTheStartLine) {
  TempDir home;
  // None of a, b and data exists yet, so the daemon has to create the parents as well.
  std::string data = home.path + "/a/b/data";
  // The taken port makes its service fail to start.
  BusyPort busy;
  Outcome r = RunQorsad({"datadir", data, "stdoutlog", "port", busy.port}, home.path);
  EXPECT_EQ(r.code, 1);
  ASSERT_TRUE(std::filesystem::is_directory(data));
  std::string file = ReadAll(data + "/qorsabackup.log");
  std::string pid = R"(pid:\d+ \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  // With (?m) the ^ and $ match at line ends; without it they would match only at the two ends of
  // the whole log, and the start line need not be alone there.
  EXPECT_TRUE(RE2::PartialMatch(file, "(?m)^" + pid + R"(Starting \S+ version 0\.17\.159692 as \d+\(\w+\)/\d+ \()" +
                                          system::OSName() + ":" + system::Arch() + R"(\)$)"))
      << file;
  // With stdoutlog the same lines also reach standard output.
  EXPECT_NE(r.out.find("Starting "), std::string::npos) << r.out;
  // Shows that the run ended for the intended reason, the taken port, and not for some other
  // failure that also gives code 1.
  EXPECT_NE(r.out.find("cannot listen on this address"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.starts_with("[")) << r.out;  // "[pid] creating logger @ path"
}

TEST(EntryBinaryTest, DirectoriesFromTheMachineConfiguration) {
  TempDir home;
  std::string cfg = home.path + "/config.ini";
  // The two values cover both forms of a path: "~/cfgdata" has to become cfgdata under HOME, and
  // the absolute log folder comes with a trailing slash.
  std::ofstream(cfg) << "[settings]\nDatadir = ~/cfgdata\nLogfileDir = " << home.path << "/logs/\n";
  BusyPort busy;
  Outcome r = RunQorsad({"port", busy.port}, home.path, cfg);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(std::filesystem::is_directory(home.path + "/cfgdata"));
  EXPECT_TRUE(std::filesystem::exists(home.path + "/logs/qorsabackup.log"));
  // LogfileDir moves the log out of the data folder, so it must not also appear there.
  EXPECT_FALSE(std::filesystem::exists(home.path + "/cfgdata/qorsabackup.log"));
  // The datadir word wins over the file; a datadir word in the last position does not count.
  (void)RunQorsad({"port", busy.port, "datadir", "~/q"}, home.path, cfg);
  EXPECT_TRUE(std::filesystem::is_directory(home.path + "/q"));
  (void)RunQorsad({"port", busy.port, "datadir"}, home.path);
  // This last run has no configuration file, so the datadir word without a value leaves only the
  // built-in folder under HOME.
  EXPECT_TRUE(std::filesystem::is_directory(home.path + "/.qorsad"));
}

TEST(EntryBinaryTest, AConfigFileVariableThatNamesNoUsableFileIsWarnedOfByName) {
  TempDir home;
  const std::string present = home.path + "/config.ini";
  std::ofstream(present) << "[settings]\n";
  struct Case {
    std::string config;
    std::string warning;  // empty: no warning
  };
  // The second text stops before the colon and is matched as the beginning of the full warning.
  // The third is a relative path, refused for its form whether or not such a file exists. The last
  // names a file that is there, and even an almost empty one draws no warning.
  const Case cases[] = {
      {home.path + "/absent.ini", "Warning: QORSAD_CONFIG_FILE names " + home.path +
                                      "/absent.ini, which does not exist: the built-in settings and service addresses are used"},
      {home.path + "/no-dir/x.ini", "Warning: QORSAD_CONFIG_FILE names " + home.path + "/no-dir/x.ini, which does not exist"},
      {"config.ini", "Warning: QORSAD_CONFIG_FILE is set to \"config.ini\", which is not an absolute path: it is ignored "
                     "and /etc/qorsad/config.ini is read instead"},
      {present, ""},
  };
  for (const Case& c : cases) {
    BusyPort busy;  // the service fails to start, and the daemon ends
    Outcome r = RunQorsad({"datadir", home.path + "/data", "stdoutlog", "port", busy.port}, home.path, c.config);
    EXPECT_EQ(r.code, 1) << c.config;
    if (c.warning.empty()) {
      // Searches for the bare variable name, so a warning in any other wording would fail the
      // check too.
      EXPECT_EQ(r.out.find("QORSAD_CONFIG_FILE"), std::string::npos) << c.config << "\n" << r.out;
    } else {
      EXPECT_NE(r.out.find(c.warning), std::string::npos) << c.config << "\n" << r.out;
      // The cases share one data folder, but each warning carries its own path or text, so a line
      // left by an earlier case cannot satisfy a later one.
      EXPECT_NE(ReadAll(home.path + "/data/qorsabackup.log").find(c.warning), std::string::npos) << c.config;
    }
  }
}

TEST(EntryBinaryTest, FatalStartupMessages) {
  TempDir home;
  std::string cfg = home.path + "/config.ini";
  // A regular file in the middle of the path makes creating file/sub fail for every user, root
  // included, which a permission bit would not do.
  std::ofstream(home.path + "/file") << "x";
  Outcome r = RunQorsad({"datadir", home.path + "/file/sub"}, home.path);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Could not create application datadir: " + home.path + "/file/sub => "), std::string::npos) << r.err;
  // With no datadir word the folder has to be derived from HOME, and a relative HOME gives no
  // usable one. The message is read from standard error, as no log folder is known yet.
  Outcome nohome = RunQorsad({}, "relative-home");
  EXPECT_EQ(nohome.code, 1);
  EXPECT_NE(nohome.err.find("application data directory error: "), std::string::npos) << nohome.err;
}

// A service that starts at once and does nothing. Its start logs a line with proxy credentials,
// which lets a test see whether the logger masks them, and Stop returns the error given at
// construction, which decides Main's exit code.
class FakeService : public servicerunner::Service {
 public:
  explicit FakeService(Error stop) : stop_(std::move(stop)) {}
  Error Init() override { return {}; }
  Error Start() override {
    log::Print("service started, proxy bob:s3cr3tpw@proxy.lan:3128");
    return {};
  }
  Error Stop() override { return stop_; }

 private:
  Error stop_;
};

TEST(EntryTest, RunTimeConfigAndTheServiceRun) {
  TempDir home;
  setenv("QORSAD_CONFIG_FILE", (home.path + "/none.ini").c_str(), 1);
  for (bool stop_fails : {false, true}) {
    // to_string turns the flag into 0 or 1, so the two rounds log to d0 and d1 and neither reads
    // the other's lines.
    std::string data = home.path + "/d" + std::to_string(stop_fails);
    // "Proxy" and "LOWMEM" are written in odd letter case on purpose: the checks below expect the
    // proxy to be set and cfg.Slow to be true all the same.
    std::vector<std::string> argv = {"qorsad", "Proxy", "bob:s3cr3tpw@proxy.lan:3128", "port", "15000", "LOWMEM",
                                     "traceqftp", "datadir", data};
    std::vector<char*> cargv;
    for (auto& s : argv) cargv.push_back(s.data());
    ServiceContext got;
    std::vector<std::string> args_seen;
    EntryOptions o;
    o.env = &fsenv::Default();
    // Main calls the factory after it has worked through the words, so this is the place to copy
    // the context and to see which arguments are left for the service.
    o.factory = [&](ServiceContext ctx) {
      got = ctx;
      args_seen = args::Args();
      return std::make_unique<FakeService>(stop_fails ? errors::New("stop failed") : Error());
    };
    // Runs when the runner has begun to wait for a termination signal. Sent before the signal is
    // handled, SIGTERM would end the whole test process.
    o.runner.on_waiting = [] { kill(getpid(), SIGTERM); };
    int code = Main(static_cast<int>(cargv.size()), cargv.data(), o);
    // Main pointed the process logger at a file in this test's folder and changed its prefix and
    // flags; later tests must not inherit that.
    log::SetOutput(nullptr);
    log::SetPrefix("");
    log::SetFlags(log::LstdFlags);
    // The signal alone is an orderly end with code 0; an error from Stop turns the same run into
    // code 1.
    EXPECT_EQ(code, stop_fails ? 1 : 0);
    EXPECT_EQ(got.cfg.Version, "0.17.159692");
    EXPECT_TRUE(got.cfg.Slow);
    EXPECT_TRUE(got.cfg.TraceQftp);
    EXPECT_FALSE(got.cfg.DontUpdate);
    EXPECT_EQ(got.cfg.ProxyOverride, "bob:s3cr3tpw@proxy.lan:3128");
    auto manual = httputil::ManualProxy();
    ASSERT_TRUE(manual);
    EXPECT_EQ(manual->HostPort(), "proxy.lan:3128");
    EXPECT_EQ(manual->User.value_or(""), "bob");
    EXPECT_EQ(manual->Password.value_or(""), "s3cr3tpw");
    EXPECT_EQ(got.cfg.AppdataPath.String(), data);
    EXPECT_EQ(got.cfg.DeviceType, "CLI");
    EXPECT_FALSE(got.cfg.IsDesktopApp);
    EXPECT_EQ(got.cfg.OwnerPID, 0);
    EXPECT_FALSE(got.cfg.Hostname.empty());
    EXPECT_FALSE(got.profile);
    ASSERT_TRUE(got.logger);
    EXPECT_EQ(got.logger->FilePath().String(), data + "/qorsabackup.log");
    // The proxy word and its value were consumed; the port word is left for the service run.
    EXPECT_EQ(args_seen, (std::vector<std::string>{"qorsad", "port", "15000", "LOWMEM", "traceqftp", "datadir", data}));
    std::string file = ReadAll(data + "/qorsabackup.log");
    // The user and the password are replaced together by ***, while host and port stay readable.
    EXPECT_NE(file.find("service started, proxy ***@proxy.lan:3128"), std::string::npos) << file;
    EXPECT_EQ(file.find("s3cr3tpw"), std::string::npos) << file;
    if (stop_fails) {
      // The space before the text is the one that ends the line's time stamp, so the error stands
      // as a message of its own.
      EXPECT_NE(file.find(" stop failed\n"), std::string::npos) << file;
    }
  }
  unsetenv("QORSAD_CONFIG_FILE");
}

// Main over a service that starts, ended by SIGTERM as soon as it waits; the process logger is
// put back afterwards.
int MainUntilWaiting(std::vector<std::string> argv) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  EntryOptions o;
  o.env = &fsenv::Default();
  o.factory = [](ServiceContext) { return std::make_unique<FakeService>(Error()); };
  o.runner.on_waiting = [] { kill(getpid(), SIGTERM); };
  int code = Main(static_cast<int>(cargv.size()), cargv.data(), o);
  log::SetOutput(nullptr);
  log::SetPrefix("");
  log::SetFlags(log::LstdFlags);
  return code;
}

TEST(EntryTest, ProxyWordSetsTheSystemProxySwitch) {
  TempDir home;
  setenv("QORSAD_CONFIG_FILE", (home.path + "/none.ini").c_str(), 1);
  (void)httputil::SetManualProxy(nullptr);
  // "system" comes before each of the words that switch off, so "no", "false" and "n" each have to
  // turn a set switch off. Without that, a word that did nothing could pass on the state left by
  // the one before.
  const std::pair<const char*, bool> cases[] = {{"system", true}, {"no", false}, {"system", true},
                                                {"false", false}, {"system", true}, {"n", false}};
  for (const auto& [word, on] : cases) {
    EXPECT_EQ(MainUntilWaiting({"qorsad", "proxy", word, "datadir", home.path + "/d"}), 0) << word;
    EXPECT_EQ(httputil::UseSystemProxy(), on) << word;
    EXPECT_FALSE(httputil::ManualProxy()) << word;
  }
  unsetenv("QORSAD_CONFIG_FILE");
}

// The proxy text is the command-line client's form, not an address: a "%" in the credentials
// is a character of them, never an escape.
TEST(EntryTest, ProxyWordTakesItsCredentialsAsTheyStand) {
  TempDir home;
  setenv("QORSAD_CONFIG_FILE", (home.path + "/none.ini").c_str(), 1);
  // Read as escapes, %41 would become the letter A and give "usAer", and %zz would be malformed.
  // Both have to come through unchanged.
  EXPECT_EQ(MainUntilWaiting({"qorsad", "proxy", "us%41er:se%zzcret@127.0.0.1:3128", "datadir", home.path + "/d"}), 0);
  auto manual = httputil::ManualProxy();
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->HostPort(), "127.0.0.1:3128");
  EXPECT_EQ(manual->User.value_or(""), "us%41er");
  EXPECT_EQ(manual->Password.value_or(""), "se%zzcret");
  (void)httputil::SetManualProxy(nullptr);
  unsetenv("QORSAD_CONFIG_FILE");
}

TEST(EntryBinaryTest, DaemonReachesTheServiceOfItsEndpointsFile) {
  TempDir home;
  auto cloud = fakecloud::FakeCloud::Start({.Dir = home.path});
  ASSERT_TRUE(cloud) << cloud.error().Message();
  BusyPort api;  // a free port: taken here, given back just before the daemon listens on it
  std::string port = api.port;
  close(api.fd);
  api.fd = -1;
  std::string data = home.path + "/d";
  auto spawned =
      e2e::Spawn({QORSAD_BINARY, "datadir", data, "port", port}, home.path, (*cloud)->EndpointsFile(), "/dev/null");
  ASSERT_TRUE(spawned) << spawned.error().Message();
  const pid_t pid = *spawned;
  // The log line the daemon writes once the fake has answered this request with status 200, so
  // seeing it proves the whole way there and back.
  const std::string want = "GET " + (*cloud)->RestBase() + "/archives/VERSION 200\n";
  std::string log;
  // A sanitized daemon on a loaded machine takes seconds to get this far.
  (void)testsupport::Eventually([&] {
    log = ReadAll(data + "/qorsabackup.log");
    return log.find(want) != std::string::npos;
  }, std::chrono::seconds(60));
  // Sent whether or not the line was found: otherwise waitpid would block on a running daemon and
  // the failure would never be reported.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_NE(log.find(want), std::string::npos) << log;
  // WIFEXITED tells a daemon that handled the signal and closed down from one that the signal
  // killed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The daemon's own stores were opened and closed again.
  log = ReadAll(data + "/qorsabackup.log");
  EXPECT_TRUE(std::filesystem::exists(data + "/localfiles")) << log;
  EXPECT_NE(log.find("Local files database stopped\n"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(data + "/db")) << log;
  EXPECT_NE(log.find("Database stopped\n"), std::string::npos) << log;
  // Over TLS with the fake's own CA, with the composed User-Agent.
  bool seen = false;
  // Looks at the same request from the other side, in the fake's own record. The seen flag makes
  // the test fail when no entry matches, as the loop by itself would then check nothing.
  for (const auto& c : (*cloud)->log().Of("rest")) {
    if (c.Path != "/archives/VERSION") continue;
    seen = true;
    EXPECT_NE(c.Header("user-agent").find("/0.17.159692 (cli; "), std::string::npos) << c.Header("user-agent");
  }
  EXPECT_TRUE(seen);
}

TEST(EntryBinaryTest, InvalidProxyWordEndsTheStart) {
  TempDir home;
  // A text that does not parse, and one that parses to a host that no proxy can have.
  const std::pair<std::string, std::string> cases[] = {
      {"not-a-proxy", "invalid proxy settings: "},
      {"bob:s3cr3tpw@proxy.lan", "invalid proxy settings: "},
      {"ftp://proxy.lan:21", "override proxy error: "},
  };
  // The second word fails because it has no port. Its password must appear neither in the error
  // text nor in the log, although it is part of the rejected input.
  for (const auto& [word, says] : cases) {
    Outcome r = RunQorsad({"proxy", word, "datadir", home.path + "/d"}, home.path);
    EXPECT_EQ(r.code, 1) << word;
    // Standard output ends with the text, without a line break.
    size_t at = r.out.rfind("\n" + says);
    // Must stop the test here, since the last check below cuts the output at this position.
    ASSERT_NE(at, std::string::npos) << r.out;
    if (says.starts_with("invalid")) {
      EXPECT_TRUE(r.out.ends_with(" | use format [USER:PASS@]HOST:PORT")) << r.out;
    }
    EXPECT_EQ(r.out.find("s3cr3tpw"), std::string::npos) << r.out;
    std::string log = ReadAll(home.path + "/d/qorsabackup.log");
    EXPECT_EQ(log.find("s3cr3tpw"), std::string::npos) << log;
    EXPECT_NE(log.find("Starting "), std::string::npos) << log;
    // at + 1 steps over the line feed, so the rest of standard output, from the message to its
    // end, has to stand in the log too.
    EXPECT_NE(log.find(r.out.substr(at + 1)), std::string::npos) << log;
  }
}

// The machine configuration's syslog section through the built qorsad: a network syslog gets
// every line from the start line on, and a section it cannot read leaves the daemon logging
// to its file alone, saying why.
TEST(EntryBinaryTest, TheMachineConfigurationsSyslogGetsTheLogLines) {
  TempDir home;
  BusyPort syslog(SOCK_DGRAM);
  const std::string cfg = home.path + "/config.ini";
  std::ofstream(cfg) << "[syslog]\nEnabled = true\nNetwork = udp\nAddr = 127.0.0.1:" << syslog.port << "\n";
  BusyPort busy;
  // The run is over before the socket is read; the datagrams wait in its receive buffer until
  // then.
  Outcome r = RunQorsad({"datadir", home.path + "/d", "port", busy.port}, home.path, cfg);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("syslog over network\n"), std::string::npos) << r.err;
  std::string got;
  char buf[8192];
  pollfd p{syslog.fd, POLLIN, 0};
  // Each recv returns one datagram, and the added line feed keeps them apart. The loop ends when
  // nothing has arrived for 200 milliseconds.
  while (poll(&p, 1, 200) == 1) {
    ssize_t n = recv(syslog.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n)).push_back('\n');
  }
  // Informational priority of facility 0, the tag, and the line as the log file has it.
  EXPECT_TRUE(got.starts_with("<6>")) << got;
  EXPECT_NE(got.find("qorsad"), std::string::npos) << got;
  EXPECT_NE(got.find("Starting "), std::string::npos) << got;
  EXPECT_NE(ReadAll(home.path + "/d/qorsabackup.log").find("Starting "), std::string::npos);

  // Opening the stream truncates the file, so this section replaces the first one and has no
  // Enabled key. The run uses the new folder d2, where the first run's log cannot satisfy the
  // check.
  std::ofstream(cfg) << "[syslog]\nNetwork = udp\n";
  r = RunQorsad({"datadir", home.path + "/d2", "port", busy.port}, home.path, cfg);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Error parsing syslog info: error when getting key of section \"syslog\": key \"Enabled\" not exists"),
            std::string::npos)
      << r.out;
  EXPECT_NE(ReadAll(home.path + "/d2/qorsabackup.log").find("Starting "), std::string::npos);
}

// The update check of a running qorsad reads the update repository's version file at once:
// a newer release is logged, the same release is not, and a file that holds no version is
// an error of the check.
TEST(EntryBinaryTest, TheUpdateCheckTellsOfANewerReleaseOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.18.2", "New update available! 0.18.2\n"},
      {"0.17.159692", ""},
      {"soon", "Error checking for new versions Invalid version format [soon]\n"},
  };
  for (const auto& [released, says] : cases) {
    SCOPED_TRACE(released);
    TempDir home;
    auto cloud = fakecloud::FakeCloud::Start({.Dir = home.path, .ReleasedVersion = released});
    ASSERT_TRUE(cloud) << cloud.error().Message();
    BusyPort api;
    std::string port = api.port;
    close(api.fd);
    api.fd = -1;
    const std::string data = home.path + "/d";
    auto spawned =
        e2e::Spawn({QORSAD_BINARY, "datadir", data, "port", port}, home.path, (*cloud)->EndpointsFile(), "/dev/null");
    ASSERT_TRUE(spawned) << spawned.error().Message();
    const std::string asked = "GET " + (*cloud)->RestBase() + "/archives/VERSION 200\n";
    std::string log;
    (void)e2e::Eventually(
        [&] {
          log = ReadAll(data + "/qorsabackup.log");
          return log.find(asked) != std::string::npos && (says.empty() || log.find(says) != std::string::npos);
        },
        std::chrono::seconds(60));
    kill(*spawned, SIGTERM);
    int status = 0;
    waitpid(*spawned, &status, 0);
    log = ReadAll(data + "/qorsabackup.log");
    EXPECT_NE(log.find(asked), std::string::npos) << log;
    if (!says.empty()) {
      EXPECT_NE(log.find(says), std::string::npos) << log;
    }
    if (says.find("New update") == std::string::npos) {
      EXPECT_EQ(log.find("New update available!"), std::string::npos) << log;
    }
    if (says.find("Error") == std::string::npos) {
      EXPECT_EQ(log.find("Error checking for new versions"), std::string::npos) << log;
    }
  }
}

// The machine configuration's ListenAddr moves the local API off 127.0.0.1; a value that is no
// IPv4 address is named in the log and the API stays on 127.0.0.1.
TEST(EntryBinaryTest, TheMachineConfigurationsListenAddrPlacesTheLocalApi) {
  const std::pair<std::string, std::string> cases[] = {{"127.0.0.2", "127.0.0.2"}, {"::1", "127.0.0.1"}};
  for (const auto& [addr, host] : cases) {
    SCOPED_TRACE(addr);
    TempDir home;
    const std::string cfg = home.path + "/config.ini";
    std::ofstream(cfg) << "[settings]\nListenAddr = " << addr << "\n";
    BusyPort free;
    const std::string port = free.port;
    close(free.fd);
    free.fd = -1;
    const std::string data = home.path + "/d";
    auto spawned = e2e::Spawn({QORSAD_BINARY, "datadir", data, "port", port}, home.path, cfg, "/dev/null");
    ASSERT_TRUE(spawned) << spawned.error().Message();
    const std::string active = "api.grpc.tls.active => " + host + ":" + port + "\n";
    std::string log;
    (void)e2e::Eventually(
        [&] {
          log = ReadAll(data + "/qorsabackup.log");
          return log.find(active) != std::string::npos;
        },
        std::chrono::seconds(60));
    // Something answers there: the listener is on that address.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    const bool reached = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    kill(*spawned, SIGTERM);
    int status = 0;
    waitpid(*spawned, &status, 0);
    EXPECT_NE(log.find(active), std::string::npos) << log;
    EXPECT_TRUE(reached);
    const bool named = log.find("qorsad.config.parse.err => ListenAddr invalid [" + addr + "]") != std::string::npos;
    EXPECT_EQ(named, host != addr) << log;
  }
}

}  // namespace entry_test
}  // namespace
}  // namespace qorsa::qorsad
