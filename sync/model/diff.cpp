/*
 * Compares two folder trees and handles the resulting difference: writing it as JSON, reading it
 * back, hashing, saving and printing it. The comparisons walk both trees and let Folder::Diff
 * judge folders present in both; simpleDiff and minimalDiff then take renamed folders out of the
 * added, deleted and changed lists. Text output goes through TreeDiff::writeText, which sorts
 * first and can pass the text on in pieces, so String, Checksum and Save work on the same bytes.
 * Those calls therefore reorder the object they are called on.
 */
#include "sync/model/diff.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"
#include "pkg/strings/strings.h"
#include "sync/model/internal.h"
#include "sync/model/json.h"
#include "sync/model/slices.h"

namespace qorsa::model {

namespace {

// Both Left sides must be set. Folder::Diff fills them and ReadFileDiffs rejects a record without
// one.
bool LessLeft(const FileDiff& a, const FileDiff& b) { return a.Left->Name < b.Left->Name; }

// The null flag matters just for an empty list, where it chooses between null and []. Once the
// list holds entries they are written whatever the flag says.
void WriteFileDiffs(json::Writer& w, const FileDiffSlice& list, bool null) {
  if (null && list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const FileDiff& d : list) {
    w.BeginObject();
    w.Key("Left");
    if (d.Left) json::WriteFile(w, *d.Left); else w.Null();
    w.Key("Right");
    if (d.Right) json::WriteFile(w, *d.Right); else w.Null();
    w.EndObject();
  }
  w.EndArray();
}

void WriteFolderDiff(json::Writer& w, FolderDiff& d) {
  // Sorting in place makes the text independent of the order in which the changes were found. It
  // is also why the difference is taken by non-const reference.
  d.Sort();
  auto null = [&](std::uint8_t bit) { return (d.Null & bit) != 0; };
  auto files = [&](const FileSlice& list, bool isNull) {
    if (isNull && list.empty()) return w.Null();
    w.BeginArray();
    for (const FileRef& f : list) json::WriteFile(w, *f);
    w.EndArray();
  };
  auto names = [&](const StringSlice& list, bool isNull) {
    if (isNull && list.empty()) return w.Null();
    w.BeginArray();
    for (const std::string& s : list) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  w.Key("added-files");
  files(d.AddedFiles, null(FolderDiff::kAddedFiles));
  w.Key("added-folders");
  names(d.AddedFolders, null(FolderDiff::kAddedFolders));
  w.Key("changed-files");
  WriteFileDiffs(w, d.ChangedFiles, null(FolderDiff::kChangedFiles));
  w.Key("conflicted-files");
  WriteFileDiffs(w, d.ConflictedFiles, null(FolderDiff::kConflictedFiles));
  w.Key("deleted-files");
  files(d.DeletedFiles, null(FolderDiff::kDeletedFiles));
  w.Key("deleted-folders");
  names(d.DeletedFolders, null(FolderDiff::kDeletedFolders));
  w.Key("path");
  w.String(d.Path.String());
  w.EndObject();
}

// Hands the text on to a sink in pieces, after whole records; without a sink the text stays in
// out. The first failure of the sink stops the handing on and is what Finish returns.
class Pieces {
 public:
  // out must be the very string the json::Writer appends to, because handing on a piece empties
  // that string while the writer goes on using it.
  Pieces(std::string& out, const fsutil::PieceSink* sink) : out_(out), sink_(sink) {}
  // Called between records, so a piece may exceed kTextPiece by part of the last record but does
  // not split one at this point.
  void Record() {
    if (sink_ && !err_ && out_.size() >= internal::kTextPiece) hand();
  }
  bool Failed() const { return static_cast<bool>(err_); }
  Error Finish() {
    // Passes on what is left since the last full piece, however short, including the closing
    // brackets.
    if (sink_ && !err_) hand();
    return err_;
  }

 private:
  void hand() {
    err_ = (*sink_)(out_);
    // Emptied after a failure too, so the text already offered to the sink is not kept.
    out_.clear();
  }
  std::string& out_;
  const fsutil::PieceSink* sink_;
  Error err_;
};

void WriteFolders(json::Writer& w, const FolderSlice& list, Pieces& pieces) {
  // An empty list becomes null rather than []; ReadFolderList takes null back as an empty list.
  if (list.empty()) return w.Null();
  w.BeginArray();
  for (const FolderRef& f : list) {
    // After a failure the array stays unclosed, but Finish then returns the error without handing
    // on the remainder.
    if (pieces.Failed()) return;
    json::WriteFolder(w, *f);
    pieces.Record();
  }
  w.EndArray();
}

// --- Reading a difference dump -------------------------------------------------------------

Result<FolderRef> ReadFolderRecord(const nlohmann::json& j) {
  // A null record is refused here because sorting and writing dereference the folders of a list
  // without a test.
  if (j.is_null()) return errors::Fail(errors::New("json: a folder of the difference is null"));
  FolderRef f = json::NewDecodedFolder();
  if (Error e = json::ReadFolder(j, *f)) return errors::Fail(e);
  return f;
}

Error ReadFolderList(const nlohmann::json& j, FolderSlice& out) {
  if (j.is_null()) return {};
  if (!j.is_array()) return json::TypeError(j, "model.FolderSlice");
  for (const auto& e : j) {
    auto f = ReadFolderRecord(e);
    if (!f) return f.error();
    out.push_back(std::move(*f));
  }
  return {};
}

Error ReadFileList(const nlohmann::json& j, FileSlice& out) {
  // Null needs no case of its own: ReadFolderDiff handles a null list before it calls this reader,
  // so anything but an array is an error.
  if (!j.is_array()) return json::TypeError(j, "model.FileSlice");
  for (const auto& e : j) {
    if (e.is_null()) return errors::New("json: a file of the difference is null");
    auto f = json::ReadFile(e);
    if (!f) return f.error();
    out.push_back(std::move(*f));
  }
  return {};
}

Error ReadFileDiffs(const nlohmann::json& j, FileDiffSlice& out) {
  if (!j.is_array()) return json::TypeError(j, "model.FileDiffSlice");
  for (const auto& e : j) {
    if (!e.is_object()) return json::TypeError(e, "model.FileDiff");
    FileDiff d;
    for (const auto& [k, v] : e.items()) {
      // Picks the side that the key names; other keys give no slot and are skipped. A side that is
      // null stays empty and is caught by the check after the loop.
      FileRef* slot = strings::EqualFoldASCII(k, "Left") ? &d.Left : strings::EqualFoldASCII(k, "Right") ? &d.Right : nullptr;
      if (!slot || v.is_null()) continue;
      auto f = json::ReadFile(v);
      if (!f) return f.error();
      *slot = std::move(*f);
    }
    // Sorting and lookup compare Left->Name without a test, so an incomplete pair must not get
    // into the list.
    if (!d.Left || !d.Right) return errors::New("json: a file difference lacks a side");
    out.push_back(std::move(d));
  }
  return {};
}

Error ReadNames(const nlohmann::json& j, StringSlice& out) {
  if (!j.is_array()) return json::TypeError(j, "model.StringSlice");
  for (const auto& e : j) {
    std::string s;
    if (!e.is_string() && !e.is_null()) return json::TypeError(e, "string");
    if (Error err = json::ReadString(e, "string", s)) return err;
    out.push_back(std::move(s));
  }
  return {};
}

Result<FolderDiffRef> ReadFolderDiff(const nlohmann::json& j) {
  if (!j.is_object()) return errors::Fail(json::TypeError(j, "model.FolderDiff"));
  auto d = std::make_shared<FolderDiff>();
  // Starts with all bits set, so a list whose key is absent counts as null, just like one given as
  // null. Each list that holds a real value clears its own bit below.
  d->Null = 0xff;
  auto list = [&](const nlohmann::json& v, std::uint8_t bit, auto read) -> Error {
    if (v.is_null()) return {};
    // Cleared before reading, so that an empty array is remembered as [] and WriteFolderDiff does
    // not turn it into null.
    d->Null &= static_cast<std::uint8_t>(~bit);
    return read(v);
  };
  for (const auto& [k, v] : j.items()) {
    Error e;
    if (strings::EqualFoldASCII(k, "added-files")) {
      e = list(v, FolderDiff::kAddedFiles, [&](const auto& x) { return ReadFileList(x, d->AddedFiles); });
    } else if (strings::EqualFoldASCII(k, "added-folders")) {
      e = list(v, FolderDiff::kAddedFolders, [&](const auto& x) { return ReadNames(x, d->AddedFolders); });
    } else if (strings::EqualFoldASCII(k, "changed-files")) {
      e = list(v, FolderDiff::kChangedFiles, [&](const auto& x) { return ReadFileDiffs(x, d->ChangedFiles); });
    } else if (strings::EqualFoldASCII(k, "conflicted-files")) {
      e = list(v, FolderDiff::kConflictedFiles, [&](const auto& x) { return ReadFileDiffs(x, d->ConflictedFiles); });
    } else if (strings::EqualFoldASCII(k, "deleted-files")) {
      e = list(v, FolderDiff::kDeletedFiles, [&](const auto& x) { return ReadFileList(x, d->DeletedFiles); });
    } else if (strings::EqualFoldASCII(k, "deleted-folders")) {
      e = list(v, FolderDiff::kDeletedFolders, [&](const auto& x) { return ReadNames(x, d->DeletedFolders); });
    } else if (strings::EqualFoldASCII(k, "path")) {
      if (v.is_null()) continue;
      if (!v.is_string()) e = json::TypeError(v, "FolderDiff.path");
      else d->Path = *relativepath::Path::FromJSON(v);
    }
    if (e) return errors::Fail(e);
  }
  return d;
}

}  // namespace

// --- Folder comparison -----------------------------------------------------------------------

std::shared_ptr<FolderDiff> Folder::Diff(const Context& ctx, Folder& other) {
  // This folder is the old side and other the new one: what exists here alone is deleted, what
  // exists in other alone is added. The lists hold the folders' own FileRefs, and folder names are
  // compared by presence without descending into subfolders.
  auto d = std::make_shared<FolderDiff>();
  d->Path = Path;
  for (const FileRef& f : files_) {
    const File* t = other.Find(f->Name);
    if (!t) {
      d->DeletedFiles.push_back(f);
    } else if (!ctx.FileDiff(*f, *t)) {
      // The callback returns true for files that count as unchanged, so it is the negated answer
      // that leads here.
      d->ChangedFiles.push_back(FileDiff{f, other.Get(f->Name)});
    }
  }
  for (const FileRef& t : other.files_) {
    if (!ContainsFile(t->Name)) d->AddedFiles.push_back(t);
  }
  for (const std::string& name : folders_) {
    if (!other.ContainsFolder(name)) d->DeletedFolders.push_back(name);
  }
  for (const std::string& name : other.folders_) {
    if (!ContainsFolder(name)) d->AddedFolders.push_back(name);
  }
  return d;
}

// --- FolderDiff ------------------------------------------------------------------------------

bool FolderDiff::HasChanges() const {
  // ConflictedFiles is not consulted; Folder::Diff does not fill that list. The tree comparisons
  // use this result to decide whether a folder enters Changed at all.
  return !AddedFolders.empty() || !AddedFiles.empty() || !ChangedFiles.empty() || !DeletedFiles.empty() ||
         !DeletedFolders.empty();
}

void FolderDiff::Sort() {
  // The model:: prefix is needed because inside a member function the name Sort finds the member,
  // which hides the free functions.
  model::Sort(AddedFiles);
  model::Sort(DeletedFiles);
  model::Sort(AddedFolders);
  model::Sort(DeletedFolders);
  model::Sort(ChangedFiles);
  model::Sort(ConflictedFiles);
}

std::string FolderDiff::String() {
  std::string out;
  json::Writer w(out, json::Layout{" ", 0});
  WriteFolderDiff(w, *this);
  return out;
}

// --- TreeDiff --------------------------------------------------------------------------------

void TreeDiff::Sort() {
  model::Sort(Added);
  model::Sort(Deleted);
  model::Sort(Renamed);
  // Sorts the changed folders by path and also the lists inside each of them.
  model::Sort(Changed);
}

Error TreeDiff::writeText(std::string& out, const fsutil::PieceSink* sink) {
  // Has to come before any output, since pieces already handed on cannot be reordered. Equal
  // contents found in a different order thus give the same text, on which Checksum depends.
  Sort();
  Pieces pieces(out, sink);
  json::Writer w(out, json::Layout{"   ", 0});
  w.BeginObject();
  w.Key("Added");
  WriteFolders(w, Added, pieces);
  w.Key("Deleted");
  WriteFolders(w, Deleted, pieces);
  w.Key("Renamed");
  if (Renamed.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const RenamedFolder& r : Renamed) {
      // Stops formatting further records once the sink has failed; the error itself comes out of
      // Finish at the end.
      if (pieces.Failed()) break;
      w.BeginObject();
      w.Key("ImperfectRename");
      w.Bool(r.ImperfectRename);
      w.Key("Old");
      json::WriteFolder(w, *r.Old);
      w.Key("New");
      json::WriteFolder(w, *r.New);
      w.EndObject();
      pieces.Record();
    }
    w.EndArray();
  }
  w.Key("Changed");
  if (Changed.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const FolderDiffRef& d : Changed) {
      if (pieces.Failed()) break;
      WriteFolderDiff(w, *d);
      pieces.Record();
    }
    w.EndArray();
  }
  w.EndObject();
  return pieces.Finish();
}

