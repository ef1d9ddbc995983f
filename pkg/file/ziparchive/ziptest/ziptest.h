// Reads back, for tests, the archives this tree writes: through the central directory, with
// every member's local header, CRC and sizes checked. Not for archives from elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace qorsa::ziptest {

struct Member {
  std::string name, data;
  uint16_t method = 0, time = 0, date = 0;
  uint32_t externalAttributes = 0;
};

Result<std::vector<Member>> Read(std::string_view zip);
// The members' names in archive order; empty on any error.
std::vector<std::string> Names(std::string_view zip);

}  // namespace qorsa::ziptest
