/*
 * Builds, compares, joins and stores paths held as a single "/"-separated text. The empty text and
 * "/" both have no components but are different values, and several methods branch to keep them
 * apart. Joining does not check its elements; SafeJoin runs CheckName first and joins only when
 * that finds no error. Less and LessReference share one comparison and differ in where it starts.
 * UnmarshalJSON is the one method that changes its receiver.
 */
#include "pkg/path/relativepath/relativepath.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/strings/strings.h"

namespace qorsa::relativepath {

namespace {

// The prefix a descendant must start with: p itself when it ends in "/", else p + "/".
std::string ParentPrefix(std::string_view p) {
  std::string prefix(p);
  // The closing "/" keeps "/ab" from counting as below "/a". An empty path gives "/", the same
  // prefix as the root.
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

// The byte-exact rule of Less from byte position k on, where p and q agree before k.
bool LessFrom(std::string_view p, std::string_view q, std::size_t k) {
  std::size_t i = k, j = k;
  while (i < p.size()) {
    if (i >= q.size()) return false;
    strings::Rune c = strings::DecodeRune(p, i);
    strings::Rune d = strings::DecodeRune(q, j);
    const bool cs = c.cp == U'/', ds = d.cp == U'/';
    // "/" ranks lowest although "-" has a smaller code: "/a/b" sorts before "/a-b", so what lies
    // below "/a" comes ahead of such siblings.
    if (cs && !ds) return true;
    if (ds && !cs) return false;
    if (!(cs && ds) && c.cp != d.cp) return c.cp < d.cp;
    j += d.size;
    i += c.size;
  }
  // p ended without a difference: "/a" comes before "/a/b", while a path is not less than itself.
  return p.size() != q.size();
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up do not turn negative and fall into the control branch; UTF-8
  // text passes unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

const Path& Root() {
  // Built on the first call, so static initialisers elsewhere can already use it.
  static const Path root = FromText("/");
  return root;
}

Path FromText(std::string text) { return Path(std::move(text)); }

Path NewList(std::span<const std::string_view> components) {
  std::string out;
  for (std::string_view c : components) {
    // Tested before trimming: "/" is not empty and still adds its separator, so New("/") gives
    // "/". Empty components alone give the empty path.
    if (c.empty()) continue;
    out.push_back('/');
    out += strings::ToNFC(strings::Trim(c, "/"));
  }
  return FromText(std::move(out));
}

Path NewList(const std::vector<std::string>& components) {
  std::vector<std::string_view> v(components.begin(), components.end());
  return NewList(std::span<const std::string_view>(v));
}

std::vector<std::string> Path::Split() const {
  std::vector<std::string> out;
  std::string_view s = strings::Trim(path_, "/");
  // Without this return, the loop would report one empty component for "" and "/".
  if (s.empty()) return out;
  for (;;) {
    std::size_t k = s.find('/');
    // For the last component k is npos, and substr then takes all that is left.
    out.emplace_back(s.substr(0, k));
    if (k == std::string_view::npos) break;
    s.remove_prefix(k + 1);
  }
  return out;
}

std::string Path::Base() const {
  std::string_view s = strings::TrimSuffix(path_, "/");
  std::size_t k = s.rfind('/');
  // "/" ends here as well, since its only "/" was dropped above.
  if (k == std::string_view::npos) return std::string();
  return std::string(s.substr(k + 1));
}

std::optional<Path> Path::Dir() const {
  std::string_view s = strings::TrimSuffix(path_, "/");
  std::size_t k = s.rfind('/');
  if (k == std::string_view::npos) return std::nullopt;
  // For "/a" the cut below would leave the empty path instead of the root.
  if (k == 0) return Root();
  return FromText(std::string(s.substr(0, k)));
}

Path Path::DirOrRoot() const {
  if (auto d = Dir()) return *d;
  return Root();
}

std::vector<Path> Path::AsStack() const {
  // Split finds no components in "/", so the loop would return an empty list.
  if (path_ == "/") return {Root()};
  std::vector<Path> out;
  std::string acc;
  for (const std::string& c : Split()) {
    acc.push_back('/');
    acc += c;
    out.push_back(FromText(acc));
  }
  return out;
}

bool Path::Equal(const Path& q) const {
  // Trimming would make "/" equal to the empty path. Only the receiver is tested, so the order
  // matters: Root().Equal(Path()) is false, Path().Equal(Root()) is true.
  if (path_ == "/") return q.path_ == "/";
  return strings::TrimSuffix(path_, "/") == strings::TrimSuffix(q.path_, "/");
}

bool Path::CaseInsensitiveEqual(const Path& q) const {
  std::string a = strings::ToLower(path_), b = strings::ToLower(q.path_);
  return strings::TrimSuffix(a, "/") == strings::TrimSuffix(b, "/");
}

bool Path::IsParentOf(const Path& q) const {
  // q loses one trailing "/" first, so "/a/" does not count as lying below "/a".
  return strings::HasPrefix(strings::TrimSuffix(q.path_, "/"), ParentPrefix(path_));
}

bool LessReference(const Path& p, const Path& q) { return LessFrom(p.String(), q.String(), 0); }

bool Path::Less(const Path& q) const {
  std::string_view p = path_, r = q.path_;
  std::size_t n = std::min(p.size(), r.size()), k = 0;
  while (k < n && p[k] == r[k]) ++k;
  // Back up to a byte that starts a character in both texts: no character can take in a byte
  // that is not a continuation byte, so before it both texts read the same characters.
  auto cont = [](std::string_view s, std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  while (k > 0 && (cont(p, k) || cont(r, k))) --k;
  // Example: U+00E9 (C3 A9) and U+00E8 (C3 A8) first differ in their second byte; k has moved back
  // to C3, so both are decoded whole.
  return LessFrom(p, r, k);
}

Path Path::JoinList(std::span<const std::string_view> elements) const {
  // The root becomes empty here, so joining "a" gives "/a" and not "//a".
  std::string out(strings::TrimSuffix(path_, "/"));
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    out.push_back('/');
    out += e;
  }
  if (out.empty()) return Root();
  return FromText(std::move(out));
}

Path Path::JoinList(const std::vector<std::string>& elements) const {
  std::vector<std::string_view> v(elements.begin(), elements.end());
  return JoinList(std::span<const std::string_view>(v));
}

Path Path::JoinRel(const Path& r) const {
  // Otherwise "/r" joined with "/" would become "/r/". An empty r is not caught and does give
  // "/r/".
  if (r.path_ == "/") return *this;
  std::string out(strings::TrimSuffix(path_, "/"));
  out.push_back('/');
  out += strings::TrimPrefix(r.path_, "/");
  return FromText(std::move(out));
}

Error CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    // Quoting keeps a line break or NUL in the name from entering the message raw.
    return errors::New("invalid name " + Quote(name));
  }
  return Error();
}

Result<Path> Path::SafeJoin(std::string_view name) const {
  // Must come before Join, which would skip an empty name and append "../x" as it stands.
  if (Error err = CheckName(name)) return errors::Fail(err);
  return Join(name);
}

Result<Path> Path::RelativeTo(const Path& base) const {
  if (Equal(base)) return Root();
  if (base.IsParentOf(*this)) {
    // IsParentOf has shown that base is a prefix, so the cut is in range. The rest is "/a" after
    // base "/r" and "a" after "/r/"; trimming and adding "/" makes both "/a".
    std::string_view rest = std::string_view(path_).substr(base.path_.size());
    return FromText("/" + std::string(strings::TrimPrefix(rest, "/")));
  }
  return errors::Fail(errors::Errorf("{} is not a child of {}", path_, base.path_));
}

Result<std::string> Path::TopChildDirectory(const Path& d) const {
  if (Equal(d)) return errors::Fail(errors::Errorf("{} is equal to {}", path_, d.path_));
  if (IsParentOf(d)) {
    std::string_view rest = strings::TrimPrefix(std::string_view(d.path_).substr(path_.size()), "/");
    // From "/r" to "/r/a/b" the rest is "a/b" and the result "a"; a direct child has no further
    // "/", so npos takes it whole.
    return std::string(rest.substr(0, rest.find('/')));
  }
  return errors::Fail(errors::Errorf("{} is not a child of {}", d.path_, path_));
}

// nlohmann's dump throws on invalid UTF-8 by default, hence the replacement beforehand.
nlohmann::json Path::ToJSON() const { return nlohmann::json(strings::ToValidUTF8(path_)); }

Result<Path> Path::FromJSON(const nlohmann::json& j) {
  if (j.is_null()) return Path();
  if (!j.is_string()) {
    return errors::Fail(errors::Errorf("json: cannot unmarshal {} into a relative path", j.type_name()));
  }
  std::string_view s = j.get_ref<const std::string&>();
  if (s == "/") return Root();
  // Every trailing "/" goes, not only one: "/a//" read back as "/a/" would be written so and
  // read as "/a" the next time, a key that changes each time it is stored.
  const size_t end = s.find_last_not_of('/');
  // No other character was found: the text is empty or holds only "/"s, as in "//".
  if (end == std::string_view::npos) return s.empty() ? Path() : Root();
  return FromText(std::string(s.substr(0, end + 1)));
}

Error Path::UnmarshalJSON(std::string_view bytes) {
  // The last argument turns exceptions off; a syntax error comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return errors::New("json: invalid JSON for a relative path");
  auto p = FromJSON(j);
  if (!p) return p.error();
  *this = std::move(*p);
  return Error();
}

container::Stack<Path> NewPathStack(const std::vector<Path>& paths) { return container::Stack<Path>(paths); }

// nlohmann::json finds this by argument-dependent lookup, so it has to stay in the namespace of
// Path.
void to_json(nlohmann::json& j, const Path& p) { j = p.ToJSON(); }

}  // namespace qorsa::relativepath