std::string TreeDiff::String() {
  std::string out;
  (void)writeText(out, nullptr);
  return out;
}

Error TreeDiff::WriteText(const fsutil::PieceSink& sink) {
  std::string out;
  // Room for a piece and the record that fills it past its size.
  out.reserve(2 * internal::kTextPiece);
  return writeText(out, &sink);
}

std::string TreeDiff::Stats() const {
  return fmt::format("{} added {} deleted {} changed {} renamed", Added.size(), Deleted.size(), Changed.size(),
                     Renamed.size());
}

// An empty list gives true. Additions are not looked at, since a folder fails here solely by
// deletions, conflicts or changed files.
bool IsAllAdds(const FolderDiffSlice& changed) {
  for (const FolderDiffRef& d : changed) {
    if (!d->DeletedFolders.empty() || !d->DeletedFiles.empty() || !d->ConflictedFiles.empty() ||
        !d->ChangedFiles.empty()) {
      return false;
    }
  }
  return true;
}

bool TreeDiff::IsAllAdds() const {
  if (Added.empty() && Deleted.empty() && Renamed.empty() && Changed.empty()) return true;
  // Added needs no test here: new folders are additions by definition, and a difference with
  // nothing but those reaches the last line and yields true.
  if (!Deleted.empty() || !Renamed.empty()) return false;
  return model::IsAllAdds(Changed);
}

