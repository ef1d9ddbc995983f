// The normal form of a local path that a user or a configuration file typed.
#pragma once

#include <string>
#include <string_view>

#include "pkg/path/localpath/localpath.h"
#include "pkg/strings/strings.h"

namespace qorsa::fuzz {

// Absolute, cleaned (so no trailing "/" but for the root), and every name that is valid UTF-8
// in NFC.
inline bool IsNormalLocalPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (localpath::Clean(p) != p) return false;
  for (;;) {
    const size_t k = p.find('/');
    const std::string_view name = p.substr(0, k);
    if (strings::IsValidUTF8(name) && !strings::IsNFC(name)) return false;
    if (k == std::string_view::npos) return true;
    p.remove_prefix(k + 1);
  }
}

}  // namespace qorsa::fuzz
