#include "pkg/file/gziputil/gziputil.h"

#include <cstring>

#include <zlib.h>

#include "pkg/io/io.h"

namespace qorsa::gziputil {
namespace {

constexpr size_t kMemberHeader = 10;  // fixed part of a member header

// Checks the fixed part of the member header at the front of data, as it is read before
// anything is inflated.
Error CheckHeader(std::string_view data) {
  if (data.size() < kMemberHeader) return io::ErrUnexpectedEOF();
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != Z_DEFLATED) {
    return ErrHeader();
  }
  return {};
}

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream* operator->() { return &zs_; }
  z_stream* get() { return &zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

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

Result<std::string> UnGZIP(std::string_view data) {
  if (data.empty()) return errors::Fail(errors::ErrEOF());
  if (Error err = CheckHeader(data)) return errors::Fail(err);
  Inflater zs;
  if (!zs.ok()) return errors::Fail(errors::New("gzip: cannot initialise the inflater"));

  std::string out;
  char buf[64 * 1024];
  // zlib takes at most 4 GiB per call; feed the input in bounded slices.
  constexpr size_t kMaxIn = 1u << 30;
  size_t pos = 0;
  zs->next_in = nullptr;
  zs->avail_in = 0;
  for (;;) {
    if (zs->avail_in == 0 && pos < data.size()) {
      size_t take = std::min(kMaxIn, data.size() - pos);
      zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
      zs->avail_in = static_cast<uInt>(take);
      pos += take;
    }
    zs->next_out = reinterpret_cast<Bytef*>(buf);
    zs->avail_out = sizeof buf;
    int ret = inflate(zs.get(), Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs->avail_out);
    switch (ret) {
      case Z_OK:
        break;
      case Z_STREAM_END: {
        size_t rest = zs->avail_in + (data.size() - pos);
        if (rest == 0) return out;
        // Another member follows: its header is checked like the first one.
        std::string_view next = data.substr(data.size() - rest);
        if (Error err = CheckHeader(next)) return errors::Fail(err);
        if (inflateReset(zs.get()) != Z_OK) return errors::Fail(errors::New("gzip: cannot reset the inflater"));
        zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next.data()));
        zs->avail_in = static_cast<uInt>(std::min(kMaxIn, next.size()));
        pos = data.size() - next.size() + zs->avail_in;
        break;
      }
      case Z_BUF_ERROR:
        // No progress: the input ended inside a member.
        if (zs->avail_in == 0 && pos == data.size()) return errors::Fail(io::ErrUnexpectedEOF());
        break;
      case Z_DATA_ERROR:
        return errors::Fail(DataError(zs->msg));
      case Z_MEM_ERROR:
        return errors::Fail(errors::New("gzip: out of memory"));
      default:
        return errors::Fail(errors::Errorf("gzip: inflate failed ({})", ret));
    }
  }
}

Result<std::string> GZIP(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::Fail(errors::New("gzip: cannot initialise the deflater"));
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int ret = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (ret != Z_STREAM_END) return errors::Fail(errors::Errorf("gzip: deflate failed ({})", ret));
  return out;
}

const Error& ErrHeader() {
  static const Error e = errors::NewSentinel("gzip: invalid header");
  return e;
}

const Error& ErrChecksum() {
  static const Error e = errors::NewSentinel("gzip: invalid checksum");
  return e;
}

}  // namespace qorsa::gziputil
