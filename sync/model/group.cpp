// Grouping: the actions of a round into batches of one kind, each after what it waits for.
//
// The dependency rules compare paths: equal, equal ignoring case, ancestor of. Each kind's
// bucket is indexed by the paths its rules ask about, so finding what an action waits for
// costs a lookup per rule and per ancestor instead of a scan of the bucket; the matches are
// put back into bucket order, which gives the same dependencies as the scan.
#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/strings/strings.h"
#include "sync/model/reconcile.h"

namespace qorsa::model {

const Error& ErrCircularDependency() {
  static const Error err = errors::NewSentinel("Circular dependency found in actions");
  return err;
}

namespace {

using T = ActionType;
constexpr int kKinds = 24;

int K(T t) { return static_cast<int>(t); }

// Path equality ignores one trailing "/"; keys drop it.
std::string KeyOf(const Path& p) {
  const std::string& s = p.String();
  if (s.size() > 1 && s.back() == '/') return s.substr(0, s.size() - 1);
  if (s.empty()) return "/";
  return s;
}
std::string FoldKey(const Path& p) { return strings::ToLower(KeyOf(p)); }

// The proper ancestors of p, as keys, the root first.
std::vector<std::string> AncestorKeys(const Path& p) {
  std::vector<std::string> out;
  std::string k = KeyOf(p);
  if (k == "/") return out;
  out.push_back("/");
  for (std::size_t i = 1; i < k.size(); ++i) {
    if (k[i] == '/') out.push_back(k.substr(0, i));
  }
  return out;
}

bool IsRenameKind(T t) {
  return t == T::RenameRemoteFolder || t == T::RenameLocalFolder || t == T::RenameLocalFile || t == T::RenameRemoteFile ||
         t == T::BothRenamedFolder;
}
bool InLocalGroup(T t) {
  return t == T::CreateLocalFolder || t == T::Download || t == T::RenameLocalFolder || t == T::RenameLocalFile ||
         t == T::DeleteLocalFolder || t == T::DeleteLocalFile || t == T::BothRenamedFolder;
}
bool InRemoteGroup(T t) {
  return t == T::Upload || t == T::CreateRemoteFolder || t == T::DeleteRemoteFolder || t == T::RenameRemoteFolder ||
         t == T::RenameRemoteFile || t == T::DeleteRemoteFile || t == T::BothRenamedFolder;
}

using Buckets = std::array<ActionSlice, kKinds>;
using Index = std::unordered_map<std::string, std::vector<std::size_t>>;

// A bucket's lookups: by path, by path ignoring case, by rename source, by source ignoring case,
// by rename target, by every folder above the source.
enum Lookup { kPath, kFold, kSource, kSourceFold, kTarget, kSourceAncestor, kLookups };
using BucketIndex = std::array<std::optional<Index>, kLookups>;

class Grouper {
 public:
  explicit Grouper(Buckets& b) : b_(b) {}

