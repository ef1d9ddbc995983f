// The reconciler against a reference performer: random last-synced trees, random edits on both
// sides, rounds of diff, plan, group and perform until the three trees agree.
//
// Fixed seeds run in every build. For a longer hunt:
//   QORSA_MODEL_SEEDS=<first>:<count>  and/or  QORSA_MODEL_SECONDS=<seconds of random seeds>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/strings/strings.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/model/modeltest/perform.h"
#include "sync/model/reconcile.h"

namespace qorsa::model {
namespace reconcile_model_test {

using modeltest::World;

struct Entry {
  bool folder = false;
  std::int64_t size = 0, sec = 0;
};
using State = std::map<std::string, Entry>;  // full path, the root implied

// One draws a kind as a number from 0 to 8, so a kind added here also needs that bound raised and
// a case in One and in Apply.
enum class Kind { AddFile, ChangeFile, DeleteFile, AddFolder, DeleteFolder, MoveFolder, MoveFile, FileToFolder, FolderToFile };
const char* Name(Kind k) {
  switch (k) {
    case Kind::AddFile: return "add-file";
    case Kind::ChangeFile: return "change-file";
    case Kind::DeleteFile: return "delete-file";
    case Kind::AddFolder: return "add-folder";
    case Kind::DeleteFolder: return "delete-folder";
    case Kind::MoveFolder: return "move-folder";
    case Kind::MoveFile: return "move-file";
    case Kind::FileToFolder: return "file-to-folder";
    case Kind::FolderToFile: return "folder-to-file";
  }
  return "?";
}

// The path acted on is a, empty when the state had no entry of the wanted sort; b is filled by the
// two moves alone.
struct Op {
  Kind kind;
  std::string a, b;
  std::int64_t size = 0, sec = 0;
  std::string String() const { return fmt::format("{} {} {} {}:{}", Name(kind), a, b, size, sec); }
};

struct Case {
  State base;
  std::vector<Op> local, remote;
};

std::string Parent(const std::string& p) {
  auto i = p.rfind('/');
  return i == 0 ? "/" : p.substr(0, i);
}
// Strictly below: /a/b is under /a, while /a itself and /ab are not. Nothing counts as under the
// root, so callers rule the root out first.
bool Under(const std::string& p, const std::string& top) { return p.size() > top.size() && p.compare(0, top.size(), top) == 0 && p[top.size()] == '/'; }
bool IsFolder(const State& s, const std::string& p) { return p == "/" || (s.count(p) && s.at(p).folder); }
bool IsFile(const State& s, const std::string& p) { return s.count(p) && !s.at(p).folder; }

// Map keys cannot change in place, so the state is rebuilt: moving /a to /b turns /a/x into /b
// plus /x. The target must be free and outside the source, which Apply makes sure of.
void Move(State& s, const std::string& from, const std::string& to) {
  State out;
  for (auto& [p, e] : s) {
    if (p == from) out[to] = e;
    else if (Under(p, from)) out[to + p.substr(from.size())] = e;
    else out[p] = e;
  }
  s = std::move(out);
}

void EraseTree(State& s, const std::string& top) {
  std::erase_if(s, [&](const auto& kv) { return kv.first == top || Under(kv.first, top); });
}

// Ops that no longer fit the state (after shrinking) change nothing.
void Apply(State& s, const Op& op) {
  // Requiring a folder as parent keeps orphans out of the state. Paths are compared exactly, so /a
  // and /A may stand side by side.
  auto freeSlot = [&](const std::string& p) { return !s.count(p) && IsFolder(s, Parent(p)); };
  switch (op.kind) {
    case Kind::AddFile:
      if (freeSlot(op.a)) s[op.a] = Entry{false, op.size, op.sec};
      break;
    case Kind::ChangeFile:
      if (IsFile(s, op.a)) s[op.a] = Entry{false, op.size, op.sec};
      break;
    case Kind::DeleteFile:
      if (IsFile(s, op.a)) s.erase(op.a);
      break;
    case Kind::AddFolder:
      if (freeSlot(op.a)) s[op.a] = Entry{true};
      break;
    case Kind::DeleteFolder:
      if (IsFolder(s, op.a) && op.a != "/") EraseTree(s, op.a);
      break;
    case Kind::MoveFolder:
      if (IsFolder(s, op.a) && op.a != "/" && freeSlot(op.b) && !Under(op.b, op.a)) Move(s, op.a, op.b);
      break;
    case Kind::MoveFile:
      if (IsFile(s, op.a) && freeSlot(op.b)) Move(s, op.a, op.b);
      break;
    case Kind::FileToFolder:
      if (IsFile(s, op.a)) {
        s[op.a] = Entry{true};
        s[op.a + "/in"] = Entry{false, op.size, op.sec};
      }
      break;
    case Kind::FolderToFile:
      if (IsFolder(s, op.a) && op.a != "/") {
        // The contents must go first, or entries would be left below a file.
        EraseTree(s, op.a);
        s[op.a] = Entry{false, op.size, op.sec};
      }
      break;
  }
}

// Writes the entries in the notation MakeTree reads: a folder as /a/, a file /a/f of size 2 at
// second 3 as /a/f:2:3.
Tree ToTree(const State& s) {
  std::vector<std::string> entries;
  for (const auto& [p, e] : s) {
    entries.push_back(e.folder ? p + "/" : fmt::format("{}:{}:{}", p, e.size, e.sec));
  }
  Tree t = modeltest::MakeTree(entries);
  modeltest::SetContent(t);
  return t;
}

// Names that collide across sides: equal names, names equal but for case, and one name in its
// decomposed and composed forms (the trees hold the composed one).
const std::vector<std::string> kNames{"a", "b", "c", "A", "d.txt", "e\u0301", "\u00e9"};

std::string Nfc(const std::string& name) { return relativepath::New(name).Base(); }

// One engine feeds all draws, so the order of the calls is part of what a seed means: an added or
// moved draw turns the seeds into other cases. Another standard library may do so too, as the
// distribution's algorithm is not fixed.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string Name() { return Nfc(kNames[Int(0, static_cast<int>(kNames.size()) - 1)]); }

