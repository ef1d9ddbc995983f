#include "pkg/system/heapprofile/heapprofile.h"

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator figures; g++ ships no header for them.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_free_bytes();
#endif

#include <chrono>
#include <vector>

#include "pkg/file/gziputil/gziputil.h"

namespace qorsa::heapprofile {
namespace {

// Protocol buffer wire encoding, for the few fields a profile needs.
void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += char((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += char(v);
}
void Key(std::string& out, int field, int wire) { Varint(out, uint64_t(field) << 3 | uint64_t(wire)); }
void IntField(std::string& out, int field, int64_t v) {
  Key(out, field, 0);
  Varint(out, uint64_t(v));
}
void BytesField(std::string& out, int field, const std::string& v) {
  Key(out, field, 2);
  Varint(out, v.size());
  out += v;
}

}  // namespace

Figures Current() {
  Figures f;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator stands in for the C library's, whose figures then read zero.
  f.ArenaInUse = int64_t(__sanitizer_get_current_allocated_bytes());
  f.Free = int64_t(__sanitizer_get_free_bytes());
#else
  malloc_trim(0);
  struct mallinfo2 m = mallinfo2();
  f.ArenaInUse = int64_t(m.uordblks);
  f.MappedInUse = int64_t(m.hblkhd);
  f.Free = int64_t(m.fordblks);
#endif
  f.TimeNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return f;
}

Result<std::string> Encode(const Figures& f) {
  // The string table: index 0 is always the empty text.
  const std::vector<std::string> strings = {"", "space", "bytes", "kind", "heap", "mapped", "free"};
  enum { kSpace = 1, kBytes = 2, kKind = 3, kHeap = 4, kMapped = 5, kFree = 6 };
  std::string valueType;
  IntField(valueType, 1, kSpace);
  IntField(valueType, 2, kBytes);

  std::string p;
  BytesField(p, 1, valueType);  // sample_type
  for (auto [kind, value] : {std::pair{kHeap, f.ArenaInUse}, {kMapped, f.MappedInUse}, {kFree, f.Free}}) {
    std::string values;
    Varint(values, uint64_t(value));
    std::string label;
    IntField(label, 1, kKind);
    IntField(label, 2, kind);
    std::string sample;
    BytesField(sample, 2, values);  // value, packed
    BytesField(sample, 3, label);
    BytesField(p, 2, sample);
  }
  for (const std::string& s : strings) BytesField(p, 6, s);
  IntField(p, 9, f.TimeNanos);
  BytesField(p, 11, valueType);  // period_type
  IntField(p, 12, 1);            // period
  return gziputil::GZIP(p);
}

}  // namespace qorsa::heapprofile