  Result<std::vector<ActionSlice>> Run() {
    // Dependencies of every action, as (kind, position) pairs.
    std::array<std::vector<std::vector<std::pair<int, std::size_t>>>, kKinds> deps;
    bool any = false;
    for (int k = 1; k < kKinds; ++k) {
      deps[k].resize(b_[k].size());
      for (std::size_t i = 0; i < b_[k].size(); ++i) {
        deps[k][i] = Find(b_[k][i]);
        any = any || !deps[k][i].empty();
      }
    }
    std::vector<ActionSlice> batches;
    if (!any) {
      for (int k = 1; k < kKinds; ++k) {
        if (!b_[k].empty()) batches.push_back(std::move(b_[k]));
      }
      return Dedupe(std::move(batches));
    }
    // The level of an action is one after the latest level of what it waits for.
    std::array<std::vector<int>, kKinds> level;
    for (int k = 1; k < kKinds; ++k) level[k].assign(b_[k].size(), -1);
    constexpr int kVisiting = -2;
    int maxLevel = 0;
    for (int k = 1; k < kKinds; ++k) {
      for (std::size_t i = 0; i < b_[k].size(); ++i) {
        if (level[k][i] >= 0) continue;
        // Depth-first without recursion; a node met again while visiting closes a cycle.
        std::vector<std::pair<std::pair<int, std::size_t>, std::size_t>> stack{{{k, i}, 0}};
        level[k][i] = kVisiting;
        while (!stack.empty()) {
          auto& [node, next] = stack.back();
          auto [nk, ni] = node;
          const auto& ds = deps[nk][ni];
          if (next < ds.size()) {
            auto [dk, di] = ds[next++];
            if (level[dk][di] == kVisiting) {
              log::Printf("ERROR: dependency");
              return errors::Fail(ErrCircularDependency());
            }
            if (level[dk][di] < 0) {
              level[dk][di] = kVisiting;
              stack.push_back({{dk, di}, 0});
            }
            continue;
          }
          int l = 0;
          for (auto [dk, di] : ds) l = std::max(l, level[dk][di] + 1);
          level[nk][ni] = l;
          maxLevel = std::max(maxLevel, l);
          stack.pop_back();
        }
      }
    }
    // The lookups are as large as the plan and no longer needed; each bucket goes once its last
    // level is taken, so that the plan is held about once while it moves into its batches.
    ix_ = {};
    deps = {};
    std::array<int, kKinds> lastLevel;
    for (int k = 1; k < kKinds; ++k) lastLevel[k] = level[k].empty() ? -1 : *std::ranges::max_element(level[k]);
    for (int l = 0; l <= maxLevel; ++l) {
      for (int k = 1; k < kKinds; ++k) {
        if (lastLevel[k] < l) continue;
        const auto count = static_cast<std::size_t>(std::ranges::count(level[k], l));
        if (count == 0) continue;
        if (count == b_[k].size()) {
          // A bucket on one level is the batch itself: moving it action by action would hold it
          // twice.
          batches.push_back(std::exchange(b_[k], {}));
          continue;
        }
        ActionSlice batch;
        batch.reserve(count);
        for (std::size_t i = 0; i < b_[k].size(); ++i) {
          if (level[k][i] == l) batch.push_back(std::move(b_[k][i]));  // each action has one level
        }
        batches.push_back(std::move(batch));
        if (lastLevel[k] == l) ActionSlice().swap(b_[k]);
      }
    }
    return Dedupe(std::move(batches));
  }

 private:
  static std::vector<ActionSlice> Dedupe(std::vector<ActionSlice> batches) {
    for (ActionSlice& b : batches) RemoveDuplicatesInPlace(b);
    return batches;
  }

  // Each lookup is built when first asked for: most are never asked for, the buckets of
  // transfers least of all, and those are as large as the plan.
  const Index& Ix(T c, Lookup which) {
    std::optional<Index>& slot = ix_[K(c)][which];
    if (slot) return *slot;
    Index& ix = slot.emplace();
    const ActionSlice& bucket = b_[K(c)];
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      const Action& a = bucket[i];
      switch (which) {
        case kPath:
          ix[KeyOf(a.Path())].push_back(i);
          break;
        case kFold:
          ix[FoldKey(a.Path())].push_back(i);
          break;
        case kSource:
          ix[KeyOf(a.Rename->From)].push_back(i);
          break;
        case kSourceFold:
          ix[FoldKey(a.Rename->From)].push_back(i);
          break;
        case kTarget:
          ix[KeyOf(a.Rename->To)].push_back(i);
          break;
        case kSourceAncestor:
          for (const std::string& anc : AncestorKeys(a.Rename->From)) ix[anc].push_back(i);
          break;
        case kLookups:
          break;
      }
    }
    return ix;
  }

  using Matches = std::vector<std::size_t>;
  const Matches& At(const Index& ix, const std::string& key) {
    static const Matches kNone;
    auto it = ix.find(key);
    return it == ix.end() ? kNone : it->second;
  }

  // C of kind c whose path, source or target (by which) is p or an ancestor of p.
  Matches AncestorOrEqual(const Index& ix, const Path& p, bool orEqual) {
    Matches m;
    for (const std::string& k : AncestorKeys(p)) {
      const Matches& x = At(ix, k);
      m.insert(m.end(), x.begin(), x.end());
    }
    if (orEqual) {
      const Matches& x = At(ix, KeyOf(p));
      m.insert(m.end(), x.begin(), x.end());
    }
    return m;
  }

