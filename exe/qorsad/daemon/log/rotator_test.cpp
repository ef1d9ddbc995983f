/*
 * Drives a RotatingFile with a fake clock and compares the file names, contents and permission
 * bits it leaves behind, calling WaitIdle first where the background pass matters. The first group
 * works in a scratch folder on the real file system; the InMemory fixture uses a MemEnv instead,
 * and some of its tests wrap that in a FaultEnv to make chosen calls fail. The clock moves only
 * when a test advances it, so the name of each rotated file is known beforehand.
 */
#include "exe/qorsad/daemon/log/rotator.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "exe/qorsad/daemon/log/testdir.h"
#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"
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

// The clock is held by pointer, so each test declares it before the RotatingFile. max_backups and
// max_age keep their defaults of 5 and 60 days.
RotatorOptions Opts(const TempDir& d, concurrent::FakeClock& c, int64_t max) {
  RotatorOptions o;
  o.path = localpath::NewFromAbsolute(d.Join("qorsabackup.log"));
  o.max_size = max;
  o.clock = &c;
  o.env = &fsenv::Default();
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
    // One second per write gives each rotation a stamp of its own.
    c.Advance(1s);
  }
  f.WaitIdle();
  // Seven rotations happened; five old files are kept, all compressed, newest first in time.
  std::set<std::string> names = Names(d.path);
  std::set<std::string> want = {"qorsabackup.log"};
  // Write i rotates at second 7 + i, so writes 1 to 7 make the stamps 08 to 14; the limit of five
  // drops 08 and 09 and leaves i from 3 to 7.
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
  // The changed mode must reach both the new log and, through Compress, the gzip copy.
  ASSERT_EQ(chmod(d.Join("qorsabackup.log").c_str(), 0640), 0);
  ASSERT_TRUE(f.Write("0123456").has_value());  // rotates
  ASSERT_EQ(stat(d.Join("qorsabackup.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  f.WaitIdle();
  // The clock has not moved, so BackupName gives the very name that the rotation used.
  ASSERT_EQ(stat(d.Join(f.BackupName(c.Now()) + ".gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(RotatorTest, AppendsToAnExistingFileAndCountsItsSize) {
  TempDir d;
  concurrent::FakeClock c(kStart);
  { std::ofstream(d.Join("qorsabackup.log")) << "12345678"; }
  RotatingFile f(Opts(d, c, 10));
  // The 8 bytes found on disk plus 2 make exactly the limit of 10, so this write does not rotate.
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
  // size_ is still 0 here, so even 50 bytes against a limit of 4 do not rotate.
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
  // The constructor queues a clean-up pass, so no write is needed. The log itself is opened only
  // at the first write and is therefore absent from the expected names.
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
  // An Error tests true when it holds a failure, so ASSERT_FALSE checks for success.
  ASSERT_FALSE(f.Reset());
  EXPECT_FALSE(std::filesystem::exists(d.Join("qorsabackup.log")));
  ASSERT_TRUE(f.Write("after\n").has_value());
  EXPECT_EQ(ReadAll(d.Join("qorsabackup.log")), "after\n");
}

// The log folder held in memory: rotation, compression, the limits and the kept permission bits
// all come through the Env.
class InMemory : public ::testing::Test {
 protected:
  InMemory() : mem_(memenv::Options{.umask = 022, .clock = &clock_}) {
    EXPECT_FALSE(fsenv::MakeDirAll(mem_, dir_));
  }
  RotatorOptions Opts(fsenv::Env& env, int64_t max) {
    RotatorOptions o;
    o.path = dir_.Join("qorsabackup.log");
    o.max_size = max;
    // With a count below the default, three rotations are enough to reach the limit.
    o.max_backups = 2;
    o.clock = &clock_;
    o.env = &env;
    return o;
  }
  std::set<std::string> Names() {
    std::set<std::string> out;
    auto entries = mem_.ReadDir(dir_);
    for (const auto& e : entries.value()) out.insert(e.name);
    return out;
  }
  // A file that cannot be read gives "<missing>", so the comparison in the test fails and shows
  // why.
  std::string Read(const std::string& name) { return fsenv::ReadFile(mem_, dir_.Join(name)).value_or("<missing>"); }

  // mem_ takes the address of clock_, so clock_ is declared first: it is built before mem_ and
  // destroyed after it.
  concurrent::FakeClock clock_{kStart};
  memenv::MemEnv mem_;
  const localpath::LPath dir_ = localpath::NewFromAbsolute("/home/u/.qorsad");
};

TEST_F(InMemory, RotatesCompressesAndKeepsTheCountAndTheBits) {
  {
    RotatingFile f(Opts(mem_, 10));
    ASSERT_TRUE(f.Write("first\n").has_value());
    // 0640 differs from the 0600 of a new log, so finding it later proves that the bits were
    // carried over.
    ASSERT_FALSE(mem_.Chmod(dir_.Join("qorsabackup.log"), 0640));
    // The rotations get the seconds 08, 09 and 10; the limit of two drops 08, which held "first".
    for (std::string line : {"second\n", "third\n", "fourth\n"}) {
      clock_.Advance(1s);
      ASSERT_TRUE(f.Write(line).has_value());  // each line rotates the one before away
    }
    f.WaitIdle();
  }
  const std::set<std::string> want = {"qorsabackup.log", "qorsabackup-2024-03-04T05-06-09.089.log.gz",
                                       "qorsabackup-2024-03-04T05-06-10.089.log.gz"};
  EXPECT_EQ(Names(), want);
  EXPECT_EQ(Read("qorsabackup.log"), "fourth\n");
  EXPECT_EQ(gziputil::UnGZIP(Read("qorsabackup-2024-03-04T05-06-09.089.log.gz")).value_or("?"), "second\n");
  EXPECT_EQ(gziputil::UnGZIP(Read("qorsabackup-2024-03-04T05-06-10.089.log.gz")).value_or("?"), "third\n");
  for (const std::string& name : want) {
    EXPECT_EQ(mem_.Stat(dir_.Join(name)).value().mode & 0777, 0640u) << name;
  }
}

// A failed rotation is reported and loses nothing: the next write goes on in the same file.
TEST_F(InMemory, AFailedRotationIsReportedAndTheLinesStay) {
  faultenv::FaultEnv fault(mem_);
  // The start-up pass finds no copies to compress, so the first Rename is the one made by Rotate.
  fault.Inject({.op = faultenv::Op::Rename, .nth = 1, .err = EACCES});
  RotatingFile f(Opts(fault, 10));
  ASSERT_TRUE(f.Write("12345678").has_value());
  auto failed = f.Write("abc");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(errors::ErrnoOf(failed.error()), EACCES);
  EXPECT_NE(failed.error().Message().find("qorsabackup.log"), std::string::npos) << failed.error().Message();
  // The failed rotation left no file open: this write reopens the log, finds its 8 bytes, and 8 +
  // 3 is over 10 again.
  ASSERT_TRUE(f.Write("abc").has_value());  // the second try rotates
  f.WaitIdle();
  EXPECT_EQ(Read("qorsabackup.log"), "abc");
  EXPECT_EQ(gziputil::UnGZIP(Read(f.BackupName(clock_.Now()) + ".gz")).value_or("?"), "12345678");
}

TEST_F(InMemory, AFailingWriteIsReported) {
  faultenv::FaultEnv fault(mem_);
  // The second Append is the one for "two". The file stays open after it, so "three" follows "one"
  // directly.
  fault.Inject({.op = faultenv::Op::Append, .nth = 2, .err = ENOSPC});
  RotatingFile f(Opts(fault, 100));
  ASSERT_TRUE(f.Write("one\n").has_value());
  auto failed = f.Write("two\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(errors::ErrnoOf(failed.error()), ENOSPC);
  ASSERT_TRUE(f.Write("three\n").has_value());
  EXPECT_EQ(Read("qorsabackup.log"), "one\nthree\n");
}

// Compression that fails leaves the rotated file as it was, with no half-written copy, and the
// next clean-up compresses it.
TEST_F(InMemory, AFailedCompressionKeepsThePlainFile) {
  const std::string plain = "qorsabackup-2024-03-01T00-00-00.000.log";
  ASSERT_FALSE(fsenv::WriteFile(mem_, dir_.Join(plain), "kept"));
  faultenv::FaultEnv fault(mem_);
  // The condition picks the compressor's output by its .gz.tmp ending, so other appends go
  // through.
  fault.Inject({.op = faultenv::Op::Append,
                .where = [](const localpath::LPath& p) { return p.String().ends_with(".gz.tmp"); },
                .err = EIO});
  {
    RotatingFile f(Opts(fault, 100));
    f.WaitIdle();
  }
  // A .tmp file left behind would show up here as a second name.
  EXPECT_EQ(Names(), std::set<std::string>{plain});
  EXPECT_EQ(Read(plain), "kept");
  // Built on mem_ without the faults; its start-up pass finds the plain file again.
  RotatingFile again(Opts(mem_, 100));
  again.WaitIdle();
  EXPECT_EQ(Names(), std::set<std::string>{plain + ".gz"});
  EXPECT_EQ(gziputil::UnGZIP(Read(plain + ".gz")).value_or("?"), "kept");
}

}  // namespace rotator_test
}  // namespace
}  // namespace qorsa::daemonlog
