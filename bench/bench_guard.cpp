// The case-twin check of large plans: a first round uploading 100,000 files into 1,000 new
// folders, and 1,000 renames inside one folder of 100,000 files on both sides.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "bench/smoke.h"
#include "sync/guard.h"

namespace {

namespace model = qorsa::model;
using model::Action;
using model::ActionType;
using qorsa::relativepath::FromText;

// Time and size are the same for each upload, so the plan's entries differ only in folder and
// name.
Action Upload(const std::string& folder, const std::string& name) {
  Action a;
  a.ActionType = ActionType::Upload;
  a.Parent = FromText(folder);
  a.File = model::NewFile(name, model::Time::FromUnix(1'700'000'000), 1024);
  return a;
}

// Both trees hold just the root, so any twin would have to come from the plan itself, which is
// built once, outside the timed loop.
void BM_CaseTwinsFirstRound(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  // At least one folder, since the count is the divisor of i % folders below; 100,000 files give
  // 1,000 folders.
  const int folders = std::max(1, files / 100);
  model::Tree local, remote;
  local.Add(model::NewFolder(qorsa::relativepath::Root()));
  remote.Add(model::NewFolder(qorsa::relativepath::Root()));
  model::ActionSlice plan;
  plan.reserve(static_cast<std::size_t>(files + folders));
  for (int d = 0; d < folders; ++d) {
    Action mk;
    mk.ActionType = ActionType::CreateRemoteFolder;
    mk.Parent = qorsa::relativepath::Root();
    mk.FolderName = fmt::format("d{:03}", d);
    plan.push_back(mk);
  }
  // Deals the files out in turn: with 1,000 folders, file 1234 becomes /d234/f001234.bin. The
  // folder format must match the FolderName above.
  for (int i = 0; i < files; ++i) plan.push_back(Upload(fmt::format("/d{:03}", i % folders), fmt::format("f{:06}.bin", i)));
  for (auto _ : state) {
    qorsa::Error err = qorsa::sync::CheckCaseTwins(plan, local, remote);
    if (err) return state.SkipWithError(err.Message().c_str());
  }
  // Inverting the rate gives seconds per file: a pass of 50 ms over 100,000 files comes to 500n.
  state.counters["ns_per_file"] = benchmark::Counter(double(files), benchmark::Counter::kIsIterationInvariantRate |
                                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaseTwinsFirstRound)->Arg(qorsa::bench::Size(100'000, 100))->Unit(benchmark::kMillisecond);

// Here the names already in the trees are the load: one in a hundred files is renamed, all within
// the root.
void BM_CaseTwinsRenamesInALargeFolder(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const int renames = std::max(1, files / 100);
  model::Tree tree;
  model::FolderRef dir = model::NewFolder(qorsa::relativepath::Root());
  for (int i = 0; i < files; ++i) dir->AddFile(model::NewFile(fmt::format("f{:06}.bin", i), model::Time::FromUnix(1), 1));
  tree.Add(dir);
  model::Tree other = tree.Copy();
  model::ActionSlice plan;
  for (int i = 0; i < renames; ++i) {
    Action a;
    a.ActionType = ActionType::RenameRemoteFile;
    // f000007.bin becomes g000007.bin: no target is in the tree or used twice, so an error from
    // the check ends the run.
    a.Rename = model::Rename{FromText(fmt::format("/f{:06}.bin", i)), FromText(fmt::format("/g{:06}.bin", i))};
    a.Parent = qorsa::relativepath::Root();
    plan.push_back(a);
  }
  for (auto _ : state) {
    qorsa::Error err = qorsa::sync::CheckCaseTwins(plan, tree, other);
    if (err) return state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_CaseTwinsRenamesInALargeFolder)->Arg(qorsa::bench::Size(100'000, 100))->Unit(benchmark::kMillisecond);

}  // namespace
