// LPath: an absolute path on the local machine.
//
// Normal form: begins with "/", no trailing "/" except for the root, cleaned and in NFC (each name
// that is valid UTF-8) when made by NewFromPublicString. NewFromAbsolute, FromBytes and JSON keep
// what they are given. The zero value is the empty path, which is not the root. Comparisons
// ignore one trailing "/".
//
// User and configuration texts enter through NewFromPublicString (returns errors); texts the
// program knows to be absolute enter through NewFromAbsolute, which aborts on a text without the
// leading "/" (a programming error). Names that arrive from outside go through SafeJoin.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/container/stack.h"
#include "pkg/errors/errors.h"
#include "pkg/path/relativepath/relativepath.h"

namespace qorsa::localpath {

class LPath {
 public:
  LPath() = default;

  const std::string& String() const { return path_; }
  const std::string& Raw() const { return path_; }
  const std::string& ToFilesystemPath() const { return path_; }
  // Key form (key/value store keys and bucket names).
  std::string_view ToBytes() const { return path_; }
  const char* c_str() const { return path_.c_str(); }

  bool IsEmpty() const { return path_.empty(); }
  bool IsRoot() const { return path_ == "/"; }

  // The text split at every "/", nothing trimmed: /a/b gives "", a, b.
  std::vector<std::string> Components() const;
  // Last component; one trailing "/" then one trailing ":" dropped first.
  std::string Base() const;
  // From the last "." of the last component on; "" when there is none.
  std::string Ext() const;
  // The parent, "/" for a top-level entry; nullopt when the text holds no "/" (also for "/").
  std::optional<LPath> Dir() const;
  // Dir, or abort ("Could not mustDir for<path>").
  LPath MustDir() const;
  // Dir applied n times; nullopt as soon as one step has no parent.
  std::optional<LPath> RecursiveDir(int n) const;
  std::string AsNFC() const;
  std::string AsNFD() const;
  // Made absolute against the working directory and cleaned (no NFC, no home expansion).
  Result<LPath> Abs() const;

  bool Equal(const LPath& q) const;
  bool CaseInsensitiveEqual(const LPath& q) const;
  // True when q lies strictly below this path.
  bool IsParentOf(const LPath& q) const;
  bool IsChildOf(const LPath& q) const { return q.IsParentOf(*this); }

  // Appends "/" and each non-empty element trimmed of "/" at both ends. No cleaning.
  template <class... S>
  LPath Join(const S&... elements) const {
    if constexpr (sizeof...(S) == 0) {
      return JoinList(std::span<const std::string_view>());
    } else {
      const std::string_view e[] = {std::string_view(elements)...};
      return JoinList(std::span<const std::string_view>(e));
    }
  }
  LPath JoinList(std::span<const std::string_view> elements) const;
  LPath JoinList(const std::vector<std::string>& elements) const;
  LPath JoinRel(const relativepath::Path& r) const;

  // One name from outside (remote listing, API request): refuses "", ".", "..", names holding
  // "/" or NUL, and a result that is not a child of this path.
  Result<LPath> SafeJoin(std::string_view name) const;
  // A whole relative path from outside: every component is checked as by SafeJoin. A path
  // without components ("" or "/") gives this path itself.
  Result<LPath> SafeJoinRel(const relativepath::Path& r) const;

  LPath AppendExtension(std::string_view ext) const;
  // Replaces the last component (for a path in normal form).
  LPath RenameBase(std::string_view name) const;

  // This path below base: "/" when equal, else the rest in NFC; else
  // "<p> is not a child of <base>".
  Result<relativepath::Path> RelativeTo(const LPath& base) const;
  // RelativeTo, or abort with its error.
  relativepath::Path MustRelativeTo(const LPath& base) const;

  // The text as a JSON string; bytes that are not valid UTF-8 become U+FFFD.
  nlohmann::json ToJSON() const;
  // A string (every "\" becomes "/") or null (the empty path).
  static Result<LPath> FromJSON(const nlohmann::json& j);
  // Like FromJSON; assigns only on success.
  Error UnmarshalJSON(std::string_view bytes);

  // Exact text comparison, for containers; Equal is the path comparison.
  friend bool operator==(const LPath& a, const LPath& b) { return a.path_ == b.path_; }
  friend auto operator<=>(const LPath& a, const LPath& b) { return a.path_ <=> b.path_; }

 private:
  friend LPath FromBytes(std::string_view bytes);
  friend LPath NewFromAbsoluteList(std::string_view text, std::span<const std::string_view> elements);
  friend Result<LPath> NewFromPublicString(std::string_view text);
  explicit LPath(std::string text) : path_(std::move(text)) {}
  std::string path_;
};

// A path typed by a user or read from configuration: a leading "~" or "$HOME" replaced by $HOME;
// NFC name by name; made absolute against the working directory; cleaned. Fails only when the
// working directory cannot be determined.
Result<LPath> NewFromPublicString(std::string_view text);

// A text known to be absolute, with optional elements appended ("/" + element trimmed of "/").
// Aborts with "path <text> has invalid root" when text does not begin with "/".
LPath NewFromAbsoluteList(std::string_view text, std::span<const std::string_view> elements);
LPath NewFromAbsoluteList(std::string_view text, const std::vector<std::string>& elements);
template <class... S>
LPath NewFromAbsolute(std::string_view text, const S&... elements) {
  if constexpr (sizeof...(S) == 0) {
    return NewFromAbsoluteList(text, std::span<const std::string_view>());
  } else {
    const std::string_view e[] = {std::string_view(elements)...};
    return NewFromAbsoluteList(text, std::span<const std::string_view>(e));
  }
}

// Stored key bytes, less one trailing "/" (so "/" gives the empty path).
LPath FromBytes(std::string_view bytes);

// Lexical cleaning: repeated "/" collapsed, "." removed, ".." resolved, trailing "/" removed.
// "" gives ".".
std::string Clean(std::string_view path);

using PathStack = container::Stack<LPath>;

void to_json(nlohmann::json& j, const LPath& p);

}  // namespace qorsa::localpath

template <>
struct std::hash<qorsa::localpath::LPath> {
  std::size_t operator()(const qorsa::localpath::LPath& p) const noexcept {
    return std::hash<std::string_view>()(p.ToBytes());
  }
};

template <>
struct fmt::formatter<qorsa::localpath::LPath> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const qorsa::localpath::LPath& p, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", p.String());
  }
};
