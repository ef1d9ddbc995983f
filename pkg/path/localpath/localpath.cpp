/*
 * Builds, cleans, joins, splits and compares local paths as text, with "/" as the separator. Apart
 * from asking for the working directory and HOME, nothing here touches the file system, so links
 * are not resolved and existence is not checked. Relative text goes through Absolute, which
 * prefixes the working directory and hands the result to Clean. Joins and comparisons work on the
 * stored bytes without cleaning them first. Where a caller breaks a precondition, the Must
 * functions and NewFromAbsoluteList log a message and abort, while others return an error or an
 * empty optional.
 */
#include "pkg/path/localpath/localpath.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/strings/strings.h"

namespace qorsa::localpath {

namespace {

// For broken preconditions that have no error to return; it does not come back.
[[noreturn]] void Stop(std::string_view message) {
  log::Print(message);
  std::abort();
}

Result<std::string> Getwd() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means the buffer was too short, so it is doubled and tried again. Other numbers are
    // real failures, such as a working directory that was deleted.
    if (errno != ERANGE) return errors::Fail(errors::SyscallError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
}

// The text made absolute against the working directory, then cleaned.
Result<std::string> Absolute(std::string_view text) {
  if (!text.empty() && text.front() == '/') return Clean(text);
  auto wd = Getwd();
  if (!wd) return errors::Fail(wd.error());
  // A working directory of "/" gives a double slash here, which Clean folds into one. Empty text
  // yields the working directory itself.
  return Clean(*wd + "/" + std::string(text));
}

// An unset HOME and an empty one look the same to callers.
std::string HomeValue() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

}  // namespace

// Works on the text alone, so "a/link/.." becomes "a" even if link points elsewhere. For example
// "docs/../a//b/" becomes "a/b", "/.." becomes "/", and a path that cancels out, such as "a/..",
// becomes ".".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // The parts are views into path, which stays alive until they are joined at the end.
  std::vector<std::string_view> parts;
  std::size_t dotdot = 0;  // leading ".." kept in a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j;
    if (part == ".") continue;
    if (part == "..") {
      // Parts beyond the first dotdot ones are real names that ".." may cancel. With "../a/.." the
      // list grows to two while dotdot is 1, so "a" is removed; a further ".." finds only the
      // leading one and is kept. In a rooted path it is dropped instead.
      if (parts.size() > dotdot) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdot;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// NFC one component at a time: the same as the whole text when it is valid UTF-8, and a
// component with invalid bytes, which NFC leaves alone, cannot keep the rest from normal form
// (cleaning may drop it afterwards).
std::string ComponentsNFC(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    std::size_t k = text.find('/');
    out += strings::ToNFC(text.substr(0, k));
    if (k == std::string_view::npos) break;
    out.push_back('/');
    text.remove_prefix(k + 1);
  }
  return out;
}

}  // namespace

Result<LPath> NewFromPublicString(std::string_view text) {
  std::string s(text);
  if (!s.empty() && s.front() == '~') {
    s = HomeValue() + s.substr(1);
  } else if (strings::HasPrefix(s, "$HOME")) {
    s = HomeValue() + s.substr(5);
  }
  // After the home folder is put in: what follows "~" may compose with its last letter.
  s = ComponentsNFC(s);
  auto abs = Absolute(s);
  if (!abs) return errors::Fail(abs.error());
  // Trimming the root would leave an empty path.
  if (*abs == "/") return LPath(std::move(*abs));
  return LPath(std::string(strings::TrimSuffix(*abs, "/")));
}

LPath NewFromAbsoluteList(std::string_view text, std::span<const std::string_view> elements) {
  // The start must be absolute already. It is not cleaned, merely extended.
  if (text.empty() || text.front() != '/') Stop(fmt::format("path {} has invalid root", text));
  std::string out(text);
  for (std::size_t k = 0; k < elements.size(); ++k) {
    if (elements[k].empty()) continue;
    // For the first element the slash is left out when the start already ends in one, so "/" with
    // "a" and "b" gives "/a/b".
    if (k > 0 || out.back() != '/') out.push_back('/');
    out += strings::Trim(elements[k], "/");
  }
  return LPath(std::move(out));
}

