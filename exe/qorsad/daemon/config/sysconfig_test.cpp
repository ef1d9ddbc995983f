/*
 * Tests the INI readers on literal text first, then the file accessors over a real temporary
 * directory, an in-memory Env and Envs with injected faults. Most checks are tables of cases whose
 * name or input is printed on failure. CapturedLog and the HomeAndCwd fixture change state of the
 * whole process (the log output, HOME, the working directory, QORSAD_CONFIG_FILE) and put back or
 * clear it afterwards, so these tests cannot share a process with others running at the same time.
 */
#include "exe/qorsad/daemon/config/sysconfig.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/log/log.h"

namespace qorsa::config {
namespace {
namespace sysconfig_test {

// Collects log lines for as long as it lives. The callback holds this object's address, so it must
// not be copied or moved, and since the destructor resets the output, two of them must not
// overlap.
class CapturedLog {
 public:
  CapturedLog() {
    log::SetOutput([this](std::string_view l) { lines_ += l; });
  }
  ~CapturedLog() { log::SetOutput(nullptr); }
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
};

TEST(SysconfigTest, SyslogInfoCases) {
  struct Case {
    const char* name;
    const char* ini;
    bool ok;
    // Fields in the order Network, Addr, Enabled: {"", "", true} is the local syslog, {} is
    // disabled.
    SyslogInfo want;
    // Compared in full, but only when ok is false.
    const char* err;
  };
  const Case cases[] = {
      {"only enabled: local syslog", "[syslog]\nEnabled = yes\n", true, {"", "", true}, ""},
      {"network syslog", "[syslog]\nEnabled=true\nNetwork=udp\nAddr=127.0.0.1:514\n", true, {"udp", "127.0.0.1:514", true}, ""},
      {"network without addr falls back to local", "[syslog]\nEnabled=1\nNetwork=udp\n", true, {"", "", true}, ""},
      {"Y is not a boolean", "[syslog]\nEnabled=Y\nNetwork=udp\nAddr=x:1\n", true, {}, ""},
      {"disabled", "[syslog]\nEnabled=Off\nNetwork=udp\nAddr=x:1\n", true, {}, ""},
      {"no section", "[settings]\nDatadir=/x\n", true, {}, ""},
      {"section name case matters", "[Syslog]\nEnabled=yes\n", true, {}, ""},
      {"colon delimiter and comments", "# c\n; c\n[syslog]\nEnabled : on\n", true, {"", "", true}, ""},
      {"missing Enabled", "[syslog]\nNetwork=udp\n", false, {},
       "error when getting key of section \"syslog\": key \"Enabled\" not exists"},
      {"unparsable", "[syslog]\nEnabled=yes\njunk line\n", false, {}, "key-value delimiter not found: junk line"},
  };
  for (const auto& c : cases) {
    auto got = getSyslogInfo(c.ini);
    // Must be fatal: the branches below read the value or the error and rely on this having
    // matched.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got->Enabled, c.want.Enabled) << c.name;
      EXPECT_EQ(got->Network, c.want.Network) << c.name;
      EXPECT_EQ(got->Addr, c.want.Addr) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

TEST(SysconfigTest, DiagnosticsSettingsAreEmptyUnlessSetAndRefusedInTheWrongForm) {
  using Getter = Result<std::string> (*)(std::string_view);
  struct Case {
    Getter get;
    const char* key;
    const char* ini;
    const char* want;  // nullptr: an error
  } cases[] = {
      {getDiagnosticsShareID, "DiagnosticsShareID", "", ""},
      {getDiagnosticsShareID, "DiagnosticsShareID", "[settings]\nDatadir=/srv/q\n", ""},
      {getDiagnosticsShareID, "DiagnosticsShareID", "[settings]\nDiagnosticsShareID=\n", ""},
      {getDiagnosticsShareID, "DiagnosticsShareID",
       "[settings]\nDiagnosticsShareID=0123456789abcdef0123456789abcdef012\n", "0123456789abcdef0123456789abcdef012"},
      {getDiagnosticsShareID, "DiagnosticsShareID", "[settings]\nDiagnosticsShareID=ab/../cd\n", nullptr},
      {getDiagnosticsShareID, "DiagnosticsShareID", "[settings]\nDiagnosticsShareID=ab:pw\n", nullptr},
      {getDiagnosticsApiKey, "DiagnosticsApiKey", "[settings]\nDatadir=/srv/q\n", ""},
      {getDiagnosticsApiKey, "DiagnosticsApiKey", "[settings]\nDiagnosticsApiKey=Ab0Xs4Ma0Hm5Gm2Cf9Pa\n",
       "Ab0Xs4Ma0Hm5Gm2Cf9Pa"},
      {getDiagnosticsApiKey, "DiagnosticsApiKey", "[settings]\nDiagnosticsApiKey=Ab3Uv8Kv2Ia3Ig9Qv4B\n", nullptr},
      {getDiagnosticsApiKey, "DiagnosticsApiKey", "[settings]\nDiagnosticsApiKey=Ab3Uv8Kv2Ia3Ig9Qv4B\r\n", nullptr},
      {getDiagnosticsApiKey, "DiagnosticsApiKey", "[settings]\nDiagnosticsApiKey=Ab3Uv8Kv2Ia3Ig9Qv4B-\n", nullptr},
  };
  // The 19-character key followed by a carriage return is the subtle case: the line ending must
  // not make up the twentieth character.
  for (const auto& c : cases) {
    auto got = c.get(c.ini);
    if (!c.want) {
      ASSERT_FALSE(got) << c.ini;
      // Only the key's name is required in the message, so that whoever reads it knows which
      // setting to correct.
      EXPECT_NE(got.error().Message().find(c.key), std::string::npos);
    } else {
      ASSERT_TRUE(got) << c.ini << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.ini;
    }
  }
}

// The network diagnostics always have a share to upload into: the service's own unless the file
// names another.
TEST(SysconfigTest, TheDiagnosticsShareIsTheServicesOwnUnlessConfigured) {
  // GetDiagnosticsShareID returns the default without passing it through the check for configured
  // values, so its length and digits are verified here.
  ASSERT_EQ(kDefaultDiagnosticsShareID.size(), 35u);
  EXPECT_EQ(std::string(kDefaultDiagnosticsShareID).find_first_not_of("0123456789abcdef"), std::string::npos);
  memenv::MemEnv disk;
  const localpath::LPath config = SystemConfigPath();
  auto none = GetDiagnosticsShareID(disk);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, kDefaultDiagnosticsShareID);
  // These helpers return an error that is false on success, so ASSERT_FALSE means the step worked.
  ASSERT_FALSE(fsenv::MakeDirAll(disk, config.MustDir()));
  // The key is present but has no value, a different route to the default than the missing file
  // above.
  ASSERT_FALSE(fsenv::WriteFile(disk, config, "[settings]\nDiagnosticsShareID =\n"));
  auto empty = GetDiagnosticsShareID(disk);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, kDefaultDiagnosticsShareID);
  // Six digits are enough: the check looks at the characters and not at the length.
  ASSERT_FALSE(fsenv::WriteFile(disk, config, "[settings]\nDiagnosticsShareID = abc123\n"));
  auto set = GetDiagnosticsShareID(disk);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(*set, "abc123");
  ASSERT_FALSE(fsenv::WriteFile(disk, config, "[settings]\nDiagnosticsShareID = ab/cd\n"));
  // A malformed identifier must surface as an error and not be replaced by the default.
  EXPECT_FALSE(GetDiagnosticsShareID(disk));
}

TEST(SysconfigTest, ParseBoolAcceptsExactlyTheListedTexts) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    EXPECT_EQ(ParseBool(t), true) << t;
  }
  for (const char* t : {"0", "f", "F", "false", "FALSE", "False", "NO", "no", "No", "n", "OFF", "off", "Off"}) {
    EXPECT_EQ(ParseBool(t), false) << t;
  }
  // Near misses: the capitals "Y" and "N" are refused although "T" and "F" are accepted, and mixed
  // case is not folded.
  for (const char* t : {"Y", "N", "tRue", "", "2", "enabled"}) EXPECT_EQ(ParseBool(t), std::nullopt) << t;
}

TEST(SysconfigTest, ListeningAddrCases) {
  struct Case {
    const char* value;
    const char* want;
    // Whether the rejection must leave a log line. Here every refused value does and every
    // accepted one does not.
    bool logged;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", false},
      {"10.0.0.5", "10.0.0.5", false},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", false},  // kept as written
      {"::1", "", true},
      {"localhost", "", true},
      {"10.0.0.5:80", "", true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by an earlier value cannot satisfy a later
    // check.
    CapturedLog log;
    EXPECT_EQ(getListeningAddr(std::string("[settings]\nListenAddr = ") + c.value + "\n"), c.want) << c.value;
    EXPECT_EQ(log.lines().find(std::string("qorsad.config.parse.err => ListenAddr invalid [") + c.value + "]") !=
                  std::string::npos,
              c.logged)
        << c.value << ": " << log.lines();
  }
  // A key in the wrong case and an unparsable text both return before any address is examined, so
  // nothing may be logged.
  CapturedLog log;
  EXPECT_EQ(getListeningAddr("[settings]\nlistenaddr=1.2.3.4\n"), "");
  EXPECT_EQ(getListeningAddr("bad\n[settings]\nListenAddr=1.2.3.4\n"), "");
  EXPECT_EQ(log.lines(), "");
}

// Gives each test a known HOME and an empty working directory, because typed paths are resolved
// against both. WriteConfig also points QORSAD_CONFIG_FILE at a file in that directory.
class HomeAndCwd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = getenv("HOME")) home_ = h;
    cwd_ = std::filesystem::current_path();
    // The process id in the name keeps test processes that run side by side out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("sysconfig-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    setenv("HOME", "/home/tester", 1);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process does not stay in one that no longer
    // exists.
    std::filesystem::current_path(cwd_);
    std::filesystem::remove_all(dir_);
    if (home_) setenv("HOME", home_->c_str(), 1);
    // Without this, later tests would look for their configuration at a path that has just been
    // deleted.
    unsetenv(kSystemConfigFileEnv);
  }
  void WriteConfig(const std::string& text, mode_t mode = 0644) {
    std::filesystem::path p = dir_ / "config.ini";
    // The temporary stream closes at the end of the statement, so the text is on disk before an
    // accessor reads it. A second call replaces the earlier content.
    std::ofstream(p) << text;
    // Sets the mode explicitly because the one given at creation depends on the umask.
    chmod(p.c_str(), mode);
    setenv(kSystemConfigFileEnv, p.c_str(), 1);
  }
  std::optional<std::string> home_;
  std::filesystem::path cwd_, dir_;
};

