/*
 * Parsing starts at the end record, walks the central directory from there and follows each
 * entry's offset to its local header and body. The body is inflated and compared with the declared
 * size and CRC before the member is kept. The first mismatch ends the read with an error, so a
 * caller gets either the complete list or none of it.
 */
#include "pkg/file/ziparchive/ziptest/ziptest.h"

#include <zlib.h>

namespace qorsa::ziptest {

namespace {

// The uint8_t casts stop bytes from 0x80 up from being sign-extended where char is signed. Low
// byte first: 50 4b 05 06 read by get32 is 0x06054b50.
uint32_t get16(std::string_view s, size_t at) { return uint8_t(s[at]) | uint32_t(uint8_t(s[at + 1])) << 8; }
uint32_t get32(std::string_view s, size_t at) { return get16(s, at) | get16(s, at + 2) << 16; }

}  // namespace

Result<std::vector<Member>> Read(std::string_view zip) {
  auto bad = [](std::string_view what) { return errors::Fail(errors::Errorf("ziptest: {}", what)); };
  if (zip.size() < 22) return bad("shorter than an end record");
  // The record is expected in exactly the last 22 bytes, so an archive with a trailing comment is
  // refused.
  const size_t end = zip.size() - 22;
  if (get32(zip, end) != 0x06054b50u) return bad("no end record at the end");
  const uint32_t count = get16(zip, end + 10);
  size_t at = get32(zip, end + 16);
  // Start plus length of the directory must meet the end record, leaving no gap and no overlap.
  if (at + get32(zip, end + 12) != end) return bad("the central directory does not end at the end record");
  std::vector<Member> out;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > end || get32(zip, at) != 0x02014b50u) return bad("bad central header");
    Member m;
    m.method = uint16_t(get16(zip, at + 10));
    m.time = uint16_t(get16(zip, at + 12));
    m.date = uint16_t(get16(zip, at + 14));
    const uint32_t crc = get32(zip, at + 16), packed = get32(zip, at + 20), size = get32(zip, at + 24);
    const uint32_t nameLen = get16(zip, at + 28), extra = get16(zip, at + 30), comment = get16(zip, at + 32);
    m.externalAttributes = get32(zip, at + 38);
    const uint32_t local = get32(zip, at + 42);
    m.name = std::string(zip.substr(at + 46, nameLen));
    // Moved on to the next header here, since everything below works from local instead.
    at += 46 + nameLen + extra + comment;

    if (local + 30 > zip.size() || get32(zip, local) != 0x04034b50u) return bad("bad local header of " + m.name);
    if (get32(zip, local + 14) != crc || get32(zip, local + 18) != packed || get32(zip, local + 22) != size) {
      return bad("local and central headers differ for " + m.name);
    }
    // The body's place follows from the local header's own name and extra lengths, which may
    // differ from the central ones in a zip.
    const size_t nameAt = local + 30, bodyAt = nameAt + get16(zip, local + 26) + get16(zip, local + 28);
    if (zip.substr(nameAt, get16(zip, local + 26)) != m.name) return bad("local name differs for " + m.name);
    if (bodyAt + packed > zip.size()) return bad("body past the end for " + m.name);
    if (m.method != 8) return bad("not deflated: " + m.name);
    std::string_view body = zip.substr(bodyAt, packed);
    m.data.resize(size);
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return bad("inflateInit2");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = uInt(body.size());
    z.next_out = reinterpret_cast<Bytef*>(m.data.data());
    z.avail_out = uInt(m.data.size());
    // The output buffer is exactly the declared size, so a longer stream cannot reach
    // Z_STREAM_END, and a shorter one is caught by comparing total with size.
    const int rc = inflate(&z, Z_FINISH);
    const uLong total = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || total != size) return bad("corrupt deflate data in " + m.name);
    if (uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(m.data.data()), uInt(m.data.size()))) != crc) {
      return bad("CRC mismatch in " + m.name);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Runs the full Read, so names are returned only if every member also passes its checks.
std::vector<std::string> Names(std::string_view zip) {
  std::vector<std::string> names;
  auto members = Read(zip);
  if (!members) return names;
  for (auto& m : *members) names.push_back(m.name);
  return names;
}

}  // namespace qorsa::ziptest