  std::vector<std::pair<int, std::size_t>> Find(const Action& a) {
    std::vector<std::pair<int, std::size_t>> out;
    auto add = [&](T c, Matches m) {
      std::sort(m.begin(), m.end());
      m.erase(std::unique(m.begin(), m.end()), m.end());
      for (std::size_t i : m) {
        if (&b_[K(c)][i] != &a) out.push_back({K(c), i});
      }
    };
    const T t = a.ActionType;
    const bool rename = IsRenameKind(t);
    const Path anchor = rename ? a.Rename->To : a.Parent;
    const Path path = a.Path();
    // Renames above the anchor: a rename waits for a folder rename strictly above its target,
    // anything else for one at or above its folder.
    auto renamedAbove = [&](T c) {
      return rename ? AncestorOrEqual(Ix(c, kTarget), a.Rename->To, false) : AncestorOrEqual(Ix(c, kTarget), a.Parent, true);
    };
    if (InLocalGroup(t)) {
      add(T::CreateLocalFolder, AncestorOrEqual(Ix(T::CreateLocalFolder, kPath), anchor, true));
      add(T::RenameLocalFolder, renamedAbove(T::RenameLocalFolder));
      // Not only downloads: the last-synced tree learns the other side's folder rename first,
      // so every action below it is checked against the records at their new place.
      if (t != T::BothRenamedFolder) add(T::RenameRemoteFolder, renamedAbove(T::RenameRemoteFolder));
    }
    if (InRemoteGroup(t)) {
      add(T::CreateRemoteFolder, AncestorOrEqual(Ix(T::CreateRemoteFolder, kPath), anchor, true));
      add(T::RenameRemoteFolder, renamedAbove(T::RenameRemoteFolder));
      if (t != T::BothRenamedFolder) add(T::RenameLocalFolder, renamedAbove(T::RenameLocalFolder));
    }
    auto eq = [&](T c, Lookup which, const Path& p) { add(c, At(Ix(c, which), KeyOf(p))); };
    auto eqFold = [&](T c, Lookup which, const Path& p) { add(c, At(Ix(c, which), FoldKey(p))); };
    auto below = [&](T c, const Path& p) { add(c, At(Ix(c, kSourceAncestor), KeyOf(p))); };
    switch (t) {
      case T::CreateLocalFolder:
        eq(T::DeleteLocalFile, kPath, path);
        eq(T::RenameLocalFile, kSource, path);
        eqFold(T::DeleteLocalFolder, kFold, path);
        break;
      case T::Download:
        eq(T::DeleteLocalFolder, kPath, path);
        eq(T::RenameLocalFolder, kSource, path);
        break;
      case T::Upload:
        eq(T::DeleteRemoteFolder, kPath, path);
        eq(T::RenameRemoteFolder, kSource, path);
        add(T::RenameLocalFolder, AncestorOrEqual(Ix(T::RenameLocalFolder, kTarget), path, false));
        add(T::CreateRemoteFolder, AncestorOrEqual(Ix(T::CreateRemoteFolder, kPath), path, false));
        break;
      case T::CreateRemoteFolder:
        eqFold(T::DeleteRemoteFile, kFold, path);
        eq(T::RenameRemoteFile, kSource, path);
        eqFold(T::DeleteRemoteFolder, kFold, path);
        break;
      case T::DeleteRemoteFolder:
        below(T::RenameRemoteFile, path);
        below(T::RenameRemoteFolder, path);
        break;
      case T::RenameRemoteFolder:
        eq(T::DeleteRemoteFile, kPath, a.Rename->To);
        eq(T::RenameRemoteFile, kSource, a.Rename->To);
        below(T::RenameRemoteFolder, a.Rename->From);
        break;
      case T::RenameLocalFolder:
        eq(T::DeleteLocalFile, kPath, a.Rename->To);
        eq(T::RenameLocalFile, kSource, a.Rename->To);
        break;
      case T::RenameLocalFile:
        eq(T::DeleteLocalFolder, kPath, a.Rename->To);
        eq(T::RenameLocalFolder, kSource, a.Rename->To);
        break;
      case T::RenameRemoteFile: {
        eqFold(T::DeleteRemoteFolder, kFold, a.Rename->To);
        eq(T::RenameRemoteFolder, kSource, a.Rename->To);
        eqFold(T::DeleteRemoteFile, kFold, a.Rename->To);
        Matches m;
        for (std::size_t i : At(Ix(T::RenameRemoteFile, kSourceFold), FoldKey(a.Rename->To))) {
          const Action& c = b_[K(T::RenameRemoteFile)][i];
          if (!(c.Rename->From.Equal(a.Rename->From) && c.Rename->To.Equal(a.Rename->To))) m.push_back(i);
        }
        add(T::RenameRemoteFile, m);
        break;
      }
      case T::DeleteLocalFolder:
        below(T::RenameLocalFile, path);
        below(T::RenameLocalFolder, path);
        break;
      default:
        break;
    }
    return out;
  }