TEST_F(HomeAndCwd, DirectoriesAreUserTypedPaths) {
  auto d = getConfigDir("[settings]\nDatadir = ~/qdata\n");
  ASSERT_TRUE(d.has_value());
  // The "~" comes from the HOME that SetUp set, not from the account running the test.
  EXPECT_EQ(d->String(), "/home/tester/qdata");
  auto l = getLogfileDir("[settings]\nLogfileDir = logs/\n");
  ASSERT_TRUE(l.has_value());
  // A relative path is joined to the working directory and loses its trailing slash.
  EXPECT_EQ(l->String(), std::filesystem::current_path().string() + "/logs");
  // An empty value is not the same as no value: it resolves to the working directory, while the
  // texts in the loop below give the empty path.
  auto empty = getConfigDir("[settings]\nDatadir =\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->String(), std::filesystem::current_path().string());
  for (const char* ini : {"[Settings]\nDatadir=/x\n", "[settings]\ndatadir=/x\n", "junk\n[settings]\nDatadir=/x\n", ""}) {
    auto none = getConfigDir(ini);
    ASSERT_TRUE(none.has_value()) << ini;
    EXPECT_TRUE(none->IsEmpty()) << ini;
  }
}

TEST_F(HomeAndCwd, MissingFileIsNoOverride) {
  setenv(kSystemConfigFileEnv, (dir_ / "absent.ini").c_str(), 1);
  EXPECT_TRUE(GetOverriddenDataDir(fsenv::Default()).value().IsEmpty());
  EXPECT_TRUE(GetOverriddenLogfileDir(fsenv::Default()).value().IsEmpty());
  EXPECT_EQ(GetOverriddenListeningAddr(fsenv::Default()).value(), "");
  // Syslog is strict about unreadable files, yet a missing one is still a plain "disabled" and no
  // error.
  auto s = GetSyslogInfo(fsenv::Default());
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->Enabled);
}

