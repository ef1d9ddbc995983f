/*
 * Checks that a checksumming writer passes data through to the writer it wraps and reports the MD5
 * and byte count of what got through. The tests write text, then compare Checksum and Bytes with
 * known values or with md5::Checksum over the same bytes. PartialWriter stands in as a destination
 * that takes only part of the data or fails.
 */
#include "pkg/crypto/checksumwriter/checksumwriter.h"

#include <gtest/gtest.h>

namespace qorsa::checksumwriter {
namespace {
namespace checksumwriter_test {

// Accepts at most `room` bytes per call; fails once `fail` is set.
class PartialWriter final : public io::Writer {
 public:
  explicit PartialWriter(size_t room) : room_(room) {}
  Result<size_t> Write(std::string_view data) override {
    // A default Error tests false, so writes succeed until a test assigns one.
    if (fail) return errors::Fail(fail);
    size_t n = std::min(room_, data.size());
    got.append(data.substr(0, n));
    return n;
  }
  std::string got;
  Error fail;

 private:
  size_t room_;
};

TEST(ChecksumWriter, FreshWriter) {
  io::StringWriter sink;
  Writer w = New(sink);
  EXPECT_EQ(w.Checksum(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(w.Bytes(), 0);
}

TEST(ChecksumWriter, HashesWhatPassesAndKeepsGoing) {
  io::StringWriter sink;
  Writer w(sink);
  ASSERT_EQ(w.Write("message ").value(), 8u);
  EXPECT_EQ(w.Checksum(), md5::Checksum("message "));
  ASSERT_EQ(w.Write("digest").value(), 6u);
  EXPECT_EQ(w.Checksum(), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(w.Bytes(), 14);
  EXPECT_EQ(sink.str(), "message digest");
}

TEST(ChecksumWriter, OnlyAcceptedBytesCount) {
  // With room for 4, the 8-byte write succeeds but reports 4, so only "abcd" may enter the hash
  // and the count.
  PartialWriter inner(4);
  Writer w(inner);
  auto n = w.Write("abcdefgh");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(w.Bytes(), 4);
  EXPECT_EQ(w.Checksum(), md5::Checksum("abcd"));

  inner.fail = errors::New("disk full");
  n = w.Write("efgh");
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(errors::Is(n.error(), inner.fail));
  EXPECT_EQ(w.Bytes(), 4);
  EXPECT_EQ(w.Checksum(), md5::Checksum("abcd"));
}

TEST(ChecksumWriter, ResumeOverAPartialFile) {
  const std::string onDisk = "the first half, ";
  const std::string rest = "and the rest of the file";
  io::StringReader existing(onDisk);
  // The bytes already on disk go to a discarding writer, so they reach the hash without being
  // written again. SetWriter then changes the destination but must keep the state: 16 + 24 = 40
  // bytes counted.
  Writer w(io::Discard());
  ASSERT_EQ(io::Copy(w, existing).value(), static_cast<int64_t>(onDisk.size()));

  io::StringWriter appended;
  w.SetWriter(appended);
  ASSERT_TRUE(w.Write(rest).has_value());
  EXPECT_EQ(appended.str(), rest);
  EXPECT_EQ(w.Checksum(), md5::Checksum(onDisk + rest));
  EXPECT_EQ(w.Bytes(), static_cast<int64_t>(onDisk.size() + rest.size()));
}

}  // namespace checksumwriter_test
}  // namespace
}  // namespace qorsa::checksumwriter
