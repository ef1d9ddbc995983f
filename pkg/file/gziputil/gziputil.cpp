/*
 * Streams gzip data through zlib in both directions, pulling input from a read callback and
 * pushing output to a write callback. Decompression walks the members one by one: the fixed header
 * is checked first, then a fresh inflater runs to the member's end, and input it did not take
 * carries over to the next member. Compression runs one deflater over the whole input and finishes
 * it when read gives 0 bytes. The in-memory forms drive these same streaming functions with
 * callbacks over a string, so both share one set of errors.
 */
#include "pkg/file/gziputil/gziputil.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "pkg/io/io.h"

namespace qorsa::gziputil {
namespace {

constexpr size_t kMemberHeader = 10;  // fixed part of a member header

// Checks the fixed part of the member header at the front of data, as it is read before
// anything is inflated.
Error CheckHeader(std::string_view data) {
  // The length is tested before the magic, so "abc" counts as a truncated stream and not as a bad
  // header.
  if (data.size() < kMemberHeader) return io::ErrUnexpectedEOF();
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != Z_DEFLATED) {
    return ErrHeader();
  }
  return {};
}

class Inflater {
 public:
  // Adding 16 to the window bits makes zlib expect the gzip wrapper and verify the CRC and length
  // in the trailer itself.
  Inflater() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  // A copy would make two destructors call inflateEnd on the same zlib state.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream* operator->() { return &zs_; }
  z_stream* get() { return &zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// zlib reports Z_DATA_ERROR for all of these, so the message text alone tells them apart. The
// strings must match zlib's exactly; one that doesn't falls through to the general corrupt-input
// error.
Error DataError(const char* msg) {
  std::string m = msg ? msg : "";
  if (m == "incorrect data check" || m == "incorrect length check") return ErrChecksum();
  if (m == "incorrect header check" || m == "unknown compression method" || m == "unknown header flags set") {
    return ErrHeader();
  }
  return errors::Errorf("flate: corrupt input: {}", m);
}

}  // namespace

bool IsGZIPHeader(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

Error Decompress(const std::function<Result<size_t>(std::span<char>)>& read,
                 const std::function<Error(std::string_view)>& write) {
  std::vector<char> chunk(64 * 1024);
  std::string pending;  // input read but not yet taken by the inflater
  bool eof = false;
  auto fill = [&]() -> Error {
    auto n = read(chunk);
    if (!n) return n.error();
    if (*n == 0) eof = true;
    pending.append(chunk.data(), *n);
    return {};
  };
  char buf[64 * 1024];
  for (bool first = true;; first = false) {
    // A read may give as little as one byte, so this repeats until ten are held or the input ends.
    while (pending.size() < kMemberHeader && !eof) {
      if (Error err = fill()) return err;
    }
    // Running out exactly between members is a normal end; only input without a single byte is
    // EOF.
    if (pending.empty()) return first ? errors::ErrEOF() : Error();
    // Every member's header is checked before anything of it is inflated.
    if (Error err = CheckHeader(pending)) return err;
    Inflater zs;
    if (!zs.ok()) return errors::New("gzip: cannot initialise the inflater");
    for (bool end = false; !end;) {
      if (pending.empty() && !eof) {
        if (Error err = fill()) return err;
      }
      // Set anew on each round, because appending to or erasing from pending can move its bytes.
      zs->next_in = reinterpret_cast<Bytef*>(pending.data());
      zs->avail_in = static_cast<uInt>(pending.size());
      zs->next_out = reinterpret_cast<Bytef*>(buf);
      zs->avail_out = sizeof buf;
      int ret = inflate(zs.get(), Z_NO_FLUSH);
      // avail_in is what inflate left over: with 100 bytes pending and 30 left, the first 70 go.
      // After a member's end the rest is the start of the next header.
      pending.erase(0, pending.size() - zs->avail_in);
      // Written before ret is looked at, so output made ahead of an error still reaches the
      // caller.
      if (size_t produced = sizeof buf - zs->avail_out; produced > 0) {
        if (Error err = write(std::string_view(buf, produced))) return err;
      }
      switch (ret) {
        case Z_OK:
          break;
        case Z_STREAM_END:
          end = true;
          break;
        case Z_BUF_ERROR:
          // No progress: the input ended inside a member.
          if (pending.empty() && eof) return io::ErrUnexpectedEOF();
          break;
        case Z_DATA_ERROR:
          return DataError(zs->msg);
        case Z_MEM_ERROR:
          return errors::New("gzip: out of memory");
        default:
          return errors::Errorf("gzip: inflate failed ({})", ret);
      }
    }
  }
}

namespace {

// One of the streaming steps over bytes held in memory.
Result<std::string> InMemory(std::string_view data,
                             Error (*step)(const std::function<Result<size_t>(std::span<char>)>&,
                                           const std::function<Error(std::string_view)>&)) {
  size_t pos = 0;
  std::string out;
  // At the end of data n is 0, which is the end signal both steps wait for.
  Error err = step(
      [&](std::span<char> buf) -> Result<size_t> {
        size_t n = std::min(buf.size(), data.size() - pos);
        if (n > 0) std::memcpy(buf.data(), data.data() + pos, n);
        pos += n;
        return n;
      },
      [&](std::string_view piece) {
        out.append(piece);
        return Error();
      });
  // Whatever out has gathered by now is dropped.
  if (err) return errors::Fail(err);
  return out;
}

}  // namespace

Result<std::string> UnGZIP(std::string_view data) { return InMemory(data, Decompress); }

Error Compress(const std::function<Result<size_t>(std::span<char>)>& read,
               const std::function<Error(std::string_view)>& write) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::New("gzip: cannot initialise the deflater");
  }
  std::vector<char> in(64 * 1024), out(64 * 1024);
  Error err;
  for (bool end = false; !end && !err;) {
    auto n = read(in);
    if (!n) {
      err = n.error();
      break;
    }
    // The empty read still makes one round, with Z_FINISH, which writes out what the deflater
    // holds and the trailer. Empty input therefore also gives a complete member.
    end = *n == 0;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(*n);
    // Everything read goes through the deflater before the next read.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int ret = deflate(&zs, end ? Z_FINISH : Z_NO_FLUSH);
      // Without Z_FINISH, Z_BUF_ERROR only means there was nothing left to do, as after a round
      // that exactly filled out. When finishing, a full buffer means more may follow, but spare
      // room without Z_STREAM_END is a failure.
      if (ret == Z_STREAM_ERROR || (end && ret != Z_STREAM_END && zs.avail_out != 0)) {
        err = errors::Errorf("gzip: deflate failed ({})", ret);
        break;
      }
      std::size_t have = out.size() - zs.avail_out;
      if (have > 0) err = write(std::string_view(out.data(), have));
    } while (!err && zs.avail_out == 0);
  }
  // Errors break out of the loops instead of returning, so the deflater's memory is freed on
  // failure too.
  deflateEnd(&zs);
  return err;
}

Result<std::string> GZIP(std::string_view data) { return InMemory(data, Compress); }

const Error& ErrHeader() {
  static const Error e = errors::NewSentinel("gzip: invalid header");
  return e;
}

const Error& ErrChecksum() {
  static const Error e = errors::NewSentinel("gzip: invalid checksum");
  return e;
}

}  // namespace qorsa::gziputil
