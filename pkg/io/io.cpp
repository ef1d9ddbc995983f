/*
 * Moves bytes from a reader to a writer through one heap buffer, a read then a write at a time,
 * until a read gives 0 or either side fails.
 */
#include "pkg/io/io.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qorsa::io {
namespace {

class DiscardWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override { return data.size(); }
};

// Large enough that a copy through a hash runs at the hash's own speed.
constexpr size_t kCopyBuffer = 256 * 1024;

}  // namespace

Writer& Discard() {
  // Never deleted, so the reference stays valid even for code that runs during static destruction.
  static DiscardWriter* w = new DiscardWriter;
  return *w;
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  std::vector<char> buf(kCopyBuffer);
  int64_t written = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return errors::Fail(n.error());
    // The buffer is never empty, so 0 here can only mean the end of the stream.
    if (*n == 0) return written;
    auto w = dst.Write(std::string_view(buf.data(), *n));
    if (!w) return errors::Fail(w.error());
    written += static_cast<int64_t>(*w);
    if (*w != *n) return errors::Fail(ErrShortWrite());
  }
}

const Error& ErrShortWrite() {
  static const Error e = errors::NewSentinel("short write");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = errors::NewSentinel("unexpected EOF");
  return e;
}

}  // namespace qorsa::io
