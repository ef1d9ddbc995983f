/*
 * Turns the path text of a push event into a remote path, or into one relative to a module. The
 * text is split after the user name; a rest that begins with "Qorsa/" names a service module, and
 * anything else is taken as a backup path. Text that does not convert gives nullopt.
 */
#include "pkg/events/qnotepath/qnotepath.h"

namespace qorsa::qnotepath {

namespace {

struct Split {
  std::string user, rest;
};

// The leading slash is optional. Without a further slash both parts are the whole name: "/u1"
// gives "u1" twice.
std::optional<Split> SplitUser(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '/') text.remove_prefix(1);
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Split{std::string(text), std::string(text)};
  return Split{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

std::optional<remotepath::RPath> ServiceModule(const std::string& rest) {
  // Callers have checked the "Qorsa/" prefix: "Qorsa/Sync/a" becomes "/Sync/a".
  auto p = remotepath::NewFromRemoteString(rest.substr(5));  // keeps the "/" after "Qorsa"
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

std::optional<remotepath::RPath> QnotePath::RemotePath() const {
  auto s = SplitUser(text_);
  // Empty text ends here, so front() below has a character to read.
  if (!s) return std::nullopt;
  if (s->rest.starts_with("Qorsa/")) return ServiceModule(s->rest);
  // The user name stands where the backup module goes: "/u1/Laptop/x" is "/Backup/Laptop/x".
  std::string t = text_.front() == '/' ? text_.substr(1) : text_;
  auto p = remotepath::NewFromRemoteString("/Backup" + t.substr(s->user.size()));
  if (!p) return std::nullopt;
  return *p;
}

std::optional<remotepath::RPath> QnotePath::TryConvertToRemote(const remotepath::Translate& translate) const {
  auto s = SplitUser(text_);
  if (!s) return std::nullopt;
  if (s->rest.starts_with("Qorsa/")) return ServiceModule(s->rest);
  if (!translate) return std::nullopt;
  auto p = remotepath::NewFromPublicString("/backup/" + s->rest, translate);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<relativepath::Path> QnotePath::TryConvertToRelativeTo(remotepath::Module m) const {
  // No translate is passed, so backup paths give nullopt here.
  auto r = TryConvertToRemote();
  if (!r) return std::nullopt;
  auto rel = r->RelativeToModule(m);
  if (!rel) return std::nullopt;
  return *rel;
}

}  // namespace qorsa::qnotepath
