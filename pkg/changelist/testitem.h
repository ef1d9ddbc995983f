// An item of the change log as the tests write them.
#pragma once

#include <string>

#include "pkg/changelist/changelist.h"

namespace qorsa::changelist {

inline Item MakeItem(Type t, std::string path, int64_t ms, std::string move = "", int64_t size = 0) {
  Item i;
  i.set_changetype(t);
  i.set_path(std::move(path));
  i.set_movepath(std::move(move));
  i.set_timestampunixmillis(ms);
  i.set_size(size);
  return i;
}

}  // namespace qorsa::changelist
