// Figures of the sync database: loading the last-synced tree of 100,000 files (1,000 folders of
// 100), storing 10,000 files of one folder in one durable commit, and bytes of database per file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "bench/smoke.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/log/log.h"
#include "sync/db/db.h"
#include "sync/model/modeltest/modeltest.h"

namespace {

using namespace qorsa;

const std::string kRoot = "/home/user/Sync";

// mkdtemp replaces the six X characters in place and creates the directory, so the template has to
// be a writable array. The return copies the name into a string before the array goes out of
// scope.
std::string TempDir() {
  char tmpl[] = "/tmp/bench_syncdb.XXXXXX";
  return mkdtemp(tmpl);
}

// The record depends only on i and seed, so runs are repeatable. The name and both times follow i
// alone, while size and checksum also follow seed: the same i with a new seed is the same file
// with changed content. MakeFile(5, 2) gives IMG_00005.jpg, size 1,000,067 and a checksum of
// 200,005 in hex, 30d45, padded with zeros to 32 digits.
model::FileRef MakeFile(int i, int seed) {
  model::FileRef f = model::NewFile(fmt::format("IMG_{:05d}.jpg", i), model::Time::FromUnixMilli(1'700'000'000'000 + i),
                                    1'000'000 + seed * 31 + i);
  f->SetCre(model::Time::FromUnixMilli(1'690'000'000'123 + i));
  f->SetChecksum(fmt::format("{:032x}", static_cast<unsigned>(seed * 100'000 + i)));
  return f;
}

// Owns one database in a temporary directory of its own. Members are initialized in the order
// declared, so dir has to stay above file, which is built from it.
struct Store {
  std::string dir = TempDir();
  localpath::LPath file = localpath::NewFromAbsolute(dir, "database");
  std::shared_ptr<db::Database> d;
  // A failed open aborts the process, so a constructed Store has a usable d. Every benchmark here
  // passes false, which keeps syncing on and its cost in the timings.
  explicit Store(bool noSync) {
    log::SetOutput([](std::string_view) {});
    auto opened = db::Database::New(db::Dependencies{.env = fsenv::Default(), .noSync = noSync}, file);
    if (!opened) std::abort();
    d = *opened;
  }
  // The database is closed before its directory is removed. Errors are dropped, since a destructor
  // has no way to report them.
  ~Store() {
    (void)d->Close();
    (void)fsenv::RemoveAll(fsenv::Default(), localpath::NewFromAbsolute(dir));
  }
};

void BM_LoadTree100kFiles(benchmark::State& state) {
  Store s(false);
  model::Tree t = modeltest::AlbumTree(MakeFile, qorsa::bench::Size(10, 1), qorsa::bench::Size(99, 2));
  // An Error tests true on failure, the reverse of the results of New and Get, which test false.
  // The import stays outside the loop, so only loading is timed.
  if (s.d->ImportTree(kRoot, t)) std::abort();
  std::int64_t files = 0;
  for (auto _ : state) {
    auto [tree, err] = s.d->LoadTree(kRoot);
    if (err) state.SkipWithError(err.Message().c_str());
    // Counted from the tree that came back, so the counter shows what was really loaded.
    files = tree.Stats().Files;
    benchmark::DoNotOptimize(tree);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["folders"] = static_cast<double>(t.Folders().size());
}
// Wall time is used because waiting for the disk does not show up as CPU time.
BENCHMARK(BM_LoadTree100kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Store10kFilesOfOneFolder(benchmark::State& state) {
  Store s(false);
  if (s.d->EnsureRoot(kRoot)) std::abort();
  int round = 0;
  for (auto _ : state) {
    // Building the actions is kept out of the timing, which covers the one PersistBothKnownFiles
    // call.
    state.PauseTiming();
    model::ActionSlice actions;
    actions.reserve(10'000);
    for (int i = 0; i < qorsa::bench::Size(10'000, 100); ++i) {
      actions.push_back({.ActionType = model::ActionType::Download,
                         .Parent = relativepath::FromText("/Inbox"),
                         .File = MakeFile(i, round)});
    }
    // The next iteration stores the same names with other sizes and checksums, so it writes
    // changed records. File 0 goes from 1,000,000 bytes in round 0 to 1,000,031 in round 1.
    ++round;
    state.ResumeTiming();
    if (Error e = s.d->PersistBothKnownFiles(kRoot, actions)) state.SkipWithError(e.Message().c_str());
  }
}
BENCHMARK(BM_Store10kFilesOfOneFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BytesPerFile(benchmark::State& state) {
  double perFile = 0, perFileAfterRewrite = 0;
  for (auto _ : state) {
    // A new database for each iteration, so the first size includes no space left by earlier
    // imports.
    Store s(false);
    model::Tree t = modeltest::AlbumTree(MakeFile, qorsa::bench::Size(10, 1), qorsa::bench::Size(99, 2));
    if (s.d->ImportTree(kRoot, t)) std::abort();
    struct stat st {};
    stat(s.file.c_str(), &st);
    perFile = static_cast<double>(st.st_size) / static_cast<double>(t.Stats().Files);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. This is the
    // space really allocated, which can differ from the length in st_size.
    state.counters["allocated_per_file"] = static_cast<double>(st.st_blocks) * 512 / static_cast<double>(t.Stats().Files);
    // The same tree stored again, as every round rewrites its folders.
    if (s.d->ImportTree(kRoot, t)) std::abort();
    stat(s.file.c_str(), &st);
    perFileAfterRewrite = static_cast<double>(st.st_size) / static_cast<double>(t.Stats().Files);
  }
  state.counters["bytes_per_file"] = perFile;
  state.counters["bytes_per_file_after_rewrite"] = perFileAfterRewrite;
}
// The result is in the counters, not the time, so one iteration is enough.
BENCHMARK(BM_BytesPerFile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// One action's record in a folder of N files, as a round that acts one file at a time writes it:
// the folder read, the action applied, the folder written back.
void BM_RecordOneActionInAFolderOf(benchmark::State& state) {
  Store s(false);
  if (s.d->EnsureRoot(kRoot)) std::abort();
  const auto folder = relativepath::FromText("/Inbox");
  model::ActionSlice actions;
  for (int i = 0; i < state.range(0); ++i) {
    actions.push_back({.ActionType = model::ActionType::Download, .Parent = folder, .File = MakeFile(i, 0)});
  }
  if (s.d->PersistBothKnownFiles(kRoot, actions)) std::abort();
  if (!s.d->Get(kRoot, folder)) std::abort();  // the round's first read of the folder
  int i = 0;
  for (auto _ : state) {
    auto record = s.d->Get(kRoot, folder);
    if (!record) {
      state.SkipWithError(record.error().Message().c_str());
      break;
    }
    // Seed 1 makes the uploaded file differ from the one stored above with seed 0. The index wraps
    // at the folder's size, so with 1,000 files the action after IMG_00999.jpg is for
    // IMG_00000.jpg again, and the folder does not grow.
    model::Action a{.ActionType = model::ActionType::Upload, .Parent = folder,
                    .File = MakeFile(i++ % static_cast<int>(state.range(0)), 1)};
    if (Error e = (*record)->ApplyAction(a)) state.SkipWithError(e.Message().c_str());
    if (Error e = s.d->Save(kRoot, **record)) state.SkipWithError(e.Message().c_str());
  }
}
// The two folder sizes show how the cost of recording a single action grows with the files around
// it.
BENCHMARK(BM_RecordOneActionInAFolderOf)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Iterations(qorsa::bench::Iterations(20))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