LPath NewFromAbsoluteList(std::string_view text, const std::vector<std::string>& elements) {
  // The views borrow from elements, which outlives the call; the result holds its own text.
  std::vector<std::string_view> v(elements.begin(), elements.end());
  return NewFromAbsoluteList(text, std::span<const std::string_view>(v));
}

LPath FromBytes(std::string_view bytes) { return LPath(std::string(strings::TrimSuffix(bytes, "/"))); }

// Splits at each slash and keeps empty pieces: "/a/b" gives "", "a" and "b", and an empty path
// gives one empty string.
std::vector<std::string> LPath::Components() const {
  std::vector<std::string> out;
  std::string_view s = path_;
  for (;;) {
    std::size_t k = s.find('/');
    out.emplace_back(s.substr(0, k));
    if (k == std::string_view::npos) break;
    s.remove_prefix(k + 1);
  }
  return out;
}

// A trailing slash and then a trailing colon are ignored, so "/a/b/" gives "b" and "/mnt/c:" gives
// "c". The root gives an empty string.
std::string LPath::Base() const {
  std::string_view s = strings::TrimSuffix(path_, "/");
  if (!s.empty() && s.back() == ':') s.remove_suffix(1);
  std::size_t k = s.rfind('/');
  if (k == std::string_view::npos) return std::string(s);
  return std::string(s.substr(k + 1));
}

// Searches backwards for the last dot and stops at a slash, so "/a/b.tar.gz" gives ".gz" and
// "/a.b/c" gives nothing. A name that starts with its only dot is returned whole.
std::string LPath::Ext() const {
  for (std::size_t i = path_.size(); i > 0; --i) {
    char c = path_[i - 1];
    if (c == '/') break;
    if (c == '.') return path_.substr(i - 1);
  }
  return std::string();
}

// "/a/b/" gives "/a". The root and a single relative name have no parent and give an empty
// optional.
std::optional<LPath> LPath::Dir() const {
  std::string_view s = strings::TrimSuffix(path_, "/");
  std::size_t k = s.rfind('/');
  if (k == std::string_view::npos) return std::nullopt;
  // The parent of "/a" is the root, which cutting at position 0 would turn into an empty path.
  if (k == 0) return LPath("/");
  return LPath(std::string(s.substr(0, k)));
}

LPath LPath::MustDir() const {
  auto d = Dir();
  if (!d) Stop("Could not mustDir for" + path_);
  return *d;
}

// Climbs n levels: from "/a/b", 2 gives "/" and 3 gives an empty optional. With n at 0 or below
// the path comes back unchanged.
std::optional<LPath> LPath::RecursiveDir(int n) const {
  LPath p = *this;
  for (int i = 0; i < n; ++i) {
    auto d = p.Dir();
    if (!d) return std::nullopt;
    p = std::move(*d);
  }
  return p;
}

std::string LPath::AsNFC() const { return strings::ToNFC(path_); }
std::string LPath::AsNFD() const { return strings::ToNFD(path_); }

Result<LPath> LPath::Abs() const {
  auto abs = Absolute(path_);
  if (!abs) return errors::Fail(abs.error());
  return NewFromAbsolute(*abs);
}

// Compares bytes apart from a trailing slash. "/a/./b" and "/a/b" differ, as do composed and
// decomposed forms of a letter.
bool LPath::Equal(const LPath& q) const { return strings::TrimSuffix(path_, "/") == strings::TrimSuffix(q.path_, "/"); }

bool LPath::CaseInsensitiveEqual(const LPath& q) const {
  std::string a = strings::ToLower(path_), b = strings::ToLower(q.path_);
  return strings::TrimSuffix(a, "/") == strings::TrimSuffix(b, "/");
}

bool LPath::IsParentOf(const LPath& q) const {
  std::string prefix = path_;
  // The closing slash makes the match end at a component border, so "/a/b" is no parent of
  // "/a/bc". It also means that a path is not its own parent.
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return strings::HasPrefix(strings::TrimSuffix(q.path_, "/"), prefix);
}

