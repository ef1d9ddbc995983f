// A writer that computes the MD5 checksum of what passes through it to an inner writer.
//
// To resume a checksum over a partial file: write the bytes already on disk through a Writer
// over io::Discard(), then SetWriter to the file opened for appending and go on; Checksum and
// Bytes then cover the whole file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/crypto/md5/md5.h"
#include "pkg/io/io.h"

namespace qorsa::checksumwriter {

// Holds the inner writer by reference: the caller keeps it alive while writing. Belongs to the
// one task that writes through it.
class Writer final : public io::Writer {
 public:
  explicit Writer(io::Writer& inner) : w_(&inner) {}

  // Hands data to the inner writer, then hashes and counts exactly the bytes it accepted, and
  // returns its result. Nothing is hashed when the inner writer fails.
  Result<size_t> Write(std::string_view data) override;
  // Replaces the inner writer; the checksum state and the count stay.
  void SetWriter(io::Writer& inner) { w_ = &inner; }
  // The checksum of all bytes accepted so far; writing may go on.
  std::string Checksum() const { return h_.HexSum(); }
  // The number of bytes accepted so far.
  int64_t Bytes() const { return n_; }

 private:
  io::Writer* w_;
  md5::Hash h_;
  int64_t n_ = 0;
};

inline Writer New(io::Writer& inner) { return Writer(inner); }

}  // namespace qorsa::checksumwriter