// Hashes the same bytes that String would return, but piece by piece, so the whole text is not
// held in memory. Where the text is cut does not affect the digest. The sink always succeeds,
// which is why the result of WriteText can be dropped.
std::string TreeDiff::Checksum() {
  md5::Hash h;
  (void)WriteText([&](std::string_view piece) -> Error {
    h.Update(piece);
    return {};
  });
  return h.HexSum();
}

Error TreeDiff::Save(fsenv::Env& env, const localpath::LPath& file) {
  // A path without a parent folder skips this step; otherwise the folder must exist before the
  // file can be written into it.
  if (auto dir = file.Dir()) {
    if (Error e = fsutil::EnsureExists(*dir, env)) return e;
  }
  return fsutil::SafeReplaceFileInPieces(file, env, [&](const fsutil::PieceSink& sink) { return WriteText(sink); });
}

Result<TreeDiff> LoadTreeDiff(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return errors::Fail(doc.error());
  if (!doc->is_object()) return errors::Fail(json::TypeError(*doc, "model.TreeDiff"));
  TreeDiff d;
  // The dump carries no context, so a loaded difference gets the default one, whose checksum
  // callback reports an error.
  d.context = DefaultContext();
  for (const auto& [k, v] : doc->items()) {
    Error e;
    if (strings::EqualFoldASCII(k, "Added")) {
      // Keys match in either case, so one object may hold both "Added" and "added". Clearing first
      // lets the one visited later replace the other instead of being appended to it.
      d.Added.clear();
      e = ReadFolderList(v, d.Added);
    } else if (strings::EqualFoldASCII(k, "Deleted")) {
      d.Deleted.clear();
      e = ReadFolderList(v, d.Deleted);
    } else if (strings::EqualFoldASCII(k, "Renamed")) {
      d.Renamed.clear();
      // writeText writes null for an empty list, so null is valid here and leaves the list empty.
      if (v.is_null()) continue;
      if (!v.is_array()) return errors::Fail(json::TypeError(v, "model.RenamedFolderSlice"));
      for (const auto& r : v) {
        if (!r.is_object()) return errors::Fail(json::TypeError(r, "model.RenamedFolder"));
        RenamedFolder rf;
        for (const auto& [rk, rv] : r.items()) {
          if (strings::EqualFoldASCII(rk, "ImperfectRename")) {
            if (Error err = json::ReadBool(rv, "RenamedFolder.ImperfectRename", rf.ImperfectRename)) return errors::Fail(err);
          } else if (strings::EqualFoldASCII(rk, "Old") || strings::EqualFoldASCII(rk, "New")) {
            auto f = ReadFolderRecord(rv);
            if (!f) return errors::Fail(f.error());
            (strings::EqualFoldASCII(rk, "Old") ? rf.Old : rf.New) = std::move(*f);
          }
        }
        // Sorting uses Old->Path and writing dereferences both sides, so a rename with one side is
        // refused as a whole.
        if (!rf.Old || !rf.New) return errors::Fail(errors::New("json: a renamed folder lacks a side"));
        d.Renamed.push_back(std::move(rf));
      }
    } else if (strings::EqualFoldASCII(k, "Changed")) {
      d.Changed.clear();
      if (v.is_null()) continue;
      if (!v.is_array()) return errors::Fail(json::TypeError(v, "model.FolderDiffSlice"));
      for (const auto& c : v) {
        auto fd = ReadFolderDiff(c);
        if (!fd) return errors::Fail(fd.error());
        d.Changed.push_back(std::move(*fd));
      }
    }
    if (e) return errors::Fail(e);
  }
  return d;
}

