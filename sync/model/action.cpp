/*
 * Turns planned actions into text, JSON and a saved file, answers which kind of change an action
 * is, and drops redundant folder renames. A single recursive writer produces the JSON for one
 * action and for a whole list, and saving compresses that list before it goes to disk. Names and
 * predicates work on the numeric values of ActionType, so those numbers, the name table and the
 * value lists have to change together.
 */
#include "sync/model/action.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/file/fsutil/fsutil.h"
#include "pkg/file/gziputil/gziputil.h"
#include "sync/model/json.h"

namespace qorsa::model {

namespace {

// Indexed by the numeric value of ActionType. The empty slot 0 lets values 1 to 23 index directly;
// String() checks that range first, so a new type needs its name at its own number and a higher
// bound there.
constexpr const char* kNames[] = {
    nullptr,
    "create-local-folder",
    "download",
    "upload",
    "restore-tree",
    "create-remote-folder",
    "delete-remote-folder",
    "rename-remote-folder",
    "rename-local-folder",
    "rename-local-file",
    "rename-remote-file",
    "delete-local-folder",
    "delete-remote-file",
    "delete-local-file",
    "persist-both-known-folder",
    "persist-both-deleted-known-folder",
    "both-deleted-file",
    "persist-both-known-file",
    "conflict",
    "add-to-parent",
    "remove-from-parent",
    "both-renamed-folder",
    "an-error-occurred",
    "sync-complete",
};

std::int64_t Value(ActionType t) { return static_cast<std::int64_t>(t); }

// The callers pass bare numbers, which the compiler can't match to the enum: renumbering
// ActionType would silently change every predicate built on this.
bool In(ActionType t, std::initializer_list<int> values) {
  for (int v : values) {
    if (Value(t) == v) return true;
  }
  return false;
}

// Empty fields are left out, except Rename, which is written as {} when there is none. Next is
// written by recursion, so a chain of actions nests one object inside the other.
void WriteAction(json::Writer& w, const Action& a) {
  w.BeginObject();
  w.Key("ActionType");
  w.String(String(a.ActionType));
  if (!a.Parent.IsEmpty()) {
    w.Key("Parent");
    w.String(a.Parent.String());
  }
  if (a.File) {
    w.Key("File");
    json::WriteFile(w, *a.File);
  }
  if (a.Conflict) {
    w.Key("Conflict");
    json::WriteFile(w, *a.Conflict);
  }
  // FolderName and Rename can be read without a check: when absent, OutOfLine hands out a shared
  // empty value.
  if (!a.FolderName->empty()) {
    w.Key("FolderName");
    w.String(*a.FolderName);
  }
  w.Key("Rename");
  w.BeginObject();
  if (!a.Rename->From.IsEmpty()) {
    w.Key("From");
    w.String(a.Rename->From.String());
  }
  if (!a.Rename->To.IsEmpty()) {
    w.Key("To");
    w.String(a.Rename->To.String());
  }
  w.EndObject();
  if (a.Next) {
    w.Key("Next");
    WriteAction(w, *a.Next);
  }
  if (a.NeedsMetadata) {
    w.Key("NeedsMetadata");
    w.Bool(true);
  }
  if (a.IgnoreSaveError) {
    w.Key("IgnoreSaveError");
    w.Bool(true);
  }
  w.EndObject();
}

}  // namespace

std::string String(ActionType t) {
  std::int64_t v = Value(t);
  if (v >= 1 && v <= 23) return kNames[v];
  return fmt::format("unknown action {}", v);
}

relativepath::Path Action::Path() const {
  // The folder name wins over the file, and the rename's source is used only when both are
  // missing. A rename that carries a file therefore gives its parent joined with the file name:
  // parent /e, file f and a move from /d/f to /e/f give /e/f.
  if (!FolderName->empty()) return Parent.Join(*FolderName);
  if (File) return Parent.Join(File->Name);
  return Rename->From;
}

std::string Action::PathString() const {
  // The four one-sided renames show both ends even when a file is set, so moves from /d/h and from
  // /x/h to /e/h stay distinct. BothRenamedFolder is not listed and reaches the same text only
  // without a folder name and a file.
  if (In(ActionType, {7, 8, 9, 10})) return Rename->String();
  if (!FolderName->empty()) return Parent.Join(*FolderName).String();
  if (File) return Parent.Join(File->Name).String();
  return Rename->String();
}

std::string Action::PrettyPrint() const {
  if (ActionType == ActionType::RenameRemoteFolder) {
    return fmt::format("rename-remote \n\t{}\n\t{}", Rename->From.String(), Rename->To.String());
  }
  // The qualifier is needed: inside the class, String means the member that writes JSON.
  return model::String(ActionType) + " " + PathString();
}

std::string Action::String() const {
  std::string out;
  json::Writer w(out, json::Layout{"", 0});
  WriteAction(w, *this);
  return out;
}

Result<std::string> Action::Diff() const {
  // These helpers accept a missing file, giving an empty name, size 0 and time 0, so an incomplete
  // action can still be described.
  auto pf = [&] { return Parent.Join(File ? File->Name : std::string()).String(); };
  auto pn = [&] { return Parent.Join(*FolderName).String(); };
  auto size = [&](const FileRef& f) { return f ? f->Size : 0; };
  auto secs = [&](const FileRef& f) { return f ? f->Mod.Unix() : 0; };
  switch (ActionType) {
    case ActionType::CreateLocalFolder: return "CreateLocalFolder " + pn();
    case ActionType::Download: return fmt::format("Download {} ({}b)", pf(), size(File));
    case ActionType::Upload: return fmt::format("Upload {} ({}b)", pf(), size(File));
    case ActionType::CreateRemoteFolder: return "CreateRemoteFolder " + pn();
    case ActionType::DeleteRemoteFolder: return "DeleteRemoteFolder " + pn();
    case ActionType::RenameRemoteFolder: return "RenameRemoteFolder " + Rename->String();
    case ActionType::RenameLocalFolder: return "RenameLocalFolder " + Rename->String();
    case ActionType::RenameLocalFile: return "RenameLocalFile " + Rename->String();
    case ActionType::RenameRemoteFile: return "RenameRemoteFile " + Rename->String();
    case ActionType::DeleteLocalFolder: return "DeleteLocalFolder " + pn();
    case ActionType::DeleteRemoteFile: return "DeleteRemoteFile " + pf();
    case ActionType::DeleteLocalFile: return "DeleteLocalFile " + pf();
    case ActionType::PersistBothKnownFolder: return "PersistBothKnownFolder " + pn();
    case ActionType::PersistBothDeletedKnownFolder: return "PersistBothDeletedFolder " + pn();
    case ActionType::PersistBothKnownFile: return fmt::format("PersistBothKnownFile {} ({}b)", pf(), size(File));
    case ActionType::Conflict:
      return fmt::format("ConflictingFile {} ({}/{}) != ({}/{})", pf(), size(File), secs(File), size(Conflict),
                         secs(Conflict));
    case ActionType::AddToParent: return "AddToParent " + pn();
    case ActionType::BothRenamedFolder: return "BothRenamedFolder " + Rename->String();
    case ActionType::AnErrorOccurred: return std::string(" An error occurred. Please restart with a full sync");
    case ActionType::SyncComplete: return std::string("sync complete");
    // RestoreTree, BothDeletedFile, RemoveFromParent and values outside the enum end here, with
    // the type's name as the error message.
    default: return errors::Fail(errors::New(model::String(ActionType)));
  }
}

bool Action::IsCreateFolder() const { return In(ActionType, {1, 5}); }
// Upload counts as a create, Download does not.
bool Action::IsCreate() const { return In(ActionType, {1, 3, 5}); }
bool Action::IsRenameFolder() const { return In(ActionType, {7, 8, 21}); }
bool Action::IsRenameFile() const { return In(ActionType, {9, 10}); }
bool Action::IsRemoveFolder() const { return In(ActionType, {6, 11, 15}); }
// Includes 15 and 16, the deletions found on both sides, which are neither local nor remote below.
bool Action::IsRemove() const { return In(ActionType, {6, 11, 12, 13, 15, 16}); }
// Local and remote name the side that changes, so a download is local and an upload remote. Only
// 21 is both; types such as Conflict and SyncComplete are neither.
bool Action::IsLocal() const { return In(ActionType, {1, 2, 8, 9, 11, 13, 21}); }
bool Action::IsRemote() const { return In(ActionType, {3, 5, 6, 7, 10, 12, 21}); }

bool operator==(const Action& a, const Action& b) {
  // File, Conflict and Next compare as references, so equal contents in separate objects still
  // differ. FolderName and Rename compare by value, with absent equal to empty.
  return a.ActionType == b.ActionType && a.Parent == b.Parent && a.File == b.File && a.Conflict == b.Conflict &&
         a.FolderName == b.FolderName && a.Rename == b.Rename && a.Next == b.Next &&
         a.NeedsMetadata == b.NeedsMetadata && a.IgnoreSaveError == b.IgnoreSaveError;
}


Result<std::string> String(const ActionSlice& list) {
  std::string out;
  for (const Action& a : list) {
    auto line = a.Diff();
    // One action without a line fails the whole list, and the text gathered so far is dropped.
    if (!line) return line;
    out += *line;
    out.push_back('\n');
  }
  return out;
}

std::string MarshalActions(const ActionSlice& list) {
  std::string out;
  json::Writer w(out, json::Layout{" ", 0});
  w.BeginArray();
  for (const Action& a : list) WriteAction(w, a);
  w.EndArray();
  return out;
}

Error Save(const ActionSlice& list, fsenv::Env& env, const localpath::LPath& file) {
  // Packing comes before any disk access, so a failure here leaves an earlier file as it was. The
  // folder has to exist before the file is replaced.
  auto packed = gziputil::GZIP(MarshalActions(list));
  if (!packed) return packed.error();
  if (auto dir = file.Dir()) {
    if (Error e = fsutil::EnsureExists(*dir, env)) return e;
  }
  return fsutil::SafeReplaceFile(file, *packed, env);
}

// Only a kept rename whose source is the action's source or an ancestor of it can imply the
// action, so the kept renames are looked up by source along the action's ancestors instead of
// all being compared.
ActionSlice ReduceRenameFolders(const ActionSlice& list) {
  ActionSlice out;
  // Maps a source path without its trailing slash to positions in out. Positions stay valid when
  // out grows, which pointers to its elements would not.
  std::unordered_map<std::string, std::vector<std::size_t>> bySource;
  auto key = [](std::string_view p) {
    if (p != "/" && p.ends_with('/')) p.remove_suffix(1);
    return std::string(p);
  };
  std::vector<std::size_t> candidates;
  for (const Action& a : list) {
    candidates.clear();
    std::string_view from = a.Rename->From.String();
    if (from != "/" && from.ends_with('/')) from.remove_suffix(1);
    auto collect = [&](const std::string& k) {
      if (auto it = bySource.find(k); it != bySource.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    };
    collect(key(from));
    collect("");
    if (from != "/") collect("/");
    // Starts at 1 to skip the leading slash. For /a/c/d this looks up /a and /a/c; the full path,
    // the empty source and the root were looked up above.
    for (std::size_t i = 1; i < from.size(); ++i) {
      if (from[i] == '/') collect(std::string(from.substr(0, i)));
    }
    bool implied = false;
    for (std::size_t i : candidates) {
      const Action& k = out[i];
      auto f = a.Rename->From.RelativeTo(k.Rename->From);
      auto t = a.Rename->To.RelativeTo(k.Rename->To);
      // Implied means that the same remainder follows both ends. With /a => /b kept, /a/c => /b/c
      // leaves c on both sides and is dropped, while /a/c => /x/c has a target outside /b and
      // stays.
      if (f && t && f->Equal(*t)) {
        implied = true;
        break;
      }
    }
    if (implied) continue;
    // Runs before push_back, while out.size() is still the position the action will take. Dropped
    // renames need no entry: whatever they imply is also implied by the kept rename that covers
    // them.
    bySource[key(a.Rename->From.String())].push_back(out.size());
    out.push_back(a);
  }
  return out;
}

}  // namespace qorsa::model
