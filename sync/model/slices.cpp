/*
 * Searches, sorts and trims lists of files, names, paths and folders, and builds the names of
 * conflicted copies. Single lookups and removals are linear scans that act on the first match,
 * while the bulk removals go through a hash set. For conflicts, detectConflictedName takes a
 * suffix apart and createConflictSuffix writes one. ConflictedName combines them around the
 * extension, so feeding its result back in can raise the copy number, which is how AddConflictPath
 * finds a free name.
 */
#include "sync/model/slices.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/core.h>
#include <re2/re2.h>

namespace qorsa::model {

void Sort(FileSlice& files) {
  std::sort(files.begin(), files.end(), [](const FileRef& a, const FileRef& b) { return a->Name < b->Name; });
}

// Only the name decides; size and time are not compared.
bool Contains(const FileSlice& files, const File& f) {
  return std::any_of(files.begin(), files.end(), [&](const FileRef& e) { return e->Name == f.Name; });
}

// Matches on size and on the time in whole seconds. The name plays no part, so an entry with the
// same name as f can be the hit too.
FileHit ContainsNotName(const FileSlice& files, const File& f) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i]->Size == f.Size && files[i]->Mod.Unix() == f.Mod.Unix()) return FileHit{i, files[i], true};
  }
  return {};
}

StringSlice FileNames(const FileSlice& files) {
  StringSlice out;
  out.reserve(files.size());
  for (const FileRef& f : files) out.push_back(f->Name);
  return out;
}

void RemoveAll(FileSlice& files, const FileSlice& other) {
  if (other.empty()) return;
  // Holds views into the names of other's records, which must stay alive until the erase is done.
  std::unordered_set<std::string_view> names;
  for (const FileRef& f : other) names.insert(f->Name);
  std::erase_if(files, [&](const FileRef& f) { return names.count(f->Name) != 0; });
}

void Sort(StringSlice& names) { std::sort(names.begin(), names.end()); }

bool Contains(const StringSlice& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// Drops the first occurrence only, so a repeated name stays in the list; an absent one changes
// nothing.
void Remove(StringSlice& names, std::string_view s) {
  auto it = std::find(names.begin(), names.end(), s);
  if (it != names.end()) names.erase(it);
}

void RemoveAll(StringSlice& names, const StringSlice& other) {
  if (other.empty()) return;
  // The views point into other, so other must not be the same list as names.
  std::unordered_set<std::string_view> drop(other.begin(), other.end());
  std::erase_if(names, [&](const std::string& s) { return drop.count(s) != 0; });
}

void Sort(PathSlice& paths) {
  std::sort(paths.begin(), paths.end(), [](const Path& a, const Path& b) { return a.Less(b); });
}

bool Contains(const PathSlice& paths, const Path& p) {
  return std::any_of(paths.begin(), paths.end(), [&](const Path& e) { return e.Equal(p); });
}

void Remove(PathSlice& paths, const Path& p) {
  auto it = std::find_if(paths.begin(), paths.end(), [&](const Path& e) { return e.Equal(p); });
  if (it != paths.end()) paths.erase(it);
}

void Sort(FolderSlice& folders) {
  std::sort(folders.begin(), folders.end(), [](const FolderRef& a, const FolderRef& b) { return a->Path.Less(b->Path); });
}

// The result shares the record with the list, so changes made through it show in both; no match
// gives a null Ref.
FolderRef Get(const FolderSlice& folders, const Path& p) {
  for (const FolderRef& f : folders) {
    if (f->Path.Equal(p)) return f;
  }
  return {};
}

FolderRef GetCaseInsensitive(const FolderSlice& folders, const Path& p) {
  for (const FolderRef& f : folders) {
    if (f->Path.CaseInsensitiveEqual(p)) return f;
  }
  return {};
}

bool Contains(const FolderSlice& folders, const Path& p) { return Get(folders, p) != nullptr; }
bool ContainsCaseInsensitive(const FolderSlice& folders, const Path& p) {
  return GetCaseInsensitive(folders, p) != nullptr;
}

FolderRef Remove(FolderSlice& folders, const Path& p) {
  auto it = std::find_if(folders.begin(), folders.end(), [&](const FolderRef& f) { return f->Path.Equal(p); });
  if (it == folders.end()) return {};
  // Taken before the erase, so the record outlives its place in the list.
  FolderRef f = *it;
  folders.erase(it);
  return f;
}

FolderRef Replace(FolderSlice& folders, const Path& p, const std::function<FolderRef(FolderRef)>& fn) {
  for (FolderRef& f : folders) {
    if (f->Path.Equal(p)) {
      // The slot takes whatever fn returns, a null Ref included.
      f = fn(f);
      return f;
    }
  }
  return {};
}

// Keeps the folders for which pred is false, in their order, and leaves the input list as it was.
FolderSlice ForEachRemoveIf(const FolderSlice& folders, const FolderPredicate& pred) {
  FolderSlice out;
  for (const FolderRef& f : folders) {
    if (!pred(f)) out.push_back(f);
  }
  return out;
}

// --- Conflicted copies -------------------------------------------------------------------

namespace {

const RE2& ConflictPattern() {
  // Built once, on first use. Group 1 is the original name, 3 the user, 4 the date and 5 the
  // number with its leading space. Group 1 is greedy, so of several suffixes the last one is split
  // off.
  static const RE2 re(R"((.+)\(((.*)'s )?conflicted copy ([^ ]+)( [0-9]+)?\))");
  return re;
}

}  // namespace

std::optional<ConflictDetails> detectConflictedName(std::string_view base) {
  re2::StringPiece g[6];
  if (!ConflictPattern().Match(re2::StringPiece(base.data(), base.size()), 0, base.size(), RE2::UNANCHORED, g, 6)) {
    return std::nullopt;
  }
  ConflictDetails d;
  d.originalName = std::string(g[1].data(), g[1].size());
  d.username = std::string(g[3].data(), g[3].size());
  d.date = std::string(g[4].data(), g[4].size());
  // A suffix without a number is copy 1, and so is one whose number does not fit an int.
  d.n = 1;
  if (g[5].data() != nullptr && g[5].size() > 1) {
    // Skips the leading space: " 3" is parsed as 3.
    std::string_view digits(g[5].data() + 1, g[5].size() - 1);
    int n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) d.n = n;
  }
  return d;
}

