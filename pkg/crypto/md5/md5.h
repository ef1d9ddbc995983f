// MD5 checksums (RFC 1321), always shown as 32 lower-case hexadecimal digits: the form in which
// the cloud service, the local-file index and every stored record compare file content.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::fsenv {
class Env;
}  // namespace qorsa::fsenv

namespace qorsa::md5 {

using Digest = std::array<std::uint8_t, 16>;

// A running MD5 state. Copies are independent states.
class Hash {
 public:
  Hash();
  Hash(const Hash& other);
  Hash& operator=(const Hash& other);
  Hash(Hash&&) noexcept = default;
  Hash& operator=(Hash&&) noexcept = default;
  ~Hash();

  void Update(std::string_view data);
  // The digest of everything fed so far; the state is left as it was, so feeding may go on.
  Digest Sum() const;
  std::string HexSum() const;
  void Reset();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string Hex(const Digest& d);

// The checksum of data.
std::string Checksum(std::string_view data);

// Whether s has the form of a checksum: 32 lower-case hexadecimal digits.
bool IsChecksum(std::string_view s);

// For small files: reads the whole file and gives its checksum. When the file cannot be read,
// the text of the read error stands in place of the checksum; it is never 32 hexadecimal
// digits, so it compares unequal to every checksum.
std::string ChecksumFile(fsenv::Env& env, const localpath::LPath& path);
// Streams the file through MD5 without holding it in memory.
Result<std::string> ChecksumFileWithError(fsenv::Env& env, const localpath::LPath& path);

}  // namespace qorsa::md5
