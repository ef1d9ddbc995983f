// The normal form of a local path that a user or a configuration file typed.
#pragma once

#include <string>
#include <string_view>

#include "pkg/path/localpath/localpath.h"
#include "pkg/strings/strings.h"

namespace qorsa::fuzz {

// Absolute, cleaned (so no trailing "/" but for the root) and, for valid UTF-8, in NFC.
inline bool IsNormalLocalPath(const std::string& p) {
  if (p.empty() || p.front() != '/') return false;
  if (localpath::Clean(p) != p) return false;
  return !strings::IsValidUTF8(p) || strings::IsNFC(p);
}

}  // namespace qorsa::fuzz