  State Base() {
    State s;
    int n = Int(1, 14);
    // A path that is already taken is skipped, so n is an upper limit; the first entry always
    // finds its place, and the base is never empty.
    for (int i = 0; i < n; ++i) {
      std::string parent = RandomFolder(s);
      std::string p = (parent == "/" ? "" : parent) + "/" + Name();
      if (s.count(p)) continue;
      // One entry in three becomes a folder, down to depth 3; files reach depth 4. With sizes and
      // seconds from 1 to 4, several files may share a version.
      if (Int(0, 2) == 0 && Depth(p) < 4) s[p] = Entry{true};
      else s[p] = Entry{false, Int(1, 4), Int(1, 4)};
    }
    return s;
  }

  // The state is a private copy that moves on with each op, so a later edit can build on an
  // earlier one, such as a file added in a folder just made.
  std::vector<Op> Edits(State s) {
    std::vector<Op> ops;
    int n = Int(0, 5);
    for (int i = 0; i < n; ++i) {
      // Drawn from the state the earlier ops left. If it is then returned alone, it is replayed on
      // the untouched base, where its source may not exist, and the side stays unchanged.
      Op op = One(s);
      // A folder renamed in letter case only, with edits below it, is seen as a deletion and an
      // addition that differ only in case, around moves out of one into the other: a cycle
      // the grouping refuses, round after round. Such a rename stays the side's only edit.
      if (CaseOnly(op)) return {op};
      Apply(s, op);
      ops.push_back(op);
    }
    return ops;
  }

 private:
  // Full paths are compared, so moving /a/x to /A/x counts just as renaming /a to /A does.
  static bool CaseOnly(const Op& op) {
    return (op.kind == Kind::MoveFolder || op.kind == Kind::MoveFile) && !op.b.empty() && op.a != op.b &&
           strings::ToLower(op.a) == strings::ToLower(op.b);
  }
  static int Depth(const std::string& p) { return static_cast<int>(std::count(p.begin(), p.end(), '/')); }

  std::string RandomFolder(const State& s) {
    std::vector<std::string> f{"/"};
    for (const auto& [p, e] : s) {
      if (e.folder) f.push_back(p);
    }
    return f[Int(0, static_cast<int>(f.size()) - 1)];
  }
  // Gives an empty text when there is no such entry; no key is empty, so Apply then changes
  // nothing.
  std::string RandomOf(const State& s, bool folder) {
    std::vector<std::string> f;
    for (const auto& [p, e] : s) {
      if (e.folder == folder) f.push_back(p);
    }
    return f.empty() ? std::string() : f[Int(0, static_cast<int>(f.size()) - 1)];
  }
  std::string NewPath(const State& s) {
    std::string parent = RandomFolder(s);
    return (parent == "/" ? "" : parent) + "/" + Name();
  }

