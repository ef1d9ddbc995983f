#include "pkg/file/ziparchive/ziparchive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

#include "pkg/file/fsenv/faultenv/faultenv.h"

namespace qorsa::ziparchive {
namespace {

namespace fs = std::filesystem;

uint32_t get16(std::string_view s, size_t at) { return uint8_t(s[at]) | uint32_t(uint8_t(s[at + 1])) << 8; }
uint32_t get32(std::string_view s, size_t at) { return get16(s, at) | get16(s, at + 2) << 16; }

struct ReadEntry {
  std::string name, data;
  uint16_t method = 0, date = 0, time = 0;
};

// Reads back an archive through its central directory, checking every member's local header,
// CRC and sizes on the way; a test failure on anything it does not expect.
std::vector<ReadEntry> ReadBack(std::string_view zip) {
  std::vector<ReadEntry> out;
  EXPECT_GE(zip.size(), 22u);
  if (zip.size() < 22) return out;
  const size_t end = zip.size() - 22;
  EXPECT_EQ(get32(zip, end), 0x06054b50u);
  const uint32_t count = get16(zip, end + 10);
  size_t at = get32(zip, end + 16);
  EXPECT_EQ(at + get32(zip, end + 12), end);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(get32(zip, at), 0x02014b50u);
    ReadEntry e;
    e.method = uint16_t(get16(zip, at + 10));
    e.time = uint16_t(get16(zip, at + 12));
    e.date = uint16_t(get16(zip, at + 14));
    const uint32_t crc = get32(zip, at + 16), packed = get32(zip, at + 20), size = get32(zip, at + 24);
    const uint32_t nameLen = get16(zip, at + 28), extra = get16(zip, at + 30), comment = get16(zip, at + 32);
    const uint32_t local = get32(zip, at + 42);
    e.name = std::string(zip.substr(at + 46, nameLen));
    at += 46 + nameLen + extra + comment;

    EXPECT_EQ(get32(zip, local), 0x04034b50u);
    EXPECT_EQ(get32(zip, local + 14), crc);
    EXPECT_EQ(zip.substr(local + 30, get16(zip, local + 26)), e.name);
    std::string_view body = zip.substr(local + 30 + get16(zip, local + 26) + get16(zip, local + 28), packed);
    e.data.resize(size);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = uInt(body.size());
    z.next_out = reinterpret_cast<Bytef*>(e.data.data());
    z.avail_out = uInt(e.data.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << e.name;
    EXPECT_EQ(z.total_out, size) << e.name;
    inflateEnd(&z);
    EXPECT_EQ(uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size()))), crc) << e.name;
    out.push_back(std::move(e));
  }
  return out;
}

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
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(dir_)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }

  std::string dir_;
};

TEST_F(ZipTest, EntriesReadBackInOrderDeflatedWithoutTime) {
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
  }
  EXPECT_LT(zip->size(), big.size() + text.size() / 10);  // the repeated text really is compressed

  auto none = Build({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 22u);
  EXPECT_TRUE(ReadBack(*none).empty());
}

TEST_F(ZipTest, NamesThatWouldEscapeTheFolderAreRefused) {
  for (const char* name : {"", "/etc/passwd", "../up", "a/../../b", "a//b", "./a", "a\\b", "dir/"}) {
    auto zip = Build({{name, "x"}});
    EXPECT_FALSE(zip) << name;
  }
  EXPECT_FALSE(Build({{std::string("a\0b", 3), "x"}}));
  EXPECT_FALSE(Build(std::vector<Entry>(70000, Entry{"a", ""})));
}

TEST_F(ZipTest, WriteReplacesTheFileWithMode0600AndTheArchiveToolAgrees) {
  const auto target = At("logs.zip");
  ASSERT_FALSE(fsenv::WriteFile(fsenv::Default(), target, "old content", 0644));
  ASSERT_FALSE(Write(fsenv::Default(), target, {{"err.json", "{}"}, {"qorsabackup.log", "line\n"}}));

  struct stat st{};
  ASSERT_EQ(::stat(target.String().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(Names(), std::vector<std::string>{"logs.zip"});
  auto bytes = fsenv::ReadFile(fsenv::Default(), target);
  ASSERT_TRUE(bytes);
  auto back = ReadBack(*bytes);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].data, "line\n");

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
    Error err = Write(env, target, {{"err.json", Noise(5000)}});
    ASSERT_TRUE(err) << faultenv::OpName(op);
    EXPECT_EQ(*fsenv::ReadFile(fsenv::Default(), target), "old content") << faultenv::OpName(op);
    EXPECT_EQ(Names(), std::vector<std::string>{"logs.zip"}) << faultenv::OpName(op);
  }
  // A name the archive cannot hold fails before the disk is touched.
  faultenv::FaultEnv env(fsenv::Default());
  EXPECT_TRUE(Write(env, At("other.zip"), {{"../x", "y"}}));
  EXPECT_TRUE(env.Calls().empty());
}

}  // namespace
}  // namespace qorsa::ziparchive
