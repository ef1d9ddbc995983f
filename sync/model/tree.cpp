/*
 * Holds folder records in a hash map keyed by path and turns them into JSON text, digests, copies
 * and sorted lists. Loading decodes a dump into records and adds them to the map; saving sends the
 * records through writeText to the file in pieces. Running totals sit beside the map and change in
 * Add, RemoveFolder and LoadFromBytes, while an edit made directly on a record leaves them as they
 * were until ReloadStats. Since the map has no fixed order, output that must be repeatable is
 * sorted first.
 */
#include "sync/model/tree.h"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/file/gziputil/gziputil.h"
#include "pkg/log/log.h"
#include "pkg/strings/strings.h"
#include "sync/model/dumpreader.h"
#include "sync/model/internal.h"
#include "sync/model/json.h"

namespace qorsa::model {

namespace internal {

Folder& MustGet(const Tree& t, const relativepath::Path& path) {
  Folder* f = t.TryGet(path);
  if (!f) Stop("No such path:" + path.String());
  return *f;
}

}  // namespace internal

std::string TreeStats::String() const {
  return fmt::format("{{\n \"Folders\": {},\n \"Files\": {},\n \"Bytes\": {}\n}}", Folders, Files, Bytes);
}

Tree NewTree(Path root) { return Tree(std::move(root)); }

// The totals are taken over as they stand, not recounted, so the copy keeps any difference from
// the records.
Tree Tree::Copy() const {
  Tree t(Root);
  t.stats_ = stats_;
  t.folders_.reserve(folders_.size());
  for (const auto& [path, f] : folders_) t.folders_.emplace(path, model::Copy(*f));
  return t;
}

void Tree::Add(FolderRef f) {
  stats_.Folders += 1;
  stats_.Files += static_cast<std::int64_t>(f->Files().size());
  for (const FileRef& file : f->Files()) stats_.Bytes += file->Size;
  // A copy of the path, so moving it into the map leaves the record's own Path intact.
  Path key = f->Path;
  folders_[std::move(key)] = std::move(f);
}

void Tree::RemoveFolder(const Path& path) {
  if (auto it = folders_.find(path); it != folders_.end()) {
    stats_.Folders -= 1;
    stats_.Files -= static_cast<std::int64_t>(it->second->Files().size());
    for (const FileRef& file : it->second->Files()) stats_.Bytes -= file->Size;
    folders_.erase(it);
  }
  // Outside the branch above, so a name the parent lists goes even when no record stood behind it.
  if (Folder* parent = TryGet(path.DirOrRoot())) parent->RemoveFolder(path.Base());
}

Tree Tree::SubTree(const Path& path) const {
  Tree t(path);
  std::vector<Path> stack{path};
  // Bounds the walk: with three records, a fourth visit ends it.
  std::size_t visited = 0;
  while (!stack.empty()) {
    Path p = std::move(stack.back());
    stack.pop_back();
    const Folder* f = TryGet(p);
    // A record seen more often than there are records can only come from a nameless entry.
    if (!f || ++visited > folders_.size()) {
      log::Printf("not found {}", p.String());
      break;
    }
    FolderRef c = model::Copy(*f);
    // The copy alone is rebased: below /a, the record /a/b becomes /b.
    auto rel = c->Path.RelativeTo(path);
    if (rel) c->Path = *rel;
    t.Add(std::move(c));
    // Joined to the original's path, since the copy was rebased and has been moved into t.
    for (const std::string& name : f->Folders()) stack.push_back(f->Path.Join(name));
  }
  return t;
}

Result<FolderRef> Tree::Get(const Path& path) const {
  Folder* f = TryGet(path);
  if (!f) return errors::Fail(errors::New("No such path:" + path.String()));
  return FolderRef(f);
}

// Const for the map alone: the record behind the pointer can be changed, and such a change does
// not reach stats_.
Folder* Tree::TryGet(const Path& path) const {
  auto it = folders_.find(path);
  return it == folders_.end() ? nullptr : it->second.get();
}

// Files have no map of their own here; the path is split into parent folder and name, and a
// missing parent gives an empty reference.
FileRef Tree::GetFile(const Path& path) const {
  const Folder* parent = TryGet(path.DirOrRoot());
  if (!parent) return {};
  return parent->Get(path.Base());
}

TreeStats& Tree::ReloadStats() {
  stats_ = TreeStats{};
  stats_.Folders = static_cast<std::int64_t>(folders_.size());
  for (const auto& [path, f] : folders_) {
    // Over the index: a name listed twice counts once.
    for (std::size_t i = 0; i < f->Files().size(); ++i) {
      const FileRef& file = f->Files()[i];
      // Compares references, not contents: of two entries named a, just the one that Get returns
      // is counted.
      if (f->Get(file->Name) != file) continue;
      stats_.Files += 1;
      stats_.Bytes += file->Size;
    }
  }
  return stats_;
}

PathSlice Tree::FolderNames() const {
  PathSlice out;
  out.reserve(folders_.size());
  for (const auto& [path, f] : folders_) out.push_back(path);
  std::sort(out.begin(), out.end(), [](const Path& a, const Path& b) { return a.Less(b); });
  return out;
}

FolderSlice Tree::FoldersSorted() const {
  FolderSlice out;
  out.reserve(folders_.size());
  for (const Path& p : FolderNames()) out.push_back(folders_.at(p));
  return out;
}

PathSlice Tree::FilePaths() const {
  PathSlice out;
  for (const auto& [path, f] : folders_) {
    for (const FileRef& file : f->Files()) {
      if (f->Get(file->Name) == file) out.push_back(f->Path.Join(file->Name));
    }
  }
  std::sort(out.begin(), out.end(), [](const Path& a, const Path& b) { return a.Less(b); });
  return out;
}

namespace {
using internal::kTextPiece;
// The pieces TextDigest feeds its digest: small, so that its buffer never needs a block of memory
// of its own that would leave the heap larger after it.
constexpr std::size_t kDigestPiece = 16 << 10;
}  // namespace

namespace {

// The records in the order of the text form.
std::vector<const std::pair<const Path, FolderRef>*> TextOrder(const Tree::FolderMap& folders) {
  std::vector<const std::pair<const Path, FolderRef>*> entries;
  entries.reserve(folders.size());
  for (const auto& e : folders) entries.push_back(&e);
  // Plain string order, where /a-b comes before /a/b because '-' sorts below '/'. The writer and
  // the digest share it.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first.String() < b->first.String(); });
  return entries;
}

}  // namespace

std::string Tree::TextDigest() const {
  // Each value the writer writes, in its order, texts with their lengths so that none runs into
  // the next.
  std::string buf;
  auto number = [&](std::uint64_t v) { buf.append(reinterpret_cast<const char*>(&v), sizeof v); };
  auto text = [&](std::string_view s) {
    // The length goes first: ab, c gives 2ab1c, while a, bc gives 1a2bc.
    number(s.size());
    buf.append(s);
  };
  md5::Hash h;
  buf.reserve(2 * kDigestPiece);
  // MD5 depends on the bytes in sequence and not on how they are cut up, so pieces may end
  // anywhere.
  auto flush = [&] {
    if (buf.size() < kDigestPiece) return;
    h.Update(buf);
    buf.clear();
  };
  text(Root.String());
  for (const auto* e : TextOrder(folders_)) {
    const Folder& f = *e->second;
    text(e->first.String());
    number(f.Generation);
    text(f.Path.String());
    // A null list and an empty one both have size 0; the flag tells them apart.
    number(f.FilesNull());
    number(f.Files().size());
    for (const FileRef& file : f.Files()) {
      // Milliseconds, as finer parts are not in the text; negative times convert to unsigned
      // without two of them meeting.
      number(static_cast<std::uint64_t>(file->Mod.UnixMilli()));
      number(static_cast<std::uint64_t>(file->Cre().UnixMilli()));
      text(file->Name);
      number(static_cast<std::uint64_t>(file->Size));
      text(file->Checksum());
      text(file->RemoteName());
      flush();
    }
    number(f.FoldersNull());
    number(f.Folders().size());
    for (const std::string& name : f.Folders()) text(name);
    number(f.Attributes().size());
    for (const auto& [k, v] : f.Attributes()) {
      text(k);
      text(v);
    }
    flush();
  }
  h.Update(buf);
  return h.HexSum();
}

Error Tree::writeText(std::string& out, const std::function<Error(std::string_view)>* sink) const {
  const auto entries = TextOrder(folders_);
  json::Writer w(out, json::Layout{"   ", 0});
  w.BeginObject();
  w.Key("Folders");
  w.BeginObject();
  for (auto* e : entries) {
    w.Key(e->first.String());
    json::WriteFolder(w, *e->second);
    // Tested between folders, so a piece ends after a whole record and may pass the limit by that
    // record.
    if (sink && out.size() >= kTextPiece) {
      if (Error err = (*sink)(out)) return err;
      out.clear();
    }
  }
  w.EndObject();
  w.Key("Path:");
  w.String(Root.String());
  w.EndObject();
  if (sink) {
    Error err = (*sink)(out);
    out.clear();
    return err;
  }
  return {};
}

// The reserve is an estimate: two folders and one file ask for 640 bytes. Stats() lets callers set
// the totals, and a negative count cast to an unsigned size would ask for an enormous buffer,
// hence the test against zero.
std::string Tree::String() const {
  std::string out;
  // A file takes about 260 bytes of the indented form. Growing past the reserve would copy the
  // whole text into a buffer twice its size; room reserved and never written costs no memory.
  out.reserve(folders_.size() * 160 + static_cast<std::size_t>(stats_.Files > 0 ? stats_.Files : 0) * 320);
  (void)writeText(out, nullptr);
  return out;
}

Error Tree::WriteText(const std::function<Error(std::string_view piece)>& sink) const {
  std::string out;
  // Room for a piece and the folder that fills it past its size.
  out.reserve(2 * kTextPiece);
  return writeText(out, &sink);
}

Error Tree::Save(fsenv::Env& env, const localpath::LPath& file) const {
  if (auto dir = file.Dir()) {
    if (Error e = fsutil::EnsureExists(*dir, env)) return e;
  }
  return fsutil::SafeReplaceFileInPieces(file, env, [&](const fsutil::PieceSink& sink) { return WriteText(sink); });
}

Error Tree::Load(fsenv::Env& env, const localpath::LPath& file) {
  auto bytes = fsenv::ReadFile(env, file);
  if (!bytes) return bytes.error();
  // The content decides, not the file name, so both forms can carry the same name.
  if (gziputil::IsGZIPHeader(*bytes)) {
    auto plain = gziputil::UnGZIP(*bytes);
    if (!plain) return plain.error();
    return LoadFromBytes(*plain);
  }
  return LoadFromBytes(*bytes);
}

Error Tree::LoadFromBytes(std::string_view bytes) {
  // Everything is decoded first, so that a bad dump adds no record.
  auto read = json::ReadTreeDump(bytes);
  if (!read) return read.error();
  for (auto& [key, f] : *read) {
    // New also takes keys without a leading slash: docs becomes /docs.
    Path path = key == "/" ? relativepath::Root() : relativepath::New(key);
    stats_.Folders += 1;
    for (const FileRef& file : f->Files()) {
      if (f->Get(file->Name) != file) continue;
      stats_.Files += 1;
      stats_.Bytes += file->Size;
    }
    // A key that reduces to nothing stands for the root.
    if (path.IsEmpty()) path = relativepath::Root();
    folders_[path] = std::move(f);
  }
  return {};
}

// Sorting each record's lists first makes the result independent of their order. Parts follow one
// another without separators, and times count in whole seconds.
std::string Tree::Checksum() {
  md5::Hash h;
  std::string line;
  for (const Path& p : FolderNames()) {
    Folder& f = *folders_.at(p);
    h.Update(p.ToBytes());
    f.SortLists();
    for (const std::string& name : f.Folders()) h.Update(name);
    for (const FileRef& file : f.Files()) {
      line.clear();
      fmt::format_to(std::back_inserter(line), "{} {} {}", file->Name, file->Size, file->Mod.Unix());
      h.Update(line);
    }
  }
  return h.HexSum();
}

bool Tree::SameAs(const Tree& o) const {
  // With equal sizes, finding each key of one map in the other proves the key sets equal.
  if (!(Root == o.Root) || !(stats_ == o.stats_) || folders_.size() != o.folders_.size()) return false;
  for (const auto& [path, f] : folders_) {
    const Folder* g = o.TryGet(path);
    if (!g || !f->SameAs(*g)) return false;
  }
  return true;
}

std::vector<std::pair<Path, std::string>> Tree::NameErrors() const {
  std::vector<std::pair<Path, std::string>> out;
  for (const Path& p : FolderNames()) {
    for (const std::string& e : folders_.at(p)->NameErrors()) out.emplace_back(p, e);
  }
  return out;
}

}  // namespace qorsa::model