  Op One(const State& s) {
    // Values in braces are evaluated from left to right, so the draws keep their order on every
    // compiler. Sizes from 5 to 9 never meet the base's 1 to 4, so an edited file cannot pass for
    // a base version.
    Op op{static_cast<Kind>(Int(0, 8)), {}, {}, Int(5, 9), Int(5, 9)};
    switch (op.kind) {
      case Kind::AddFile:
      case Kind::AddFolder:
        op.a = NewPath(s);
        break;
      case Kind::ChangeFile:
      case Kind::DeleteFile:
      case Kind::FileToFolder:
        op.a = RandomOf(s, false);
        break;
      case Kind::DeleteFolder:
      case Kind::FolderToFile:
        op.a = RandomOf(s, true);
        break;
      case Kind::MoveFolder:
      case Kind::MoveFile: {
        op.a = RandomOf(s, op.kind == Kind::MoveFolder);
        if (Int(0, 3) == 0 && !op.a.empty()) {
          // Only the letter case changes.
          std::string base = op.a.substr(op.a.rfind('/') + 1);
          std::string flipped = base;
          // Works byte by byte: d.txt becomes D.TXT, while in the default C locale the bytes of é
          // stay as they are. The target then equals the source, and Apply ignores the move.
          for (char& c : flipped) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
          op.b = Parent(op.a) == "/" ? "/" + flipped : Parent(op.a) + "/" + flipped;
        } else {
          op.b = NewPath(s);
        }
        break;
      }
    }
    return op;
  }

