/*
 * Each entry is deflated on its own and appended behind its local header, while a second buffer
 * gathers the central directory, which goes after the last body and is closed by the end record.
 * Build holds the archive in memory and checks names, counts and sizes before narrowing them to
 * the format's 16 and 32 bit fields. Write passes only a finished archive on to the disk.
 */
#include "pkg/file/ziparchive/ziparchive.h"

#include <cstdint>
#include <limits>

#include <zlib.h>

namespace qorsa::ziparchive {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kVersion = 20;       // 2.0: deflate
constexpr uint16_t kMadeByUnix = 0x0314;  // Unix, 2.0
constexpr uint16_t kUtf8Names = 1 << 11;
constexpr uint16_t kDeflate = 8;
// Years since 1980 start at bit 9, the month at bit 5 and the day at bit 0, giving 33. Month and
// day count from 1, so a plain 0 would be no valid date.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// Low byte first whatever the host's byte order: kLocalSig goes out as 50 4b 03 04.
void put16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  put16(out, uint16_t(v & 0xffff));
  put16(out, uint16_t(v >> 16));
}

// What the local and the central header both say of a member, from the version needed to the
// extra field's length.
void putMember(std::string& out, uint32_t crc, size_t packed, const Entry& e) {
  put16(out, kVersion);
  put16(out, kUtf8Names);
  put16(out, kDeflate);
  put16(out, 0);  // time
  put16(out, kDosDate);
  put32(out, crc);
  put32(out, uint32_t(packed));
  put32(out, uint32_t(e.Data.size()));
  put16(out, uint16_t(e.Name.size()));
  put16(out, 0);  // extra
}

// deflateBound makes the buffer large enough for a single Z_FINISH call, so any result but
// Z_STREAM_END is a failure. Data must be under 4 GiB to survive the uInt casts, which Build
// checks beforehand.
Result<std::string> deflateRaw(std::string_view data) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without zlib's header and trailer, as a zip
  // member requires.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::Fail(errors::New("zip: cannot start the compressor"));
  }
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return errors::Fail(errors::Errorf("zip: compression failed ({})", rc));
  return out;
}

bool safeName(std::string_view name) {
  if (name.empty() || name.size() > 0xffff || name.front() == '/' || name.find('\\') != name.npos ||
      name.find('\0') != name.npos) {
    return false;
  }
  size_t start = 0;
  // The <= gives a trailing slash one more round: "dir/" reaches start 4, equal to its size, where
  // the empty part refuses it.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == name.npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == ".." || part == "." || part.empty()) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<std::string> Build(const std::vector<Entry>& entries) {
  if (entries.size() > 0xffff) {
    return errors::Fail(errors::Errorf("zip: {} entries, at most 65535 fit", entries.size()));
  }
  std::string out, central;
  for (const Entry& e : entries) {
    if (!safeName(e.Name)) return errors::Fail(errors::Errorf("zip: cannot store the name {:?}", e.Name));
    if (e.Data.size() >= kMax32) {
      return errors::Fail(errors::Errorf("zip: {} is too large ({} bytes)", e.Name, e.Data.size()));
    }
    auto packed = deflateRaw(e.Data);
    if (!packed) return errors::Fail(errors::Wrapf(packed.error(), "zip: {}", e.Name));
    const uint32_t crc = uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(e.Data.data()), uInt(e.Data.size())));
    const uint64_t offset = out.size();
    // 30 is the local header without its name: 4 bytes of signature and 26 from putMember.
    // Checking before the append keeps offset within its 32 bit field.
    if (offset + 30 + e.Name.size() + packed->size() >= kMax32) {
      return errors::Fail(errors::New("zip: archive of 4 GiB or more"));
    }

    put32(out, kLocalSig);
    putMember(out, crc, packed->size(), e);
    out += e.Name;
    out += *packed;

    put32(central, kCentralSig);
    put16(central, kMadeByUnix);
    putMember(central, crc, packed->size(), e);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode belongs in the upper 16 bits. The shift is done unsigned because 0x8180 << 16
    // does not fit an int.
    put32(central, uint32_t(0100600) << 16);  // a regular file, rw for its owner
    put32(central, uint32_t(offset));
    central += e.Name;
  }
  const uint64_t centralAt = out.size();
  if (centralAt + central.size() + 22 >= kMax32) return errors::Fail(errors::New("zip: archive of 4 GiB or more"));
  out += central;
  put32(out, kEndSig);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk, then entries in total: the same number, as there is a single disk.
  put16(out, uint16_t(entries.size()));
  put16(out, uint16_t(entries.size()));
  put32(out, uint32_t(central.size()));
  put32(out, uint32_t(centralAt));
  put16(out, 0);
  return out;
}

Error Write(fsenv::Env& env, const localpath::LPath& path, const std::vector<Entry>& entries) {
  auto bytes = Build(entries);
  if (!bytes) return bytes.error();
  return fsenv::ReplaceFile(env, path, *bytes, 0600, ".partial");
}

}  // namespace qorsa::ziparchive
