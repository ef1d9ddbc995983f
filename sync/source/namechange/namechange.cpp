/*
 * Applies rename rules to one directory entry and carries out the result on disk. New builds the
 * rules in a fixed order, and MultiNameChanger asks them in turn until one renames, deletes or
 * fails. A NameChanger tests the name and computes a new one, then tries a plain rename, a
 * deletion if an identical copy is found by MD5, and last a numbered conflict name. The listing
 * passed in is not updated here, so it describes the folder as it was before the change.
 */
#include "sync/source/namechange/namechange.h"

#include <set>

#include <fmt/core.h>

#include "pkg/path/path.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/strings/strings.h"
#include "sync/pathfilter/names.h"

namespace qorsa::namechange {
namespace {

// Cuts whole copies of run, so a two-byte run such as a UTF-8 no-break space is never split. A
// name made only of run comes back empty, which ChangeName turns into an error. run must not be
// empty, or the loop would not end.
std::string trimTrailing(std::string_view name, std::string_view run) {
  while (name.ends_with(run)) name.remove_suffix(run.size());
  return std::string(name);
}

// An undecodable byte (kRuneError with size at most 1) does not count as refused. The test must
// agree with withoutRefused: if this said yes and that removed nothing, the rule would fail with
// its error.
bool holdsRefused(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    strings::Rune r = strings::DecodeRune(name, i);
    if (!(r.cp == strings::kRuneError && r.size <= 1) && pathfilter::IsRefusedCharacter(r.cp)) return true;
    i += r.size ? r.size : 1;
  }
  return false;
}

// Copies the original bytes instead of re-encoding, so bytes that do not decode survive as they
// are.
std::string withoutRefused(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    strings::Rune r = strings::DecodeRune(name, i);
    std::size_t n = r.size ? r.size : 1;
    if ((r.cp == strings::kRuneError && r.size <= 1) || !pathfilter::IsRefusedCharacter(r.cp)) {
      out.append(name.substr(i, n));
    }
    i += n;
  }
  return out;
}

Error couldNotForceChange() { return errors::New("Could not forcechange filename"); }

}  // namespace

const Error& ErrRedundantFileDeleted() {
  static const Error e = errors::NewSentinel("Redundant file was deleted");
  return e;
}

const Error& ErrBothNFCAndNFD() {
  static const Error e = errors::NewSentinel("Both NFC and NFD encoding of path exists");
  return e;
}

// The dot stays with the extension, so the two parts joined always give back the name. Without a
// dot the extension is empty.
std::pair<std::string, std::string> SplitExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// With the label "Ascii conflict", "a (Ascii conflict 2).txt" is read as "a", "Ascii conflict 2"
// and ".txt". regexp_ is declared before conflictName_, so the label is formatted into the
// expression before it is moved away.
NameChanger::NameChanger(Deps deps, std::string label, ShouldChangeFunc shouldChange, NewNameFunc newName,
                         Error changeError)
    : deps_(std::move(deps)),
      regexp_(std::make_unique<RE2>(fmt::format(R"(^(.*) \(({}(?: \d+)?)\)(\.\w+)?$)", label))),
      conflictName_(std::move(label)),
      shouldChange_(std::move(shouldChange)),
      newName_(std::move(newName)),
      changeError_(changeError ? std::move(changeError) : couldNotForceChange()) {}

// No value means no proof of equal content: the name is not in the listing, is no plain file, or
// could not be read. ChangeName then deletes nothing on its account.
std::optional<std::string> NameChanger::checksum(const LPath& folder, const std::string& name, const Entries& entries) {
  // Only a plain file as the listing saw it: a folder is never taken for a copy, and a link is
  // never followed to one.
  const filesystem::EntryInfo* e = nullptr;
  for (const auto& entry : entries) {
    if (entry.name == name) {
      e = &entry;
      break;
    }
  }
  if (!e || !e->info.IsRegular()) return std::nullopt;
  auto c = deps_.fs->ChecksumFilepath(folder.Join(name));
  if (!c) return std::nullopt;
  return c->md5;
}

// Names that a file system folds together (letter case, Unicode form) reach one file; that
// file is no copy of itself.
bool NameChanger::sameFile(const LPath& a, const LPath& b) {
  auto sa = deps_.fs->Stat(a);
  auto sb = deps_.fs->Stat(b);
  if (!sa || !sb) return true;  // unsure: never delete on it
  // Inode numbers are unique only within one device, so both must match.
  return sa->dev == sb->dev && sa->ino == sb->ino;
}

bool NameChanger::deleteRedundant(const LPath& s, std::string_view failLine) {
  if (Error err = deps_.fs->Remove(s)) {
    deps_.log->Printf("{} [{}] {}", failLine, s.String(), err.Message());
    return false;
  }
  deps_.log->Println("scanner.Deleted redundant NFD version of file");
  return true;
}

