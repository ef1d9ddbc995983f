// DOS 8.3 short names, which sync refuses.
#pragma once

#include <string_view>

#include "pkg/path/relativepath/relativepath.h"

namespace qorsa::path {

// True for a name whose base (the part before the extension) is 8 bytes ending in "~" followed
// by one or more decimal digits: PROGRA~1.TXT, DOCUM~12.
bool IsDOS83Filename(std::string_view name);

// True when any component of p is a DOS 8.3 short name.
bool ContainsDOS83Filename(const relativepath::Path& p);

}  // namespace qorsa::path
