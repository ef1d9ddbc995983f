/*
 * Archives are built in memory and read back through ziptest, which recomputes sizes and
 * checksums, so a wrong header fails in the reader before a test compares fields. The disk tests
 * work in a fresh temporary folder per test and list it afterwards to catch leftover files.
 * Failures of the disk are simulated by a FaultEnv wrapped around the real one.
 */
#include "pkg/file/ziparchive/ziparchive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/ziparchive/ziptest/ziptest.h"

namespace qorsa::ziparchive {
namespace {

namespace fs = std::filesystem;

// The members, or a test failure naming what is wrong with the archive.
std::vector<ziptest::Member> ReadBack(std::string_view zip) {
  auto members = ziptest::Read(zip);
  EXPECT_TRUE(members) << members.error().Message();
  return members ? *members : std::vector<ziptest::Member>{};
}

// The fixed seed makes every run use the same bytes, and random bytes hardly compress, so the
// packed size stays close to n.
std::string Noise(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ziparchive_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  localpath::LPath At(const std::string& name) const { return localpath::NewFromAbsolute(dir_ + "/" + name); }
  // Sorted because directory_iterator promises no order.
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(dir_)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }

  std::string dir_;
};

TEST_F(ZipTest, EntriesReadBackInOrderDeflatedWithoutTime) {
  // Entry.Data is only a view, so these strings have to outlive the Build call and the comparisons
  // below.
  const std::string big = Noise(300000), text(100000, 'q');
  const std::vector<Entry> entries = {{"err.json", "{\n \"error\": \"x\"\n}"}, {"empty", ""},
                                      {"database", big}, {"database.tree", text}, {"dir/inner.txt", "deep"}};
  auto zip = Build(entries);
  ASSERT_TRUE(zip) << zip.error().Message();
  auto back = ReadBack(*zip);
  ASSERT_EQ(back.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(back[i].name, entries[i].Name);
    EXPECT_EQ(back[i].data, entries[i].Data) << entries[i].Name;
    EXPECT_EQ(back[i].method, 8) << entries[i].Name;
    EXPECT_EQ(back[i].time, 0) << entries[i].Name;
    EXPECT_EQ(back[i].date, (1 << 5) | 1) << entries[i].Name;
    EXPECT_EQ(back[i].externalAttributes >> 16, 0100600u) << entries[i].Name;
  }
  // The noise takes about 300000 bytes, so the bound of 310000 leaves the 100000 bytes of text and
  // the headers under 10000 together.
  EXPECT_LT(zip->size(), big.size() + text.size() / 10);  // the repeated text really is compressed

  auto none = Build({});
  ASSERT_TRUE(none);
  // No entries leaves the end record alone, which is 22 bytes.
  EXPECT_EQ(none->size(), 22u);
  EXPECT_TRUE(ReadBack(*none).empty());
}

TEST_F(ZipTest, NamesThatWouldEscapeTheFolderAreRefused) {
  for (const char* name : {"", "/etc/passwd", "../up", "a/../../b", "a//b", "./a", "a\\b", "dir/"}) {
    auto zip = Build({{name, "x"}});
    EXPECT_FALSE(zip) << name;
  }
  // The explicit length 3 keeps the NUL and the "b"; built from the literal alone the string would
  // stop at "a".
  EXPECT_FALSE(Build({{std::string("a\0b", 3), "x"}}));
  // The name "a" is a valid one, so it is the count, 70000 against 65535, that is refused.
  EXPECT_FALSE(Build(std::vector<Entry>(70000, Entry{"a", ""})));
}

TEST_F(ZipTest, WriteReplacesTheFileWithMode0600AndTheArchiveToolAgrees) {
  const auto target = At("logs.zip");
  // An Error is true when it holds a failure, so ASSERT_FALSE means success. Mode 0644 differs
  // from the 0600 expected later, which shows that the old file's mode is not kept.
  ASSERT_FALSE(fsenv::WriteFile(fsenv::Default(), target, "old content", 0644));
  ASSERT_FALSE(Write(fsenv::Default(), target, {{"err.json", "{}"}, {"qorsabackup.log", "line\n"}}));

  struct stat st{};
  ASSERT_EQ(::stat(target.String().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The ".partial" file must be gone once the archive has taken its place.
  EXPECT_EQ(Names(), std::vector<std::string>{"logs.zip"});
  auto bytes = fsenv::ReadFile(fsenv::Default(), target);
  ASSERT_TRUE(bytes);
  auto back = ReadBack(*bytes);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].data, "line\n");

  // Placed after the checks that need no outside tool, so those still run where unzip is absent.
  if (::access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "unzip is not installed";
  const std::string cmd = "/usr/bin/unzip -tq '" + target.String() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(ZipTest, AFailedWriteLeavesTheOldFileAndNoPartialOne) {
  const auto target = At("logs.zip");
  ASSERT_FALSE(fsenv::WriteFile(fsenv::Default(), target, "old content", 0600));
  for (faultenv::Op op : {faultenv::Op::Create, faultenv::Op::Append, faultenv::Op::Sync, faultenv::Op::Rename}) {
    faultenv::FaultEnv env(fsenv::Default());
    env.Inject({.op = op, .err = ENOSPC});
    // The temporary string from Noise lives until the end of this full statement, so the view in
    // the entry stays valid throughout Write.
    Error err = Write(env, target, {{"err.json", Noise(5000)}});
    ASSERT_TRUE(err) << faultenv::OpName(op);
    EXPECT_EQ(*fsenv::ReadFile(fsenv::Default(), target), "old content") << faultenv::OpName(op);
    EXPECT_EQ(Names(), std::vector<std::string>{"logs.zip"}) << faultenv::OpName(op);
  }
  // A name the archive cannot hold fails before the disk is touched.
  faultenv::FaultEnv env(fsenv::Default());
  EXPECT_TRUE(Write(env, At("other.zip"), {{"../x", "y"}}));
  // No recorded call shows that Build refused the name before Write reached env.
  EXPECT_TRUE(env.Calls().empty());
}

}  // namespace
}  // namespace qorsa::ziparchive