LPath LPath::JoinList(std::span<const std::string_view> elements) const {
  // Dropping the slash first lets the root join like other folders: "/" becomes empty, and adding
  // "a" gives "/a". Empty elements are skipped, and ".." is not resolved.
  std::string out(strings::TrimSuffix(path_, "/"));
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    out.push_back('/');
    out += strings::Trim(e, "/");
  }
  return LPath(std::move(out));
}

LPath LPath::JoinList(const std::vector<std::string>& elements) const {
  std::vector<std::string_view> v(elements.begin(), elements.end());
  return JoinList(std::span<const std::string_view>(v));
}

LPath LPath::JoinRel(const relativepath::Path& r) const {
  // The relative root means this very folder, so no slash is added.
  if (r.String() == "/") return *this;
  std::string out(strings::TrimSuffix(path_, "/"));
  out.push_back('/');
  std::string_view rest = r.String();
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  out += rest;
  return LPath(std::move(out));
}

Result<LPath> LPath::SafeJoin(std::string_view name) const {
  // The name is checked before it is joined, and the joined result must still lie below this path.
  if (Error err = relativepath::CheckName(name)) return errors::Fail(err);
  LPath out = Join(name);
  if (!out.IsChildOf(*this)) return errors::Fail(errors::Errorf("{} is not a child of {}", out.path_, path_));
  return out;
}

Result<LPath> LPath::SafeJoinRel(const relativepath::Path& r) const {
  std::vector<std::string> parts = r.Split();
  for (const std::string& part : parts) {
    // Components are checked one by one before any joining, so one bad component rejects the whole
    // path.
    if (Error err = relativepath::CheckName(part)) return errors::Fail(err);
  }
  if (parts.empty()) return *this;
  LPath out = JoinList(parts);
  if (!out.IsChildOf(*this)) return errors::Fail(errors::Errorf("{} is not a child of {}", out.path_, path_));
  return out;
}

LPath LPath::AppendExtension(std::string_view ext) const { return LPath(path_ + "." + std::string(ext)); }

LPath LPath::RenameBase(std::string_view name) const {
  std::size_t keep = path_.size() - std::min(path_.size(), Base().size());
  return LPath(path_.substr(0, keep) + std::string(name));
}

Result<relativepath::Path> LPath::RelativeTo(const LPath& base) const {
  // Tested first because IsParentOf is false for equal paths.
  if (Equal(base)) return relativepath::Root();
  if (base.IsParentOf(*this)) {
    // The parent check has shown that path_ is longer than the base, so the cut is in range. From
    // "/a/b/c" against "/a" the rest is "/b/c", which loses its slash; against "/" there is no
    // slash left to remove.
    std::string_view rest = std::string_view(path_).substr(base.path_.size());
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return relativepath::New(rest);
  }
  return errors::Fail(errors::Errorf("{} is not a child of {}", path_, base.path_));
}

relativepath::Path LPath::MustRelativeTo(const LPath& base) const {
  auto r = RelativeTo(base);
  if (!r) Stop(r.error().Message());
  return *r;
}

// The JSON library refuses to write strings with invalid UTF-8, so such bytes are replaced first.
// A name that contained them does not read back unchanged.
nlohmann::json LPath::ToJSON() const { return nlohmann::json(strings::ToValidUTF8(path_)); }

Result<LPath> LPath::FromJSON(const nlohmann::json& j) {
  // A JSON null reads as the empty path and is not an error.
  if (j.is_null()) return LPath();
  if (!j.is_string()) return errors::Fail(errors::Errorf("json: cannot unmarshal {} into a local path", j.type_name()));
  std::string s = j.get<std::string>();
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return LPath(std::move(s));
}

Error LPath::UnmarshalJSON(std::string_view bytes) {
  // With exceptions switched off, bad input comes back as a discarded value. The path is assigned
  // only after both checks pass, so a failure leaves it as it was.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return errors::New("json: invalid JSON for a local path");
  auto p = FromJSON(j);
  if (!p) return p.error();
  *this = std::move(*p);
  return Error();
}

// The JSON library finds this by argument lookup, which lets a path be stored in a JSON value
// directly.
void to_json(nlohmann::json& j, const LPath& p) { j = p.ToJSON(); }

}  // namespace qorsa::localpath
