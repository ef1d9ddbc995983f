// The sync model on large trees: differences, rename detection, memory per file record, and the
// tree dump and its loading.
#include <malloc.h>

#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "bench/smoke.h"
#include "sync/model/diff.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/model/tree.h"

namespace {

namespace model = qorsa::model;
using model::Path;
using model::Tree;
using qorsa::relativepath::FromText;
using qorsa::relativepath::Root;

// folders records below the root, ten levels of fan-out 10 at most, files spread evenly.
Tree Wide(int folders, int files, const std::string& prefix = "") {
  Tree t;
  t.Add(model::NewFolder(Root()));
  std::vector<Path> paths{Root()};
  for (int i = 0; i < folders; ++i) {
    // Folder i goes below paths[i / 10]: folders 0 to 9 below the root, 10 to 19 below d00000,
    // which is paths[1]. The index is never above i, so the parent already exists. The reference
    // holds only until the push_back below, which may move the vector's elements.
    const Path& parent = paths[static_cast<std::size_t>(i / 10)];
    Path p = parent.Join(fmt::format("{}d{:05}", prefix, i));
    // A folder is recorded twice, as a name in its parent and as a record of its own in the tree.
    // Both are needed for a consistent tree.
    t.TryGet(parent)->AddFolder(p.Base());
    t.Add(model::NewFolder(p));
    paths.push_back(p);
  }
  for (int i = 0; i < files; ++i) {
    // The root takes files too, so the divisor is folders + 1. With 100,000 folders and 1,000,000
    // files, the first 99,991 paths get 10 files and the last 10 get 9.
    model::Folder& f = *t.TryGet(paths[static_cast<std::size_t>(i) % paths.size()]);
    f.AddFile(model::NewFile(fmt::format("f{:07}.txt", i), model::Time::FromUnix(1'700'000'000 + i % 1000), i % 4096));
  }
  // The files went straight into the folder records, so the tree's totals are computed once here
  // at the end.
  t.ReloadStats();
  return t;
}

// Bytes handed out by malloc, from its arenas and from mappings of their own.
std::size_t InUse() {
  // The fields of mallinfo2 are size_t, whereas the int fields of the older mallinfo wrap on large
  // heaps.
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_DiffOfEqualTrees(benchmark::State& state) {
  // Static, so the two large trees are built once even if the library calls this function several
  // times. They also stay allocated until the process ends.
  static Tree a = Wide(qorsa::bench::Size(100'000, 10), qorsa::bench::Size(1'000'000, 100));
  static Tree b = a.Copy();
  auto ctx = model::DefaultContext();
  for (auto _ : state) {
    auto d = model::Diff(ctx, a, b);
    if (!d || !d->Equal()) state.SkipWithError("the trees differ");
    benchmark::DoNotOptimize(d);
  }
  state.counters["files"] = 1'000'000;
}
BENCHMARK(BM_DiffOfEqualTrees)->Unit(benchmark::kMillisecond)->Iterations(qorsa::bench::Iterations(3));

void BM_RenameOfAFolderOf10000Folders(benchmark::State& state) {
  Tree a = Wide(200, 2'000);
  // The moved folder with 10,000 folders below it.
  Tree sub = Wide(qorsa::bench::Size(10'000, 10), qorsa::bench::Size(30'000, 30), "m");
  for (auto& [p, f] : sub.Folders()) {
    // The record is copied because its path is about to change, and sub still holds the original
    // under the old path.
    model::FolderRef c = model::Copy(*f);
    // Every record of sub is moved below /moved, its own root included, which becomes the folder
    // /moved itself. The prefix "m" keeps the names inside apart from the "d" names of a.
    c->Path = FromText("/moved").JoinRel(p);
    a.Add(c);
  }
  // The loop added the records only; the root must also list the new child.
  a.TryGet(Root())->AddFolder("moved");
  Tree b = a.Copy();
  // /d00003 is one of the ten folders Wide puts directly below the root, so the target's parent
  // exists.
  qorsa::modeltest::MoveSubtree(b, FromText("/moved"), FromText("/d00003/moved"));
  auto ctx = model::DefaultContext();
  for (auto _ : state) {
    auto d = model::Diff(ctx, a, b);
    // The whole move has to come out as a single rename, with none of the folders below it
    // reported as added or deleted.
    if (!d || d->Renamed.size() != 1 || !d->Added.empty() || !d->Deleted.empty()) {
      state.SkipWithError("not one rename");
    }
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_RenameOfAFolderOf10000Folders)->Unit(benchmark::kMillisecond)->Iterations(qorsa::bench::Iterations(3));

// Folders that look alike but must not be paired as renames. old0007 and new0007 both hold f0 to
// f4 with sizes 7 to 11; only the modification times, 1000 and 1001 seconds, tell them apart.
void BM_ThousandAddedAgainstThousandDeleted(benchmark::State& state) {
  Tree a, b;
  a.Add(model::NewFolder(Root()));
  b.Add(model::NewFolder(Root()));
  for (int i = 0; i < 1000; ++i) {
    for (int side = 0; side < 2; ++side) {
      Tree& t = side ? b : a;
      Path p = Root().Join(fmt::format("{}{:04}", side ? "new" : "old", i));
      model::FolderRef f = model::NewFolder(p);
      for (int k = 0; k < 5; ++k) {
        f->AddFile(model::NewFile(fmt::format("f{}", k), model::Time::FromUnix(1000 + side), i + k));
      }
      t.TryGet(Root())->AddFolder(p.Base());
      t.Add(f);
    }
  }
  auto ctx = model::DefaultContext();
  for (auto _ : state) {
    auto d = model::Diff(ctx, a, b);
    // A rename found here would mean that files with different times were taken for the same, and
    // the timing would be of other work.
    if (!d || !d->Renamed.empty() || d->Added.size() != 1000) state.SkipWithError("unexpected pairs");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ThousandAddedAgainstThousandDeleted)->Unit(benchmark::kMillisecond)->Iterations(qorsa::bench::Iterations(3));

void BM_MemoryPerFile(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    std::size_t before = InUse();
    Tree t = Wide(qorsa::bench::Size(100'000, 10), qorsa::bench::Size(1'000'000, 100));
    std::size_t after = InUse();
    // Everything the tree holds (folders, paths, lists) over its files; the names are 12 bytes.
    const double perFile = static_cast<double>(after - before) / 1'000'000.0;
    state.counters["bytes_per_file"] = perFile;
    state.counters["without_name"] = perFile - 12;
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_MemoryPerFile)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ThreeTreesOf100000Files(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    std::size_t before = InUse(), peak = 0;
    {
      Tree synced = Wide(qorsa::bench::Size(10'000, 10), qorsa::bench::Size(100'000, 100));
      // The fixed seed repeats the same edits on every run, which keeps the figures comparable.
      std::mt19937_64 rng(1);
      Tree local = qorsa::modeltest::Edit(synced, rng, 200);
      Tree remote = qorsa::modeltest::Edit(synced, rng, 200);
      auto ctx = model::DefaultContext();
      auto l = model::Diff(ctx, synced, local);
      auto r = model::Diff(ctx, synced, remote);
      // Read inside the block, while the three trees and both differences are still alive. It is
      // what is held at this point; memory that Diff took and gave back while working is not in
      // it.
      peak = InUse() - before;
      benchmark::DoNotOptimize(l);
      benchmark::DoNotOptimize(r);
    }
    state.counters["MB"] = static_cast<double>(peak) / 1e6;
  }
}
BENCHMARK(BM_ThreeTreesOf100000Files)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DumpOf100000Files(benchmark::State& state) {
  Tree t = Wide(qorsa::bench::Size(10'000, 10), qorsa::bench::Size(100'000, 100));
  for (auto _ : state) {
    std::string s = t.String();
    state.counters["MB"] = static_cast<double>(s.size()) / 1e6;
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DumpOf100000Files)->Unit(benchmark::kMillisecond)->Iterations(qorsa::bench::Iterations(3));

void BM_LoadOf100000Files(benchmark::State& state) {
  // The input comes from String, so the load reads just what the dump benchmark writes. Building
  // it is not timed.
  std::string s = Wide(qorsa::bench::Size(10'000, 10), qorsa::bench::Size(100'000, 100)).String();
  for (auto _ : state) {
    // Each load starts from an empty tree. The tree is destroyed at the end of the loop body, so
    // freeing it is part of the time.
    Tree t;
    if (t.LoadFromBytes(s)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_LoadOf100000Files)->Unit(benchmark::kMillisecond)->Iterations(qorsa::bench::Iterations(3));

}  // namespace
