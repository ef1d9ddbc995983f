// A benchmark's set-up that fails ends the program with the reason, rather than measuring
// whatever an unchecked result left behind.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"

namespace qorsa::bench {

template <class T>
T Must(Result<T> r, std::string_view what) {
  if (!r) {
    std::fprintf(stderr, "%.*s: %s\n", int(what.size()), what.data(), r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

inline void Must(const Error& err, std::string_view what) {
  if (err) {
    std::fprintf(stderr, "%.*s: %s\n", int(what.size()), what.data(), err.Message().c_str());
    std::abort();
  }
}

}  // namespace qorsa::bench
