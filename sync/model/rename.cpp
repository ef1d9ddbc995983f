// Folder rename detection.
//
// Every added folder is served in path order by the first deleted folder, in path order, that
// ends its walk. Comparing each added folder with every deleted one grows with the product of
// the two lists, so the deleted folders are indexed instead by what can end a walk: a digest
// of the sub-tree (equal sub-trees have equal digests), the case-folded path, and for empty
// folders the path below an earlier rename. Only those candidates are walked, in list order,
// through the very same steps, which gives the same pairs as walking the whole list.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "pkg/strings/strings.h"
#include "sync/model/diff.h"
#include "sync/model/internal.h"

namespace qorsa::model::internal {

namespace {

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t HashText(std::string_view s) { return Mix(std::hash<std::string_view>()(s)); }

// Digests of sub-trees: equal whenever FolderTreeIsEqual could hold. A folder whose sub-tree
// misses a record, or loops, has none.
class SubtreeDigests {
 public:
  explicit SubtreeDigests(const Tree& t) : tree_(t) {}

  std::optional<std::uint64_t> Of(const Folder& top) {
    if (auto it = memo_.find(&top); it != memo_.end()) return it->second;
    // Children before parents, without recursion: every folder of the sub-tree in an order
    // where each comes after the records below it.
    std::vector<const Folder*> order;
    std::vector<const Folder*> stack{&top};
    std::unordered_set<const Folder*> seen{&top};
    while (!stack.empty()) {
      const Folder* f = stack.back();
      stack.pop_back();
      order.push_back(f);
      if (memo_.count(f)) continue;
      for (const std::string& name : f->Folders()) {
        Path child = f->Path.Join(name);
        const Folder* c = tree_.TryGet(child);
        if (!c || child == f->Path) {
          memo_[f] = std::nullopt;
          continue;
        }
        if (seen.insert(c).second) stack.push_back(c);
      }
    }
    // A child's path is longer than its parent's, so longest first puts children first.
    std::stable_sort(order.begin(), order.end(),
                     [](const Folder* x, const Folder* y) { return x->Path.String().size() > y->Path.String().size(); });
    for (const Folder* f : order) {
      if (memo_.count(f)) continue;
      memo_[f] = Compute(*f);
    }
    return memo_[&top];
  }

 private:
  std::optional<std::uint64_t> Compute(const Folder& f) {
    std::uint64_t h = Mix(f.Files().size() * 0x100000001ULL + f.Folders().size());
    std::uint64_t files = 0;
    for (const FileRef& file : f.Files()) {
      if (f.Find(file->Name) != file.get()) continue;  // the index view: a repeated name once
      std::uint64_t second = file->Mod.IsZero() ? 0x5a5a5a5aULL : static_cast<std::uint64_t>(file->Mod.Unix());
      files += Mix(HashText(file->Name) ^ Mix(static_cast<std::uint64_t>(file->Size)) ^ Mix(second * 31 + 7));
    }
    std::uint64_t folders = 0;
    std::unordered_set<std::string_view> names;
    for (const std::string& name : f.Folders()) {
      if (!names.insert(name).second) continue;
      Path child = f.Path.Join(name);
      const Folder* c = tree_.TryGet(child);
      if (!c || child == f.Path) return std::nullopt;
      auto it = memo_.find(c);
      if (it == memo_.end() || !it->second) return std::nullopt;
      folders += Mix(HashText(name) ^ *it->second);
    }
    return Mix(h ^ Mix(files) ^ Mix(folders + 1));
  }

  const Tree& tree_;
  std::unordered_map<const Folder*, std::optional<std::uint64_t>> memo_;
};

std::string CaseKey(const Path& p) {
  std::string s = strings::ToLower(p.String());
  if (s.ends_with('/')) s.pop_back();
  return s;
}

std::string PathKey(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Keys of every path that IsParentOf the given path, and of the path itself when self is set.
std::vector<std::string> AncestorKeys(const Path& p, bool self) {
  std::string_view q = p.String();
  if (q.ends_with('/')) q.remove_suffix(1);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '/') out.emplace_back(q.substr(0, i));
  }
  if (self) out.emplace_back(q);
  return out;
}

class Detector {
 public:
  Detector(TreeDiff& d, const Tree& a, const Tree& b)
      : d_(d), a_(a), b_(b), oldDigests_(a), newDigests_(b) {}

