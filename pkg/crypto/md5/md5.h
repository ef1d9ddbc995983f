// MD5 checksums (RFC 1321), always shown as 32 lower-case hexadecimal digits: the form in which
// the cloud service, the local-file index and every stored record compare file content.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace qorsa::md5