TEST_F(HomeAndCwd, FileAccessorsReadTheOverriddenPath) {
  // Every setting has its own value, so an accessor that looked up the wrong key would show.
  WriteConfig(
      "[settings]\nDatadir=/srv/q\nLogfileDir=/var/log/q\nListenAddr=10.0.0.5\nTLSCertFile=/etc/q/c.pem\n"
      "TLSKeyFile=/etc/q/k.pem\n[syslog]\nEnabled=true\nNetwork=tcp\nAddr=log:514\n");
  EXPECT_EQ(GetOverriddenDataDir(fsenv::Default()).value().String(), "/srv/q");
  EXPECT_EQ(GetOverriddenLogfileDir(fsenv::Default()).value().String(), "/var/log/q");
  EXPECT_EQ(GetOverriddenListeningAddr(fsenv::Default()).value(), "10.0.0.5");
  EXPECT_EQ(GetOverriddenTLSCertFile(fsenv::Default()).value().String(), "/etc/q/c.pem");
  EXPECT_EQ(GetOverriddenTLSKeyFile(fsenv::Default()).value().String(), "/etc/q/k.pem");
  auto s = GetSyslogInfo(fsenv::Default()).value();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Network, "tcp");
  EXPECT_EQ(s.Addr, "log:514");
  // Each call reads the file afresh.
  WriteConfig("[settings]\nDatadir=/other\n");
  EXPECT_EQ(GetOverriddenDataDir(fsenv::Default()).value().String(), "/other");
}

