// How a backup part refuses to start without a piece it needs.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "pkg/log/log.h"

namespace qorsa::backup {

// Each entry says whether a piece is missing and names it. The first missing one is logged as
// "cannot <what> without its <name>" and the program stops: a part built without what it needs
// is a wiring fault that no caller could mend.
inline void RequirePieces(std::string_view what, std::initializer_list<std::pair<bool, const char*>> pieces) {
  for (const auto& [missing, name] : pieces) {
    if (!missing) continue;
    log::Printf("cannot {} without its {}", what, name);
    std::abort();
  }
}

}  // namespace qorsa::backup