  Buckets& b_;
  std::array<BucketIndex, kKinds> ix_;
};

// The first rows of the fixed orders for the common mixes, by kind.
std::optional<std::vector<T>> SimpleOrder(const Buckets& b) {
  std::vector<T> present;
  for (int k = 1; k < kKinds; ++k) {
    if (!b[k].empty()) present.push_back(static_cast<T>(k));
  }
  auto is = [&](std::vector<T> kinds) {
    std::sort(kinds.begin(), kinds.end());
    return kinds == present;
  };
  const T pfile = T::PersistBothKnownFile, pfolder = T::PersistBothKnownFolder, crf = T::CreateRemoteFolder,
          clf = T::CreateLocalFolder, up = T::Upload, down = T::Download;
  for (bool withFile : {false, true}) {
    for (bool withFolder : {false, true}) {
      std::vector<T> kinds{crf, clf, up, down};
      if (withFile) kinds.push_back(pfile);
      if (withFolder) kinds.push_back(pfolder);
      if (!is(kinds)) continue;
      std::vector<T> order;
      if (withFile) order.push_back(pfile);
      if (withFolder) order.push_back(pfolder);
      order.insert(order.end(), {crf, clf, up, down});
      return order;
    }
  }
  const std::vector<std::pair<std::vector<T>, std::vector<T>>> rows{
      {{crf}, {crf}},
      {{clf}, {clf}},
      {{down, clf}, {clf, down}},
      {{up, crf}, {crf, up}},
      {{pfolder, clf}, {pfolder, clf}},
      {{pfolder, crf}, {pfolder, crf}},
      {{pfile, down, clf}, {pfile, clf, down}},
      {{pfile, up, crf}, {pfile, crf, up}},
  };
  for (const auto& [kinds, order] : rows) {
    if (is(kinds)) return order;
  }
  return std::nullopt;
}

// p with the prefix from replaced by to, when p lies at or below from.
std::optional<Path> Repath(const Path& p, const Path& from, const Path& to) {
  if (p.IsEmpty()) return std::nullopt;
  auto rel = p.RelativeTo(from);
  if (!rel) return std::nullopt;
  return to.JoinRel(*rel);
}

// A file and a folder that want one name: the one already in the cloud moves aside. Actions
// about the contents of a folder moved aside follow it to its new name.
void CleanUpClashes(Buckets& b) {
  ActionSlice& uploads = b[K(T::Upload)];
  ActionSlice& clf = b[K(T::CreateLocalFolder)];
  std::unordered_map<std::string, std::vector<std::size_t>> clfByPath;
  for (std::size_t i = 0; i < clf.size(); ++i) clfByPath[KeyOf(clf[i].Path())].push_back(i);
  std::vector<bool> gone(clf.size(), false);
  std::vector<std::pair<Path, Path>> moved;
  // A folder the cloud renamed onto the name: it moves aside in the cloud, and locally arrives
  // under that name.
  std::unordered_map<std::string, std::vector<std::size_t>> folderMovesByTarget;
  ActionSlice& folderMoves = b[K(T::RenameLocalFolder)];
  for (std::size_t i = 0; i < folderMoves.size(); ++i) folderMovesByTarget[KeyOf(folderMoves[i].Rename->To)].push_back(i);
  // A local file that arrives in the cloud by upload or by a move.
  auto arrives = [&](const Path& file) {
    if (auto m = folderMovesByTarget.find(KeyOf(file)); m != folderMovesByTarget.end()) {
      Action r;
      r.ActionType = T::RenameRemoteFolder;
      r.Parent = file.DirOrRoot();
      r.Rename = model::Rename{file, file.DirOrRoot().Join(file.Base() + std::string(kConflictWithFile))};
      r.IgnoreSaveError = true;
      b[K(T::RenameRemoteFolder)].push_back(r);
      moved.push_back({r.Rename->From, r.Rename->To});
      for (std::size_t i : m->second) folderMoves[i].Rename.Mutable().To = r.Rename->To;
      folderMovesByTarget.erase(m);
      return;
    }
    auto it = clfByPath.find(KeyOf(file));
    if (it == clfByPath.end()) return;
    // Repeats of the creation go with it; one move aside serves them all.
    std::optional<std::size_t> first;
    for (std::size_t i : it->second) {
      if (gone[i]) continue;
      gone[i] = true;
      if (!first) first = i;
    }
    if (first) {
      const Action c = clf[*first];
      Action r;
      r.ActionType = T::RenameRemoteFolder;
      r.Parent = c.Parent;
      r.Rename = model::Rename{c.Path(), c.Parent.Join(c.Path().Base() + std::string(kConflictWithFile))};
      r.IgnoreSaveError = true;
      b[K(T::RenameRemoteFolder)].push_back(r);
      moved.push_back({r.Rename->From, r.Rename->To});
      // The folder still comes down, under the name it now has in the cloud.
      Action back;
      back.ActionType = T::CreateLocalFolder;
      back.Parent = c.Parent;
      back.FolderName = r.Rename->To.Base();
      Action next = back;
      next.ActionType = T::AddToParent;
      back.Next = std::make_shared<const Action>(next);
      clf.push_back(back);
      gone.push_back(false);
    }
  };
  // Each path is made when it is asked about: a list of them all would be as large as the plan.
  for (const Action& u : uploads) arrives(u.Path());
  for (const Action& r : b[K(T::RenameRemoteFile)]) arrives(r.Rename->To);
  ActionSlice keep;
  for (std::size_t i = 0; i < clf.size(); ++i) {
    if (!gone[i]) keep.push_back(clf[i]);
  }
  clf = std::move(keep);

  ActionSlice& downloads = b[K(T::Download)];
  std::unordered_map<std::string, std::vector<std::size_t>> downByPath;
  for (std::size_t i = 0; i < downloads.size(); ++i) downByPath[KeyOf(downloads[i].Path())].push_back(i);
  std::vector<bool> dropped(downloads.size(), false);
  std::unordered_map<std::string, std::vector<std::size_t>> movesByTarget;
  ActionSlice& localMoves = b[K(T::RenameLocalFile)];
  for (std::size_t i = 0; i < localMoves.size(); ++i) movesByTarget[KeyOf(localMoves[i].Rename->To)].push_back(i);
  // Folders that arrive in the cloud: created, or renamed there from the local side.
  ActionSlice folderArrivals = b[K(T::CreateRemoteFolder)];
  for (const Action& m : b[K(T::RenameRemoteFolder)]) {
    if (m.IgnoreSaveError) continue;
    Action c;
    c.Parent = m.Rename->To.DirOrRoot();
    c.FolderName = m.Rename->To.Base();
    folderArrivals.push_back(c);
  }
  for (const Action& c : folderArrivals) {
    const Path aside = c.Parent.Join(c.Path().Base() + std::string(kConflictWithFolder));
    // A file moved in the cloud onto the name: the local copy follows it aside.
    if (auto m = movesByTarget.find(KeyOf(c.Path())); m != movesByTarget.end()) {
      Action r;
      r.ActionType = T::RenameRemoteFile;
      r.Parent = c.Parent;
      r.Rename = model::Rename{c.Path(), aside};
      r.IgnoreSaveError = true;
      b[K(T::RenameRemoteFile)].push_back(r);
      for (std::size_t i : m->second) localMoves[i].Rename.Mutable().To = aside;
      continue;
    }
    auto it = downByPath.find(KeyOf(c.Path()));
    if (it == downByPath.end()) continue;
    bool any = false;
    for (std::size_t i : it->second) {
      any = any || !dropped[i];
      dropped[i] = true;
    }
    if (any) {
      Action r;
      r.ActionType = T::RenameRemoteFile;
      r.Parent = c.Parent;
      r.Rename = model::Rename{c.Path(), aside};
      r.IgnoreSaveError = true;
      b[K(T::RenameRemoteFile)].push_back(r);
    }
  }
  ActionSlice keepDown;
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    if (!dropped[i]) keepDown.push_back(downloads[i]);
  }
  downloads = std::move(keepDown);

