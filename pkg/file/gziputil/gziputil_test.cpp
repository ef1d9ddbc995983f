/*
 * Checks decompression and compression, both in memory and through callbacks that limit the read
 * size or fail on a chosen call. Input for the decompression tests is packed by a helper that
 * calls zlib directly, so those tests don't depend on the package's own compressor. The
 * compressor's output is then read back with the package's decompressor. Tables of cases cover
 * split members, truncation, damaged headers and trailers, and trailing bytes.
 */
#include "pkg/file/gziputil/gziputil.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

#include "pkg/io/io.h"

namespace qorsa::gziputil {
namespace {
namespace gziputil_test {

// One gzip member holding data, made with zlib's own writer.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound plus some spare room lets a single Z_FINISH call complete the member; with too
  // little space deflate would not return Z_STREAM_END.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  // zlib's next_in may be declared without const, but deflate only reads through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The fixed seed gives the same bytes on each run. They hardly compress, so the packed form stays
// about as long as n and can outgrow the 64 KiB buffers.
std::string Noise(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(IsGZIPHeader, LooksAtTheMagicOnly) {
  EXPECT_FALSE(IsGZIPHeader(""));
  EXPECT_FALSE(IsGZIPHeader("\x1f"));
  EXPECT_TRUE(IsGZIPHeader("\x1f\x8b"));
  EXPECT_TRUE(IsGZIPHeader("\x1f\x8bwhatever follows"));
  EXPECT_FALSE(IsGZIPHeader("\x8b\x1f"));
  EXPECT_TRUE(IsGZIPHeader(Gzip("x")));
}

TEST(UnGZIP, RoundTrips) {
  // The run of 300,000 letters packs small but inflates to more than four 64 KiB output buffers,
  // while the noise needs several input chunks. Together they make both sides of the loop repeat.
  for (const std::string& data : {std::string(), std::string("hello\n"), std::string(300'000, 'a'), Noise(200'000)}) {
    auto out = UnGZIP(Gzip(data));
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, data);
  }
}

// Reads of every size, members split across reads, and what a damaged stream leaves written.
TEST(Decompress, StreamsWhateverTheReadSizes) {
  const std::string a = Noise(150'000), b = "second member\n";
  const std::string two = Gzip(a) + Gzip(b);
  std::string damaged = Gzip(std::string(200'000, 'z'));
  // Half of the packed bytes keeps the header whole and ends the input inside the deflate data.
  damaged.resize(damaged.size() / 2);
  struct Case {
    const char* name;
    std::string input;
    size_t readSize;
    std::string want;  // written
    std::string err;   // empty: success
  };
  // Reading one byte at a time makes the header gather over ten reads, and the large size is cut
  // down to the span offered. In the garbage case the first member is already written when the
  // bytes after it fail the header check.
  const Case cases[] = {
      {"one byte at a time", two, 1, a + b, ""},
      {"large reads", two, 1 << 20, a + b, ""},
      {"truncated", damaged, 4096, "", "unexpected EOF"},
      {"not gzip", "plain text, not compressed", 7, "", "gzip: invalid header"},
      {"garbage after a member", Gzip(b) + "junk at the end", 3, b, "gzip: invalid header"},
      {"empty", "", 10, "", "EOF"},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    std::string out;
    Error err = Decompress(
        [&](std::span<char> buf) -> Result<size_t> {
          size_t n = std::min({buf.size(), c.readSize, c.input.size() - pos});
          std::copy_n(c.input.data() + pos, n, buf.data());
          pos += n;
          return n;
        },
        [&](std::string_view piece) {
          out.append(piece);
          return Error();
        });
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
    // How much comes out before the cut depends on zlib, so only the content is compared and not
    // an exact length.
    if (std::string(c.name) == "truncated") {
      // What was inflated before the damage stays written.
      EXPECT_GT(out.size(), 0u) << c.name;
      EXPECT_EQ(out, std::string(out.size(), 'z')) << c.name;
    } else {
      EXPECT_EQ(out, c.want) << c.name;
    }
  }
}

TEST(GZIP, ReadsBack) {
  // Here the package packs the data itself; the empty string must still give a member with a
  // header.
  for (const std::string& data : {std::string(), std::string("hello\n"), Noise(200'000)}) {
    auto packed = GZIP(data);
    ASSERT_TRUE(packed.has_value()) << packed.error().Message();
    EXPECT_TRUE(IsGZIPHeader(*packed));
    auto out = UnGZIP(*packed);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, data);
  }
}

// Output bigger than the deflater's buffer, read in odd sizes; a failing read or write ends the
// stream with that failure and nothing more is written after a failed write.
TEST(Compress, StreamsAndStopsAtTheFirstFailure) {
  // The noise alone fills the 64 KiB output buffer several times, so there are enough writes for
  // the second one to fail. The run of one letter adds a part that packs tightly.
  const std::string data = Noise(300'000) + std::string(100'000, 'a');
  struct Case {
    const char* name;
    size_t readSize;
    int failReadAt;   // the read call that fails (from 1); 0: none
    int failWriteAt;  // the write call that fails (from 1); 0: none
  };
  const Case cases[] = {
      {"one small read after another", 333, 0, 0},
      {"large reads", 1 << 20, 0, 0},
      {"a read fails", 4096, 3, 0},
      {"a write fails", 4096, 0, 2},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    int reads = 0, writes = 0, writesAfterFailure = 0;
    std::string out;
    Error err = Compress(
        [&](std::span<char> buf) -> Result<size_t> {
          // The count goes up before the comparison, so with failReadAt 3 two reads of 4096 bytes
          // succeed first. A value of 0 never matches.
          if (++reads == c.failReadAt) return errors::Fail(errors::New("read broke"));
          size_t n = std::min({buf.size(), c.readSize, data.size() - pos});
          std::copy_n(data.data() + pos, n, buf.data());
          pos += n;
          return n;
        },
        [&](std::string_view piece) {
          ++writes;
          // Counts calls that come after the failing one: with failWriteAt 2, a third call would
          // make this 1.
          if (writes > c.failWriteAt && c.failWriteAt > 0) ++writesAfterFailure;
          if (writes == c.failWriteAt) return errors::New("write broke");
          out.append(piece);
          return Error();
        });
    if (c.failReadAt > 0) {
      EXPECT_EQ(err ? err.Message() : "", "read broke") << c.name;
    } else if (c.failWriteAt > 0) {
      EXPECT_EQ(err ? err.Message() : "", "write broke") << c.name;
      EXPECT_EQ(writesAfterFailure, 0) << c.name;
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_GT(writes, 1) << c.name;  // streamed, not held until the end
      // The fallback "?" differs from data, so output that cannot be unpacked fails the comparison
      // without reading an absent value.
      EXPECT_EQ(UnGZIP(out).value_or("?"), data) << c.name;
    }
  }
}

TEST(UnGZIP, ReadsMembersAsOneStream) {
  std::string big = Noise(100'000);
  // The empty member in the middle must not be taken for the end of the stream, and the noise
  // makes a member span several output buffers.
  auto out = UnGZIP(Gzip("first,") + Gzip("") + Gzip(big) + Gzip("last"));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "first," + big + "last");
}

TEST(UnGZIP, Failures) {
  const std::string gz = Gzip("some content that is long enough to matter, some content");
  std::string badCrc = gz;
  badCrc[gz.size() - 8] ^= 0x01;  // first byte of the CRC-32 trailer
  std::string badLen = gz;
  // The trailer ends with the length, lowest byte first, so this flips a bit in its highest byte
  // and puts the length off by 16,777,216. The CRC before it stays right.
  badLen[gz.size() - 1] ^= 0x01;
  std::string badMethod = gz;
  // Deflate is method 8; any other value is turned down by the header check before zlib sees the
  // member.
  badMethod[2] = 7;
  // What follows a member is judged as a new header: 17 bytes of garbage are enough to fail the
  // magic, while four zero bytes are fewer than ten and count as truncation. The broken-data case
  // keeps the ten header bytes and overwrites the next six with 0xff, whose first bits name an
  // invalid block type. That error is neither a header nor a checksum one, so no sentinel is
  // expected.
  struct Case {
    const char* name;
    std::string data;
    Error want;  // nil: some corrupt-data error
  } cases[] = {
      {"empty", "", errors::ErrEOF()},
      {"short non-gzip", "abc", io::ErrUnexpectedEOF()},
      {"non-gzip", "plain text, not compressed at all", ErrHeader()},
      {"magic only", "\x1f\x8b", io::ErrUnexpectedEOF()},
      {"other method", badMethod, ErrHeader()},
      {"truncated body", gz.substr(0, gz.size() / 2), io::ErrUnexpectedEOF()},
      {"truncated trailer", gz.substr(0, gz.size() - 3), io::ErrUnexpectedEOF()},
      {"bad crc", badCrc, ErrChecksum()},
      {"bad length", badLen, ErrChecksum()},
      {"garbage after member", gz + "trailing garbage!", ErrHeader()},
      {"padding after member", gz + std::string(4, '\0'), io::ErrUnexpectedEOF()},
      {"deflate data broken", gz.substr(0, 10) + std::string("\xff\xff\xff\xff\xff\xff", 6) + gz.substr(16), Error()},
  };
  for (const auto& c : cases) {
    auto out = UnGZIP(c.data);
    ASSERT_FALSE(out.has_value()) << c.name;
    // A nil want accepts any error as long as it carries a message.
    if (c.want) {
      EXPECT_TRUE(errors::Is(out.error(), c.want)) << c.name << ": " << out.error().Message();
    } else {
      EXPECT_FALSE(out.error().Message().empty()) << c.name;
    }
  }
}

}  // namespace gziputil_test
}  // namespace
}  // namespace qorsa::gziputil