TEST_F(HomeAndCwd, UnreadableFileFailsOnlyTheSyslogAccessor) {
  WriteConfig("[settings]\nDatadir=/srv/q\nListenAddr=10.0.0.5\n[syslog]\nEnabled=yes\n", 0600);
  // Lets the child pass through the directory, so that the refusal comes from the file's own 0600
  // mode.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // As root the file would be readable: look from an unprivileged child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit code, since a failed assertion there would not reach the
  // parent's results. _exit also skips the exit handlers inherited from the parent.
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Code 10 means the switch itself failed, which happens when the test is not started
    // with the privilege to do it.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    auto d = GetOverriddenDataDir(fsenv::Default());
    if (!d || !d->IsEmpty()) _exit(11);
    auto l = GetOverriddenLogfileDir(fsenv::Default());
    if (!l || !l->IsEmpty()) _exit(12);
    auto a = GetOverriddenListeningAddr(fsenv::Default());
    if (!a || !a->empty()) _exit(13);
    auto s = GetSyslogInfo(fsenv::Default());
    // The same refused open that gave three empty answers above must be an error here, and the
    // next check wants it to be the permission error.
    if (s.has_value()) _exit(14);
    if (!errors::Is(s.error(), errors::ErrPermission())) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A nonzero code names the step that failed: 11 the data directory, 12 the log directory, 13 the
  // listening address, 14 and 15 syslog.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Through the Env the accessors are given: a refused open is no override where the accessor
// says so, a read that fails is an error for every accessor, never taken for a missing file.
TEST_F(HomeAndCwd, TheFileIsReadThroughTheEnvAndAFailedReadIsAnError) {
  memenv::MemEnv mem;
  const auto file = localpath::NewFromAbsolute("/etc/qorsad/config.ini");
  ASSERT_FALSE(fsenv::MakeDirAll(mem, file.MustDir()));
  ASSERT_FALSE(fsenv::WriteFile(mem, file, "[settings]\nDatadir=/in/memory\n[syslog]\nEnabled=yes\n"));
  setenv(kSystemConfigFileEnv, file.c_str(), 1);
  EXPECT_EQ(GetOverriddenDataDir(mem).value().String(), "/in/memory");
  EXPECT_TRUE(GetSyslogInfo(mem).value().Enabled);

  // Wraps the same in-memory disk, so the file exists and only the open is refused: the data
  // directory reads as not overridden while syslog passes on EACCES.
  faultenv::FaultEnv refused(mem);
  refused.Inject({.op = faultenv::Op::Open, .err = EACCES});
  EXPECT_TRUE(GetOverriddenDataDir(refused).value().IsEmpty());
  EXPECT_EQ(errors::ErrnoOf(GetSyslogInfo(refused).error()), EACCES);

  // Here the open succeeds and the read fails, which even the lenient accessors must report.
  faultenv::FaultEnv broken(mem);
  broken.Inject({.op = faultenv::Op::Read, .err = EIO});
  EXPECT_EQ(errors::ErrnoOf(GetOverriddenDataDir(broken).error()), EIO);
  EXPECT_EQ(errors::ErrnoOf(GetOverriddenListeningAddr(broken).error()), EIO);
  EXPECT_EQ(errors::ErrnoOf(GetEndpoints(broken).error()), EIO);
}

TEST(SysConfig, EndpointsSectionOverridesEachRole) {
  auto e = getEndpoints("[settings]\nDatadir = /x\n[endpoints]\nnewer_rest = https://127.0.0.1:8443\n"
                        "grpc = 127.0.0.1:9443\nca_file = /tmp/ca.pem\n");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->NewerRest, "https://127.0.0.1:8443");
  EXPECT_EQ(e->Grpc, "127.0.0.1:9443");
  EXPECT_EQ(e->CaFile, "/tmp/ca.pem");
  EXPECT_EQ(e->LegacyRest, endpoints::Endpoints().LegacyRest);  // untouched roles keep the built-in value
  EXPECT_EQ(getEndpoints("[settings]\n")->NewerRest, endpoints::Endpoints().NewerRest);
  // One bad input for each way to fail: an address without a port, an unsupported scheme, an
  // unknown key, and an unclosed header that already fails in the parser.
  for (const char* bad : {"[endpoints]\ngrpc = nohostport\n", "[endpoints]\nnewer_rest = ftp://h\n",
                          "[endpoints]\nwhat = https://h\n", "[endpoints\n"}) {
    EXPECT_FALSE(getEndpoints(bad)) << bad;
  }
}

}  // namespace sysconfig_test
}  // namespace
}  // namespace qorsa::config
