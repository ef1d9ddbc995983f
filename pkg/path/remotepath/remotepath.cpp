/*
 * Turns storage texts into a module number plus an inner path and back, and derives names,
 * parents, joins and relative paths from that pair. The parsing functions all reach MatchWord,
 * which recognises the module word and hands on the remainder unchanged; they differ in what they
 * strip before it and check after it. Since the remainder is not normalised, the methods
 * themselves allow for a trailing slash. JSON output is built from String(), so a public-share
 * path does not carry its module or share identifier through a round trip.
 */
#include "pkg/path/remotepath/remotepath.h"

#include <array>

#include <nlohmann/json.hpp>

#include "pkg/strings/strings.h"

namespace qorsa::remotepath {

namespace {

struct ModuleEntry {
  std::int64_t number;
  std::string_view text;
};

// The numbers must agree with the Module constants in the header. Each text has its leading slash
// because RPath::String appends the path directly to it.
constexpr std::array<ModuleEntry, 8> kModules = {{
    {1, "/sync"}, {2, "/backup"}, {3, "/archive"}, {4, "/resources"},
    {5, "/trash"}, {6, "/shared"}, {7, "/photos"}, {8, "/public-share"},
}};

// Words recognised when parsing; "resources" is printed but never read.
constexpr std::array<ModuleEntry, 7> kParseTable = {{
    {1, "sync"}, {2, "backup"}, {3, "archive"}, {5, "trash"},
    {6, "shared"}, {7, "photos"}, {8, "public-share"},
}};

// Folds only s, and only ASCII letters, so word must already be lower case, as the entries of
// kParseTable are.
bool HasPrefixFold(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Returns at least one part, even for "". A leading separator gives an empty first part:
// "/dev1/Docs" splits into "", "dev1", "Docs", which is why the device methods look at index 1.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t k = s.find(sep);
    out.emplace_back(s.substr(0, k));
    if (k == std::string_view::npos) break;
    s.remove_prefix(k + 1);
  }
  return out;
}

// With from at 0 and the same separator this reverses SplitAll, empty parts included.
std::string JoinAll(const std::vector<std::string>& parts, std::size_t from, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

struct Found {
  Module module;
  std::string rest;
};

// The module word at the start of t (letter case ignored) and what follows it.
std::optional<Found> MatchWord(std::string_view t) {
  // No word here is a prefix of another, so row order does not matter; a longer word sharing such
  // a prefix would have to come first.
  for (const auto& e : kParseTable) {
    if (HasPrefixFold(t, e.text)) return Found{Module(e.number), std::string(t.substr(e.text.size()))};
  }
  return std::nullopt;
}

std::optional<Found> ExtractModule(std::string_view text) { return MatchWord(strings::TrimPrefix(text, "/")); }

// Also reads the older stored form, in which the module folder sat below a first component and
// an optional "Qorsa" folder.
std::optional<Found> ExtractOldModule(std::string_view text) {
  std::string_view t = strings::TrimPrefix(text, "/");
  // The current form wins, so "/sync/Backup/x" stays in sync with path "/Backup/x".
  if (auto f = MatchWord(t)) return f;
  // For "/someone/Qorsa/Archive/a" this drops "someone/", the next step drops "Qorsa/", and
  // "Archive/a" then matches with rest "/a". The folder name is compared with exact case, the
  // module word without.
  if (std::size_t k = t.find('/'); k != std::string_view::npos) t.remove_prefix(k + 1);
  if (strings::HasPrefix(t, "Qorsa/")) t.remove_prefix(6);
  return MatchWord(t);
}

}  // namespace

std::string Module::String() const {
  // Zero has no table row; without this exit a default RPath would print "unknown module" instead
  // of an empty text.
  if (v_ == 0) return std::string();
  for (const auto& e : kModules) {
    if (e.number == v_) return std::string(e.text);
  }
  return "unknown module";
}

std::string Module::Name() const {
  std::string s = String();
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  // True at the beginning and after any character other than a letter, digit or underscore, so the
  // "s" after the hyphen in "public-share" is raised too.
  bool start = true;
  for (char& c : s) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = !word;
  }
  return s;
}

// Keeps empty elements, unlike JoinList: "a", "", "b" give "/a//b". No elements give "/".
RPath NewFromModulePathList(Module m, std::span<const std::string_view> elements) {
  std::string joined;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) joined.push_back('/');
    joined += elements[i];
  }
  return RPath(m, "/" + std::string(strings::TrimPrefix(joined, "/")));
}

RPath NewFromModulePathList(Module m, const std::vector<std::string>& elements) {
  // The views borrow from elements, which outlives the nested call.
  std::vector<std::string_view> v(elements.begin(), elements.end());
  return NewFromModulePathList(m, std::span<const std::string_view>(v));
}

