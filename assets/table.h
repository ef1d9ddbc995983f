// The table of stored assets that the build generates, and the lookup over any such table.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::assets::detail {

struct Entry {
  std::string_view name;
  const unsigned char* data;  // gzip stream
  std::size_t size;
};

// This build's table.
extern const Entry kEntries[];
extern const std::size_t kEntryCount;

Result<std::string> AssetFrom(std::span<const Entry> table, std::string_view name);

}  // namespace qorsa::assets::detail