// --- Lists -----------------------------------------------------------------------------------

FolderDiffRef Get(const FolderDiffSlice& list, const Path& p) {
  for (const FolderDiffRef& d : list) {
    if (d->Path == p) return d;
  }
  return nullptr;
}

bool Contains(const FolderDiffSlice& list, const Path& p) { return Get(list, p) != nullptr; }

FolderDiffRef Remove(FolderDiffSlice& list, const Path& p) {
  // Takes out the first match and returns it, or null when there is none. Each entry passed over
  // on the way is logged.
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->Path.Equal(p)) {
      // Keeps a reference of its own, because erase destroys the element in the list and makes the
      // iterator invalid.
      FolderDiffRef d = *it;
      list.erase(it);
      return d;
    }
    log::Printf("NOPE {} {}", p.String(), (*it)->Path.String());
  }
  return nullptr;
}

// Returns the entries for which pred is false, in their old order, and leaves the input list
// alone. The entries are shared with that list, so changing a difference through one shows in the
// other.
FolderDiffSlice ForEachRemoveIf(const FolderDiffSlice& list, const std::function<bool(const FolderDiffRef&)>& pred) {
  FolderDiffSlice out;
  for (const FolderDiffRef& d : list) {
    if (!pred(d)) out.push_back(d);
  }
  return out;
}

