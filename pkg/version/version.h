// Three-part version numbers "major.minor.build", parsed and compared.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::version {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Build = 0;

  // "%d.%d.%d"
  std::string String() const;
  bool LessThan(const Version& o) const { return *this < o; }
  bool Equals(const Version& o) const { return *this == o; }
  bool GreaterThanOrEquals(const Version& o) const { return *this >= o; }
  friend auto operator<=>(const Version&, const Version&) = default;
};

// "x.y" or "x.y.z"; further parts are checked and ignored. Each part is a signed base-10 number
// (optional "+" or "-", no spaces). On failure *partial (when given) holds the parts read before
// the one that did not parse.
Result<Version> ParseVersion(std::string_view text, Version* partial = nullptr);

}  // namespace qorsa::version
