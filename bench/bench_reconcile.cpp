// The reconciler on large rounds: planning a round with 100,000 changed files, and grouping
// 100,000 mixed actions into ordered batches.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "bench/smoke.h"
#include "sync/model/modeltest/perform.h"
#include "sync/model/reconcile.h"

namespace {

namespace model = qorsa::model;
using model::Action;
using model::ActionType;
using model::Path;
using model::Tree;
using qorsa::relativepath::FromText;
using qorsa::relativepath::Root;

// Builds a tree with ten subfolders per folder and the files dealt out evenly. With 10,000 folders
// it is four levels deep: d09999 lies in d00998, that in d00098, that in d00008, and that in the
// root.
Tree Wide(int folders, int files) {
  Tree t;
  t.Add(model::NewFolder(Root()));
  std::vector<Path> paths{Root()};
  for (int i = 0; i < folders; ++i) {
    // The root is entry 0, so folder i is entry i + 1 and its parent, entry i / 10, already
    // exists: folder 25 goes into entry 2, d00001. The reference is valid only until the push_back
    // below, which may move the vector's storage.
    const Path& parent = paths[static_cast<std::size_t>(i / 10)];
    Path p = parent.Join(fmt::format("d{:05}", i));
    // A folder is entered twice, by name in its parent and as a record of its own.
    t.TryGet(parent)->AddFolder(p.Base());
    t.Add(model::NewFolder(p));
    paths.push_back(p);
  }
  for (int i = 0; i < files; ++i) {
    // Round robin over the folders, root included: 200,000 files over 10,001 folders make 19 or 20
    // in each.
    model::Folder& f = *t.TryGet(paths[static_cast<std::size_t>(i) % paths.size()]);
    f.AddFile(model::NewFile(fmt::format("f{:07}.txt", i), model::Time::FromUnix(1'700'000'000 + i), 100 + i % 4096));
  }
  qorsa::modeltest::SetContent(t);
  t.ReloadStats();
  return t;
}

// Of 200,000 files, 40,000 changed on each side, 10,000 of them on both, 10,000 moved to
// another folder locally and 10,000 deleted remotely: 100,000 changed files in all.
struct Round {
  Tree synced, local, remote;
};

Round MakeRound() {
  Round r{Wide(qorsa::bench::Size(10'000, 10), qorsa::bench::Size(200'000, 200)), Tree(), Tree()};
  r.local = r.synced.Copy();
  r.remote = r.synced.Copy();
  int i = 0;
  std::vector<Path> folders = r.synced.FolderNames();
  for (const Path& p : folders) {
    model::Folder& l = *r.local.TryGet(p);
    model::Folder& rem = *r.remote.TryGet(p);
    // The list comes from the synced tree, which stays unchanged here, so a file moved into a
    // later folder is not met a second time.
    std::vector<model::FileRef> files = r.synced.TryGet(p)->Files();
    for (const model::FileRef& f : files) {
      // The count runs on across folders, so each value of k stands for a twentieth of the files,
      // 10,000 of 200,000. Value 3 falls in both ranges below and is changed on both sides; 7 and
      // 10 to 19 stay untouched.
      int k = i++ % 20;
      if (k < 4) {  // changed locally
        model::FileRef c = model::NewFile(f->Name, model::Time::FromUnix(f->Mod.Unix() + 1), f->Size + 1);
        l.AddFile(c);
      }
      if (k >= 3 && k < 7) {  // changed remotely
        // Adds 2 where the local change adds 1, so a file changed on both sides ends up with two
        // different versions.
        model::FileRef c = model::NewFile(f->Name, model::Time::FromUnix(f->Mod.Unix() + 2), f->Size + 2);
        rem.AddFile(c);
      }
      if (k == 8) {  // moved locally into the next folder
        model::FileRef c = model::Copy(*f);
        l.RemoveFile(f->Name);
        // i is already past this file, so the first move uses 9: with 10,001 folders, 9 * 7919 %
        // 10001 = 1264. The large factor scatters the targets over the tree. File names are unique
        // across the tree, so a move cannot hit an existing name.
        Path to = folders[(static_cast<std::size_t>(i) * 7919) % folders.size()];
        if (to == p) to = Root();
        r.local.TryGet(to)->AddFile(c);
      }
      if (k == 9) rem.RemoveFile(f->Name);
    }
  }
  qorsa::modeltest::SetContent(r.local);
  qorsa::modeltest::SetContent(r.remote);
  return r;
}

void BM_Plan100kChangedFiles(benchmark::State& state) {
  static Round r = MakeRound();
  std::size_t actions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh copies and both diffs are made while the timer is paused, so only the planning is
    // measured and no pass sees trees that an earlier one has handled.
    Tree l = r.local.Copy(), rem = r.remote.Copy();
    auto ctx = qorsa::modeltest::ContentContext();
    auto ld = model::Diff(ctx, r.synced, l);
    auto rd = model::Diff(ctx, r.synced, rem);
    if (!ld || !rd) state.SkipWithError("diff failed");
    state.ResumeTiming();
    auto plan = model::GetActionsRecovered(*ld, *rd, l, rem);
    if (!plan) state.SkipWithError("planning failed");
    actions = plan->size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["actions"] = static_cast<double>(actions);
}
BENCHMARK(BM_Plan100kChangedFiles)->Unit(benchmark::kMillisecond)->Iterations(qorsa::bench::Iterations(3));

Action Make(ActionType t, std::string parent, std::string file = {}, std::string folder = {}) {
  Action a;
  a.ActionType = t;
  a.Parent = FromText(std::move(parent));
  if (!file.empty()) a.File = model::NewFile(file, model::Time::FromUnix(1), 1);
  a.FolderName = std::move(folder);
  return a;
}

// 100,000 actions: folder creations on both sides with transfers into them, deletions, file
// and folder moves.
model::ActionSlice Mixed() {
  model::ActionSlice out;
  // The limit is on actions, not on i, and is checked between rounds of 12 to 15 actions, so the
  // result can overshoot: the full size stops after i = 8099 with 100,010.
  for (int i = 0; out.size() < qorsa::bench::Size<size_t>(100'000, 100); ++i) {
    std::string top = fmt::format("/t{:04}", i % 1000);
    std::string dir = fmt::format("{}/n{:05}", top, i);
    // The top folders repeat after 1000 rounds, so they are created only in the first 1000. Round
    // 1234 puts /t0234/n01234 into the folder made in round 234.
    if (i < 1000) {
      out.push_back(Make(ActionType::CreateRemoteFolder, "/", {}, top.substr(1)));
      out.push_back(Make(ActionType::CreateLocalFolder, "/", {}, "l" + top.substr(1)));
    }
    out.push_back(Make(ActionType::CreateRemoteFolder, top, {}, dir.substr(top.size() + 1)));
    for (int k = 0; k < 5; ++k) out.push_back(Make(ActionType::Upload, dir, fmt::format("u{}", k)));
    for (int k = 0; k < 3; ++k) out.push_back(Make(ActionType::Download, "/l" + top.substr(1), fmt::format("d{}-{}", i, k)));
    out.push_back(Make(ActionType::DeleteRemoteFile, fmt::format("/old{:04}", i % 500), fmt::format("x{}", i)));
    out.push_back(Make(ActionType::DeleteLocalFile, fmt::format("/gone{:04}", i % 500), fmt::format("y{}", i)));
    // The target folder is one created in this same round, so the move, like the uploads, depends
    // on that creation coming first.
    Action mv = Make(ActionType::RenameRemoteFile, dir, "m");
    mv.Rename = model::Rename{FromText(fmt::format("/src{:04}/m{}", i % 300, i)), FromText(dir + "/m")};
    out.push_back(mv);
    if (i % 10 == 0) {
      Action rf;
      rf.ActionType = ActionType::RenameLocalFolder;
      rf.Parent = Root();
      rf.Rename = model::Rename{FromText(fmt::format("/lf{}", i)), FromText(fmt::format("/lg{}", i))};
      out.push_back(rf);
    }
  }
  return out;
}

void BM_Group100kMixedActions(benchmark::State& state) {
  static model::ActionSlice in = Mixed();
  std::size_t batches = 0;
  for (auto _ : state) {
    auto out = model::Group(in);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    batches = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  // Taken from the input, as the list may hold slightly more than the size asked for.
  state.counters["actions"] = static_cast<double>(in.size());
  state.counters["batches"] = static_cast<double>(batches);
}
BENCHMARK(BM_Group100kMixedActions)->Unit(benchmark::kMillisecond)->Iterations(qorsa::bench::Iterations(3));

}  // namespace