  if (moved.empty()) return;
  for (int k = 1; k < kKinds; ++k) {
    for (Action& a : b[k]) {
      for (const auto& [from, to] : moved) {
        if (a.ActionType == T::RenameRemoteFolder && a.IgnoreSaveError && a.Rename->From.Equal(from)) continue;
        if (a.ActionType == T::Upload) continue;  // the local file keeps its name
        bool changed = false;
        if (auto p = Repath(a.Parent, from, to); p && from.IsParentOf(a.Path())) {
          a.Parent = *p;
          changed = true;
        }
        if (auto p = Repath(a.Rename->From, from, to); p && !(a.Rename->From.Equal(from))) {
          a.Rename.Mutable().From = *p;
          changed = true;
        }
        if (auto p = Repath(a.Rename->To, from, to); p && !(a.Rename->To.Equal(from))) {
          a.Rename.Mutable().To = *p;
          changed = true;
        }
        if (changed && a.Next) {
          Action n = *a.Next;
          n.Parent = a.Parent;
          a.Next = std::make_shared<const Action>(n);
        }
      }
    }
  }
}

// Whether one folder creation lies inside another: the fixed orders would put both in one batch.
bool Nested(const ActionSlice& creates) {
  std::unordered_set<std::string> paths;
  for (const Action& a : creates) paths.insert(KeyOf(a.Path()));
  for (const Action& a : creates) {
    for (const std::string& anc : AncestorKeys(a.Path())) {
      if (paths.count(anc)) return true;
    }
  }
  return false;
}

}  // namespace

