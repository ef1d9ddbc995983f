#include "exe/qorsad/daemon/log/rotator.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "exe/qorsad/daemon/log/testdir.h"
#include "pkg/file/gziputil/gziputil.h"

namespace qorsa::daemonlog {
namespace {
namespace rotator_test {

using namespace std::chrono_literals;
using testing::ReadAll;
using testing::TempDir;

// Rotation times in these tests are whole seconds past this instant.
const concurrent::Time kStart = std::chrono::sys_days{std::chrono::year{2024} / 3 / 4} + 5h + 6min + 7s + 89ms;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

RotatorOptions Opts(const TempDir& d, concurrent::FakeClock& c, int64_t max) {
  RotatorOptions o;
  o.path = localpath::NewFromAbsolute(d.Join("qorsabackup.log"));
  o.max_size = max;
  o.clock = &c;
  return o;
}

TEST(RotatorTest, BackupNameIsUTCWithMilliseconds) {
  TempDir d;
  concurrent::FakeClock c(kStart);
  RotatingFile f(Opts(d, c, 100));
  EXPECT_EQ(f.BackupName(c.Now()), "qorsabackup-2024-03-04T05-06-07.089.log");
}

TEST(RotatorTest, RotatesIntoGzipFilesAndKeepsTheCount) {
  TempDir d;
  concurrent::FakeClock c(kStart);
  RotatingFile f(Opts(d, c, 20));
  std::vector<std::string> lines;
  for (int i = 0; i < 8; ++i) {
    std::string line = "line number " + std::to_string(i) + "\n";  // 14 bytes: one line per file
    lines.push_back(line);
    ASSERT_EQ(f.Write(line).value(), line.size());
    c.Advance(1s);
  }
  f.WaitIdle();
  // Seven rotations happened; five old files are kept, all compressed, newest first in time.
  std::set<std::string> names = Names(d.path);
  std::set<std::string> want = {"qorsabackup.log"};
  for (int i = 3; i <= 7; ++i) {
    want.insert("qorsabackup-2024-03-04T05-06-" + fmt::format("{:02}", 7 + i) + ".089.log.gz");
  }
  EXPECT_EQ(names, want);
  EXPECT_EQ(ReadAll(d.Join("qorsabackup.log")), lines[7]);
  for (int i = 3; i <= 7; ++i) {
    std::string gz = ReadAll(d.Join("qorsabackup-2024-03-04T05-06-" + fmt::format("{:02}", 7 + i) + ".089.log.gz"));
    auto plain = gziputil::UnGZIP(gz);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, lines[i - 1]);  // the file rotated away by write i held line i-1
  }
}

TEST(RotatorTest, FilePermissions) {
  TempDir d;
  concurrent::FakeClock c(kStart);
  RotatingFile f(Opts(d, c, 10));
  ASSERT_TRUE(f.Write("0123456").has_value());
  struct stat st{};
  ASSERT_EQ(stat(d.Join("qorsabackup.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(chmod(d.Join("qorsabackup.log").c_str(), 0640), 0);
  ASSERT_TRUE(f.Write("0123456").has_value());  // rotates
  ASSERT_EQ(stat(d.Join("qorsabackup.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  f.WaitIdle();
  ASSERT_EQ(stat(d.Join(f.BackupName(c.Now()) + ".gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(RotatorTest, AppendsToAnExistingFileAndCountsItsSize) {
  TempDir d;
  concurrent::FakeClock c(kStart);
  { std::ofstream(d.Join("qorsabackup.log")) << "12345678"; }
  RotatingFile f(Opts(d, c, 10));
  ASSERT_TRUE(f.Write("ab").has_value());
  EXPECT_EQ(ReadAll(d.Join("qorsabackup.log")), "12345678ab");
  ASSERT_TRUE(f.Write("c").has_value());  // 11 > 10
  EXPECT_EQ(ReadAll(d.Join("qorsabackup.log")), "c");
}

TEST(RotatorTest, OversizedWriteGoesIntoAFileOfItsOwn) {
  TempDir d;
  concurrent::FakeClock c(kStart);
  RotatingFile f(Opts(d, c, 4));
  std::string big(50, 'x');
  ASSERT_EQ(f.Write(big).value(), big.size());
  EXPECT_EQ(ReadAll(d.Join("qorsabackup.log")), big);
}

TEST(RotatorTest, StartupCompressesLeftoversAndDropsOldOrExcessFiles) {
  TempDir d;
  concurrent::FakeClock c(kStart);
  // 61 days old: deleted whatever the count. One plain leftover: compressed.
  { std::ofstream(d.Join("qorsabackup-2024-01-03T00-00-00.000.log.gz")) << "old"; }
  { std::ofstream(d.Join("qorsabackup-2024-03-01T00-00-00.000.log")) << "plain"; }
  { std::ofstream(d.Join("qorsabackup-notatime.log")) << "keep"; }
  { std::ofstream(d.Join("other-2024-03-01T00-00-00.000.log")) << "keep"; }
  RotatingFile f(Opts(d, c, 100));
  f.WaitIdle();
  std::set<std::string> want = {"qorsabackup-2024-03-01T00-00-00.000.log.gz", "qorsabackup-notatime.log",
                                "other-2024-03-01T00-00-00.000.log"};
  EXPECT_EQ(Names(d.path), want);
  EXPECT_EQ(gziputil::UnGZIP(ReadAll(d.Join("qorsabackup-2024-03-01T00-00-00.000.log.gz"))).value(), "plain");
}

TEST(RotatorTest, ResetStartsANewFile) {
  TempDir d;
  concurrent::FakeClock c(kStart);
  RotatingFile f(Opts(d, c, 100));
  ASSERT_TRUE(f.Write("before\n").has_value());
  ASSERT_FALSE(f.Reset());
  EXPECT_FALSE(std::filesystem::exists(d.Join("qorsabackup.log")));
  ASSERT_TRUE(f.Write("after\n").has_value());
  EXPECT_EQ(ReadAll(d.Join("qorsabackup.log")), "after\n");
}

}  // namespace rotator_test
}  // namespace
}  // namespace qorsa::daemonlog
