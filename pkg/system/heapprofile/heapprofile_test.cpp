/*
 * Encodes known figures, unpacks them and walks the protobuf bytes with a small reader, so no
 * generated profile classes are needed. Fields splits one message level into numbered entries, and
 * running it again on an entry's bytes opens the nested message. A second test sets the live
 * allocator figures against a block it holds itself.
 */
#include "pkg/system/heapprofile/heapprofile.h"

#include <gtest/gtest.h>

#include "pkg/file/gziputil/gziputil.h"

namespace qorsa::heapprofile {
namespace {

// Reads back the top-level fields of a profile: (field, varint value or bytes).
struct Field {
  int number;
  uint64_t value;
  std::string bytes;
};

uint64_t ReadVarint(std::string_view& s) {
  uint64_t v = 0;
  for (int shift = 0; !s.empty(); shift += 7) {
    auto b = static_cast<unsigned char>(s.front());
    s.remove_prefix(1);
    // Seven-bit groups come lowest first: 1000 arrives as E8 07 and is rebuilt as 104 + (7 << 7).
    v |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

std::vector<Field> Fields(std::string_view s) {
  std::vector<Field> out;
  while (!s.empty()) {
    uint64_t key = ReadVarint(s);
    Field f{int(key >> 3), 0, ""};
    // Wire type 0 is a varint. Everything else is read as length-prefixed, which suffices because
    // Encode writes just types 0 and 2.
    if ((key & 7) == 0) {
      f.value = ReadVarint(s);
    } else {
      uint64_t n = ReadVarint(s);
      f.bytes = std::string(s.substr(0, n));
      s.remove_prefix(n);
    }
    out.push_back(std::move(f));
  }
  return out;
}

TEST(Encode, AProfileOfThreeLabelledSamplesThatAViewerCanRead) {
  auto gz = Encode({.ArenaInUse = 1000, .MappedInUse = 300, .Free = 70000, .TimeNanos = 5});
  ASSERT_TRUE(gz) << gz.error().Message();
  ASSERT_TRUE(gziputil::IsGZIPHeader(*gz));
  auto raw = gziputil::UnGZIP(*gz);
  ASSERT_TRUE(raw);
  std::vector<std::string> strings;
  std::vector<uint64_t> values;
  for (const Field& f : Fields(*raw)) {
    if (f.number == 6) strings.push_back(f.bytes);
    if (f.number == 2) {
      for (const Field& sf : Fields(f.bytes)) {
        if (sf.number == 2) {
          std::string_view packed = sf.bytes;
          values.push_back(ReadVarint(packed));
        }
      }
    }
    if (f.number == 9) {
      EXPECT_EQ(f.value, 5u);
    }
  }
  ASSERT_FALSE(strings.empty());
  EXPECT_EQ(strings[0], "");  // a viewer requires the empty text first
  EXPECT_EQ(values, (std::vector<uint64_t>{1000, 300, 70000}));
}

TEST(Current, ReportsTheMemoryThisProcessHolds) {
  std::vector<char> held(1 << 20, 'x');
  Figures f = Current();
  // The block may sit in an arena or in a mapping of its own, hence the sum.
  EXPECT_GT(f.ArenaInUse + f.MappedInUse, int64_t(held.size()) - 1);
  EXPECT_GT(f.TimeNanos, 0);
}

}  // namespace
}  // namespace qorsa::heapprofile