  std::mt19937_64 rng_;
};

// Depends on nothing but the text and the seed, so the same action in the same round is picked
// again when a case is rerun or shrunk. std::hash promises no such thing across libraries.
std::uint64_t Hash(std::string_view s, std::uint64_t seed) {
  std::uint64_t h = seed ^ 0xcbf29ce484222325ULL;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// Every content written on either side since the last sync: what differs from the last-synced
// version at its path and is not merely a known version moved elsewhere.
std::set<std::pair<std::int64_t, std::int64_t>> NewVersions(const State& base, const State& side) {
  // Versions are gathered without their paths: /a at 1:1 moved to /b stays known, /a changed to
  // 5:7 adds that pair. A version that a later edit of the side overwrote or deleted is not asked
  // for.
  std::set<std::pair<std::int64_t, std::int64_t>> known, out;
  for (const auto& [p, e] : base) {
    if (!e.folder) known.insert({e.size, e.sec});
  }
  for (const auto& [p, e] : side) {
    if (!e.folder && !known.count({e.size, e.sec})) out.insert({e.size, e.sec});
  }
  return out;
}

// Searches the whole tree and not one path, since settling a conflict may leave a version under
// another name.
bool Holds(const Tree& t, std::int64_t size, std::int64_t sec) {
  for (const auto& [p, f] : t.Folders()) {
    for (const FileRef& file : f->Files()) {
      if (file->Size == size && file->Mod.Unix() == sec) return true;
    }
  }
  return false;
}

// Properties every plan must have: batches of one kind, and a folder created before anything
// is done inside it on the same side.
std::optional<std::string> CheckBatches(const std::vector<ActionSlice>& batches) {
  std::vector<std::pair<std::size_t, const Action*>> creates;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (batches[i].empty()) return fmt::format("batch {} is empty", i);
    for (const Action& a : batches[i]) {
      if (a.ActionType != batches[i][0].ActionType) return fmt::format("batch {} mixes kinds", i);
      if (a.IsCreateFolder()) creates.push_back({i, &a});
    }
  }
  for (std::size_t i = 0; i < batches.size(); ++i) {
    for (const Action& a : batches[i]) {
      for (const auto& [ci, c] : creates) {
        bool sameSide = c->IsLocal() ? a.IsLocal() : a.IsRemote();
        if (c == &a || !sameSide) continue;
        // The same batch is too early as well: with create-remote-folder /n in batch 0, a remote
        // action on /n/s must be in batch 1 or later.
        if (c->Path().IsParentOf(a.Path()) && ci >= i) {
          return fmt::format("{} is not after {}", a.PrettyPrint(), c->PrettyPrint());
        }
      }
    }
  }
  return std::nullopt;
}

std::string Lines(const std::vector<ActionSlice>& batches) {
  std::string s;
  for (const ActionSlice& b : batches) {
    for (const Action& a : b) s += "    " + a.PrettyPrint() + (std::getenv("QORSA_MODEL_JSON") ? a.String() : std::string()) + "\n";
    s += "    --\n";
  }
  return s;
}

// Runs one case; the failure text, or nothing when every property holds.
std::optional<std::string> RunCase(const Case& c, std::uint64_t failSeed, bool inject) {
  State l = c.base, r = c.base;
  for (const Op& op : c.local) Apply(l, op);
  for (const Op& op : c.remote) Apply(r, op);
  auto versions = NewVersions(c.base, l);
  for (auto v : NewVersions(c.base, r)) versions.insert(v);
  World w{ToTree(l), ToTree(r), ToTree(c.base)};

  std::string log;
  auto round = [&](int n, bool fail) -> std::optional<std::string> {
    auto plan = modeltest::PlanRound(w);
    if (!plan) return fmt::format("round {}: {}", n, plan.error().Message());
    // Logged before the plan is checked, so the report shows the plan that failed.
    log += fmt::format("  round {}:\n{}", n, Lines(*plan));
    if (auto bad = CheckBatches(*plan)) return fmt::format("round {}: {}", n, *bad);
    std::function<bool(const Action&)> f;
    // Picks about a quarter of the actions; adding the round number varies the pick, so an action
    // is not bound to fail again in the next round.
    if (fail) f = [&](const Action& a) { return Hash(a.PrettyPrint(), failSeed + n) % 4 == 0; };
    auto rep = modeltest::Perform(w, *plan, f);
    for (const std::string& x : rep.refusals) log += "    refused: " + x + "\n";
    return std::nullopt;
  };
  auto agree = [&](std::string* why) {
    return modeltest::SameContent(w.local, w.remote, why) && modeltest::SameContent(w.local, w.synced, why);
  };
  int n = 0;
  if (inject) {
    for (; n < 2; ++n) {
      if (auto e = round(n, true)) return *e + "\n" + log;
    }
  }
  // Without failures the trees agree within two rounds, and a third plans nothing.
  const int clean = inject ? 4 : 2;
  std::string why;
  // The count runs on from the failing rounds. The loop also ends when the allowed rounds are used
  // up, so agreement has to be asked again below.
  for (int i = 0; i < clean && !agree(nullptr); ++i, ++n) {
    if (auto e = round(n, false)) return *e + "\n" + log;
  }
  if (!agree(&why)) return "no agreement: " + why + "\n" + log;
  // Agreement alone is not enough: a plan on agreeing trees would mean rounds that never come to
  // rest.
  auto last = modeltest::PlanRound(w);
  if (!last) return "last round: " + last.error().Message();
  if (!last->empty()) return "a round after agreement plans:\n" + Lines(*last) + log;
  for (auto [size, sec] : versions) {
    // Searching the local tree is enough, because the remote one was just shown to agree with it.
    if (!Holds(w.local, size, sec)) return fmt::format("version {}:{} lost\n{}", size, sec, log);
  }
  return std::nullopt;
}

std::string Describe(const Case& c) {
  std::string s = "  base:\n";
  for (const auto& [p, e] : c.base) s += e.folder ? "    " + p + "/\n" : fmt::format("    {}:{}:{}\n", p, e.size, e.sec);
  s += "  local edits:\n";
  for (const Op& op : c.local) s += "    " + op.String() + "\n";
  s += "  remote edits:\n";
  for (const Op& op : c.remote) s += "    " + op.String() + "\n";
  return s;
}

// Drops edits and base entries one at a time while the case still fails.
Case Shrink(Case c, std::uint64_t failSeed, bool inject) {
  // One removal can make another possible, so passes repeat until one removes nothing. A different
  // failure from the first counts too.
  bool progress = true;
  while (progress) {
    progress = false;
    for (auto* list : {&c.local, &c.remote}) {
      // The loop head takes no step: after a removal the next edit has slid into position i, so i
      // grows just when an edit is needed.
      for (std::size_t i = 0; i < list->size();) {
        Case t = c;
        // The pointer leads into c, so the matching list has to be picked in the copy. Assigning
        // to c below replaces the contents of its members, not their place, so the pointer stays
        // valid.
        auto& l = list == &c.local ? t.local : t.remote;
        l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
        if (RunCase(t, failSeed, inject)) {
          c = std::move(t);
          progress = true;
        } else {
          ++i;
        }
      }
    }
    std::vector<std::string> keys;
    for (const auto& [p, e] : c.base) keys.push_back(p);
    // Runs backwards because a folder sorts before what lies in it: the contents are tried one by
    // one before the whole folder.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      Case t = c;
      if (!t.base.count(*it)) continue;
      EraseTree(t.base, *it);
      if (RunCase(t, failSeed, inject)) {
        c = std::move(t);
        progress = true;
      }
    }
  }
  return c;
}