  RenameResult Run() {
    deleted_ = d_.Deleted;
    alive_.assign(deleted_.size(), true);
    for (std::size_t i = 0; i < deleted_.size(); ++i) {
      const Folder& o = *deleted_[i];
      byCase_[CaseKey(o.Path)].push_back(i);
      if (o.Empty()) {
        emptyByPath_[PathKey(o.Path.String())].push_back(i);
      } else if (auto h = oldDigests_.Of(o)) {
        byDigest_[*h].push_back(i);
      }
    }
    const FolderSlice added = d_.Added;  // folders appended on the way are not candidates
    for (const FolderRef& n : added) Serve(n);
    FolderSlice left;
    for (std::size_t i = 0; i < deleted_.size(); ++i) {
      if (alive_[i]) left.push_back(deleted_[i]);
    }
    d_.Deleted = std::move(left);
    return std::move(out_);
  }

 private:
  void Serve(const FolderRef& n) {
    std::vector<std::size_t> candidates;
    auto take = [&](const std::vector<std::size_t>* list) {
      if (!list) return;
      for (std::size_t i : *list) {
        if (alive_[i]) candidates.push_back(i);
      }
    };
    auto find = [](auto& map, const auto& key) -> const std::vector<std::size_t>* {
      auto it = map.find(key);
      return it == map.end() ? nullptr : &it->second;
    };
    take(find(byCase_, CaseKey(n->Path)));
    if (!n->Empty()) {
      if (auto h = newDigests_.Of(*n)) take(find(byDigest_, *h));
    } else {
      for (const std::string& k : AncestorKeys(n->Path, true)) {
        auto it = byNew_.find(k);
        if (it == byNew_.end()) continue;
        for (std::size_t r : it->second) {
          const RenamedFolder& rf = out_.renames[r];
          auto rel = n->Path.RelativeTo(rf.New->Path);
          if (!rel) continue;
          take(find(emptyByPath_, PathKey(rf.Old->Path.JoinRel(*rel).String())));
        }
      }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (std::size_t i : candidates) {
      if (!alive_[i]) continue;
      if (Step(i, n)) return;
    }
  }

  // One deleted folder of the walk; true when it ends the walk.
  bool Step(std::size_t i, const FolderRef& n) {
    const FolderRef o = deleted_[i];
    const bool caseEqual = n->Path.CaseInsensitiveEqual(o->Path);
    if (!n->Empty() && !o->Empty()) {
      if (FolderTreeIsEqual(*n, *o, a_, b_)) {
        if (const RenamedFolder* r = Enclosing(*o, *n)) {
          auto relO = o->Path.RelativeTo(r->Old->Path);
          auto relN = n->Path.RelativeTo(r->New->Path);
          if (!relO || !relN) return false;
          if (*relO == *relN) Account(i, n);
          return true;
        }
        Collision(*o);
        Record(i, n);
        return true;
      }
      if (caseEqual) {
        if (Enclosing(*o, *n)) {
          Account(i, n);
        } else {
          Similar(i, n);
        }
        return true;
      }
      return false;
    }
    if (n->Empty() && o->Empty()) {
      if (caseEqual) {
        Record(i, n);
        return true;
      }
      for (const std::string& k : AncestorKeys(n->Path, true)) {
        auto it = byNew_.find(k);
        if (it == byNew_.end()) continue;
        for (std::size_t r : it->second) {
          const RenamedFolder& rf = out_.renames[r];
          auto relO = o->Path.RelativeTo(rf.Old->Path);
          auto relN = n->Path.RelativeTo(rf.New->Path);
          if (relO && relN && *relO == *relN) {
            Account(i, n);
            return true;
          }
        }
      }
    }
    return false;
  }

  // The first rename whose old path lies strictly above o and whose new path strictly above n.
  const RenamedFolder* Enclosing(const Folder& o, const Folder& n) {
    std::size_t best = SIZE_MAX;
    for (const std::string& k : AncestorKeys(o.Path, false)) {
      auto it = byOld_.find(k);
      if (it == byOld_.end()) continue;
      for (std::size_t r : it->second) {
        const RenamedFolder& rf = out_.renames[r];
        if (r < best && rf.Old->Path.IsParentOf(o.Path) && rf.New->Path.IsParentOf(n.Path)) best = r;
      }
    }
    return best == SIZE_MAX ? nullptr : &out_.renames[best];
  }

  void Account(std::size_t i, const FolderRef& n) {
    const FolderRef& o = deleted_[i];
    out_.newPaths[n->Path] = n;
    out_.oldPaths[o->Path] = o;
    alive_[i] = false;
  }

  void Record(std::size_t i, const FolderRef& n) {
    const std::size_t r = out_.renames.size();
    out_.renames.push_back(RenamedFolder{false, deleted_[i], n});
    byOld_[PathKey(deleted_[i]->Path.String())].push_back(r);
    byNew_[PathKey(n->Path.String())].push_back(r);
    Account(i, n);
  }

  void Collision(const Folder& o) {
    auto it = moved_.find(o.Path.DirOrRoot());
    if (it == moved_.end()) return;
    const std::string name = o.Path.Base();
    FolderDiffSlice kept;
    for (FolderDiffRef& c : d_.Changed) {
      if (c->Path == it->second) {
        auto pos = std::find(c->DeletedFolders.begin(), c->DeletedFolders.end(), name);
        if (pos != c->DeletedFolders.end()) c->DeletedFolders.erase(pos);
        if (!c->HasChanges()) continue;
      }
      kept.push_back(std::move(c));
    }
    d_.Changed = std::move(kept);
  }

  // A case-only rename whose contents changed a little.
  void Similar(std::size_t i, const FolderRef& n) {
    const FolderRef o = deleted_[i];
    Tree subNew = b_.SubTree(n->Path);
    Tree subOld = a_.SubTree(o->Path);
    auto cmp = diffNoRename(d_.context, subOld, subNew);
    if (!cmp) Stop(cmp.error().Message());
    const double count = static_cast<double>(subNew.Stats().Folders + subNew.Stats().Files);
    const double ratio =
        static_cast<double>(cmp->Added.size() + cmp->Deleted.size() + cmp->Renamed.size()) / count;
    if (!(ratio < 0.1) || !cmp->Renamed.empty()) return;
    for (FolderDiffRef& c : cmp->Changed) {
      Path newPath = n->Path.JoinRel(c->Path);
      moved_[o->Path.JoinRel(c->Path)] = newPath;
      c->Path = newPath;
      d_.Changed.push_back(c);
    }
    for (FolderRef& f : cmp->Added) {
      f->Path = n->Path.JoinRel(f->Path);
      d_.Added.push_back(f);
    }
    Record(i, n);
  }

  TreeDiff& d_;
  const Tree& a_;
  const Tree& b_;
  SubtreeDigests oldDigests_, newDigests_;
  FolderSlice deleted_;
  std::vector<bool> alive_;
  std::unordered_map<std::string, std::vector<std::size_t>> byCase_, emptyByPath_, byOld_, byNew_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> byDigest_;
  std::unordered_map<Path, Path> moved_;
  RenameResult out_;
};

}  // namespace

RenameResult detectRenames(const Context& ctx, TreeDiff& d, const Tree& a, const Tree& b, bool noRename) {
  (void)ctx;  // the difference carries the same context
  if (noRename) return {};
  return Detector(d, a, b).Run();
}

}  // namespace qorsa::model::internal
