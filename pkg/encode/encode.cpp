/*
 * Detects decomposed text by normalising it both ways, after an early exit for ASCII.
 */
#include "pkg/encode/encode.h"

#include "pkg/strings/strings.h"

namespace qorsa::encode {

bool IsNFD(std::string_view s) {
  if (strings::IsASCII(s)) return false;
  if (strings::ToNFD(s) != s) return false;
  return strings::ToNFC(s) != s;
}

}  // namespace qorsa::encode
