/*
 * Keeps a folder's files and subfolder names in two lists and finds entries by name through a hash
 * table built on demand. Changes to a list either extend its table or drop it, and the next lookup
 * in a long list builds it again. Names arriving from the service are turned into NFC, and a clash
 * is recorded in the folder as well as returned. On top of this sit the copies, which differ in
 * what they share and keep, the stored form, and walks that follow subfolder names through a tree.
 */
#include "sync/model/folder.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/strings/strings.h"
#include "sync/model/action.h"
#include "sync/model/internal.h"
#include "sync/model/tree.h"

namespace qorsa::model {

namespace {

// Lists up to this length are scanned directly and need no table.
constexpr std::size_t kDirectSearch = 16;

const std::string& FileName(const FileRef& f) { return f->Name; }
const std::string& Self(const std::string& s) { return s; }

std::string_view CutSlashes(std::string_view name) {
  name = strings::TrimSuffix(name, "/");
  return strings::TrimPrefix(name, "/");
}

}  // namespace

// --- NameIndex ---------------------------------------------------------------------------

template <class List, class NameOf>
void NameIndex::Insert(const List& list, std::uint32_t pos, NameOf nameOf) const {
  // A slot holds a position plus one, so that 0 can mean empty. The slot count is a power of two,
  // which lets the mask replace a division.
  std::vector<std::uint32_t>& slots = *slots_;
  const std::size_t mask = slots.size() - 1;
  std::size_t h = std::hash<std::string_view>()(nameOf(list[pos])) & mask;
  for (;;) {
    std::uint32_t& s = slots[h];
    if (s == 0 || nameOf(list[s - 1]) == nameOf(list[pos])) {
      s = pos + 1;  // a later entry of the same name takes the slot
      return;
    }
    // The probe moves on to the next slot and wraps at the end. It must meet an empty slot or the
    // name itself, because Build and Appended keep the table at most half full.
    h = (h + 1) & mask;
  }
}

template <class List, class NameOf>
void NameIndex::Build(const List& list, NameOf nameOf) const {
  // Doubles until there are two slots per entry: 17 entries need 34, so 16 grows to 32 and then to
  // 64.
  std::size_t n = 16;
  while (n < list.size() * 2) n <<= 1;
  slots_ = std::make_unique<std::vector<std::uint32_t>>(n, 0);
  for (std::uint32_t i = 0; i < list.size(); ++i) Insert(list, i, nameOf);
}

template <class List, class NameOf>
std::int64_t NameIndex::Find(const List& list, std::string_view name, NameOf nameOf) const {
  if (list.size() <= kDirectSearch) {
    // Scans from the back so that of two equal names the later one is found, the same answer the
    // table gives.
    for (std::size_t i = list.size(); i-- > 0;) {
      if (nameOf(list[i]) == name) return static_cast<std::int64_t>(i);
    }
    return -1;
  }
  // The method is const, yet the first lookup in a long list writes slots_ here.
  if (!slots_) Build(list, nameOf);
  const std::vector<std::uint32_t>& slots = *slots_;
  const std::size_t mask = slots.size() - 1;
  std::size_t h = std::hash<std::string_view>()(name) & mask;
  for (;;) {
    std::uint32_t s = slots[h];
    if (s == 0) return -1;
    if (nameOf(list[s - 1]) == name) return s - 1;
    h = (h + 1) & mask;
  }
}

// Call this right after one push_back: only the last entry is added, and the earlier positions
// must be unchanged.
template <class List, class NameOf>
void NameIndex::Appended(const List& list, NameOf nameOf) {
  if (!slots_) return;
  // Past half full the table is dropped instead of grown, and the next Find builds a larger one.
  // With 64 slots this happens at entry 33.
  if (list.size() * 2 > slots_->size()) {
    slots_.reset();
    return;
  }
  Insert(list, static_cast<std::uint32_t>(list.size() - 1), nameOf);
}

// --- Folder ------------------------------------------------------------------------------

Folder::Folder(relativepath::Path path) : Path(std::move(path)) {}

FileSlice& Folder::MutableFiles() {
  // The table is dropped before the caller edits the list. A lookup made while the caller still
  // holds the reference can build it again, so take a new reference before editing further.
  fileIndex_.Drop();
  return files_;
}

StringSlice& Folder::MutableFolders() {
  folderIndex_.Drop();
  return folders_;
}

FileRef Folder::Get(std::string_view name) const {
  std::int64_t i = fileIndex_.Find(files_, name, FileName);
  return i < 0 ? FileRef() : files_[static_cast<std::size_t>(i)];
}

// Like Get but without taking a reference: the pointer is good only while the list or another
// holder keeps the record.
const File* Folder::Find(std::string_view name) const {
  std::int64_t i = fileIndex_.Find(files_, name, FileName);
  return i < 0 ? nullptr : files_[static_cast<std::size_t>(i)].get();
}

bool Folder::ContainsFile(std::string_view name) const { return fileIndex_.Find(files_, name, FileName) >= 0; }

bool Folder::ContainsFolder(std::string_view name) const {
  return folderIndex_.Find(folders_, name, Self) >= 0;
}

// A file of the same name is replaced, and the new one goes to the end of the list, not to the old
// position.
void Folder::AddFile(FileRef f) {
  if (ContainsFile(f->Name)) RemoveFile(f->Name);
  files_.push_back(std::move(f));
  fileIndex_.Appended(files_, FileName);
}

void Folder::RemoveFile(std::string_view name) {
  auto it = std::find_if(files_.begin(), files_.end(), [&](const FileRef& f) { return f->Name == name; });
  if (it == files_.end()) return;
  files_.erase(it);
  // Erasing shifts the positions of the later entries, which the table could not follow.
  fileIndex_.Drop();
}

void Folder::AddFolder(std::string_view name) {
  name = CutSlashes(name);
  // A name already present keeps its place, unlike in AddFile, as there is no record to replace.
  if (ContainsFolder(name)) return;
  folders_.emplace_back(name);
  folderIndex_.Appended(folders_, Self);
}

void Folder::RemoveFolder(std::string_view name) {
  name = CutSlashes(name);
  auto it = std::find(folders_.begin(), folders_.end(), name);
  if (it == folders_.end()) return;
  folders_.erase(it);
  folderIndex_.Drop();
}

// Adds a file as the service lists it. When two spellings become one NFC name, the first file
// stays and the second is refused, with the message kept in nameErrors. The record's Name has
// already been changed by then, also on failure.
Error Folder::AddRemoteFile(FileRef f, std::string_view serviceName) {
  f->Name = strings::ToNFC(serviceName);
  if (FileRef had = Get(f->Name)) {
    std::string msg = fmt::format("two remote files {:?} and {:?} have the same name {:?} in {}", had->ServiceName(),
                                  std::string(serviceName), f->Name, Path.String());
    MutableExtra().nameErrors.push_back(msg);
    return errors::New(std::move(msg));
  }
  // This has to follow the assignment of Name, because SetRemoteName stores nothing when the two
  // spellings are equal.
  f->SetRemoteName(serviceName);
  // Get has just shown that the name is free, so the replacing step of AddFile is not needed.
  files_.push_back(std::move(f));
  fileIndex_.Appended(files_, FileName);
  return {};
}

Error Folder::AddRemoteFolder(std::string_view serviceName) {
  std::string name = strings::ToNFC(serviceName);
  if (ContainsFolder(name)) {
    // FolderRemoteName is empty when the service's spelling equals the NFC name, so the name
    // itself is shown then.
    std::string msg = fmt::format("two remote folders {:?} and {:?} have the same name {:?} in {}",
                                  FolderRemoteName(name).empty() ? name : FolderRemoteName(name),
                                  std::string(serviceName), name, Path.String());
    MutableExtra().nameErrors.push_back(msg);
    return errors::New(std::move(msg));
  }
  if (name != serviceName) {
    // This must come before the push below, which moves name away.
    MutableExtra().folderRemoteNames[name] = std::string(serviceName);
  }
  folders_.push_back(std::move(name));
  folderIndex_.Appended(folders_, Self);
  return {};
}

std::string Folder::FolderRemoteName(std::string_view name) const {
  if (!extra_) return {};
  auto it = extra_->folderRemoteNames.find(std::string(name));
  return it == extra_->folderRemoteNames.end() ? std::string() : it->second;
}

Folder::Extra& Folder::MutableExtra() {
  if (!extra_) extra_ = std::make_unique<Extra>();
  return *extra_;
}

// Without an extra block this returns a shared empty map, so that reading never allocates one.
const std::map<std::string, std::string>& Folder::Attributes() const {
  static const std::map<std::string, std::string> none;
  return extra_ ? extra_->attributes : none;
}

std::map<std::string, std::string>& Folder::MutableAttributes() { return MutableExtra().attributes; }

const std::vector<std::string>& Folder::NameErrors() const {
  static const std::vector<std::string> none;
  return extra_ ? extra_->nameErrors : none;
}

// Rebuilds both lists in their present order when at least one name is not NFC. A name that
// changes and then meets one already kept is left out, with a message in nameErrors.
void Folder::NormaliseNames() {
  bool changed = false;
  for (const FileRef& f : files_) changed = changed || !strings::IsNFC(f->Name);
  for (const std::string& s : folders_) changed = changed || !strings::IsNFC(s);
  if (!changed) return;
  FileSlice files = std::move(files_);
  StringSlice folders = std::move(folders_);
  // A moved-from vector has no guaranteed content, so both lists are cleared before they are
  // filled again.
  files_.clear();
  folders_.clear();
  fileIndex_.Drop();
  folderIndex_.Drop();
  std::unordered_set<std::string> seenFiles, seenFolders;
  for (FileRef& f : files) {
    std::string nfc = strings::ToNFC(f->Name);
    if (nfc != f->Name && seenFiles.count(nfc)) {
      MutableExtra().nameErrors.push_back(fmt::format("two files {:?} and another have the same name {:?} in {}", f->Name, nfc,
                                        Path.String()));
      continue;
    }
    if (nfc != f->Name && f->RemoteName().empty()) f->SetRemoteName(f->Name);
    f->Name = nfc;
    seenFiles.insert(nfc);
    files_.push_back(std::move(f));
  }
  for (std::string& s : folders) {
    std::string nfc = strings::ToNFC(s);
    if (nfc != s && seenFolders.count(nfc)) {
      MutableExtra().nameErrors.push_back(
          fmt::format("two folders {:?} and another have the same name {:?} in {}", s, nfc, Path.String()));
      continue;
    }
    seenFolders.insert(nfc);
    folders_.push_back(std::move(nfc));
  }
}

void Folder::SortLists() {
  // Records are mostly written again as they were read, in order: a check is cheaper than a sort.
  auto byName = [](const FileRef& a, const FileRef& b) { return a->Name < b->Name; };
  if (!std::is_sorted(files_.begin(), files_.end(), byName)) std::sort(files_.begin(), files_.end(), byName);
  if (!std::is_sorted(folders_.begin(), folders_.end())) std::sort(folders_.begin(), folders_.end());
  // Sorting may have moved entries, so the positions in both tables no longer hold.
  fileIndex_.Drop();
  folderIndex_.Drop();
}

// Writes the stored form. It sorts this folder's own lists first, so positions taken before the
// call may point to other entries afterwards.
std::string Folder::Value() {
  SortLists();
  std::string out;
  json::Writer w(out, json::Layout{" ", 0});
  json::WriteFolder(w, *this);
  return out;
}

void Folder::RenamePath(const relativepath::Path& oldAncestor, const relativepath::Path& newAncestor) {
  // Keeps the part of the path below oldAncestor and puts it under newAncestor. If there is no
  // such part, a warning is logged and the path stays as it was.
  auto rel = Path.RelativeTo(oldAncestor);
  if (!rel) {
    log::Printf("Warning: {}", rel.error().Message());
    return;
  }
  Path = newAncestor.JoinRel(*rel);
}

// Brings this folder's record up to date with one action. Files are added by reference, so the
// folder and the action then share the record. Actions that concern a folder by name need
// FolderName set, as it is dereferenced without a test.
Error Folder::ApplyAction(const Action& a) {
  auto putIn = [&](const FileRef& f) {
    if (f) AddFile(f);
  };
  auto takeOut = [&](const FileRef& f) {
    if (f) RemoveFile(f->Name);
  };
  switch (a.ActionType) {
    case ActionType::Download:
    case ActionType::Upload:
    case ActionType::PersistBothKnownFile:
      putIn(a.File);
      return {};
    case ActionType::Conflict:
      putIn(a.File);
      // Added second, so if both files had the same name this one would remain.
      putIn(a.Conflict);
      return {};
    case ActionType::DeleteRemoteFolder:
    case ActionType::DeleteLocalFolder:
    case ActionType::RemoveFromParent:
      RemoveFolder(*a.FolderName);
      return {};
    case ActionType::DeleteRemoteFile:
    case ActionType::DeleteLocalFile:
    case ActionType::BothDeletedFile:
      takeOut(a.File);
      return {};
    case ActionType::AddToParent:
      AddFolder(*a.FolderName);
      return {};
    case ActionType::CreateLocalFolder:
    case ActionType::CreateRemoteFolder:
    case ActionType::RenameRemoteFolder:
    case ActionType::RenameLocalFolder:
    case ActionType::RenameLocalFile:
    case ActionType::RenameRemoteFile:
    case ActionType::PersistBothKnownFolder:
    case ActionType::PersistBothDeletedKnownFolder:
    case ActionType::BothRenamedFolder:
      // These kinds change nothing in this folder's lists. They are named here so that only an
      // unknown kind reaches the error below.
      return {};
    default:
      return errors::Errorf("unknown action for folder.applyaction ({}) in folder {} ", model::String(a.ActionType),
                            Path.String());
  }
}

Error Folder::Load(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  // A text that does not parse leaves the folder untouched, since ReadFolder is not reached.
  if (!doc) return doc.error();
  return json::ReadFolder(*doc, *this);
}

// Files and folders are compared by position, so the same entries in another order count as
// different. Name errors and remote folder names are not compared.
bool Folder::SameAs(const Folder& o) const {
  if (Generation != o.Generation || !(Path == o.Path) || Attributes() != o.Attributes() ||
      files_.size() != o.files_.size() || folders_ != o.folders_ || FilesNull() != o.FilesNull() ||
      FoldersNull() != o.FoldersNull()) {
    return false;
  }
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (!files_[i]->SameAs(*o.files_[i])) return false;
  }
  return true;
}

