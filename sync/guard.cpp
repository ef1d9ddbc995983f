#include "sync/guard.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "pkg/strings/strings.h"

#include "sync/errors/errors.h"

namespace qorsa::sync {

using model::ActionType;
using relativepath::Path;

namespace {

bool Empty(const model::Tree& t) {
  const model::Folder* root = t.TryGet(relativepath::Root());
  return !root || root->Empty();
}

// Whether p or one of its ancestors is in the set.
bool Covered(const std::unordered_set<Path>& set, const Path& p) {
  if (set.empty()) return false;
  for (Path q = p;; q = q.DirOrRoot()) {
    if (set.count(q)) return true;
    if (q.String() == "/") return false;
  }
}

}  // namespace

Deletions CountDeletions(const model::ActionSlice& plan, const model::Tree& synced) {
  std::unordered_set<Path> localFolders, remoteFolders;
  std::vector<Path> localFiles, remoteFiles;
  for (const model::Action& a : plan) {
    switch (a.ActionType) {
      case ActionType::DeleteLocalFolder: localFolders.insert(a.Path()); break;
      case ActionType::DeleteRemoteFolder: remoteFolders.insert(a.Path()); break;
      case ActionType::DeleteLocalFile: localFiles.push_back(a.Path()); break;
      case ActionType::DeleteRemoteFile: remoteFiles.push_back(a.Path()); break;
      default: break;
    }
  }
  Deletions d;
  if (!localFolders.empty() || !remoteFolders.empty()) {
    for (const auto& [p, f] : synced.Folders()) {
      const auto n = static_cast<std::int64_t>(f->Files().size());
      if (Covered(localFolders, p)) d.local += n;
      if (Covered(remoteFolders, p)) d.remote += n;
    }
  }
  // A file below a deleted folder is counted with its folder already.
  for (const Path& p : localFiles) d.local += Covered(localFolders, p.DirOrRoot()) ? 0 : 1;
  for (const Path& p : remoteFiles) d.remote += Covered(remoteFolders, p.DirOrRoot()) ? 0 : 1;
  return d;
}

namespace {

// Names that differ only in letter case are one key.
struct FoldedHash {
  std::size_t operator()(std::string_view s) const { return std::hash<std::string>()(strings::ToLower(s)); }
};
struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    return a == b || strings::ToLower(a) == strings::ToLower(b);
  }
};

// The names of each folder of one side once the plan is carried out. A plan of a large first
// round adds a name for every file: the names are views of the trees' and the plan's own text,
// which outlive the check.
class Names {
 public:
  explicit Names(const model::Tree& tree) : tree_(tree) {}
  void Remove(const Path& p) { folder(p.DirOrRoot()).erase(p.Base()); }
  // The name already there that differs from p's only in letter case, if any; p is kept. name is
  // p's last component as the plan holds it, when it does.
  std::optional<Path> Add(const Path& p, std::string_view name) {
    std::string base = p.Base();
    if (base != name) name = owned_.emplace_back(std::move(base));
    auto [it, fresh] = folder(p.DirOrRoot()).insert(name);
    if (fresh || *it == name) return std::nullopt;
    return p.DirOrRoot().Join(*it);
  }

 private:
  using Set = std::unordered_set<std::string_view, FoldedHash, FoldedEqual>;
  Set& folder(const Path& p) {
    auto [it, fresh] = folders_.try_emplace(p);
    if (fresh) {
      if (const model::Folder* f = tree_.TryGet(p)) {
        for (const model::FileRef& file : f->Files()) it->second.insert(file->Name);
        for (const std::string& name : f->Folders()) it->second.insert(name);
      }
    }
    return it->second;
  }
  const model::Tree& tree_;
  std::unordered_map<Path, Set> folders_;
  std::deque<std::string> owned_;  // names the plan holds in no other form
};

// The last component of the path an action adds, as the action holds it.
std::string_view AddedName(const model::Action& a) {
  if (!a.FolderName->empty()) return *a.FolderName;
  if (a.File) return a.File->Name;
  return {};
}

}  // namespace

Error CheckCaseTwins(const model::ActionSlice& plan, const model::Tree& local, const model::Tree& remote) {
  Names here(local), there(remote);
  // Removals first: a case-only rename frees the name it replaces.
  for (const model::Action& a : plan) {
    switch (a.ActionType) {
      case ActionType::DeleteLocalFile:
      case ActionType::DeleteLocalFolder: here.Remove(a.Path()); break;
      case ActionType::RenameLocalFile:
      case ActionType::RenameLocalFolder: here.Remove(a.Rename->From); break;
      case ActionType::DeleteRemoteFile:
      case ActionType::DeleteRemoteFolder: there.Remove(a.Path()); break;
      case ActionType::RenameRemoteFile:
      case ActionType::RenameRemoteFolder: there.Remove(a.Rename->From); break;
      default: break;
    }
  }
  for (const model::Action& a : plan) {
    std::optional<Path> twin;
    Path coming;
    switch (a.ActionType) {
      case ActionType::Download:
      case ActionType::CreateLocalFolder: twin = here.Add(coming = a.Path(), AddedName(a)); break;
      case ActionType::RenameLocalFile:
      case ActionType::RenameLocalFolder: twin = here.Add(coming = a.Rename->To, {}); break;
      case ActionType::Upload:
      case ActionType::CreateRemoteFolder: twin = there.Add(coming = a.Path(), AddedName(a)); break;
      case ActionType::RenameRemoteFile:
      case ActionType::RenameRemoteFolder: twin = there.Add(coming = a.Rename->To, {}); break;
      default: break;
    }
    if (twin) return syncerrors::NewCaseCollisionError(*twin, coming);
  }
  return {};
}

Error MassDeletionRule(const Deletions& d, std::int64_t synced, bool localEmpty, bool remoteEmpty) {
  if (synced <= 0) return {};
  // An empty side deletes on the other one.
  if (localEmpty && d.remote > 0) return syncerrors::NewMassDeletionError("remote", d.remote, synced, true);
  if (remoteEmpty && d.local > 0) return syncerrors::NewMassDeletionError("local", d.local, synced, true);
  auto most = [&](std::int64_t n) { return n * 2 > synced && n >= kMassDeletionFloor; };
  if (most(d.remote)) return syncerrors::NewMassDeletionError("remote", d.remote, synced, false);
  if (most(d.local)) return syncerrors::NewMassDeletionError("local", d.local, synced, false);
  return {};
}

Error CheckMassDeletion(const model::ActionSlice& plan, const model::Tree& synced, const model::Tree& local,
                        const model::Tree& remote) {
  if (Empty(synced)) return {};
  std::int64_t files = 0;
  for (const auto& [p, f] : synced.Folders()) files += static_cast<std::int64_t>(f->Files().size());
  return MassDeletionRule(CountDeletions(plan, synced), files, Empty(local), Empty(remote));
}

}  // namespace qorsa::sync
