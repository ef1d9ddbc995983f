// The helpers of device creation, linking and recovery, and the session's fixed errors.
#include "exe/qorsad/daemon/session/devices.h"

#include <cstdint>
#include <utility>

#include "exe/qorsad/daemon/session/errors.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/proto/qerror/qerror.pb.h"

namespace qorsa::session {

Error ErrNotLoggedIn() {
  static const Error e = errors::NewSentinel("Not logged in");
  return e;
}

Error ErrAccountLocked() {
  static const Error e = errors::NewSentinel("Account is locked");
  return e;
}

namespace {

void Append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One character from s at i: its code point and length; U+FFFD and 1 for an invalid byte.
std::pair<uint32_t, size_t> Decode(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

}  // namespace

std::string CleanDeviceName(std::string_view requested) {
  std::string out;
  for (size_t i = 0; i < requested.size();) {
    auto [cp, n] = Decode(requested, i);
    i += n;
    if ((cp < 32 && cp != '\n') || cp == 127) continue;
    Append(out, cp);
  }
  return out;
}

Error DeviceDeletedError(const std::string& name) {
  return coded::Errorf(qerror::Error::DeviceDeletedError,
                       "device [{}] does not exist remotely. Qorsad cannot continue. You must reset your configuration",
                       name);
}

}  // namespace qorsa::session
