/*
 * Checks MD5 against published digests, in one call, in pieces and from files. The vectors serve
 * both the one-shot function and the streaming Hash, so the two paths are held to the same
 * answers. The file tests write into a fresh temporary directory and compare both file functions
 * with the checksum of the same bytes in memory, then cover failures on open and on read.
 */
#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsenv/fsenv.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qorsa::md5 {
namespace {
namespace md5_test {

struct Vector {
  std::string in, sum;
};

// RFC 1321, appendix A.5.
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Checksum, PublishedDigests) {
  for (const auto& v : kVectors) EXPECT_EQ(Checksum(v.in), v.sum) << v.in;
  // The explicit length 1 is needed because a view built from the plain literal would stop at the
  // NUL and be empty.
  EXPECT_EQ(Checksum(std::string_view("\0", 1)), "93b885adfe0da089cdf634904fd59f71");
}

TEST(Hash, StreamsInPiecesAndSumDoesNotReset) {
  for (const auto& v : kVectors) {
    Hash h;
    // Pieces of 3 leave uneven ends: "message digest" arrives as 3, 3, 3, 3 and 2 bytes. The empty
    // vector makes no Update call at all.
    for (size_t i = 0; i < v.in.size(); i += 3) h.Update(std::string_view(v.in).substr(i, 3));
    EXPECT_EQ(h.HexSum(), v.sum);
    EXPECT_EQ(h.HexSum(), v.sum);  // asking twice changes nothing
  }
  Hash h;
  h.Update("a");
  EXPECT_EQ(h.HexSum(), Checksum("a"));
  h.Update("bc");
  EXPECT_EQ(h.HexSum(), Checksum("abc"));
  // Copied in mid-stream, so the "d" must reach only the copy.
  Hash copy = h;
  copy.Update("d");
  EXPECT_EQ(h.HexSum(), Checksum("abc"));
  EXPECT_EQ(copy.HexSum(), Checksum("abcd"));
  h.Reset();
  EXPECT_EQ(h.HexSum(), Checksum(""));
}

// Gives each test its own directory and removes it with its contents afterwards.
class ChecksumFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable string, and it
    // holds the real path only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "md5test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  localpath::LPath Write(const std::string& name, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    return localpath::NewFromAbsolute(dir_ + "/" + name);
  }
  std::string dir_;
};

TEST_F(ChecksumFileTest, BothFormsAgreeWithTheBufferChecksum) {
  std::string big(3 * 256 * 1024 + 17, '\0');  // crosses several read buffers
  // i * 7 alone repeats every 256 bytes, which would make all full 256 KiB buffers identical and
  // hide a repeated or swapped one. Adding i / 1000 makes them differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"empty", ""}, {"abc", "abc"}, {"big", big}}) {
    localpath::LPath p = Write(name, content);
    EXPECT_EQ(ChecksumFile(fsenv::Default(), p), Checksum(content)) << name;
    auto sum = ChecksumFileWithError(fsenv::Default(), p);
    ASSERT_TRUE(sum.has_value()) << name << ": " << sum.error().Message();
    EXPECT_EQ(*sum, Checksum(content)) << name;
  }
  EXPECT_EQ(ChecksumFile(fsenv::Default(), Write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(ChecksumFileTest, MissingFile) {
  localpath::LPath missing = localpath::NewFromAbsolute(dir_ + "/missing");
  std::string text = ChecksumFile(fsenv::Default(), missing);
  EXPECT_EQ(text, "open " + dir_ + "/missing: no such file or directory");
  EXPECT_NE(text.size(), 32u);

  auto sum = ChecksumFileWithError(fsenv::Default(), missing);
  ASSERT_FALSE(sum.has_value());
  // The error must still be recognizable as "not found" by kind, not only by its text.
  EXPECT_TRUE(errors::Is(sum.error(), errors::ErrNotExist()));
}

TEST_F(ChecksumFileTest, ReadErrorOfADirectory) {
  // Opening a directory read-only works; reading it fails, which is the read error path.
  localpath::LPath d = localpath::NewFromAbsolute(dir_);
  auto sum = ChecksumFileWithError(fsenv::Default(), d);
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(errors::ErrnoOf(sum.error()), EISDIR);
  EXPECT_NE(ChecksumFile(fsenv::Default(), d).size(), 32u);
}

}  // namespace md5_test
}  // namespace
}  // namespace qorsa::md5
