// Addresses of the REST APIs: a base by role, a path and query items.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/concurrent/context.h"
#include "pkg/network/httputil/httputil.h"

namespace qorsa::qftp {

struct QueryItem {
  std::string Key, Value;
};

// A base address: scheme, host and an optional path prefix, no trailing "/".
class ApiHost {
 public:
  explicit ApiHost(std::string base) : base_(std::move(base)) {}
  const std::string& String() const { return base_; }

  // base + "/" + the escaped path (one leading "/" dropped) + "?k=v&..." when there are items.
  std::string CreateUrl(std::string_view path, const std::vector<QueryItem>& query = {}) const;

  httputil::Request GetRequest(std::string_view path, const std::vector<QueryItem>& query = {}) const;
  httputil::Request PostRequest(std::string_view path, const std::vector<QueryItem>& query,
                                std::optional<std::string> body) const;
  httputil::Request DeleteRequest(std::string_view path, const std::vector<QueryItem>& query = {}) const;
  httputil::Request PostRequestWithContext(const concurrent::Context& ctx, std::string_view path,
                                           const std::vector<QueryItem>& query, std::optional<std::string> body) const;

 private:
  std::string base_;
};

// Each "/"-separated segment escaped as a path segment, "+" as "%2b"; empty segments kept.
std::string EscapeUrl(std::string_view path);
// A query component: blank as "+".
std::string QueryEscape(std::string_view s);

}  // namespace qorsa::qftp
