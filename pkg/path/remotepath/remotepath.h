// RPath: a place in the account's cloud storage, a module (top-level area) plus a path inside it.
//
// The path is empty or "/" for the module root, otherwise every component preceded by "/". In
// the backup module the first component is the device identifier; in the public-share module it
// is the share identifier, optionally followed by ":" and the share's password.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"
#include "pkg/path/relativepath/relativepath.h"

namespace qorsa::remotepath {

class Module {
 public:
  constexpr Module() = default;
  constexpr Module(std::int64_t v) : v_(v) {}  // NOLINT: numbers are modules
  constexpr std::int64_t value() const { return v_; }

  // Text form: "/sync", "/backup", ...; "" for 0; "unknown module" outside the table.
  std::string String() const;
  // Display name: the text form without "/" in title case ("Public-Share").
  std::string Name() const;

  friend constexpr bool operator==(Module a, Module b) { return a.v_ == b.v_; }
  friend constexpr auto operator<=>(Module a, Module b) { return a.v_ <=> b.v_; }

 private:
  std::int64_t v_ = 0;
};

inline constexpr Module None{0};
inline constexpr Module Sync{1};
inline constexpr Module Backup{2};
inline constexpr Module Archive{3};
inline constexpr Module Resources{4};
inline constexpr Module Trash{5};
inline constexpr Module Shared{6};
inline constexpr Module Photos{7};
inline constexpr Module PublicShare{8};

// Maps a device name to a device identifier, or the other way round.
using Translate = std::function<Result<std::string>(std::string_view)>;

struct ShareCredentials {
  std::string id;
  std::string password;
  bool ok = false;
};

class RPath {
 public:
  RPath() = default;
  // The module and the path as given, unchecked (stored values, fixtures).
  RPath(remotepath::Module m, std::string path) : module_(m), path_(std::move(path)) {}

  // Text form: the module's text form followed by the path; a public-share path with a readable
  // share identifier prints as the path inside the share.
  std::string String() const;
  std::string ToBytes() const { return String(); }

  remotepath::Module Module() const { return module_; }
  const std::string& Path() const { return path_; }
  bool IsEmpty() const { return module_ == None && path_.empty(); }
  bool IsModuleRoot() const { return path_.empty() || path_ == "/"; }

  std::string Base() const;
  std::string Ext() const;
  // The parent in the same module; nullopt at the module root or when the path holds no "/".
  std::optional<RPath> Dir() const;
  RPath DirOrRoot() const;

  ShareCredentials PasswordFromPublicShare() const;
  Result<std::string> ExtractDeviceID() const;
  std::string ExtractDeviceSubPath() const;
  // Backup paths with the device identifier replaced by translate's answer; others as String().
  Result<std::string> ToUserDisplay(const Translate& translate) const;

  bool Equal(const RPath& q) const;
  bool CaseInsensitiveEqual(const RPath& q) const;
  bool IsParentOf(const RPath& q) const;

  // Appends "/" and each non-empty element trimmed of "/" and "\" at both ends.
  template <class... S>
  RPath Join(const S&... elements) const {
    if constexpr (sizeof...(S) == 0) {
      return JoinList(std::span<const std::string_view>());
    } else {
      const std::string_view e[] = {std::string_view(elements)...};
      return JoinList(std::span<const std::string_view>(e));
    }
  }
  RPath JoinList(std::span<const std::string_view> elements) const;
  RPath JoinList(const std::vector<std::string>& elements) const;
  RPath JoinRel(const relativepath::Path& r) const;

  Result<relativepath::Path> RelativeTo(const RPath& base) const;
  Result<relativepath::Path> RelativeToModule(remotepath::Module m) const;

  // String() as a JSON string; bytes that are not valid UTF-8 become U+FFFD.
  nlohmann::json ToJSON() const;
  // "" and null give the empty path; the older stored form "/<x>/Qorsa/<Module>/..." is read too.
  static Result<RPath> FromJSON(const nlohmann::json& j);
  // Like FromJSON; assigns only on success.
  Error UnmarshalJSON(std::string_view bytes);

  friend bool operator==(const RPath& a, const RPath& b) {
    return a.module_ == b.module_ && a.path_ == b.path_;
  }
  friend auto operator<=>(const RPath& a, const RPath& b) {
    if (auto c = a.module_ <=> b.module_; c != 0) return c;
    return a.path_ <=> b.path_;
  }

 private:
  remotepath::Module module_;
  std::string path_;
};

// "/" + elements joined with "/" (one leading "/" of the joined text dropped first).
RPath NewFromModulePathList(Module m, std::span<const std::string_view> elements);
RPath NewFromModulePathList(Module m, const std::vector<std::string>& elements);
template <class... S>
RPath NewFromModulePath(Module m, const S&... elements) {
  if constexpr (sizeof...(S) == 0) {
    return NewFromModulePathList(m, std::span<const std::string_view>());
  } else {
    const std::string_view e[] = {std::string_view(elements)...};
    return NewFromModulePathList(m, std::span<const std::string_view>(e));
  }
}

// A path text from the service ("/Sync/Docs").
Result<RPath> NewFromRemoteString(std::string_view text);
// A path typed by a user: in the backup module the first component is a device name, which
// translate turns into the device identifier.
Result<RPath> NewFromPublicString(std::string_view text, const Translate& translate);

void to_json(nlohmann::json& j, const RPath& p);

}  // namespace qorsa::remotepath

template <>
struct std::hash<qorsa::remotepath::RPath> {
  std::size_t operator()(const qorsa::remotepath::RPath& p) const noexcept {
    std::size_t h = std::hash<std::string_view>()(p.Path());
    return h ^ (std::hash<std::int64_t>()(p.Module().value()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

template <>
struct fmt::formatter<qorsa::remotepath::RPath> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const qorsa::remotepath::RPath& p, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", p.String());
  }
};
