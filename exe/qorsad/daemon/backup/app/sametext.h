// Folder paths as the API sends them compare equal with or without one trailing slash.
#pragma once

#include <string_view>

namespace qorsa::backupapp {

inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  if (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

}  // namespace qorsa::backupapp