Change NameChanger::ChangeName(const LPath& folder, const std::string& n, const Entries& entries) {
  // An empty name without an error means the rule does not apply, and the chain goes on.
  if (!shouldChange_(n)) return {};
  std::string m = newName_(n, entries);
  // A rule that would give no usable name ("", ".", "..") fails like one that changes nothing.
  if (m == n || relativepath::CheckName(m)) return {.name = {}, .err = changeError_};

  const LPath s = folder.Join(n);
  LPath t = folder.Join(m);
  deps_.log->Printf("scanner.invalid-filename: [{}]", s.String());
  deps_.log->Printf("scanner.attempting rename: [{}] => [{}]", s.String(), t.String());

  // Only a clear "does not exist" allows the plain rename. Any other Stat failure is handled as if
  // the name were taken.
  auto there = deps_.fs->Stat(t);
  if (!there && errors::Is(there.error(), errors::ErrNotExist())) {
    if (Error err = deps_.fs->Rename(s, t)) {
      deps_.log->Println("scanner.forcenamechange FAILED", err.Message());
      return {.name = {}, .err = changeError_};
    }
    deps_.log->Println("scanner.forcenamechange OK");
    return {.name = m, .err = {}};
  }

  // Stays empty for folders and links, which skips both deletion checks below and leaves only the
  // rename.
  std::optional<std::string> sum = checksum(folder, n, entries);
  if (sum && !sameFile(s, t)) {
    if (auto other = checksum(folder, m, entries); other && *other == *sum) {
      deps_.log->Printf("scanner.foundIdenticalConflictFile: [{}]({})", n, *sum);
      if (deleteRedundant(s, "scanner.Could not delete nfd version of file:")) {
        return {.name = {}, .err = ErrRedundantFileDeleted()};
      }
    }
  }

  auto [base, ext] = SplitExtension(m);
  // names holds the whole listing because the expression does not recognise every extension; a
  // candidate must be free in both sets.
  std::set<std::string, std::less<>> conflicts, names;
  for (const auto& e : entries) {
    names.insert(e.name);
    std::string g1, g2, g3;
    if (RE2::FullMatch(e.name, *regexp_, &g1, &g2, &g3) && g1 == base && g3 == ext) {
      conflicts.insert(e.name);
    }
  }
  // Takes the lowest free number: first the bare label, then "label 2", "label 3". It ends because
  // the listing is finite.
  for (int i = 1;; ++i) {
    std::string label = i == 1 ? conflictName_ : fmt::format("{} {}", conflictName_, i);
    std::string candidate = fmt::format("{} ({}){}", base, label, ext);
    if (!conflicts.contains(candidate) && !names.contains(candidate)) {
      m = std::move(candidate);
      break;
    }
  }
  // One identical conflict copy is enough to drop this entry. If the deletion fails, the next copy
  // is tried, and after the last one the entry is renamed to the candidate chosen above.
  if (sum) {
    for (const auto& c : conflicts) {
      const LPath cp = folder.Join(c);
      auto other = checksum(folder, c, entries);
      if (!other || *other != *sum || sameFile(s, cp)) continue;
      deps_.log->Printf("scanner.foundIdenticalConflictFile: [{}]({})", c, *sum);
      if (deleteRedundant(s, "scanner.Could not delete nfd version of file aft:")) {
        return {.name = {}, .err = ErrRedundantFileDeleted()};
      }
    }
  }
  t = folder.Join(m);
  deps_.log->Printf("scanner.Renaming.Conflict: {} => {}", s.String(), t.String());
  if (Error err = deps_.fs->Rename(s, t)) {
    deps_.log->Printf("scanner.Renamed.Conflict: ERROR: {}", err.Message());
    return {.name = {}, .err = changeError_};
  }
  deps_.log->Println("scanner.Renamed.Conflict: OK");
  return {.name = m, .err = {}};
}

Change MultiNameChanger::ChangeName(const LPath& folder, const std::string& name, const Entries& entries) {
  for (const auto& c : nameChangers_) {
    Change r = c->ChangeName(folder, name, entries);
    if (!r.name.empty()) return r;
    if (!r.err) continue;
    // A deletion is a result the caller must learn of, not a failure, so it is passed on without a
    // log line.
    if (errors::Is(r.err, ErrRedundantFileDeleted())) return r;
    log_->Println("scanner.namechange error:", r.err.Message());
    return {.name = {}, .err = r.err};
  }
  return {};
}

// The order decides which rule wins when several apply: "x|y " loses its blank first and its "|"
// in a later call. noneLeft keeps only a view of run, so run must be a literal or something else
// that outlives the rules.
std::shared_ptr<NameChange> New(Deps deps) {
  auto noneLeft = [](std::string_view run) {
    return [run](const std::string& name, const Entries&) { return trimTrailing(name, run); };
  };
  std::vector<std::shared_ptr<NameChange>> rules;
  rules.push_back(std::make_shared<NameChanger>(
      deps, "Whitespace conflict", [](const std::string& n) { return n.ends_with(' '); }, noneLeft(" "), Error()));
  rules.push_back(std::make_shared<NameChanger>(
      deps, "Ascii conflict", [](const std::string& n) { return n != "Icon\r" && holdsRefused(n); },
      [](const std::string& n, const Entries&) { return withoutRefused(n); }, Error()));
  rules.push_back(std::make_shared<NameChanger>(
      deps, "DOS 8.3 conflict", [](const std::string& n) { return path::IsDOS83Filename(n); },
      [](const std::string& n, const Entries& entries) {
        // The entry's own name is left out so that it does not count as taken.
        std::set<std::string, std::less<>> others;
        for (const auto& e : entries) {
          if (e.name != n) others.insert(e.name);
        }
        return pathfilter::FixDos83Name(n, others);
      },
      Error()));
  rules.push_back(std::make_shared<NameChanger>(
      deps, "Whitespace conflict", [](const std::string& n) { return n.ends_with("\xc2\xa0"); },
      noneLeft("\xc2\xa0"), Error()));
  rules.push_back(std::make_shared<NameChanger>(
      deps, "Unicode conflict", [](const std::string& n) { return !strings::IsNFC(n); },
      [](const std::string& n, const Entries&) { return strings::ToNFC(n); }, ErrBothNFCAndNFD()));
  return std::make_shared<MultiNameChanger>(std::move(rules), deps.log);
}

}  // namespace qorsa::namechange
