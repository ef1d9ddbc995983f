// A proxy choice that a test names itself.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/network/httputil/httputil.h"

namespace qorsa::httputil {

class ChosenProxy final : public ProxyChoice {
 public:
  explicit ChosenProxy(std::function<std::optional<ProxyAddress>(std::string_view)> f) : f_(std::move(f)) {}
  std::optional<ProxyAddress> For(std::string_view url) const override { return f_(url); }

 private:
  std::function<std::optional<ProxyAddress>(std::string_view)> f_;
};

}  // namespace qorsa::httputil