void Sort(FolderDiffSlice& list) {
  std::sort(list.begin(), list.end(), [](const FolderDiffRef& a, const FolderDiffRef& b) { return a->Path.Less(b->Path); });
  // Reaches into the shared differences, so other holders of the same entries see the new order
  // too.
  for (const FolderDiffRef& d : list) d->Sort();
}

void Sort(RenamedFolderSlice& list) {
  std::sort(list.begin(), list.end(),
            [](const RenamedFolder& a, const RenamedFolder& b) { return a.Old->Path.Less(b.Old->Path); });
}

// The pointer leads into the caller's list and is valid no longer than that list stays unmodified.
const RenamedFolder* ContainsFrom(const RenamedFolderSlice& list, const Path& p) {
  for (const RenamedFolder& r : list) {
    if (r.Old->Path == p) return &r;
  }
  return nullptr;
}

RenamedFolderSlice ForEachRemoveIf(const RenamedFolderSlice& list, const std::function<bool(const RenamedFolder&)>& pred) {
  RenamedFolderSlice out;
  for (const RenamedFolder& r : list) {
    if (!pred(r)) out.push_back(r);
  }
  return out;
}

// Lets each old path and each new path appear once, the earliest entry winning. From /a to /x, /a/
// to /y and /b to /x, just the first is kept: the second repeats the old path once its slash is
// cut, the third repeats the new one.
RenamedFolderSlice ReduceRenames(const RenamedFolderSlice& list) {
  RenamedFolderSlice out;
  std::unordered_set<std::string> olds, news;
  auto key = [](const Path& p) {
    std::string_view s = p.String();
    // The root is exempt, as cutting its slash would leave an empty key.
    if (s != "/" && s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
  };
  for (const RenamedFolder& r : list) {
    std::string o = key(r.Old->Path), n = key(r.New->Path);
    // Both keys are recorded further down for kept entries alone, so a dropped rename does not
    // block later ones.
    if (olds.count(o) || news.count(n)) continue;
    olds.insert(o);
    news.insert(n);
    out.push_back(r);
  }
  return out;
}

void Sort(FileDiffSlice& list) { std::sort(list.begin(), list.end(), LessLeft); }

const FileDiff* Contains(const FileDiffSlice& list, const FileDiff& d) {
  for (const FileDiff& e : list) {
    // Compares nothing but the left file's name; two entries of that name with different contents
    // count as the same.
    if (e.Left->Name == d.Left->Name) return &e;
  }
  return nullptr;
}

// --- Tree comparisons ------------------------------------------------------------------------

namespace {

// Has to run before a comparison dereferences the records. A path without a record ends the work
// through internal::Stop, which is why the comparisons call this inside internal::Recover.
void CheckRecords(const Tree& t) {
  for (const auto& [path, f] : t.Folders()) {
    if (!f) internal::Stop("No such path:" + path.String());
  }
}

// Steps shared by the comparisons: changed folders and deleted folders in A's path order, then
// added folders in B's path order.
TreeDiff CompareFolders(std::shared_ptr<Context> ctx, const Tree& a, const Tree& b) {
  CheckRecords(a);
  CheckRecords(b);
  TreeDiff d;
  d.context = std::move(ctx);
  for (const Path& p : a.FolderNames()) {
    Folder& f = *a.Folders().at(p);
    if (Folder* t = b.TryGet(p)) {
      auto fd = f.Diff(*d.context, *t);
      if (fd->HasChanges()) d.Changed.push_back(std::move(fd));
    } else {
      // Refers to the tree's own folder, not a copy, as do the entries of Added; altering one
      // through the difference would alter the tree.
      d.Deleted.push_back(FolderRef(&f));
    }
  }
  PathSlice added;
  for (const auto& [p, f] : b.Folders()) {
    if (!a.Contains(p)) added.push_back(p);
  }
  // Gives the added folders a fixed order that does not depend on how the tree's map is traversed.
  Sort(added);
  for (const Path& p : added) d.Added.push_back(b.Folders().at(p));
  return d;
}

std::string ParentKey(const Path& dir, std::string_view name) {
  std::string k = dir.String();
  // The zero byte marks where the folder ends. Without it, "/a" with "bc" and "/ab" with "c" would
  // both become "/abc".
  k.push_back('\0');
  k += name;
  return k;
}

}  // namespace

Result<TreeDiff> diffNoRename(std::shared_ptr<Context> ctx, const Tree& a, const Tree& b) {
  return internal::Recover([&]() -> Result<TreeDiff> { return CompareFolders(std::move(ctx), a, b); });
}

Result<TreeDiff> simpleDiff(std::shared_ptr<Context> ctx, const Tree& a, const Tree& b, bool noRename) {
  return internal::Recover([&]() -> Result<TreeDiff> {
    TreeDiff d = CompareFolders(std::move(ctx), a, b);
    // The lists are put in path order before detectRenames reads them.
    Sort(d.Added);
    Sort(d.Deleted);
    internal::RenameResult r = internal::detectRenames(*d.context, d, a, b, noRename);

    std::unordered_set<std::string> newChildren, oldChildren;
    // Prepares a lookup by parent and child name, so rebuild can tell whether a subfolder was
    // already accounted for by a rename.
    for (const auto& [p, f] : r.newPaths) newChildren.insert(ParentKey(p.DirOrRoot(), p.Base()));
    for (const auto& [p, f] : r.oldPaths) oldChildren.insert(ParentKey(p.DirOrRoot(), p.Base()));
    std::unordered_set<Path> kept;
    auto rebuild = [&](const FolderSlice& list, const std::unordered_map<Path, FolderRef>& accounted,
                       const std::unordered_set<std::string>& children) {
      FolderSlice out;
      for (const FolderRef& f : list) {
        // Leaves out folders that the rename step has accounted for. kept is shared by both calls
        // of rebuild, so a path that stayed in Added is not listed in Deleted as well.
        if (accounted.count(f->Path) || kept.count(f->Path)) continue;
        // The folder's own lists, as renamed subfolders leave them; the file records stay the
        // trees', which a difference of a large first round would otherwise hold twice.
        FolderRef c = CopySharingFiles(*f);
        if (!children.empty()) {
          // Works on a copy of the names, because RemoveFolder changes the folder's own list
          // during the loop.
          StringSlice names = c->Folders();
          for (const std::string& n : names) {
            if (children.count(ParentKey(c->Path, n))) c->RemoveFolder(n);
          }
        }
        kept.insert(f->Path);
        out.push_back(std::move(c));
      }
      return out;
    };
    d.Added = rebuild(d.Added, r.newPaths, newChildren);
    d.Deleted = rebuild(d.Deleted, r.oldPaths, oldChildren);
    if (!r.newPaths.empty() || !r.oldPaths.empty()) {
      FolderDiffSlice changed;
      for (FolderDiffRef& fd : d.Changed) {
        // A renamed subfolder must not show up again as a change of its parent. If /a/x became
        // /b/y, /a loses the deleted name "x" and /b the added name "y"; a parent with no other
        // change is then dropped from Changed.
        std::erase_if(fd->AddedFolders, [&](const std::string& n) { return r.newPaths.count(fd->Path.Join(n)) != 0; });
        std::erase_if(fd->DeletedFolders, [&](const std::string& n) { return r.oldPaths.count(fd->Path.Join(n)) != 0; });
        if (fd->HasChanges()) changed.push_back(std::move(fd));
      }
      d.Changed = std::move(changed);
    }
    d.Renamed = std::move(r.renames);
    return d;
  });
}

Result<MinimalResult> minimalDiff(std::shared_ptr<Context> ctx, const Tree& a, const Tree& b) {
  return internal::Recover([&]() -> Result<MinimalResult> {
    CheckRecords(a);
    CheckRecords(b);
    MinimalResult out;
    TreeDiff d;
    // Copied rather than moved, since ctx is used again for each folder compared below.
    d.context = ctx;
    for (const Path& p : a.FolderNames()) {
      Folder& f = *a.Folders().at(p);
      if (Folder* t = b.TryGet(p)) {
        auto fd = f.Diff(*ctx, *t);
        if (!fd->HasChanges()) continue;
        // A folder's list can name a subfolder for which the tree has no record of its own. Such a
        // path goes into needMetadata: if b's /a lists "n" but b has no folder /a/n, then /a/n is
        // asked for.
        for (const std::string& n : fd->AddedFolders) {
          Path full = f.Path.Join(n);
          if (!b.Contains(full)) out.needMetadata.push_back(full);
        }
        for (const std::string& n : fd->DeletedFolders) {
          Path full = t->Path.Join(n);
          if (!a.Contains(full)) {
            out.needMetadata.push_back(full);
            out.needMetadata.push_back(full);
          }
        }
        d.Changed.push_back(std::move(fd));
      } else {
        d.Deleted.push_back(FolderRef(&f));
      }
    }
    // Returns without a difference when records are lacking, since the pairing below compares
    // whole subtrees and needs them. The caller has to look at needMetadata first.
    if (!out.needMetadata.empty()) return out;
    PathSlice added;
    for (const auto& [p, f] : b.Folders()) {
      if (!a.Contains(p)) added.push_back(p);
    }
    Sort(added);
    for (const Path& p : added) d.Added.push_back(b.Folders().at(p));
    Sort(d.Added);
    Sort(d.Deleted);

    struct Pair {
      FolderRef o, n;
    };
    std::vector<Pair> pairs;
    for (const FolderRef& n : d.Added) {
      for (const FolderRef& o : d.Deleted) {
        // Empty folders have no contents to recognise them by, so they pair up just when their
        // paths match apart from case: an empty /Docs and /docs do, an empty /x and /y do not. An
        // empty folder is not paired with a filled one.
        if (n->Empty() || o->Empty()) {
          if (n->Empty() && o->Empty() && o->Path.CaseInsensitiveEqual(n->Path)) pairs.push_back({o, n});
          continue;
        }
        if (!FolderTreeIsEqual(*n, *o, a, b)) continue;
        // Skips a pair that lies inside an earlier one on both sides: with /a to /b recorded, /a/s
        // to /b/s is implied. The test sees pairs already collected, so a parent has to be met
        // before its children, which makes the sorting above matter.
        bool enclosed = std::any_of(pairs.begin(), pairs.end(), [&](const Pair& e) {
          return e.o->Path.IsParentOf(o->Path) && e.n->Path.IsParentOf(n->Path);
        });
        if (!enclosed) pairs.push_back({o, n});
      }
    }
    for (const Pair& pr : pairs) {
      d.Renamed.push_back(RenamedFolder{false, pr.o, pr.n});
      // The rename covers the whole subtree, so everything below the old path leaves Deleted and,
      // on the next line, everything below the new path leaves Added.
      std::erase_if(d.Deleted, [&](const FolderRef& f) { return f->Path.Equal(pr.o->Path) || pr.o->Path.IsParentOf(f->Path); });
      std::erase_if(d.Added, [&](const FolderRef& f) { return f->Path.Equal(pr.n->Path) || pr.n->Path.IsParentOf(f->Path); });
      FolderDiffSlice changed;
      for (FolderDiffRef& fd : d.Changed) {
        std::erase_if(fd->DeletedFolders, [&](const std::string& x) { return fd->Path.Join(x) == pr.o->Path; });
        std::erase_if(fd->AddedFolders, [&](const std::string& x) { return fd->Path.Join(x) == pr.n->Path; });
        // Parents whose sole change was the renamed child are dropped, as in simpleDiff.
        if (fd->HasChanges()) changed.push_back(std::move(fd));
      }
      d.Changed = std::move(changed);
    }
    d.Renamed = ReduceRenames(d.Renamed);
    out.diff = std::move(d);
    return out;
  });
}

// --- Printing --------------------------------------------------------------------------------

bool ColourEnabled() {
  // Evaluated on the first call and kept for the life of the process, so later changes to the
  // environment or to stdout have no effect.
  static const bool on = [] {
    const char* noColour = std::getenv("NO_COLOR");
    // A NO_COLOR that is set but empty does not switch colour off.
    if (noColour && *noColour) return false;
    const char* term = std::getenv("TERM");
    if (term && std::string_view(term) == "dumb") return false;
    return isatty(STDOUT_FILENO) == 1;
  }();
  return on;
}

std::string PrintTreeDiff(const TreeDiff& d, bool colour) {
  // Wraps text in the terminal's colour sequence and resets it afterwards; without colour the text
  // passes unchanged. The codes used below are 37 white, 32 green, 31 red and 33 yellow.
  auto paint = [&](int code, const std::string& text) {
    return colour ? fmt::format("\x1b[{}m{}\x1b[0m", code, text) : text;
  };
  std::string out;
  if (!d.Added.empty()) {
    out += paint(37, "added folders:\n");
    for (const FolderRef& f : d.Added) out += paint(32, fmt::format("\t+ {}  \n", f->Path.String()));
  }
  if (!d.Deleted.empty()) {
    out += paint(37, "deleted folders:\n");
    for (const FolderRef& f : d.Deleted) out += paint(31, fmt::format("\t- {}  \n", f->Path.String()));
  }
  if (!d.Changed.empty()) {
    out += paint(37, "changed folders:\n");
    // Changed folders are printed as their JSON text and without colour. String sorts the shared
    // FolderDiff, so its lists are reordered even though d is const.
    for (const FolderDiffRef& fd : d.Changed) out += fd->String();
  }
  if (!d.Renamed.empty()) {
    out += paint(37, "renamed folders:\n");
    for (const RenamedFolder& r : d.Renamed) out += paint(33, r.String() + "\n");
  }
  return out;
}

}  // namespace qorsa::model
