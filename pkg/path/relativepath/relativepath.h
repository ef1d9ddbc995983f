// Path: a path below some root (a backup root, the sync root, a remote module).
//
// Forms: the empty path (no components), the relative root "/", or components each preceded by
// one "/" (/docs/a.txt). Values are immutable. New puts components in NFC; nothing else
// normalises. Most operations accept one trailing "/" on their inputs.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include "pkg/container/stack.h"
#include "pkg/errors/errors.h"

namespace qorsa::relativepath {

class Path {
 public:
  Path() = default;

  const std::string& String() const { return path_; }
  // Key form: the bytes of the text.
  std::string_view ToBytes() const { return path_; }
  bool IsEmpty() const { return path_.empty(); }

  // Components after trimming every leading and trailing "/"; /a//b gives a, "", b.
  std::vector<std::string> Split() const;
  // Text after the last "/" (one trailing "/" dropped first); "" without any "/".
  std::string Base() const;
  // The parent: "/" for a top-level entry; nullopt when the text holds no "/".
  std::optional<Path> Dir() const;
  // Dir, or "/" when there is none.
  Path DirOrRoot() const;
  // /c1, /c1/c2, ... up to the path itself; ["/"] for "/"; nothing for the empty path.
  std::vector<Path> AsStack() const;

  // "/" equals only "/"; otherwise one trailing "/" is ignored on both sides
  // (so an empty receiver equals "/").
  bool Equal(const Path& q) const;
  // Equal after the Unicode simple lower-case mapping; no special rule for "/".
  bool CaseInsensitiveEqual(const Path& q) const;
  // True when q lies strictly below this path.
  bool IsParentOf(const Path& q) const;
  // The order of the sync trees: by character, "/" before every other character.
  bool Less(const Path& q) const;

  // Appends "/" and every non-empty element unchanged; an empty result becomes "/".
  template <class... S>
  Path Join(const S&... elements) const {
    if constexpr (sizeof...(S) == 0) {
      return JoinList(std::span<const std::string_view>());
    } else {
      const std::string_view e[] = {std::string_view(elements)...};
      return JoinList(std::span<const std::string_view>(e));
    }
  }
  Path JoinList(std::span<const std::string_view> elements) const;
  Path JoinList(const std::vector<std::string>& elements) const;
  Path JoinRel(const Path& r) const;

  // For one name that arrives from outside: refuses "", ".", "..", and names holding "/" or NUL.
  Result<Path> SafeJoin(std::string_view name) const;

  // This path below base: "/" when Equal, else the rest after base; else
  // "<p> is not a child of <base>".
  Result<Path> RelativeTo(const Path& base) const;
  // The name of the child of this path on the way to d.
  Result<std::string> TopChildDirectory(const Path& d) const;

  // The text as a JSON string; bytes that are not valid UTF-8 become U+FFFD.
  nlohmann::json ToJSON() const;
  // A string ("/" stays, anything else loses its trailing "/"s; only "/"s give "/"), or null
  // (the empty path).
  static Result<Path> FromJSON(const nlohmann::json& j);
  // Like FromJSON, but assigns to this value only on success.
  Error UnmarshalJSON(std::string_view bytes);

  // Exact text comparison, for containers; Equal is the path comparison.
  friend bool operator==(const Path& a, const Path& b) { return a.path_ == b.path_; }
  friend bool operator<(const Path& a, const Path& b) { return a.Less(b); }

 private:
  friend Path FromText(std::string text);
  explicit Path(std::string text) : path_(std::move(text)) {}
  std::string path_;
};

// The relative root "/".
const Path& Root();

// "/" + each non-empty component trimmed of "/" at both ends and put in NFC.
Path NewList(std::span<const std::string_view> components);
Path NewList(const std::vector<std::string>& components);
template <class... S>
Path New(const S&... components) {
  if constexpr (sizeof...(S) == 0) {
    return Path();
  } else {
    const std::string_view c[] = {std::string_view(components)...};
    return NewList(std::span<const std::string_view>(c));
  }
}

// The text as is, without any normalisation (stored keys, test fixtures).
Path FromText(std::string text);

// Nil when name may be joined as one component: refuses "", ".", "..", and names holding "/"
// or NUL, with the error `invalid name "<name>"` (control bytes escaped).
Error CheckName(std::string_view name);

// Less read character by character from the start, without the shared-prefix shortcut; the
// yardstick for Less in tests.
bool LessReference(const Path& p, const Path& q);

// Copies of the paths, the last one on top.
container::Stack<Path> NewPathStack(const std::vector<Path>& paths);

void to_json(nlohmann::json& j, const Path& p);

}  // namespace qorsa::relativepath

template <>
struct std::hash<qorsa::relativepath::Path> {
  std::size_t operator()(const qorsa::relativepath::Path& p) const noexcept {
    return std::hash<std::string_view>()(p.ToBytes());
  }
};

template <>
struct fmt::formatter<qorsa::relativepath::Path> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const qorsa::relativepath::Path& p, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", p.String());
  }
};
