// Figures of the backup database and the rules applied to every scanned entry: folders saved
// with one durable transaction each, bytes of database per file at 20 files per folder, folder
// differences in entries per second, and one ignore decision.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "bench/must.h"
#include "bench/smoke.h"
#include "exe/qorsad/daemon/db/db.h"
#include "exe/qorsad/daemon/ignores/ignores.h"
#include "exe/qorsad/daemon/model/folderdiff/folderdiff.h"
#include "exe/qorsad/daemon/model/model.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/log/log.h"

namespace {

using namespace qorsa;
using localpath::NewFromAbsolute;

constexpr int kFilesPerFolder = 20;

std::string TempDir() {
  char tmpl[] = "/tmp/bench_backupdb.XXXXXX";
  return mkdtemp(tmpl);
}

backupmodel::Folder MakeFolder(const std::string& path, int files, int64_t seed) {
  backupmodel::Folder f = backupmodel::NewFolder(NewFromAbsolute(path));
  for (int i = 0; i < files; ++i) {
    backupmodel::File e;
    e.Name = fmt::format("IMG_{:05d}.jpg", i);
    e.Size = 1'000'000 + seed * 31 + i;
    e.Modified = datetime::Time::FromUnix(1'700'000'000 + i, 123'456'789).Local();
    e.Created = e.Modified;
    e.Checksum = "0123456789abcdef0123456789abcdef";
    e.State = std::string(backupmodel::kStateCompleted);
    f.Add(e);
  }
  return f;
}

backupmodel::Root MakeRoot() {
  backupmodel::Root r;
  r.Path = NewFromAbsolute("/home/user/Pictures");
  r.Name = "Pictures";
  r.Device = "laptop";
  r.DeviceID = "0123456789abcdef0123456789abcdef";
  return r;
}

// Durable (the database's setting) and, for the cost beside the disk's flush, unflushed.
void BM_SaveFolder(benchmark::State& state) {
  log::SetOutput([](std::string_view) {});
  std::string dir = TempDir();
  auto db = bench::Must(database::Database::Open(qorsa::fsenv::Default(), NewFromAbsolute(dir, "db"), {.no_sync = state.range(0) == 0}),
                        "open the database");
  auto id = db->AddRoot(MakeRoot()).first;
  int64_t n = 0;
  for (auto _ : state) {
    backupmodel::Folder f = MakeFolder(fmt::format("/home/user/Pictures/{:06d}", n), kFilesPerFolder, n);
    ++n;
    if (Error e = db->SaveFolder(id, f)) state.SkipWithError(e.Message().c_str());
  }
  state.counters["folders/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  db.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveFolder)
    ->ArgName("durable")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(bench::Size(3.0, 0.000001))
    ->UseRealTime();

void BM_BytesPerFile(benchmark::State& state) {
  log::SetOutput([](std::string_view) {});
  const int folders = static_cast<int>(state.range(0));
  double perFile = 0;
  for (auto _ : state) {
    std::string dir = TempDir();
    auto path = NewFromAbsolute(dir, "db");
    {
      auto db = bench::Must(database::Database::Open(qorsa::fsenv::Default(), path, {.no_sync = true}), "open the database");
      auto id = db->AddRoot(MakeRoot()).first;
      bench::Must(db->Update([&](kv::WriteTx& tx) -> Error {
        auto b = tx.GetBucket(id);
        for (int i = 0; i < folders; ++i) {
          backupmodel::Folder f = MakeFolder(fmt::format("/home/user/Pictures/{:06d}", i), kFilesPerFolder, i);
          if (Error e = b->Put(f.Path.ToBytes(), f.JSON())) return e;
        }
        return {};
      }), "store the folders");
    }
    struct stat st{};
    stat(path.c_str(), &st);
    perFile = static_cast<double>(st.st_size) / (folders * kFilesPerFolder);
    std::filesystem::remove_all(dir);
  }
  state.counters["bytes/file"] = perFile;
}
BENCHMARK(BM_BytesPerFile)->Arg(bench::Size(5000, 20))->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FolderDiff(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  backupmodel::Folder stored = MakeFolder("/home/user/Pictures/a", files, 0);
  backupmodel::Folder scanned = MakeFolder("/home/user/Pictures/a", files, 0);
  // A few changes of each kind.
  for (int i = 0; i < files; i += 50) scanned.Get(fmt::format("IMG_{:05d}.jpg", i))->Size += 1;
  for (int i = 1; i < files; i += 97) scanned.Remove(fmt::format("IMG_{:05d}.jpg", i));
  for (int i = 0; i < files / 100; ++i) {
    backupmodel::File e = *stored.Files[0];
    e.Name = fmt::format("NEW_{:05d}.jpg", i);
    scanned.Add(e);
  }
  int64_t entries = 0;
  for (auto _ : state) {
    auto d = folderdiff::Diff(stored, scanned);
    benchmark::DoNotOptimize(d);
    entries += static_cast<int64_t>(stored.Files.size() + scanned.Files.size());
  }
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FolderDiff)->Arg(20)->Arg(1000);

struct IgnoreFixture {
  std::string dir = TempDir();
  std::shared_ptr<database::Database> db;
  std::shared_ptr<qorsa::ignores::Service> service;
  IgnoreFixture() {
    log::SetOutput([](std::string_view) {});
    db = bench::Must(database::Database::Open(qorsa::fsenv::Default(), NewFromAbsolute(dir, "db"), {.no_sync = true}), "open the database");
    (void)db->AddRoot(MakeRoot());
    // The benchmark is its own composition root: the real disk.
    service = bench::Must(qorsa::ignores::Service::New({NewFromAbsolute(dir), db, false, &fsenv::Default()}),
                          "start the ignore rules");
    for (const char* p : {"*.tmp", "node_modules/**", "**/.cache/**", "Thumbs.db", "build/*.o"}) {
      bench::Must(service->AddPattern(p, NewFromAbsolute("/home/user/Pictures")), "add a pattern");
    }
  }
  ~IgnoreFixture() {
    service.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_IgnoreOneEntry(benchmark::State& state) {
  static IgnoreFixture fx;
  const auto root = NewFromAbsolute("/home/user/Pictures");
  const auto path = NewFromAbsolute("/home/user/Pictures/2024/holiday/IMG_00042.jpg");
  fsenv::FileInfo info;
  info.mode = S_IFREG | 0644;
  for (auto _ : state) {
    auto r = fx.service->Ignore(path, root, info);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_IgnoreOneEntry);

}  // namespace
