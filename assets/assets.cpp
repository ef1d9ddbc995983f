#include "assets/assets.h"

#include <algorithm>

#include "assets/table.h"
#include "pkg/file/gziputil/gziputil.h"

namespace qorsa::assets {
namespace detail {

Result<std::string> AssetFrom(std::span<const Entry> table, std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.name == key; });
  if (it == table.end()) return errors::Fail(errors::Errorf("Asset {} not found", name));
  auto data = gziputil::UnGZIP(std::string_view(reinterpret_cast<const char*>(it->data), it->size));
  if (!data) {
    Error cause = errors::WithInner(fmt::format("read \"{}\": {}", it->name, data.error().Message()), data.error());
    return errors::Fail(errors::WithInner(fmt::format("Asset {} can't read by error: {}", name, cause.Message()), cause));
  }
  return std::move(*data);
}

}  // namespace detail

Result<std::string> Asset(std::string_view name) {
  return detail::AssetFrom(std::span<const detail::Entry>(detail::kEntries, detail::kEntryCount), name);
}

}  // namespace qorsa::assets