Result<RPath> NewFromRemoteString(std::string_view text) {
  auto f = ExtractModule(text);
  if (!f) return errors::Fail(errors::Errorf("no valid module for path {}", text));
  // The first component names the share, so neither an empty rest nor "/" can identify one.
  if (f->module == PublicShare && strings::TrimPrefix(f->rest, "/").empty()) {
    return errors::Fail(errors::New("public shared cannot have empty path"));
  }
  return RPath(f->module, std::move(f->rest));
}

Result<RPath> NewFromPublicString(std::string_view text, const Translate& translate) {
  auto f = ExtractModule(text);
  if (!f) return errors::Fail(errors::Errorf("no valid module for path {}", text));
  if (f->module != Backup) return RPath(f->module, std::move(f->rest));
  std::string_view rest = strings::TrimPrefix(f->rest, "/");
  // The backup root has no device to translate and keeps its spelling, "" or "/".
  if (rest.empty()) return RPath(f->module, std::move(f->rest));
  std::vector<std::string> parts = SplitAll(rest, '/');
  // One slash is already gone, so "/backup//x" leaves "/x" and an empty first part; it is refused
  // before translate is called.
  if (parts[0].empty()) return errors::Fail(errors::Errorf("empty device name in {}", text));
  auto id = translate(parts[0]);
  if (!id) return errors::Fail(id.error());
  parts[0] = std::move(*id);
  return RPath(f->module, "/" + JoinAll(parts, 0, "/"));
}

// Works on the first component only. In "/a:b:c/x" that is "a:b:c"; the id ends at the first colon
// and the password at the second, giving "a" and "b". A component without a colon is reported as
// ok even when empty, but one with a colon needs a non-empty id.
ShareCredentials RPath::PasswordFromPublicShare() const {
  if (module_ != PublicShare) return {};
  std::string_view s = path_;
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::string_view share = s.substr(0, s.find('/'));
  std::size_t c1 = share.find(':');
  if (c1 == std::string_view::npos) return {std::string(share), std::string(), true};
  std::string_view id = share.substr(0, c1);
  std::string_view after = share.substr(c1 + 1);
  std::string_view pw = after.substr(0, after.find(':'));
  return {std::string(id), std::string(pw), !id.empty()};
}

std::string RPath::String() const {
  if (module_ == PublicShare) {
    ShareCredentials c = PasswordFromPublicShare();
    if (c.ok) {
      // Length of "/id" or "/id:password". For "/abc:pw/Diag" it is 2 + 3 + 2 = 7, which leaves
      // "/Diag".
      std::size_t n = c.password.empty() ? 1 + c.id.size() : 2 + c.id.size() + c.password.size();
      if (path_.size() < n) return "/";
      return "/" + std::string(strings::TrimPrefix(std::string_view(path_).substr(n), "/"));
    }
  }
  return module_.String() + path_;
}

std::string RPath::Base() const {
  std::string_view s = strings::TrimSuffix(path_, "/");
  std::size_t k = s.rfind('/');
  if (k == std::string_view::npos) return std::string();
  return std::string(s.substr(k + 1));
}

// Searches the base name only, so a dot in a folder name does not count: "/a.d/b" has no
// extension.
std::string RPath::Ext() const {
  std::string b = Base();
  std::size_t k = b.rfind('.');
  if (k == std::string::npos) return std::string();
  return b.substr(k);
}

std::optional<RPath> RPath::Dir() const {
  if (IsModuleRoot()) return std::nullopt;
  std::string_view s = strings::TrimSuffix(path_, "/");
  std::size_t k = s.rfind('/');
  if (k == std::string_view::npos) return std::nullopt;
  // The cut would give "" here, so the parent of "/a" is written as "/" explicitly.
  if (k == 0) return RPath(module_, "/");
  return RPath(module_, std::string(s.substr(0, k)));
}

// Without a parent the path comes back unchanged: "" stays "" and does not become "/".
RPath RPath::DirOrRoot() const {
  if (auto d = Dir()) return *d;
  return *this;
}

Result<std::string> RPath::ExtractDeviceID() const {
  if (module_ != Backup) return errors::Fail(errors::New("only backup has device IDs"));
  std::vector<std::string> parts = SplitAll(path_, '/');
  // Only a path without any slash has fewer than two parts. "/" splits into two empty ones and so
  // yields an empty identifier, not an error.
  if (parts.size() < 2) return errors::Fail(errors::New("no ID for backup root"));
  return parts[1];
}