FolderRef NewFolder(relativepath::Path path) { return MakeRef<Folder>(std::move(path)); }

// Adds entry by entry, so a name held twice ends up once: the later file wins, and for folders the
// first place is kept. The file argument decides whether records are copied or shared. The null
// marks of the lists are not carried over.
template <class EachFile>
FolderRef Folder::CopyLists(const Folder& f, EachFile file) {
  FolderRef c = NewFolder(f.Path);
  c->Generation = f.Generation;
  c->files_.reserve(f.files_.size());
  for (const FileRef& entry : f.files_) c->AddFile(file(entry));
  c->folders_.reserve(f.folders_.size());
  for (const std::string& name : f.folders_) c->AddFolder(name);
  if (f.extra_) c->extra_ = std::make_unique<Folder::Extra>(*f.extra_);
  return c;
}

FolderRef Copy(const Folder& f) {
  return Folder::CopyLists(f, [](const FileRef& entry) { return Copy(*entry); });
}

// The lists are separate but the records are the same, so editing a file through one folder shows
// in the other.
FolderRef CopySharingFiles(const Folder& f) {
  return Folder::CopyLists(f, [](const FileRef& entry) { return entry; });
}

FolderRef ExactCopy(const Folder& f) {
  FolderRef c = NewFolder(f.Path);
  c->Generation = f.Generation;
  // Lists as they are, a name twice included, where Copy adds entry by entry.
  c->files_.reserve(f.files_.size());
  for (const FileRef& file : f.files_) c->files_.push_back(Copy(*file));
  c->folders_ = f.folders_;
  if (f.extra_) c->extra_ = std::make_unique<Folder::Extra>(*f.extra_);
  c->filesNull_ = f.filesNull_;
  c->foldersNull_ = f.foldersNull_;
  return c;
}

