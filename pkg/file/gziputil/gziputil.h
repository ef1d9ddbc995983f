// gzip data (RFC 1952), held in memory or streamed.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::gziputil {

// True when data holds at least two bytes and they are the gzip magic 0x1f 0x8b.
bool IsGZIPHeader(std::string_view data);

// Decompresses a complete gzip stream; several members one after the other are read as one
// stream. Errors: ErrHeader for a bad member header, ErrChecksum for a CRC or length mismatch,
// io::ErrUnexpectedEOF for a truncated stream, errors::ErrEOF() for empty input, and the
// inflater's message for corrupt data. No output is given with an error.
Result<std::string> UnGZIP(std::string_view data);

// Decompresses the gzip stream that read gives (0 bytes at its end) into write as it comes,
// with the errors of UnGZIP; what was written before an error stays written.
Error Decompress(const std::function<Result<size_t>(std::span<char>)>& read,
                 const std::function<Error(std::string_view)>& write);

// What read gives (0 bytes at its end) as one gzip member at the default compression level,
// handed to write as it is made; the first error of read or write ends it and is returned.
Error Compress(const std::function<Result<size_t>(std::span<char>)>& read,
               const std::function<Error(std::string_view)>& write);

// data as one gzip member at the default compression level.
Result<std::string> GZIP(std::string_view data);

// "gzip: invalid header"
const Error& ErrHeader();
// "gzip: invalid checksum"
const Error& ErrChecksum();

}  // namespace qorsa::gziputil
