/*
 * Checks the copy loop and the string reader against a reader and a writer whose piece sizes and
 * failures are scripted. Chunk sizes decide how many rounds a copy takes, and the limit decides in
 * which round the writer stops. Each failing case leaves one side faultless, so the error seen has
 * a single possible source.
 */
#include "pkg/io/io.h"

#include <gtest/gtest.h>

namespace qorsa::io {
namespace {
namespace io_test {

// Hands out its data a few bytes at a time, then optionally fails.
class ChunkReader final : public Reader {
 public:
  ChunkReader(std::string data, size_t chunk, Error fail = {}) : data_(std::move(data)), chunk_(chunk), fail_(fail) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The failure waits until all data is out; without one, the minimum below becomes 0, which is
    // the end of the stream.
    if (pos_ == data_.size() && fail_) return errors::Fail(fail_);
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_, pos_ = 0;
  Error fail_;
};

// Accepts at most limit bytes in all, then either stops short or fails.
class LimitWriter final : public Writer {
 public:
  LimitWriter(size_t limit, Error fail = {}) : limit_(limit), fail_(fail) {}
  Result<size_t> Write(std::string_view data) override {
    // A write that crosses the limit is cut short without an error; only a write that finds the
    // writer already full gets the failure.
    if (got.size() == limit_ && fail_) return errors::Fail(fail_);
    size_t n = std::min(data.size(), limit_ - got.size());
    got.append(data.substr(0, n));
    return n;
  }
  std::string got;

 private:
  size_t limit_;
  Error fail_;
};

TEST(Copy, CopiesEverything) {
  std::string data(700'000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  // The first size exceeds the copy buffer, so the buffer sets the pieces: 262144, 262144, then
  // 175712 bytes. With 7, the 5000 bytes take 715 reads, the last giving 2.
  for (size_t chunk : {size_t{1} << 20, size_t{4096}, size_t{7}}) {
    ChunkReader r(chunk == 7 ? data.substr(0, 5000) : data, chunk);
    StringWriter w;
    auto n = Copy(w, r);
    ASSERT_TRUE(n.has_value());
    std::string want = chunk == 7 ? data.substr(0, 5000) : data;
    EXPECT_EQ(*n, static_cast<int64_t>(want.size()));
    EXPECT_EQ(w.str(), want);
  }
  StringReader empty("");
  StringWriter w;
  EXPECT_EQ(Copy(w, empty).value(), 0);
}

TEST(Copy, ReportsErrors) {
  Error readErr = errors::New("read failed");
  ChunkReader bad("abc", 2, readErr);
  auto n = Copy(Discard(), bad);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(errors::Is(n.error(), readErr));

  StringReader r("abcdef");
  LimitWriter shortW(4);
  n = Copy(shortW, r);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(errors::Is(n.error(), ErrShortWrite()));
  EXPECT_EQ(shortW.got, "abcd");

  Error writeErr = errors::New("disk full");
  // Chunks of 3 match the limit of 3: "abc" is accepted whole and "def" meets the failure. One
  // chunk of 6 would give a short write instead.
  ChunkReader r2("abcdef", 3);
  LimitWriter failW(3, writeErr);
  n = Copy(failW, r2);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(errors::Is(n.error(), writeErr));
}

TEST(StringReader, ReadsInPiecesThenEnds) {
  StringReader r("hello");
  char buf[3];
  EXPECT_EQ(r.Read(buf).value(), 3u);
  EXPECT_EQ(std::string_view(buf, 3), "hel");
  EXPECT_EQ(r.Read(buf).value(), 2u);
  EXPECT_EQ(std::string_view(buf, 2), "lo");
  EXPECT_EQ(r.Read(buf).value(), 0u);
}

}  // namespace io_test
}  // namespace
}  // namespace qorsa::io