// Gives the folder as it would look after being stored and read again, without touching f. The
// rename mark, name errors and remote folder names are dropped, attributes are kept, and the lists
// come out sorted and then normalised.
FolderRef AsStored(const Folder& f) {
  FolderRef c = NewFolder(f.Path);
  c->Generation = f.Generation;
  c->files_.reserve(f.files_.size());
  for (const FileRef& file : f.files_) {
    FileRef k = Copy(*file);
    k->SetCannotRename(false);
    // The two can be equal when Name was changed after the remote name was set.
    if (k->RemoteName() == k->Name) k->SetRemoteName("");
    c->files_.push_back(std::move(k));
  }
  c->folders_ = f.folders_;
  if (f.extra_ && !f.extra_->attributes.empty()) c->MutableExtra().attributes = f.extra_->attributes;
  c->filesNull_ = f.filesNull_;
  c->foldersNull_ = f.foldersNull_;
  // Sorting comes first because NormaliseNames keeps the order it finds, and that order affects
  // which of two clashing entries is left out.
  c->SortLists();
  c->NormaliseNames();
  return c;
}

// --- Duplicate case ------------------------------------------------------------------------

std::string ErrDuplicateCaseErr::Message() const {
  // Left is set only for a clash of files; without it the two folder paths are used.
  if (Left) {
    return fmt::format("duplicate file name case error: {} <> {} in {}", Left->Name, Right->Name,
                       Folder->Path.String());
  }
  return fmt::format("duplicate folder name case error: {} <> {}", LeftFolder.String(), RightFolder.String());
}

