// Byte streams: the writer and reader interfaces that file, network and checksum code share.
//
// Writer::Write returns how many bytes of data it accepted. Fewer than data.size() without an
// error is a short write, which callers treat as a failure (ErrShortWrite); an implementation
// that wrote some bytes and then failed reports the count, and the failure on the next call.
// Reader::Read fills a prefix of buf and returns its length; 0 means the end of the stream
// (for a non-empty buf).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::io {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A reader whose source must be given back (a file, a response body).
class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

// A writer that accepts everything and keeps nothing. Shared, stateless.
Writer& Discard();

// Collects what is written.
class StringWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    buf_.append(data);
    return data.size();
  }
  const std::string& str() const { return buf_; }

 private:
  std::string buf_;
};

// Reads from a text it does not own.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// Copies src to dst until the end of src; returns the number of bytes copied. A read or write
// error is returned as it is; a short write gives ErrShortWrite.
Result<int64_t> Copy(Writer& dst, Reader& src);

// "short write"
const Error& ErrShortWrite();
// "unexpected EOF": a stream ended in the middle of something.
const Error& ErrUnexpectedEOF();

}  // namespace qorsa::io