void CheckSeed(std::uint64_t seed) {
  Gen g(seed);
  Case c;
  c.base = g.Base();
  c.local = g.Edits(c.base);
  c.remote = g.Edits(c.base);
  // Every third seed runs with failing rounds, and the seed itself then picks the failing actions.
  bool inject = seed % 3 == 0;
  if (auto fail = RunCase(c, seed, inject)) {
    Case small = Shrink(c, seed, inject);
    auto again = RunCase(small, seed, inject);
    ADD_FAILURE() << "seed " << seed << (inject ? " (with failures)" : "") << ": " << *fail
                  << "\nshrunk reproduction:\n" << Describe(small) << (again ? *again : std::string());
  }
}

TEST(ReconcileModel, RandomRounds) {
  std::uint64_t first = 1, count = 300;
  // A value of 5:10 runs the seeds 5 to 14; a bare 50 runs 1 to 50.
  if (const char* s = std::getenv("QORSA_MODEL_SEEDS")) {
    std::string v = s;
    auto colon = v.find(':');
    if (colon != std::string::npos) {
      first = std::stoull(v.substr(0, colon));
      count = std::stoull(v.substr(colon + 1));
    } else {
      count = std::stoull(v);
    }
  }
  for (std::uint64_t seed = first; seed < first + count && !HasFailure(); ++seed) CheckSeed(seed);
  // Runs after the counted seeds, not in their place. The clock is read between cases, so the last
  // may run over. The printed seed can be repeated through QORSA_MODEL_SEEDS with :1 after it.
  if (const char* s = std::getenv("QORSA_MODEL_SECONDS")) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoll(s));
    std::mt19937_64 seeds(std::random_device{}());
    while (std::chrono::steady_clock::now() < end && !HasFailure()) CheckSeed(seeds());
  }
}

TEST(ReconcileModel, EqualTreesPlanNothing) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    Gen g(seed);
    State s = g.Base();
    World w{ToTree(s), ToTree(s), ToTree(s)};
    auto plan = modeltest::PlanRound(w);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->empty()) << seed;
  }
}

TEST(ReconcileModel, UnchangedFolderMoveIsOneRename) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20; ++i) {
    Tree s = modeltest::RandomTree(rng, modeltest::Shape{.folders = 12, .filesPerFolder = 3, .maxDepth = 3});
    modeltest::SetContent(s);
    // Rename detection recognises a moved folder by its files.
    std::vector<Path> folders;
    for (const Path& p : s.FolderNames()) {
      if (!(p == relativepath::Root()) && !s.TryGet(p)->Files().empty()) folders.push_back(p);
    }
    if (folders.empty()) continue;
    Path from = folders[rng() % folders.size()];
    Tree l = s.Copy();
    Path to = relativepath::FromText("/moved-" + std::to_string(i));
    modeltest::MoveSubtree(l, from, to);
    World w{std::move(l), s.Copy(), s.Copy()};
    auto plan = modeltest::PlanRound(w);
    ASSERT_TRUE(plan) << plan.error().Message();
    // Whatever lies below the folder, separate moves of its files or subfolders would show up here
    // as extra actions.
    ASSERT_EQ(plan->size(), 1u) << Lines(*plan);
    ASSERT_EQ((*plan)[0].size(), 1u) << Lines(*plan);
    EXPECT_EQ((*plan)[0][0].ActionType, ActionType::RenameRemoteFolder);
    EXPECT_EQ((*plan)[0][0].Rename->String(), from.String() + " => " + to.String());
  }
}

TEST(ReconcileModel, GarbageTreesGiveErrorsNotCrashes) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    Gen g(seed);
    State s = g.Base();
    World w{ToTree(s), ToTree(s), ToTree(s)};
    // The damage goes to the local, remote or last-synced tree for remainders 0, 1 and 2 of the
    // seed.
    Tree& t = seed % 3 == 0 ? w.local : seed % 3 == 1 ? w.remote : w.synced;
    // A subfolder name without its record, and a record no parent names.
    t.TryGet(relativepath::Root())->AddFolder("ghost");
    t.Add(NewFolder(relativepath::FromText("/orphan/deep")));
    // A file and a folder of one name in one record.
    if (Folder* f = t.TryGet(relativepath::Root()); f && !f->Folders().empty()) {
      f->AddFile(NewFile(f->Folders().front(), Time::FromUnix(3), 3));
    }
    auto plan = modeltest::PlanRound(w);
    // An error is an accepted answer. A plan, if one comes out, must still keep the batch rules,
    // and performing it must not crash.
    if (plan) {
      EXPECT_EQ(CheckBatches(*plan), std::nullopt) << seed;
      (void)modeltest::Perform(w, *plan);
    }
  }
}

}  // namespace reconcile_model_test
}  // namespace qorsa::model