// Reports the first pair of names that differ only in case, files before folders. Left is the
// later entry and Right the earlier: with A.txt at 0 and a.txt at 3, Left is a.txt.
Error Sanity(const FolderRef& f) {
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < f->Files().size(); ++i) {
    auto [it, fresh] = seen.emplace(strings::ToLower(f->Files()[i]->Name), i);
    if (!fresh) {
      auto e = std::make_shared<ErrDuplicateCaseErr>();
      e->Folder = f;
      e->Left = f->Files()[i];
      e->Right = f->Files()[it->second];
      return Error(std::move(e));
    }
  }
  // Files and folders are checked apart, so a file and a folder with the same name are no clash
  // here.
  seen.clear();
  for (std::size_t i = 0; i < f->Folders().size(); ++i) {
    auto [it, fresh] = seen.emplace(strings::ToLower(f->Folders()[i]), i);
    if (!fresh) {
      auto e = std::make_shared<ErrDuplicateCaseErr>();
      e->Folder = f;
      e->LeftFolder = f->Path.Join(f->Folders()[i]);
      e->RightFolder = f->Path.Join(f->Folders()[it->second]);
      return Error(std::move(e));
    }
  }
  return {};
}

const Error& ErrDuplicateCase() {
  static const Error e = errors::NewSentinel("duplicate case error");
  return e;
}