// The user part is left out for an empty name and the number for n up to 1. Ann, D and 3 give
// "(Ann's conflicted copy D 3)".
std::string createConflictSuffix(std::string_view username, std::string_view date, int n) {
  std::string user = username.empty() ? std::string() : std::string(username) + "'s ";
  std::string number = n > 1 ? fmt::format(" {}", n) : std::string();
  return fmt::format("({}conflicted copy {}{})", user, date, number);
}

std::string ConflictedName(const Context& ctx, std::string_view name) {
  std::string_view ext;
  std::size_t dot = name.rfind('.');
  std::size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a folder and starts no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) ext = name.substr(dot);
  std::string base(name.substr(0, name.size() - ext.size()));
  int n = 1;
  if (auto d = detectConflictedName(base)) {
    base = d->originalName;
    // For Ann on D, f.txt becomes "f(Ann's conflicted copy D).txt" and then "f(Ann's conflicted
    // copy D 2).txt". A suffix of another user or date is replaced and counting starts again at 1.
    // The upper bound keeps n + 1 from overflowing.
    if (d->username == ctx.Username && d->date == ctx.Date && d->n < INT32_MAX) n = d->n + 1;
  }
  std::string suffix = createConflictSuffix(ctx.Username, ctx.Date, n);
  // A name such as .profile is all extension, so the suffix goes behind it.
  if (base.empty()) return std::string(ext) + suffix;
  return base + suffix + std::string(ext);
}

FileRef AddConflictPath(const Context& ctx, const File& f, const FileSlice& existing) {
  std::unordered_set<std::string_view> taken;
  for (const FileRef& e : existing) taken.insert(e->Name);
  std::string candidate = ConflictedName(ctx, f.Name);
  // Each pass raises the copy number; a bound keeps a name the pattern cannot raise from
  // looping.
  for (std::size_t i = 0; taken.count(candidate) != 0 && i <= existing.size(); ++i) {
    candidate = ConflictedName(ctx, candidate);
  }
  FileRef c = Copy(f);
  c->Name = candidate;
  // The new name goes with an empty remote name, so the copy does not carry on the one of f.
  c->SetRemoteName("");
  return c;
}

}  // namespace qorsa::model