std::string RPath::ExtractDeviceSubPath() const {
  if (module_ != Backup) return std::string();
  std::vector<std::string> parts = SplitAll(path_, '/');
  if (parts.size() <= 2) return std::string();
  return JoinAll(parts, 2, "/");
}

Result<std::string> RPath::ToUserDisplay(const Translate& translate) const {
  if (module_ != Backup) return String();
  std::vector<std::string> parts = SplitAll(path_, '/');
  if (parts.size() < 2) return String();
  auto name = translate(parts[1]);
  if (!name) return errors::Fail(name.error());
  parts[1] = std::move(*name);
  // Part 0 is the empty text before the leading slash, so the joined text already begins with "/".
  return "/backup" + JoinAll(parts, 0, "/");
}

// Looser than operator==, which compares the exact text: "" and "/" are equal here but distinct as
// set or map keys.
bool RPath::Equal(const RPath& q) const {
  return module_ == q.module_ && strings::TrimSuffix(path_, "/") == strings::TrimSuffix(q.path_, "/");
}

bool RPath::CaseInsensitiveEqual(const RPath& q) const {
  if (module_ != q.module_) return false;
  // Named strings, because the trimmed views below point into them.
  std::string a = strings::ToLower(path_), b = strings::ToLower(q.path_);
  return strings::TrimSuffix(a, "/") == strings::TrimSuffix(b, "/");
}

namespace {
// The closing slash makes the prefix test stop at a component border: "/a/" is no prefix of "/ab".
// An empty path becomes "/".
std::string ParentPrefix(const std::string& p) {
  std::string prefix = p;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return prefix;
}
}  // namespace

bool RPath::IsParentOf(const RPath& q) const {
  return module_ == q.module_ && strings::HasPrefix(q.path_, ParentPrefix(path_));
}

RPath RPath::JoinList(std::span<const std::string_view> elements) const {
  // Dropping the slash first avoids a doubled one; joining nothing to "/" therefore gives "".
  std::string out(strings::TrimSuffix(path_, "/"));
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    while (!e.empty() && (e.front() == '/' || e.front() == '\\')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == '/' || e.back() == '\\')) e.remove_suffix(1);
    out.push_back('/');
    out += e;
  }
  return RPath(module_, std::move(out));
}

RPath RPath::JoinList(const std::vector<std::string>& elements) const {
  std::vector<std::string_view> v(elements.begin(), elements.end());
  return JoinList(std::span<const std::string_view>(v));
}

RPath RPath::JoinRel(const relativepath::Path& r) const {
  return RPath(module_, std::string(strings::TrimSuffix(path_, "/")) + "/" + std::string(strings::TrimPrefix(r.String(), "/")));
}

Result<relativepath::Path> RPath::RelativeTo(const RPath& base) const {
  // Must come before the prefix test, which would reject "/a" relative to "/a/" because the base
  // text is longer.
  if (Equal(base)) return relativepath::Root();
  if (module_ == base.module_ && strings::HasPrefix(path_, ParentPrefix(base.path_))) {
    // The cut leaves "/b" or "b" depending on whether the base ends in a slash; New brings both to
    // "/b".
    return relativepath::New(std::string_view(path_).substr(base.path_.size()));
  }
  return errors::Fail(errors::Errorf("{} is not a child of {}", String(), base.String()));
}

Result<relativepath::Path> RPath::RelativeToModule(remotepath::Module m) const {
  if (m != module_) return errors::Fail(errors::Errorf("{} is not in module {}", String(), m.String()));
  return relativepath::New(path_);
}

// The JSON library throws when it dumps a string that is not valid UTF-8, hence the replacement.
nlohmann::json RPath::ToJSON() const { return nlohmann::json(strings::ToValidUTF8(String())); }

Result<RPath> RPath::FromJSON(const nlohmann::json& j) {
  if (j.is_null()) return RPath();
  if (!j.is_string()) return errors::Fail(errors::Errorf("json: cannot unmarshal {} into a remote path", j.type_name()));
  const std::string& s = j.get_ref<const std::string&>();
  // An empty text contains no module word and would otherwise end in the error below.
  if (s.empty()) return RPath();
  auto f = ExtractOldModule(s);
  if (!f) return errors::Fail(errors::Errorf("no valid module for path {}", s));
  return RPath(f->module, std::move(f->rest));
}

Error RPath::UnmarshalJSON(std::string_view bytes) {
  // With exceptions switched off, malformed input comes back as a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return errors::New("json: invalid JSON for a remote path");
  auto p = FromJSON(j);
  if (!p) return p.error();
  *this = std::move(*p);
  return Error();
}

void to_json(nlohmann::json& j, const RPath& p) { j = p.ToJSON(); }

}  // namespace qorsa::remotepath