// Returns a new list that shares the records, for this folder alone and not for those below it.
FileSlice GetAllFiles(const Folder& f) { return f.Files(); }

namespace {

// Collects the folders that hold no files, even if they have subfolders, starting with f itself. A
// parent comes before its children in out.
void EmptySubfolders(const FolderRef& f, const Tree& tree, FolderSlice& out, unsigned depth) {
  if (depth > internal::kMaxDepth) internal::Stop("folder tree too deep at " + f->Path.String());
  if (f->Files().empty()) out.push_back(f);
  for (const std::string& name : f->Folders()) {
    relativepath::Path child = f->Path.Join(name);
    // A nameless entry leads back to the same folder, which would repeat until the depth limit.
    if (child == f->Path) internal::Stop("No such path:" + child.String());
    Folder& c = internal::MustGet(tree, child);
    EmptySubfolders(FolderRef(&c), tree, out, depth + 1);
  }
}

}  // namespace

Result<FolderSlice> GetAllEmptySubfolders(const FolderRef& f, const Tree& tree) {
  // The recursion has no return value, so its failures through Stop and MustGet are gathered here.
  return internal::Recover([&]() -> Result<FolderSlice> {
    FolderSlice out;
    EmptySubfolders(f, tree, out, 0);
    return out;
  });
}

// The trees are passed right before left, the reverse of the two folders. Checksums are not looked
// at, and a tree deeper than the limit counts as different.
bool FolderTreeIsEqual(const Folder& left, const Folder& right, const Tree& rightTree, const Tree& leftTree,
                       unsigned depth) {
  if (depth > internal::kMaxDepth) return false;
  // At the top an empty folder equals nothing, not even another empty one; further down empty
  // folders may match.
  if (depth == 0 && (left.Empty() || right.Empty())) return false;
  if (left.Files().size() != right.Files().size() || left.Folders().size() != right.Folders().size()) return false;
  for (const FileRef& l : left.Files()) {
    const File* r = right.Find(l->Name);
    if (!r || l->Size != r->Size || !diffTime(l->Mod, r->Mod)) return false;
  }
  // Equal counts do not prove equal names: a, a on the left and a, b on the right pass the loop
  // above, and only this direction finds that b is missing.
  for (const FileRef& r : right.Files()) {
    if (!left.ContainsFile(r->Name)) return false;
  }
  for (const std::string& name : right.Folders()) {
    if (!left.ContainsFolder(name)) return false;
  }
  for (const std::string& name : left.Folders()) {
    if (!right.ContainsFolder(name)) return false;
    relativepath::Path rp = right.Path.Join(name), lp = left.Path.Join(name);
    if (rp == right.Path || lp == left.Path) return false;  // a nameless entry would loop
    const Folder* rc = rightTree.TryGet(rp);
    const Folder* lc = leftTree.TryGet(lp);
    // A subfolder that is listed but has no record in its tree makes the result false, not an
    // error.
    if (!rc || !lc) return false;
    if (!FolderTreeIsEqual(*lc, *rc, rightTree, leftTree, depth + 1)) return false;
  }
  return true;
}

}  // namespace qorsa::model
