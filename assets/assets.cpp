#include "assets/assets.h"

#include <cstddef>

namespace qorsa::assets {
namespace detail {
struct Entry {
  std::string_view name;
  const unsigned char* data;
  std::size_t size;
};
extern const Entry kEntries[];
extern const std::size_t kEntryCount;
}  // namespace detail

Result<std::string_view> Lookup(std::string_view name) {
  for (std::size_t i = 0; i < detail::kEntryCount; ++i) {
    const detail::Entry& e = detail::kEntries[i];
    if (e.name == name) return std::string_view(reinterpret_cast<const char*>(e.data), e.size);
  }
  return errors::Fail(errors::Errorf("asset {} not found", name));
}

}  // namespace qorsa::assets
