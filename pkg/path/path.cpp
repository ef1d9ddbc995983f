/*
 * Recognises DOS 8.3 short names by their shape alone, testing a path component by component.
 */
#include "pkg/path/path.h"

namespace qorsa::path {

bool IsDOS83Filename(std::string_view name) {
  std::size_t ext = 0;
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') {
      // The length includes the dot, so "PROGRA~1." has the base "PROGRA~1".
      ext = name.size() - (i - 1);
      break;
    }
  }
  std::string_view base = name.substr(0, name.size() - ext);
  if (base.size() != 8) return false;
  std::string_view rest = base;
  while (!rest.empty() && rest.back() >= '0' && rest.back() <= '9') rest.remove_suffix(1);
  // At least one digit must have gone and something must remain: "ABCDE~12" leaves "ABCDE~",
  // "ABCDEFG~" loses nothing, "12345678" leaves nothing.
  if (rest.size() == base.size() || rest.empty()) return false;
  return rest.back() == '~';
}

bool ContainsDOS83Filename(const relativepath::Path& p) {
  for (const std::string& c : p.Split()) {
    if (IsDOS83Filename(c)) return true;
  }
  return false;
}

}  // namespace qorsa::path