void RemoveDuplicatesInPlace(ActionSlice& list) {
  // A file move's Path joins its target folder with the old name: the move itself is the key.
  auto keyOf = [](const Action& a) { return a.IsRenameFile() ? a.PathString() : a.Path().String(); };
  // The keys' hashes sorted rather than a map of the keys: a large plan's paths are never all
  // held at once. Only actions of one hash have their keys made again, to tell them apart.
  std::vector<std::pair<std::size_t, std::size_t>> byHash(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) byHash[i] = {std::hash<std::string>{}(keyOf(list[i])), i};
  std::ranges::sort(byHash);
  // The earliest action of each one's key; its own index for the first.
  std::vector<std::size_t> firstOf(list.size());
  for (std::size_t lo = 0; lo < byHash.size();) {
    std::size_t hi = lo + 1;
    while (hi < byHash.size() && byHash[hi].first == byHash[lo].first) ++hi;
    std::vector<std::pair<std::string, std::size_t>> keys;
    for (std::size_t j = lo; j < hi; ++j) keys.emplace_back(hi - lo > 1 ? keyOf(list[byHash[j].second]) : "", byHash[j].second);
    std::ranges::sort(keys);
    for (std::size_t j = 0; j < keys.size(); ++j) {
      firstOf[keys[j].second] = j > 0 && keys[j].first == keys[j - 1].first ? firstOf[keys[j - 1].second] : keys[j].second;
    }
    lo = hi;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    Action& a = list[i];
    // A later action on a path already taken goes, whatever it would do: what it leaves undone
    // is still a difference of the trees, and the next round plans it again.
    if (firstOf[i] != i) continue;
    if (kept != i) list[kept] = std::move(a);
    ++kept;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

ActionSlice RemoveDuplicates(const ActionSlice& list) {
  ActionSlice out = list;
  RemoveDuplicatesInPlace(out);
  return out;
}

Result<std::vector<ActionSlice>> Group(ActionSlice actions) {
  if (actions.empty()) return std::vector<ActionSlice>{};
  std::array<std::size_t, kKinds> counts{};
  for (const Action& a : actions) {
    int k = K(a.ActionType);
    if (k < 1 || k >= kKinds) return errors::Fail(errors::Errorf("unknown action type {}", k));
    ++counts[k];
  }
  // The largest kind keeps the list's own storage and the others move into buckets of their
  // exact size: a large plan is held once, not twice, even while it is split.
  const int big = static_cast<int>(std::ranges::max_element(counts) - counts.begin());
  Buckets b;
  for (int k = 1; k < kKinds; ++k) {
    if (k != big) b[k].reserve(counts[k]);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    Action& a = actions[i];
    if (K(a.ActionType) != big) {
      b[K(a.ActionType)].push_back(std::move(a));
    } else {
      if (kept != i) actions[kept] = std::move(a);
      ++kept;
    }
  }
  actions.erase(actions.begin() + static_cast<std::ptrdiff_t>(kept), actions.end());
  b[big] = std::move(actions);
  // The clash clean-up comes first: the fixed orders below cannot move anything aside.
  CleanUpClashes(b);
  if (auto order = SimpleOrder(b); order && !Nested(b[K(T::CreateLocalFolder)]) && !Nested(b[K(T::CreateRemoteFolder)])) {
    std::vector<ActionSlice> out;
    for (T t : *order) out.push_back(std::move(b[K(t)]));  // each kind once
    return out;
  }
  return Grouper(b).Run();
}

}  // namespace qorsa::model
