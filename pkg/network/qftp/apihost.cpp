/*
 * Builds request values for the REST APIs; nothing here sends them. Each request builder hands its
 * path and query to CreateUrl, which escapes the path with EscapeUrl and the keys and values with
 * QueryEscape, then appends them to the base as it stands. Both escapers share Escape, whose query
 * flag decides which characters stay and how a blank is written. Callers pass plain text: a "%" in
 * a path or item is escaped again, as "%25".
 */
#include "pkg/network/qftp/apihost.h"

namespace qorsa::qftp {
namespace {

const char* kHex = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  std::string out;
  // Bytes are read as unsigned so that the shift and mask below index kHex within 0 to 15: 0xE9
  // gives 14 and 9, hence "%E9".
  for (unsigned char c : s) {
    // Characters a path segment may keep unescaped (RFC 3986 sub-delims, ":" and "@").
    bool keep = Unreserved(c) || (!query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=' ||
                                             c == ':' || c == '@'));
    if (keep) {
      out += char(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }

std::string EscapeUrl(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string seg = Escape(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start), false);
    // Escape keeps "+" in a path segment, so it is replaced afterwards; the replacement holds no
    // "+", so the search moves on and ends. "a b/c+d" becomes "a%20b/c%2bd".
    for (size_t p = seg.find('+'); p != std::string::npos; p = seg.find('+', p)) seg.replace(p, 1, "%2b");
    out += seg;
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string ApiHost::CreateUrl(std::string_view path, const std::vector<QueryItem>& query) const {
  if (path.starts_with("/")) path.remove_prefix(1);
  std::string q = "?";
  for (const auto& item : query) q += QueryEscape(item.Key) + "=" + QueryEscape(item.Value) + "&";
  // Drops the "&" after the last item, or the "?" itself when there are no items.
  q.pop_back();
  return base_ + "/" + EscapeUrl(path) + q;
}

httputil::Request ApiHost::GetRequest(std::string_view path, const std::vector<QueryItem>& query) const {
  return httputil::Request{.Method = "GET", .Url = CreateUrl(path, query)};
}

httputil::Request ApiHost::PostRequest(std::string_view path, const std::vector<QueryItem>& query,
                                       std::optional<std::string> body) const {
  return httputil::Request{.Method = "POST", .Url = CreateUrl(path, query), .Body = std::move(body)};
}

httputil::Request ApiHost::DeleteRequest(std::string_view path, const std::vector<QueryItem>& query) const {
  return httputil::Request{.Method = "DELETE", .Url = CreateUrl(path, query)};
}

httputil::Request ApiHost::PostRequestWithContext(const concurrent::Context& ctx, std::string_view path,
                                                  const std::vector<QueryItem>& query,
                                                  std::optional<std::string> body) const {
  return httputil::Request{.Method = "POST", .Url = CreateUrl(path, query), .Body = std::move(body), .Ctx = ctx};
}

}  // namespace qorsa::qftp
